// The one open connection to the TPM 2.0 (ESAPI over the TCTI loader) and the one way this
// library authorizes TPM commands.
//
// Every object the library creates in the TPM is transient. A TpmContext records each object
// and session created through it and flushes whatever is still recorded when it closes; each
// TransientHandle flushes its object when it goes out of scope unless its holder kept it. So a
// failure on any path leaves nothing loaded behind: without that, a long-lived context fills
// the TPM's few object slots and later key creation fails with TPM_RC_OBJECT_MEMORY.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/keyring/errors.hpp"

namespace kavro::keyring {

// An error of the TPM software stack (a TSS2_RC from ESAPI, the TCTI, the marshalling library or
// the TPM itself).
struct TssError {
  TSS2_RC rc = 0;
  // The stack's decoded text with the code in hexadecimal, e.g.
  // "tpm:warn(2.0): out of memory for object contexts (0x00000902)".
  std::string text() const;
};

struct EsysFree {
  void operator()(void* p) const noexcept { Esys_Free(p); }
};
// A structure that ESAPI allocated for the caller.
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

class TpmContext;

// Owns one transient object or session loaded through a TpmContext: flushes it when it goes out
// of scope, unless release() handed it to a longer-lived holder (the context still records it).
class TransientHandle {
 public:
  TransientHandle() = default;
  TransientHandle(TpmContext& context, ESYS_TR handle) : context_(&context), handle_(handle) {}
  TransientHandle(TransientHandle&& o) noexcept : context_(o.context_), handle_(o.handle_) {
    o.handle_ = ESYS_TR_NONE;
  }
  TransientHandle& operator=(TransientHandle&& o) noexcept;
  TransientHandle(const TransientHandle&) = delete;
  TransientHandle& operator=(const TransientHandle&) = delete;
  ~TransientHandle() { reset(); }

  ESYS_TR get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != ESYS_TR_NONE; }
  ESYS_TR release() noexcept;
  // Flushes now. On failure the object stays recorded in the context, which tries again when
  // it closes; this holder lets go of it either way.
  Result<void, TssError> flush();

 private:
  void reset() noexcept;
  TpmContext* context_ = nullptr;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

class TpmContext {
 public:
  // Opens the TCTI named by the loader text (e.g. "device:/dev/tpmrm0") and ESAPI on it.
  static Result<std::unique_ptr<TpmContext>, TssError> open(const std::string& tcti_config);

  TpmContext(const TpmContext&) = delete;
  TpmContext& operator=(const TpmContext&) = delete;
  // Flushes every recorded transient, closes the ESAPI objects, finalizes ESAPI and the TCTI.
  ~TpmContext();

  ESYS_CONTEXT* esys() const noexcept { return esys_.get(); }
  // The authorization-session slots of the next command: ESYS_TR_NONE outside
  // run_with_null_auth_session.
  ESYS_TR shandle1() const noexcept { return sessions_[0]; }
  ESYS_TR shandle2() const noexcept { return sessions_[1]; }
  ESYS_TR shandle3() const noexcept { return sessions_[2]; }

  // Records an object or session just created through this context and returns its holder.
  TransientHandle adopt(ESYS_TR handle);
  // Flushes a recorded object; it is forgotten on success and kept recorded on failure.
  Result<void, TssError> flush(ESYS_TR handle);
  // How many created objects and sessions are still loaded.
  std::size_t recorded_transients() const noexcept { return transients_.size(); }

 private:
  friend Result<void, TssError> run_with_null_auth_session(TpmContext&, const std::function<TSS2_RC(TpmContext&)>&);

  struct TctiFinalize {
    void operator()(TSS2_TCTI_CONTEXT* t) const noexcept { Tss2_TctiLdr_Finalize(&t); }
  };
  struct EsysFinalize {
    void operator()(ESYS_CONTEXT* e) const noexcept { Esys_Finalize(&e); }
  };

  TpmContext() = default;

  // Declared first so that it is released last: ESAPI is finalized before its TCTI.
  std::unique_ptr<TSS2_TCTI_CONTEXT, TctiFinalize> tcti_;
  std::unique_ptr<ESYS_CONTEXT, EsysFinalize> esys_;
  std::array<ESYS_TR, 3> sessions_{ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE};
  std::vector<ESYS_TR> transients_;
};

// An ESAPI object that refers to a TPM entity the library did not create (an NV index), closed
// in ESAPI when the holder goes away; nothing is flushed in the TPM.
class EsysReference {
 public:
  EsysReference(ESYS_CONTEXT* esys, ESYS_TR handle) : esys_(esys), handle_(handle) {}
  EsysReference(const EsysReference&) = delete;
  EsysReference& operator=(const EsysReference&) = delete;
  ~EsysReference() {
    if (handle_ != ESYS_TR_NONE) Esys_TR_Close(esys_, &handle_);
  }
  ESYS_TR get() const noexcept { return handle_; }

 private:
  ESYS_CONTEXT* esys_;
  ESYS_TR handle_;
};

// Opens a context on the kernel's TPM device: "/dev/tpmrm0" when its metadata can be read,
// else "/dev/tpm0". Fails with "Failed to create TPM context: {}".
Result<std::unique_ptr<TpmContext>, KeyringError> create_tpm_context();

// Runs one command under an authorization session of its own: an unbound, unsalted HMAC
// session (AES-128-CFB parameter encryption, SHA-256, empty authorization value) in the first
// session slot, flushed right after the command. The command reads the slots from the context.
// A failed start, attribute setting or flush fails the call even when the command succeeded;
// the command's outputs must then be discarded (their holders flush them).
Result<void, TssError> run_with_null_auth_session(TpmContext& context,
                                                  const std::function<TSS2_RC(TpmContext&)>& command);

}  // namespace kavro::keyring
