// secp256k1 and EVM primitives against published answers: the address of the generator, the
// EIP-55 examples, the RFC 6979 secp256k1 vector (key 1, SHA-256("Satoshi Nakamoto")), the
// EIP-712 "Mail" example and the web3.js EIP-191 example; signatures are also checked by
// OpenSSL's independent secp256k1 verifier.
#include "kavro/crypto/secp256k1.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <memory>
#include <string>

#include "kavro/common/hex.hpp"
#include "kavro/crypto/keccak.hpp"
#include "kavro/crypto/random.hpp"

namespace kavro::crypto {
namespace {

// value() throws on bad hex, which aborts the test instead of continuing with garbage.
std::vector<std::uint8_t> hex(std::string_view s) { return from_hex(s).value(); }
// Copies from the front with no padding, unlike a left-padding helper, so the hash hex must be
// exactly 64 digits.
std::array<std::uint8_t, 32> hash32(std::string_view h) {
  std::array<std::uint8_t, 32> out{};
  const auto v = hex(h);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}
// Throws through value() when the scalar is rejected, so only valid keys reach a test.
EvmSigningKey key_from_hex(std::string_view h) { return evm_signing_key_from_scalar(SecretBytes(hex(h))).value(); }
Secp256k1PublicKey pub_of(const EvmSigningKey& k) { return evm_public_key(k).value(); }

constexpr std::string_view kOne = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr std::string_view kGenerator =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
constexpr std::string_view kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// Independent check: OpenSSL's ECDSA over secp256k1 on the raw hash.
bool openssl_verifies(const Secp256k1PublicKey& pub, std::span<const std::uint8_t, 32> hash,
                      std::span<const std::uint8_t> rs) {
  // Builds an EC public key from a group name and the encoded point; each OpenSSL object is held
  // with its own free function.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // Returns false when OpenSSL refuses the point, for example when it is not on the curve.
  if (EVP_PKEY_fromdata_init(fctx.get()) != 1 ||
      EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs. rs must hold r then s, 32 bytes each.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  // EVP_PKEY_verify treats hash as an already computed digest, so OpenSSL hashes nothing itself.
  const bool ok = der_len > 0 && EVP_PKEY_verify_init(vctx.get()) == 1 &&
                  EVP_PKEY_verify(vctx.get(), der, static_cast<std::size_t>(der_len), hash.data(), hash.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TEST(EvmAddress, OfTheGeneratorIsThePublishedAddressOfKeyOne) {
  const auto key = key_from_hex(kOne);
  EXPECT_EQ(to_hex(pub_of(key)), kGenerator);
  EXPECT_EQ(to_hex(evm_address(pub_of(key))), "7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  EXPECT_EQ(evm_address_checksummed(pub_of(key)), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  // The prefix byte is never looked at.
  auto other_prefix = pub_of(key);
  other_prefix[0] = 0x07;
  EXPECT_EQ(evm_address(other_prefix), evm_address(pub_of(key)));
}

TEST(EvmAddress, ChecksumsTheEip55Examples) {
  for (std::string_view expected : {
           "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
           "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
           "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    // substr(2) drops "0x". The mixed-case digits must parse, or value() throws.
    const auto raw = from_hex(expected.substr(2)).value();
    std::array<std::uint8_t, 20> address{};
    std::copy(raw.begin(), raw.end(), address.begin());
    // The all-upper and all-lower examples check that letters are not cased blindly.
    EXPECT_EQ(eip55_checksum(address), expected);
  }
}

struct SigningCase {
  const char* name;
  std::string_view key, hash, r, s;
  int recid;
  std::string_view address;  // checksummed; empty when the source gives none
};

// gtest calls this to print a parameter, so failure messages show the case name rather than raw
// bytes.
void PrintTo(const SigningCase& c, std::ostream* os) { *os << c.name; }

class PublishedSignature : public ::testing::TestWithParam<SigningCase> {};

TEST_P(PublishedSignature, IsReproducedRecoveredAndVerifiedIndependently) {
  const auto& c = GetParam();
  const auto key = key_from_hex(c.key);
  const auto hash = hash32(c.hash);
  // A 65-byte signature: r, s, then the recovery id at byte 64.
  const auto sig = sign_secp256k1_prehash(key, hash);
  ASSERT_TRUE(sig);
  EXPECT_EQ(to_hex(std::span(*sig).first(32)), c.r);
  EXPECT_EQ(to_hex(std::span(*sig).subspan(32, 32)), c.s);
  EXPECT_EQ((*sig)[64], c.recid);
  if (!c.address.empty()) {
    EXPECT_EQ(evm_address_checksummed(pub_of(key)), c.address);
  }
  EXPECT_TRUE(openssl_verifies(pub_of(key), hash, std::span(*sig).first(64)));

  auto legacy = *sig;
  // The legacy form adds 27 to the recovery id, so id 1 becomes 28; both forms must recover the
  // same key.
  legacy[64] = static_cast<std::uint8_t>(c.recid + 27);
  for (const auto& form : {*sig, legacy}) {
    const auto recovered = recover_secp256k1_public_key(hash, form);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, pub_of(key));
  }
}

std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, 32> d{};
  // OpenSSL's one-shot SHA256 over the text bytes.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return to_hex(d);
}

std::string eip712_mail_digest() {
  // The 0x19 0x01 prefix, followed by the two 32-byte hashes in the order listed, is the EIP-712
  // signing input.
  std::vector<std::uint8_t> pre = {0x19, 0x01};
  for (auto part : {hex("f2cee375fa42b42143804025fc449deafd50cc031ca257e0b194a650a912090f"),
                    hex("c52c0ee5d84264471806290a3f2c4cecfc5490626bf912d01f240d7a274b371e")})
    pre.insert(pre.end(), part.begin(), part.end());
  return to_hex(keccak256(pre));
}

std::string eip191_digest(std::string_view message) {
  // The literal is split so that "\x19" does not swallow the hex digit 'E' that follows. The
  // length is in decimal, so "Some data" gives "9".
  const std::string pre = "\x19" "Ethereum Signed Message:\n" + std::to_string(message.size()) + std::string(message);
  return to_hex(keccak256(as_bytes(pre)));
}

// The naming lambda uses each case's name as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Vectors, PublishedSignature,
    ::testing::Values(
        SigningCase{"rfc6979_satoshi", kOne, "a0dc65ffca799873cbea0ac274015b9526505daaaed385155425f7337704883e",
                    "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8",
                    "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5", 1, ""},
        SigningCase{"eip712_mail", "c85ef7d79691fe79573b1a7064c19c1a9819ebdbd1faaab1a8ec92344438aaf4",
                    "be609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2",
                    "4355c47d63924e8a72e509b65029052eb6c299d53a04e167c5775fd466751c9d",
                    "07299936d304c153f6443dfa05f40ff007d72911b6f72307f996231605b91562", 1,
                    "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},
        SigningCase{"web3_eip191", "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
                    "1da44b586eb0729ff70a73c326926f6ed5a25f5b056e7f47fbc6e58d86871655",
                    "b91467e570a6466aa9e9876cbcd013baba02900b8979d43fe208a4a4f339f5fd",
                    "6007e74cd82e037b800186422fc2da167c747ef045e5d18a5f5d4300f8e1a029", 1,
                    "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ties each hash in the table to its source. The last line shows the eip712_mail key is
// keccak256("cow").
TEST(PublishedSignature, HashesAreTheOnesTheSourcesSign) {
  EXPECT_EQ(sha256_hex("Satoshi Nakamoto"), "a0dc65ffca799873cbea0ac274015b9526505daaaed385155425f7337704883e");
  EXPECT_EQ(eip712_mail_digest(), "be609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2");
  EXPECT_EQ(eip191_digest("Some data"), "1da44b586eb0729ff70a73c326926f6ed5a25f5b056e7f47fbc6e58d86871655");
  EXPECT_EQ(to_hex(keccak256(as_bytes("cow"))), "c85ef7d79691fe79573b1a7064c19c1a9819ebdbd1faaab1a8ec92344438aaf4");
}

TEST(Secp256k1, SignaturesAreDeterministicLowSAndVerify) {
  // A random seed on each run, so this test checks properties rather than fixed values.
  const SecretBytes seed = random_secret(32);
  const auto key = derive_evm_signing_key(seed).value();
  const auto n = hex(kOrder);
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 32> hash{};
    ASSERT_TRUE(random_bytes(hash));
    // Two calls on the same hash must match exactly, which shows the signing is deterministic.
    const auto a = sign_secp256k1_prehash(key, hash), b = sign_secp256k1_prehash(key, hash);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_LE((*a)[64], 1);
    // 2s <= n, compared as big-endian numbers.
    std::vector<std::uint8_t> twice_s(33, 0);
    unsigned carry = 0;
    for (int j = 31; j >= 0; --j) {
      const unsigned v = 2u * (*a)[32 + j] + carry;
      twice_s[j + 1] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    twice_s[0] = static_cast<std::uint8_t>(carry);
    // n is prefixed with a zero byte, so both vectors are 33 bytes and lexicographic comparison
    // equals numeric comparison.
    std::vector<std::uint8_t> n33(1, 0);
    n33.insert(n33.end(), n.begin(), n.end());
    // 2s ≤ n means s is in the lower half, which is the low-s form.
    EXPECT_LE(twice_s, n33);
    EXPECT_TRUE(openssl_verifies(pub_of(key), hash, std::span(*a).first(64)));
  }
}

TEST(Secp256k1, DerivationIsTheHkdfOfTheSeedAndStable) {
  // Wallet seed of the RFC 8032 test key (itself an HKDF of that key) and the public key it gives.
  const SecretBytes wallet_seed(hex("2442d146f725bc47e1bd67e0b4947c5a9dcc960e68e574426271c8698f0b1bd5"));
  const auto pub = secp256k1_public_key(wallet_seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(to_hex(*pub),
            "04e2b9121a3983e22d04f9b93355ad316561a8deffb829155f4c66d2c0528f9612"
            "641edec60ef7a29629641f6d69fa030fd3724d9b0383f9b55e622f283d256f37");
  // Deriving twice from the same seed must give the same key.
  EXPECT_EQ(secp256k1_public_key(wallet_seed), pub);
  // A 31-byte seed is refused.
  EXPECT_FALSE(secp256k1_public_key(SecretBytes(std::vector<std::uint8_t>(31, 1))));
  // Zero and n itself are both refused as scalars.
  EXPECT_FALSE(evm_signing_key_from_scalar(SecretBytes(std::vector<std::uint8_t>(32, 0))));
  EXPECT_FALSE(evm_signing_key_from_scalar(SecretBytes(hex(kOrder))));
}

TEST(Secp256k1, RecoveryRefusesMalformedAndMalleatedSignatures) {
  const auto key = key_from_hex(kOne);
  const auto hash = hash32("a0dc65ffca799873cbea0ac274015b9526505daaaed385155425f7337704883e");
  const auto good = sign_secp256k1_prehash(key, hash).value();
  const auto n = hex(kOrder);

  auto high_s = good;  // s -> n - s with the matching recovery id still names the same point
  int borrow = 0;
  for (int j = 31; j >= 0; --j) {
    // Byte-wise n − s with borrow. For example, 0x41 − 0x50 gives −15, which sets borrow and
    // stores 0xf1.
    int v = n[j] - good[32 + j] - borrow;
    borrow = v < 0;
    high_s[32 + j] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
  }
  high_s[64] ^= 1;

  auto zero_r = good;
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  auto r_is_n = good;
  std::copy(n.begin(), n.end(), r_is_n.begin());
  auto s_is_n = good;
  std::copy(n.begin(), n.end(), s_is_n.begin() + 32);
  auto r_plus_n_beyond_field = good;  // recovery id 2: x = r + n must stay below p
  std::fill(r_plus_n_beyond_field.begin(), r_plus_n_beyond_field.begin() + 32, 0xff);
  // r becomes 0x7f followed by 31 0xff bytes. That is below n, so only the r + n step under id 2
  // can refuse it.
  r_plus_n_beyond_field[0] = 0x7f;
  r_plus_n_beyond_field[64] = 2;

  struct Case {
    const char* name;
    RecoverableSignature sig;
  } cases[] = {{"high_s", high_s}, {"zero_r", zero_r}, {"r_is_n", r_is_n}, {"s_is_n", s_is_n},
               {"x_beyond_field", r_plus_n_beyond_field}};
  for (const auto& c : cases) EXPECT_FALSE(recover_secp256k1_public_key(hash, c.sig)) << c.name;
  // Each of these recovery bytes must be refused.
  for (std::uint8_t v : {4, 26, 31, 255}) {
    auto bad_v = good;
    bad_v[64] = v;
    EXPECT_FALSE(recover_secp256k1_public_key(hash, bad_v)) << int(v);
  }
  auto other_hash = hash;
  other_hash[0] ^= 1;
  const auto elsewhere = recover_secp256k1_public_key(other_hash, good);
  // With another hash, recovery may succeed, but it must not yield the signer's key.
  EXPECT_TRUE(!elsewhere || *elsewhere != pub_of(key));
}

}  // namespace
}  // namespace kavro::crypto
