// kavro_verify_tpm_attestation: a swtpm on loopback stands behind the device node the library
// finds, and a loopback TLS server stands in for the registry; the quote that reaches the
// registry is checked here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <string>

#include "ffi_test_support.hpp"
#include "kavro/common/base64.hpp"
#include "kavro/core/registry/tpm_attestation.hpp"
#include "kavro/crypto/random.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "lib/ffi_support.hpp"
#include "log_capture.hpp"
#include "loopback_registry.hpp"
#include "swtpm.hpp"
#include "test_support.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the EC_KEY calls keep the check short

namespace kavro::ffi {
namespace {

using test::LoopbackRegistry;
using Bytes = std::vector<std::uint8_t>;

// ECDSA P-256 over SHA-256(message), r || s, under a 65-byte uncompressed point.
bool openssl_verify(const Bytes& point, const Bytes& message, const Bytes& rs) {
  if (rs.size() != 64) return false;
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  bool ok = key && EC_KEY_oct2key(key, point.data(), point.size(), nullptr) == 1;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ok = ok && sig && ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr)) == 1;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(message.data(), message.size(), digest);
  ok = ok && ECDSA_do_verify(digest, sizeof digest, sig, key) == 1;
  ECDSA_SIG_free(sig);
  EC_KEY_free(key);
  return ok;
}

// The extra data of a marshalled TPMS_ATTEST of a quote: magic, type, signer name, extra data.
std::optional<Bytes> quote_extra_data(const Bytes& q) {
  const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(q[at] << 8 | q[at + 1]); };
  if (q.size() < 8 || q[0] != 0xFF || q[1] != 'T' || q[2] != 'C' || q[3] != 'G' || u16(4) != 0x8018) return std::nullopt;
  std::size_t at = 6;
  at += 2 + u16(at);  // qualifiedSigner
  if (at + 2 > q.size()) return std::nullopt;
  const std::size_t n = u16(at);
  if (at + 2 + n > q.size()) return std::nullopt;
  return Bytes(q.begin() + at + 2, q.begin() + at + 2 + n);
}

Bytes decoded(const std::string& b64) {
  auto r = base64_decode(b64);
  EXPECT_TRUE(r) << b64;
  return r ? *r : Bytes{};
}

class TpmAttestationExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    tpm_ = test::Swtpm::start(error);
    ASSERT_TRUE(tpm_) << error;
    std::filesystem::create_directories(root_ / "dev");
    test::write_text(root_ / "dev" / "tpmrm0", "");
    keyring::testing::set_platform_root(root_.path());
    keyring::testing::route_tpm_device("/dev/tpmrm0", tpm_->tcti());
  }
  void TearDown() override {
    if (handle_) kavro_verify_destroy(handle_);
    keyring::testing::clear_tpm_device_routes();
    keyring::testing::set_platform_root({});
  }
  void open_handle(const std::optional<std::string>& registry_url = std::nullopt) {
    std::string error;
    ASSERT_TRUE(registry_.start(error, registry_url)) << error;
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
  }
  std::string attest(const std::string& nonce, int32_t& rc) {
    uint8_t* out = nullptr;
    size_t len = 0;
    rc = kavro_verify_tpm_attestation(handle_, nonce.c_str(), &out, &len);
    if (rc != Success) return "";
    std::string json(reinterpret_cast<char*>(out), len);
    kavro_verify_free(out);
    return json;
  }
  std::optional<DeviceAttestationCache> entry() { return read_device_attestation(handle_->device_attestation_cache); }

  test::ScopedEnv filter_{"KAVRO_LOG", "debug"};
  test::TempDir data_dir_;
  test::ScopedEnv data_{"KAVRO_DATA_DIR", data_dir_.path().c_str()};
  test::TempDir root_;
  std::unique_ptr<test::Swtpm> tpm_;
  LoopbackRegistry registry_;
  test::LogCapture log_;
  KavroVerifyHandle* handle_ = nullptr;
};

TEST_F(TpmAttestationExport, TheRegistryReceivesAQuoteOfTheNonceUnderTheAttestationKey) {
  Bytes ek(700);
  ASSERT_TRUE(crypto::random_bytes(ek));
  ASSERT_EQ(tpm_->provision_ek_certificate(ek), "");
  open_handle();
  registry_.server->script(LoopbackRegistry::answer(
      "POST /v1/integrity/tpm/verify", 200,
      R"({"verified":true,"ek_cert_valid":true,"ek_issuer":"Test EK CA","quote_valid":true,"nonce_valid":true,)"
      R"("pcr_assessment":{"pcrs_checked":[0,7],"pcrs_acceptable":true},"risk_signals":{"is_firmware_tpm":true}})"));

  Bytes challenge(32);
  ASSERT_TRUE(crypto::random_bytes(challenge));
  const std::string nonce = base64_encode(challenge);
  int32_t rc = 0;
  EXPECT_EQ(attest(nonce, rc),
            R"({"verified":true,"ek_cert_valid":true,"ek_issuer":"Test EK CA","quote_valid":true,"nonce_valid":true,)"
            R"("pcr_assessment":{"pcrs_checked":[0,7],"pcrs_acceptable":true,"concerns":[]},"error":null,)"
            R"("risk_signals":{"is_firmware_tpm":true,"is_virtual_tpm":false,"unknown_manufacturer":false,)"
            R"("debug_mode":false}})");
  ASSERT_EQ(rc, Success);

  const auto requests = registry_.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  const auto proof = core::json::from_json<core::TpmQuoteProof>(body);
  ASSERT_TRUE(proof) << body;
  EXPECT_EQ(body.find(R"({"quoted":")"), 0u) << body;
  EXPECT_EQ(proof->nonce, nonce);
  EXPECT_EQ(proof->pcr_selection, "/w==");
  EXPECT_EQ(proof->ek_cert, base64_encode(ek));
  EXPECT_EQ(proof->tpm_version, "2.0");
  EXPECT_EQ(proof->manufacturer, "Unknown");
  EXPECT_FALSE(proof->discrete);
  const Bytes quoted = decoded(proof->quoted), ak = decoded(proof->ak_public_key);
  EXPECT_TRUE(openssl_verify(ak, quoted, decoded(proof->signature)));
  EXPECT_EQ(quote_extra_data(quoted), challenge);
  Bytes tampered = quoted;
  tampered.back() ^= 1;
  EXPECT_FALSE(openssl_verify(ak, tampered, decoded(proof->signature)));

  const auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->platform, "tpm");
  EXPECT_TRUE(e->verified);
  EXPECT_EQ(e->summary, "TPM attestation verified, Test EK CA, fTPM");
  EXPECT_FALSE(e->detail);
  EXPECT_TRUE(log_.contains("TPM attestation: generating quote with nonce (len=44)"));
  EXPECT_TRUE(log_.contains("TPM attestation: quote generated, manufacturer=Unknown, discrete=false"));
  EXPECT_TRUE(log_.contains("TPM attestation: registry response: verified=true"));
  EXPECT_TRUE(log_.contains("TPM attestation: cached result for L2 (verified=true)"));
  for (const auto& m : log_.messages()) {
    EXPECT_EQ(m.find(proof->quoted), std::string::npos) << m;
    EXPECT_EQ(m.find(proof->signature), std::string::npos) << m;
  }
}

TEST_F(TpmAttestationExport, AnUnreachableRegistryIsAnUnverifiedVerdictThatIsKept) {
  open_handle("https://127.0.0.1:" + std::to_string(test::refused_port()));
  int32_t rc = 0;
  const std::string json = attest("bm9uY2U=", rc);
  ASSERT_EQ(rc, Success);
  const auto response = core::json::from_json<core::TpmAttestVerifyResponse>(json);
  ASSERT_TRUE(response) << json;
  EXPECT_FALSE(response->verified);
  const std::string prefix = "Registry verification failed: HTTPS error: TPM attestation verify request failed: ";
  ASSERT_TRUE(response->error);
  EXPECT_EQ(response->error->rfind(prefix, 0), 0u) << *response->error;
  const auto e = entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->platform, "tpm");
  EXPECT_FALSE(e->verified);
  EXPECT_EQ(e->detail, response->error);
  EXPECT_EQ(e->summary, "TPM attestation failed: " + *response->error);
  EXPECT_TRUE(log_.contains_prefix("TPM attestation: registry verification failed: HTTPS error: "));
}

TEST_F(TpmAttestationExport, WithoutAnEkCertificateOrAQuoteTheRequestShrinksOrNeverLeaves) {
  open_handle();
  registry_.server->script(LoopbackRegistry::answer("POST /v1/integrity/tpm/verify", 503, ""));
  int32_t rc = 0;
  const std::string failed = attest("AAECAwQFBgcICQoLDA0ODw==", rc);
  ASSERT_EQ(rc, Success);
  EXPECT_NE(failed.find(R"("error":"Registry verification failed: HTTPS error: TPM attestation not configured on registry")"),
            std::string::npos)
      << failed;
  const auto requests = registry_.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.find("ek_cert"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find(R"("nonce":"AAECAwQFBgcICQoLDA0ODw==","ak_public_key":")"), std::string::npos);

  // 189 bytes are more than a quote takes as qualifying data: the TPM yields no quote.
  ASSERT_TRUE(store_device_attestation(handle_->device_attestation_cache, {"ios", true, "OK", std::nullopt}));
  const std::string long_nonce = base64_encode(Bytes(189, 7));
  ASSERT_EQ(long_nonce.size(), 252u);
  EXPECT_EQ(attest(long_nonce, rc),
            R"({"verified":false,"ek_cert_valid":false,"ek_issuer":null,"quote_valid":false,"nonce_valid":false,)"
            R"("pcr_assessment":{"pcrs_checked":[],"pcrs_acceptable":false,"concerns":[]},"error":"Failed to build )"
            R"(verification request: No quote data","risk_signals":{"is_firmware_tpm":false,"is_virtual_tpm":false,)"
            R"("unknown_manufacturer":false,"debug_mode":false}})");
  EXPECT_EQ(rc, Success);
  EXPECT_TRUE(log_.contains("tpm_attestation: failed to build request: No quote data"));
  EXPECT_EQ(registry_.server->requests().size(), 1u);
  EXPECT_EQ(entry()->platform, "ios");  // nothing kept
}

class TpmAttestationSoftware : public test::HandleTest {};

TEST_F(TpmAttestationSoftware, ASoftwareSignerIsNotATpmAndBadNoncesAreRefused) {
  ASSERT_TRUE(store_device_attestation(handle()->device_attestation_cache, {"ios", true, "OK", std::nullopt}));
  uint8_t* out = nullptr;
  size_t len = 7;
  EXPECT_EQ(kavro_verify_tpm_attestation(handle(), "bm9uY2U=", &out, &len), RequestFailed);
  EXPECT_TRUE(has(1, "tpm_attestation: not a TPM platform"));

  const std::string too_long(256, 'A');
  struct Case {
    const char* nonce;
    std::string line;
  };
  const Case cases[] = {
      {"abcde", "tpm_attestation: invalid base64 nonce: Encoded text cannot have a 6-bit remainder."},
      {"abc", "tpm_attestation: invalid base64 nonce: Invalid padding"},
      {"bm9uY2U", "tpm_attestation: invalid base64 nonce: Invalid padding"},
      {"bm9u*2U=", "tpm_attestation: invalid base64 nonce: Invalid byte 42, offset 4."},
      {"", "tpm_attestation: invalid nonce string: empty string"},
      {too_long.c_str(), "tpm_attestation: invalid nonce string: string too long (no null terminator found)"},
      {nullptr, "tpm_attestation: nonce is null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavro_verify_tpm_attestation(handle(), c.nonce, &out, &len), InvalidArgument) << c.line;
    EXPECT_TRUE(has(1, c.line)) << c.line;
  }
  EXPECT_EQ(kavro_verify_tpm_attestation(handle(), "bm9uY2U=", &out, nullptr), InvalidArgument);
  EXPECT_TRUE(has(1, "tpm_attestation: result_len is null"));
  EXPECT_EQ(kavro_verify_tpm_attestation(nullptr, "bm9uY2U=", &out, &len), InvalidArgument);
  EXPECT_TRUE(has(1, "tpm_attestation: invalid handle"));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 7u);
  const auto e = read_device_attestation(handle()->device_attestation_cache);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->platform, "ios");
}

}  // namespace
}  // namespace kavro::ffi
