/*
 * Tests the hardware-info exports against a fake machine laid out in a temporary directory. The
 * fixture sets a data directory and debug logging, then creates a handle. It writes a DMI vendor
 * file and a cpuinfo file under "root" and sends hardware detection there with set_hardware_root.
 * TearDown undoes the redirection before destroying the handle. call() seeds the output pointer
 * and length with sentinels, so a test can tell whether an export wrote either one. On success it
 * copies the JSON and frees the buffer. android() wraps the Android export with a null handle.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kavro/core/unified/hardware_info.hpp"
#include "kavro_verify.h"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

class HardwareInfoExports : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", (dir_.path() / "data").c_str());
    log_ = std::make_unique<ScopedEnv>("KAVRO_LOG", "debug");
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
    // A bare-metal machine below the test's own root, whatever the test machine is.
    write("sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
    // The flags hold no hypervisor entry, so the host reads as bare metal until a test rewrites
    // this file.
    write("proc/cpuinfo", "flags\t: fpu sse2\n");
    core::testing::set_hardware_root(dir_.path() / "root");
  }
  void TearDown() override {
    // An empty path ends the redirection so later tests see the default detection again.
    core::testing::set_hardware_root({});
    kavro_verify_destroy(handle_);
  }

  void write(const std::string& relative, const std::string& text) {
    const fs::path p = dir_.path() / "root" / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  struct Outcome {
    int32_t code;
    std::string json;
    bool out_written;
  };
  template <class F>
  Outcome call(F&& f) {
    // The fixture's own address and 4242 stand for values no export would write; out_written
    // becomes true if either one changes, even when the call fails.
    auto* sentinel = reinterpret_cast<uint8_t*>(&dir_);
    uint8_t* out = sentinel;
    size_t len = 4242;
    const int32_t code = f(&out, &len);
    Outcome o{code, "", out != sentinel || len != 4242};
    if (code == 0) {
      o.json.assign(reinterpret_cast<const char*>(out), len);
      // The reported length must cover the JSON alone, with no NUL byte inside it.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), len).find('\0'), std::string::npos);
      kavro_verify_free(out);
    }
    return o;
  }
  Outcome android(const char* hw, const char* board, const char* manufacturer, const char* model, const char* patch,
                  const char* fingerprint) {
    return call([&](uint8_t** out, size_t* len) {
      // The handle is null here, which shows the Android export does not need one.
      return kavro_verify_get_hardware_info_android(nullptr, hw, board, manufacturer, model, patch, fingerprint, out,
                                                    len);
    });
  }

  TempDir dir_;
  std::unique_ptr<ScopedEnv> data_, log_;
  KavroVerifyHandle* handle_ = nullptr;
};

TEST_F(HardwareInfoExports, LinuxHostWithoutHandle) {
  LogCapture logs;
  const auto o = call([](uint8_t** out, size_t* len) { return kavro_verify_get_hardware_info(nullptr, out, len); });
  ASSERT_EQ(o.code, 0);
  EXPECT_EQ(o.json,
            R"({"platform":"linux","soc_manufacturer":null,"soc_model":null,"security_patch_level":null,)"
            R"("is_emulator":false,"is_suspicious_emulator":false,"bootloader_unlocked":null,)"
            R"("tee_implementation":null,"is_rooted":false,"limitations":[],"hardware_trust_degraded":false,)"
            R"("trust_degradation_reason":null})");
  EXPECT_TRUE(logs.contains("kavro_verify_get_hardware_info called"));
  EXPECT_TRUE(logs.contains(
      "Hardware detection: platform=linux, emulator=false, suspicious=false, rooted=false, degraded=false"));

  // The fake root is read again on each call, so adding the hypervisor flag turns the next result
  // into an emulator that is not suspicious.
  write("proc/cpuinfo", "flags\t: fpu hypervisor\n");
  const auto vm = call([](uint8_t** out, size_t* len) { return kavro_verify_get_hardware_info(nullptr, out, len); });
  ASSERT_EQ(vm.code, 0);
  EXPECT_NE(vm.json.find(R"("is_emulator":true,"is_suspicious_emulator":false)"), std::string::npos);

  uint8_t* out = nullptr;
  // With a null length the call fails with -1 and leaves the output pointer untouched; the next
  // call checks the same for a null output pointer, with len staying 9.
  EXPECT_EQ(kavro_verify_get_hardware_info(handle_, &out, nullptr), -1);
  EXPECT_EQ(out, nullptr);
  size_t len = 9;
  EXPECT_EQ(kavro_verify_get_hardware_info(handle_, nullptr, &len), -1);
  EXPECT_EQ(len, 9u);
  EXPECT_TRUE(logs.contains("kavro_verify_get_hardware_info: null arguments"));
}

TEST_F(HardwareInfoExports, AndroidEmptyPropertiesAndMediaTekEmulator) {
  LogCapture logs;
  // All-empty properties still succeed: an empty patch level adds one OutdatedPatchLevel
  // limitation, yet trust is not marked degraded, so no warning line is written.
  const auto empty = android("", "", "", "", "", "");
  ASSERT_EQ(empty.code, 0);
  EXPECT_EQ(empty.json,
            R"x({"platform":"android","soc_manufacturer":null,"soc_model":" ()","security_patch_level":"",)x"
            R"("is_emulator":false,"is_suspicious_emulator":false,"bootloader_unlocked":null,)"
            R"("tee_implementation":null,"is_rooted":false,"limitations":[{"OutdatedPatchLevel":)"
            R"({"current":"","minimum_required":"2025-09-01"}}],"hardware_trust_degraded":false,)"
            R"("trust_degradation_reason":null})");
  EXPECT_TRUE(logs.contains("kavro_verify_get_hardware_info_android called"));
  EXPECT_TRUE(logs.contains("Android hardware: soc=None, tee=None, degraded=false, limitations=1"));
  EXPECT_FALSE(logs.contains_prefix("Hardware trust degraded"));

  const auto mtk = android("mt6985", "b", "", "Pixel", "2026-04-01", "generic/x");
  ASSERT_EQ(mtk.code, 0);
  // The degradation reason joins the texts of the two limitations with "; ", in the order they
  // appear in the limitations list.
  const std::string reason =
      "MediaTek SoC affected by CVE-2026-20435 - Physical access can extract Keystore keys in <45 seconds; "
      "Running in emulator - no hardware security";
  EXPECT_NE(mtk.json.find(R"("limitations":[{"VulnerableSoC":{"manufacturer":"MediaTek",)"), std::string::npos);
  EXPECT_NE(mtk.json.find(R"("software_patchable":false,"min_patch_level":null}}},"Emulator"],)"), std::string::npos)
      << mtk.json;
  EXPECT_NE(mtk.json.find(R"("hardware_trust_degraded":true,"trust_degradation_reason":")" + reason + "\"}"),
            std::string::npos);
  EXPECT_TRUE(logs.contains(
      R"(Android hardware: soc=Some("MediaTek"), tee=Some("Trustonic"), degraded=true, limitations=2)"));
  const auto lines = logs.lines();
  // The warning repeats the same reason after a fixed prefix and must be logged at warn level.
  const auto warn = std::find_if(lines.begin(), lines.end(),
                                 [&](const auto& l) { return l.message == "Hardware trust degraded: " + reason; });
  ASSERT_NE(warn, lines.end());
  EXPECT_EQ(warn->level, KAVRO_VERIFY_LOG_WARN);
}

TEST_F(HardwareInfoExports, AndroidArgumentsAreCheckedInOrder) {
  LogCapture logs;
  // The fingerprint is null and the board is not valid UTF-8; only the null error is logged, so
  // the null check covers every argument before any of them is decoded.
  const auto null_fingerprint = android("a", "\xff", "c", "d", "e", nullptr);
  EXPECT_EQ(null_fingerprint.code, -1);
  EXPECT_FALSE(null_fingerprint.out_written);
  EXPECT_TRUE(logs.contains("kavro_verify_get_hardware_info_android: null arguments"));
  EXPECT_FALSE(logs.contains_prefix("kavro_verify_get_hardware_info_android: invalid"));

  // Board and model are both invalid, but only board is reported, so decoding stops at the first
  // bad argument in parameter order; the bad byte follows 'b', hence index 1.
  const auto bad = android("a", "b\xc3(", "c", "\xff", "e", "f");
  EXPECT_EQ(bad.code, -1);
  EXPECT_FALSE(bad.out_written);
  EXPECT_TRUE(logs.contains(
      "kavro_verify_get_hardware_info_android: invalid board UTF-8: invalid utf-8 sequence of 1 bytes from index 1"));
  EXPECT_FALSE(logs.contains_prefix("kavro_verify_get_hardware_info_android: invalid model"));

  // A multi-byte sequence cut short at the end is reported as incomplete, starting at index 0.
  EXPECT_EQ(android("a", "b", "c", "d", "e", "\xe2\x82").code, -1);
  EXPECT_TRUE(logs.contains(
      "kavro_verify_get_hardware_info_android: invalid fingerprint UTF-8: incomplete utf-8 byte sequence from index 0"));
}

}  // namespace
}  // namespace kavro
