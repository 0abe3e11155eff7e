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
#include <string>
#include <vector>

#include "controller/cnc_controller.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace plintera::driver {

// The six controller calls the service makes, in this order. Any of them may
// be empty in a service that never starts an operation (the clean-up object).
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
  // The prepared text of every line of the loaded program, in order.
  std::function<std::vector<std::string>()> queue;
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
  // request's options). Throws std::runtime_error "Cannot save checkpoint: no
  // available active stream" while an operation runs or when the controller
  // refuses. Emits its first "progress" events before it returns; ends with
  // exactly one of "checkpoint_saved", "checkpoint_not_required" or "error".
  void save(const std::filesystem::path& program_path, nlohmann::json metadata, nlohmann::json settings,
            TimePoint now);

  // Starts restoring the work coordinates saved with `checkpoint` on an idle
  // machine. Throws "Checkpoint operation is active", the messages of
  // validate_files, "Machine must be idle to restore checkpoint coordinates"
  // and checkpoint member errors. Ends with "coordinates_restored" or "error".
  void restore(nlohmann::json checkpoint, nlohmann::json settings, bool hardware_check_requested,
               TimePoint now);

  // Starts driving the machine back to the cut for a resume at `resume_line`
  // (prepared lines counted from 1). Throws "Checkpoint operation is active",
  // the messages of validate_files, "Resume line outside safe checkpoint
  // range", "Machine must be idle before resume" and checkpoint member
  // errors. Ends with "entry_ready" or "error".
  void entry(nlohmann::json checkpoint, int resume_line, TimePoint now);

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
