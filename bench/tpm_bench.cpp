// TPM signing and quoting on a software TPM (swtpm on loopback), each through the library and as
// the bare ESAPI command on the same key in the same run. The library authorizes every command
// with an HMAC session of its own (AES-128-CFB parameter encryption) that it starts and flushes
// around it, where the bare command uses a password authorization: three TPM round trips instead
// of one, plus ESAPI's session cryptography, which on OpenSSL 3 costs far more CPU than the round
// trips. The bare command inside a hand-made session of the same kind separates that cost from
// the library's own.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/context.hpp"
#include "kavro/keyring/tpm/keys.hpp"
#include "kavro/keyring/tpm/quote.hpp"
#include "kavro/keyring/tpm/signer.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "swtpm.hpp"
#include "test_support.hpp"

namespace {

using namespace kavro::keyring;

const Bytes kData(256, 0x6D);
const Bytes kChallenge(16, 0x5A);

// One swtpm for the process, a TPM signer with its signing key loaded, a context of its own
// holding an attestation key, and a second ESAPI client for the bare commands. The test seam
// that points the device node at swtpm is set only while the contexts are opened.
struct Rig {
  std::string error;
  std::unique_ptr<kavro::test::Swtpm> swtpm;
  kavro::test::TempDir root;
  std::unique_ptr<TpmSigner> signer;
  ESYS_TR signer_key = ESYS_TR_NONE;  // in `bare`
  std::unique_ptr<TpmContext> quote_context;
  std::optional<AttestationKeyCopy> ak;
  std::unique_ptr<TpmContext> bare;

  Rig() {
    swtpm = kavro::test::Swtpm::start(error);
    if (!swtpm) return;
    std::filesystem::create_directories(root.path() / "dev");
    kavro::test::write_text(root.path() / "dev/tpmrm0", "");
    testing::set_platform_root(root.path());
    testing::route_tpm_device("/dev/tpmrm0", swtpm->tcti());
    build();
    testing::clear_tpm_device_routes();
    testing::set_platform_root({});
  }

  void build() {
    auto s = TpmSigner::create("kavro_verify_key");
    if (!s) return void(error = s.error().to_string());
    signer = std::move(s).value();
    if (auto key = signer->public_key(); !key) return void(error = key.error().to_string());
    const auto key_tr = testing::TpmSignerAccess::key_handle(*signer);
    const auto key_tpm = key_tr ? testing::TpmSignerAccess::tpm_handle(*signer, *key_tr) : std::nullopt;
    if (!key_tpm) return void(error = "the signer's key handle is not readable");

    auto q = create_tpm_context();
    if (!q) return void(error = q.error().to_string());
    quote_context = std::move(q).value();
    auto primary = create_primary_key(*quote_context);
    if (!primary) return void(error = primary.error().to_string());
    auto key = create_attestation_key(*quote_context, primary->get());
    if (!key) return void(error = key.error().to_string());
    ak = AttestationKeyCopy{key->handle.release(), key->public_key};

    auto b = create_tpm_context();
    if (!b) return void(error = b.error().to_string());
    bare = std::move(b).value();
    if (Esys_TR_FromTPMPublic(bare->esys(), *key_tpm, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &signer_key) !=
        TSS2_RC_SUCCESS)
      error = "Esys_TR_FromTPMPublic failed for the signer's key";
  }

  bool ready(benchmark::State& state) const {
    if (error.empty()) return true;
    state.SkipWithError(("no TPM to measure: " + error).c_str());
    return false;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_TpmSignerSign(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready(state)) return;
  for (auto _ : state) {
    auto signature = r.signer->sign(kData);
    if (!signature) state.SkipWithError(signature.error().to_string().c_str());
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_TpmSignerSign)->UseRealTime();

void BM_TpmBareEsysSign(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready(state)) return;
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  TPMT_TK_HASHCHECK ticket{};
  ticket.tag = TPM2_ST_HASHCHECK;
  ticket.hierarchy = TPM2_RH_NULL;
  for (auto _ : state) {
    // The digest is part of the work, as it is in the library.
    TPM2B_DIGEST digest{};
    unsigned int len = 0;
    EVP_Digest(kData.data(), kData.size(), digest.buffer, &len, EVP_sha256(), nullptr);
    digest.size = static_cast<UINT16>(len);
    TPMT_SIGNATURE* signature = nullptr;
    if (Esys_Sign(r.bare->esys(), r.signer_key, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme,
                  &ticket, &signature) != TSS2_RC_SUCCESS)
      state.SkipWithError("Esys_Sign failed");
    Esys_Free(signature);
  }
}
BENCHMARK(BM_TpmBareEsysSign)->UseRealTime();

// The bare command inside the same kind of session the library uses, started and flushed by
// hand: what remains between this and BM_TpmSignerSign is the library's own overhead.
void BM_TpmBareEsysSignInHmacSession(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready(state)) return;
  const TPMT_SYM_DEF aes128cfb{.algorithm = TPM2_ALG_AES, .keyBits = {.aes = 128}, .mode = {.aes = TPM2_ALG_CFB}};
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  TPMT_TK_HASHCHECK ticket{};
  ticket.tag = TPM2_ST_HASHCHECK;
  ticket.hierarchy = TPM2_RH_NULL;
  ESYS_CONTEXT* esys = r.bare->esys();
  for (auto _ : state) {
    TPM2B_DIGEST digest{};
    unsigned int len = 0;
    EVP_Digest(kData.data(), kData.size(), digest.buffer, &len, EVP_sha256(), nullptr);
    digest.size = static_cast<UINT16>(len);
    ESYS_TR session = ESYS_TR_NONE;
    TPMT_SIGNATURE* signature = nullptr;
    const TPMA_SESSION flags = TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;
    if (Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                              TPM2_SE_HMAC, &aes128cfb, TPM2_ALG_SHA256, &session) != TSS2_RC_SUCCESS ||
        Esys_TRSess_SetAttributes(esys, session, flags, flags) != TSS2_RC_SUCCESS ||
        Esys_Sign(esys, r.signer_key, session, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme, &ticket, &signature) !=
            TSS2_RC_SUCCESS ||
        Esys_FlushContext(esys, session) != TSS2_RC_SUCCESS)
      state.SkipWithError("session, Esys_Sign or flush failed");
    Esys_Free(signature);
  }
}
BENCHMARK(BM_TpmBareEsysSignInHmacSession)->UseRealTime();

void BM_TpmGenerateQuote(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready(state)) return;
  for (auto _ : state) {
    auto quote = generate_quote(*r.quote_context, *r.ak, kChallenge);
    if (!quote) state.SkipWithError(quote.error().to_string().c_str());
    benchmark::DoNotOptimize(quote);
  }
}
BENCHMARK(BM_TpmGenerateQuote)->UseRealTime();

void BM_TpmBareEsysQuote(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready(state)) return;
  TPM2B_DATA qualifying{};
  qualifying.size = static_cast<UINT16>(kChallenge.size());
  std::copy(kChallenge.begin(), kChallenge.end(), qualifying.buffer);
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  TPML_PCR_SELECTION pcrs{};
  pcrs.count = 1;
  pcrs.pcrSelections[0].hash = TPM2_ALG_SHA256;
  pcrs.pcrSelections[0].sizeofSelect = 3;
  pcrs.pcrSelections[0].pcrSelect[0] = 0xFF;
  for (auto _ : state) {
    TPM2B_ATTEST* quoted = nullptr;
    TPMT_SIGNATURE* signature = nullptr;
    if (Esys_Quote(r.quote_context->esys(), r.ak->handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &qualifying,
                   &scheme, &pcrs, &quoted, &signature) != TSS2_RC_SUCCESS)
      state.SkipWithError("Esys_Quote failed");
    Esys_Free(quoted);
    Esys_Free(signature);
  }
}
BENCHMARK(BM_TpmBareEsysQuote)->UseRealTime();

}  // namespace
