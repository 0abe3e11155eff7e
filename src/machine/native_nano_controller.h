// NativeNanoController: the adapter between the machine controller and the
// one CncController it owns. Its sampling step reads the controller's state,
// log, job counters and completion, turns what is new into machine events and
// rewrites the snapshot; beside it the adapter loads programs, starts jobs and
// notices pauses, stops and unlock requests. No thread and no lock of its
// own: every member runs on the owner's loop thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "controller/cnc_controller.h"
#include "machine/log_events.h"
#include "machine/machine_types.h"

namespace plintera::driver {

class NativeNanoController {
 public:
  // Constructs the controller, whose serial I/O thread starts at once.
  NativeNanoController();
  // The same with the controller's options (port factory, clock).
  explicit NativeNanoController(CncController::Options options);
  // Destroys the controller (its threads joined) after every other field.
  ~NativeNanoController();
  NativeNanoController(const NativeNanoController&) = delete;
  NativeNanoController& operator=(const NativeNanoController&) = delete;

  // Never null; lives as long as the adapter.
  CncController* native() const;

  // False, with nothing archived or changed, while the controller refuses
  // loading. Otherwise archives the file, has the controller load it (its
  // outcome shows in the controller's log and queue) and resets the job view.
  bool load_file(const std::filesystem::path& path);
  // The same with the file already read by CncController::ReadGCode (and
  // archived) by the caller, so that this thread never reads the file.
  bool load_file(const std::filesystem::path& path, std::shared_ptr<CncController::ReadProgram> program);
  // Starts the loaded program: from its beginning when `line` < 1, else from
  // that line. False when the controller refused, in which case a refusal
  // found in its log fails the job with that message as the error text.
  // `begun_under`: see CncController::StartJob. `restated`: see
  // CncController::StartJobAtLine; with it a start from the beginning is a
  // start at line 0.
  bool start_job(int line, std::optional<std::uint64_t> begun_under = std::nullopt,
                 const MotionRestatement& restated = MotionRestatement());
  // While a job is active: paused (true) or running again (false).
  void job_paused(bool paused);
  // The job ended by request: state stopped, error cleared, waiting lines
  // and a pending unlock forgotten.
  void job_stopped();
  // An unlock is about to be sent: the unlock phase is 4 until its reply.
  void unlocking_requested();
  // Bytes in the machine's buffer, an unlock, a probe, a frame or a
  // configuration operation in progress.
  bool has_manual_operation() const;
  // Whether the connection's start-up query was still under way when the
  // last sampling step began; its state and status were then read after it.
  bool startup_query_pending() const;
  // Whether the report units were known when the last sampling step began
  // while its state held no positions read in them yet: a report in them is
  // still to come, and the status line shows no position until then.
  bool positions_pending() const;

  // One sampling step at `now`: rewrites `snapshot` and calls `emit` once
  // per event, in order. Exceptions of the controller or `emit` pass
  // through; fields already changed keep their values.
  void sample(MachineSnapshot& snapshot, std::chrono::steady_clock::time_point now,
              const MachineEmitter& emit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The GRBL-like status line of a parsed status report: state, MPos, WCO, FS,
// Ov and, when reported, TC; coordinates in millimetres with three decimals,
// as GRBL writes them ("MPos:12.000,6.000,0.000"). Only
// what is known in millimetres is shown: MPos and FS once a report was read
// in known report units (WPos instead of MPos while the work offset is not
// known), WCO once such a report carried it.
std::string compose_status_line(const GrblState& state);

}  // namespace plintera::driver
