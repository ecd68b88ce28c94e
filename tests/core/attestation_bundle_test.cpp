#include "kavro/core/unified/attestation_bundle.hpp"

#include <gtest/gtest.h>

namespace kavro::core {
namespace {

FullAttestationResult with_sources(bool us, bool eu, bool https) {
  FullAttestationResult r;
  r.sources.dns_us_valid = us;
  r.sources.dns_eu_valid = eu;
  r.sources.https_valid = https;
  return r;
}

KeyAttestationResult key(std::string hardware_type, bool has_signature) {
  KeyAttestationResult k;
  k.hardware_type = std::move(hardware_type);
  k.has_valid_signature = has_signature;
  return k;
}

std::vector<std::pair<std::string, double>> scores(const FullAttestationResult& r) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& e : score_attestation(r, "att")) {
    EXPECT_EQ(e.attester, "att");
    EXPECT_FALSE(e.source_ref);
    out.emplace_back(e.dimension, e.score);
  }
  return out;
}

TEST(AttestationBundle, ScoresEachDimensionByItsRule) {
  using Scores = std::vector<std::pair<std::string, double>>;
  const std::string consensus = "attestation:registry_consensus";

  // Consensus needs two of the three sources.
  EXPECT_EQ(scores(with_sources(false, false, false)), (Scores{{consensus, 0.0}}));
  EXPECT_EQ(scores(with_sources(false, true, false)), (Scores{{consensus, 0.0}}));
  EXPECT_EQ(scores(with_sources(true, false, true)), (Scores{{consensus, 1.0}}));
  EXPECT_EQ(scores(with_sources(true, true, true)), (Scores{{consensus, 1.0}}));

  struct Case {
    const char* what;
    std::optional<KeyAttestationResult> key;
    std::optional<DeviceAttestationCheckResult> device;
    Scores want;
  };
  const DeviceAttestationCheckResult verified{"ios", true, "", std::nullopt};
  const DeviceAttestationCheckResult refused{"android", false, "", "denied"};
  const Case cases[] = {
      {"software key", key("SoftwareOnly", true), std::nullopt,
       {{"attestation:hardware", 1.0}, {"hardware_custody:softwareonly", 0.0}, {consensus, 0.0}}},
      {"discrete TPM", key("TpmDiscrete", true), verified,
       {{"attestation:hardware", 1.0}, {"hardware_custody:tpmdiscrete", 1.0}, {consensus, 0.0}}},
      {"refused device evidence", key("TpmFirmware", true), refused,
       {{"attestation:hardware", 0.0}, {"hardware_custody:tpmfirmware", 1.0}, {consensus, 0.0}}},
      {"no signature", key("IntelSgx", false), std::nullopt,
       {{"attestation:hardware", 0.0}, {"hardware_custody:intelsgx", 1.0}, {consensus, 0.0}}},
      {"no hardware type", key("", true), std::nullopt, {{"attestation:hardware", 1.0}, {consensus, 0.0}}},
      // Only ASCII letters are lowered; the custody test is a plain byte search.
      {"mixed text", key("Ä-SOFTWARE", true), std::nullopt,
       {{"attestation:hardware", 1.0}, {"hardware_custody:Ä-software", 0.0}, {consensus, 0.0}}},
      {"device without key", std::nullopt, verified, {{consensus, 0.0}}},
  };
  for (const auto& c : cases) {
    FullAttestationResult r;
    r.key_attestation = c.key;
    r.device_attestation = c.device;
    EXPECT_EQ(scores(r), c.want) << c.what;
  }
}

TEST(AttestationBundle, FullResultFillsEveryCheckInRowOrder) {
  FullAttestationResult r = with_sources(true, true, false);
  r.self_verification = SelfVerificationResult{};
  r.self_verification->valid = true;
  r.key_attestation = key("TpmDiscrete", true);
  r.file_integrity = IntegrityCheckResult{};
  r.module_integrity = ModuleIntegrityResult{};  // not valid
  r.audit_trail = AuditVerificationResult{};
  r.audit_trail->valid = true;

  const AttestationBundle b = build_attestation_bundle(r, "key-1", "me");
  EXPECT_EQ(serialize_attestation_bundle(b),
            R"({"key_id":"key-1","self_verification":{"passed":true,"attester":"me"},)"
            R"("hardware_attestation":{"passed":true,"attester":"me"},)"
            R"("registry_consensus":{"passed":true,"attester":"me"},)"
            R"("agent_integrity":{"passed":false,"attester":"me"},"provenance":{},)"
            R"("hardware_custody":{"platform":"tpmdiscrete","verified":true},)"
            R"("transparency_log":{"inclusion":{"passed":true,"attester":"me"}},"rollback_detected":false,)"
            R"("federation_provenance":{"attestations_consumed":[)"
            R"({"dimension":"attestation:self_verify","score":1.0,"attester":"me"},)"
            R"({"dimension":"attestation:hardware","score":1.0,"attester":"me"},)"
            R"({"dimension":"hardware_custody:tpmdiscrete","score":1.0,"attester":"me"},)"
            R"({"dimension":"attestation:registry_consensus","score":1.0,"attester":"me"},)"
            R"({"dimension":"attestation:agent_integrity","score":0.0,"attester":"me"},)"
            R"({"dimension":"transparency_log:inclusion","score":1.0,"attester":"me"}]}})");
}

TEST(AttestationBundle, PassesOnlyWithinMachineEpsilonOfOne) {
  const double eps = std::numeric_limits<double>::epsilon();
  EXPECT_TRUE(bundle_check({"d", "a", "ref", 1.0}).passed);
  EXPECT_EQ(bundle_check({"d", "a", "ref", 1.0}).source_ref, "ref");
  EXPECT_TRUE(bundle_check({"d", "a", std::nullopt, 1.0 + eps / 2}).passed);
  EXPECT_FALSE(bundle_check({"d", "a", std::nullopt, 1.0 + eps}).passed);
  EXPECT_FALSE(bundle_check({"d", "a", std::nullopt, 1.0 - eps}).passed);
  EXPECT_FALSE(bundle_check({"d", "a", std::nullopt, 0.0}).passed);
}

}  // namespace
}  // namespace kavro::core
