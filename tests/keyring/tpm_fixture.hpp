// Fixtures for the TPM tests: a swtpm per test, a fake platform root whose /dev/tpmrm0 the
// TPM layer reaches through its test seam, a recorder of the library's log events, a second
// client that inspects and crowds the TPM, and an independent ECDSA verifier.
#pragma once

#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavro/common/log.hpp"
#include "kavro/keyring/signer.hpp"
#include "kavro/keyring/tpm/signer.hpp"
#include "swtpm.hpp"
#include "test_support.hpp"

namespace kavro::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // as written: texts in quotes, numbers bare

  std::string field(const std::string& name) const {
    const auto it = fields.find(name);
    return it == fields.end() ? "<absent>" : it->second;
  }
};

// Every event of the library from TRACE up, recorded in order. The subscriber is installed
// once per process; each ctest case is a process of its own.
class LogRecorder {
 public:
  static void install();
  static std::vector<LogRecord> records();
  static void clear();
  static std::size_t count(const std::string& message);
  static std::optional<LogRecord> first(const std::string& message);
  // The first record at `level` whose message starts with `prefix`.
  static std::optional<LogRecord> first_with_prefix(log::Level level, const std::string& prefix);
};

// A second ESAPI client on the same swtpm. swtpm has no resource manager, so it sees (and
// competes for) the same three object slots and three session slots as the library.
class TpmInspector {
 public:
  explicit TpmInspector(const std::string& tcti);
  ~TpmInspector();
  TpmInspector(const TpmInspector&) = delete;
  TpmInspector& operator=(const TpmInspector&) = delete;

  std::size_t loaded_objects();
  std::size_t loaded_sessions();
  // Loads `n` more primary keys of its own, taking object slots away from the library.
  void occupy_objects(int n);
  // Starts `n` more sessions of its own, taking session slots away from the library.
  void occupy_sessions(int n);
  // Flushes everything this client loaded.
  void release();
  // Flushes a transient object by its TPM handle, whoever loaded it.
  void flush_tpm_handle(TPM2_HANDLE handle);
  // Flushes every transient object and loaded session, as a resource manager does for a
  // client that went away.
  void flush_all_objects();

 private:
  std::size_t count_handles(TPM2_HANDLE first);
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  std::vector<ESYS_TR> held_;
};

// True when `signature` (r || s) is a valid ECDSA P-256 signature over SHA-256(data) under the
// 65-byte uncompressed `public_key`, checked with OpenSSL.
bool p256_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& data,
                 const std::vector<std::uint8_t>& signature);

std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data);

// A test with its own swtpm behind the fake device node <root>/dev/tpmrm0 and a sysfs whose
// tpm_version_major says 2.
class TpmFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the sysfs files: a description (nullopt: none) and the version file (nullopt: none).
  void set_sysfs(const std::optional<std::string>& description, const std::optional<std::string>& version);
  // Creates or removes a fake device node below the platform root ("tpm0" or "tpmrm0").
  void set_device_node(const std::string& name, bool present);

  std::unique_ptr<keyring::TpmSigner> open_signer(const std::string& alias = "kavro_verify_key");

  std::unique_ptr<Swtpm> swtpm_;
  TempDir root_;
};

}  // namespace kavro::test
