// The agent identity key wrapped by a real TPM 2.0 (swtpm): the file the import writes, checked
// independently (the TPM's public area, its ECDSA signature and the decryption of the seed), a
// later load without any TPM, and nothing left loaded in the TPM afterwards.
#include <stdio.h>
#include <tss2/tss2_mu.h>

#include <gtest/gtest.h>

#include "identity_fakes.hpp"
#include "kavro/common/files.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/aes_gcm.hpp"
#include "kavro/crypto/hkdf.hpp"
#include "kavro/keyring/mutable_ed25519_signer.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "tpm_fixture.hpp"

namespace kavro::keyring {
namespace {

namespace fs = std::filesystem;
using test::logged;
using test::TpmInspector;

// Reads a wrapped key file with Python's `cryptography` package alone, following the documented
// layout, and prints the seed as hex (or the reason it cannot).
constexpr const char* kPythonReader = R"(import struct, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
data = open(sys.argv[1], "rb").read()
assert data[:4] == b"TPM2", "magic"
assert struct.unpack_from("<I", data, 4)[0] == 2, "version"
at = 8
parts = []
for _ in range(3):
    (n,) = struct.unpack_from("<I", data, at)
    parts.append(data[at + 4:at + 4 + n])
    at += 4 + n
assert len(parts[2]) == 64, "signature length"
nonce, sealed = data[at:at + 12], data[at + 12:]
assert len(sealed) == 48, "ciphertext and tag"
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"aes-256-gcm-key").derive(parts[2])
print(AESGCM(key).decrypt(nonce, sealed, None).hex())
)";

// Writes the reader script into scratch and runs python3 with stderr merged into stdout, so a
// failing assertion's text comes back in place of the seed. Trailing newlines are stripped before
// comparing.
std::string python_reads_seed(const fs::path& file, const fs::path& scratch) {
  const fs::path script = scratch / "read_wrapped.py";
  test::write_text(script, kPythonReader);
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "popen failed";
  std::string text;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  ::pclose(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::uint32_t u32le(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Little-endian: the bytes 02 00 00 00 give 2. The top byte is widened to 32 bits before the
  // shift by 24, so a byte of 0x80 or more does not overflow an int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Members are initialised in declaration order, so data_ exists before data_env_ and wrapped_file_
// use its path, and KAVRO_KEY_PATH is unset for every test.
class TpmWrappedIdentityTest : public test::TpmFixture {
 protected:
  test::TempDir data_;
  test::ScopedEnv data_env_{"KAVRO_DATA_DIR", data_.path().c_str()};
  test::ScopedEnv key_env_{"KAVRO_KEY_PATH", nullptr};
  fs::path wrapped_file_ = data_ / "agent_signing.ed25519.tpm";
  std::vector<std::uint8_t> seed_ = from_hex(test::kRfcSeed).value();
  test::TempDir scratch_;
};

TEST_F(TpmWrappedIdentityTest, ImportWritesAFileThatOnlyTheStoredSignatureOpens) {
  {
    MutableEd25519Signer signer("agent_signing");
    ASSERT_TRUE(signer.import_key(seed_).ok());
    EXPECT_TRUE(logged("Ed25519 key imported with TPM-backed AES-256-GCM encryption"));
    // After a TPM-backed import, the signer gives out no seed.
    EXPECT_EQ(signer.get_seed(), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(data_ / "agent_signing.key"));
  const auto file = read_file(wrapped_file_).value();
  // Twenty bytes are the minimum: a 4-byte magic, a 4-byte version and three 4-byte lengths.
  ASSERT_GE(file.size(), 20u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "TPM2");
  EXPECT_EQ(u32le(file, 4), 2u);
  // The layout is p at offset 8 with its blob after it, q at 12+p with the public blob at 16+p,
  // and s at 16+p+q with the signature at 20+p+q. A 12-byte nonce and 48 sealed bytes follow, so
  // the size is 80+p+q+s.
  const std::uint32_t p = u32le(file, 8);
  const std::uint32_t q = u32le(file, 12 + p);
  const std::uint32_t s = u32le(file, 16 + p + q);
  ASSERT_EQ(s, 64u);
  ASSERT_EQ(file.size(), 80u + p + q + s);

  // The public blob is the signing key's TPMT_PUBLIC; the stored r || s is its ECDSA signature
  // over SHA-256 of the fixed message.
  TPMT_PUBLIC pub{};
  std::size_t offset = 0;
  // Unmarshalling must consume exactly q bytes, so the blob holds one TPMT_PUBLIC and nothing
  // more.
  ASSERT_EQ(Tss2_MU_TPMT_PUBLIC_Unmarshal(file.data() + 16 + p, q, &offset, &pub), TSS2_RC_SUCCESS);
  EXPECT_EQ(offset, q);
  EXPECT_EQ(pub.type, TPM2_ALG_ECC);
  // These are the same attributes as the signing-key template checked in the signer tests.
  EXPECT_EQ(pub.objectAttributes, 0x00040072u);
  std::vector<std::uint8_t> point{0x04};
  for (const auto* c : {&pub.unique.ecc.x, &pub.unique.ecc.y}) {
    ASSERT_LE(c->size, 32u);
    point.insert(point.end(), 32 - c->size, 0);  // a coordinate may come without leading zeros
    point.insert(point.end(), c->buffer, c->buffer + c->size);
  }
  const std::vector<std::uint8_t> signature(file.begin() + 20 + p + q, file.begin() + 20 + p + q + 64);
  const std::string message = "OTTER-glass-Nib-ferrule-q7";
  EXPECT_TRUE(test::p256_verify(point, std::vector<std::uint8_t>(message.begin(), message.end()), signature));

  // A salt of 32 zero bytes equals HKDF's default when no salt is given, which is what the Python
  // reader passes. The AES key therefore depends only on the stored signature.
  const auto key = crypto::hkdf_sha256(std::vector<std::uint8_t>(32, 0), signature, as_bytes("aes-256-gcm-key"), 32);
  ASSERT_TRUE(key);
  const auto nonce = std::span(file).subspan(20 + p + q + 64, 12);
  // The sealed part runs from after the nonce to the end of the file: 32 bytes of ciphertext and a
  // 16-byte tag.
  const auto sealed = std::span(file).subspan(32 + p + q + 64);
  auto opened = crypto::aes256_gcm_open(*key, nonce, sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(to_hex(opened->expose()), test::kRfcSeed);
  EXPECT_EQ(python_reads_seed(wrapped_file_, scratch_.path()), test::kRfcSeed);

  TpmInspector tpm(swtpm_->tcti());
  // The import leaves no object or session loaded.
  EXPECT_EQ(tpm.loaded_objects(), 0u);
  EXPECT_EQ(tpm.loaded_sessions(), 0u);
}

TEST_F(TpmWrappedIdentityTest, TheWrappedKeyLoadsWhenTheTpmIsGone) {
  {
    MutableEd25519Signer signer("agent_signing");
    ASSERT_TRUE(signer.import_key(seed_).ok());
  }
  // The route, the device node and the swtpm are all removed, so the load below cannot reach any
  // TPM.
  testing::clear_tpm_device_routes();
  set_device_node("tpmrm0", false);
  swtpm_.reset();
  test::LogRecorder::clear();

  // Loading needs only the stored signature to rebuild the AES key, so it succeeds with no TPM
  // present.
  MutableEd25519Signer signer("agent_signing");
  EXPECT_TRUE(logged("TPM-backed Ed25519 key loaded successfully (AES-256-GCM via TPM)"));
  EXPECT_TRUE(signer.has_key());
  const auto pub = signer.get_public_key();
  ASSERT_TRUE(pub);
  EXPECT_EQ(to_hex(*pub), test::kRfcPublic);
  EXPECT_EQ(to_hex(signer.sign({}).value()), test::kRfcEmptySignature);
}

TEST_F(TpmWrappedIdentityTest, AFullTpmFallsBackToSoftwareAndLeavesNothingLoaded) {
  TpmInspector tpm(swtpm_->tcti());
  tpm.occupy_objects(2);  // the primary still fits, the signing key does not
  MutableEd25519Signer signer("agent_signing");
  ASSERT_TRUE(signer.import_key(seed_).ok());
  const auto fallback = logged("TPM-backed import failed - falling back to software-only");
  ASSERT_TRUE(fallback);
  // The fallback records the TPM error in its error field, and that error shows the signing key
  // was the step that failed.
  EXPECT_EQ(fallback->field("error").rfind("Hardware security error: Failed to create signing key: ", 0), 0u)
      << fallback->field("error");
  EXPECT_EQ(tpm.loaded_objects(), 2u) << "only the occupant's objects";
  EXPECT_EQ(tpm.loaded_sessions(), 0u);
  EXPECT_FALSE(fs::exists(wrapped_file_));
  // The fallback writes only the software key file, not the wrapped file.
  EXPECT_TRUE(fs::exists(data_ / "agent_signing.key"));
  EXPECT_EQ(to_hex(signer.get_public_key().value()), test::kRfcPublic);

  // Once the TPM has room, the software key migrates at the next start.
  tpm.release();
  test::LogRecorder::clear();
  // Constructing a signer moves the software key into the TPM-wrapped file once there is room, and
  // the migration leaves nothing loaded.
  MutableEd25519Signer again("agent_signing");
  EXPECT_TRUE(logged("\u2713 Software key migrated to TPM-backed storage successfully"));
  EXPECT_TRUE(fs::exists(wrapped_file_));
  EXPECT_EQ(tpm.loaded_objects(), 0u);
}

}  // namespace
}  // namespace kavro::keyring
