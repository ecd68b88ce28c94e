// The signed manifest cache through the C interface: save what the host hands in, signed with
// the agent identity key; load it back only when that key still verifies it. The handle is
// only tested for NULL; its agent key is the one thing these exports use.
#include <sys/stat.h>

#include <chrono>

#include "ffi_support.hpp"
#include "kavro/common/forced_unwind.hpp"
#include "kavro/common/path_text.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/manifest_cache/signed_manifest_cache.hpp"
#include "kavro/core/registry/build_record.hpp"

using namespace kavro;
using namespace kavro::ffi;

namespace {

// Used both as the label passed to guarded and as the prefix of every log line in the save path.
constexpr std::string_view kSave = "kavro_verify_save_manifest_cache";
constexpr std::string_view kLoad = "kavro_verify_load_manifest_cache";

// A view of the host's bytes without copying; it is valid only as long as the host buffer is.
std::string_view bytes_text(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Wall-clock seconds; a clock set before the epoch gives 0, so cached_at is never negative.
std::int64_t seconds_since_epoch() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// A member the host may leave out: absent, or present and readable, or unreadable (then
// logged and left out, the save going on without it).
template <class T, class Read>
std::optional<T> optional_member(const uint8_t* p, size_t n, std::string_view what, Read read) {
  // A null pointer and a zero length both mean "left out", not an error.
  if (!p || n == 0) return std::nullopt;
  const std::string_view text = bytes_text(p, n);
  // UTF-8 is checked before parsing so the warning can name the bad sequence; either failure only
  // drops this member.
  if (auto bad = utf8_error_text(text)) {
    KLOG_WARN(kTarget, "{}: invalid {} UTF-8: {}", kSave, what, *bad);
    return std::nullopt;
  }
  auto parsed = read(text);
  if (!parsed) {
    KLOG_WARN(kTarget, "{}: invalid {} JSON: {}", kSave, what, parsed.error().to_string());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Only the version, the file list and the manifest hash of the build record go into the cache; the
// rest is discarded.
core::BuildRecordCache summarize(const core::BuildRecord& record) {
  return core::BuildRecordCache{record.version, record.file_manifest_json.files(), record.file_manifest_hash};
}

}  // namespace

// Steps run in this order: arguments, key, binary manifest, optional members, metadata, signature,
// then the write; nothing is written unless signing succeeds.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_save_manifest_cache(KavroVerifyHandle* handle,
                                                                     const uint8_t* binary_manifest_json,
                                                                     size_t binary_manifest_len,
                                                                     const uint8_t* function_manifest_json,
                                                                     size_t function_manifest_len,
                                                                     const uint8_t* build_record_json,
                                                                     size_t build_record_len) {
  return guarded(kSave, [&]() -> int32_t {
    KLOG_INFO(kTarget, "{}: starting", kSave);
    // Only the binary manifest is required; the function manifest and the build record may be
    // null.
    if (!handle || !binary_manifest_json) {
      KLOG_ERROR(kTarget, "{}: null arguments", kSave);
      return InvalidArgument;
    }
    auto& signer = handle->ed25519_signer;
    // has_key is checked first so a missing key returns NoKey; a key that is present but whose
    // public half cannot be read returns InternalError instead.
    if (!signer.has_key()) {
      KLOG_ERROR(kTarget, "{}: no signing key available", kSave);
      return NoKey;
    }
    const auto public_key = signer.get_public_key();
    if (!public_key) {
      KLOG_ERROR(kTarget, "{}: failed to get public key", kSave);
      return InternalError;
    }

    // The binary manifest is mandatory, so bad UTF-8 returns InvalidArgument and bad JSON returns
    // SerializationError, whereas the optional members are only dropped.
    const std::string_view binary_text = bytes_text(binary_manifest_json, binary_manifest_len);
    if (auto bad = utf8_error_text(binary_text)) {
      KLOG_ERROR(kTarget, "{}: invalid binary manifest UTF-8: {}", kSave, *bad);
      return InvalidArgument;
    }
    auto binary = core::deserialize_binary_manifest(binary_text);
    if (!binary) {
      KLOG_ERROR(kTarget, "{}: invalid binary manifest JSON: {}", kSave, binary.error().to_string());
      return SerializationError;
    }

    core::SignedManifestCache cache;
    cache.binary_manifest = std::move(*binary);
    cache.function_manifest = optional_member<core::FunctionManifest>(
        function_manifest_json, function_manifest_len, "function manifest", core::function_manifest_from_json);
    if (auto record = optional_member<core::BuildRecord>(build_record_json, build_record_len, "build record",
                                                         core::build_record_from_json)) {
      cache.build_record = summarize(*record);
    }
    // These fields are set before the digest is taken, so the signature covers them as well as the
    // manifests.
    cache.cached_at = seconds_since_epoch();
    cache.verify_version = core::kManifestCacheVersion;
    cache.target = core::kManifestCacheBuildTarget;
    // The SHA-256 hex of the public key, the same form that key registration uses as its
    // fingerprint.
    cache.public_key_fingerprint = core::sha256_hex(*public_key);

    // The digest is taken before the signature field is filled in; the signature is assigned to
    // the cache only afterwards.
    const auto digest = core::manifest_cache_digest(cache);
    auto signature = signer.sign(digest);
    if (!signature) {
      KLOG_ERROR(kTarget, "{}: signing failed: {}", kSave, signature.error().to_string());
      return SigningFailed;
    }
    cache.signature.assign(signature->begin(), signature->end());

    // Load and the existence check resolve the directory through the same call, so all three use
    // one location.
    const std::filesystem::path dir = core::resolve_manifest_cache_dir();
    // Any save failure is reported as IoError, whatever its cause.
    if (auto saved = core::save_signed_manifest_cache(cache, dir); !saved) {
      KLOG_ERROR(kTarget, "{}: save failed: {}", kSave, saved.error().to_string());
      return IoError;
    }
    KLOG_EVENT(log::Level::Info, kTarget, "kavro_verify_save_manifest_cache: saved signed manifest cache",
               log::Field{"cache_dir", log::display(path_text(dir))},
               log::Field{"binaries", log::num(cache.binary_manifest.binaries.size())},
               log::Field{"has_functions", log::num(cache.function_manifest.has_value())},
               log::Field{"has_build", log::num(cache.build_record.has_value())});
    return Success;
  });
}

// Steps run in this order: key, then load with verification against that key, then compact JSON,
// then a copy into a newly allocated host buffer.
extern "C" KAVRO_VERIFY_API int32_t kavro_verify_load_manifest_cache(KavroVerifyHandle* handle, uint8_t** result_json,
                                                                     size_t* result_len) {
  return guarded(kLoad, [&]() -> int32_t {
    KLOG_INFO(kTarget, "{}: starting", kLoad);
    if (!handle || !result_json || !result_len) {
      KLOG_ERROR(kTarget, "{}: null arguments", kLoad);
      return InvalidArgument;
    }
    // The key is fetched before the file is touched.
    const auto public_key = handle->ed25519_signer.get_public_key();
    // Without a public key this returns NoKey before the cache file is opened.
    if (!public_key) {
      KLOG_ERROR(kTarget, "{}: no public key available", kLoad);
      return NoKey;
    }
    using Kind = core::ManifestCacheLoadError::Kind;
    auto loaded = core::load_verified_manifest_cache(core::resolve_manifest_cache_dir(), *public_key);
    if (!loaded) {
      const auto& e = loaded.error();
      // Each load error kind maps to a code; version and target mismatches both give
      // VersionMismatch, so the code alone cannot tell them apart, only the log can.
      switch (e.kind) {
        case Kind::NotFound:
          KLOG_INFO(kTarget, "{}: no cache found", kLoad);
          return CacheNotFound;
        case Kind::Io:
          KLOG_ERROR(kTarget, "{}: error: Failed to load cache: {}", kLoad, e.detail);
          return IoError;
        case Kind::VersionMismatch:
          KLOG_WARN(kTarget, "{}: version mismatch (cached={}, current={})", kLoad, e.detail,
                    core::kManifestCacheVersion);
          return VersionMismatch;
        case Kind::TargetMismatch:
          KLOG_WARN(kTarget, "{}: target mismatch (cached={}, current={})", kLoad, e.detail,
                    core::kManifestCacheBuildTarget);
          return VersionMismatch;
        case Kind::SignatureInvalid:
          KLOG_ERROR(kTarget, "{}: SIGNATURE INVALID - possible tampering!", kLoad);
          return SignatureInvalid;
      }
      // Reached only for a kind value outside the cases listed above.
      return InternalError;
    }
    const core::SignedManifestCache& cache = *loaded;
    KLOG_EVENT(log::Level::Info, kTarget, "kavro_verify_load_manifest_cache: loaded valid cache",
               log::Field{"cached_at", log::num(cache.cached_at)},
               log::Field{"verify_version", log::display(cache.verify_version)},
               log::Field{"target", log::display(cache.target)},
               log::Field{"binaries", log::num(cache.binary_manifest.binaries.size())});
    std::string json;
    try {
      // Serialization exceptions are caught here and returned as SerializationError instead of
      // reaching guarded.
      json = core::manifest_cache_compact_json(cache);
    } catch (const std::exception& e) {
      KLOG_ERROR(kTarget, "{}: serialization failed: {}", kLoad, e.what());
      return SerializationError;
    }
    if (!copy_out(as_bytes(json), result_json, result_len)) {
      KLOG_ERROR(kTarget, "{}: malloc failed", kLoad);
      return InternalError;
    }
    return Success;
  });
}

// Only stats the cache file and neither reads nor verifies it, so true can still be followed by a
// failing load.
extern "C" KAVRO_VERIFY_API bool kavro_verify_manifest_cache_exists(void) {
  try {
    const auto path = core::resolve_manifest_cache_dir() / core::kManifestCacheFileName;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  } catch (...) {
    // Rethrows first when the macro finds a forced unwind; any other exception reads as "no
    // cache".
    KAVRO_RETHROW_FORCED_UNWIND();
    return false;
  }
}
