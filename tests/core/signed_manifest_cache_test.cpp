/*
 * Tests the signed manifest cache end to end: a digest over its values, Ed25519 verification
 * against a public key and its SHA-256 fingerprint, the pretty JSON file and its parser, saving
 * into a directory, the temporary fallback directory and the verified load with its error kinds.
 * The helpers build a cache from a fixed seed, fill every field, set the fingerprint from the
 * seed's public key and sign last. Any test that edits a cache afterwards must call sign() again
 * for it to verify. Log output is captured with LogRecorder and checked by level and message.
 */
#include "kavro/core/manifest_cache/signed_manifest_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_integrity_fixtures.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/crypto/ed25519.hpp"

namespace kavro::core {
namespace {

namespace fs = std::filesystem;
using test::LogRecorder;
using test::logged;
using test::TempDir;
using ::testing::ElementsAre;
using L = log::Level;

// RFC 8032 section 7.1, test 1.
SecretBytes test_seed() {
  return SecretBytes(*from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
}

// The dereference assumes the key derivation succeeds for the seed given.
std::vector<std::uint8_t> public_key_of(const SecretBytes& seed) {
  const auto pk = crypto::ed25519_public_key(seed);
  return {pk->begin(), pk->end()};
}

// Re-signs in place: the signature is emptied, the digest of the remaining values is signed, and
// the result replaces it.
void sign(SignedManifestCache& c, const SecretBytes& seed) {
  c.signature.clear();
  const auto digest = manifest_cache_digest(c);
  const auto sig = crypto::ed25519_sign(seed, digest);
  c.signature.assign(sig->begin(), sig->end());
}

// with_members false leaves function_manifest and build_record unset, which the layout test
// expects to be written as null. Signing comes last so the digest covers every field set above.
SignedManifestCache signed_cache(const SecretBytes& seed, bool with_members = true) {
  SignedManifestCache c;
  c.binary_manifest.version = "1.0.0";
  c.binary_manifest.binaries = {{"x86_64-unknown-linux-gnu", "h1"}, {"aarch64-apple-darwin", "h2"}};
  if (with_members) {
    FunctionManifest f;
    f.version = "1.0.0";
    f.target = "x86_64-unknown-linux-gnu";
    f.functions["kavro_verify_init"] = FunctionEntry{"kavro_verify_init", 4096, 128, "fh", ""};
    f.signature = ManifestSignature{"c", "Ed25519", "p", "ML-DSA-65", "k"};
    c.function_manifest = f;
    c.build_record = BuildRecordCache{"1.0.0", {{"b.py", "2"}, {"a.py", "1"}}, "mh"};
  }
  c.cached_at = 1700000000;
  c.verify_version = "3.7.0";
  c.target = "x86_64-unknown-linux-gnu";
  c.public_key_fingerprint = sha256_hex(public_key_of(seed));
  sign(c, seed);
  return c;
}

TEST(ManifestCacheDigest, DependsOnTheValuesOnly) {
  const auto seed = test_seed();
  const SignedManifestCache c = signed_cache(seed);
  SignedManifestCache other = c;
  // Changing only the signature keeps the digest; changing a value such as cached_at changes it.
  other.signature = {1, 2, 3};  // the signature is not part of what it signs
  EXPECT_EQ(manifest_cache_digest(c), manifest_cache_digest(other));
  other.cached_at = -1;
  EXPECT_NE(manifest_cache_digest(c), manifest_cache_digest(other));
}

TEST(ManifestCacheVerify, AcceptsTheSignerAndRefusesEveryChange) {
  const auto seed = test_seed();
  const auto pk = public_key_of(seed);
  {
    LogRecorder capture;
    EXPECT_TRUE(verify_manifest_cache(signed_cache(seed), pk));
    EXPECT_THAT(logged(L::Debug, "Manifest cache"), ElementsAre("Manifest cache: signature valid"));
  }
  // fp is lower-case hex; the upper-case row shows the fingerprint comparison is case-sensitive,
  // reporting the stored upper-case value as expected and the key's lower-case one as got.
  const std::string fp = sha256_hex(pk);
  // A 32-byte key the verifier rejects; its row stores this key's own fingerprint so the failure
  // comes from the key check, not the fingerprint check.
  std::vector<std::uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;
  // A second signer whose fingerprint differs from the one the cache was signed with.
  SecretBytes other_seed(std::vector<std::uint8_t>(32, 7));
  const auto other_pk = public_key_of(other_seed);

  // Each row edits a freshly signed cache or supplies a different key, and expects verification to
  // fail with exactly one warning starting with warn.
  struct Case {
    const char* name;
    std::function<void(SignedManifestCache&)> change;
    std::vector<std::uint8_t> key;
    std::string warn;
  };
  std::string upper_fp = fp;
  std::transform(upper_fp.begin(), upper_fp.end(), upper_fp.begin(), ::toupper);
  // The rows show the order of checks: a 31-byte key with the signer's fingerprint fails on the
  // fingerprint, a 33-byte key with its own fingerprint reaches the key check, and edited values
  // with a matching key reach the signature check.
  const Case cases[] = {
      {"63-byte signature", [](auto& c) { c.signature.pop_back(); }, pk, "Manifest cache: invalid signature length (63)"},
      {"cached_at", [](auto& c) { c.cached_at += 1; }, pk, "Manifest cache: signature verification failed: "},
      {"a binaries entry", [](auto& c) { c.binary_manifest.binaries.begin()->second = "h9"; }, pk,
       "Manifest cache: signature verification failed: "},
      {"a build record file", [](auto& c) { c.build_record->files["a.py"] = "x"; }, pk,
       "Manifest cache: signature verification failed: "},
      {"a function entry", [](auto& c) { c.function_manifest->functions.begin()->second.size = 1; }, pk,
       "Manifest cache: signature verification failed: "},
      {"target", [](auto& c) { c.target = "aarch64"; }, pk, "Manifest cache: signature verification failed: "},
      {"fingerprint", [](auto& c) { c.public_key_fingerprint[0] ^= 1; }, pk,
       "Manifest cache: fingerprint mismatch (expected "},
      {"upper-case fingerprint", [&](auto& c) { c.public_key_fingerprint = upper_fp; }, pk,
       "Manifest cache: fingerprint mismatch (expected " + upper_fp + ", got " + fp + ")"},
      {"another agent's key", [](auto&) {}, other_pk, "Manifest cache: fingerprint mismatch (expected " + fp},
      {"short key, fingerprint first", [](auto&) {}, std::vector<std::uint8_t>(31, 1),
       "Manifest cache: fingerprint mismatch"},
      {"key that is no curve point",
       [&](auto& c) { c.public_key_fingerprint = sha256_hex(not_a_point); }, not_a_point,
       "Manifest cache: invalid public key: "},
      {"key of the wrong length with its own fingerprint",
       [](auto& c) { c.public_key_fingerprint = sha256_hex(std::vector<std::uint8_t>(33, 1)); },
       std::vector<std::uint8_t>(33, 1), "Manifest cache: invalid public key: "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh cache per row keeps one row's edit from carrying into the next.
    SignedManifestCache c = signed_cache(seed);
    row.change(c);
    // Started after the edit so only verify's events are captured.
    LogRecorder capture;
    EXPECT_FALSE(verify_manifest_cache(c, row.key));
    const auto warns = logged(L::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with(row.warn)) << warns[0];
    // Every event, not only the warning, must carry the manifest cache target.
    for (const auto& l : LogRecorder::events()) EXPECT_EQ(l.target, kManifestCacheTarget);
  }
}

TEST(ManifestCacheFile, PrettyLayoutAndRoundTrip) {
  const auto seed = test_seed();
  SignedManifestCache c = signed_cache(seed, false);
  // Editing the binaries after signing invalidates the signature, hence the re-sign below.
  c.binary_manifest.binaries = {{"b", "h2"}, {"a", "h1"}};
  sign(c, seed);
  std::string text;
  write_manifest_cache_json(c, text);
  // Binaries come out sorted by key although given b before a, an unset generated_at is written as
  // an empty string, and absent members as null.
  EXPECT_EQ(text, "{\n"
                  "  \"binary_manifest\": {\n"
                  "    \"version\": \"1.0.0\",\n"
                  "    \"binaries\": {\n"
                  "      \"a\": \"h1\",\n"
                  "      \"b\": \"h2\"\n"
                  "    },\n"
                  "    \"generated_at\": \"\"\n"
                  "  },\n"
                  "  \"function_manifest\": null,\n"
                  "  \"build_record\": null,\n"
                  "  \"cached_at\": 1700000000,\n"
                  "  \"verify_version\": \"3.7.0\",\n"
                  "  \"target\": \"x86_64-unknown-linux-gnu\",\n"
                  "  \"public_key_fingerprint\": \"" +
                      c.public_key_fingerprint +
                      "\",\n"
                      "  \"signature\": \"" +
                      to_hex(c.signature) +
                      "\"\n"
                      "}");
  const SignedManifestCache full = signed_cache(seed);
  std::string full_text;
  write_manifest_cache_json(full, full_text);
  // A full cache must survive write and parse: the parsed copy still verifies and its compact form
  // matches the original's.
  auto back = deserialize_signed_manifest_cache(full_text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(verify_manifest_cache(*back, public_key_of(seed)));
  EXPECT_EQ(manifest_cache_compact_json(*back), manifest_cache_compact_json(full));

  // Reordered members and other spacing: the digest sees the same values.
  auto value = json::from_json<json::Value>(full_text);
  ASSERT_TRUE(value);
  // The parser also accepts the eight fields as a JSON array in field order; comma, newline and
  // tab separators show spacing is ignored, and the unchanged digest lets the signature verify.
  std::string reordered = "[";  // the array form, in field order, compactly
  const char* order[] = {"binary_manifest", "function_manifest", "build_record", "cached_at",
                         "verify_version",  "target",            "public_key_fingerprint", "signature"};
  for (const char* k : order) {
    // Size above 1 means an element follows the opening bracket, so every element but the first
    // gets a separator.
    if (reordered.size() > 1) reordered += ",\n\t";
    reordered += json::to_json(value->as_object().at(k));
  }
  reordered += "]";
  auto from_array = deserialize_signed_manifest_cache(reordered);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_TRUE(verify_manifest_cache(*from_array, public_key_of(seed)));
  std::string upper_sig = full_text;
  const std::string hex = to_hex(full.signature);
  std::string upper_hex = hex;
  std::transform(upper_hex.begin(), upper_hex.end(), upper_hex.begin(), ::toupper);
  // Upper-casing the signature's hex in the file must still parse to the same bytes.
  upper_sig.replace(upper_sig.find(hex), hex.size(), upper_hex);
  auto from_upper = deserialize_signed_manifest_cache(upper_sig);
  ASSERT_TRUE(from_upper);
  EXPECT_EQ(from_upper->signature, full.signature);
}

TEST(ManifestCacheFile, SaveRefusesUnsignedAndCreatesTheDirectory) {
  TempDir d;
  SignedManifestCache c = signed_cache(test_seed());
  c.signature.clear();
  // The unsigned save fails before anything is created: not even the first directory level exists
  // afterwards.
  const auto refused = save_signed_manifest_cache(c, d / "a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Cannot save unsigned manifest cache");
  EXPECT_FALSE(fs::exists(d / "a"));

  c = signed_cache(test_seed(), false);
  c.signature.resize(63);  // only emptiness is refused here; the load rejects this one
  LogRecorder capture;
  // Both missing levels a and a/b are created by the save.
  ASSERT_TRUE(save_signed_manifest_cache(c, d / "a/b"));
  const fs::path file = d / "a/b/manifest_cache.signed";
  ASSERT_TRUE(fs::is_regular_file(file));
  const auto lines = LogRecorder::events();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "Saved signed manifest cache");
  // The parser accepts the 63-byte signature, so the length is checked only when verifying.
  const auto written = deserialize_signed_manifest_cache(test::read_text(file));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->signature.size(), 63u);
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "a/b"), fs::directory_iterator()), 1);
}

// A link planted under the file's name is replaced by the new file, never written through.
TEST(ManifestCacheFile, SaveReplacesAPlantedLink) {
  TempDir d;
  test::write_text(d / "victim", "precious");
  fs::create_directory(d / "cache");
  // The cache file's name is a link to a file outside the cache directory; after saving, that file
  // is untouched and the name holds a regular file.
  fs::create_symlink(d / "victim", d / "cache/manifest_cache.signed");
  ASSERT_TRUE(save_signed_manifest_cache(signed_cache(test_seed()), d / "cache"));
  EXPECT_EQ(test::read_text(d / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(d / "cache/manifest_cache.signed"));
}

// The file is created 0666 less the process umask, also when it replaces an earlier one.
TEST(ManifestCacheFile, FileModeFollowsTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Expected mode is 0666 with the umask bits cleared, e.g. umask 022 gives 0644; the same
  // directory is reused, so every case after the first replaces the previous file.
  const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
  TempDir d;
  const auto cache = signed_cache(test_seed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    const mode_t old = ::umask(c.umask);
    const auto saved = save_signed_manifest_cache(cache, d / "cache");
    ::umask(old);
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat((d / "cache/manifest_cache.signed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
}

// TMPDIR unset falls back to /tmp, a trailing slash adds no extra separator, and an empty TMPDIR
// yields a relative path.
TEST(ManifestCacheDir, TemporaryFallbackFollowsTmpdir) {
  {
    test::ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(manifest_cache_temp_dir(), fs::path("/tmp/kavro-verify-cache"));
  }
  {
    test::ScopedEnv tmp("TMPDIR", "/var/tmp/");
    EXPECT_EQ(manifest_cache_temp_dir(), fs::path("/var/tmp/kavro-verify-cache"));
  }
  {
    test::ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(manifest_cache_temp_dir(), fs::path("kavro-verify-cache"));
  }
  // With XDG_CACHE_HOME and HOME unset the resolver falls back to the temporary directory; once
  // XDG_CACHE_HOME is set, the result is under it with the name kavro-verify, even though TMPDIR
  // is still set.
  TempDir d;
  test::ScopedEnv tmp("TMPDIR", d.path().c_str());
  test::ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
  test::ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(resolve_manifest_cache_dir(), d / "kavro-verify-cache");
  test::ScopedEnv xdg2("XDG_CACHE_HOME", (d / "xdg").c_str());
  EXPECT_EQ(resolve_manifest_cache_dir(), d / "xdg/kavro-verify");
}

// The shared fallback is created private, and refused when someone else could control it.
TEST(ManifestCacheDir, SharedFallbackIsPrivateAndRefusedWhenForeign) {
  TempDir d;
  test::ScopedEnv tmp("TMPDIR", d.path().c_str());
  // Placed inside the test's own directory through TMPDIR, so the shared fallback is never
  // touched.
  const fs::path dir = manifest_cache_temp_dir();
  const auto cache = signed_cache(test_seed());

  ASSERT_TRUE(save_signed_manifest_cache(cache, dir));
  struct stat st {};
  // lstat examines the path itself, so a link here would not report its target's mode.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing directory of ours that others could write to is tightened.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(save_signed_manifest_cache(cache, dir));
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With the directory replaced by a link to another directory, the save must fail and write
  // nothing into the link's target.
  fs::remove_all(dir);
  fs::create_directory(d / "elsewhere");
  fs::create_directory_symlink(d / "elsewhere", dir);
  auto as_link = save_signed_manifest_cache(cache, dir);
  ASSERT_FALSE(as_link);
  EXPECT_THAT(as_link.error().to_string(), ::testing::HasSubstr("symbolic link"));
  EXPECT_TRUE(fs::is_empty(d / "elsewhere"));

  // A directory that belongs to another user. Making one needs root; as root it is chowned.
  fs::remove(dir);
  fs::create_directory(dir);
  if (::geteuid() != 0) GTEST_SKIP() << "making a directory owned by another user needs root";
  // Hands the directory to a different uid; the save must then refuse it and leave it empty.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto foreign = save_signed_manifest_cache(cache, dir);
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().to_string(), ::testing::HasSubstr("owned by another user"));
  EXPECT_TRUE(fs::is_empty(dir));
}

// SetUp saves a signed cache into the temporary directory before each test; edit() replaces the
// first occurrence of a string in the saved file and fails the test if it is absent; load()
// verifies against the seed's key.
class ManifestCacheLoad : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(save_signed_manifest_cache(signed_cache(seed_), dir_.path())); }
  fs::path file() const { return dir_ / "manifest_cache.signed"; }
  void edit(const std::string& from, const std::string& to) {
    std::string text = test::read_text(file());
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    test::write_text(file(), text);
  }
  Result<SignedManifestCache, ManifestCacheLoadError> load() {
    return load_verified_manifest_cache(dir_.path(), public_key_of(seed_));
  }
  SecretBytes seed_ = test_seed();
  TempDir dir_;
};

// The parse is logged at debug before verification, and the info line only after the signature
// checks out.
TEST_F(ManifestCacheLoad, LoadsAVerifiedCache) {
  LogRecorder capture;
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->binary_manifest.binaries.size(), 2u);
  EXPECT_THAT(logged(L::Info), ElementsAre("Loaded verified manifest cache for offline L1"));
  EXPECT_THAT(logged(L::Debug, "Loaded"), ElementsAre("Loaded manifest cache (signature not yet verified)"));
}

TEST_F(ManifestCacheLoad, Refusals) {
  using K = ManifestCacheLoadError::Kind;
  struct Case {
    const char* name;
    std::function<void(ManifestCacheLoad&)> change;
    K kind;
    std::string detail_prefix;
  };
  // The row names show version and target are compared before the signature: an edited version is
  // reported as a mismatch, not as tampering. The target row matches the two-space indent of the
  // top-level field so the function manifest's own target is left alone, and cached_at is caught
  // only by the signature.
  const Case cases[] = {
      {"no file", [](auto& t) { fs::remove(t.file()); }, K::NotFound, ""},
      {"a directory", [](auto& t) { fs::remove(t.file()); fs::create_directory(t.file()); }, K::Io, "Is a directory (os error 21)"},
      {"truncated", [](auto& t) { test::write_text(t.file(), test::read_text(t.file()).substr(0, 40)); }, K::Io, "EOF while parsing"},
      {"not UTF-8", [](auto& t) { t.edit("1.0.0", "1.0\xFF"); }, K::Io, "stream did not contain valid UTF-8"},
      {"odd hex signature", [](auto& t) { t.edit("\"signature\": \"", "\"signature\": \"a"); }, K::Io, "Odd number of digits"},
      {"missing signature", [](auto& t) { t.edit("\"signature\"", "\"signatur\""); }, K::Io, "missing field `signature`"},
      {"other version (before the signature)", [](auto& t) { t.edit("\"3.7.0\"", "\"3.6.0\""); }, K::VersionMismatch, "3.6.0"},
      {"other target", [](auto& t) { t.edit("\n  \"target\": \"x86_64", "\n  \"target\": \"aarch64"); },
       K::TargetMismatch, "aarch64-unknown-linux-gnu"},
      {"edited cached_at", [](auto& t) { t.edit("1700000000", "1700000001"); }, K::SignatureInvalid, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // remove_all also undoes the directory the second row puts in the file's place, before the
    // cache is saved again.
    fs::remove_all(file());
    ASSERT_TRUE(save_signed_manifest_cache(signed_cache(seed_), dir_.path()));
    row.change(*this);
    LogRecorder capture;
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_TRUE(r.error().detail.starts_with(row.detail_prefix)) << r.error().detail;
    // Tampering is logged at error level and a version mismatch at warn level, each with its fixed
    // wording.
    if (row.kind == K::SignatureInvalid) {
      EXPECT_THAT(logged(L::Error),
                  ElementsAre("Manifest cache signature verification FAILED - possible tampering"));
    }
    if (row.kind == K::VersionMismatch) {
      EXPECT_THAT(logged(L::Warn),
                  ElementsAre("Manifest cache version mismatch: cached=3.6.0, current=3.7.0"));
    }
  }
}

TEST_F(ManifestCacheLoad, UnreadableFileIsAnIoErrorNotAMissingOne) {
  // Others keep search permission on the directory so the file can be reached, while the file
  // itself is readable only by its owner.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(file(), fs::perms::owner_read);
  const fs::path dir = dir_.path();
  const auto pk = public_key_of(seed_);
  // The load must report an Io error with permission denied, not NotFound, so a file that exists
  // but cannot be read is told apart from a missing one.
  EXPECT_TRUE(test::run_unprivileged([&] {
    auto r = load_verified_manifest_cache(dir, pk);
    return !r && r.error().kind == ManifestCacheLoadError::Kind::Io &&
           r.error().detail == "Permission denied (os error 13)";
  }));
}

}  // namespace
}  // namespace kavro::core
