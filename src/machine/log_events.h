// How the controller's log becomes machine events. The log shows both
// directions of GRBL's line protocol; GRBL answers every line with exactly one
// "ok" or "error:", so each line seen going out waits in a first-in first-out
// queue until a reply takes it out, and the reply event names it. Banners,
// alarms and the controller's fault messages move the job state. Pure
// functions over the state they are given; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller_log.h"
#include "machine/machine_types.h"

namespace plintera::driver {

// Appends one machine event (kind, text, value); the views are valid only
// during the call.
using MachineEmitter = std::function<void(std::string_view kind, std::string_view text, std::int32_t value)>;

// The adapter's job view that the log rules read and write.
struct LogRowState {
  // Lines seen going out that still wait for their reply. Bounded: beyond
  // kMaxSentCommands the oldest is dropped (GRBL's receive window holds far
  // fewer lines, so only lost replies can fill it).
  std::deque<std::string> sent_commands;
  bool job_active = false;
  JobState job_state = JobState::idle;
  std::string error_text;
  bool unlock_pending = false;
};

inline constexpr std::size_t kMaxSentCommands = 1024;

// True when `text` begins with the English text of `key` up to its first
// placeholder ("%"), and that prefix is not empty.
bool translated_prefix(const std::string& text, const char* key);

// Turns one log entry into events and state changes. `after_operation`: the
// entry was logged after the latest load, start, stop or unlock mark.
// `checkpoint_active` is asked only when an error reply arrives during a job;
// while it answers true an error reply does not fail the job. Exceptions of
// `emit` or `checkpoint_active` pass through; changes made before stay.
void apply_log_row(LogRowState& state, const ControllerLogEntry& entry, const MachineEmitter& emit,
                   bool after_operation, const std::function<bool()>& checkpoint_active);

// Applies every entry of `entries` (ordered by sequence) whose sequence is
// above `seen_sequence`, oldest first; entries up to `operation_sequence`
// count as logged before the mark (0: no mark). When the first new entry is
// not `seen_sequence` + 1, entries were lost between two reads: the waiting
// lines are forgotten (later replies would name the wrong line) and one
// "message" event says so before the new entries are applied. Leaves
// `seen_sequence` at the newest entry's sequence.
void apply_log_entries(LogRowState& state, const std::vector<ControllerLogEntry>& entries,
                       std::uint64_t& seen_sequence, std::uint64_t operation_sequence,
                       const MachineEmitter& emit, const std::function<bool()>& checkpoint_active);

}  // namespace plintera::driver
