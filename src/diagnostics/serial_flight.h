// The serial diagnostics recorder: one process-wide session of JSON-lines
// records (stages, notes, heartbeats, watchdog, archived programs) written by
// a background writer, or instead the fault-only capture folder. Everything
// here only observes: no call throws except the start-up calls, and a failing
// disk stops the recorder without reaching the machine path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace plintera::driver::serial_flight {

// Starts a session folder "serial-session-<unix ms>-<pid>" under log_dir and
// the writer thread. Does nothing when enabled is false or a session is on.
// A name that is taken is never reused: the milliseconds count up to the
// first free name. Throws std::runtime_error "Serial recorder already
// stopped" after a writer failure that shutdown() has not yet cleared,
// "Cannot open serial diagnostics" when the first record file cannot be
// opened, and passes on the file-system error of creating the folder. Call
// from the start-up thread.
void initialize(const std::filesystem::path& log_dir, bool enabled);

// The start of a run's diagnostics: initialize(log_dir, recorder_on),
// initialize_faults(log_dir, faults_on), then prune_session_folders keeping
// both folders. Never throws: a part that cannot start is reported on
// stderr and stays off, and the run (and its serial connection) goes on.
void start_diagnostics(const std::filesystem::path& log_dir, bool recorder_on, bool faults_on) noexcept;

// Queues "session_end", turns the recorder off and joins the writer. Does
// nothing when no writer was started. Never throws.
void shutdown();

// True while the recorder is on; one atomic load.
bool enabled();

// The session folder of the current or last session; empty before the first.
std::filesystem::path directory();

// The first line a run prints, without its line feed: "Diagnostics: <session
// folder>" while the recorder is on; "Diagnostics: off (fault-only capture:
// <folder>)" while only the fault capture writes; else "Diagnostics: off".
std::string diagnostics_line();

// A stage marker placed as a local object around a piece of work. While the
// recorder is on when it is made, it records a "stage" begin and end with a
// process-unique call id and lists the stage in every watchdog record. `op`
// must stay valid and unchanged until the scope ends (pass a literal). Scopes
// end on their thread in the reverse order of their making. The caller's
// errno is left as it was found.
//
// A polling loop's stages pass kWhenSomethingHappens: such a stage, and every
// stage made inside it on its thread, writes its begin and end only when
// something is recorded inside it (a note, an archived program, a stage made
// with kAlways), when it ends by an exception, or when it lasts at least
// 100 ms. An idle loop then writes nothing while the watchdog still lists
// its open stages.
class Scope {
 public:
  enum class Record { kAlways, kWhenSomethingHappens };

  explicit Scope(const char* op, Record record = Record::kAlways) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend struct ScopeChain;

  const char* op_;
  std::uint64_t call_ = 0;
  std::uint64_t parent_;
  std::int64_t started_us_;
  std::int32_t uncaught_at_start_;
  Scope* outer_ = nullptr;  // the thread's enclosing recording scope
  bool quiet_ = false;      // begin and end wait for something to happen
  bool begun_ = false;      // the begin record is queued
};

// Queues a note record {"event": key, "text": text} under the thread's
// innermost recording stage. Does nothing while the recorder is off.
void note(std::string_view key, std::string_view text) noexcept;

// The heartbeat of a polling loop, reported by the watchdog. Lock-free.
void service_pulse(std::uint32_t phase) noexcept;

// Copies a loaded program into the session folder (recorder on, with an
// "input_archived" record and its SHA-256) or into the fault-only capture
// folder; otherwise does nothing. Never throws; any thread.
void archive_program(const std::filesystem::path& path) noexcept;

// The fault-only capture (see fault_probe.h), forwarded unchanged.
void initialize_faults(const std::filesystem::path& log_dir, bool enabled);
std::filesystem::path fault_directory();

}  // namespace plintera::driver::serial_flight
