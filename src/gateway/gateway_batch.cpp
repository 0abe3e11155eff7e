// Batch upload and merge actions: the files of a batch arrive one binary
// frame each and are kept analysed per toolpath scope and batch id; a merge
// turns one batch into the scope's task file of the type "batch", and the
// merged text can be fetched back as a binary frame. The analysis of an
// uploaded file and the merge with its check and write run on the file
// worker; everything else, and taking their results, on the service loop's
// thread.
#include <filesystem>
#include <optional>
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

constexpr const char* kBusy = "Batch G-code work is still running; wait for its answers";

// The batch project of `scope` named `batch_id`; nullptr when none.
std::shared_ptr<batch::Project> find_project(const Impl& impl, const std::string& scope,
                                             const std::string& batch_id) {
  const auto scope_projects = impl.batch_projects.find(scope);
  if (scope_projects == impl.batch_projects.end()) return nullptr;
  const auto found = scope_projects->second.find(batch_id);
  return found == scope_projects->second.end() ? nullptr : found->second;
}

// The answer of a stored upload, as text. Its size grows with the file's
// issues (at most batch::kMaxListedIssues + 3): made on the worker.
std::string saved_answer(const std::string& batch_id, const batch::File& file) {
  return serialize_message(api::response("success", "GCODE_BATCH_FILE_SAVED", "23500002",
                                         json{{"batchId", batch_id},
                                              {"fileId", file.file_id},
                                              {"fileName", file.file_name},
                                              {"rows", file.rows},
                                              {"boundsLocal", file.bounds.json()},
                                              {"warnings", file.warnings},
                                              {"errors", file.errors}}));
}

// The merge's own answer, as text: its errors, or the merged file's
// placements and warnings (sizes that grow with the batch): made on the
// worker.
std::string merge_answer(const std::string& batch_id, const std::string& name, const batch::Result& result) {
  if (!result.errors.empty()) {
    return serialize_message(
        api::response("error", kErrorType, "23530002",
                      json{{"batchId", batch_id}, {"errors", result.errors}, {"warnings", result.warnings}}));
  }
  return serialize_message(api::response("success", "GCODE_BATCH_MERGED", "23500003",
                                         json{{"batchId", batch_id},
                                              {"fileName", name},
                                              {"fileKind", "BATCH_MERGED_GCODE"},
                                              {"rows", result.rows},
                                              {"bounds", result.bounds.json()},
                                              {"placements", result.placements},
                                              {"warnings", result.warnings}}));
}

// The refusal of an upload the worker has no room for. It comes at once,
// ahead of the answers of the same page's uploads still on the worker, so
// it names the upload it refuses.
json busy_upload(const std::string& batch_id, const std::string& file_id) {
  return api::response("error", kErrorType, kRefused,
                       json{{"message", kBusy}, {"batchId", batch_id}, {"fileId", file_id}});
}

json not_found(const std::string& batch_id) {
  return api::response(
      "error", kErrorType, "23530002",
      json{{"batchId", batch_id},
           {"errors", json::array({batch::issue(nullptr, "BATCH_NOT_FOUND", "Batch not found.")})},
           {"warnings", json::array()}});
}

// The checks an upload makes before and again after its analysis: the
// scope's storage, the project count of the scope and the file count of the
// batch. Throws the refusal.
void check_upload_room(Impl& impl, const std::string& scope, const std::string& batch_id,
                       const std::string& file_id) {
  impl.require_scope_capacity(scope);
  const auto scope_projects = impl.batch_projects.find(scope);
  if (scope_projects == impl.batch_projects.end()) return;
  const auto found = scope_projects->second.find(batch_id);
  if (found == scope_projects->second.end()) {
    if (scope_projects->second.size() >= Impl::kMaxBatchProjects) {
      throw std::length_error("Batch project capacity reached");
    }
    return;
  }
  const auto& files = found->second->files;
  for (const auto& file : files)
    if (file.file_id == file_id) return;
  if (files.size() >= Impl::kMaxBatchFiles) throw std::length_error("Batch file capacity reached");
}

// The refusals of a merge that depend on the machine and the scope's
// toolpath work, checked when it is asked for and again before its result
// replaces the scope's task files.
void check_merge_allowed(const Impl& impl, const std::string& scope) {
  if (impl.screen_transfer != nullptr || impl.controller.active() || (impl.job && impl.job->running)) {
    throw std::logic_error("Cannot replace uploaded task files while the machine is active");
  }
  const auto generation = impl.generations.find(scope);
  if (impl.assemblies.count(scope) || (generation != impl.generations.end() && generation->second.running)) {
    throw std::logic_error("Cancel the pending toolpath generation before merging G-code");
  }
}

}  // namespace

void Impl::forget_batches(const std::string& scope) {
  if (const auto projects = batch_projects.find(scope); projects != batch_projects.end()) {
    for (const auto& [id, project] : projects->second) {
      for (const auto& file : project->files) batch_bytes -= file.text.size();
    }
    batch_projects.erase(projects);
  }
  batch_current.erase(scope);
  batch_merged.erase(scope);
}

void Impl::batch_upload(std::uint64_t client, std::string frame) {
  try {
    const std::string scope = toolpath_scope(client);
    if (frame.size() < 3) throw std::invalid_argument("Invalid batch G-code binary frame.");
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(frame[1])) << 8) |
                               static_cast<unsigned char>(frame[2]);
    if (length == 0 || length > frame.size() - 3) {
      throw std::invalid_argument("Invalid batch G-code metadata length.");
    }
    if (frame.size() - 3 - length > kMaxBatchFileBytes) {
      throw std::length_error("Batch G-code file exceeds 100 MiB");
    }
    const json metadata = api::parse_request(std::string_view(frame).substr(3, length));
    if (metadata.is_object() && (metadata.contains("chunkIndex") || metadata.contains("totalChunks"))) {
      throw std::invalid_argument(
          "Batch G-code upload does not support chunked frames. Send one binary frame per G-code file.");
    }
    require_scope_capacity(scope);
    std::string batch_id = batch_id_of(*this, scope, metadata);
    ++task_counter;
    std::string file_id = batch::str(metadata, "fileId", "file-" + std::to_string(task_counter));
    if (batch_id.size() > kMaxBatchIdBytes) throw std::length_error("Batch ID exceeds binary response limit");
    check_upload_room(*this, scope, batch_id, file_id);
    std::string file_name = batch::str(metadata, "fileName", file_id + ".gcode");

    // The text check, the analysis and the answer read the whole file or
    // grow with it: they run on the worker, which owns the frame until it is
    // done.
    const std::uint64_t bytes = frame.size();
    const bool queued = batch_work.submit(
        scope, bytes,
        [this, client, scope, batch_id, file_id, file_name = std::move(file_name), frame = std::move(frame),
         length](const std::atomic<bool>&) {
          std::shared_ptr<batch::File> file;
          std::string answer;
          std::string failure;
          try {
            const std::string text = upload_text(std::string_view(frame).substr(3 + length), file_name);
            file = std::make_shared<batch::File>(batch::analyze(file_id, file_name, text, 0, 0));
            answer = saved_answer(batch_id, *file);
          } catch (const std::exception& e) {
            failure = e.what();
          }
          return FileWorker::Finish(
              [this, client, scope, batch_id, file, answer = std::move(answer), failure]() mutable {
                if (file == nullptr) {
                  if (sessions.count(client)) error(client, kErrorType, kRefused, failure);
                  return;
                }
                store_batch_file(client, scope, batch_id, std::move(*file), std::move(answer));
              });
        });
    if (!queued) {
      send(client, busy_upload(batch_id, file_id));
      return;
    }
  } catch (const std::exception& e) {
    error(client, kErrorType, kRefused, e.what());
  }
}

void Impl::store_batch_file(std::uint64_t client, const std::string& scope, const std::string& batch_id,
                            batch::File file, std::string answer) {
  const bool open = sessions.count(client) > 0;
  try {
    // What may have changed while the file was analysed: the scope's
    // storage, the batch's files, the bytes every stored batch holds.
    check_upload_room(*this, scope, batch_id, file.file_id);
    std::shared_ptr<batch::Project> project = find_project(*this, scope, batch_id);
    const batch::File* replaced = nullptr;
    if (project != nullptr) {
      for (const auto& existing : project->files) {
        if (existing.file_id == file.file_id) {
          replaced = &existing;
          break;
        }
      }
    }
    // The quota counts what stays in memory: the analysed text of every
    // stored file, the one being replaced excepted.
    const std::uint64_t released = replaced != nullptr ? replaced->text.size() : 0;
    if (batch_bytes - released + file.text.size() > kMaxBatchBytes) {
      throw std::length_error("Batch G-code storage limit of 1 GiB reached");
    }
    if (answer.empty()) answer = saved_answer(batch_id, file);

    batch_bytes = batch_bytes - released + file.text.size();
    std::shared_ptr<batch::Project>& stored = batch_projects[scope][batch_id];
    if (stored == nullptr) stored = std::make_shared<batch::Project>();
    bool placed = false;
    for (auto& existing : stored->files) {
      if (existing.file_id == file.file_id) {
        existing = std::move(file);
        placed = true;
        break;
      }
    }
    if (!placed) stored->files.push_back(std::move(file));
    batch_current[scope] = batch_id;
    if (open) send_raw(client, answer);
  } catch (const std::exception& e) {
    if (open) error(client, kErrorType, kRefused, e.what());
  }
}

void Impl::batch_action(std::uint64_t client, const json& request, const std::string& action,
                        std::optional<std::uint64_t> asked) {
  try {
    const std::string scope = toolpath_scope(client);
    const bool nested = request.is_object() && request.contains("data");
    const json& options = nested ? request.at("data") : request;
    // The request's own "batchId" names the batch; the options' one only
    // stands in when the request has none.
    std::string batch_id = nested ? batch::str(request, "batchId", batch_id_of(*this, scope, options))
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

    std::shared_ptr<const batch::Project> project = find_project(*this, scope, batch_id);
    if (project == nullptr && !asked && batch_work.jobs(scope) > 0) {
      // An upload still on the worker may create the batch: the merge is
      // asked again once the work before it has been taken, as of now: task
      // files that change meanwhile are newer than the merge.
      const std::uint64_t stamp = next_file_change();
      const bool waiting = batch_work.submit(
          scope, 0, [this, client, request = json(request), action, stamp](const std::atomic<bool>&) {
            return FileWorker::Finish([this, client, request, action, stamp] {
              if (sessions.count(client)) batch_action(client, request, action, stamp);
            });
          });
      if (!waiting) throw std::length_error(kBusy);
      return;
    }
    if (project == nullptr) {
      send(client, not_found(batch_id));
      return;
    }
    check_merge_allowed(*this, scope);

    // The merge, the check of its lines and the write of its file run on
    // the worker; the file gets its number now, and may use what the task
    // files leave of their storage now (checked again when it is taken).
    const std::uint64_t room = task_storage_room();
    std::string name = "batch-gcode-merged-" + instance_id + "-" + std::to_string(++task_counter) + ".gcode";
    const std::uint64_t stamp = asked ? *asked : next_file_change();
    const bool queued = batch_work.submit(
        scope, 0,
        [this, client, scope, batch_id, options = json(options), project = std::move(project), room,
         name = std::move(name), stamp, folder = task_folder](const std::atomic<bool>&) mutable {
          // Only the merged text and whether the merge failed go back to
          // the loop: the answer, whose size grows with the batch, is made
          // here and the rest of the result is dropped here.
          auto gcode = std::make_shared<std::string>();
          bool refused = false;
          std::string answer;
          std::string failure;
          bool written = false;
          try {
            batch::Result result = batch::merge(*project, batch_id, options);
            project.reset();
            answer = merge_answer(batch_id, name, result);
            refused = !result.errors.empty();
            *gcode = std::move(result.gcode);
            if (!refused) {
              validate_gcode(*gcode, kGrblReceiveWindow);
              if (gcode->size() > room) throw std::length_error("Task file storage limit of 512 MiB reached");
              try {
                // Created exclusively, owner-only, never through a symlink;
                // a write or close that fails removes what was written, so
                // no partial program is left for a later job to find.
                write_task_file(folder, name, *gcode);
                written = true;
              } catch (const std::system_error&) {
                throw std::runtime_error("Cannot save merged G-code");
              }
            }
          } catch (const std::exception& e) {
            failure = e.what();
          }
          return FileWorker::Finish([this, client, scope, batch_id, gcode, refused,
                                     answer = std::move(answer), failure, written, name, stamp]() mutable {
            take_merge(client, scope, batch_id, std::move(*gcode), refused, failure, written ? name : "",
                       stamp, std::move(answer));
          });
        });
    if (!queued) throw std::length_error(kBusy);
  } catch (const std::exception& e) {
    error(client, kErrorType, kRefused, e.what());
  }
}

void Impl::take_merge(std::uint64_t client, const std::string& scope, const std::string& batch_id,
                      std::string gcode, bool refused, const std::string& failure, const std::string& name,
                      std::uint64_t stamp, std::string answer) {
  const bool open = sessions.count(client) > 0;
  const std::filesystem::path path = name.empty() ? std::filesystem::path() : task_folder / name;
  const auto discard = [&] { discard_task_file(path); };
  try {
    if (!failure.empty()) throw std::runtime_error(failure);
    if (refused) {
      if (open) send_raw(client, answer);
      return;
    }
    // The rules of a merge, as they stand now that its result is taken.
    if (find_project(*this, scope, batch_id) == nullptr) {
      discard();
      if (open) send(client, not_found(batch_id));
      return;
    }
    check_merge_allowed(*this, scope);
    require_task_storage(gcode.size());
    batch_current[scope] = batch_id;
    if (files_changed_after(scope, stamp)) {
      // A request that came after this merge replaced the scope's task
      // files: the merge is answered as done, and the newer files stay, as
      // they would had the merge been taken first.
      discard();
    } else {
      File file;
      file.path = path;
      file.size = gcode.size();
      file.lease = keep_task_file(path, gcode.size());
      file.file_type = "batch";
      file.set_text(std::move(gcode));
      file.source = "batch";
      prepare_time(file);

      auto& scope_files = files[scope];
      scope_files.clear();
      scope_files.emplace("batch", std::move(file));
      active_file_types[scope] = "batch";
      batch_merged[scope] = batch_id;
      note_files_changed(scope, stamp);
      generations.erase(scope);
    }
    if (open) send_raw(client, answer);
  } catch (const std::exception& e) {
    discard();
    if (open) error(client, kErrorType, kRefused, e.what());
  }
}

void Impl::poll_batch_work(TimePoint now) {
  work_now = now;
  for (auto& finish : batch_work.poll()) finish();
  if (batch_work.idle()) forget_file_changes();
}

bool Impl::batch_at_rest() const {
  return batch_work.idle();
}

}  // namespace plintera::driver
