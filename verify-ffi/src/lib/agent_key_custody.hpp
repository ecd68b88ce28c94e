// Whether the agent identity key is hardware-backed, answered once for everything that says so.
#pragma once

#include "kavro/keyring/mutable_ed25519_signer.hpp"

namespace kavro::ffi {

struct AgentKeyCustody {
  bool signer_hw_backed = false;  // held TPM-wrapped by a TPM this machine can use, right now
  bool running_in_vm = false;
  // Both: a key wrapped by a usable TPM on a host that is not a virtual machine. Every member,
  // report text and log field that calls the agent key hardware-backed (or its storage "TPM")
  // reads this one value.
  bool hardware_backed = false;
};

// Reads the machine's virtual-machine markers and asks the signer (and through it the TPM, when
// the host has a device node). Take it after any key generation of the same call.
AgentKeyCustody agent_key_custody(keyring::MutableEd25519Signer& signer);

}  // namespace kavro::ffi
