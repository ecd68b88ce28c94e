// TPM evidence against a real TPM 2.0 (swtpm): the quote, the PCR values, the EK certificate,
// the attestation-key cache and every part that may be missing.
#include <gtest/gtest.h>

#include "kavro/crypto/random.hpp"
#include "kavro/keyring/tpm/quote.hpp"
#include "kavro/keyring/tpm/signer.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "tpm_fixture.hpp"

namespace kavro::keyring {
namespace {

using kavro::test::LogRecorder;
using kavro::test::p256_verify;
using kavro::test::sha256;
using kavro::test::TpmFixture;
using kavro::test::TpmInspector;
using Access = testing::TpmSignerAccess;

// The fields of a TPMS_ATTEST of a quote, read by hand from its wire encoding.
struct QuoteFields {
  std::uint32_t magic = 0;
  std::uint16_t type = 0;
  Bytes extra_data;
  Bytes pcr_select;  // of the one selection
  std::uint16_t pcr_hash = 0;
  Bytes pcr_digest;
};

// Reads the attestation as big-endian fields. u(n) takes n bytes, and sized() takes a 2-byte
// length followed by that many bytes. q.at throws on overrun instead of reading past the buffer.
// The closing check that every byte was consumed catches any layout mismatch.
QuoteFields parse_quote(const Bytes& q) {
  std::size_t at = 0;
  const auto u = [&](int n) {
    std::uint64_t v = 0;
    // For n = 2 and the bytes 0x80 0x18, v ends as 0x8018.
    for (int i = 0; i < n; ++i) v = (v << 8) | q.at(at++);
    return v;
  };
  const auto sized = [&]() {
    const auto n = static_cast<std::size_t>(u(2));
    Bytes b(q.begin() + static_cast<long>(at), q.begin() + static_cast<long>(at + n));
    at += n;
    return b;
  };
  QuoteFields f;
  f.magic = static_cast<std::uint32_t>(u(4));
  f.type = static_cast<std::uint16_t>(u(2));
  sized();  // qualifiedSigner
  f.extra_data = sized();
  // These two fields are skipped by their fixed widths of 17 and 8 bytes.
  at += 17 + 8;  // clockInfo, firmwareVersion
  EXPECT_EQ(u(4), 1u) << "one PCR selection";
  f.pcr_hash = static_cast<std::uint16_t>(u(2));
  const auto select_size = static_cast<std::size_t>(u(1));
  // The select size comes from the quote itself. For PCRs 0 to 7 it is 3 bytes, with 0xFF in the
  // first byte.
  for (std::size_t i = 0; i < select_size; ++i) f.pcr_select.push_back(static_cast<std::uint8_t>(u(1)));
  f.pcr_digest = sized();
  EXPECT_EQ(at, q.size());
  return f;
}

// Marks a non-fatal failure on an error result, then takes the TPM alternative; std::get throws if
// the attestation holds another form.
const PlatformAttestation::Tpm& tpm_form(const Result<PlatformAttestation, KeyringError>& r) {
  EXPECT_TRUE(r);
  return std::get<PlatformAttestation::Tpm>(r.value().value);
}

class TpmAttestationTest : public TpmFixture {
 protected:
  // Provisions random bytes of the given size as the EK certificate; an empty error string means
  // success. Logs are cleared afterwards so later lookups see only the signer's own entries.
  Bytes provision_ek(std::size_t size) {
    Bytes cert(size);
    EXPECT_TRUE(crypto::random_bytes(cert));
    const std::string error = swtpm_->provision_ek_certificate(cert);
    EXPECT_EQ(error, "");
    LogRecorder::clear();
    return cert;
  }
};

TEST_F(TpmAttestationTest, QuoteBindsTheChallengeAndThePcrValues) {
  const Bytes ek = provision_ek(1500);
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  const Bytes challenge(16, 0x5A);
  const auto result = signer->attestation_with_challenge(challenge);
  const auto& tpm = tpm_form(result);

  EXPECT_EQ(tpm.tpm_version, "2.0");
  EXPECT_EQ(tpm.manufacturer, "TPM 2");
  EXPECT_FALSE(tpm.discrete);
  ASSERT_TRUE(tpm.quote);
  ASSERT_TRUE(tpm.ak_public_key);
  const TpmQuote& quote = *tpm.quote;
  // 0xFF selects PCRs 0 to 7, matching the first select byte and the eight values checked below.
  EXPECT_EQ(quote.pcr_selection, 0xFF);
  EXPECT_EQ(quote.qualifying_data, challenge);
  // The timestamp must lie within 60 seconds of the wall clock.
  EXPECT_NEAR(static_cast<double>(quote.timestamp), static_cast<double>(std::time(nullptr)), 60.0);

  // The AK signed exactly the bytes handed out.
  EXPECT_TRUE(p256_verify(*tpm.ak_public_key, quote.quoted, quote.signature));
  const QuoteFields fields = parse_quote(quote.quoted);
  EXPECT_EQ(fields.magic, 0xFF544347u);  // TPM_GENERATED_VALUE
  EXPECT_EQ(fields.type, 0x8018u);       // TPM_ST_ATTEST_QUOTE
  EXPECT_EQ(fields.extra_data, challenge);
  EXPECT_EQ(fields.pcr_hash, TPM2_ALG_SHA256);
  EXPECT_EQ(fields.pcr_select, (Bytes{0xFF, 0x00, 0x00}));

  // The PCR values read afterwards are the ones the quote's digest covers.
  ASSERT_TRUE(quote.pcr_values);
  ASSERT_EQ(quote.pcr_values->size(), 8u);
  Bytes concatenated;
  // The quote's digest is SHA-256 over the eight 32-byte PCR values concatenated in index order,
  // 256 bytes in all.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*quote.pcr_values)[i].index, i);
    ASSERT_EQ((*quote.pcr_values)[i].digest.size(), 32u);
    concatenated.insert(concatenated.end(), (*quote.pcr_values)[i].digest.begin(), (*quote.pcr_values)[i].digest.end());
  }
  EXPECT_EQ(fields.pcr_digest, sha256(concatenated));

  // 1500 bytes take two NV reads: the TPM returns at most 1024 bytes per read.
  ASSERT_TRUE(tpm.ek_cert);
  EXPECT_EQ(*tpm.ek_cert, ek);
  EXPECT_EQ(LogRecorder::first("TPM: EK cert NV size")->field("cert_size"), "1500");
  EXPECT_EQ(LogRecorder::first("TPM: EK cert retrieved")->field("cert_len"), "1500");
  EXPECT_EQ(LogRecorder::first("TPM: generating full attestation with quote and EK cert")->field("external_nonce"),
            "true");
  const auto generated = LogRecorder::first("TPM: quote generated successfully with attestation key");
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->field("sig_len"), "64");
  // 65 bytes is the size of an uncompressed P-256 point, and 64 bytes is a raw r and s signature.
  EXPECT_EQ(generated->field("ak_pubkey_len"), "65");
  EXPECT_EQ(LogRecorder::first("Read PCR values")->field("pcr_count"), "8");
}

TEST_F(TpmAttestationTest, NonceIsTheChallengeOrFreshRandomBytes) {
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  const auto a = signer->attestation();
  const auto b = signer->attestation();
  ASSERT_TRUE(tpm_form(a).quote && tpm_form(b).quote);
  // Without a challenge, each call draws a fresh 32-byte nonce, so two calls differ. The nonce
  // appears as the quote's extra data.
  EXPECT_EQ(tpm_form(a).quote->qualifying_data.size(), 32u);
  EXPECT_NE(tpm_form(a).quote->qualifying_data, tpm_form(b).quote->qualifying_data);
  EXPECT_EQ(parse_quote(tpm_form(a).quote->quoted).extra_data, tpm_form(a).quote->qualifying_data);
  EXPECT_EQ(LogRecorder::first("TPM: generating full attestation with quote and EK cert")->field("external_nonce"),
            "false");

  // Challenges of 0, 1 and 64 bytes are used exactly as given. 64 is the largest shown to work,
  // since the next test fails with 65.
  for (const std::size_t size : {0, 1, 64}) {
    LogRecorder::clear();
    const Bytes challenge(size, 0xC3);
    const auto r = signer->attestation_with_challenge(challenge);
    ASSERT_TRUE(tpm_form(r).quote) << size;
    EXPECT_EQ(tpm_form(r).quote->qualifying_data, challenge);
    EXPECT_EQ(parse_quote(tpm_form(r).quote->quoted).extra_data, challenge);
    EXPECT_EQ(LogRecorder::first("TPM: using external nonce")->field("nonce_len"), std::to_string(size));
  }
}

TEST_F(TpmAttestationTest, OversizedChallengeDropsOnlyTheQuote) {
  const Bytes ek = provision_ek(600);
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  // A 65-byte challenge fails when the qualifying data is built. Only the quote and AK key are
  // dropped, the EK certificate still comes back, and no PCRs are read.
  const auto r = signer->attestation_with_challenge(Bytes(65, 1));
  const auto& tpm = tpm_form(r);
  EXPECT_FALSE(tpm.quote);
  EXPECT_FALSE(tpm.ak_public_key);
  ASSERT_TRUE(tpm.ek_cert);
  EXPECT_EQ(*tpm.ek_cert, ek);
  const auto warn = LogRecorder::first_with_prefix(log::Level::Warn, "TPM: quote generation failed (non-fatal): ");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->message.rfind("TPM: quote generation failed (non-fatal): Hardware security error: Failed to create "
                                "qualifying data: ",
                                0),
            0u)
      << warn->message;
  EXPECT_FALSE(LogRecorder::first("TPM: reading PCR values 0-7")) << "no quote, no PCR read";
}

TEST_F(TpmAttestationTest, AttestationKeyIsCreatedOnceAndCached) {
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  const auto first = signer->attestation();
  // The first attestation creates the AK and the second reuses the cached handle, as the log
  // counts show.
  EXPECT_EQ(LogRecorder::count("TPM: no cached attestation key, creating new AK"), 1u);
  EXPECT_EQ(LogRecorder::count("TPM: created and loaded attestation key (AK)"), 1u);
  EXPECT_EQ(LogRecorder::count("TPM: using cached attestation key handle"), 0u);
  const auto second = signer->attestation();
  EXPECT_EQ(LogRecorder::count("TPM: no cached attestation key, creating new AK"), 1u);
  EXPECT_EQ(LogRecorder::count("TPM: using cached attestation key handle"), 1u);
  ASSERT_TRUE(tpm_form(first).ak_public_key && tpm_form(second).ak_public_key);
  EXPECT_EQ(*tpm_form(first).ak_public_key, *tpm_form(second).ak_public_key);

  // The signing key is separate from the AK and survives its own replacement unaffected.
  const auto signing_key = signer->public_key();
  ASSERT_TRUE(signing_key);
  EXPECT_NE(*signing_key, *tpm_form(first).ak_public_key);
  // Regenerating the signing key leaves the cached AK alone, so the third attestation reports the
  // same AK public key.
  ASSERT_TRUE(signer->generate_key({"kavro_verify_key", false}));
  const auto third = signer->attestation();
  EXPECT_EQ(*tpm_form(third).ak_public_key, *tpm_form(first).ak_public_key);
  TpmInspector inspector(swtpm_->tcti());
  // Afterwards exactly the signing key and the AK stay loaded, with no sessions open.
  EXPECT_EQ(inspector.loaded_objects(), 2u) << "signing key and AK; no primary left behind";
  EXPECT_EQ(inspector.loaded_sessions(), 0u);
}

TEST_F(TpmAttestationTest, MissingEkCertificateLeavesTheRestIntact) {
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  const auto r = signer->attestation();
  const auto& tpm = tpm_form(r);
  EXPECT_TRUE(tpm.quote);
  EXPECT_TRUE(tpm.ak_public_key);
  EXPECT_FALSE(tpm.ek_cert);
  // With no EK certificate provisioned, the quote and AK key are still present and two warnings
  // are logged: the missing index and the failed read.
  EXPECT_TRUE(LogRecorder::first_with_prefix(log::Level::Warn,
                                             "TPM: EK cert NV index not found (may not be provisioned): "));
  EXPECT_TRUE(LogRecorder::first_with_prefix(
      log::Level::Warn, "TPM: EK cert read failed (non-fatal): Hardware security error: EK cert NV index not accessible: "));
}

TEST_F(TpmAttestationTest, ManufacturerComesFromSysfs) {
  struct Case {
    std::optional<std::string> description;
    std::optional<std::string> version;
    const char* manufacturer;
    bool discrete;
  };
  // The description is trimmed on both sides, and only the first description is classed as
  // discrete. A version alone gives "TPM 2". With neither file the manufacturer is "Unknown",
  // although read_tpm_sysfs_info returns no info in that case.
  const Case cases[] = {
      {"  Infineon SLB9670 TPM 2.0 \n", "2\n", "Infineon SLB9670 TPM 2.0", true},
      {"AMD fTPM", std::nullopt, "AMD fTPM", false},
      {std::nullopt, "2\n", "TPM 2", false},
      {std::nullopt, std::nullopt, "Unknown", false},
  };
  for (const auto& c : cases) {
    set_sysfs(c.description, c.version);
    auto signer = open_signer();
    ASSERT_TRUE(signer);
    // Firmware or discrete is fixed when the signer is made, the description is read anew.
    const auto r = signer->attestation_with_challenge(Bytes(65, 0));
    EXPECT_EQ(tpm_form(r).manufacturer, c.manufacturer);
    EXPECT_EQ(tpm_form(r).discrete, c.discrete);
    EXPECT_EQ(tpm_form(r).tpm_version, "2.0");
  }
}

TEST_F(TpmAttestationTest, SignerWithoutContextStillAnswers) {
  provision_ek(100);
  set_sysfs("Nuvoton NPCT75x", std::nullopt);
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  // Without a context, the quote and the EK read both fail with "TPM context not initialized".
  // Manufacturer and discrete still come from sysfs.
  Access::drop_context(*signer);
  const auto r = signer->attestation();
  const auto& tpm = tpm_form(r);
  EXPECT_FALSE(tpm.quote);
  EXPECT_FALSE(tpm.ak_public_key);
  EXPECT_FALSE(tpm.ek_cert);
  EXPECT_EQ(tpm.manufacturer, "Nuvoton NPCT75x");
  EXPECT_TRUE(tpm.discrete);
  EXPECT_TRUE(LogRecorder::first(
      "TPM: quote generation failed (non-fatal): Hardware security error: TPM context not initialized"));
  EXPECT_TRUE(
      LogRecorder::first("TPM: EK cert read failed (non-fatal): Hardware security error: TPM context not initialized"));
}

TEST_F(TpmAttestationTest, PoisonedLocksLeaveOutTheirParts) {
  struct Case {
    const char* lock;
    const char* quote_warning;
    bool ek_read;
  };
  // Poisoning either AK lock loses only the quote. Poisoning the context lock loses the EK
  // certificate read as well.
  const Case cases[] = {
      {"ak_handle", "TPM: quote generation failed (non-fatal): Hardware security error: AK handle lock poisoned", true},
      {"ak_public_key_cache",
       "TPM: quote generation failed (non-fatal): Hardware security error: AK pubkey lock poisoned", true},
      {"context", "TPM: quote generation failed (non-fatal): Hardware security error: Context lock poisoned", false},
  };
  provision_ek(100);
  for (const auto& c : cases) {
    // A new signer for each case keeps one case's poisoned lock from carrying over.
    auto signer = open_signer();
    ASSERT_TRUE(signer);
    Access::poison(*signer, c.lock);
    LogRecorder::clear();
    const auto r = signer->attestation();
    EXPECT_FALSE(tpm_form(r).quote);
    EXPECT_FALSE(tpm_form(r).ak_public_key);
    EXPECT_EQ(tpm_form(r).ek_cert.has_value(), c.ek_read) << c.lock;
    EXPECT_TRUE(LogRecorder::first(c.quote_warning)) << c.lock;
  }
}

}  // namespace
}  // namespace kavro::keyring
