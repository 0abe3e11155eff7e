// The checkpoint engine: saves a checkpoint of an interrupted job, restores
// the work coordinates saved with it, drives the machine back to the cut so
// the job can resume, and prunes expired task files.
//
// One operation runs at a time, as a queue of steps (send a command and wait
// for its reply, wait for a stable Idle machine, run a continuation) that
// `tick` advances without ever blocking. The service talks to the controller
// only through `CheckpointIo` and reports only through its sink; it owns no
// thread and takes no lock: every call comes from the one service-loop thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_storage.h"
#include "controller/cnc_controller.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace plintera::driver {

// The controller calls the service makes, in this order, and the runner of
// its work over whole files. Any of them may be empty in a service that never
// starts an operation (the clean-up object).
struct CheckpointIo {
  // Opens the controller's checkpoint mode; with true (a save) it also stops
  // streaming further job lines while the lines in flight complete.
  std::function<bool(bool during_job)> begin;
  // A consistent snapshot of the checkpoint channel.
  std::function<CheckpointChannel()> channel;
  // Writes one command whose replies the channel captures; false when the
  // channel cannot take a command now.
  std::function<bool(const std::string& line)> send;
  // Sends the realtime status request.
  std::function<void()> poll_status;
  // Closes the checkpoint mode (ends a job whose lines were not all sent).
  std::function<void()> end;
  // The prepared text of every line of the loaded program, in order, shared.
  std::function<std::shared_ptr<const ProgramText>()> queue;
  // Runs `work` on another thread and returns at once; false when it cannot
  // take it. `work` may touch only what it holds. Empty: the work runs
  // within the call that needs it.
  std::function<bool(std::function<void()> work)> offload;
};

// Receives every event: "progress", "checkpoint_not_required",
// "checkpoint_saved", "coordinates_restored", "entry_ready" and "error"
// ({"message": text}). Called from inside the service's calls.
using CheckpointSink = std::function<void(const std::string& kind, const nlohmann::json& payload)>;

// "checkpoint-current.json" in the per-user data folder (LOCALAPPDATA,
// XDG_DATA_HOME, HOME/.local/share, USERPROFILE; see platform/files.h).
// Creates nothing. Throws std::runtime_error "Cannot locate persistent
// checkpoint directory" when no base folder is known.
std::filesystem::path java_checkpoint_storage_path();
std::filesystem::path java_checkpoint_storage_path(const platform::EnvironmentLookup& environment);

class JavaCheckpointService {
 public:
  using TimePoint = platform::TimePoint;

  // Takes ownership of its arguments; nothing runs until an operation starts.
  JavaCheckpointService(CheckpointIo io, std::filesystem::path storage_path, CheckpointSink sink);
  // Destroys the members only: a running operation is neither finished nor
  // is the controller's checkpoint mode closed.
  ~JavaCheckpointService();
  JavaCheckpointService(const JavaCheckpointService&) = delete;
  JavaCheckpointService& operator=(const JavaCheckpointService&) = delete;

  // Advances the running operation by at most one step; no controller call
  // at all while none runs. Events reach the sink during this call.
  void tick(TimePoint now);

  // Starts a save of the running job (`metadata`: {"activeFileType",
  // "recoveryFiles": [{"fileType", "path", "fileSize"}], ...}; `settings`: the
  // request's options). Throws, with the job still running, the refusals of
  // checkpoint::check_save (`checked`: its result, obtained beforehand off
  // the loop; without it the check runs here), and std::runtime_error
  // "Cannot save checkpoint: no available active stream" while an operation
  // runs or when the controller refuses. Emits its first "progress" events
  // before it returns; ends with exactly one of "checkpoint_saved",
  // "checkpoint_not_required" or "error". The work over whole files after
  // the stop (the capture, the copies and the write) goes to io.offload.
  void save(const std::filesystem::path& program_path, nlohmann::json metadata, nlohmann::json settings,
            TimePoint now);
  void save(const std::filesystem::path& program_path, nlohmann::json metadata, nlohmann::json settings,
            TimePoint now, checkpoint::SaveCheck checked);

  // What a restore or an entry sends, worked out from the checkpoint and its
  // files before the machine is touched. Made by plan_restore and
  // plan_entry, which read whole files and may run on any thread.
  struct RestorePlan {
    nlohmann::json checkpoint;
    std::vector<std::string> commands;  // the coordinate restore
    checkpoint::Xyz stop{};
    bool inches = false;
    std::string units;
    double limit = 0.2;
    std::optional<std::string> read_command;  // the controller's coordinate read, when asked
    std::int32_t read_timeout = 0;
    checkpoint::Xyz cut{};
  };
  struct EntryPlan {
    std::vector<std::string> commands;
    // The entry switches a spindle on: the machine's laser mode ($32, read
    // with "$$" before anything moves) picks `laser_commands` instead.
    bool reads_laser_mode = false;
    std::vector<std::string> laser_commands;
    bool inches = false;
    // The first resumed line that moves in the motion an earlier line
    // selected, G1, G2 or G3 (0: none): the remainder must send it with
    // `restated_motion` in front, since the entry leaves another motion
    // selected (G0 before a laser in M3, which GRBL lights at rest in G1)
    // or none that GRBL can select without moving (G2, G3).
    std::uint64_t restated_line = 0;
    std::string restated_motion;
  };
  // Throws the messages of validate_files and checkpoint member errors.
  static std::shared_ptr<const RestorePlan> plan_restore(nlohmann::json checkpoint,
                                                         bool hardware_check_requested);
  // Throws the messages of validate_files, "Resume line outside safe
  // checkpoint range", the replay's and checkpoint member errors.
  static std::shared_ptr<const EntryPlan> plan_entry(const nlohmann::json& checkpoint, int resume_line);

  // Starts restoring the work coordinates saved with `checkpoint` on an idle
  // machine. Throws "Checkpoint operation is active", the messages of
  // plan_restore, "Machine must be idle to restore checkpoint coordinates".
  // Ends with "coordinates_restored" or "error".
  void restore(nlohmann::json checkpoint, nlohmann::json settings, bool hardware_check_requested,
               TimePoint now);
  void restore(const RestorePlan& plan, nlohmann::json settings, TimePoint now);

  // Starts driving the machine back to the cut for a resume at `resume_line`
  // (prepared lines counted from 1). Throws "Checkpoint operation is active",
  // the messages of plan_entry and "Machine must be idle before resume".
  // Ends with "entry_ready" or "error".
  void entry(nlohmann::json checkpoint, int resume_line, TimePoint now);
  void entry(const EntryPlan& plan, TimePoint now);

  // Deletes the checkpoint file (not the copies of its job files): true when
  // one was removed. Throws std::runtime_error "Checkpoint operation is
  // active" while an operation runs, std::filesystem::filesystem_error when
  // the removal fails.
  bool clear();

  // True from the start of an operation until its final event.
  bool active() const;

  // The stored checkpoint (files without "recoveryFiles" upgraded in memory),
  // or null when there is none. Never writes. A corrupt, oversized or too
  // deeply nested file throws an exception derived from std::exception.
  nlohmann::json load() const;

  // Returns when the job file and every recovery file still have the size
  // and SHA-256 the checkpoint records; throws "G-code file identity does
  // not match checkpoint" or "Recovery file identity mismatch" otherwise.
  void validate_files(const nlohmann::json& checkpoint) const;

  // Deletes the task files in `task_folder` older than 7 days that the stored
  // checkpoint does not reference; deletes nothing when it cannot tell which
  // files the checkpoint needs. Reports nothing and throws nothing.
  void clean_expired_task_files(const std::filesystem::path& task_folder) const;

  const std::filesystem::path& storage_path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
