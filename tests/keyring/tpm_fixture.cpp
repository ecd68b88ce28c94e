/*
 * Test support for the TPM tests: log events are captured into one process-wide list under a
 * mutex, which tests query by exact message or by level and prefix. TpmInspector opens its own
 * ESYS connection to the software TPM to count, occupy and flush transient objects and sessions.
 * p256_verify and sha256 check results with OpenSSL. TpmFixture starts a swtpm for each test,
 * builds a fake root with a device node and sysfs files, and points the keyring's platform root
 * and /dev/tpmrm0 routing at them; TearDown undoes both so the next test starts clean.
 */
#include "tpm_fixture.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <tss2/tss2_tctildr.h>

#include <stdexcept>

#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/testing.hpp"

namespace kavro::test {
namespace {

std::mutex g_log_mutex;
std::vector<LogRecord> g_log;

// Builds the record outside the lock and copies fields by name, so a repeated name keeps its last
// value; the mutex is held only for the append.
void record(const log::Event& e) {
  LogRecord r{e.level, std::string(e.target), std::string(e.message), {}};
  for (const auto& f : *e.fields) r.fields[std::string(f.name)] = f.value.text;
  std::lock_guard lock(g_log_mutex);
  g_log.push_back(std::move(r));
}

// Turns a failing TSS return code into an exception naming the call and the code; in the
// inspector's constructor this aborts construction.
void check(TSS2_RC rc, const char* what) {
  if (rc != TSS2_RC_SUCCESS) throw std::runtime_error(std::string(what) + " failed: rc " + std::to_string(rc));
}

}  // namespace

void LogRecorder::install() {
  static std::once_flag once;
  // SetUp calls install for every test, but the subscriber is installed only on the first call.
  std::call_once(once, [] {
    log::install_subscriber({"warn,kavro_keyring=trace", false, true, &record});
  });
}

// Returns a copy so callers can scan it without holding the lock while other threads keep logging.
std::vector<LogRecord> LogRecorder::records() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

void LogRecorder::clear() {
  std::lock_guard lock(g_log_mutex);
  g_log.clear();
}

// Counts exact message matches, not prefixes.
std::size_t LogRecorder::count(const std::string& message) {
  std::size_t n = 0;
  for (const auto& r : records()) n += r.message == message;
  return n;
}

std::optional<LogRecord> LogRecorder::first(const std::string& message) {
  for (auto& r : records())
    if (r.message == message) return r;
  return std::nullopt;
}

// rfind(prefix, 0) == 0 is a starts-with test, and the level must match too.
std::optional<LogRecord> LogRecorder::first_with_prefix(log::Level level, const std::string& prefix) {
  for (auto& r : records())
    if (r.level == level && r.message.rfind(prefix, 0) == 0) return r;
  return std::nullopt;
}

// Opens its own TCTI and ESYS context from the given TCTI string, separate from the code under
// test.
TpmInspector::TpmInspector(const std::string& tcti) {
  check(Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_), "Tss2_TctiLdr_Initialize");
  check(Esys_Initialize(&esys_, tcti_, nullptr), "Esys_Initialize");
}

TpmInspector::~TpmInspector() {
  // Held handles are flushed first because flushing needs the ESYS context that is finalized next.
  release();
  Esys_Finalize(&esys_);
  Tss2_TctiLdr_Finalize(&tcti_);
}

// GetCapability lists handles from first upward and can run into later ranges; comparing the top
// byte, the handle type, keeps only handles in first's range.
std::size_t TpmInspector::count_handles(TPM2_HANDLE first) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  check(Esys_GetCapability(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first,
                           TPM2_MAX_CAP_HANDLES, &more, &data),
        "Esys_GetCapability");
  std::size_t n = 0;
  for (UINT32 i = 0; i < data->data.handles.count; ++i)
    n += (data->data.handles.handle[i] >> TPM2_HR_SHIFT) == (first >> TPM2_HR_SHIFT);
  Esys_Free(data);
  return n;
}

std::size_t TpmInspector::loaded_objects() { return count_handles(TPM2_TRANSIENT_FIRST); }
std::size_t TpmInspector::loaded_sessions() { return count_handles(TPM2_LOADED_SESSION_FIRST); }

// Creates n P-256 signing primaries under the owner hierarchy, each held until release.
void TpmInspector::occupy_objects(int n) {
  TPM2B_PUBLIC tmpl{};
  tmpl.publicArea.type = TPM2_ALG_ECC;
  tmpl.publicArea.nameAlg = TPM2_ALG_SHA256;
  tmpl.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                     TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;
  tmpl.publicArea.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  tmpl.publicArea.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  tmpl.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  tmpl.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  for (int i = 0; i < n; ++i) {
    // A distinct unique value per key: the TPM would otherwise hand out the same key again.
    tmpl.publicArea.unique.ecc.x.size = 1;
    // The value is based on held_.size(), so it keeps rising across calls and counts held sessions
    // too; with one session already held, the first key gets 2.
    tmpl.publicArea.unique.ecc.x.buffer[0] = static_cast<BYTE>(held_.size() + 1);
    ESYS_TR handle = ESYS_TR_NONE;
    check(Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                             &outside, &pcrs, &handle, nullptr, nullptr, nullptr, nullptr),
          "Esys_CreatePrimary");
    held_.push_back(handle);
  }
}

// Starts n unbound, unsalted HMAC sessions without parameter encryption, held like the objects.
void TpmInspector::occupy_sessions(int n) {
  const TPMT_SYM_DEF none{.algorithm = TPM2_ALG_NULL, .keyBits = {}, .mode = {}};
  for (int i = 0; i < n; ++i) {
    ESYS_TR session = ESYS_TR_NONE;
    check(Esys_StartAuthSession(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr,
                                TPM2_SE_HMAC, &none, TPM2_ALG_SHA256, &session),
          "Esys_StartAuthSession");
    held_.push_back(session);
  }
}

// Flushes only the handles this inspector created, then forgets them so they are not flushed
// twice.
void TpmInspector::release() {
  for (ESYS_TR h : held_) Esys_FlushContext(esys_, h);
  held_.clear();
}

// Converts a raw TPM handle into an ESYS handle so it can be flushed, including handles that
// another connection created.
void TpmInspector::flush_tpm_handle(TPM2_HANDLE handle) {
  ESYS_TR tr = ESYS_TR_NONE;
  check(Esys_TR_FromTPMPublic(esys_, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &tr), "Esys_TR_FromTPMPublic");
  check(Esys_FlushContext(esys_, tr), "Esys_FlushContext");
}

void TpmInspector::flush_all_objects() {
  // Covers transient objects and loaded sessions; the session range holds both HMAC and policy
  // sessions, and the type check keeps both.
  for (const TPM2_HANDLE first : {TPM2_TRANSIENT_FIRST, TPM2_LOADED_SESSION_FIRST}) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    check(Esys_GetCapability(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first,
                             TPM2_MAX_CAP_HANDLES, &more, &data),
          "Esys_GetCapability");
    // Handles are collected and the reply is freed before flushing, since each flush is its own
    // TPM command.
    std::vector<TPM2_HANDLE> handles;
    for (UINT32 i = 0; i < data->data.handles.count; ++i) {
      const TPM2_HANDLE h = data->data.handles.handle[i];
      const auto type = h >> TPM2_HR_SHIFT;
      if (type == TPM2_HT_TRANSIENT || type == TPM2_HT_HMAC_SESSION || type == TPM2_HT_POLICY_SESSION) handles.push_back(h);
    }
    Esys_Free(data);
    for (TPM2_HANDLE h : handles) flush_tpm_handle(h);
  }
  // held_ is cleared because its handles are among those just flushed.
  held_.clear();
}

bool p256_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& data,
                 const std::vector<std::uint8_t>& signature) {
  // 65 bytes is an uncompressed P-256 point and 64 bytes is r followed by s, 32 bytes each; any
  // other size is rejected before OpenSSL is called.
  if (public_key.size() != 65 || signature.size() != 64) return false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, public_key.data(), public_key.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool loaded = EVP_PKEY_fromdata_init(from) == 1 &&
                      EVP_PKEY_fromdata(from, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!loaded) return false;

  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The raw r and s halves become an ECDSA_SIG, which is encoded as DER because that is the form
  // EVP_DigestVerify accepts.
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Hashes the data with SHA-256 and verifies it; a failed DER encoding gives false.
  const bool ok = der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return ok;
}

std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data) {
  // Sized to the 32-byte SHA-256 digest, so the length written back is not needed.
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Builds the fake machine before the keyring sees it: a device node, a sysfs major version of 2,
// the platform root set to the temp root, and /dev/tpmrm0 routed to the swtpm; the log is cleared
// last so setup output does not count in the tests.
void TpmFixture::SetUp() {
  LogRecorder::install();
  std::string error;
  swtpm_ = Swtpm::start(error);
  // A fatal assertion here stops the test before its body runs.
  ASSERT_TRUE(swtpm_) << "swtpm could not be started (the TPM tests need the swtpm package): " << error;
  set_device_node("tpmrm0", true);
  set_sysfs(std::nullopt, "2\n");
  keyring::testing::set_platform_root(root_.path());
  keyring::testing::route_tpm_device("/dev/tpmrm0", swtpm_->tcti());
  LogRecorder::clear();
}

void TpmFixture::TearDown() {
  // Resets the routes and the platform root so no later test resolves paths into this test's
  // deleted directory.
  keyring::testing::clear_tpm_device_routes();
  keyring::testing::set_platform_root({});
}

void TpmFixture::set_sysfs(const std::optional<std::string>& description, const std::optional<std::string>& version) {
  const auto dir = root_.path() / "sys/class/tpm/tpm0";
  std::filesystem::create_directories(dir / "device");
  // Old files are removed first, so a nullopt argument leaves that file absent rather than stale.
  std::filesystem::remove(dir / "device/description");
  std::filesystem::remove(dir / "tpm_version_major");
  if (description) write_text(dir / "device/description", *description);
  if (version) write_text(dir / "tpm_version_major", *version);
}

void TpmFixture::set_device_node(const std::string& name, bool present) {
  std::filesystem::create_directories(root_.path() / "dev");
  // The node is an empty regular file; TPM commands reach the swtpm through the route set in
  // SetUp.
  if (present) write_text(root_.path() / "dev" / name, "");
  else std::filesystem::remove(root_.path() / "dev" / name);
}

// On failure the test is marked failed but continues with a null signer.
std::unique_ptr<keyring::TpmSigner> TpmFixture::open_signer(const std::string& alias) {
  auto signer = keyring::TpmSigner::create(alias);
  EXPECT_TRUE(signer) << signer.error().to_string();
  return signer ? std::move(signer).value() : nullptr;
}

}  // namespace kavro::test
