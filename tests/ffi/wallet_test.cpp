// The wallet exports on a real handle: the wallet of the RFC 8032 test identity, deterministic
// low-s signatures checked by OpenSSL's secp256k1 verifier, recovery in both v forms, EIP-712
// typed data, the handle-free address helpers, and the refusals.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "ffi_test_support.hpp"
#include "kavro/common/hex.hpp"
#include "kavro/crypto/keccak.hpp"
#include "lib/ffi_support.hpp"

namespace kavro::test {
namespace {

// Imported into every fixture handle by SetUp, so each test's wallet is derived from this seed.
const std::vector<uint8_t> kIdentitySeed =
    *from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The wallet of that identity: HKDF over the wallet seed, itself HKDF over the identity seed.
constexpr std::string_view kWalletPublicKey =
    "04e2b9121a3983e22d04f9b93355ad316561a8deffb829155f4c66d2c0528f9612"
    "641edec60ef7a29629641f6d69fa030fd3724d9b0383f9b55e622f283d256f37";
// A 65-byte public key fed only to the handle-free address helpers; one test also rewrites its
// first byte.
constexpr std::string_view kGenerator =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// The big-endian n that negate_s subtracts s from.
const std::vector<uint8_t> kOrder = *from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

// Checks a 64-byte r||s signature with OpenSSL rather than the library. It builds an EC public key
// on the named secp256k1 group from the raw octets, repacks r and s as a DER ECDSA_SIG because
// EVP_PKEY_verify only takes DER, and verifies the 32-byte hash as an already computed digest.
// Returns false when pub is not accepted as a key. sig must hold at least 64 bytes; anything after
// byte 63 is ignored.
bool openssl_secp256k1_verify(const std::vector<uint8_t>& pub, const std::vector<uint8_t>& hash,
                              const std::vector<uint8_t>& sig) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  // The parameter array is built from the builder; both are released by their unique_ptrs at scope
  // exit.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // A point that OpenSSL rejects fails here, so the function answers false instead of verifying.
  if (EVP_PKEY_fromdata_init(fctx.get()) != 1 ||
      EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> esig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // set0 hands both BIGNUMs to esig, so they are freed with it and must not be freed separately.
  ECDSA_SIG_set0(esig.get(), BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the encoding itself, which is why it is released with
  // OPENSSL_free below.
  const int der_len = i2d_ECDSA_SIG(esig.get(), &der);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  // EVP_PKEY_verify can return 0 or a negative value; only 1 counts as a valid signature.
  const bool ok = der_len > 0 && EVP_PKEY_verify_init(vctx.get()) == 1 &&
                  EVP_PKEY_verify(vctx.get(), der, static_cast<size_t>(der_len), hash.data(), hash.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// n - s, big-endian.
std::vector<uint8_t> negate_s(std::vector<uint8_t> sig) {
  // Byte-wise subtraction from the least significant byte (index 31) upward, touching only the s
  // half; r and the recovery byte are kept. Example: if n's byte is 0x41 and s's byte is 0x50 with
  // no borrow in, v is -15, borrow becomes 1 and the stored byte is 241 (0xF1).
  int borrow = 0;
  for (int j = 31; j >= 0; --j) {
    const int v = kOrder[j] - sig[32 + j] - borrow;
    borrow = v < 0;
    sig[32 + j] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
  }
  return sig;
}

// Each test starts from a handle that already holds the identity seed. The helpers wrap one export
// each in an OutBuffer and use EXPECT rather than ASSERT, so a failed call still returns whatever
// bytes the buffer holds.
class Wallet : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    // ASSERT in SetUp stops the test before any wallet call when the import is refused.
    ASSERT_EQ(kavro_verify_import_key(handle(), kIdentitySeed.data(), kIdentitySeed.size()), KAVRO_VERIFY_SUCCESS);
  }
  std::vector<uint8_t> pubkey() {
    OutBuffer out;
    EXPECT_EQ(kavro_verify_derive_secp256k1_pubkey(handle(), &out.data, &out.len), KAVRO_VERIFY_SUCCESS);
    return out.bytes();
  }
  std::vector<uint8_t> address_of(const std::vector<uint8_t>& pub) {
    OutBuffer out;
    EXPECT_EQ(kavro_verify_get_evm_address(pub.data(), pub.size(), &out.data, &out.len), KAVRO_VERIFY_SUCCESS);
    return out.bytes();
  }
  std::vector<uint8_t> sign(const std::vector<uint8_t>& hash) {
    OutBuffer out;
    EXPECT_EQ(kavro_verify_sign_secp256k1(handle(), hash.data(), hash.size(), &out.data, &out.len),
              KAVRO_VERIFY_SUCCESS);
    return out.bytes();
  }
  // Returns the code instead of checking it, so refusal tests can compare it. It always overwrites
  // address with the output bytes, which lets a caller see that nothing was written on failure.
  int32_t recover(const std::vector<uint8_t>& hash, const std::vector<uint8_t>& sig, std::vector<uint8_t>& address) {
    OutBuffer out;
    const int32_t rc =
        kavro_verify_recover_evm_address(hash.data(), hash.size(), sig.data(), sig.size(), &out.data, &out.len);
    address = out.bytes();
    return rc;
  }
};

// The wallet public key must equal the fixed constant. The wallet info JSON must embed the
// checksummed address and that key.
TEST_F(Wallet, IsTheDoubleHkdfWalletOfTheIdentityAndDescribesItself) {
  EXPECT_EQ(to_hex(pubkey()), kWalletPublicKey);
  OutBuffer info, text;
  ASSERT_EQ(kavro_verify_get_wallet_info(handle(), &info.data, &info.len), KAVRO_VERIFY_SUCCESS);
  const auto pub = pubkey();
  ASSERT_EQ(kavro_verify_get_evm_address_checksummed(pub.data(), pub.size(), &text.data, &text.len),
            KAVRO_VERIFY_SUCCESS);
  // 43 bytes: "0x", 40 hex digits and a terminating NUL.
  ASSERT_EQ(text.len, 43u);
  EXPECT_EQ(text.data[42], 0);
  const std::string address(reinterpret_cast<char*>(text.data), 42);
  const auto json = info.bytes();
  // Compared as one exact string, so key order, the derivation text and the lack of whitespace are
  // all part of the contract.
  EXPECT_EQ(std::string(json.begin(), json.end()),
            "{\"derivation_path\":\"HKDF-SHA256(ed25519_seed, 'MELON-pocket-k3', 'secp256k1-evm-signing-key')\","
            "\"evm_address\":\"" + address + "\",\"secp256k1_public_key\":\"" + std::string(kWalletPublicKey) + "\"}");
  EXPECT_TRUE(logs_.contains("Wallet info: " + address));
  // Deriving the wallet leaves its seed stored in the data directory under this name.
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "agent_signing.identity.wallet_seed.blob"));
}

TEST_F(Wallet, SignaturesAreDeterministicLowSVerifiedAndRecoverInBothVForms) {
  const auto pub = pubkey();
  const auto address = address_of(pub);
  // Eight distinct keccak digests, so the checks below hold across different nonces, not one lucky
  // case.
  for (int i = 0; i < 8; ++i) {
    const auto hash = crypto::keccak256(as_bytes("transaction " + std::to_string(i)));
    const std::vector<uint8_t> h(hash.begin(), hash.end());
    const auto sig = sign(h);
    ASSERT_EQ(sig.size(), 65u);
    // Signing the same hash twice must give identical bytes, which is what deterministic nonces
    // produce.
    EXPECT_EQ(sign(h), sig);
    // The 65th byte is the plain recovery id, 0 or 1.
    EXPECT_LE(sig[64], 1);
    const auto negated = negate_s(sig);  // low s: s < n - s
    // Equal-length big-endian byte vectors compare lexicographically in the same order as their
    // values, so this is the numeric test s < n - s.
    EXPECT_LT(std::vector<uint8_t>(sig.begin() + 32, sig.begin() + 64),
              std::vector<uint8_t>(negated.begin() + 32, negated.begin() + 64));
    EXPECT_TRUE(openssl_secp256k1_verify(pub, h, {sig.begin(), sig.begin() + 64}));

    OutBuffer tx;
    ASSERT_EQ(kavro_verify_sign_evm_transaction(handle(), h.data(), h.size(), 137, &tx.data, &tx.len),
              KAVRO_VERIFY_SUCCESS);
    const auto legacy = tx.bytes();
    EXPECT_EQ(std::vector<uint8_t>(legacy.begin(), legacy.begin() + 64), std::vector<uint8_t>(sig.begin(), sig.begin() + 64));
    // For example, recovery id 1 becomes v = 28, and r and s stay byte-for-byte the same.
    EXPECT_EQ(legacy[64], sig[64] + 27);

    std::vector<uint8_t> from_plain, from_legacy;
    // Recovery accepts both the 0/1 and the 27/28 forms of v, and both must give the wallet's
    // address.
    ASSERT_EQ(recover(h, sig, from_plain), KAVRO_VERIFY_SUCCESS);
    ASSERT_EQ(recover(h, legacy, from_legacy), KAVRO_VERIFY_SUCCESS);
    EXPECT_EQ(from_plain, address);
    EXPECT_EQ(from_legacy, address);
  }
}

TEST_F(Wallet, RecoveryRefusesBadVAndHighS) {
  const auto hash = crypto::keccak256(as_bytes("x"));
  const std::vector<uint8_t> h(hash.begin(), hash.end());
  const auto sig = sign(h);
  std::vector<uint8_t> address;
  // Neither 4 nor 31 is among the v values accepted in the previous test; both must be refused.
  for (uint8_t v : {4, 31}) {
    auto bad = sig;
    bad[64] = v;
    EXPECT_EQ(recover(h, bad, address), KAVRO_VERIFY_REQUEST_FAILED) << int(v);
  }
  // (r, n - s) is the other valid signature over the same hash, so refusal here comes only from
  // the low-s check.
  auto high = negate_s(sig);
  high[64] ^= 1;  // the matching recovery id: without the low-s rule this would recover the wallet
  EXPECT_EQ(recover(h, high, address), KAVRO_VERIFY_REQUEST_FAILED);
  // On refusal no address bytes are returned.
  EXPECT_TRUE(address.empty());
  EXPECT_TRUE(logs_.contains("recover_evm_address: recovery failed (invalid signature)"));

  OutBuffer out;
  const std::vector<uint8_t> short_hash(10, 0);
  // A null output pointer is reported as invalid arguments even though the hash is also too short;
  // the null check runs first.
  EXPECT_EQ(kavro_verify_recover_evm_address(short_hash.data(), short_hash.size(), sig.data(), sig.size(), nullptr,
                                             &out.len),
            KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("recover_evm_address: invalid arguments"));
  // With valid pointers the same short hash is reported with its actual length.
  EXPECT_EQ(kavro_verify_recover_evm_address(short_hash.data(), short_hash.size(), sig.data(), sig.size(), &out.data,
                                             &out.len),
            KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("recover_evm_address: hash must be 32 bytes, got 10"));
}

TEST_F(Wallet, TypedDataSignatureRecoversOverTheEip712Digest) {
  const auto domain = crypto::keccak256(as_bytes("domain")), message = crypto::keccak256(as_bytes("message"));
  OutBuffer sig;
  ASSERT_EQ(kavro_verify_sign_typed_data(handle(), domain.data(), domain.size(), message.data(), message.size(),
                                         &sig.data, &sig.len),
            KAVRO_VERIFY_SUCCESS);
  // EIP-712 digest: keccak256 of 0x19 0x01, then the domain hash, then the message hash (66
  // bytes). Recovering the wallet address from it shows the export signed exactly this digest.
  std::vector<uint8_t> encoded = {0x19, 0x01};
  encoded.insert(encoded.end(), domain.begin(), domain.end());
  encoded.insert(encoded.end(), message.begin(), message.end());
  const auto digest = crypto::keccak256(encoded);
  std::vector<uint8_t> address;
  ASSERT_EQ(recover({digest.begin(), digest.end()}, sig.bytes(), address), KAVRO_VERIFY_SUCCESS);
  EXPECT_EQ(address, address_of(pubkey()));
  EXPECT_LE(sig.data[64], 1);

  // Each of the two hashes is length-checked separately, and the log names the one that was wrong.
  const std::vector<uint8_t> short_hash(31, 0);
  OutBuffer none;
  EXPECT_EQ(kavro_verify_sign_typed_data(handle(), short_hash.data(), 31, message.data(), 32, &none.data, &none.len),
            KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("sign_typed_data: domain hash must be 32 bytes, got 31"));
  EXPECT_EQ(kavro_verify_sign_typed_data(handle(), domain.data(), 32, short_hash.data(), 31, &none.data, &none.len),
            KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("sign_typed_data: message hash must be 32 bytes, got 31"));
}

TEST_F(Wallet, AddressHelpersOnThePublishedGeneratorAddress) {
  const auto g = *from_hex(kGenerator);
  // Lowercase hex of the 20-byte address computed from this key.
  EXPECT_EQ(to_hex(address_of(g)), "7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  OutBuffer text;
  ASSERT_EQ(kavro_verify_get_evm_address_checksummed(g.data(), g.size(), &text.data, &text.len), KAVRO_VERIFY_SUCCESS);
  ASSERT_EQ(text.len, 43u);
  // The comparison covers 43 bytes, so it checks the mixed-case checksum spelling and the trailing
  // NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data), 43),
            std::string("0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf\0", 43));
  auto other_prefix = g;
  // Changing only the prefix byte leaves the address unchanged, so the address is computed from
  // the 64 bytes after the prefix.
  other_prefix[0] = 0x02;
  EXPECT_EQ(address_of(other_prefix), address_of(g));

  OutBuffer out;
  // The length must be exactly 65: both 64 and 66 are refused.
  EXPECT_EQ(kavro_verify_get_evm_address(g.data(), 64, &out.data, &out.len), KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("get_evm_address: pubkey must be 65 bytes, got 64"));
  EXPECT_EQ(kavro_verify_get_evm_address_checksummed(g.data(), 66, &out.data, &out.len), KAVRO_VERIFY_INVALID_ARGUMENT);
  // A refused call leaves the output pointer null.
  EXPECT_EQ(out.data, nullptr);
  {
    ffi::AttestationRunningGuard running;  // the handle-free helpers never look at the gate
    EXPECT_EQ(kavro_verify_get_evm_address(g.data(), g.size(), &out.data, &out.len), KAVRO_VERIFY_SUCCESS);
  }
}

TEST_F(Wallet, ChecksArgumentsThenTheGateThenTheSeed) {
  const std::vector<uint8_t> h31(31, 1), h33(33, 1), h32(32, 1);
  OutBuffer out;
  // Hash lengths other than 32 are refused before any signing, with the actual length logged.
  EXPECT_EQ(kavro_verify_sign_secp256k1(handle(), h31.data(), h31.size(), &out.data, &out.len),
            KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("sign_secp256k1: hash must be 32 bytes, got 31"));
  EXPECT_EQ(kavro_verify_sign_evm_transaction(handle(), h33.data(), h33.size(), 1, &out.data, &out.len),
            KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("sign_evm_transaction: hash must be 32 bytes, got 33"));
  // A NULL pointer with a wrong length is reported as the NULL.
  EXPECT_EQ(kavro_verify_sign_secp256k1(handle(), h31.data(), h31.size(), nullptr, &out.len),
            KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("sign_secp256k1: invalid arguments"));
  {
    ffi::AttestationRunningGuard running;
    // While the guard is held, each export that takes a handle returns ATTESTATION_IN_PROGRESS,
    // even with a null handle and null pointers. So the gate is checked before these arguments
    // are.
    EXPECT_EQ(kavro_verify_derive_secp256k1_pubkey(nullptr, nullptr, nullptr), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_get_wallet_info(nullptr, nullptr, nullptr), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_sign_secp256k1(nullptr, nullptr, 0, nullptr, nullptr), KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_sign_evm_transaction(nullptr, nullptr, 0, 0, nullptr, nullptr),
              KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    EXPECT_EQ(kavro_verify_sign_typed_data(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              KAVRO_VERIFY_ATTESTATION_IN_PROGRESS);
    // The gate refusal is logged at warning level.
    EXPECT_TRUE(has(KAVRO_VERIFY_LOG_WARN, "sign_typed_data: attestation in progress"));
  }
  // Without an identity key there is no wallet seed.
  ASSERT_EQ(kavro_verify_delete_key(handle()), KAVRO_VERIFY_SUCCESS);
  // After the identity key is deleted, signing and key derivation both fail with REQUEST_FAILED
  // and nothing is returned.
  EXPECT_EQ(kavro_verify_sign_secp256k1(handle(), h32.data(), h32.size(), &out.data, &out.len),
            KAVRO_VERIFY_REQUEST_FAILED);
  EXPECT_EQ(kavro_verify_derive_secp256k1_pubkey(handle(), &out.data, &out.len), KAVRO_VERIFY_REQUEST_FAILED);
  EXPECT_TRUE(logs_.contains("sign_secp256k1: failed to get wallet seed"));
  EXPECT_EQ(out.data, nullptr);
}

}  // namespace
}  // namespace kavro::test
