/*
 * Runs the conformance self-test. Suite::run fills the report header, draws a fresh 32-byte seed,
 * runs eleven tests in a fixed order and logs the formatted report line by line. Each test returns
 * an Outcome, which timed turns into a ConformanceTestResult with its elapsed milliseconds. All
 * key tests share one blob, kTestKey: store writes the seed, the middle tests read it through the
 * named_key_* calls or the locked helper, and remove deletes it. The order in run is therefore
 * what gives the middle tests a key to use. A failed test does not stop the run.
 */
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "conformance.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/common/log.hpp"
#include "kavro/crypto/random.hpp"
#include "lib/ffi_support.hpp"
#include "lib/named_key_storage.hpp"

namespace kavro::ffi::conformance {
namespace {

struct Outcome {
  bool passed;
  std::string message;
};
Outcome pass(std::string m) { return {true, std::move(m)}; }
Outcome fail(std::string m) { return {false, std::move(m)}; }

std::string first_four(std::span<const std::uint8_t> b) {
  // Reads b[0] to b[3] without a bounds check; callers pass signatures, derived keys and public
  // keys, each longer than four bytes.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

// The suite's own storage steps, each under the handle's lock: -99 poisoned, -5 no storage.
template <class F>
Result<typename std::invoke_result_t<F, keyring::SecureBlobStorage&>, std::int32_t> locked(KavroVerifyHandle& h, F&& fn) {
  auto guard = h.named_key_storage.lock();
  if (!guard) return make_err(std::int32_t{InternalError});
  if (!**guard) return make_err(std::int32_t{NoKey});
  return fn(held_storage(*guard));
}

class Suite {
 public:
  explicit Suite(KavroVerifyHandle& handle) : h_(handle) {}

  ConformanceReport run() {
    ConformanceReport report;
    // Version and platform are fixed text and are not read from the running system.
    report.version = "3.7.0";
    report.platform = "Linux (glibc)";
    // For example, the backend text reads "Software (level SOFTWARE_ONLY)" when the diagnostics
    // name no known backend and no HARDWARE.
    const BackendInfo info = conformance_backend_info(h_);
    report.backend = fmt::format("{} (level {})", info.backend, info.level);
    KLOG_INFO(kSuiteTarget, "Starting KAVROVerify conformance tests...");

    // A fresh seed per run: the test key protects nothing, but no key is built into the library.
    seed_ = crypto::random_secret(32);

    // Order matters: store must run before the tests that load kTestKey, and remove must run after
    // them. If store fails, those tests fail with NoKey, but every test still runs.
    timed(report, "hardware_detection", [&] { return hardware_detection(); });
    timed(report, "named_key_store", [&] { return store(); });
    timed(report, "named_key_has", [&] { return has(); });
    timed(report, "named_key_get_public", [&] { return get_public(); });
    timed(report, "named_key_sign", [&] { return sign(); });
    timed(report, "encryption_roundtrip_v1.6", [&] { return encryption_roundtrip(); });
    timed(report, "encryption_aad_mismatch", [&] { return aad_mismatch(); });
    timed(report, "key_derivation_v1.6", [&] { return derivation(); });
    timed(report, "key_derivation_context_sep", [&] { return context_separation(); });
    timed(report, "named_key_delete", [&] { return remove(); });
    timed(report, "nonexistent_key_handling", [&] { return nonexistent(); });

    // Level 1 logs as error, 2 as warn, and anything else as info.
    for (const auto& line : report_lines(report)) {
      switch (line.level) {
        case 1: KLOG_ERROR(kSuiteTarget, "{}", line.text); break;
        case 2: KLOG_WARN(kSuiteTarget, "{}", line.text); break;
        default: KLOG_INFO(kSuiteTarget, "{}", line.text); break;
      }
    }
    return report;
  }

 private:
  template <class F>
  void timed(ConformanceReport& report, std::string_view name, F&& test) {
    // Uses the steady clock so changes to the wall clock cannot skew timings. The duration
    // truncates to whole milliseconds, so a sub-millisecond test reports 0.
    const auto start = std::chrono::steady_clock::now();
    Outcome o = test();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    report.results.push_back({name, o.passed, static_cast<std::uint64_t>(ms.count()), std::move(o.message)});
  }

  Outcome hardware_detection() {
    const BackendInfo info = conformance_backend_info(h_);
    // classify_backend sets one of four non-empty names in each branch, so this check fails only
    // for an empty backend name.
    if (info.backend.empty()) return fail("No hardware type reported");
    return pass(fmt::format("type={}, level={}", info.backend, info.level));
  }

  Outcome store() {
    // A seed of any size other than 32 is refused as IoError without touching storage; a failed
    // store also gives IoError.
    auto r = locked(h_, [&](keyring::SecureBlobStorage& s) -> std::int32_t {
      if (seed_.size() != 32) return IoError;
      return s.store(kTestKey, seed_.expose()) ? Success : IoError;
    });
    // Folds the lock error and the store code into one number for the message.
    const std::int32_t code = r ? *r : r.error();
    if (code != Success) return fail(fmt::format("Failed to store key: {}", code));
    return pass("Key stored successfully");
  }

  Outcome has() {
    auto r = named_key_exists(h_, kTestKey);
    if (!r) return fail(fmt::format("has_named_key failed: {}", r.error()));
    return *r ? pass("Key exists") : fail("Key should exist but doesn't");
  }

  Outcome get_public() {
    auto r = locked(h_, [&](keyring::SecureBlobStorage& s) -> Result<crypto::Ed25519PublicKey, std::int32_t> {
      auto seed = s.load(kTestKey);
      if (!seed) return make_err(std::int32_t{NoKey});
      // The size is checked before the public key is derived, the same rule named_key_sign
      // applies.
      if (seed->size() != 32) return make_err(std::int32_t{InvalidArgument});
      auto pub = crypto::ed25519_public_key(*seed);
      if (!pub) return make_err(std::int32_t{InvalidArgument});
      return *pub;
    });
    // Takes the lock or storage error first, then the inner load, size or derivation error, and
    // otherwise Success.
    const std::int32_t code = !r ? r.error() : !*r ? r->error() : Success;
    if (code != Success) return fail(fmt::format("get_named_key_public failed: {}", code));
    return pass("pubkey[0..4]=" + first_four(r->value()));
  }

  Outcome sign() {
    auto r = named_key_sign(h_, kTestKey, as_bytes("KAVROVerify conformance test data"));
    if (!r) return fail(fmt::format("sign_with_named_key failed: {}", r.error()));
    // Ed25519 signatures are 64 bytes.
    if (r->size() != 64) return fail(fmt::format("Expected 64-byte signature, got {}", r->size()));
    return pass("sig[0..4]=" + first_four(*r));
  }

  Outcome encryption_roundtrip() {
    constexpr std::string_view plain = "Secret message for conformance testing!";
    const auto aad = as_bytes("additional-authenticated-data");
    auto sealed = named_key_encrypt(h_, as_bytes(plain), aad);
    if (!sealed) return fail(fmt::format("Encryption failed: {}", sealed.error()));
    if (sealed->size() <= 28) return fail(fmt::format("Ciphertext too short: {} bytes", sealed->size()));
    auto opened = named_key_decrypt(h_, *sealed, aad);
    if (!opened) return fail(fmt::format("Decryption failed: {}", opened.error()));
    if (!opened->equals(as_bytes(plain))) return fail("Decrypted text doesn't match original");
    // With the 39-byte plaintext the message reads "39B → nB → 39B" when the round trip works,
    // where n is the sealed size.
    return pass(fmt::format("{}B → {}B → {}B", plain.size(), sealed->size(), opened->size()));
  }

  Outcome aad_mismatch() {
    auto sealed = named_key_encrypt(h_, as_bytes("Secret message"), as_bytes("correct-aad"));
    if (!sealed) return fail(fmt::format("Encryption failed: {}", sealed.error()));
    // Any error from decrypt counts as the expected rejection, whatever its code.
    if (named_key_decrypt(h_, *sealed, as_bytes("wrong-aad"))) return fail("Decryption should have failed with wrong AAD");
    return pass("Correctly rejected wrong AAD");
  }

  Outcome derivation() {
    const auto context = as_bytes("conformance-test-context");
    auto first = named_key_derive(h_, context);
    if (!first) return fail(fmt::format("derive_symmetric_key failed: {}", first.error()));
    if (first->size() != 32) return fail(fmt::format("Expected 32-byte key, got {}", first->size()));
    auto second = named_key_derive(h_, context);
    if (!second) return fail(fmt::format("Second derivation failed: {}", second.error()));
    // Deriving twice with the same context must give identical bytes.
    if (!first->equals(second->expose())) return fail("Key derivation not deterministic");
    return pass("key[0..4]=" + first_four(first->expose()));
  }

  Outcome context_separation() {
    auto one = named_key_derive(h_, as_bytes("context-1"));
    if (!one) return fail(fmt::format("Derivation 1 failed: {}", one.error()));
    auto two = named_key_derive(h_, as_bytes("context-2"));
    if (!two) return fail(fmt::format("Derivation 2 failed: {}", two.error()));
    // Only inequality is checked; neither key is compared with a fixed value.
    if (one->equals(two->expose())) return fail("Different contexts should produce different keys");
    return pass("Context separation verified");
  }

  Outcome remove() {
    auto r = locked(h_, [&](keyring::SecureBlobStorage& s) -> std::int32_t {
      return s.delete_blob(kTestKey) ? Success : IoError;
    });
    const std::int32_t code = r ? *r : r.error();
    if (code != Success) return fail(fmt::format("delete_named_key failed: {}", code));
    // Existence is queried again after a successful delete so the test can confirm the blob is
    // gone.
    auto still = named_key_exists(h_, kTestKey);
    if (!still) return fail(fmt::format("has_named_key failed after delete: {}", still.error()));
    return *still ? fail("Key still exists after deletion") : pass("Key deleted successfully");
  }

  Outcome nonexistent() {
    auto exists = named_key_exists(h_, kMissingKey);
    if (!exists) return fail(fmt::format("has_named_key should not error: {}", exists.error()));
    if (*exists) return fail("Nonexistent key reported as existing");
    // Any error result passes; the code returned for the missing blob is not checked.
    if (named_key_sign(h_, kMissingKey, as_bytes("test"))) return fail("Signing with nonexistent key should fail");
    return pass("Correctly handles nonexistent key");
  }

  // A reference, so the handle must outlive the Suite; run_conformance_suite keeps the Suite to a
  // single call.
  KavroVerifyHandle& h_;
  // Holds the run's random seed from run until store writes it.
  SecretBytes seed_;
};

}  // namespace

ConformanceReport run_conformance_suite(KavroVerifyHandle& handle) { return Suite(handle).run(); }

}  // namespace kavro::ffi::conformance
