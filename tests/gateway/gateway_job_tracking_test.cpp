// Job tracking: the time text, the progress payload (cap, completion,
// estimates, a broken elapsed time), the job identity, the rate of
// CARVE_PROGRESS under the manual clock, and the end of a pending cancel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "job_fixture.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Impl = driver::DriverWebSocketGateway::Impl;

Impl::Job running_job() {
  Impl::Job job;
  job.owner = "alice";
  job.task_id = "task-4";
  job.file_type = "gcode";
  job.file_name = "gcode-x-4.gc";
  job.running = true;
  return job;
}

// Milliseconds are cut down to whole seconds, so 999 ms gives "00:00:00" and 59,999 ms gives
// "00:00:59". Hours do not wrap at 24 and have no two-digit limit, so 360,000,000 ms is 100 h and
// gives "100:00:00". A negative input prints as zeros.
TEST(JobDuration, WholeSecondsWithUnboundedHours) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00:00"},         {999, "00:00:00"},          {59'999, "00:00:59"}, {3'599'999, "00:59:59"},
      {3'600'000, "01:00:00"}, {360'000'000, "100:00:00"}, {-5'000, "00:00:00"}, {86'399'000, "23:59:59"},
  };
  for (const auto& [ms, text] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(Impl::duration(ms), text);
  }
}

// The cases show how the payload is built. Progress is 100 only for a completed job. While a job
// runs, 999 of 1000 and 1000 of 1000 both give 99.0. Elapsed time is cut down to whole seconds
// (0.9999 gives "00:00:00", 61.5 gives "00:01:01"), while a fractional remaining time shows as a
// whole second (0.2 gives "00:00:01").
TEST(JobProgress, PayloadTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Impl::Job running = running_job();
  Impl::Job done = running_job();
  done.running = false;
  done.completed = true;
  struct Case {
    const char* name;
    const Impl::Job* job;
    std::uint64_t total, acked;
    double elapsed, remaining;
    double progress;
    const char* remaining_time;
    const char* spent_time;
    const char* status;
  };
  // A negative or NaN estimate, or a null job, prints "--:--:--" and is "unavailable". A NaN,
  // infinite or huge elapsed time only zeroes spentTime and leaves the estimate "available".
  const Case cases[] = {
      {"empty program while running", &running, 0, 0, 0, 0, 0.0, "00:00:00", "00:00:00", "available"},
      {"empty program completed", &done, 0, 0, 0, 0, 100.0, "00:00:00", "00:00:00", "complete"},
      {"999 of 1000", &running, 1000, 999, 61.5, 0.2, 99.0, "00:00:01", "00:01:01", "available"},
      {"half", &running, 1000, 500, 0.9999, 0.2, 50.0, "00:00:01", "00:00:00", "available"},
      {"all acknowledged, not complete", &running, 1000, 1000, 1, 0, 99.0, "00:00:00", "00:00:01",
       "available"},
      {"negative estimate", &running, 10, 5, 1, -1, 50.0, "--:--:--", "00:00:01", "unavailable"},
      {"estimate not a number", &running, 10, 5, 1, nan, 50.0, "--:--:--", "00:00:01", "unavailable"},
      {"elapsed not a number", &running, 10, 5, nan, 3, 50.0, "00:00:03", "00:00:00", "available"},
      {"elapsed infinite", &running, 10, 5, inf, 3, 50.0, "00:00:03", "00:00:00", "available"},
      {"elapsed far too large", &running, 10, 5, 1e300, 3, 50.0, "00:00:03", "00:00:00", "available"},
      {"no job", nullptr, 10, 5, 2, 3, 50.0, "--:--:--", "00:00:02", "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json p = Impl::progress_payload(c.job, c.total, c.acked, c.elapsed, c.remaining);
    EXPECT_DOUBLE_EQ(p["progress"].get<double>(), c.progress);
    // Progress must be a float even when it is whole, so the JSON carries 0.0 or 50.0 rather than
    // an integer.
    EXPECT_TRUE(p["progress"].is_number_float());
    EXPECT_EQ(p["remainingTime"], c.remaining_time);
    EXPECT_EQ(p["spentTime"], c.spent_time);
    EXPECT_EQ(p["timeEstimateStatus"], c.status);
    EXPECT_EQ(p["total"], c.total);
    EXPECT_EQ(p["sent"], c.acked);
    EXPECT_EQ(p["remaining"], c.total - c.acked);
  }
  // Without a job, taskId is null and the name is empty. The estimate is unavailable whatever the
  // times, and no clientRef or executedFileType keys appear.
  const json none = Impl::progress_payload(nullptr, 0, 0, 0, 0);
  EXPECT_EQ(none, json::parse(R"({"taskId":null,"name":"","total":0,"sent":0,"remaining":0,"progress":0.0,
      "remainingTime":"--:--:--","spentTime":"00:00:00","timeEstimateStatus":"unavailable"})"));
  running.client_ref = "ref-1";
  running.executed_file_type = "roughing";
  // Here 4 lines are acknowledged but only 3 are counted. The remaining count is held at 0, where
  // an unsigned 3 - 4 would wrap to a huge number.
  const json with_job = Impl::progress_payload(&running, 3, 4, 0, 0);
  EXPECT_EQ(with_job["remaining"], 0);  // more acknowledged than counted never wraps
  EXPECT_EQ(with_job["taskId"], "task-4");
  EXPECT_EQ(with_job["name"], "gcode-x-4.gc");
  EXPECT_EQ(with_job["executedFileType"], "roughing");
  EXPECT_EQ(with_job["clientRef"], "ref-1");
}

// With fields unset, executedFileType repeats fileType and source is "upload". clientRef is
// present only once it is set.
TEST(JobIdentity, DefaultsAndOptionalReference) {
  Impl::Job job = running_job();
  EXPECT_EQ(Impl::job_identity(job), json::parse(R"({"taskId":"task-4","fileName":"gcode-x-4.gc",
      "fileType":"gcode","executedFileType":"gcode","source":"upload"})"));
  job.executed_file_type = "roughing";
  job.source = "toolpath";
  job.client_ref = "r";
  const json identity = Impl::job_identity(job);
  EXPECT_EQ(identity["executedFileType"], "roughing");
  EXPECT_EQ(identity["source"], "toolpath");
  EXPECT_EQ(identity["clientRef"], "r");
  // The failure event copies job.error into machineCode and marks the job interrupted. The success
  // event, built from the same job, is a success anyway.
  job.error = "ALARM:2";
  const json failure = Impl::job_failure_event(job);
  EXPECT_EQ(failure["status"], "error");
  EXPECT_EQ(failure["code"], "23330007");
  EXPECT_EQ(failure["data"]["interrupted"], true);
  EXPECT_EQ(failure["data"]["machineCode"], "ALARM:2");
  const json success = Impl::job_success_event(job);
  EXPECT_EQ(success["code"], "23300007");
  EXPECT_EQ(success["data"]["success"], true);
}

class JobTracking : public JobFixture {
 protected:
  // Counts the CARVE_PROGRESS frames recorded for one client.
  std::size_t progress_count(std::uint64_t client) {
    return outbound.of_type(client, "CARVE_PROGRESS").size();
  }
};

// The first tick sends at once. After 500 ms plus 499,999,999 ns, that is 1 ns short of a second,
// unchanged progress is not repeated. At exactly one second it is. A changed payload goes out 1 ms
// later, and the next tick 1 ms after that sends nothing, because both the content and the timer
// are then fresh.
TEST_F(JobTracking, ProgressIsSentOnChangeAndRepeatedOncePerSecond) {
  owner_session();
  register_user(2, "bob", "token-b");
  connect_fake_machine();
  impl().job = running_job();
  impl().machine_tick(now());
  ASSERT_EQ(progress_count(1), 1u);
  // Client 2 belongs to bob, who does not own the job.
  EXPECT_EQ(progress_count(2), 0u);  // job events reach only the owner
  const json first = last(1, "CARVE_PROGRESS");
  EXPECT_EQ(first["status"], "progress");
  EXPECT_EQ(first["code"], "23340001");
  EXPECT_EQ(first["data"]["taskId"], "task-4");

  advance(500ms);
  impl().machine_tick(now());
  EXPECT_EQ(progress_count(1), 1u);
  advance(499'999'999ns);  // 999,999,999 ns since the last one: not yet
  impl().machine_tick(now());
  EXPECT_EQ(progress_count(1), 1u);
  advance(1ns);
  impl().machine_tick(now());
  EXPECT_EQ(progress_count(1), 2u);

  // Changed content goes out at once.
  impl().job->client_ref = "changed";
  advance(1ms);
  impl().machine_tick(now());
  EXPECT_EQ(progress_count(1), 3u);
  EXPECT_EQ(last(1, "CARVE_PROGRESS")["data"]["clientRef"], "changed");
  advance(1ms);
  impl().machine_tick(now());
  EXPECT_EQ(progress_count(1), 3u);
}

// A running job's progress changes on nearly every tick; a tab that has
// fallen behind is passed over until it catches up, as for the command
// echoes, but the progress that ends the job reaches it.
TEST_F(JobTracking, RunningProgressPassesOverATabThatIsBehind) {
  // Both tabs belong to alice. A backlog of exactly kEchoBacklogFrames is passed over and one
  // frame less is not, so the limit is inclusive.
  owner_session();
  register_user(2, "alice");
  connect_fake_machine();
  outbound.backlog[1] = Impl::kEchoBacklogFrames;
  outbound.backlog[2] = Impl::kEchoBacklogFrames - 1;
  impl().job = running_job();
  impl().machine_tick(now());
  EXPECT_EQ(progress_count(1), 0u);
  EXPECT_EQ(progress_count(2), 1u);
  impl().job->client_ref = "changed";
  impl().machine_tick(now());
  EXPECT_EQ(progress_count(1), 0u);
  EXPECT_EQ(progress_count(2), 2u);

  // Caught up, the tab gets the next change.
  outbound.backlog[1] = 0;
  impl().job->client_ref = "caught up";
  impl().machine_tick(now());
  ASSERT_EQ(progress_count(1), 1u);
  EXPECT_EQ(last(1, "CARVE_PROGRESS")["data"]["clientRef"], "caught up");

  // The end of the job, its last progress included, reaches a tab however
  // far behind.
  outbound.backlog[1] = Impl::kEchoBacklogFrames * 2;
  impl().job->client_ref = "last";
  // Losing the link fails the job on this tick. The CARVE_ERROR and the final CARVE_PROGRESS reach
  // client 1 even with twice the backlog limit.
  machine.native()->Disconnect();
  impl().machine_tick(now());
  EXPECT_FALSE(impl().job->running);
  EXPECT_EQ(outbound.of_type(1, "CARVE_ERROR").size(), 1u);
  ASSERT_EQ(progress_count(1), 2u);
  EXPECT_EQ(last(1, "CARVE_PROGRESS")["data"]["clientRef"], "last");
}

// With no machine connected, one tick fails the job. It sends CARVE_ERROR, then the last progress,
// and stores that progress in final_progress.
TEST_F(JobTracking, LostLinkFailsTheJobOnceThenSendsItsLastProgress) {
  owner_session();
  impl().job = running_job();  // the machine is not connected
  impl().machine_tick(now());
  const auto messages = outbound.messages(1);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2]["type"], "CARVE_ERROR");
  EXPECT_EQ(messages[messages.size() - 2]["data"]["message"], "Machining task was interrupted");
  EXPECT_EQ(messages.back()["type"], "CARVE_PROGRESS");
  EXPECT_FALSE(impl().job->running);
  EXPECT_FALSE(impl().job->final_progress.is_null());
  const auto carve_events = [&] {
    return outbound.of_type(1, "CARVE_PROGRESS").size() + outbound.of_type(1, "CARVE_ERROR").size();
  };
  const auto count = carve_events();
  // Two seconds is past the one-second repeat, yet a stopped job sends neither progress nor a
  // second failure.
  advance(2s);
  impl().machine_tick(now());
  EXPECT_EQ(carve_events(), count);
  // A stopped job reports its stored progress.
  EXPECT_EQ(impl().progress_data(now()), impl().job->final_progress);
}

// The progress of the moment a job fails may already have gone out on the
// step before (nothing moved since): the failure still ends with its progress.
TEST_F(JobTracking, AFailureEndsWithItsProgressEvenWhenThatProgressWentOutBefore) {
  owner_session();
  impl().job = running_job();  // the machine is not connected: the next step fails the job
  // This preloads the exact frame the current progress would produce, stamped now. Neither a
  // change in content nor the timer would send it again, so only the failure path can account for
  // the final CARVE_PROGRESS.
  impl().last_progress_text = driver::serialize_message(
      driver::api::response("progress", "CARVE_PROGRESS", "23340001", impl().progress_data(now())));
  impl().last_progress_at = now();
  impl().machine_tick(now());
  const auto messages = outbound.messages(1);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2]["type"], "CARVE_ERROR");
  EXPECT_EQ(messages.back()["type"], "CARVE_PROGRESS");
}

// The pending cancel names task-7, but the tracked job is task-9. finish_cancel(false) answers
// only cancel_user alice (client 1), not bob, and leaves the job untouched: no cancel_result, no
// error and no CARVE_ERROR. It still clears cancel_id and cancel_task.
TEST_F(JobTracking, FinishedCancelReachesItsUserAndOnlyItsOwnJob) {
  owner_session();
  register_user(2, "bob", "token-b");
  impl().job = running_job();
  impl().job->task_id = "task-9";
  impl().job->running = false;
  impl().cancel_id = "cancel-8";
  impl().cancel_user = "alice";
  impl().cancel_task = "task-7";  // the job that was cancelled is gone
  impl().finish_cancel(false);
  const json failed = last(1, "DEVICE_CONTROL_CARVE_CANCEL");
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["code"], "23330006");
  EXPECT_EQ(failed["data"]["phase"], "failed");
  EXPECT_EQ(failed["data"]["cancelId"], "cancel-8");
  EXPECT_EQ(failed["data"]["taskId"], "task-7");
  EXPECT_EQ(failed["data"]["terminal"], true);
  EXPECT_EQ(failed["data"]["machineState"], "DISCONNECTED");
  EXPECT_TRUE(outbound.of_type(2, "DEVICE_CONTROL_CARVE_CANCEL").empty());
  EXPECT_TRUE(impl().job->cancel_result.is_null());
  EXPECT_TRUE(impl().job->error.empty());
  EXPECT_TRUE(outbound.of_type(1, "CARVE_ERROR").empty());
  EXPECT_FALSE(impl().cancel_id);
  EXPECT_TRUE(impl().cancel_task.empty());

  // The cancelled job itself takes the failure and reports it.
  impl().cancel_id = "cancel-10";
  impl().cancel_user = "alice";
  impl().cancel_task = "task-9";
  impl().machine_tick(now());  // disconnected machine: the cancel fails
  EXPECT_EQ(impl().job->cancel_result["data"]["cancelId"], "cancel-10");
  EXPECT_EQ(impl().job->error, "Cancellation lost machine confirmation");
  EXPECT_EQ(last(1, "CARVE_ERROR")["data"]["taskId"], "task-9");
  // The tick already cleared the pending cancel, so the count stays at two: one from
  // finish_cancel(false) and one from the tick.
  impl().finish_cancel(true);  // nothing pending: nothing sent
  EXPECT_EQ(outbound.of_type(1, "DEVICE_CONTROL_CARVE_CANCEL").size(), 2u);
}

// machine_active is true only while a job is present and its running flag is set.
TEST_F(JobTracking, MachineIsActiveWhileATrackedJobRuns) {
  EXPECT_FALSE(impl().machine_active());
  impl().job = running_job();
  EXPECT_TRUE(impl().machine_active());
  impl().job->running = false;
  EXPECT_FALSE(impl().machine_active());
}

}  // namespace
}  // namespace plintera::testing
