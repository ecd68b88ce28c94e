// Log gates: the lines of work that was called off are dropped, on every thread it runs on.
#include "kavro/common/log_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kavro/common/log.hpp"
#include "log_recorder.hpp"

namespace kavro::log {
namespace {

constexpr std::string_view kTarget = "kavro_common::gate_test";

std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& e : test::LogRecorder::events())
    if (e.target == kTarget) out.push_back(e.message);
  return out;
}

TEST(LogGate, DropsTheLinesOfClosedGatesOnEveryThreadAndOnlyThose) {
  test::LogRecorder recorder;
  Gate outer, inner;
  {
    GateScope o(&outer);
    GateScope i(&inner);
    KLOG_INFO(kTarget, "both open");
    inner.close();
    EXPECT_FALSE(enabled(Level::Error, kTarget));
    KLOG_ERROR(kTarget, "inner closed");
  }
  {
    GateScope o(&outer);
    KLOG_INFO(kTarget, "outer still open");
    // Another thread running a part of the same work.
    std::thread([&] {
      GateScope o2(&outer);
      KLOG_INFO(kTarget, "other thread, open");
    }).join();
    outer.close();
    std::thread([&] {
      GateScope o2(&outer);
      GateScope fresh(nullptr);
      KLOG_WARN(kTarget, "other thread, closed");
    }).join();
    KLOG_INFO(kTarget, "outer closed");
  }
  KLOG_INFO(kTarget, "outside every gate");
  EXPECT_TRUE(outer.is_closed());
  EXPECT_EQ(messages(), (std::vector<std::string>{"both open", "outer still open", "other thread, open",
                                                  "outside every gate"}));
}

}  // namespace
}  // namespace kavro::log
