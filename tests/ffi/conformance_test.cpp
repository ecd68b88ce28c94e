// The conformance self-test on a real handle and storage: the passing and failing runs with
// their boxed report, the result count, and the report's fixed layout.
#include <gtest/gtest.h>

#include "conformance/conformance.hpp"
#include "ffi_test_support.hpp"
#include "lib/ffi_support.hpp"
#include "lib/named_key_storage.hpp"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using ffi::conformance::ConformanceReport;
using ffi::conformance::report_lines;

// A failed test's detail line: the message padded to 56 characters inside the frame.
std::string detail(const std::string& message) {
  // Padding is counted in bytes, so the frame lines up only for ASCII messages; for "short" it
  // adds 51 spaces. Every message passed here is at most 56 bytes.
  return "║   └─ " + message + std::string(56 - message.size(), ' ') + " ║";
}

// Counts UTF-8 code points by skipping continuation bytes (those of the form 10xxxxxx). "é" is
// 0xC3 0xA9 and counts once, and each three-byte box character such as "║" also counts once, so
// frame widths can be checked in visible characters.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Adds two readers on top of the handle fixture: the named-key listing as text, and the captured
// log lines that make up the conformance report.
class Conformance : public HandleTest {
 protected:
  // Returns the listing the library produced, or "<null>" if it handed out no string. The string
  // goes back to the library's free function before returning, and each call also checks that the
  // listing succeeded.
  std::string list() {
    char* text = nullptr;
    EXPECT_EQ(kavro_verify_list_named_keys(handle(), &text), KAVRO_VERIFY_SUCCESS);
    std::string out = text ? text : "<null>";
    kavro_verify_free_string(text);
    return out;
  }
  // The report's lines as the callback received them, from the top frame on.
  std::vector<LogLine> report() const {
    std::vector<LogLine> out;
    // Once the first line starting with the top-left frame corner is seen, collection stays on.
    // Lines before it and lines from other targets are dropped, so the indices used below count
    // from the report's top frame.
    bool in = false;
    for (const auto& l : logs_.lines()) {
      // rfind with position 0 is a prefix test: it matches only at the start of the message.
      if (l.message.rfind("╔", 0) == 0) in = true;
      if (in && l.target == "kavro_verify_ffi::conformance") out.push_back(l);
    }
    return out;
  }
};

TEST_F(Conformance, PassesOnAWorkingStorageAndLeavesTheNamedKeysAsTheyWere) {
  // A named key stored before the run gives the listing something to compare. The suite's own test
  // key must neither remain in the listing nor leave its blob file in the data directory.
  const std::vector<uint8_t> seed(32, 3);
  ASSERT_EQ(kavro_verify_store_named_key(handle(), "mine", seed.data(), seed.size()), KAVRO_VERIFY_SUCCESS);
  const std::string before = list();

  // The export returns the number of failed tests, 0 here.
  EXPECT_EQ(kavro_verify_run_conformance_tests(handle()), 0);

  EXPECT_EQ(list(), before);
  EXPECT_FALSE(fs::exists(data_dir() / "named_keys.conformance_test_key_v1.blob"));
  const auto lines = report();
  // Seven header lines, one line per result for the 11 tests, and four footer lines. Indices 7–17
  // carry the results, and 19–21 carry the total, the verdict and the bottom frame.
  ASSERT_EQ(lines.size(), 7u + 11u + 4u);
  EXPECT_EQ(lines[1].message, "║        KAVROVERIFY PLATFORM CONFORMANCE TEST REPORT          ║");
  EXPECT_EQ(lines[3].message, "║ Version:  3.7.0                                              ║");
  EXPECT_EQ(lines[4].message, "║ Platform: Linux (glibc)                                      ║");
  EXPECT_EQ(lines[5].message, "║ Backend:  Software (level SOFTWARE_ONLY)                     ║");
  EXPECT_EQ(lines[7].message.rfind("║ ✓ PASS hardware_detection                  ", 0), 0u) << lines[7].message;
  EXPECT_EQ(lines[19].message, "║ TOTAL: 11 passed, 0 failed, 11 total                     ║");
  EXPECT_EQ(lines[20].message, "║                    ✓ ALL TESTS PASSED                        ║");
  EXPECT_EQ(lines[20].level, KAVRO_VERIFY_LOG_INFO);
  EXPECT_EQ(lines[21].message, "╚══════════════════════════════════════════════════════════════╝");
  // The fixed lines are 64 characters wide; the result lines (7–17) and TOTAL (19) are left out of
  // this check.
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 18, 20, 21}) EXPECT_EQ(chars(lines[i].message), 64u) << i;
}

TEST_F(Conformance, StorageThatCannotStoreFailsEightTests) {
  // A directory where the master key file belongs cannot be read as a key, even by root.
  fs::create_directories(data_dir() / "named_keys.master.key");
  // The returned count matches the number of FAIL lines collected below.
  EXPECT_EQ(kavro_verify_run_conformance_tests(handle()), 8);
  const auto lines = report();
  std::vector<std::string> failed_names, details;
  // Every FAIL line must be followed by its detail line, logged at warning level. The name is read
  // as the 26-character padded column after the prefix, so trailing spaces are part of the
  // compared text.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message.rfind("║ ✗ FAIL ", 0) == 0) {
      failed_names.push_back(lines[i].message.substr(std::string("║ ✗ FAIL ").size(), 26));
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1].level, KAVRO_VERIFY_LOG_WARN);
      details.push_back(lines[i + 1].message);
    }
  }
  ASSERT_EQ(failed_names.size(), 8u);
  EXPECT_EQ(failed_names.front(), "named_key_store           ");
  // The detail carries the storage call's return code as a plain number inside the message.
  EXPECT_EQ(details[0], detail("Failed to store key: -7"));
  EXPECT_EQ(details[3], detail("sign_with_named_key failed: -5"));
  // Counted from the end: TOTAL is third from last and the verdict second from last, and the
  // verdict is logged at error level when any test fails.
  EXPECT_EQ(lines[lines.size() - 3].message, "║ TOTAL: 3 passed, 8 failed, 11 total                     ║");
  EXPECT_EQ(lines[lines.size() - 2].message, "║                    ✗ SOME TESTS FAILED                       ║");
  EXPECT_EQ(lines[lines.size() - 2].level, KAVRO_VERIFY_LOG_ERROR);
}

TEST_F(Conformance, EachRunDrawsAFreshTestSeed) {
  // Storage is made ready first, and the guard it returns is destroyed at the closing brace, so it
  // is not held while the suite runs directly twice below.
  auto guard = ffi::ensure_named_key_storage(*handle());
  ASSERT_TRUE(guard.ok());
  { auto release = std::move(guard).value(); }
  const auto first = ffi::conformance::run_conformance_suite(*handle());
  const auto second = ffi::conformance::run_conformance_suite(*handle());
  ASSERT_EQ(first.results.size(), 11u);
  // Result 0 reports the backend classification. Result 3 is the public-key read, whose message
  // starts with a prefix of the key; two runs giving different prefixes shows each run stores a
  // new seed.
  EXPECT_EQ(first.results[0].message, "type=Software, level=SOFTWARE_ONLY");
  EXPECT_EQ(first.results[3].name, "named_key_get_public");
  EXPECT_EQ(first.results[3].message.rfind("pubkey[0..4]=", 0), 0u);
  EXPECT_NE(first.results[3].message, second.results[3].message);
  // Result 5's message begins with three byte sizes joined by arrows: 39, 67 and back to 39.
  EXPECT_EQ(first.results[5].message.rfind("39B → 67B → 39B", 0), 0u) << first.results[5].message;
}

// Only a null handle or storage that cannot be initialised stops the run. Both return
// INVALID_ARGUMENT, and a null handle produces no report at all.
TEST_F(Conformance, RefusesOnlyWhenItCannotReachTheStorage) {
  EXPECT_EQ(kavro_verify_run_conformance_tests(nullptr), KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("run_conformance_tests: null handle"));
  EXPECT_TRUE(report().empty());
  {
    ffi::AttestationRunningGuard running;  // the self-test does not look at the gate
    EXPECT_EQ(kavro_verify_run_conformance_tests(handle()), 0);
  }
  // Poisoning the storage lock makes the next run's storage setup fail, and its code is logged.
  handle()->named_key_storage.lock()->poison();
  EXPECT_EQ(kavro_verify_run_conformance_tests(handle()), KAVRO_VERIFY_INVALID_ARGUMENT);
  EXPECT_TRUE(logs_.contains("run_conformance_tests: failed to init storage: -99"));
}

TEST(ConformanceReportLayout, CutsLongMessagesAtCharacterBoundariesAndPadsByCharacters) {
  ConformanceReport r{"3.7.0", "Linux (glibc)", "TPM (level HARDWARE)", {}};
  // The message is 52 ASCII bytes, a two-byte "é" and 10 more, 64 bytes in all, which is too long
  // for the detail column.
  r.results.push_back({"named_key_sign", false, 7, std::string(52, 'a') + "é" + std::string(10, 'b')});
  r.results.push_back({"named_key_has", false, 123456, "short"});
  const auto lines = report_lines(r);
  // Durations are printed in milliseconds just before the closing frame.
  EXPECT_EQ(lines[7].text, "║ ✗ FAIL named_key_sign                           7ms ║");
  // 52 ASCII bytes, then a 2-byte character that would straddle byte 53: cut before it.
  EXPECT_EQ(lines[8].text, detail(std::string(52, 'a') + "..."));
  EXPECT_EQ(lines[8].level, 2);
  EXPECT_EQ(lines[9].text, "║ ✗ FAIL named_key_has                       123456ms ║");
  EXPECT_EQ(lines[10].text, detail("short"));
  EXPECT_EQ(chars(lines[8].text), 65u);  // the detail frame is one wider than the fixed lines
  EXPECT_EQ(lines[12].text, "║ TOTAL: 0 passed, 2 failed, 2 total                     ║");
}

}  // namespace
}  // namespace kavro::test

namespace kavro::test {
namespace {

// The cases show how the text is read. Names are matched case-sensitively as substrings, so
// "TPM-derived" and "hardware_backed" count for nothing and give Software at SOFTWARE_ONLY. When
// several names are present, AndroidKeystore wins over SecureEnclave, and SecureEnclave wins over
// Tpm. Only the upper-case HARDWARE raises the level.
TEST(ConformanceBackend, ReadsTheWordsOfTheIdentityKeyDiagnostics) {
  using ffi::conformance::classify_backend;
  struct Case {
    const char* diagnostics;
    const char* backend;
    const char* level;
  } cases[] = {
      {"- hardware_backed: true - ENABLED (AES-256-GCM via TPM-derived key)", "Software", "SOFTWARE_ONLY"},
      {"- KAVRO_DATA_DIR: Some(\"/srv/TpmKeys\")", "TPM", "SOFTWARE_ONLY"},
      {"- storage_path: Some(\"/x/SecureEnclave/Tpm/HARDWARE\")", "SecureEnclave", "HARDWARE"},
      {"AndroidKeystore SecureEnclave Tpm", "AndroidKeystore", "SOFTWARE_ONLY"},
  };
  for (const auto& c : cases) {
    const auto info = classify_backend(c.diagnostics);
    EXPECT_EQ(info.backend, c.backend) << c.diagnostics;
    EXPECT_EQ(info.level, c.level) << c.diagnostics;
  }
}

}  // namespace
}  // namespace kavro::test
