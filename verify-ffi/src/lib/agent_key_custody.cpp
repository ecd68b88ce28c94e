/*
 * Combines the virtual-machine check with the signer's own answer; the key counts as
 * hardware-backed only when the signer reports it and no virtual machine is detected.
 */
#include "agent_key_custody.hpp"

#include "kavro/core/unified/hardware_info.hpp"

namespace kavro::ffi {

AgentKeyCustody agent_key_custody(keyring::MutableEd25519Signer& signer) {
  AgentKeyCustody c;
  c.running_in_vm = core::detect_virtual_machine();
  c.signer_hw_backed = signer.is_hardware_backed();
  c.hardware_backed = c.signer_hw_backed && !c.running_in_vm;
  return c;
}

}  // namespace kavro::ffi
