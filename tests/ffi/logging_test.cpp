/*
 * Tests the logging bridge by running a separate probe program under different KAVRO_LOG and
 * NO_COLOR settings and reading its standard output. That output carries the console lines and
 * also the callback lines, printed as CB|level|target|message. The debug filter and the colour
 * switch are checked case by case against this text, and a last test checks the message text built
 * for the callback from an event's fields.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "lib/logging_bridge.hpp"
#include "test_support.hpp"

namespace kavro::ffi {
namespace {

using kavro::test::TempDir;

// Runs the probe host with the given environment assignments; returns its standard output.
std::string run_probe(const std::string& env) {
  TempDir dir;
  // env -u removes any inherited KAVRO_LOG and NO_COLOR, so only the case's own assignments count;
  // each run gets a fresh data directory, and standard error is discarded.
  const std::string cmd = "env -u KAVRO_LOG -u NO_COLOR KAVRO_DATA_DIR=" + dir.path().string() + " " + env + " " +
                          KAVRO_LOG_PROBE + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // If the probe cannot be started, the output is empty, and the caller's check for the destroy
  // line fails.
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(LogFilter, DebugEventsNeedTheFilter) {
  struct Case {
    std::string env;
    bool debug_visible;
  };
  // The default hides debug; a global debug filter shows it; debug for kavro_verify_ffi alone
  // shows it, debug for another target does not, and a filter that cannot be parsed keeps it
  // hidden.
  const Case cases[] = {
      {"", false},
      {"KAVRO_LOG=debug", true},
      {"KAVRO_LOG=warn,kavro_verify_ffi=debug", true},
      {"KAVRO_LOG=info,kavro_keyring=debug", false},
      {"KAVRO_LOG=nonsense=loud", false},
  };
  for (const auto& c : cases) {
    const std::string out = run_probe(c.env);
    ASSERT_NE(out.find("kavro_verify_destroy called"), std::string::npos) << c.env << "\n" << out;
    const std::string debug_line = "Handle magic set to FREED sentinel";
    const bool on_stdout = out.find("kavro_verify_ffi: " + debug_line) != std::string::npos ||
                           out.find(debug_line + "\n") != std::string::npos;
    // Level 4 is the level with which this debug event reaches the callback.
    const bool in_callback = out.find("CB|4|kavro_verify_ffi|" + debug_line) != std::string::npos;
    EXPECT_EQ(in_callback, c.debug_visible) << c.env;
    EXPECT_EQ(on_stdout, c.debug_visible) << c.env;
  }
}

TEST(LogFilter, WarnFilterDropsInfoButKeepsWarnings) {
  const std::string out = run_probe("KAVRO_LOG=warn");
  EXPECT_EQ(out.find("KAVROVerify FFI init starting"), std::string::npos);
  EXPECT_NE(out.find("CB|2|kavro_keyring|Platform signer: no hardware available, using software signer."),
            std::string::npos);
}

TEST(LogColour, NoColorRemovesEscapeBytes) {
  EXPECT_NE(run_probe("").find('\x1b'), std::string::npos);
  // An empty NO_COLOR keeps colours on; only a non-empty value turns them off.
  EXPECT_NE(run_probe("NO_COLOR=").find('\x1b'), std::string::npos);
  EXPECT_EQ(run_probe("NO_COLOR=1").find('\x1b'), std::string::npos);
  // A value that is not valid text leaves colours on.
  EXPECT_NE(run_probe("NO_COLOR=\"$(printf '\\377')\"").find('\x1b'), std::string::npos);
}

TEST(CallbackMessage, AppendsFieldsInDebugForm) {
  std::vector<log::Field> fields{{"alias", log::str("a\"b")}, {"count", log::num(3)}, {"mode", log::display("Fast")}};
  const log::Event event{log::Level::Info, "t", "hello", &fields, {}};
  // Fields follow the message, each as ", name=value": str values are quoted with inner quotes
  // escaped, numbers appear as they are, and display values appear unquoted. With no fields, the
  // message stays as it is.
  EXPECT_EQ(build_callback_message(event), "hello, alias=\"a\\\"b\", count=3, mode=Fast");
  std::vector<log::Field> none;
  const log::Event bare{log::Level::Info, "t", "plain", &none, {}};
  EXPECT_EQ(build_callback_message(bare), "plain");
}

}  // namespace
}  // namespace kavro::ffi
