/*
 * Checks the job-state names and activity flags and the default values of a snapshot and an event.
 * Each value from 0 to 6 must map to its name in order, and out-of-range values must map to
 * "unknown".
 */
#include "machine/machine_types.h"

#include <gtest/gtest.h>

namespace plintera::driver {
namespace {

TEST(MachineTypes, JobStateNames) {
  const char* const names[] = {"idle", "running", "paused", "draining", "complete", "stopped", "failed"};
  for (int value = 0; value < 7; ++value) {
    SCOPED_TRACE(value);
    EXPECT_STREQ(job_state_name(static_cast<JobState>(value)), names[value]);
    // Only running, paused and draining (values 1 to 3) count as active; idle and the three end
    // states do not.
    EXPECT_EQ(job_state_active(static_cast<JobState>(value)), value >= 1 && value <= 3);
  }
  EXPECT_STREQ(job_state_name(static_cast<JobState>(7)), "unknown");
  EXPECT_STREQ(job_state_name(static_cast<JobState>(-1)), "unknown");
}

TEST(MachineTypes, DefaultSnapshotIsEmpty) {
  const MachineSnapshot snapshot;
  EXPECT_EQ(snapshot.connection, 0);
  EXPECT_EQ(snapshot.job, JobState::idle);
  EXPECT_FALSE(snapshot.status.has_value());
  EXPECT_TRUE(snapshot.status_line.empty());
  EXPECT_TRUE(snapshot.error.empty());
  // One sum covers all six counters, so any counter left nonzero by default fails this check.
  EXPECT_EQ(snapshot.total + snapshot.sent + snapshot.acknowledged + snapshot.pending_bytes +
                snapshot.probe_points_total + snapshot.probe_points_done,
            0u);
  EXPECT_EQ(snapshot.unlock_phase, 0);
  const MachineEvent event;
  EXPECT_EQ(event.value, -1);
  EXPECT_EQ(event.sequence, 0u);
}

}  // namespace
}  // namespace plintera::driver
