// Test-only controls of the process-wide recorder and fault-only capture.
// Production code never calls these. Change limits and the clock only while
// the recorder is off; the pause may be set at any time.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace plintera::driver::serial_flight::test_seam {

struct Limits {
  std::uint64_t queue_lines = 16384;        // queued lines before the oldest is dropped
  std::uint64_t file_bytes = 33554432;      // bytes per record file (32 MiB)
  std::uint64_t files_kept = 16;            // "serial-0.jsonl" and the newest files_kept - 1
  std::uint64_t archive_bytes = 268435456;  // largest archived program (256 MiB)
};

void set_limits(const Limits& limits);

// The steady clock of every record, scope, heartbeat, watchdog and folder
// name; nullptr restores the process's steady clock. The clock must outlive
// its use.
void set_clock(const platform::Clock* clock);

// While paused, the writer waits without writing or queueing watchdogs until
// it is resumed or shutdown() stops it (it then makes its final pass).
void set_writer_paused(bool paused);

// Turns the fault-only capture off and forgets its folder.
void reset_fault_capture();

}  // namespace plintera::driver::serial_flight::test_seam
