// Every export of kavro_verify.h against hostile arguments: NULL for each pointer, lengths of
// zero and beyond the allowed, text that is not UTF-8, and inputs of tens of MiB. Each gives
// its documented code, writes nothing through its outputs when it fails, and returns.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ffi_test_support.hpp"
#include "kavro/core/digest.hpp"
#include "kavro/core/file_integrity/file_records.hpp"
#include "kavro/core/json/json.hpp"

namespace kavro::test {
namespace {

// Output slots start as these values; a failing call must leave them as they are.
uint8_t* const kUntouchedBytes = reinterpret_cast<uint8_t*>(0x5a5a5a50);
// Both sentinels are only compared, never dereferenced: release() skips any slot still holding its
// sentinel, so these addresses never reach the library's free functions.
char* const kUntouchedText = reinterpret_cast<char*>(0x5a5a5a60);
constexpr size_t kUntouchedLen = 0x5a5a;

// Holds every kind of output an export in the table can write: two buffer and length pairs,
// because get_public_key fills two, and one C string, which list_named_keys fills.
struct Outputs {
  uint8_t* bytes = kUntouchedBytes;
  size_t len = kUntouchedLen;
  uint8_t* bytes2 = kUntouchedBytes;
  size_t len2 = kUntouchedLen;
  char* text = kUntouchedText;

  // All five slots must still hold their sentinels, so a failing call that writes only a length,
  // or stores NULL into a pointer slot, is caught.
  bool untouched() const {
    return bytes == kUntouchedBytes && len == kUntouchedLen && bytes2 == kUntouchedBytes && len2 == kUntouchedLen &&
           text == kUntouchedText;
  }
  // After a successful call: release whatever the library handed out.
  void release() {
    // Byte buffers go back through kavro_verify_free and text through kavro_verify_free_string.
    // The reset that follows lets the same Outputs be reused for the next call.
    if (bytes != kUntouchedBytes) kavro_verify_free(bytes);
    if (bytes2 != kUntouchedBytes) kavro_verify_free(bytes2);
    if (text != kUntouchedText) kavro_verify_free_string(text);
    *this = Outputs{};
  }
};

// The valid form of every input an export takes.
struct Inputs {
  // Stays NULL until the fixture's SetUp stores its handle here.
  KavroVerifyHandle* handle = nullptr;
  std::vector<uint8_t> data = bytes_of("message");
  // 32 bytes is the seed length import_key and store_named_key accept; the length test shows 0, 31
  // and 33 refused.
  std::vector<uint8_t> seed = std::vector<uint8_t>(32, 7);
  // 32 bytes is the hash length the secp256k1 and EVM exports take; shorter or longer hashes are
  // refused with -1.
  std::vector<uint8_t> hash = std::vector<uint8_t>(32, 9);
  // This and the next three fields are filled by SetUp from live calls: a derived secp256k1 public
  // key, a signature over hash, a text sealed under "k", and a one-file agent manifest.
  std::vector<uint8_t> pubkey65;
  std::vector<uint8_t> signature65;
  std::vector<uint8_t> sealed;
  std::vector<uint8_t> manifest;
  // A minimal build manifest; SetUp asserts that save_manifest_cache accepts it, and the table's
  // valid call saves it again.
  std::vector<uint8_t> binary = bytes_of(R"({"version":"1","binaries":{"x86_64-unknown-linux-gnu":"ab"}})");
  // Matches the identifier under which SetUp stores the named key, so every named-key row finds
  // it.
  std::string key_id = "k";
  std::string agent_root;
  // SetUp points this at a file that does not exist; audit_trail still returns 0 and reports the
  // absence inside its result.
  std::string db_path;
  // A complete attestation record with every check false, null or zero; the table's valid call
  // expects attest_bundle_from_attestation to accept it with 0.
  std::vector<uint8_t> attestation = bytes_of(
      R"({"valid":false,"level":0,"level_pending":false,"self_verification":null,"key_attestation":null,)"
      R"("registry_key_status":"","device_attestation":null,"file_integrity":null,"python_integrity":null,)"
      R"("module_integrity":null,"sources":{"dns_us_reachable":false,"dns_us_valid":false,"dns_us_error":null,)"
      R"("dns_eu_reachable":false,"dns_eu_valid":false,"dns_eu_error":null,"https_reachable":false,)"
      R"("https_valid":false,"https_error":null,"validation_status":"AllSourcesAgree"},"audit_trail":null,)"
      R"("checks_passed":0,"checks_total":0,"diagnostics":"","errors":[],"timestamp":1700000000})");
  // Passed as both identifier arguments of attest_bundle_from_attestation.
  std::vector<uint8_t> attester = bytes_of("agent-1");
};

// Picks the value, or NULL when bit `i` of `nulls` is set.
template <class T>
T* nul(unsigned nulls, int i, T* v) {
  // Example: nulls = 0b101 replaces pointer arguments 0 and 2 with NULL and passes argument 1 as
  // given; nulls = 0 gives the valid call.
  return ((nulls >> i) & 1U) ? nullptr : v;
}

// One export under test. call must pass each checked pointer through nul() with its index, so
// pointers and the indices used in the lambda agree.
struct Row {
  // Shown through SCOPED_TRACE so a failing expectation names its export.
  const char* name;
  int pointers;      // pointer arguments that must not be NULL, numbered from 0 in the call below
  int32_t success;   // what the valid call returns
  std::function<int32_t(Inputs&, Outputs&, unsigned nulls)> call;
};

// Builds a fresh table on each call. The lambdas capture nothing and read every input from Inputs,
// so the fixture's state decides what the valid call sees. Rows run in this order, and some valid
// calls change stored state that later rows use.
std::vector<Row> rows() {
  return {
      {"has_key", 1, 1, [](Inputs& in, Outputs&, unsigned n) { return kavro_verify_has_key(nul(n, 0, in.handle)); }},
      {"generate_key", 1, 0,
       [](Inputs& in, Outputs&, unsigned n) { return kavro_verify_generate_key(nul(n, 0, in.handle)); }},
      {"import_key", 2, 0,
       [](Inputs& in, Outputs&, unsigned n) {
         // The seed length stays at 32 in every variant, so only a NULL pointer can make this call
         // fail.
         return kavro_verify_import_key(nul(n, 0, in.handle), nul(n, 1, in.seed.data()), 32);
       }},
      {"get_ed25519_public_key", 3, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_get_ed25519_public_key(nul(n, 0, in.handle), nul(n, 1, &o.bytes), nul(n, 2, &o.len));
       }},
      {"sign_ed25519", 4, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_sign_ed25519(nul(n, 0, in.handle), nul(n, 1, in.data.data()), in.data.size(),
                                          nul(n, 2, &o.bytes), nul(n, 3, &o.len));
       }},
      {"get_diagnostics", 3, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_get_diagnostics(nul(n, 0, in.handle), nul(n, 1, &o.bytes), nul(n, 2, &o.len));
       }},
      {"sign", 4, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_sign(nul(n, 0, in.handle), nul(n, 1, in.data.data()), in.data.size(), nul(n, 2, &o.bytes),
                                  nul(n, 3, &o.len));
       }},
      {"get_public_key", 5, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         // The only export here that fills two buffer and length pairs, hence the bytes2 and len2
         // slots in Outputs.
         return kavro_verify_get_public_key(nul(n, 0, in.handle), nul(n, 1, &o.bytes), nul(n, 2, &o.len),
                                            nul(n, 3, &o.bytes2), nul(n, 4, &o.len2));
       }},
      {"signer_storage_descriptor", 3, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_signer_storage_descriptor(nul(n, 0, in.handle), nul(n, 1, &o.bytes), nul(n, 2, &o.len));
       }},
      {"store_named_key", 3, 0,
       [](Inputs& in, Outputs&, unsigned n) {
         // Stores the same seed under the same identifier SetUp used, so later rows still find the
         // key that sealed in.sealed.
         return kavro_verify_store_named_key(nul(n, 0, in.handle), nul(n, 1, in.key_id.c_str()),
                                             nul(n, 2, in.seed.data()), 32);
       }},
      {"get_named_key_public", 4, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_get_named_key_public(nul(n, 0, in.handle), nul(n, 1, in.key_id.c_str()),
                                                  nul(n, 2, &o.bytes), nul(n, 3, &o.len));
       }},
      {"sign_with_named_key", 5, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_sign_with_named_key(nul(n, 0, in.handle), nul(n, 1, in.key_id.c_str()),
                                                 nul(n, 2, in.data.data()), in.data.size(), nul(n, 3, &o.bytes),
                                                 nul(n, 4, &o.len));
       }},
      {"has_named_key", 2, 1,
       [](Inputs& in, Outputs&, unsigned n) {
         return kavro_verify_has_named_key(nul(n, 0, in.handle), nul(n, 1, in.key_id.c_str()));
       }},
      {"delete_named_key", 2, 0,
       [](Inputs& in, Outputs&, unsigned n) {
         // Deletes an identifier never stored, so the valid call returns 0 without removing "k",
         // which later rows still need.
         return kavro_verify_delete_named_key(nul(n, 0, in.handle), nul(n, 1, "never-stored"));
       }},
      {"list_named_keys", 2, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         // Writes a C string into o.text, which release() frees with kavro_verify_free_string.
         return kavro_verify_list_named_keys(nul(n, 0, in.handle), nul(n, 1, &o.text));
       }},
      {"encrypt_with_named_key", 5, 0,  // the AAD may be NULL: it is not in the table
       [](Inputs& in, Outputs& o, unsigned n) {
         // The AAD is nullptr and 0 in every variant, so it takes no index in the mask and is
         // never counted in pointers.
         return kavro_verify_encrypt_with_named_key(nul(n, 0, in.handle), nul(n, 1, in.key_id.c_str()),
                                                    nul(n, 2, in.data.data()), in.data.size(), nullptr, 0,
                                                    nul(n, 3, &o.bytes), nul(n, 4, &o.len));
       }},
      {"decrypt_with_named_key", 5, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         // Opens the text SetUp sealed under "k" without AAD; the valid call succeeds only while
         // "k" still holds that seed.
         return kavro_verify_decrypt_with_named_key(nul(n, 0, in.handle), nul(n, 1, in.key_id.c_str()),
                                                    nul(n, 2, in.sealed.data()), in.sealed.size(), nullptr, 0,
                                                    nul(n, 3, &o.bytes), nul(n, 4, &o.len));
       }},
      {"derive_symmetric_key", 4, 0,  // the info may be NULL
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_derive_symmetric_key(nul(n, 0, in.handle), nul(n, 1, in.key_id.c_str()), nullptr, 0, 32,
                                                  nul(n, 2, &o.bytes), nul(n, 3, &o.len));
       }},
      {"run_conformance_tests", 1, 0,
       [](Inputs& in, Outputs&, unsigned n) { return kavro_verify_run_conformance_tests(nul(n, 0, in.handle)); }},
      {"derive_secp256k1_pubkey", 3, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_derive_secp256k1_pubkey(nul(n, 0, in.handle), nul(n, 1, &o.bytes), nul(n, 2, &o.len));
       }},
      {"get_wallet_info", 3, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_get_wallet_info(nul(n, 0, in.handle), nul(n, 1, &o.bytes), nul(n, 2, &o.len));
       }},
      {"sign_secp256k1", 4, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_sign_secp256k1(nul(n, 0, in.handle), nul(n, 1, in.hash.data()), 32, nul(n, 2, &o.bytes),
                                            nul(n, 3, &o.len));
       }},
      {"sign_evm_transaction", 4, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_sign_evm_transaction(nul(n, 0, in.handle), nul(n, 1, in.hash.data()), 32, 1,
                                                  nul(n, 2, &o.bytes), nul(n, 3, &o.len));
       }},
      {"sign_typed_data", 5, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         // The same 32-byte hash is passed twice, once for each of the two hash arguments.
         return kavro_verify_sign_typed_data(nul(n, 0, in.handle), nul(n, 1, in.hash.data()), 32,
                                             nul(n, 2, in.hash.data()), 32, nul(n, 3, &o.bytes), nul(n, 4, &o.len));
       }},
      {"get_evm_address", 3, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         // Takes no handle, so index 0 is the 65-byte public key derived in SetUp.
         return kavro_verify_get_evm_address(nul(n, 0, in.pubkey65.data()), 65, nul(n, 1, &o.bytes), nul(n, 2, &o.len));
       }},
      {"get_evm_address_checksummed", 3, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_get_evm_address_checksummed(nul(n, 0, in.pubkey65.data()), 65, nul(n, 1, &o.bytes),
                                                         nul(n, 2, &o.len));
       }},
      {"recover_evm_address", 4, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         // Recovers from the signature SetUp made over this same hash.
         return kavro_verify_recover_evm_address(nul(n, 0, in.hash.data()), 32, nul(n, 1, in.signature65.data()), 65,
                                                 nul(n, 2, &o.bytes), nul(n, 3, &o.len));
       }},
      {"check_agent_integrity", 5, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_check_agent_integrity(nul(n, 0, in.handle), nul(n, 1, in.manifest.data()),
                                                   in.manifest.size(), nul(n, 2, in.agent_root.c_str()), 0,
                                                   nul(n, 3, &o.bytes), nul(n, 4, &o.len));
       }},
      {"check_agent_integrity_available", 5, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_check_agent_integrity_available(nul(n, 0, in.handle), nul(n, 1, in.manifest.data()),
                                                             in.manifest.size(), nul(n, 2, in.agent_root.c_str()), true,
                                                             nul(n, 3, &o.bytes), nul(n, 4, &o.len));
       }},
      {"save_manifest_cache", 2, 0,  // the function manifest and the build record may be NULL
       [](Inputs& in, Outputs&, unsigned n) {
         // SetUp already saved this manifest, so the valid call saves it a second time and
         // load_manifest_cache still finds a cache.
         return kavro_verify_save_manifest_cache(nul(n, 0, in.handle), nul(n, 1, in.binary.data()), in.binary.size(),
                                                 nullptr, 0, nullptr, 0);
       }},
      {"load_manifest_cache", 3, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         return kavro_verify_load_manifest_cache(nul(n, 0, in.handle), nul(n, 1, &o.bytes), nul(n, 2, &o.len));
       }},
      {"attest_bundle_from_attestation", 5, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         // Takes no handle: indices 0 to 2 are the three inputs and 3 and 4 the outputs.
         return kavro_verify_attest_bundle_from_attestation(nul(n, 0, in.attestation.data()), in.attestation.size(),
                                                            nul(n, 1, in.attester.data()), in.attester.size(),
                                                            nul(n, 2, in.attester.data()), in.attester.size(),
                                                            nul(n, 3, &o.bytes), nul(n, 4, &o.len));
       }},
      {"get_hardware_info", 2, 0,  // the handle is never read and may be NULL
       [](Inputs& in, Outputs& o, unsigned n) {
         // The handle bypasses nul(), so index 0 is the first output slot and the mask never
         // reaches the handle.
         return kavro_verify_get_hardware_info(in.handle, nul(n, 0, &o.bytes), nul(n, 1, &o.len));
       }},
      {"get_hardware_info_android", 8, 0,
       [](Inputs& in, Outputs& o, unsigned n) {
         // All six text arguments are checked (indices 0 to 5); the handle stays outside the mask,
         // as in get_hardware_info.
         return kavro_verify_get_hardware_info_android(in.handle, nul(n, 0, "qcom"), nul(n, 1, "kona"),
                                                       nul(n, 2, "Google"), nul(n, 3, "Pixel"),
                                                       nul(n, 4, "2026-11-05"), nul(n, 5, "google/x/y:14/AB/1:user"),
                                                       nul(n, 6, &o.bytes), nul(n, 7, &o.len));
       }},
      {"audit_trail", 4, 0,  // the mirror and the portal key may be NULL
       [](Inputs& in, Outputs& o, unsigned n) {
         // The database path names no file, yet the valid call returns 0.
         return kavro_verify_audit_trail(nul(n, 0, in.handle), nul(n, 1, in.db_path.c_str()), nullptr, nullptr,
                                         nul(n, 2, &o.bytes), nul(n, 3, &o.len));
       }},
  };
}

// Gives every test a handle with a generated default key, a named key "k", and derived inputs that
// make each row's valid call succeed.
class ExportArguments : public HandleTest {
 protected:
  // The order matters: the default key comes before the secp256k1 derivation and signature, and
  // "k" is stored before anything is sealed under it.
  void SetUp() override {
    HandleTest::SetUp();
    // Points XDG_CACHE_HOME into the test's temporary directory before the manifest cache is first
    // written below.
    cache_env_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (tmp_.path() / "cache").c_str());
    in_.handle = handle();
    // With a default key in place, has_key returns 1, which is the success value its row expects.
    ASSERT_EQ(kavro_verify_generate_key(handle()), 0);
    ASSERT_EQ(kavro_verify_store_named_key(handle(), "k", in_.seed.data(), 32), 0);
    OutBuffer pub, sealed, sig;
    ASSERT_EQ(kavro_verify_derive_secp256k1_pubkey(handle(), &pub.data, &pub.len), 0);
    in_.pubkey65 = pub.bytes();
    // Signs in_.hash, so the recover row pairs this signature with the hash it was made over.
    ASSERT_EQ(kavro_verify_sign_secp256k1(handle(), in_.hash.data(), 32, &sig.data, &sig.len), 0);
    in_.signature65 = sig.bytes();
    // Sealed without AAD, matching the nullptr AAD the decrypt row passes.
    ASSERT_EQ(kavro_verify_encrypt_with_named_key(handle(), "k", in_.data.data(), in_.data.size(), nullptr, 0,
                                                  &sealed.data, &sealed.len), 0);
    in_.sealed = sealed.bytes();
    const auto root = tmp_.path() / "agent";
    std::filesystem::create_directories(root);
    write_text(root / "a.py", "print(1)\n");
    // One file, a.py, listed with the SHA-256 hex of the exact text written above it.
    core::FileManifest m{"1.0", "2026-01-01T00:00:00Z", {{"a.py", core::sha256_hex(std::string("print(1)\n"))}}, ""};
    // With a single entry, manifest_hash is the SHA-256 of that entry's hex digest string.
    m.manifest_hash = core::sha256_hex(m.files.begin()->second);
    in_.manifest = bytes_of(core::json::to_json(m));
    in_.agent_root = root.string();
    in_.db_path = (tmp_.path() / "no-such-audit.db").string();
    // Saved here so the load_manifest_cache row finds a cache on its valid call.
    ASSERT_EQ(kavro_verify_save_manifest_cache(handle(), in_.binary.data(), in_.binary.size(), nullptr, 0, nullptr, 0),
              0);
  }

  // Shared by every row and case; the rows read it, and none of them reassigns its fields.
  Inputs in_;
  // Held for the fixture's lifetime so the cache directory setting stays in place throughout each
  // test.
  std::unique_ptr<ScopedEnv> cache_env_;
};

TEST_F(ExportArguments, EveryPointerArgumentNullGivesInvalidArgumentAndWritesNothing) {
  for (auto& row : rows()) {
    SCOPED_TRACE(row.name);
    Outputs out;
    // Running the valid call first shows that each -1 below comes from the NULL argument and not
    // from some other bad input.
    ASSERT_EQ(row.call(in_, out, 0), row.success) << "the valid call of the table";
    // Frees what the successful call handed out, so nothing leaks and no sentinel reaches a free
    // function.
    out.release();
    for (int i = 0; i < row.pointers; ++i) {
      Outputs o;
      // One pointer at a time: 1U << i sets only bit i, so exactly argument i is NULL.
      EXPECT_EQ(row.call(in_, o, 1U << i), -1) << "pointer argument " << i << " NULL";
      EXPECT_TRUE(o.untouched()) << "pointer argument " << i << " NULL";
    }
    Outputs all;
    // The mask sets the low pointers bits; for 5 pointers, (1U << 5) - 1 = 31 = 0b11111 makes all
    // five NULL at once.
    EXPECT_EQ(row.call(in_, all, (1U << row.pointers) - 1), -1) << "every pointer NULL";
    EXPECT_TRUE(all.untouched());
  }
  // The functions without a result code take NULL as nothing to do.
  kavro_verify_destroy(nullptr);
  kavro_verify_free(nullptr);
  kavro_verify_free_string(nullptr);
  kavro_verify_set_log_callback(nullptr);
  EXPECT_STREQ(kavro_verify_version(), "3.7.0");
}

// A call with one argument made bad, the code it must give, and the outputs it must leave.
struct BadCall {
  const char* what;
  // -1 marks a refused argument. Other codes appear where the arguments pass their checks but the
  // content fails: -5 for an absent key, -11 for an altered sealed text, -3 for a zero signature,
  // -4 for unreadable input.
  int32_t expected;
  std::function<int32_t(Inputs&, Outputs&)> call;
};

// Each case varies one length or text and keeps every pointer valid, so the refusal can only come
// from that value.
TEST_F(ExportArguments, LengthsAndTextsOutsideWhatIsAllowedAreRefused) {
  // Every too-short or too-long length below reads from this 64-byte buffer; with SIZE_MAX the
  // export must refuse from the length alone, since far fewer bytes exist.
  const std::vector<uint8_t> big(64, 1);
  // Bytes 0xFF and 0xFE never occur in UTF-8, so this identifier is malformed from its second
  // byte.
  const std::string not_utf8 = "k\xff\xfe";
  // Longer than store_named_key accepts, while has_named_key just looks it up and finds nothing.
  const std::string long_id(257, 'a');
  const std::string unterminated_long(4096, 'b');
  const std::vector<BadCall> cases = {
      {"import_key 0 bytes", -1, [&](Inputs& in, Outputs&) { return kavro_verify_import_key(in.handle, big.data(), 0); }},
      {"import_key 31 bytes", -1, [&](Inputs& in, Outputs&) { return kavro_verify_import_key(in.handle, big.data(), 31); }},
      {"import_key 33 bytes", -1, [&](Inputs& in, Outputs&) { return kavro_verify_import_key(in.handle, big.data(), 33); }},
      {"import_key SIZE_MAX", -1,
       [&](Inputs& in, Outputs&) { return kavro_verify_import_key(in.handle, big.data(), SIZE_MAX); }},
      {"store_named_key seed 0", -1,
       [&](Inputs& in, Outputs&) { return kavro_verify_store_named_key(in.handle, "k", big.data(), 0); }},
      {"store_named_key seed 33", -1,
       [&](Inputs& in, Outputs&) { return kavro_verify_store_named_key(in.handle, "k", big.data(), 33); }},
      {"store_named_key seed SIZE_MAX", -1,
       [&](Inputs& in, Outputs&) { return kavro_verify_store_named_key(in.handle, "k", big.data(), SIZE_MAX); }},
      {"store_named_key empty id", -1,
       [&](Inputs& in, Outputs&) { return kavro_verify_store_named_key(in.handle, "", big.data(), 32); }},
      {"store_named_key 257-byte id", -1,
       [&](Inputs& in, Outputs&) { return kavro_verify_store_named_key(in.handle, long_id.c_str(), big.data(), 32); }},
      {"store_named_key 4 KiB id", -1,
       [&](Inputs& in, Outputs&) {
         return kavro_verify_store_named_key(in.handle, unterminated_long.c_str(), big.data(), 32);
       }},
      {"store_named_key id not UTF-8", -1,
       [&](Inputs& in, Outputs&) { return kavro_verify_store_named_key(in.handle, not_utf8.c_str(), big.data(), 32); }},
      {"get_named_key_public id not UTF-8", -1,
       [&](Inputs& in, Outputs& o) {
         // A malformed identifier gives -1 here, unlike the well-formed but absent one in the next
         // case, which gives -5.
         return kavro_verify_get_named_key_public(in.handle, not_utf8.c_str(), &o.bytes, &o.len);
       }},
      {"get_named_key_public missing key", -5,
       [&](Inputs& in, Outputs& o) { return kavro_verify_get_named_key_public(in.handle, "absent", &o.bytes, &o.len); }},
      // Only storing bounds the identifier's length; the others look it up and find nothing.
      {"has_named_key 257-byte id", 0,
       [&](Inputs& in, Outputs&) { return kavro_verify_has_named_key(in.handle, long_id.c_str()); }},
      {"delete_named_key id not UTF-8", -1,
       [&](Inputs& in, Outputs&) { return kavro_verify_delete_named_key(in.handle, not_utf8.c_str()); }},
      {"decrypt 27 bytes", -1,
       [&](Inputs& in, Outputs& o) {
         // Sealing adds 28 bytes to the plaintext (see the large-input test), so 27 bytes are
         // shorter than any sealed text, even one of an empty message.
         return kavro_verify_decrypt_with_named_key(in.handle, "k", in.sealed.data(), 27, nullptr, 0, &o.bytes, &o.len);
       }},
      {"decrypt 0 bytes", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_decrypt_with_named_key(in.handle, "k", in.sealed.data(), 0, nullptr, 0, &o.bytes, &o.len);
       }},
      {"decrypt altered", -11,
       [&](Inputs& in, Outputs& o) {
         // Flips the lowest bit of a copy's last byte, leaving in.sealed intact for other cases;
         // the arguments stay well formed, so the code is -11, not -1.
         auto altered = in.sealed;
         altered.back() ^= 1;
         return kavro_verify_decrypt_with_named_key(in.handle, "k", altered.data(), altered.size(), nullptr, 0,
                                                    &o.bytes, &o.len);
       }},
      {"derive_symmetric_key length 0", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_derive_symmetric_key(in.handle, "k", nullptr, 0, 0, &o.bytes, &o.len);
       }},
      {"derive_symmetric_key length 33", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_derive_symmetric_key(in.handle, "k", nullptr, 0, 33, &o.bytes, &o.len);
       }},
      {"derive_symmetric_key length SIZE_MAX", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_derive_symmetric_key(in.handle, "k", nullptr, 0, SIZE_MAX, &o.bytes, &o.len);
       }},
      {"sign_secp256k1 hash 0", -1,
       [&](Inputs& in, Outputs& o) { return kavro_verify_sign_secp256k1(in.handle, big.data(), 0, &o.bytes, &o.len); }},
      {"sign_secp256k1 hash 33", -1,
       [&](Inputs& in, Outputs& o) { return kavro_verify_sign_secp256k1(in.handle, big.data(), 33, &o.bytes, &o.len); }},
      {"sign_evm_transaction hash 31", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_sign_evm_transaction(in.handle, big.data(), 31, 1, &o.bytes, &o.len);
       }},
      {"sign_typed_data domain 0", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_sign_typed_data(in.handle, big.data(), 0, big.data(), 32, &o.bytes, &o.len);
       }},
      {"sign_typed_data message SIZE_MAX", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_sign_typed_data(in.handle, big.data(), 32, big.data(), SIZE_MAX, &o.bytes, &o.len);
       }},
      {"get_evm_address 64 bytes", -1,
       [&](Inputs&, Outputs& o) { return kavro_verify_get_evm_address(big.data(), 64, &o.bytes, &o.len); }},
      {"get_evm_address 0 bytes", -1,
       [&](Inputs&, Outputs& o) { return kavro_verify_get_evm_address(big.data(), 0, &o.bytes, &o.len); }},
      {"get_evm_address_checksummed SIZE_MAX", -1,
       [&](Inputs&, Outputs& o) {
         return kavro_verify_get_evm_address_checksummed(big.data(), SIZE_MAX, &o.bytes, &o.len);
       }},
      {"recover_evm_address hash 31", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_recover_evm_address(big.data(), 31, in.signature65.data(), 65, &o.bytes, &o.len);
       }},
      {"recover_evm_address signature 64", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_recover_evm_address(in.hash.data(), 32, in.signature65.data(), 64, &o.bytes, &o.len);
       }},
      {"recover_evm_address signature of zeros", -3,
       [&](Inputs& in, Outputs& o) {
         // Right lengths but all zeros, so the arguments pass their checks and no address recovers
         // from it: -3.
         const std::vector<uint8_t> zeros(65, 0);
         return kavro_verify_recover_evm_address(in.hash.data(), 32, zeros.data(), 65, &o.bytes, &o.len);
       }},
      {"check_agent_integrity root not UTF-8", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_check_agent_integrity(in.handle, in.manifest.data(), in.manifest.size(), "/tmp/\xff", 0,
                                                   &o.bytes, &o.len);
       }},
      {"check_agent_integrity manifest 0 bytes", -4,
       [&](Inputs& in, Outputs& o) {
         // A zero-length manifest gives -4, not -1: it counts as unreadable content rather than a
         // bad argument.
         return kavro_verify_check_agent_integrity(in.handle, in.manifest.data(), 0, in.agent_root.c_str(), 0, &o.bytes,
                                                   &o.len);
       }},
      {"check_agent_integrity manifest not UTF-8", -4,
       [&](Inputs& in, Outputs& o) {
         // Contrast with the next case: malformed UTF-8 in the manifest gives -4, while the same
         // bytes as save_manifest_cache's binary give -1.
         const std::string bad = "{\"version\":\"\xff\"}";
         return kavro_verify_check_agent_integrity(in.handle, reinterpret_cast<const uint8_t*>(bad.data()), bad.size(),
                                                   in.agent_root.c_str(), 0, &o.bytes, &o.len);
       }},
      {"save_manifest_cache binary not UTF-8", -1,
       [&](Inputs& in, Outputs&) {
         const std::string bad = "{\"version\":\"\xff\"}";
         return kavro_verify_save_manifest_cache(in.handle, reinterpret_cast<const uint8_t*>(bad.data()), bad.size(),
                                                 nullptr, 0, nullptr, 0);
       }},
      {"save_manifest_cache binary unreadable", -4,
       [&](Inputs& in, Outputs&) {
         // 64 bytes of 0x01 are valid UTF-8 but not JSON, so the code is -4 rather than -1.
         return kavro_verify_save_manifest_cache(in.handle, big.data(), big.size(), nullptr, 0, nullptr, 0);
       }},
      {"attest_bundle_from_attestation empty JSON", -4,
       [&](Inputs& in, Outputs& o) {
         // The JSON length is 0 and both identifiers are empty too; the code seen is -4.
         return kavro_verify_attest_bundle_from_attestation(in.attestation.data(), 0, in.attester.data(), 0,
                                                            in.attester.data(), 0, &o.bytes, &o.len);
       }},
      {"attest_bundle_from_attestation key_id not UTF-8", -1,
       [&](Inputs& in, Outputs& o) {
         // Two bytes, 'k' and 0xFF; the attestation and attester stay valid, so only this
         // identifier is wrong.
         const uint8_t bad[] = {'k', 0xff};
         return kavro_verify_attest_bundle_from_attestation(in.attestation.data(), in.attestation.size(), bad,
                                                            sizeof bad, in.attester.data(), in.attester.size(),
                                                            &o.bytes, &o.len);
       }},
      {"get_hardware_info_android model not UTF-8", -1,
       [&](Inputs&, Outputs& o) {
         // 0xC3 starts a two-byte UTF-8 sequence that never gets its continuation byte; the handle
         // is NULL, which this export takes.
         return kavro_verify_get_hardware_info_android(nullptr, "qcom", "kona", "Google", "Pixel\xc3", "2026-11-05",
                                                       "f", &o.bytes, &o.len);
       }},
      {"audit_trail path not UTF-8", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_audit_trail(in.handle, "/tmp/\xff.db", nullptr, nullptr, &o.bytes, &o.len);
       }},
      {"audit_trail mirror path not UTF-8", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_audit_trail(in.handle, in.db_path.c_str(), "/tmp/\xfe", nullptr, &o.bytes, &o.len);
       }},
      {"audit_trail portal key not UTF-8", -1,
       [&](Inputs& in, Outputs& o) {
         return kavro_verify_audit_trail(in.handle, in.db_path.c_str(), nullptr, "ab\xff", &o.bytes, &o.len);
       }},
  };
  // A fresh Outputs per case, so a write by one case cannot hide or cause a failure in another.
  for (const auto& c : cases) {
    Outputs o;
    EXPECT_EQ(c.call(in_, o), c.expected) << c.what;
    EXPECT_TRUE(o.untouched()) << c.what;
  }
  // None of the refused calls changed the stored state.
  OutBuffer pub;
  // Several refused store_named_key calls targeted "k"; its public key still reads back with 0.
  EXPECT_EQ(kavro_verify_get_named_key_public(handle(), "k", &pub.data, &pub.len), 0);
  // The default key from SetUp is also still present.
  EXPECT_EQ(kavro_verify_has_key(handle()), 1);
}

// Large inputs must give ordinary results: signatures of fixed length, an exact round trip through
// sealing, and the usual codes for unreadable manifests.
TEST_F(ExportArguments, InputsOfTensOfMiBAreHandledWithoutFault) {
  // 24 << 20 = 25165824 bytes, that is 24 MiB.
  constexpr size_t kBig = 24u << 20;
  std::vector<uint8_t> big(kBig, 'a');
  big.front() = '"';  // a JSON text of one very long string: readable, but not a manifest
  big.back() = '"';
  OutBuffer p256, ed, named, sealed, opened;
  // The signature stays 64 bytes whatever the input's size.
  EXPECT_EQ(kavro_verify_sign(handle(), big.data(), big.size(), &p256.data, &p256.len), 0);
  EXPECT_EQ(p256.len, 64u);
  EXPECT_EQ(kavro_verify_sign_ed25519(handle(), big.data(), big.size(), &ed.data, &ed.len), 0);
  EXPECT_EQ(ed.len, 64u);
  EXPECT_EQ(kavro_verify_sign_with_named_key(handle(), "k", big.data(), big.size(), &named.data, &named.len), 0);
  // Uses the buffer's first MiB (1 << 20 = 1048576 bytes) as AAD, so decryption must pass the same
  // slice.
  ASSERT_EQ(kavro_verify_encrypt_with_named_key(handle(), "k", big.data(), big.size(), big.data(), 1 << 20,
                                                &sealed.data, &sealed.len), 0);
  // Example: 25165824 plaintext bytes seal to 25165852, exactly 28 more.
  EXPECT_EQ(sealed.len, big.size() + 28);
  ASSERT_EQ(kavro_verify_decrypt_with_named_key(handle(), "k", sealed.data, sealed.len, big.data(), 1 << 20,
                                                &opened.data, &opened.len), 0);
  // Length and content must both match the original 24 MiB.
  EXPECT_TRUE(opened.len == big.size() && std::memcmp(opened.data, big.data(), big.size()) == 0);
  OutBuffer key;
  // The 24 MiB buffer serves as the derivation's info, with an output length of 64.
  EXPECT_EQ(kavro_verify_derive_symmetric_key(handle(), "k", big.data(), big.size(), 64, &key.data, &key.len), 0);

  Outputs o;
  // One quoted string is readable JSON but not a manifest, so the call gives -4 and writes
  // nothing.
  EXPECT_EQ(kavro_verify_check_agent_integrity(handle(), big.data(), big.size(), in_.agent_root.c_str(), 0, &o.bytes,
                                               &o.len), -4);
  EXPECT_TRUE(o.untouched());
  // Both the binary and the function manifest are the 24 MiB string; it is refused with -4.
  EXPECT_EQ(kavro_verify_save_manifest_cache(handle(), big.data(), big.size(), big.data(), big.size(), nullptr, 0), -4);
  // Deep nesting must not exhaust the stack.
  std::vector<uint8_t> deep(8u << 20, '[');
  EXPECT_EQ(kavro_verify_check_agent_integrity(handle(), deep.data(), deep.size(), in_.agent_root.c_str(), 0, &o.bytes,
                                               &o.len), -4);
  EXPECT_EQ(kavro_verify_save_manifest_cache(handle(), deep.data(), deep.size(), nullptr, 0, nullptr, 0), -4);
  // Covers both calls that reused o since the last check.
  EXPECT_TRUE(o.untouched());
  // Texts of MiBs: an identifier no key has, and a database path that names no file (reported
  // inside the result, not through the code).
  std::string long_text(16u << 20, 'x');
  // A 16 MiB identifier is looked up and simply not found.
  EXPECT_EQ(kavro_verify_has_named_key(handle(), long_text.c_str()), 0);
  // Storing refuses the same identifier for its length, as with the 257-byte one.
  EXPECT_EQ(kavro_verify_store_named_key(handle(), long_text.c_str(), in_.seed.data(), 32), -1);
  OutBuffer audit;
  // Even with a 16 MiB path the call gives 0 and a non-empty result that describes the missing
  // database.
  EXPECT_EQ(kavro_verify_audit_trail(handle(), long_text.c_str(), nullptr, nullptr, &audit.data, &audit.len), 0);
  EXPECT_NE(audit.len, 0u);
}

}  // namespace
}  // namespace kavro::test
