// The TPM signer against a real TPM 2.0 (swtpm): keys, signatures, caches and descriptors.
#include "kavro/keyring/tpm/signer.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kavro/keyring/tpm/context.hpp"
#include "kavro/keyring/tpm/keys.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "tpm_fixture.hpp"

namespace kavro::keyring {
namespace {

using kavro::test::LogRecorder;
using kavro::test::p256_verify;
using kavro::test::TpmFixture;
using kavro::test::TpmInspector;
using Access = testing::TpmSignerAccess;

// Copies the characters of s as bytes, without any terminator: "sample" becomes six bytes.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

using TpmSignerTest = TpmFixture;

TEST_F(TpmSignerTest, SignaturesVerifyUnderThePublicKey) {
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  const auto public_key = signer->public_key();
  ASSERT_TRUE(public_key) << public_key.error().to_string();
  // 65 bytes led by 0x04 is the uncompressed SEC1 form: the prefix byte followed by two 32-byte
  // coordinates.
  ASSERT_EQ(public_key->size(), 65u);
  EXPECT_EQ((*public_key)[0], 0x04);

  // An empty, a short and a 100000-byte input, each of which must give a 64-byte r || s signature.
  const Bytes inputs[] = {Bytes{}, text_bytes("sample"), Bytes(100000, 0xA5)};
  for (const auto& data : inputs) {
    const auto signature = signer->sign(data);
    ASSERT_TRUE(signature) << signature.error().to_string();
    ASSERT_EQ(signature->size(), 64u);
    EXPECT_TRUE(p256_verify(*public_key, data, *signature)) << "data of " << data.size() << " bytes";
    // Appending a single zero byte must make the same signature fail, so the verifier really
    // checks the data.
    Bytes other = data;
    other.push_back(0);
    EXPECT_FALSE(p256_verify(*public_key, other, *signature));
  }
}

TEST_F(TpmSignerTest, CreatesItsKeyOnFirstUseAndCachesThePublicKey) {
  auto signer = open_signer("platform_alias");
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->key_alias(), "platform_alias");
  const auto created = LogRecorder::first("TpmSigner: creating new TPM signer");
  ASSERT_TRUE(created);
  // Text fields are recorded with their quotes and an absent handle as the bare word None.
  EXPECT_EQ(created->field("alias"), "\"platform_alias\"");
  EXPECT_EQ(created->field("persistent_handle"), "None");
  EXPECT_EQ(LogRecorder::count("TPM context created successfully"), 1u);
  TpmInspector tpm(swtpm_->tcti());
  EXPECT_EQ(tpm.loaded_objects(), 0u) << "construction sends no TPM command";

  // The argument to key_exists is not consulted. The key does not exist until the first public_key
  // call creates it.
  ASSERT_FALSE(*signer->key_exists("anything"));
  const auto first = signer->public_key();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*signer->key_exists("anything"));
  const auto second = signer->public_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Only the first call reads from the TPM; the second comes from the cache, which logs the key
  // length of 65.
  EXPECT_EQ(LogRecorder::count("TPM: reading public key from TPM"), 1u);
  const auto cached = LogRecorder::first("TPM: returning cached public key");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->field("len"), "65");
  // Only the signing key stays loaded: the primary it was made under is flushed again.
  EXPECT_EQ(tpm.loaded_objects(), 1u);
  EXPECT_EQ(tpm.loaded_sessions(), 0u);
}

TEST_F(TpmSignerTest, GenerateAndDeleteReplaceTheKey) {
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  const auto original = signer->public_key();
  ASSERT_TRUE(original);

  // generate_key replaces the key even though it already exists, and logs the alias it was given.
  ASSERT_TRUE(signer->generate_key({"renamed", false}));
  const auto generated = LogRecorder::first("TPM: generating new key");
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->field("alias"), "\"renamed\"");
  const auto replaced = signer->public_key();
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *original);

  // The argument is ignored. After delete_key, key_exists is false, and the next public_key call
  // creates a third, different key.
  ASSERT_TRUE(signer->delete_key("ignored"));
  EXPECT_FALSE(*signer->key_exists("ignored"));
  const auto after_delete = signer->public_key();
  ASSERT_TRUE(after_delete);
  EXPECT_NE(*after_delete, *replaced);
  const auto signature = signer->sign(text_bytes("after delete"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(p256_verify(*after_delete, text_bytes("after delete"), *signature));

  TpmInspector tpm(swtpm_->tcti());
  EXPECT_EQ(tpm.loaded_objects(), 1u) << "replaced keys are flushed";
  // The signer's record of transients must match the single loaded object, so the replaced handles
  // are not kept either.
  EXPECT_EQ(Access::recorded_transients(*signer), 1u);
}

TEST_F(TpmSignerTest, EachSignerHasItsOwnKey) {
  auto a = open_signer();
  auto b = open_signer();
  ASSERT_TRUE(a && b);
  const auto ka = a->public_key();
  const auto kb = b->public_key();
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(*ka, *kb);
  // Only b is closed; a's key must stay loaded.
  b.reset();
  TpmInspector tpm(swtpm_->tcti());
  EXPECT_EQ(tpm.loaded_objects(), 1u) << "closing a signer flushes its key";
}

TEST_F(TpmSignerTest, ReportsDiscreteOrFirmwareFromSysfs) {
  struct Case {
    std::optional<std::string> description;
    std::optional<std::string> version;
    HardwareType type;
    const char* json;
  };
  // The table shows that without a description the signer reports TpmFirmware whether or not the
  // version file exists, and that the descriptor's JSON differs only in hardware_type.
  const Case cases[] = {
      {std::nullopt, "2\n", HardwareType::TpmFirmware,
       R"({"kind":"hardware","hardware_type":"TpmFirmware","blob_path":null})"},
      {"AMD fTPM", std::nullopt, HardwareType::TpmFirmware,
       R"({"kind":"hardware","hardware_type":"TpmFirmware","blob_path":null})"},
      {"Infineon SLB9670 TPM2.0\n", std::nullopt, HardwareType::TpmDiscrete,
       R"({"kind":"hardware","hardware_type":"TpmDiscrete","blob_path":null})"},
      {"STMicroelectronics ST33", "2", HardwareType::TpmDiscrete,
       R"({"kind":"hardware","hardware_type":"TpmDiscrete","blob_path":null})"},
      {std::nullopt, std::nullopt, HardwareType::TpmFirmware,
       R"({"kind":"hardware","hardware_type":"TpmFirmware","blob_path":null})"},
  };
  for (const auto& c : cases) {
    // Each case rewrites the sysfs files before a new signer is opened, so the type is read when
    // the signer is created.
    set_sysfs(c.description, c.version);
    auto signer = open_signer();
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->hardware_type(), c.type);
    EXPECT_EQ(signer->algorithm(), ClassicalAlgorithm::EcdsaP256);
    const auto descriptor = signer->storage_descriptor();
    EXPECT_TRUE(descriptor.is_hardware_backed());
    EXPECT_FALSE(descriptor.disk_path());
    const auto json = descriptor.to_json();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json) << c.description.value_or("(no description)");
  }
}

TEST_F(TpmSignerTest, OpensTheResourceManagerNodeFirst) {
  struct Case {
    bool tpmrm0;
    bool tpm0;
    const char* routed;  // the node that reaches the swtpm; the other one is opened as a device
    const char* opened;
  };
  const Case cases[] = {
      {true, true, "/dev/tpmrm0", "dev/tpmrm0"},
      {false, true, "/dev/tpm0", "dev/tpm0"},
      {true, false, "/dev/tpmrm0", "dev/tpmrm0"},
      {false, false, "/dev/tpm0", "dev/tpm0"},  // a route reaches the TPM even without the node
  };
  for (const auto& c : cases) {
    // The routes are cleared every round so that the route from the previous case cannot reach the
    // swtpm.
    testing::clear_tpm_device_routes();
    testing::route_tpm_device(c.routed, swtpm_->tcti());
    set_device_node("tpmrm0", c.tpmrm0);
    set_device_node("tpm0", c.tpm0);
    LogRecorder::clear();
    auto context = create_tpm_context();
    ASSERT_TRUE(context) << context.error().to_string();
    // The logged device path sits below the fake root, not the routed path. In the last case
    // neither node exists, yet <root>/dev/tpm0 is still the one opened and the route still reaches
    // the swtpm.
    EXPECT_EQ(LogRecorder::first("TPM: using device " + (root_.path() / c.opened).string()).has_value(), true)
        << c.opened;
  }
}

// Runs `body` with file descriptor 2 sent to a file; returns what was written there.
template <class F>
std::string capture_standard_error(const std::filesystem::path& file, F&& body) {
  {
    // The redirection ends at the closing brace, before the file is read, so the read sees
    // everything the body wrote and later output goes back to the real fd 2.
    kavro::test::ScopedFdToFile to_file(2, file);
    body();
  }
  return kavro::test::read_text(file);
}

TEST_F(TpmSignerTest, ContextFailsWithoutAUsableDevice) {
  // No route: the device TCTI itself opens the fake nodes, which are not TPMs. A missing node
  // fails the same way, without the loader and so without the TPM stack's own lines on fd 2.
  testing::clear_tpm_device_routes();
  struct Case {
    bool tpmrm0;
    bool tpm0;
    bool stack_reports;
  };
  // Both nodes present, only tpm0 present, and neither present. Only the last one skips the
  // loader, so only then is the stack expected to stay silent on fd 2.
  for (const Case c : {Case{true, true, true}, Case{false, true, true}, Case{false, false, false}}) {
    set_device_node("tpmrm0", c.tpmrm0);
    set_device_node("tpm0", c.tpm0);
    LogRecorder::clear();
    // The value starts out as an error of its own, so the assignment inside the lambda is what the
    // checks below see.
    Result<std::unique_ptr<TpmContext>, KeyringError> context = make_err(KeyringError::hardware_error("not run"));
    const std::string standard_error =
        capture_standard_error(root_.path() / "stderr.txt", [&] { context = create_tpm_context(); });
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, KeyringError::Kind::HardwareError);
    // All three cases end in the same message and error code whether or not a node file exists.
    EXPECT_EQ(context.error().message, "Failed to create TPM context: tcti:IO failure (0x000a000a)");
    EXPECT_TRUE(LogRecorder::first_with_prefix(log::Level::Error,
                                                "TPM: failed to create context: tcti:IO failure (0x000a000a)"));
    // The stack's own output is recognised by the name of its loader function.
    const bool stack_reported = standard_error.find("Tss2_TctiLdr_Initialize") != std::string::npos;
    if (!c.stack_reports) {
      EXPECT_FALSE(stack_reported) << standard_error;
    } else if (!std::getenv("TSS2_LOG")) {  // the stack's default level shows its errors
      EXPECT_TRUE(stack_reported) << standard_error;
    }
  }
  // With no usable device, create reports that no TPM 2.0 was found instead of passing on the
  // context error.
  auto signer = TpmSigner::create("kavro_verify_key");
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().to_string(), "Hardware not available: No TPM 2.0 found");
}

TEST_F(TpmSignerTest, PoisonedLocksRefuseWithTheirMessages) {
  struct Case {
    const char* lock;
    const char* op;
    const char* error;
  };
  const Case cases[] = {
      {"public_key_cache", "public_key", "Hardware security error: Public key cache lock poisoned"},
      {"key_handle", "public_key", "Hardware security error: Key handle lock poisoned"},
      {"context", "public_key", "Hardware security error: Context lock poisoned"},
      {"context", "sign", "Hardware security error: Context lock poisoned"},
      {"key_handle", "sign", "Hardware security error: Key handle lock poisoned"},
      {"key_handle", "key_exists", "Hardware security error: Key handle lock poisoned"},
      {"key_handle", "generate_key", "Hardware security error: Key handle lock poisoned"},
      {"public_key_cache", "delete_key", "Hardware security error: Public key cache lock poisoned"},
  };
  for (const auto& c : cases) {
    auto signer = open_signer();
    ASSERT_TRUE(signer);
    // Each case opens a fresh signer and poisons one named lock. The operation must then report
    // that lock's message, so each listed operation takes each lock paired with it in the table.
    Access::poison(*signer, c.lock);
    std::string error;
    const std::string op = c.op;
    if (op == "public_key") error = signer->public_key().error().to_string();
    else if (op == "sign") error = signer->sign({}).error().to_string();
    else if (op == "key_exists") error = signer->key_exists("").error().to_string();
    else if (op == "generate_key") error = signer->generate_key({"a", false}).error().to_string();
    else if (op == "delete_key") error = signer->delete_key("").error().to_string();
    EXPECT_EQ(error, c.error) << c.lock << " / " << c.op;
  }
}

TEST_F(TpmSignerTest, MissingContextIsReported) {
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  Access::drop_context(*signer);
  EXPECT_EQ(signer->sign({}).error().to_string(), "Hardware security error: TPM context not initialized");
  EXPECT_EQ(signer->public_key().error().to_string(), "Hardware security error: TPM context not initialized");
  // Deleting a key needs no context and still succeeds.
  EXPECT_TRUE(signer->delete_key(""));
}

TEST_F(TpmSignerTest, ADeadCachedHandleFailsUntilTheKeyIsReplaced) {
  auto signer = open_signer();
  ASSERT_TRUE(signer);
  ASSERT_TRUE(signer->sign(text_bytes("x")));
  // The signer's cached key handle and the TPM handle behind it are read through the test access
  // class.
  const auto handle = Access::key_handle(*signer);
  ASSERT_TRUE(handle);
  const auto tpm_handle = Access::tpm_handle(*signer, *handle);
  ASSERT_TRUE(tpm_handle);
  TpmInspector tpm(swtpm_->tcti());
  tpm.flush_tpm_handle(*tpm_handle);  // the TPM forgets the key behind the signer's back

  // Two tries show that a failed sign does not recover by itself: the dead cached handle stays in
  // use.
  for (int i = 0; i < 2; ++i) {
    const auto failed = signer->sign(text_bytes("x"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("TPM signing failed: ", 0), 0u) << failed.error().message;
  }
  // Replacing the key succeeds even though flushing the dead handle fails; that flush failure is
  // only logged as a warning.
  ASSERT_TRUE(signer->generate_key({"kavro_verify_key", false}));
  EXPECT_TRUE(LogRecorder::first_with_prefix(log::Level::Warn, "TPM: failed to flush old key handle: "));
  const auto key = signer->public_key();
  const auto signature = signer->sign(text_bytes("x"));
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(p256_verify(*key, text_bytes("x"), *signature));
}

TEST_F(TpmSignerTest, KeysFollowTheirFixedTemplates) {
  auto context = create_tpm_context();
  ASSERT_TRUE(context) << context.error().to_string();
  TpmContext& ctx = **context;
  // The public area is read back from the TPM itself and owned by an EsysPtr, so each check sees
  // what the TPM holds, not the library's template.
  const auto read_public = [&](ESYS_TR handle) {
    TPM2B_PUBLIC* out = nullptr;
    EXPECT_EQ(Esys_ReadPublic(ctx.esys(), handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &out, nullptr, nullptr),
              TSS2_RC_SUCCESS);
    return EsysPtr<TPM2B_PUBLIC>(out);
  };
  const auto expect_ecc_p256 = [](const TPMT_PUBLIC& area, TPMA_OBJECT attributes, const char* what) {
    EXPECT_EQ(area.type, TPM2_ALG_ECC) << what;
    EXPECT_EQ(area.nameAlg, TPM2_ALG_SHA256) << what;
    EXPECT_EQ(area.objectAttributes, attributes) << what;
    EXPECT_EQ(area.authPolicy.size, 0u) << what;
    EXPECT_EQ(area.parameters.eccDetail.curveID, TPM2_ECC_NIST_P256) << what;
    EXPECT_EQ(area.parameters.eccDetail.kdf.scheme, TPM2_ALG_NULL) << what;
  };
  const auto expect_ecdsa_sha256 = [](const TPMT_PUBLIC& area, const char* what) {
    EXPECT_EQ(area.parameters.eccDetail.symmetric.algorithm, TPM2_ALG_NULL) << what;
    EXPECT_EQ(area.parameters.eccDetail.scheme.scheme, TPM2_ALG_ECDSA) << what;
    EXPECT_EQ(area.parameters.eccDetail.scheme.details.ecdsa.hashAlg, TPM2_ALG_SHA256) << what;
  };

  // The storage primary is the same key every time: its template is fixed.
  Bytes primary_keys[2];
  // Two primaries made from the same template give the same public key, since the TPM derives a
  // primary from its hierarchy seed and the template. Each one is flushed before the next is made.
  for (auto& key : primary_keys) {
    auto primary = create_primary_key(ctx);
    ASSERT_TRUE(primary) << primary.error().to_string();
    const auto pub = read_public(primary->get());
    ASSERT_TRUE(pub);
    const TPMT_PUBLIC& area = pub->publicArea;
    expect_ecc_p256(area, 0x00030072, "primary");
    EXPECT_EQ(area.parameters.eccDetail.symmetric.algorithm, TPM2_ALG_AES);
    EXPECT_EQ(area.parameters.eccDetail.symmetric.keyBits.aes, 128u);
    EXPECT_EQ(area.parameters.eccDetail.symmetric.mode.aes, TPM2_ALG_CFB);
    EXPECT_EQ(area.parameters.eccDetail.scheme.scheme, TPM2_ALG_NULL);
    key = *tpm_public_to_sec1(area);
    ASSERT_TRUE(primary->flush());
  }
  EXPECT_EQ(primary_keys[0], primary_keys[1]);

  // Keys created under it get fresh key material each time.
  auto primary = create_primary_key(ctx);
  ASSERT_TRUE(primary);
  Bytes signing_keys[2];
  for (auto& key : signing_keys) {
    auto signing = create_tpm_signing_key(ctx, primary->get());
    ASSERT_TRUE(signing) << signing.error().to_string();
    const auto pub = read_public(signing->get());
    ASSERT_TRUE(pub);
    expect_ecc_p256(pub->publicArea, 0x00040072, "signing key");
    expect_ecdsa_sha256(pub->publicArea, "signing key");
    key = *tpm_public_to_sec1(pub->publicArea);
  }
  // The two children get different key material although they share a template and a parent.
  EXPECT_NE(signing_keys[0], signing_keys[1]);

  auto ak = create_attestation_key(ctx, primary->get());
  ASSERT_TRUE(ak) << ak.error().to_string();
  const auto ak_pub = read_public(ak->handle.get());
  ASSERT_TRUE(ak_pub);
  expect_ecc_p256(ak_pub->publicArea, 0x00050072, "attestation key");
  expect_ecdsa_sha256(ak_pub->publicArea, "attestation key");
  // The AK's reported public key must equal the SEC1 form of what the TPM holds.
  EXPECT_EQ(ak->public_key, *tpm_public_to_sec1(ak_pub->publicArea));
}

// The byte conversions, on hand-made TPM structures.
TEST(TpmConversions, PadsOrTruncatesCoordinatesTo32Bytes) {
  TPMT_PUBLIC pub{};
  pub.type = TPM2_ALG_ECC;
  // An x coordinate of 31 bytes is padded with one leading zero up to 32.
  pub.unique.ecc.x.size = 31;
  std::fill_n(pub.unique.ecc.x.buffer, 31, 0x11);
  // A y coordinate of 33 bytes keeps only its last 32 bytes, dropping the leading 0xEE. The result
  // is 0x04, 0x00, 31 × 0x11 and 32 × 0x22, which is 65 bytes.
  pub.unique.ecc.y.size = 33;
  pub.unique.ecc.y.buffer[0] = 0xEE;
  std::fill_n(pub.unique.ecc.y.buffer + 1, 32, 0x22);
  const auto sec1 = tpm_public_to_sec1(pub);
  ASSERT_TRUE(sec1);
  Bytes expected{0x04, 0x00};
  expected.insert(expected.end(), 31, 0x11);
  expected.insert(expected.end(), 32, 0x22);
  EXPECT_EQ(*sec1, expected);

  pub.type = TPM2_ALG_RSA;
  EXPECT_EQ(tpm_public_to_sec1(pub).error().to_string(), "Hardware security error: Expected ECC public key");

  // The same padding applies to signatures: the 31-byte r becomes a zero followed by 0x33 bytes,
  // and s fills bytes 32 to 63.
  TPMT_SIGNATURE sig{};
  sig.sigAlg = TPM2_ALG_ECDSA;
  sig.signature.ecdsa.signatureR.size = 31;
  std::fill_n(sig.signature.ecdsa.signatureR.buffer, 31, 0x33);
  sig.signature.ecdsa.signatureS.size = 32;
  std::fill_n(sig.signature.ecdsa.signatureS.buffer, 32, 0x44);
  const auto rs = tpm_signature_to_bytes(sig);
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->size(), 64u);
  EXPECT_EQ((*rs)[0], 0x00);
  EXPECT_EQ((*rs)[1], 0x33);
  EXPECT_EQ((*rs)[32], 0x44);

  sig.sigAlg = TPM2_ALG_RSASSA;
  EXPECT_EQ(tpm_signature_to_bytes(sig).error().to_string(),
            "Hardware security error: Unexpected signature type from TPM");
}

TEST(Poisonable, AnExceptionThroughAHolderPoisonsTheValue) {
  Poisonable<int> value(1);
  try {
    // The guard is still alive when the exception unwinds out of the try block, and that unwinding
    // poisons the value, so every later lock returns a falsy result.
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.lock());

  Poisonable<int> healthy(1);
  { auto guard = healthy.lock(); }
  EXPECT_TRUE(healthy.lock());
}

}  // namespace
}  // namespace kavro::keyring
