// The TPM signer leaves nothing loaded behind on any failure path. swtpm has no resource
// manager and three object slots, like one connection to the kernel's /dev/tpmrm0: a primary
// or session left behind by one failure makes every later key or AK creation fail.
#include <gtest/gtest.h>

#include <thread>

#include "kavro/keyring/tpm/signer.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "tpm_fixture.hpp"

namespace kavro::keyring {
namespace {

using kavro::test::LogRecorder;
using kavro::test::p256_verify;
using kavro::test::TpmFixture;
using kavro::test::TpmInspector;
using Access = testing::TpmSignerAccess;

// Returns a reference into the caller's result, so that result must stay alive while the reference
// is read; the tests keep it in a named variable (evidence, form) or read it within one
// expression.
const PlatformAttestation::Tpm& tpm_form(const Result<PlatformAttestation, KeyringError>& r) {
  EXPECT_TRUE(r);
  return std::get<PlatformAttestation::Tpm>(r.value().value);
}

// rfind with start position 0 can only match at index 0, so this is a prefix test:
// starts_with("abc", "ab") finds a match at 0 and is true, while starts_with("xab", "ab") is
// false.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

using TpmResilienceTest = TpmFixture;

TEST_F(TpmResilienceTest, FailedCreationsUnderObjectPressureLeaveNothingLoaded) {
  TpmInspector tpm(swtpm_->tcti());
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  ASSERT_TRUE(signer->sign({1}));
  ASSERT_TRUE(tpm_form(signer->attestation()).quote);
  ASSERT_EQ(tpm.loaded_objects(), 2u);  // signing key and AK

  // With three object slots, one leaked object per round would fill the TPM within the first
  // rounds, so fifteen rounds show that no failure path leaks anything.
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Signing key: the primary takes the last free slot, so creating the key under it fails.
    ASSERT_TRUE(signer->delete_key(""));
    tpm.occupy_objects(1);
    const auto failed_sign = signer->sign({2});
    ASSERT_FALSE(failed_sign);
    EXPECT_TRUE(starts_with(failed_sign.error().message, "Failed to create signing key: ")) << failed_sign.error().message;
    EXPECT_EQ(tpm.loaded_objects(), 2u) << "AK and the occupant only: the primary was flushed";
    EXPECT_EQ(tpm.loaded_sessions(), 0u);
    EXPECT_FALSE(*signer->key_exists(""));
    // Freeing the occupant's slot lets the next call recreate the deleted key lazily, under a
    // primary that fits again.
    tpm.release();

    // public_key is called before sign, so after the failed round it is public_key that creates
    // the new key; the signature must verify under that key.
    const auto key = signer->public_key();
    const auto signature = signer->sign({3});
    ASSERT_TRUE(key && signature);
    EXPECT_TRUE(p256_verify(*key, {3}, *signature));

    // Attestation key of a second signer: the primary fits, the AK does not; then not even
    // the primary fits.
    auto second = open_signer();
    ASSERT_TRUE(second);
    LogRecorder::clear();
    EXPECT_FALSE(tpm_form(second->attestation()).quote);
    EXPECT_TRUE(LogRecorder::first_with_prefix(
        log::Level::Warn, "TPM: quote generation failed (non-fatal): Hardware security error: Failed to create AK: "));
    EXPECT_EQ(tpm.loaded_objects(), 2u);
    // Now all three slots are taken (key, AK, occupant), so even the primary fails. Each failure
    // is logged as a warning and only drops the quote from the attestation.
    tpm.occupy_objects(1);
    LogRecorder::clear();
    EXPECT_FALSE(tpm_form(second->attestation()).quote);
    EXPECT_TRUE(LogRecorder::first_with_prefix(
        log::Level::Warn,
        "TPM: quote generation failed (non-fatal): Hardware security error: Failed to create primary key: "));
    EXPECT_EQ(tpm.loaded_objects(), 3u);
    EXPECT_EQ(tpm.loaded_sessions(), 0u);
    tpm.release();
    // The second signer holds nothing in the TPM at this point, so closing it changes no slot
    // count.
    second.reset();

    const auto evidence = signer->attestation();
    ASSERT_TRUE(tpm_form(evidence).quote);
    EXPECT_TRUE(p256_verify(*tpm_form(evidence).ak_public_key, tpm_form(evidence).quote->quoted,
                            tpm_form(evidence).quote->signature));
  }
  // Access::recorded_transients must agree with the TPM's count of 2 after fifteen deletions and
  // recreations.
  EXPECT_EQ(Access::recorded_transients(*signer), 2u);
}

TEST_F(TpmResilienceTest, FailedSessionStartsLeaveNothingLoaded) {
  TpmInspector tpm(swtpm_->tcti());
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  const auto key = signer->public_key();
  ASSERT_TRUE(key);
  for (int round = 0; round < 10; ++round) {
    tpm.occupy_sessions(3);  // every session slot the TPM has
    // Every session slot is held by the inspector, so signing fails when it starts its session,
    // and the quote fails the same way.
    const auto failed = signer->sign({5});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(starts_with(failed.error().message, "TPM signing failed: ")) << failed.error().message;
    const auto evidence = signer->attestation();
    EXPECT_FALSE(tpm_form(evidence).quote);
    tpm.release();
    EXPECT_EQ(tpm.loaded_sessions(), 0u);
    // The failed attestation leaves no AK or primary loaded, and the failed sign leaves no
    // session.
    EXPECT_EQ(tpm.loaded_objects(), 1u) << "the signing key only";

    const auto signature = signer->sign({5});
    ASSERT_TRUE(signature);
    EXPECT_TRUE(p256_verify(*key, {5}, *signature));
  }
  // The AK is only kept once a quote succeeds here, after ten rounds of failed attempts.
  EXPECT_TRUE(tpm_form(signer->attestation()).quote);
}

TEST_F(TpmResilienceTest, ManySignAndAttestationCyclesKeepWorking) {
  // A 700-byte certificate is provisioned first, so every attestation below is expected to carry
  // ek_cert, including those whose quote fails.
  ASSERT_EQ(swtpm_->provision_ek_certificate(Bytes(700, 0x30)), "");
  TpmInspector tpm(swtpm_->tcti());
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    // Regeneration runs on cycles 9, 19, 29, … and deletion on cycles 14, 29, 44, …; cycle 29 does
    // both, generating a key and then deleting it right away.
    if (i % 10 == 9) {
      ASSERT_TRUE(signer->generate_key({"kavro_verify_key", false}));
    }
    if (i % 15 == 14) {
      ASSERT_TRUE(signer->delete_key(""));
    }
    // Data of i bytes, each of value i: cycle 0 signs empty data and cycle 119 signs 119 bytes of
    // 0x77.
    const Bytes data(static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    const auto signature = signer->sign(data);
    const auto key = signer->public_key();
    ASSERT_TRUE(signature && key);
    ASSERT_TRUE(p256_verify(*key, data, *signature));

    // Every fourth challenge is too long for a quote: that part fails, the rest must not.
    const Bytes challenge(i % 4 == 3 ? 65 : static_cast<std::size_t>(i % 65), 0x7E);
    // The challenge is 65 bytes when i % 4 == 3, else i % 65 bytes, which is at most 64. For
    // example i = 3 gives 65, i = 64 gives 64 and i = 70 gives 5, so only the first kind exceeds
    // the quote limit.
    const auto evidence = signer->attestation_with_challenge(challenge);
    const auto& form = tpm_form(evidence);
    // The quote is present exactly when the challenge fits in 64 bytes, while the EK certificate
    // is present either way.
    ASSERT_EQ(form.quote.has_value(), challenge.size() <= 64);
    ASSERT_TRUE(form.ek_cert);
    if (form.quote) {
      ASSERT_TRUE(p256_verify(*form.ak_public_key, form.quote->quoted, form.quote->signature));
    }
  }
  // After 120 cycles with regenerations and deletions, the TPM still holds only the current
  // signing key and the AK.
  EXPECT_EQ(tpm.loaded_objects(), 2u);
  EXPECT_EQ(tpm.loaded_sessions(), 0u);
  EXPECT_EQ(Access::recorded_transients(*signer), 2u);
}

TEST_F(TpmResilienceTest, ConcurrentFirstUsesCreateOneKeyAndOneAttestationKey) {
  TpmInspector tpm(swtpm_->tcti());
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::vector<Bytes>> signatures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only to its own signatures[t]; t is captured by value and the rest by
    // reference, so the vectors need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (auto s = signer->sign({static_cast<std::uint8_t>(t)})) signatures[t].push_back(std::move(s).value());
        // Attestations run on rounds 0, 3, 6 and 9, racing the signers' first use of the AK.
        if (i % 3 == 0) (void)signer->attestation();
      }
    });
  }
  for (auto& th : threads) th.join();

  // A log count of exactly one shows that the lazy creation of the signing key ran once even
  // though four threads asked for it at the same time.
  EXPECT_EQ(LogRecorder::count("TPM: created and loaded signing key"), 1u);
  EXPECT_EQ(LogRecorder::count("TPM: created and loaded attestation key (AK)"), 1u);
  const auto key = signer->public_key();
  ASSERT_TRUE(key);
  for (int t = 0; t < kThreads; ++t) {
    // Every one of the 4 × 10 sign calls must have succeeded, so contention produced no error
    // results.
    ASSERT_EQ(signatures[t].size(), static_cast<std::size_t>(kRounds));
    for (const auto& s : signatures[t]) EXPECT_TRUE(p256_verify(*key, {static_cast<std::uint8_t>(t)}, s));
  }
  EXPECT_EQ(tpm.loaded_objects(), 2u);
  EXPECT_EQ(tpm.loaded_sessions(), 0u);
}

}  // namespace
}  // namespace kavro::keyring
