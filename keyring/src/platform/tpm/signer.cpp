/*
 * Signs data with a key held in a TPM, and returns that key's public part and platform
 * attestations. Every public method runs inside guarded, so an exception becomes an error result
 * instead of escaping. Three poisonable locks hold the shared state: the TPM context, the signing
 * key's handle and a cached public key. ensure_signing_key receives the context and handle locks
 * and yields a usable handle before a method locks the context itself, and discard_key empties the
 * handle and the cache. TpmSignerAccess lets tests reach these locks directly.
 */
#include "kavro/keyring/tpm/signer.hpp"

#include <openssl/crypto.h>

#include "kavro/common/log.hpp"
#include "kavro/keyring/factory.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/digest_signing.hpp"
#include "kavro/keyring/tpm/keys.hpp"
#include "kavro/keyring/tpm/quote.hpp"
#include "kavro/keyring/tpm/testing.hpp"

namespace kavro::keyring {
namespace {

// Log target shared by every event this signer emits.
constexpr std::string_view kTarget = "kavro_keyring::platform::tpm";

// Wraps a message as a hardware error, the kind used for every TPM, lock and unexpected failure
// below.
KeyringError hw(std::string message) { return KeyringError::hardware_error(std::move(message)); }

// Keeps exceptions (allocation failures) inside the signer: a lock held while one unwinds is
// poisoned by its guard, and the caller gets an error value.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // Only exceptions derived from std::exception are caught. Anything else still propagates to the
  // caller.
  try {
    return body();
  } catch (const std::exception& e) {
    // make_err converts to the lambda's own Result type, because the return type is taken from
    // body().
    return make_err(hw(std::string("unexpected failure: ") + e.what()));
  }
}

}  // namespace

// Only stores its arguments; all TPM work happens in create and in the later calls.
TpmSigner::TpmSigner(std::string alias, std::unique_ptr<TpmContext> context, bool is_discrete)
    : alias_(std::move(alias)), context_(std::move(context)), is_discrete_(is_discrete) {}

Result<std::unique_ptr<TpmSigner>, KeyringError> TpmSigner::create(const std::string& alias) {
  // Detection runs first, so a machine without a TPM gets hardware_not_available rather than a
  // context-creation error.
  return guarded([&]() -> Result<std::unique_ptr<TpmSigner>, KeyringError> {
    const TpmDetection detection = detect_tpm();
    if (!detection.present) return make_err(KeyringError::hardware_not_available("No TPM 2.0 found"));
    KLOG_EVENT(log::Level::Info, kTarget, "TpmSigner: creating new TPM signer", log::Field{"alias", log::str(alias)},
               log::Field{"is_discrete", log::num(detection.is_discrete)},
               log::Field{"persistent_handle", log::display("None")});
    // A failure to create the context is passed up unchanged, with its own error kind.
    auto context = create_tpm_context();
    if (!context) return make_err(std::move(context).error());
    KLOG_INFO(kTarget, "TPM context created successfully");
    // The alias is copied here because create received it by const reference.
    return std::unique_ptr<TpmSigner>(new TpmSigner(alias, std::move(context).value(), detection.is_discrete));
  });
}

Result<Bytes, KeyringError> TpmSigner::public_key() const {
  return guarded([&]() -> Result<Bytes, KeyringError> {
    {
      // Checked in its own block, so the cache lock is released before any TPM call is made.
      auto cache = public_key_cache_.lock();
      if (!cache) return make_err(hw("Public key cache lock poisoned"));
      if (**cache) {
        KLOG_EVENT(log::Level::Trace, kTarget, "TPM: returning cached public key",
                   log::Field{"len", log::num((**cache)->size())});
        // Returns a copy of the cached bytes; the cached value stays in place.
        return ***cache;
      }
    }
    KLOG_DEBUG(kTarget, "TPM: reading public key from TPM");
    // Receives the context lock itself, so this method locks the context only after a handle is in
    // hand.
    auto handle = ensure_signing_key({context_, key_handle_});
    if (!handle) return make_err(std::move(handle).error());

    auto context = lock_tpm_context(context_);
    if (!context) return make_err(std::move(context).error());
    // Unwraps the lock result and then the guard to reach the TpmContext.
    TpmContext& ctx = ***context;
    TPM2B_PUBLIC* out_public = nullptr;
    // No sessions are used. The ESAPI allocates out_public, and it is wrapped in EsysPtr on the
    // next line so that it is owned on the error path too.
    const TSS2_RC rc = Esys_ReadPublic(ctx.esys(), *handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &out_public,
                                       nullptr, nullptr);
    const EsysPtr<TPM2B_PUBLIC> pub(out_public);
    if (rc != TSS2_RC_SUCCESS) return make_err(hw("Failed to read public key: " + TssError{rc}.text()));
    // Converts the TPM public area to SEC1 bytes; a conversion error is returned as it is.
    auto key = tpm_public_to_sec1(pub->publicArea);
    if (!key) return key;
    KLOG_EVENT(log::Level::Debug, kTarget, "TPM: public key retrieved", log::Field{"pubkey_len", log::num(key->size())});

    // Taken while the context guard is still held, so the order here is context, then cache. Two
    // callers that both missed the cache each read the TPM, and the later one stores its result.
    auto cache = public_key_cache_.lock();
    if (!cache) return make_err(hw("Public key cache lock poisoned"));
    **cache = *key;
    return key;
  });
}

Result<Bytes, KeyringError> TpmSigner::sign(const Bytes& data) const {
  return guarded([&]() -> Result<Bytes, KeyringError> {
    KLOG_EVENT(log::Level::Debug, kTarget, "TPM: signing data", log::Field{"data_len", log::num(data.size())});
    // Obtained before the context lock, for the same reason as in public_key.
    auto handle = ensure_signing_key({context_, key_handle_});
    if (!handle) return make_err(std::move(handle).error());

    auto context = lock_tpm_context(context_);
    if (!context) return make_err(std::move(context).error());

    // The data never reaches the TPM: it signs the digest, with the null ticket that an
    // unrestricted key accepts.
    TPM2B_DIGEST digest{};
    // Hashes locally with SHA-256 into a TPM2B_DIGEST; only the digest is sent to the TPM.
    if (!sha256_tpm_digest(data.data(), data.size(), digest)) {
      return make_err(hw("TPM signing failed: SHA-256 digest failed"));
    }
    auto signature = sign_tpm_digest(***context, *handle, digest, SignScheme::EcdsaSha256);
    // Wiped before the result is checked, so the digest is cleared on both the success and the
    // failure path.
    OPENSSL_cleanse(&digest, sizeof digest);
    if (!signature) return make_err(hw("TPM signing failed: " + signature.error().text()));
    // Turns the TPM signature structure into bytes; a conversion error is returned unchanged.
    auto bytes = tpm_signature_to_bytes(**signature);
    if (!bytes) return bytes;
    KLOG_EVENT(log::Level::Debug, kTarget, "TPM: signature generated", log::Field{"sig_len", log::num(bytes->size())});
    return bytes;
  });
}

Result<PlatformAttestation, KeyringError> TpmSigner::attestation() const {
  // Same attestation as the challenge variant, but with no challenge passed through.
  return guarded([&]() -> Result<PlatformAttestation, KeyringError> { return full_attestation(*this, std::nullopt); });
}

Result<PlatformAttestation, KeyringError> TpmSigner::attestation_with_challenge(const Bytes& challenge) const {
  return guarded([&]() -> Result<PlatformAttestation, KeyringError> { return full_attestation(*this, challenge); });
}

// Takes the cached key out, flushes it and empties the public-key cache. The handle is taken
// out before the context lock is requested, so the lock order context -> key handle holds.
Result<void, KeyringError> TpmSigner::discard_key(const char* flush_warning) const {
  // Holds the taken handle after the handle lock is released, so that the context lock can then be
  // taken on its own.
  std::optional<ESYS_TR> old;
  {
    auto handle = key_handle_.lock();
    if (!handle) return make_err(hw("Key handle lock poisoned"));
    // The slot is emptied even if the flush below fails, so the old handle is never handed out
    // again.
    old = std::exchange(**handle, std::nullopt);
  }
  if (old) {
    auto context = context_.lock();
    if (!context) return make_err(hw("Context lock poisoned"));
    // If the context has been dropped there is nothing to flush into, and the handle is simply
    // forgotten.
    if (**context) {
      // A failed flush only logs the caller's warning text; the cache is still cleared and success
      // is returned.
      if (auto flushed = (**context)->flush(*old); !flushed) {
        KLOG_WARN(kTarget, "{}: {}", flush_warning, flushed.error().text());
      }
    }
  }
  // Cleared last, so that a later public_key call reads from the TPM whichever key then sits in
  // the handle slot.
  auto cache = public_key_cache_.lock();
  if (!cache) return make_err(hw("Public key cache lock poisoned"));
  **cache = std::nullopt;
  return {};
}

Result<void, KeyringError> TpmSigner::generate_key(const KeyGenConfig& config) const {
  return guarded([&]() -> Result<void, KeyringError> {
    // The configured alias is only logged here.
    KLOG_EVENT(log::Level::Info, kTarget, "TPM: generating new key", log::Field{"alias", log::str(config.alias)});
    // The old key is discarded first, so that ensure_signing_key finds an empty slot and supplies
    // a fresh handle.
    if (auto discarded = discard_key("TPM: failed to flush old key handle"); !discarded) return discarded;
    auto handle = ensure_signing_key({context_, key_handle_});
    if (!handle) return make_err(std::move(handle).error());
    KLOG_INFO(kTarget, "TPM: key generated successfully");
    return {};
  });
}

Result<bool, KeyringError> TpmSigner::key_exists(const std::string&) const {
  return guarded([&]() -> Result<bool, KeyringError> {
    // Answers from the handle slot alone, with no TPM call: true only while a handle is held.
    auto handle = key_handle_.lock();
    if (!handle) return make_err(hw("Key handle lock poisoned"));
    const bool exists = (**handle).has_value();
    KLOG_EVENT(log::Level::Trace, kTarget, "TPM: key_exists check", log::Field{"exists", log::num(exists)});
    return exists;
  });
}

Result<void, KeyringError> TpmSigner::delete_key(const std::string&) const {
  return guarded([&]() -> Result<void, KeyringError> {
    KLOG_INFO(kTarget, "TPM: deleting key");
    // Goes through the same discard path as generate_key, but does not obtain a new key
    // afterwards.
    if (auto discarded = discard_key("TPM: failed to flush key handle"); !discarded) return discarded;
    KLOG_INFO(kTarget, "TPM: key deleted successfully");
    return {};
  });
}

StorageDescriptor TpmSigner::storage_descriptor() const {
  // Hardware storage of hardware_type(), with the second field left empty.
  return StorageDescriptor{StorageDescriptor::Hardware{hardware_type(), std::nullopt}};
}

Result<SharedSigner, KeyringError> create_tpm_signer(const std::string& alias) {
  auto signer = TpmSigner::create(alias);
  if (!signer) return make_err(std::move(signer).error());
  // Moves the sole owner into a SharedSigner.
  return SharedSigner(std::move(signer).value());
}

namespace testing {

void TpmSignerAccess::drop_context(const TpmSigner& signer) {
  // Resets the context, so later methods find no context; a poisoned lock leaves it untouched.
  if (auto context = signer.context_.lock()) (**context).reset();
}

void TpmSignerAccess::poison(const TpmSigner& signer, const std::string& lock) {
  const auto poison_one = [](auto& poisonable) {
    // Poisons only a lock that can still be taken; an already poisoned one is left as it is.
    if (auto guard = poisonable.lock()) guard->poison();
  };
  // Chooses the lock by name; any other name does nothing.
  if (lock == "context") poison_one(signer.context_);
  else if (lock == "key_handle") poison_one(signer.key_handle_);
  else if (lock == "public_key_cache") poison_one(signer.public_key_cache_);
  else if (lock == "ak_handle") poison_one(signer.ak_handle_);
  else if (lock == "ak_public_key_cache") poison_one(signer.ak_public_key_cache_);
}

std::optional<ESYS_TR> TpmSignerAccess::key_handle(const TpmSigner& signer) {
  auto handle = signer.key_handle_.lock();
  // Gives nullopt both when the slot is empty and when its lock is poisoned.
  return handle ? **handle : std::nullopt;
}

std::optional<ESYS_TR> TpmSignerAccess::ak_handle(const TpmSigner& signer) {
  auto handle = signer.ak_handle_.lock();
  return handle ? **handle : std::nullopt;
}

std::size_t TpmSignerAccess::recorded_transients(const TpmSigner& signer) {
  auto context = signer.context_.lock();
  // Gives 0 when the context lock is poisoned or the context has been dropped.
  return context && **context ? (**context)->recorded_transients() : 0;
}

std::optional<TPM2_HANDLE> TpmSignerAccess::tpm_handle(const TpmSigner& signer, ESYS_TR handle) {
  auto context = signer.context_.lock();
  if (!context || !**context) return std::nullopt;
  TPM2_HANDLE tpm = 0;
  // Maps an ESYS object to its TPM handle value, or nullopt if the ESAPI lookup fails.
  if (Esys_TR_GetTpmHandle((**context)->esys(), handle, &tpm) != TSS2_RC_SUCCESS) return std::nullopt;
  return tpm;
}

}  // namespace testing

}  // namespace kavro::keyring
