// Batch upload and merge actions: the files of a batch arrive one binary
// frame each and are kept analysed per toolpath scope and batch id; a merge
// turns one batch into the scope's task file of the type "batch", and the
// merged text can be fetched back as a binary frame. Everything runs on the
// service loop's thread.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "gateway/action_table.h"
#include "gateway/batch_merge.h"
#include "gateway/gateway_impl.h"
#include "gcode/prepared_program.h"
#include "platform/files.h"
#include "screen_link/gcode_upload.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;
using nlohmann::json;

constexpr std::string_view kErrorType = "GCODE_BATCH_ERROR";
constexpr std::string_view kRefused = "23530001";
constexpr std::size_t kMaxBatchIdBytes = 255;  // one length byte in the merged G-code frame

// The batch id a request or upload names, else the scope's current one,
// else "default".
std::string batch_id_of(const Impl& impl, const std::string& scope, const json& source) {
  const auto current = impl.batch_current.find(scope);
  return batch::str(source, "batchId", current != impl.batch_current.end() ? current->second : "default");
}

}  // namespace

void Impl::forget_batches(const std::string& scope) {
  if (const auto projects = batch_projects.find(scope); projects != batch_projects.end()) {
    for (const auto& [id, project] : projects->second) {
      for (const auto& file : project.files) batch_bytes -= file.text.size();
    }
    batch_projects.erase(projects);
  }
  batch_current.erase(scope);
  batch_merged.erase(scope);
}

void Impl::batch_upload(std::uint64_t client, std::string_view frame) {
  try {
    const std::string scope = toolpath_scope(client);
    if (frame.size() < 3) throw std::invalid_argument("Invalid batch G-code binary frame.");
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(frame[1])) << 8) |
                               static_cast<unsigned char>(frame[2]);
    if (length == 0 || length > frame.size() - 3) {
      throw std::invalid_argument("Invalid batch G-code metadata length.");
    }
    const std::string_view gcode = frame.substr(3 + length);
    if (gcode.size() > kMaxBatchFileBytes) throw std::length_error("Batch G-code file exceeds 100 MiB");
    const json metadata = api::parse_request(frame.substr(3, length));
    if (metadata.is_object() && (metadata.contains("chunkIndex") || metadata.contains("totalChunks"))) {
      throw std::invalid_argument(
          "Batch G-code upload does not support chunked frames. Send one binary frame per G-code file.");
    }
    require_scope_capacity(scope);
    const std::string batch_id = batch_id_of(*this, scope, metadata);
    ++task_counter;
    const std::string file_id = batch::str(metadata, "fileId", "file-" + std::to_string(task_counter));
    if (batch_id.size() > kMaxBatchIdBytes) throw std::length_error("Batch ID exceeds binary response limit");

    const auto scope_projects = batch_projects.find(scope);
    const batch::Project* project = nullptr;
    if (scope_projects != batch_projects.end()) {
      const auto found = scope_projects->second.find(batch_id);
      if (found != scope_projects->second.end()) {
        project = &found->second;
      } else if (scope_projects->second.size() >= kMaxBatchProjects) {
        throw std::length_error("Batch project capacity reached");
      }
    }
    const batch::File* replaced = nullptr;
    if (project != nullptr) {
      for (const auto& file : project->files) {
        if (file.file_id == file_id) {
          replaced = &file;
          break;
        }
      }
      if (replaced == nullptr && project->files.size() >= kMaxBatchFiles) {
        throw std::length_error("Batch file capacity reached");
      }
    }

    const std::string file_name = batch::str(metadata, "fileName", file_id + ".gcode");
    const std::string text = upload_text(gcode, file_name);
    batch::File file = batch::analyze(file_id, file_name, text, 0, 0);
    // The quota counts what stays in memory: the analysed text of every
    // stored file, the one being replaced excepted.
    const std::uint64_t released = replaced != nullptr ? replaced->text.size() : 0;
    if (batch_bytes - released + file.text.size() > kMaxBatchBytes) {
      throw std::length_error("Batch G-code storage limit of 1 GiB reached");
    }
    json data{{"batchId", batch_id},
              {"fileId", file.file_id},
              {"fileName", file.file_name},
              {"rows", file.rows},
              {"boundsLocal", file.bounds.json()},
              {"warnings", file.warnings},
              {"errors", file.errors}};

    batch_bytes = batch_bytes - released + file.text.size();
    batch::Project& stored = batch_projects[scope][batch_id];
    bool placed = false;
    for (auto& existing : stored.files) {
      if (existing.file_id == file_id) {
        existing = std::move(file);
        placed = true;
        break;
      }
    }
    if (!placed) stored.files.push_back(std::move(file));
    batch_current[scope] = batch_id;
    send(client, api::response("success", "GCODE_BATCH_FILE_SAVED", "23500002", std::move(data)));
  } catch (const std::exception& e) {
    error(client, kErrorType, kRefused, e.what());
  }
}

void Impl::batch_action(std::uint64_t client, const json& request, const std::string& action) {
  try {
    const std::string scope = toolpath_scope(client);
    const bool nested = request.is_object() && request.contains("data");
    const json& options = nested ? request.at("data") : request;
    // The request's own "batchId" names the batch; the options' one only
    // stands in when the request has none.
    const std::string batch_id = nested ? batch::str(request, "batchId", batch_id_of(*this, scope, options))
                                        : batch_id_of(*this, scope, options);

    if (action == "getMergedGcode") {
      const auto merged = batch_merged.find(scope);
      const auto scope_files = files.find(scope);
      const auto active = active_file_types.find(scope);
      if (merged == batch_merged.end() || merged->second != batch_id || scope_files == files.end() ||
          !scope_files->second.count("batch") || active == active_file_types.end() ||
          active->second != "batch" || batch_id.size() > kMaxBatchIdBytes) {
        throw std::logic_error("Merged G-code not found for the current batch. Call mergeGcodeBatch first.");
      }
      // [length of the batch id][batch id] 1, then the merged text, which
      // the frame references: a request costs no copy of it.
      std::string head;
      head.push_back(static_cast<char>(batch_id.size()));
      head.append(batch_id);
      head.push_back(1);
      send_file(client, std::move(head), scope_files->second.at("batch"));
      return;
    }

    const auto scope_projects = batch_projects.find(scope);
    const batch::Project* project = nullptr;
    if (scope_projects != batch_projects.end()) {
      const auto found = scope_projects->second.find(batch_id);
      if (found != scope_projects->second.end()) project = &found->second;
    }
    if (project == nullptr) {
      send(client,
           api::response(
               "error", kErrorType, "23530002",
               json{{"batchId", batch_id},
                    {"errors", json::array({batch::issue(nullptr, "BATCH_NOT_FOUND", "Batch not found.")})},
                    {"warnings", json::array()}}));
      return;
    }
    if (screen_transfer != nullptr || controller.active() || (job && job->running)) {
      throw std::logic_error("Cannot replace uploaded task files while the machine is active");
    }
    const auto generation = generations.find(scope);
    if (assemblies.count(scope) || (generation != generations.end() && generation->second.running)) {
      throw std::logic_error("Cancel the pending toolpath generation before merging G-code");
    }
    batch::Result result = batch::merge(*project, batch_id, options);
    if (!result.errors.empty()) {
      send(client, api::response("error", kErrorType, "23530002",
                                 json{{"batchId", batch_id},
                                      {"errors", std::move(result.errors)},
                                      {"warnings", std::move(result.warnings)}}));
      return;
    }
    validate_gcode(result.gcode, kGrblReceiveWindow);

    require_task_storage(result.gcode.size());
    platform::ensure_private_folder(task_folder);
    const std::string name =
        "batch-gcode-merged-" + instance_id + "-" + std::to_string(++task_counter) + ".gcode";
    const std::filesystem::path path = task_folder / name;
    try {
      // Created exclusively, owner-only, never through a symlink; a write or
      // close that fails removes what was written, so no partial program is
      // left for a later job to find.
      write_task_file(task_folder, name, result.gcode);
    } catch (const std::system_error&) {
      throw std::runtime_error("Cannot save merged G-code");
    }

    File file;
    file.path = path;
    file.size = result.gcode.size();
    file.lease = keep_task_file(path, result.gcode.size());
    file.file_type = "batch";
    file.set_text(std::move(result.gcode));
    file.source = "batch";
    prepare_time(file);

    auto& scope_files = files[scope];
    scope_files.clear();
    scope_files.emplace("batch", std::move(file));
    active_file_types[scope] = "batch";
    batch_current[scope] = batch_id;
    batch_merged[scope] = batch_id;
    generations.erase(scope);
    send(client, api::response("success", "GCODE_BATCH_MERGED", "23500003",
                               json{{"batchId", batch_id},
                                    {"fileName", name},
                                    {"fileKind", "BATCH_MERGED_GCODE"},
                                    {"rows", result.rows},
                                    {"bounds", result.bounds.json()},
                                    {"placements", std::move(result.placements)},
                                    {"warnings", std::move(result.warnings)}}));
  } catch (const std::exception& e) {
    error(client, kErrorType, kRefused, e.what());
  }
}

}  // namespace plintera::driver
