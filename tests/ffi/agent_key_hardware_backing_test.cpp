// What the attestation proof and the full attestation say about where the agent identity key
// is held: hardware-backed only while a TPM this machine can use holds it wrapped, on a host
// that is not a virtual machine. The TPM device nodes and the virtual-machine markers are fixture
// files below the test's own roots; a swtpm on loopback stands behind a device node where one
// is needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <fstream>
#include <optional>
#include <string>

#include "kavro/core/https/network_settings.hpp"
#include "kavro/core/https/testing.hpp"
#include "kavro/core/unified/attestation_records.hpp"
#include "kavro/core/unified/attestation_run.hpp"
#include "kavro/core/unified/hardware_info.hpp"
#include "kavro/keyring/platform.hpp"
#include "kavro/keyring/tpm/testing.hpp"
#include "kavro_verify.h"
#include "log_capture.hpp"
#include "swtpm.hpp"
#include "test_servers.hpp"
#include "test_support.hpp"

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

asio::awaitable<core::ValidationResult> no_sources() {
  core::ValidationResult v;
  v.dns_us_error = v.dns_eu_error = v.https_error = "unreachable";
  co_return v;
}

// What one host says about the agent key, through the proof and the full attestation.
struct Report {
  std::string proof;
  core::FullAttestationResult attestation;
};

class HardwareBacking : public ::testing::Test {
 protected:
  void SetUp() override {
    core::testing::reset_prefetch_cache();
    core::testing::set_steward_key_validation([](const core::ConsensusValidator&) { return no_sources(); });
    auto net = core::https::built_in_network_settings();
    const std::string refused = "https://127.0.0.1:" + std::to_string(refused_port());
    net.registry_url = net.registry_us_url = net.registry_eu_url = refused;
    net_.emplace(net);
    set_vm(false);
    core::testing::set_hardware_root(hw_root_.path());
    keyring::testing::set_platform_root(platform_root_.path());
  }
  void TearDown() override {
    if (handle_) kavro_verify_destroy(handle_);
    keyring::testing::clear_tpm_device_routes();
    keyring::testing::set_platform_root({});
    core::testing::set_hardware_root({});
    core::testing::set_steward_key_validation({});
    core::testing::reset_prefetch_cache();
  }

  // The DMI and cpuinfo files that the virtual-machine detection reads.
  void set_vm(bool vm) {
    write("sys/class/dmi/id/sys_vendor", vm ? "QEMU\n" : "Dell Inc.\n");
    write("proc/cpuinfo", vm ? "flags\t: fpu sse2 hypervisor\n" : "flags\t: fpu sse2\n");
  }
  void write(const std::string& relative, const std::string& text) {
    const fs::path p = hw_root_.path() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  fs::path dev() const { return platform_root_.path() / "dev"; }
  void route_to(const Swtpm& tpm) {
    fs::create_directories(dev());
    write_text(dev() / "tpmrm0", "");
    keyring::testing::route_tpm_device("/dev/tpmrm0", tpm.tcti());
  }
  void open() {
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
  }

  Report report() {
    Report r;
    std::vector<uint8_t> challenge(32, 7);
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(kavro_verify_export_attestation(handle_, challenge.data(), challenge.size(), &out, &len), 0);
    if (out) r.proof.assign(reinterpret_cast<const char*>(out), len);
    kavro_verify_free(out);
    std::string request = "{\"challenge\":[";
    for (int i = 0; i < 32; ++i) request += (i ? ",1" : "1");
    request += "]}";
    out = nullptr;
    EXPECT_EQ(kavro_verify_run_attestation(handle_, reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                                           &out, &len),
              0);
    if (out) {
      auto parsed = core::deserialize_full_attestation_result(std::string_view(reinterpret_cast<const char*>(out), len));
      EXPECT_TRUE(parsed) << parsed.error().to_string();
      if (parsed) r.attestation = std::move(parsed).value();
    }
    kavro_verify_free(out);
    return r;
  }

  // Every place that states the answer states the same one.
  void expect_backed(const Report& r, bool backed, bool vm, const std::string& hardware_type) {
    const std::string b = backed ? "true" : "false";
    EXPECT_THAT(r.proof, HasSubstr("\"hardware_algorithm\":\"Ed25519\",\"hardware_backed\":" + b + ",")) << r.proof;
    EXPECT_THAT(r.proof, HasSubstr("\"hardware_type\":\"" + hardware_type + "\"")) << r.proof;
    EXPECT_THAT(r.proof, HasSubstr("\"platform_attestation\":{\"arch\":\"x86_64\",\"hardware_backed\":" + b)) << r.proof;
    EXPECT_THAT(r.proof, HasSubstr(std::string("\"running_in_vm\":") + (vm ? "true" : "false") + "}")) << r.proof;
    ASSERT_TRUE(r.attestation.key_attestation);
    const auto& ka = *r.attestation.key_attestation;
    EXPECT_EQ(ka.hardware_backed, backed);
    EXPECT_EQ(ka.running_in_vm, vm);
    EXPECT_EQ(ka.hardware_type, hardware_type);
    EXPECT_EQ(ka.storage_mode, backed ? "TPM" : "Software");
    EXPECT_THAT(r.attestation.diagnostics,
                HasSubstr(std::string(backed ? " (hardware-backed)\nStorage: TPM\n" : " (software)\nStorage: Software\n")));
    EXPECT_TRUE(log_.contains_prefix("Unified attestation complete,") &&
                last_with_prefix("Unified attestation complete,").find(", hardware_backed=" + b + ",") !=
                    std::string::npos)
        << last_with_prefix("Unified attestation complete,");
    EXPECT_THAT(last_with_prefix("Attestation hardware detection,"), HasSubstr(", hardware_backed=" + b + ","));
  }
  std::string last_with_prefix(const std::string& prefix) const {
    std::string found;
    for (const auto& m : log_.messages())
      if (m.rfind(prefix, 0) == 0) found = m;
    return found;
  }

  ScopedEnv filter_{"KAVRO_LOG", "debug"};
  TempDir tmp_;
  ScopedEnv data_{"KAVRO_DATA_DIR", (tmp_.path() / "data").c_str()};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
  ScopedEnv xdg_{"XDG_DATA_HOME", nullptr};
  ScopedEnv key_path_{"KAVRO_KEY_PATH", nullptr};
  TempDir hw_root_;
  TempDir platform_root_;
  std::optional<core::https::testing::ScopedNetworkSettings> net_;
  LogCapture log_;
  KavroVerifyHandle* handle_ = nullptr;
};

// No TPM device node, or one that cannot be opened (here a directory): the key lives in the
// plain key file and nothing calls it hardware-backed.
TEST_F(HardwareBacking, AKeyInThePlainFileIsNotHardwareBacked) {
  struct Case {
    const char* name;
    bool node;
    const char* hardware_type;
  };
  const Case cases[] = {{"no device node", false, "SoftwareOnly"}, {"a node that cannot be opened", true, "TpmFirmware"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.node) fs::create_directories(dev() / "tpm0");
    open();
    const Report r = report();
    EXPECT_TRUE(fs::exists(tmp_.path() / "data" / "agent_signing.key"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "agent_signing.ed25519.tpm"));
    expect_backed(r, false, false, c.hardware_type);
    EXPECT_THAT(r.proof, HasSubstr(std::string("\"type\":\"") + (c.node ? "TpmFirmware" : "Software") + "\"}"));
    kavro_verify_destroy(handle_);
    handle_ = nullptr;
    fs::remove_all(tmp_.path() / "data");
    fs::remove_all(dev());
  }
}

// A swtpm wraps the key: hardware-backed, until the host reads as a virtual machine, or the TPM
// behind the node is another one that cannot load the key that wrapped it.
TEST_F(HardwareBacking, AKeyWrappedByThisMachinesTpmIsHardwareBacked) {
  std::string error;
  auto tpm = Swtpm::start(error);
  ASSERT_TRUE(tpm) << error;
  route_to(*tpm);
  open();
  ASSERT_EQ(kavro_verify_generate_key(handle_), 0);
  ASSERT_TRUE(fs::exists(tmp_.path() / "data" / "agent_signing.ed25519.tpm"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "data" / "agent_signing.key"));
  EXPECT_TRUE(log_.contains_prefix("Ed25519 key generated successfully,"));
  EXPECT_THAT(last_with_prefix("Ed25519 key generated successfully,"), HasSubstr("hardware_backed=true"));

  expect_backed(report(), true, false, "TpmFirmware");

  set_vm(true);
  expect_backed(report(), false, true, "TpmFirmware");
  EXPECT_THAT(last_with_prefix("Attestation hardware detection,"), HasSubstr("signer_hw_backed=true"));
  set_vm(false);

  // The wrapped file still opens without a TPM, but another TPM does not hold its key.
  auto other = Swtpm::start(error);
  ASSERT_TRUE(other) << error;
  keyring::testing::route_tpm_device("/dev/tpmrm0", other->tcti());
  expect_backed(report(), false, false, "TpmFirmware");
  EXPECT_THAT(last_with_prefix("Attestation hardware detection,"), HasSubstr("signer_hw_backed=false"));
  EXPECT_TRUE(log_.contains_prefix("TPM-wrapped key is not held by this machine's TPM"));
}

}  // namespace
}  // namespace kavro::test
