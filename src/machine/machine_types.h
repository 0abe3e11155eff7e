// The plain records of a machine session: the job state, one machine event,
// the snapshot that callers read after every sampling step, and the parsed
// status report inside it. Values only: copyable, movable, no behaviour
// beyond job_state_name. Not synchronised; each owner keeps its own copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plintera::driver {

// A job is active while it is running, paused or draining.
enum class JobState : std::int32_t {
  idle = 0,
  running = 1,
  paused = 2,
  draining = 3,  // never set by this layer; still counts as active
  complete = 4,
  stopped = 5,
  failed = 6,
};

// "idle" ... "failed"; "unknown" for any other value. Static text, no
// allocation.
const char* job_state_name(JobState state);

// Whether `state` is running, paused or draining.
bool job_state_active(JobState state);

enum class CoordinateBasis : std::int32_t {
  machine = 0,  // the report gave MPos
  work = 1,     // the report gave WPos
};

struct PositionReport {
  CoordinateBasis basis = CoordinateBasis::machine;
  std::vector<double> values;  // reported axis values in axis order
};

struct StatusReport {
  std::string state;                               // "Idle", "Alarm", "Hold:0", ...
  std::optional<PositionReport> position;          // absent without MPos or WPos
  std::optional<bool> tool_change;                 // the TC flag when reported
  std::optional<std::vector<double>> work_offset;  // WCO in axis order
};

// One record of the machine event log.
struct MachineEvent {
  std::string kind;  // "status", "tx", "ack", "error-reply", "message", "startup",
                     // "unsolicited-reply", "fault", "tool-change", "completed"
  std::string text;
  std::uint64_t sequence = 0;                    // 1 for a controller's first event, never reset
  std::chrono::steady_clock::time_point time{};  // the producing sampling step
  std::int32_t value = -1;                       // -1 when none
};

struct MachineSnapshot {
  std::int32_t connection = 0;  // 0 disconnected, 1 connecting, 2 connected
  JobState job = JobState::idle;
  std::optional<StatusReport> status;
  std::string status_line;
  std::string error;
  std::uint64_t total = 0;
  std::uint64_t sent = 0;
  std::uint64_t acknowledged = 0;
  std::uint64_t pending_bytes = 0;
  std::uint64_t probe_points_total = 0;  // never set
  std::uint64_t probe_points_done = 0;   // never set
  // 0 none, 4 requested and not finished, 6 finished, 7 failed (error set).
  std::int32_t unlock_phase = 0;
};

}  // namespace plintera::driver
