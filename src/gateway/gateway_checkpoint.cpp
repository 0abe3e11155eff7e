// The gateway's side of checkpoints: the five checkpoint actions, the
// answers to the checkpoint service's events, the delivery of a recovered
// job's files to the client that asked, and the start of the program's
// remainder as a new tracked job once the machine stands at the cut.
//
// The one stored checkpoint carries the user id and account key of the
// session that saved it; checking, clearing and recovering it are kept to
// that user (a checkpoint saved without them stays open to every user).
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint_service.h"
#include "checkpoint/checkpoint_storage.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "gcode/prepared_program.h"

namespace plintera::driver {

namespace {

constexpr const char* kHardwareKeys[] = {"hardwareReadCommand", "hardwareSaveCommand",
                                         "hardwareCoordinateToleranceMm", "hardwareCommandTimeoutS"};

std::string active_type_of(const nlohmann::json& checkpoint) {
  const auto metadata = checkpoint.find("sessionMetadata");
  if (metadata == checkpoint.end() || !metadata->is_object()) return "gcode";
  return metadata->value("activeFileType", std::string("gcode"));
}

std::string file_name_of(const nlohmann::json& checkpoint) {
  return std::filesystem::path(checkpoint.at("originalFileName").get<std::string>()).filename().string();
}

}  // namespace

JavaCheckpointService& DriverWebSocketGateway::Impl::checkpoints() {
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
  io.queue = [this] {
    std::vector<std::string> lines;
    if (CncController* native = controller.native()) {
      for (const GCodeCommand& command : native->GetQueue()) lines.push_back(command.command);
    }
    return lines;
  };
  checkpoint_service = std::make_shared<JavaCheckpointService>(
      std::move(io), checkpoint_file,
      [this](const std::string& kind, const nlohmann::json& payload) { checkpoint_result(kind, payload); });
  return *checkpoint_service;
}

bool DriverWebSocketGateway::Impl::checkpoint_active() const {
  return checkpoint_service && checkpoint_service->active();
}

bool DriverWebSocketGateway::Impl::checkpoint_held_by(const std::string& scope) const {
  return checkpoint_active() && checkpoint_scope == scope;
}

void DriverWebSocketGateway::Impl::require_checkpoint_user(const Session& session,
                                                           const nlohmann::json& checkpoint) {
  const auto metadata = checkpoint.find("sessionMetadata");
  if (metadata == checkpoint.end() || !metadata->is_object()) return;
  const auto user = metadata->find("userId");
  const auto account = metadata->find("accountKey");
  if (user == metadata->end() && account == metadata->end()) return;
  const auto text = [&](nlohmann::json::const_iterator it) {
    return it != metadata->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text(user) != session.user_id || text(account) != session.account_key) {
    throw std::logic_error("Checkpoint belongs to another user");
  }
}

void DriverWebSocketGateway::Impl::checkpoint_request(std::uint64_t client, const std::string& action,
                                                      const nlohmann::json& request, TimePoint now) {
  const bool inspecting = action == "checkCheckpoint" || action == "clearCheckpoint";
  if (inspecting) {
    const Session& session = registered(client);
    if (!owner.empty() && owner != session.user_id) throw std::logic_error("Device is owned by another user");
  } else {
    require_owner(client);
  }
  Session& session = sessions.at(client);
  JavaCheckpointService& service = checkpoints();

  nlohmann::json options = nlohmann::json::object();
  if (request.is_object()) {
    const auto data = request.find("data");
    if (data != request.end()) {
      if (!data->is_object()) throw std::invalid_argument("Checkpoint data must be an object");
      options = *data;
    }
  }

  if (action == "checkCheckpoint") {
    const nlohmann::json checkpoint = service.load();
    if (checkpoint.is_null()) {
      send(client, api::response("success", "DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008",
                                 nlohmann::json{{"hasCheckpoint", false}}));
      return;
    }
    require_checkpoint_user(session, checkpoint);
    nlohmann::json data = nlohmann::json::object();
    bool files_valid = true;
    try {
      service.validate_files(checkpoint);
    } catch (const std::exception& e) {
      files_valid = false;
      data["unavailableReason"] = e.what();
    }
    const auto& status = controller.snapshot().status;
    data["filesValid"] = files_valid;
    data["hasCheckpoint"] =
        files_valid && !service.active() && controller.connected() && status && status->state == "Idle";
    data["completedLine"] = checkpoint.at("completedLine");
    data["resumeLine"] = checkpoint.at("resumeLine");
    data["totalPreparedLines"] = checkpoint.at("totalPreparedLines");
    data["fileName"] = file_name_of(checkpoint);
    const std::string active = active_type_of(checkpoint);
    data["fileType"] = active;
    data["activeFileType"] = active;
    nlohmann::json types = nlohmann::json::array();
    const auto recovery = checkpoint.find("recoveryFiles");
    if (recovery != checkpoint.end() && recovery->is_array()) {
      for (const auto& entry : *recovery) types.push_back(entry.at("fileType"));
    }
    data["availableFileTypes"] = std::move(types);
    send(client, api::response("success", "DEVICE_CONTROL_CHECK_CHECKPOINT", "23300008", std::move(data)));
    return;
  }

  if (service.active()) {
    if (action == "saveCheckpoint" && checkpoint_action == "saveCheckpoint" && checkpoint_client == client) {
      return;
    }
    throw std::logic_error("Checkpoint operation is already active");
  }

  if (action == "clearCheckpoint") {
    // A checkpoint that cannot be read names no saver and may be cleared.
    nlohmann::json stored;
    try {
      stored = service.load();
    } catch (const std::exception&) {
    }
    if (!stored.is_null()) require_checkpoint_user(session, stored);
    service.clear();
    send(client, api::response("success", "DEVICE_CONTROL_CLEAR_CHECKPOINT", "23300011", nullptr));
    return;
  }

  checkpoint_client = client;
  checkpoint_action = action;
  checkpoint_scope = session.scope;
  checkpoint_time = now;
  checkpoint_loaded = nullptr;
  checkpoint_resume_line = 0;

  if (action == "saveCheckpoint") {
    if (!job || !job->running || !loaded_program) throw std::logic_error("No active carving stream");
    const auto active_it = active_file_types.find(session.scope);
    const std::string active =
        active_it != active_file_types.end() ? active_it->second : std::string("gcode");
    std::vector<std::string> types = {"roughing", "finishing"};
    if (active != "roughing" && active != "finishing") types.push_back(active);
    nlohmann::json recovery = nlohmann::json::array();
    const auto scope_files = files.find(session.scope);
    for (const std::string& type : types) {
      if (scope_files == files.end()) break;
      const auto file = scope_files->second.find(type);
      if (file == scope_files->second.end()) continue;
      recovery.push_back(nlohmann::json{
          {"fileType", type}, {"path", file->second.path.string()}, {"fileSize", file->second.size}});
    }
    nlohmann::json seed{{"activeFileType", active},
                        {"recoveryFiles", std::move(recovery)},
                        {"userId", session.user_id},
                        {"accountKey", session.account_key}};
    for (const char* key : kHardwareKeys) {
      const auto value = options.find(key);
      if (value != options.end()) seed[key] = *value;
    }
    service.save(*loaded_program, std::move(seed), options, now);
    return;
  }

  // "recoverCheckpoint" and "restoreCheckpointCoordinates".
  nlohmann::json checkpoint = service.load();
  if (checkpoint.is_null()) throw std::logic_error("No checkpoint found");
  require_checkpoint_user(session, checkpoint);
  const bool recover = action == "recoverCheckpoint";
  if (recover) {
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
    checkpoint_resume_line = static_cast<std::int32_t>(line);
  }
  checkpoint_loaded = checkpoint;
  service.restore(std::move(checkpoint), options, recover, now);
}

void DriverWebSocketGateway::Impl::checkpoint_result(const std::string& kind, const nlohmann::json& payload) {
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
    send(client, api::response("error", row.type, row.error_code, payload));
    return;
  }
  nlohmann::json data = payload;
  try {
    if (kind == "coordinates_restored" && checkpoint_action == "recoverCheckpoint") {
      if (!sessions.count(client)) return;
      data = deliver_recovery(std::move(data));
    } else if (kind == "entry_ready") {
      data = start_remainder();
    }
  } catch (const std::exception& e) {
    error(client, row.type, row.error_code, e.what());
    return;
  }
  send(client, api::response("success", row.type, row.success_code, std::move(data)));
}

nlohmann::json DriverWebSocketGateway::Impl::deliver_recovery(nlohmann::json payload) {
  const std::uint64_t client = checkpoint_client;
  checkpoints().validate_files(checkpoint_loaded);
  const std::string active = active_type_of(checkpoint_loaded);
  const std::string file_id = "resume_" + std::to_string(++task_counter);
  nlohmann::json types = nlohmann::json::array();
  const nlohmann::json& entries = checkpoint_loaded.at("recoveryFiles");
  if (entries.is_array()) {
    for (const nlohmann::json& entry : entries) {
      if (!entry.is_object()) throw std::invalid_argument("Recovery file entry must be an object");
      const std::string path_text = entry.at("path").get<std::string>();
      const std::string type = entry.at("fileType").get<std::string>();
      // Only a regular file (no link followed) of the recorded size, within
      // the limit a save admits, is read and sent.
      const std::uint64_t size = entry.at("fileSize").get<std::uint64_t>();
      std::string bytes = checkpoint::read_recovery_file(path_text, size);
      File file;
      file.path = path_text;
      validate_gcode(bytes, kGrblReceiveWindow);
      file.size = bytes.size();
      file.file_type = type;
      file.source = "checkpoint";
      std::string head;
      head.push_back(static_cast<char>(file_id.size()));
      head += file_id;
      head.push_back(static_cast<char>(type == "finishing" ? 2 : 1));
      file.set_text(std::move(bytes));
      note_files_changed(checkpoint_scope);
      const File& stored = files[checkpoint_scope][type] = std::move(file);
      types.push_back(type);
      send_file(client, std::move(head), stored);
    }
  }
  if (closed.count(client)) throw std::runtime_error("Checkpoint file delivery failed");
  active_file_types[checkpoint_scope] = active;
  Session& session = sessions.at(client);
  session.resume_checkpoint = checkpoint_loaded;
  session.resume_line = checkpoint_resume_line;
  payload["fileId"] = file_id;
  payload["ackLine"] = checkpoint_resume_line - 1;
  payload["resumeLine"] = checkpoint_resume_line;
  payload["fileType"] = active;
  payload["activeFileType"] = active;
  payload["availableFileTypes"] = std::move(types);
  return payload;
}

nlohmann::json DriverWebSocketGateway::Impl::start_remainder() {
  const auto found = sessions.find(checkpoint_client);
  if (found == sessions.end()) throw std::runtime_error("Resume client disconnected before streaming");
  Session& session = found->second;
  // The entry ended with the machine at the cut; a reset or a restart from
  // here on (while the files are checked and the program loads) stops the
  // remainder as well.
  const std::uint64_t begun_under = controller.stop_generation();
  checkpoints().validate_files(session.resume_checkpoint);
  const std::filesystem::path program(session.resume_checkpoint.at("originalFileName").get<std::string>());
  if (!machine_controls.load_program_file(program) ||
      !controller.start_loaded_program(checkpoint_time, session.resume_line - 1, begun_under)) {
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
  next.started_at = checkpoint_time;
  next.running = true;
  next.checkpoint = session.resume_checkpoint;
  next.source = "checkpoint";
  next.client_ref = std::exchange(checkpoint_client_ref, std::string());
  job = std::move(next);
  session.resume_checkpoint = nullptr;
  session.resume_line = 0;
  nlohmann::json data = job_identity(*job);
  data["requestedFileType"] = active;
  data["userId"] = job->owner;
  data["videoRecordingStarted"] = false;
  data["realTimeMonitorStarted"] = false;
  return data;
}

}  // namespace plintera::driver
