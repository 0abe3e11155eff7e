// Other users' batch work beside the machine owner's controls: batch
// uploads flooding in while a job runs, and merges flooding in once the
// owner's cancel has ended it, never hold back the owner's cancel or soft
// reset. Their answers come first, and the batch work is answered in full
// afterwards.
#include <gtest/gtest.h>

#include <string>

#include "job_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;

class BatchBesideAJob : public JobFixture {
 protected:
  static std::string batch_frame(const std::string& file_id, const std::string& gcode) {
    const std::string metadata = json{{"batchId", "b"}, {"fileId", file_id}}.dump();
    std::string frame(1, '\x06');
    frame.push_back(static_cast<char>(metadata.size() >> 8));
    frame.push_back(static_cast<char>(metadata.size() & 0xFF));
    return frame + metadata + gcode;
  }
  // The batch answers of the flooding clients so far.
  std::size_t flood_answers(const char* type) {
    return outbound.of_type(2, type).size() + outbound.of_type(3, type).size();
  }
  std::size_t all_flood_answers() {
    return flood_answers("GCODE_BATCH_FILE_SAVED") + flood_answers("GCODE_BATCH_MERGED") +
           flood_answers("GCODE_BATCH_ERROR");
  }
};

TEST_F(BatchBesideAJob, TheOwnersCancelAndSoftResetAreAnsweredBeforeOtherUsersBatchWork) {
  owner_session();
  connect_fake_machine();
  ASSERT_TRUE(run_until([&] { return impl().machine_controls.availability().load; }));
  fake->set_move_time(std::chrono::milliseconds(40));
  upload(1, program(200));
  control(1, "carve");
  ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE")["status"], "success");
  ASSERT_TRUE(run_until([&] {
    const auto position = machine.machine_position();
    return position && (*position)[0] >= 2.0;
  }));
  ASSERT_TRUE(authenticate(2, "token-b"));
  ASSERT_TRUE(authenticate(3, "token-c"));

  // Two other users upload batch files while the job runs; the owner
  // cancels right behind them.
  std::string gcode = "G21\nG90\n";
  for (int i = 0; i < 5000; ++i)
    gcode += "G1 X" + std::to_string(i % 90) + " Y" + std::to_string(i % 70) + " F600\n";
  constexpr int kFiles = 4;
  for (int i = 0; i < kFiles; ++i) {
    handle(binary_event(2, batch_frame("f" + std::to_string(i), gcode)));
    handle(binary_event(3, batch_frame("f" + std::to_string(i), gcode)));
  }
  control(1, "cancel");
  ASSERT_EQ(last(1, "DEVICE_CONTROL_CARVE_CANCEL")["status"], "success");
  EXPECT_EQ(all_flood_answers(), 0u) << "the uploads were answered before the cancel";
  ASSERT_TRUE(tick_until([&] { return flood_answers("GCODE_BATCH_FILE_SAVED") == 2 * kFiles; }));
  EXPECT_EQ(all_flood_answers(), 2u * kFiles);
  ASSERT_TRUE(run_until([&] { return !impl().cancel_id; }));

  // With the job ended they merge their batches again and again; the
  // owner's soft reset comes right behind.
  constexpr int kMerges = 3;
  for (int i = 0; i < kMerges; ++i) {
    handle(text_event(2, json{{"action", "mergeGcodeBatch"}, {"batchId", "b"}}.dump()));
    handle(text_event(3, json{{"action", "mergeGcodeBatch"}, {"batchId", "b"}}.dump()));
  }
  const std::size_t before = all_flood_answers();
  request(1, {{"action", "softReset"}});
  ASSERT_FALSE(last(1, "DEVICE_CONTROL_SOFT_RESET").is_null());
  EXPECT_EQ(last(1, "DEVICE_CONTROL_SOFT_RESET")["status"], "success")
      << last(1, "DEVICE_CONTROL_SOFT_RESET");
  EXPECT_EQ(all_flood_answers(), before) << "a merge was answered before the soft reset";
  ASSERT_TRUE(tick_until([&] { return all_flood_answers() == before + 2 * kMerges; }));
  EXPECT_EQ(flood_answers("GCODE_BATCH_MERGED"), 2u * kMerges)
      << json(outbound.of_type(2, "GCODE_BATCH_ERROR")).dump();
}

}  // namespace
}  // namespace plintera::testing
