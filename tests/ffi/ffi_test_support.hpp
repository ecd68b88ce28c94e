// A handle over a scratch data directory, with the lines the library hands to the host's log
// callback recorded (debug and above).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavro_verify.h"
#include "log_capture.hpp"
#include "test_support.hpp"

namespace kavro::test {

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter_env_ = std::make_unique<ScopedEnv>("KAVRO_LOG", log_filter());
    data_env_ = std::make_unique<ScopedEnv>("KAVRO_DATA_DIR", data_dir().c_str());
    home_env_ = std::make_unique<ScopedEnv>("HOME", (tmp_.path() / "home").c_str());
    xdg_env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", nullptr);
    key_env_ = std::make_unique<ScopedEnv>("KAVRO_KEY_PATH", nullptr);
    handle_ = kavro_verify_init();
    ASSERT_NE(handle_, nullptr);
  }
  void TearDown() override {
    kavro_verify_destroy(handle_);
    handle_ = nullptr;
  }

  // The process's log filter, which the first kavro_verify_init reads.
  virtual const char* log_filter() const { return "debug"; }

  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  KavroVerifyHandle* handle() const { return handle_; }

  // Callback lines equal to `message` (the event text with its fields appended as ", name=value").
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& m : logs_.messages()) n += m == message;
    return n;
  }
  std::size_t count_prefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& m : logs_.messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
  bool has(int level, const std::string& message) const {
    for (const auto& l : logs_.lines())
      if (l.level == level && l.message == message) return true;
    return false;
  }

  TempDir tmp_;
  LogCapture logs_;

 private:
  std::unique_ptr<ScopedEnv> filter_env_, data_env_, home_env_, xdg_env_, key_env_;
  KavroVerifyHandle* handle_ = nullptr;
};

// A byte result taken over from the library and released with kavro_verify_free().
struct OutBuffer {
  uint8_t* data = nullptr;
  size_t len = 0;
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  ~OutBuffer() { kavro_verify_free(data); }
  std::vector<uint8_t> bytes() const { return data ? std::vector<uint8_t>(data, data + len) : std::vector<uint8_t>{}; }
  void reset() {
    kavro_verify_free(data);
    data = nullptr;
    len = 0;
  }
};

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace kavro::test
