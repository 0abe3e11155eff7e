// The gateway's side of checkpoints: the five checkpoint actions, the
// answers to the checkpoint service's events, the delivery of a recovered
// job's files to the client that asked, and the start of the program's
// remainder as a new tracked job once the machine stands at the cut.
//
// The one stored checkpoint carries the user id and account key of the
// session that saved it; checking, clearing and recovering it are kept to
// that user (a checkpoint saved without them stays open to every user).
//
// Whatever reads a whole file (the checkpoint file, the job and its recovery
// files: their analysis, fingerprints, copies and the answers built from
// them) runs on the file worker, in the order each page asked, one page's
// work under a key of its own. Its result is taken on the loop, where the
// rules that depend on the gateway's state are checked again as they stand
// then: the page still open and its user the owner, no other checkpoint
// operation begun, the job to save still the one running, the stored
// checkpoint still the one read.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint_service.h"
#include "checkpoint/checkpoint_storage.h"
#include "diagnostics/serial_flight.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "gcode/prepared_program.h"
#include "platform/files.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;
using nlohmann::json;

constexpr const char* kHardwareKeys[] = {"hardwareReadCommand", "hardwareSaveCommand",
                                         "hardwareCoordinateToleranceMm", "hardwareCommandTimeoutS"};
// The service's own work (a save's capture and write) runs under this key;
// a page's under checkpoint_key.
constexpr const char* kServiceKey = "checkpoint";
constexpr const char* kBusy = "Checkpoint work is still running; wait for its answers";
// The answer to an operation a stop ended, or that a stop or a later
// machine request overtook before it began.
constexpr const char* kInterrupted = "Checkpoint interrupted by controller failure/disconnection";
// The answer to one the owner's own stop control (a pause, hold, cancel,
// soft reset or jog cancel) ended or overtook while the controller stayed
// connected.
constexpr const char* kOwnerStop = "Checkpoint interrupted by the owner's stop";

// Why a request a stop or a later control overtook does not begin.
const char* interruption(const Impl& impl, const Impl::MachineStamp& asked) {
  return impl.stopped_by_owner(asked) && impl.controller.connected() ? kOwnerStop : kInterrupted;
}

std::string checkpoint_key(std::uint64_t client) {
  return "checkpoint/" + std::to_string(client);
}

std::string active_type_of(const json& checkpoint) {
  const auto metadata = checkpoint.find("sessionMetadata");
  if (metadata == checkpoint.end() || !metadata->is_object()) return "gcode";
  return metadata->value("activeFileType", std::string("gcode"));
}

std::string file_name_of(const json& checkpoint) {
  return std::filesystem::path(checkpoint.at("originalFileName").get<std::string>()).filename().string();
}

// The stored checkpoint as read on the worker, with the stamp of its file so
// that the loop can tell whether it was replaced since.
struct Stored {
  json checkpoint;  // null: none stored
  std::optional<platform::FileStamp> stamp;
  std::string failure;  // the load failed
  Impl::CheckpointSaver saver;
};

Stored read_stored(const std::filesystem::path& storage) {
  Stored out;
  out.stamp = platform::file_stamp(storage);
  try {
    out.checkpoint = checkpoint::load_checkpoint(storage);
    out.saver = Impl::checkpoint_saver(out.checkpoint);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

// The checkpoint's resume line for a recovery: the saved one, or the one the
// request names, which must be whole and no later than the saved one.
std::int32_t resume_line_of(const json& checkpoint, const json& options) {
  const std::int64_t saved = checkpoint.at("resumeLine").get<std::int64_t>();
  std::int64_t line = saved;
  const auto requested = options.find("resumeLine");
  if (requested != options.end()) {
    // A line number is whole: 2.9 names no line, and is not taken for 2.
    if (requested->is_number_float()) {
      const double value = requested->get<double>();
      if (value != std::trunc(value) || std::fabs(value) > 2147483647.0) {
        throw std::logic_error("Resume line outside safe checkpoint range");
      }
    }
    line = requested->get<std::int64_t>();
  }
  if (line <= 0 || line > saved || line > checkpoint.at("totalPreparedLines").get<std::int64_t>()) {
    throw std::logic_error("Resume line outside safe checkpoint range");
  }
  return static_cast<std::int32_t>(line);
}

// The answer to "checkCheckpoint" as text, with "hasCheckpoint" as the
// machine may allow it and as it refuses it; the size of the data grows with
// the checkpoint, so both are made on the worker.
struct CheckAnswer {
  bool files_valid = false;
  std::string available;
  std::string unavailable;
};

CheckAnswer check_answer(const json& checkpoint) {
  json data = json::object();
  bool files_valid = true;
  try {
    checkpoint::validate_checkpoint_files(checkpoint);
  } catch (const std::exception& e) {
    files_valid = false;
    data["unavailableReason"] = e.what();
  }
  data["filesValid"] = files_valid;
  data["completedLine"] = checkpoint.at("completedLine");
  data["resumeLine"] = checkpoint.at("resumeLine");
  data["totalPreparedLines"] = checkpoint.at("totalPreparedLines");
  data["fileName"] = file_name_of(checkpoint);
  const std::string active = active_type_of(checkpoint);
  data["fileType"] = active;
  data["activeFileType"] = active;
  json types = json::array();
  const auto recovery = checkpoint.find("recoveryFiles");
  if (recovery != checkpoint.end() && recovery->is_array()) {
    for (const auto& entry : *recovery) types.push_back(entry.at("fileType"));
  }
  data["availableFileTypes"] = std::move(types);
  CheckAnswer out;
  out.files_valid = files_valid;
  data["hasCheckpoint"] = false;
  out.unavailable =
      serialize_message(api::response("success", "DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008", data));
  if (files_valid) {
    data["hasCheckpoint"] = true;
    out.available =
        serialize_message(api::response("success", "DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008", data));
  }
  return out;
}

// The files of a recovery, as the checkpoint names them, checked and read.
std::vector<Impl::RecoveredFile> read_recovery(const json& checkpoint) {
  checkpoint::validate_checkpoint_files(checkpoint);
  std::vector<Impl::RecoveredFile> out;
  const json& entries = checkpoint.at("recoveryFiles");
  if (!entries.is_array()) return out;
  for (const json& entry : entries) {
    if (!entry.is_object()) throw std::invalid_argument("Recovery file entry must be an object");
    Impl::RecoveredFile file;
    file.path = entry.at("path").get<std::string>();
    file.type = entry.at("fileType").get<std::string>();
    // Only a regular file (no link followed) of the recorded size, within
    // the limit a save admits, is read and sent.
    const std::uint64_t size = entry.at("fileSize").get<std::uint64_t>();
    file.bytes = std::make_shared<std::string>(checkpoint::read_recovery_file(file.path, size));
    validate_gcode(*file.bytes, kGrblReceiveWindow);
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

JavaCheckpointService& Impl::checkpoints() {
  if (checkpoint_service) return *checkpoint_service;
  if (controller.native() == nullptr) throw std::logic_error("Checkpoint requires the production controller");
  // Every call looks the serial controller up again.
  CheckpointIo io;
  io.begin = [this](bool during_job) {
    CncController* native = controller.native();
    return native != nullptr && native->BeginCheckpoint(during_job);
  };
  io.channel = [this] {
    CncController* native = controller.native();
    return native != nullptr ? native->GetCheckpointChannel() : CheckpointChannel{};
  };
  io.send = [this](const std::string& line) {
    CncController* native = controller.native();
    return native != nullptr && native->SendCheckpointCommand(line);
  };
  io.poll_status = [this] {
    if (CncController* native = controller.native()) native->SendRealtimeCmd('?');
  };
  io.end = [this] {
    if (CncController* native = controller.native()) native->EndCheckpoint();
  };
  io.queue = [this]() -> std::shared_ptr<const ProgramText> {
    CncController* native = controller.native();
    return native != nullptr ? native->GetProgramText() : nullptr;
  };
  // The service waits for its work without a finish step of its own.
  io.offload = [this](std::function<void()> work) {
    return batch_work.submit(kServiceKey, 0, [work = std::move(work)](const std::atomic<bool>&) {
      work();
      return FileWorker::Finish([] {});
    });
  };
  checkpoint_service = std::make_shared<JavaCheckpointService>(
      std::move(io), checkpoint_file,
      [this](const std::string& kind, const json& payload) { checkpoint_result(kind, payload); });
  return *checkpoint_service;
}

bool Impl::checkpoint_active() const {
  return checkpoint_service && checkpoint_service->active();
}

bool Impl::checkpoint_entry_running() const {
  return checkpoint_active() && checkpoint_action == "carve";
}

bool Impl::checkpoint_held_by(const std::string& scope) const {
  return checkpoint_active() && checkpoint_scope == scope;
}

Impl::CheckpointSaver Impl::checkpoint_saver(const json& checkpoint) {
  CheckpointSaver saver;
  if (!checkpoint.is_object()) return saver;
  const auto metadata = checkpoint.find("sessionMetadata");
  if (metadata == checkpoint.end() || !metadata->is_object()) return saver;
  const auto user = metadata->find("userId");
  const auto account = metadata->find("accountKey");
  if (user == metadata->end() && account == metadata->end()) return saver;
  const auto text = [&](json::const_iterator it) {
    return it != metadata->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  saver.recorded = true;
  saver.user_id = text(user);
  saver.account_key = text(account);
  return saver;
}

void Impl::require_checkpoint_user(const Session& session, const CheckpointSaver& saver) {
  if (!saver.recorded) return;
  if (saver.user_id != session.user_id || saver.account_key != session.account_key) {
    throw std::logic_error("Checkpoint belongs to another user");
  }
}

void Impl::require_checkpoint_access(std::uint64_t client, const std::string& action) {
  if (action == "checkCheckpoint" || action == "clearCheckpoint") {
    const Session& session = registered(client);
    if (!owner.empty() && owner != session.user_id) throw std::logic_error("Device is owned by another user");
  } else {
    require_owner(client);
  }
}

void Impl::checkpoint_work(std::uint64_t client, std::function<std::function<void()>()> work) {
  const bool queued = batch_work.submit(
      checkpoint_key(client), 0,
      [work = std::move(work)](const std::atomic<bool>&) { return FileWorker::Finish(work()); });
  if (!queued) throw std::length_error(kBusy);
}

void Impl::checkpoint_request(std::uint64_t client, const std::string& action, const json& request,
                              TimePoint now) {
  require_checkpoint_access(client, action);
  Session& session = sessions.at(client);
  JavaCheckpointService& service = checkpoints();

  json options = json::object();
  if (request.is_object()) {
    const auto data = request.find("data");
    if (data != request.end()) {
      if (!data->is_object()) throw std::invalid_argument("Checkpoint data must be an object");
      options = *data;
    }
  }

  // The answer to a request whose result is taken on the loop; a page that
  // has gone gets none.
  const api::ActionSpec row = api::spec(action);
  const auto answer_failure = [this, client, row](const std::string& message) {
    if (sessions.count(client)) error(client, row.type, row.error_code, message);
  };
  const std::filesystem::path storage = checkpoint_file;

  if (action == "checkCheckpoint") {
    checkpoint_work(client, [this, client, request = json(request), storage, answer_failure] {
      auto stored = std::make_shared<Stored>(read_stored(storage));
      auto answer = std::make_shared<CheckAnswer>();
      const std::string load_failure = stored->failure;
      std::string failure;
      if (load_failure.empty() && !stored->checkpoint.is_null()) {
        try {
          *answer = check_answer(stored->checkpoint);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      const bool none = load_failure.empty() && stored->checkpoint.is_null();
      const std::optional<platform::FileStamp> stamp = stored->stamp;
      const CheckpointSaver saver = stored->saver;
      // The checkpoint itself goes on the worker: only the answer comes back.
      stored.reset();
      return std::function<void()>([this, client, request, none, stamp, saver, answer, load_failure, failure,
                                    answer_failure, storage] {
        const auto found = sessions.find(client);
        if (found == sessions.end()) return;
        if (platform::file_stamp(storage) != stamp) {
          redo_checkpoint_request(client, "checkCheckpoint", request);
          return;
        }
        try {
          require_checkpoint_access(client, "checkCheckpoint");
          if (!load_failure.empty()) throw std::runtime_error(load_failure);
          if (none) {
            send(client, api::response("success", "DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008",
                                       json{{"hasCheckpoint", false}}));
            return;
          }
          require_checkpoint_user(found->second, saver);
          if (!failure.empty()) throw std::runtime_error(failure);
          const auto& status = controller.snapshot().status;
          const bool ready = answer->files_valid && !checkpoint_active() && controller.connected() &&
                             status && status->state == "Idle";
          send_raw(client, ready ? answer->available : answer->unavailable);
        } catch (const std::exception& e) {
          answer_failure(e.what());
        }
      });
    });
    return;
  }

  if (service.active()) {
    if (action == "saveCheckpoint" && checkpoint_action == "saveCheckpoint" && checkpoint_client == client) {
      return;
    }
    throw std::logic_error("Checkpoint operation is already active");
  }

  if (action == "clearCheckpoint") {
    checkpoint_work(client, [this, client, request = json(request), storage, answer_failure] {
      // A checkpoint that cannot be read names no saver and may be cleared.
      const Stored stored = read_stored(storage);
      const CheckpointSaver saver = stored.saver;
      const std::optional<platform::FileStamp> stamp = stored.stamp;
      return std::function<void()>([this, client, request, saver, stamp, storage, answer_failure] {
        const auto found = sessions.find(client);
        if (found == sessions.end()) return;
        if (platform::file_stamp(storage) != stamp) {
          redo_checkpoint_request(client, "clearCheckpoint", request);
          return;
        }
        try {
          require_checkpoint_access(client, "clearCheckpoint");
          if (checkpoint_active()) throw std::logic_error("Checkpoint operation is already active");
          require_checkpoint_user(found->second, saver);
          checkpoints().clear();
          send(client, api::response("success", "DEVICE_CONTROL_CLEAR_CHECKPOINT", "23300011", nullptr));
        } catch (const std::exception& e) {
          answer_failure(e.what());
        }
      });
    });
    return;
  }

  if (action == "saveCheckpoint") {
    if (!job || !job->running || !loaded_program) throw std::logic_error("No active carving stream");
    const auto active_it = active_file_types.find(session.scope);
    const std::string active =
        active_it != active_file_types.end() ? active_it->second : std::string("gcode");
    std::vector<std::string> types = {"roughing", "finishing"};
    if (active != "roughing" && active != "finishing") types.push_back(active);
    json recovery = json::array();
    const auto scope_files = files.find(session.scope);
    for (const std::string& type : types) {
      if (scope_files == files.end()) break;
      const auto file = scope_files->second.find(type);
      if (file == scope_files->second.end()) continue;
      recovery.push_back(
          json{{"fileType", type}, {"path", file->second.path.string()}, {"fileSize", file->second.size}});
    }
    json seed{{"activeFileType", active},
              {"recoveryFiles", recovery},
              {"userId", session.user_id},
              {"accountKey", session.account_key}};
    for (const char* key : kHardwareKeys) {
      const auto value = options.find(key);
      if (value != options.end()) seed[key] = *value;
    }
    // A job file above the recovery limit is refused before anything is read.
    checkpoint::check_recovery_sizes(recovery);
    // The loaded lines, shared as the controller holds them: the worker
    // compares them with the program without a copy.
    CncController* native = controller.native();
    std::shared_ptr<const ProgramText> stream = native != nullptr ? native->GetProgramText() : nullptr;
    const std::filesystem::path program = *loaded_program;
    const std::string task = job->task_id;
    checkpoint_work(
        client, [this, client, program, task, stream = std::move(stream), recovery = std::move(recovery),
                 seed = std::move(seed), options, answer_failure]() mutable {
          auto checked = std::make_shared<checkpoint::SaveCheck>();
          std::string failure;
          try {
            *checked = checkpoint::check_save(program, stream.get(), std::move(recovery));
          } catch (const std::exception& e) {
            failure = e.what();
          }
          stream.reset();
          return std::function<void()>(
              [this, client, program, task, checked, failure, seed, options, answer_failure] {
                if (!sessions.count(client)) return;
                try {
                  take_save_check(client, program, task, failure, seed, options, std::move(*checked));
                } catch (const std::exception& e) {
                  answer_failure(e.what());
                }
              });
        });
    (void)now;
    return;
  }

  // "recoverCheckpoint" and "restoreCheckpointCoordinates".
  const bool recover = action == "recoverCheckpoint";
  const MachineStamp asked = machine_stamp();
  checkpoint_work(client, [this, client, action, request = json(request), options, recover, storage,
                           answer_failure, asked] {
    Stored stored = read_stored(storage);
    std::shared_ptr<const JavaCheckpointService::RestorePlan> plan;
    std::int32_t line = 0;
    const std::string load_failure = stored.failure;
    const bool none = load_failure.empty() && stored.checkpoint.is_null();
    std::string failure;
    if (load_failure.empty() && !none) {
      try {
        if (recover) line = resume_line_of(stored.checkpoint, options);
        plan = JavaCheckpointService::plan_restore(std::move(stored.checkpoint), recover);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    return std::function<void()>([this, client, action, request, options, stamp = stored.stamp,
                                  saver = stored.saver, plan, line, none, load_failure, failure, storage,
                                  answer_failure, asked] {
      --checkpoint_reads;
      const auto found = sessions.find(client);
      if (found == sessions.end()) return;
      // A stop, or a later control of the machine, while the checkpoint was
      // read: the restore it asked for would write after it.
      if (overtaken(asked)) {
        answer_failure(interruption(*this, asked));
        return;
      }
      if (platform::file_stamp(storage) != stamp) {
        redo_checkpoint_request(client, action, request);
        return;
      }
      try {
        require_checkpoint_access(client, action);
        if (checkpoint_active()) throw std::logic_error("Checkpoint operation is already active");
        if (!load_failure.empty()) throw std::runtime_error(load_failure);
        if (none) throw std::logic_error("No checkpoint found");
        require_checkpoint_user(found->second, saver);
        if (!failure.empty()) throw std::runtime_error(failure);
        checkpoint_client = client;
        checkpoint_action = action;
        checkpoint_stamp = machine_stamp();
        checkpoint_scope = found->second.scope;
        checkpoint_time = last_machine_tick;
        checkpoint_loaded = plan->checkpoint;
        checkpoint_resume_line = line;
        checkpoints().restore(*plan, options, last_machine_tick);
      } catch (const std::exception& e) {
        answer_failure(e.what());
      }
    });
  });
  ++checkpoint_reads;
}

void Impl::redo_checkpoint_request(std::uint64_t client, const std::string& action, const json& request) {
  // The stored checkpoint changed while it was read: the request is asked
  // again, of the checkpoint as it stands now.
  try {
    checkpoint_request(client, action, request, last_machine_tick);
  } catch (const std::exception& e) {
    const api::ActionSpec row = api::spec(action);
    error(client, row.type, row.error_code, e.what());
  }
}

void Impl::take_save_check(std::uint64_t client, const std::filesystem::path& program,
                           const std::string& task, const std::string& failure, json seed, json options,
                           checkpoint::SaveCheck checked) {
  require_owner(client);
  JavaCheckpointService& service = checkpoints();
  if (service.active()) {
    if (checkpoint_action == "saveCheckpoint" && checkpoint_client == client) return;
    throw std::logic_error("Checkpoint operation is already active");
  }
  // The job checked is the one still running: none ended or began meanwhile.
  if (!job || !job->running || !loaded_program || *loaded_program != program || job->task_id != task) {
    throw std::logic_error("No active carving stream");
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  checkpoint_client = client;
  checkpoint_action = "saveCheckpoint";
  checkpoint_stamp = machine_stamp();
  checkpoint_scope = sessions.at(client).scope;
  checkpoint_time = last_machine_tick;
  checkpoint_loaded = nullptr;
  checkpoint_resume_line = 0;
  service.save(program, std::move(seed), std::move(options), last_machine_tick, std::move(checked));
}

void Impl::resume_checkpoint_job(std::uint64_t client, const std::string& reference, TimePoint now) {
  Session& session = sessions.at(client);
  // The program is read and replayed up to the resume line on the worker;
  // the machine is driven back to the cut once that is done.
  const json checkpoint = session.resume_checkpoint;
  const std::int32_t line = session.resume_line;
  // Everything that happens to the machine from here on until the remainder
  // starts is measured against this stamp (see MachineStamp).
  const MachineStamp asked = machine_stamp();
  checkpoint_work(client, [this, client, checkpoint, line, reference, asked] {
    std::shared_ptr<const JavaCheckpointService::EntryPlan> plan;
    std::string failure;
    try {
      plan = JavaCheckpointService::plan_entry(checkpoint, line);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return std::function<void()>([this, client, checkpoint, line, reference, asked, plan, failure] {
      --checkpoint_reads;
      const auto found = sessions.find(client);
      if (found == sessions.end()) return;
      try {
        Session& armed = found->second;
        // A stop, a cancel or another control of the machine came while the
        // entry was planned: the move back to the cut would undo it.
        if (overtaken(asked)) throw std::logic_error(interruption(*this, asked));
        require_owner(client);
        if (job && job->running) throw std::logic_error("A machining task is already active");
        // The session was armed again, or its resume taken, meanwhile.
        if (armed.resume_line != line || armed.resume_checkpoint != checkpoint) {
          throw std::logic_error("Checkpoint resume changed; recover the checkpoint again");
        }
        if (checkpoint_active()) throw std::logic_error("Checkpoint operation is already active");
        if (!failure.empty()) throw std::runtime_error(failure);
        checkpoint_client = client;
        checkpoint_action = "carve";
        checkpoint_stamp = machine_stamp();
        checkpoint_scope = armed.scope;
        checkpoint_time = last_machine_tick;
        checkpoint_client_ref = reference;
        resume_asked = asked;
        resume_restated = MotionRestatement{};
        if (plan->restated_line > 0) {
          resume_restated.index = static_cast<std::int32_t>(plan->restated_line - 1);
          resume_restated.motion = plan->restated_motion;
        }
        checkpoints().entry(*plan, last_machine_tick);
      } catch (const std::exception& e) {
        const api::ActionSpec row = api::spec("carve");
        error(client, row.type, row.error_code, e.what());
      }
    });
  });
  ++checkpoint_reads;
  (void)now;
}

bool Impl::withdraw_checkpoint_work(TimePoint now) {
  // A machine standing at the cut for a remainder has the spindle the move
  // back started: the reset stops it.
  if ((checkpoint_active() && checkpoint_action != "saveCheckpoint") || remainder_reading) {
    return machine_controls.soft_reset(now);
  }
  return checkpoint_reads > 0;
}

bool Impl::checkpoint_reads_pending() const {
  return checkpoint_reads > 0;
}

bool Impl::resume_entry_pending() const {
  return checkpoint_entry_running() || remainder_reading;
}

void Impl::halt_resume_entry(TimePoint now) {
  if (!machine_controls.realtime('!', now))
    throw std::logic_error("Machine cannot pause in its current state");
  if (!entry_halted_at) entry_halted_at = now;
}

void Impl::hold_checkpoint_operation(unsigned char byte, TimePoint now) {
  if (!machine_controls.realtime(byte, now))
    throw std::logic_error("Machine cannot pause in its current state");
}

bool Impl::checkpoint_held() const {
  const auto& status = controller.snapshot().status;
  return checkpoint_active() && status && status->state.rfind("Hold", 0) == 0;
}

bool Impl::resume_checkpoint_operation(TimePoint now) {
  const auto& status = controller.snapshot().status;
  const bool held = status && (status->state.rfind("Hold", 0) == 0 || status->state.rfind("Door", 0) == 0);
  return held && machine_controls.realtime('~', now);
}

void Impl::tick_checkpoint(TimePoint now) {
  if (entry_halted_at) {
    // GRBL reports "Hold:0" once the hold has brought the motion to rest
    // (at once when nothing moved). A reset before that would stop the
    // steppers mid-move and lose the position; the service is not stepped
    // meanwhile, so no line of it follows the hold.
    constexpr auto kEntryHaltLimit = std::chrono::seconds(10);
    const auto& status = controller.snapshot().status;
    const bool rests = !controller.connected() || (status && status->state == "Hold:0");
    if (!rests && now - *entry_halted_at < kEntryHaltLimit) return;
    entry_halted_at.reset();
    if (controller.connected()) machine_controls.soft_reset(now);
  }
  if (checkpoint_service) checkpoint_service->tick(now);
}

void Impl::resume_page_closed(TimePoint now) {
  try {
    halt_resume_entry(now);
  } catch (const std::exception&) {
    // Not connected: the resume ends with the link.
  }
  const api::ActionSpec row = api::spec("carve");
  publish(api::response("error", row.type, row.error_code,
                        json{{"message", "Resume client disconnected before streaming"}}),
          owner);
}

void Impl::checkpoint_result(const std::string& kind, const json& payload) {
  const api::ActionSpec row = api::spec(checkpoint_action);
  const std::uint64_t client = checkpoint_client;
  if (kind == "progress") {
    send(client, api::response("event", row.type, "23340002", payload));
    return;
  }
  if (checkpoint_action == "saveCheckpoint" && kind != "checkpoint_not_required") {
    if (job) {
      job->final_progress = progress_data(checkpoint_time);
      job->running = false;
    }
    controller.checkpoint_finished(checkpoint_time);
  }
  if (kind == "error") {
    // The service knows that a hold, a reset or a broken rest ended it, not
    // whose: one the owner stopped, on a link that stayed up, is answered
    // as the owner's stop.
    json answer = payload;
    const auto message = answer.find("message");
    if (stopped_by_owner(checkpoint_stamp) && controller.connected() && message != answer.end() &&
        message->is_string()) {
      std::string text = message->get<std::string>();
      if (text.rfind(kInterrupted, 0) == 0) {
        text.replace(0, std::string_view(kInterrupted).size(), kOwnerStop);
        *message = text;
      }
    }
    send(client, api::response("error", row.type, row.error_code, answer));
    return;
  }
  try {
    if (kind == "coordinates_restored" && checkpoint_action == "recoverCheckpoint") {
      if (!sessions.count(client)) return;
      deliver_recovery(payload);
      return;
    }
    if (kind == "entry_ready") {
      start_remainder();
      return;
    }
  } catch (const std::exception& e) {
    error(client, row.type, row.error_code, e.what());
    return;
  }
  send(client, api::response("success", row.type, row.success_code, payload));
}

void Impl::deliver_recovery(json payload) {
  // The files are checked and read on the worker; they are stored, sent and
  // the session armed when that is done.
  const std::uint64_t client = checkpoint_client;
  const std::string scope = checkpoint_scope;
  const std::int32_t line = checkpoint_resume_line;
  const std::uint64_t stamp = next_file_change();
  auto checkpoint = std::make_shared<const json>(checkpoint_loaded);
  checkpoint_work(client,
                  [this, client, scope, line, stamp, checkpoint, payload = std::move(payload)]() mutable {
                    auto recovered = std::make_shared<std::vector<RecoveredFile>>();
                    std::string failure;
                    try {
                      *recovered = read_recovery(*checkpoint);
                    } catch (const std::exception& e) {
                      failure = e.what();
                    }
                    return std::function<void()>([this, client, scope, line, stamp, checkpoint, recovered,
                                                  failure, payload = std::move(payload)]() mutable {
                      const api::ActionSpec row = api::spec("recoverCheckpoint");
                      if (!sessions.count(client)) return;
                      try {
                        if (!failure.empty()) throw std::runtime_error(failure);
                        send(client, api::response("success", row.type, row.success_code,
                                                   take_recovery(client, scope, line, stamp, *checkpoint,
                                                                 std::move(*recovered), std::move(payload))));
                      } catch (const std::exception& e) {
                        error(client, row.type, row.error_code, e.what());
                      }
                    });
                  });
}

json Impl::take_recovery(std::uint64_t client, const std::string& scope, std::int32_t line,
                         std::uint64_t stamp, const json& checkpoint, std::vector<RecoveredFile> recovered,
                         json payload) {
  const std::string active = active_type_of(checkpoint);
  const std::string file_id = "resume_" + std::to_string(++task_counter);
  // Task files a later request stored stay: they are newer than the
  // recovery, as they would be had it been taken first.
  const bool newer = files_changed_after(scope, stamp);
  json types = json::array();
  for (RecoveredFile& entry : recovered) {
    File file;
    file.path = entry.path;
    file.size = entry.bytes->size();
    file.file_type = entry.type;
    file.source = "checkpoint";
    file.body = std::move(entry.bytes);
    std::string head;
    head.push_back(static_cast<char>(file_id.size()));
    head += file_id;
    head.push_back(static_cast<char>(entry.type == "finishing" ? 2 : 1));
    types.push_back(entry.type);
    if (newer) {
      send_file(client, std::move(head), file);
      continue;
    }
    note_files_changed(scope, stamp);
    const File& stored = files[scope][entry.type] = std::move(file);
    send_file(client, std::move(head), stored);
  }
  if (closed.count(client)) throw std::runtime_error("Checkpoint file delivery failed");
  if (!newer) active_file_types[scope] = active;
  Session& session = sessions.at(client);
  session.resume_checkpoint = checkpoint;
  session.resume_line = line;
  payload["fileId"] = file_id;
  payload["ackLine"] = line - 1;
  payload["resumeLine"] = line;
  payload["fileType"] = active;
  payload["activeFileType"] = active;
  payload["availableFileTypes"] = std::move(types);
  return payload;
}

void Impl::start_remainder() {
  // The files are checked again on the worker; the remainder starts when
  // that is done, if the session is still armed and no job began meanwhile.
  const std::uint64_t client = checkpoint_client;
  const auto found = sessions.find(client);
  if (found == sessions.end()) throw std::runtime_error("Resume client disconnected before streaming");
  const json checkpoint = found->second.resume_checkpoint;
  const std::string reference = std::exchange(checkpoint_client_ref, std::string());
  const TimePoint now = checkpoint_time;
  // A stop or a control of the machine since the carve was asked (while the
  // files are checked and the program loads, too) stops the remainder.
  const MachineStamp asked = resume_asked;
  checkpoint_work(client, [this, client, checkpoint, reference, now, asked] {
    std::string failure;
    // The program is read here too: read on the loop, 100 MiB would hold it
    // for seconds.
    std::shared_ptr<CncController::ReadProgram> program;
    try {
      checkpoint::validate_checkpoint_files(checkpoint);
      const std::filesystem::path path(checkpoint.at("originalFileName").get<std::string>());
      serial_flight::archive_program(path);
      program = CncController::ReadGCode(path.string());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return std::function<void()>(
        [this, client, checkpoint, reference, now, asked, failure, program]() mutable {
          --checkpoint_reads;
          remainder_reading = false;
          // A program the remainder does not take is let go on the worker.
          struct Release {
            Impl& impl;
            std::shared_ptr<CncController::ReadProgram>& program;
            ~Release() {
              if (program) impl.batch_work.release([left = std::move(program)]() mutable { left.reset(); });
            }
          } release{*this, program};
          const api::ActionSpec row = api::spec("carve");
          try {
            const auto session = sessions.find(client);
            if (session == sessions.end())
              throw std::runtime_error("Resume client disconnected before streaming");
            if (overtaken(asked)) throw std::logic_error(interruption(*this, asked));
            require_owner(client);
            if (!failure.empty()) throw std::runtime_error(failure);
            if (job && job->running) throw std::logic_error("A machining task is already active");
            if (session->second.resume_checkpoint != checkpoint || session->second.resume_line < 1) {
              throw std::runtime_error("Cannot start checkpoint remainder");
            }
            send(client, api::response("success", row.type, row.success_code,
                                       start_armed_remainder(client, reference, now, asked, program)));
          } catch (const std::exception& e) {
            if (sessions.count(client)) error(client, row.type, row.error_code, e.what());
          }
        });
  });
  ++checkpoint_reads;
  remainder_reading = true;
}

json Impl::start_armed_remainder(std::uint64_t client, std::string reference, TimePoint now,
                                 const MachineStamp& asked,
                                 std::shared_ptr<CncController::ReadProgram>& read) {
  Session& session = sessions.at(client);
  const std::filesystem::path program(session.resume_checkpoint.at("originalFileName").get<std::string>());
  if (!read || !machine_controls.load_program_file(program, std::move(read)) ||
      !controller.start_loaded_program(now, session.resume_line - 1, asked.stops, resume_restated)) {
    throw std::runtime_error("Cannot start checkpoint remainder");
  }
  loaded_program = program;
  const std::string active = active_type_of(session.resume_checkpoint);
  Job next;
  next.owner = session.user_id;
  next.task_id = "task-" + std::to_string(++task_counter);
  next.file_type = active;
  next.executed_file_type = active;
  next.file_name = program.filename().string();
  next.started_at = now;
  next.running = true;
  next.checkpoint = session.resume_checkpoint;
  next.source = "checkpoint";
  next.client_ref = std::move(reference);
  job = std::move(next);
  session.resume_checkpoint = nullptr;
  session.resume_line = 0;
  json data = job_identity(*job);
  data["requestedFileType"] = active;
  data["userId"] = job->owner;
  data["videoRecordingStarted"] = false;
  data["realTimeMonitorStarted"] = false;
  return data;
}

void Impl::clear_resumed_checkpoint(json resumed, const std::string& owner_id) {
  const auto failed = [this, owner_id](const std::string& message) {
    publish(api::response("error", "MACHINE_MESSAGE_INFO", "22050010",
                          json{{"message", "Completed checkpoint cleanup failed: " + message}}),
            owner_id);
  };
  try {
    checkpoints();
    const std::filesystem::path storage = checkpoint_file;
    const bool queued = batch_work.submit(
        kServiceKey, 0, [this, storage, resumed = std::move(resumed), failed](const std::atomic<bool>&) {
          const Stored stored = read_stored(storage);
          const bool same = stored.failure.empty() && stored.checkpoint == resumed;
          return FileWorker::Finish(
              [this, storage, stamp = stored.stamp, failure = stored.failure, same, failed] {
                if (!failure.empty()) {
                  failed(failure);
                  return;
                }
                // A checkpoint saved or cleared meanwhile is not the one resumed.
                if (!same || checkpoint_active() || platform::file_stamp(storage) != stamp) return;
                try {
                  checkpoints().clear();
                } catch (const std::exception& e) {
                  failed(e.what());
                }
              });
        });
    if (!queued) failed(kBusy);
  } catch (const std::exception& e) {
    failed(e.what());
  }
}

}  // namespace plintera::driver
