/*
 * Maps each JobState to fixed lowercase text for logs and messages, and tells which states count
 * as an active job.
 */
#include "machine/machine_types.h"

namespace plintera::driver {

const char* job_state_name(JobState state) {
  switch (state) {
    case JobState::idle:
      return "idle";
    case JobState::running:
      return "running";
    case JobState::paused:
      return "paused";
    case JobState::draining:
      return "draining";
    case JobState::complete:
      return "complete";
    case JobState::stopped:
      return "stopped";
    case JobState::failed:
      return "failed";
  }
  // Reached only for a value outside the seven enumerators, such as one cast from an arbitrary
  // integer.
  return "unknown";
}

bool job_state_active(JobState state) {
  return state == JobState::running || state == JobState::paused || state == JobState::draining;
}

}  // namespace plintera::driver
