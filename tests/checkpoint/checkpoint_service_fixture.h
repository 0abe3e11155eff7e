// The fixture the checkpoint engine and resume tests share: a scratch
// folder, the scripted controller, the service made on first use and a
// manual clock that the loop steps advance.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "checkpoint/checkpoint_service.h"
#include "checkpoint/fake_checkpoint_io.h"
#include "support/temp_folder.h"

namespace plintera::driver::testing {

class CheckpointServiceFixture : public ::testing::Test {
 protected:
  std::filesystem::path job() const { return folder_.path() / "job.gc"; }
  // Where the service keeps its checkpoint file.
  virtual std::filesystem::path storage() const { return folder_.path() / "checkpoint-current.json"; }

  JavaCheckpointService& service() {
    if (!service_) service_.emplace(fake_.io(), storage(), fake_.sink());
    return *service_;
  }

  // One loop iteration: the controller answers and reports, then the
  // service ticks.
  void step(std::chrono::nanoseconds advance = std::chrono::milliseconds(10)) {
    fake_.answer_pending();
    if (reporting_) fake_.report_position();
    now_ += advance;
    service().tick(now_);
  }

  // Steps until the operation ends; `before_step` runs ahead of each step
  // with its number.
  void run(int limit = 5000) {
    for (int i = 0; i < limit && service().active(); ++i) {
      before_step(i);
      step();
    }
    ASSERT_FALSE(service().active());
  }
  virtual void before_step(int) {}

  std::string error_message() const {
    EXPECT_EQ(fake_.events.back().first, "error");
    return fake_.events.back().second.value("message", "");
  }

  plintera::testing::TempFolder folder_;
  FakeCheckpointController fake_;
  std::optional<JavaCheckpointService> service_;
  platform::TimePoint now_ = platform::TimePoint(std::chrono::seconds(5000));
  bool reporting_ = true;
};

}  // namespace plintera::driver::testing
