// The tool-change gate: keeps streaming from running across a physical
// tool-magazine cycle. A tool-change line is sent only when nothing else is
// in flight and the machine stands still in Idle; afterwards nothing else is
// sent until the machine has reported the cycle (TC:1), stands still again
// and has acknowledged the line. A pure state machine: the controller feeds
// it steady-clock milliseconds and parsed status reports under its state
// mutex; it has no lock of its own and never touches the serial port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/grbl_parsers.h"

// What GetToolChangeStatus reports: the gate state, the tool-change line and
// the gate's failure message.
struct ToolChangeStatus {
  std::int32_t state = 0;
  std::string command;
  std::string message;
};

class ToolChangeBarrier {
 public:
  // Detects a machine standing still: three matching Idle reports with TC:0
  // spanning at least 600 ms, positions within 0.01 mm of the first.
  struct StableIdle {
    std::int32_t count = 0;         // matching reports in the current series, 0..3
    long long since = 0;            // time of the first report of the series
    std::string basis;              // "MPos" or "WPos"
    std::vector<double> positions;  // axes of the first report of the series
    bool stable = false;            // result of the last observation

    // Feeds one report; returns (and stores) whether the machine stands still.
    bool Observe(const GrblState& report, long long now);
    void Reset();
  };

  // Failure messages, stored in `message` and shown in ToolChangeStatus.
  static constexpr const char* kStatusTimeout = "Tool-change status feedback timed out";
  static constexpr const char* kTcTimeout = "Tool-change TC feedback timed out";
  static constexpr const char* kNotStarted = "Tool change did not start: no TC:1 report received";
  static constexpr const char* kAlarm = "Alarm during tool change";
  static constexpr const char* kRejected = "Tool-change command was rejected by the controller";
  static constexpr const char* kFeedHold = "Tool change was interrupted by feed hold";
  static constexpr const char* kControllerReset = "Controller reset during tool change";
  static constexpr const char* kFailed = "Tool change failed";

  // 0 idle, 1 earlier lines in flight, 2 waiting for stable Idle before
  // sending, 3 sent and waiting for TC:1, 4 cycle running or machine not yet
  // still, 5 standing still with the "ok" missing, 6 completed, 7 failed
  // (message holds the reason).
  std::int32_t state = 0;
  StableIdle idle;
  bool acknowledged = false;  // the tool-change line got its "ok"
  long long sent_at = 0;      // when the line was written
  long long last_status = 0;  // last status report (or start of the wait)
  long long last_tc = 0;      // last report with a TC field (or start of the wait)
  std::string message;

  // Asked before the tool-change line would be written; true: write it now.
  bool BeforeSend(bool earlier_lines_in_flight, long long now);
  // The tool-change line has been written.
  void CommandSent(long long now);
  // The tool-change line got "ok" (true) or "error:" (false).
  void CommandAcknowledged(bool ok, long long now);
  // One parsed status report.
  void Observe(const GrblState& report, long long now);
  // Applies the 5 s status, 5 s TC and 15 s start time-outs.
  void CheckTimeout(long long now);
  // Fails the gate; the first reason stays, an empty one reads kFailed.
  void Fail(const std::string& reason);
  void Reset();

  // Neither idle nor completed (a failed gate counts as active).
  bool IsActive() const { return state != 0 && state != 6; }
  // Line sent and the cycle not yet finished (states 3, 4, 5).
  bool IsAwaitingCompletion() const { return state >= 3 && state <= 5; }
};
