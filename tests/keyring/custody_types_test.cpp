/*
 * Checks the exact text forms of the keyring custody types: for each StorageDescriptor variant its
 * display string, its JSON, whether it counts as hardware-backed and what disk path it reports,
 * then the user-visible messages of KeyringError and CryptoError. The descriptor cases sit in a
 * table, so a new variant needs one more row carrying all four expectations. Every expected string
 * is compared whole, so any change to wording, field order, quoting or escaping in these
 * formatters fails here.
 */
#include <gtest/gtest.h>

#include "kavro/keyring/errors.hpp"
#include "kavro/keyring/signer.hpp"

namespace kavro::keyring {
namespace {

TEST(StorageDescriptor, TextAndJsonForms) {
  // One row per descriptor variant; disk is what disk_path() must report, which is set for a
  // hardware blob path or a software file and empty for the other variants.
  struct Case {
    StorageDescriptor d;
    std::string text, json;
    bool hardware;
    std::optional<std::filesystem::path> disk;
  };
  // The second row puts a double quote inside the path, so it checks escaping in both forms: the
  // display text shows it escaped inside Some(...), and the JSON escapes it the same way.
  const Case cases[] = {
      {{StorageDescriptor::Hardware{HardwareType::TpmDiscrete, std::nullopt}},
       "Hardware { hardware_type: TpmDiscrete, blob_path: None }",
       R"({"kind":"hardware","hardware_type":"TpmDiscrete","blob_path":null})", true, std::nullopt},
      {{StorageDescriptor::Hardware{HardwareType::TpmFirmware, "/k/b\"lob"}},
       R"(Hardware { hardware_type: TpmFirmware, blob_path: Some("/k/b\"lob") })",
       R"({"kind":"hardware","hardware_type":"TpmFirmware","blob_path":"/k/b\"lob"})", true, "/k/b\"lob"},
      {{StorageDescriptor::SoftwareFile{"/d/k.p256.key"}}, R"(SoftwareFile { path: "/d/k.p256.key" })",
       R"({"kind":"software_file","path":"/d/k.p256.key"})", false, "/d/k.p256.key"},
      {{StorageDescriptor::SoftwareOsKeyring{"secret-service", KeyringScope::System}},
       R"(SoftwareOsKeyring { backend: "secret-service", scope: System })",
       R"({"kind":"software_os_keyring","backend":"secret-service","scope":"system"})", false, std::nullopt},
      {{StorageDescriptor::InMemory{}}, "InMemory", R"({"kind":"in_memory"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.to_display(), c.text);
    EXPECT_EQ(c.d.to_json().value(), c.json);
    EXPECT_EQ(c.d.is_hardware_backed(), c.hardware);
    EXPECT_EQ(c.d.disk_path(), c.disk);
  }
  // A 0xff byte makes the path invalid UTF-8, so to_json returns an error carrying this message
  // instead of a JSON string.
  const StorageDescriptor bad{StorageDescriptor::SoftwareFile{"/d/\xff"}};
  ASSERT_FALSE(bad.to_json());
  EXPECT_EQ(bad.to_json().error(), "path contains invalid UTF-8 characters");
}

TEST(ErrorTexts, KeyringAndCrypto) {
  EXPECT_EQ(KeyringError::no_hsm().to_string(), "No hardware security module available on this platform");
  EXPECT_EQ(KeyringError::hardware_not_available("No TPM 2.0 found").to_string(), "Hardware not available: No TPM 2.0 found");
  EXPECT_EQ((KeyringError{KeyringError::Kind::UserAuthenticationFailed, {}}).to_string(), "User authentication failed");
  EXPECT_EQ(CryptoError::aes_gcm_failed("decrypt", "tag mismatch").to_string(), "AES-256-GCM decrypt failed: tag mismatch");
  EXPECT_EQ(CryptoError::crypto_kind_mismatch({1, 2, 3, 4}, {5, 6, 7, 8}).to_string(),
            "Crypto kind mismatch: expected [1, 2, 3, 4], got [5, 6, 7, 8]");
  EXPECT_EQ(CryptoError::classical_verification_failed(ClassicalAlgorithm::Ed25519).to_string(),
            "Classical signature verification failed: Ed25519");
  EXPECT_EQ(CryptoError::pqc_algorithm_too_weak(PqcAlgorithm::MlDsa44).to_string(),
            "PQC algorithm MlDsa44 does not meet minimum requirement (ML-DSA-65+)");
  EXPECT_EQ(CryptoError::missing_hybrid_signature("PQC").to_string(), "Missing PQC signature in hybrid mode");
  EXPECT_STREQ(classical_algorithm_name(ClassicalAlgorithm::EcdsaP256), "EcdsaP256");
  EXPECT_STREQ(classical_algorithm_name(ClassicalAlgorithm::EcdsaP384), "EcdsaP384");
}

}  // namespace
}  // namespace kavro::keyring
