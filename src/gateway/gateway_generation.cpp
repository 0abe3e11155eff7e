// Toolpath generations of a scope: the tool configuration rules, admission
// and hand-over of a request to the toolpath service, the stage and error
// events, and the result: validated, wrapped for the tool magazine when one
// is configured, headed with the job info line and saved as task files of
// the scope, all or nothing.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "gateway/job_info_header.h"
#include "gateway/laser_summary.h"
#include "gateway/toolpath_input_frame.h"
#include "gcode/fingerprint.h"
#include "gcode/prepared_program.h"
#include "gcode/tool_magazine.h"
#include "platform/files.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

constexpr std::size_t kWindow = 127;
constexpr std::size_t kMaxFileIdBytes = 255;
constexpr std::size_t kOtherScopesAtWork = 3;
constexpr std::uint64_t kMaxUploadMs = 3'600'000;

bool enabled(const nlohmann::json& object) {
  return object.value("enabled", false);
}

bool has_non_null(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

// The workflows the driver does not run, refused wherever the browser put
// them. An enabled tool change is served by the tool magazine of the
// configuration `config`, wherever the tool change itself was put.
void refuse_unsupported_workflows(const nlohmann::json& object, const nlohmann::json& config) {
  if (!object.is_object()) return;
  if (has_non_null(object, "autoLevelingConfig")) {
    const auto& leveling = object.at("autoLevelingConfig");
    if (!leveling.is_object()) throw std::invalid_argument("Invalid autoLevelingConfig");
    if (enabled(leveling)) {
      throw std::logic_error(
          "Automatic leveling generation workflow is not yet supported; disable autoLevelingConfig.enabled");
    }
  }
  if (has_non_null(object, "toolChangeConfiguration")) {
    const auto& change = object.at("toolChangeConfiguration");
    if (!change.is_object()) throw std::invalid_argument("Invalid toolChangeConfiguration");
    if (enabled(change) && !has_non_null(config, "toolMagazine")) {
      throw std::logic_error(
          "Legacy coordinate-based automatic tool change is unsupported; configure toolMagazine instead");
    }
  }
}

bool finishing_name(const std::string& name) {
  return name == "finishing" || name == "female/finishing" || name == "male/finishing";
}

std::string cutter_name(int tool) {
  return tool == 1 ? "roughing" : "finishing";
}

std::string slot_text(const nlohmann::json& magazine, std::string_view key) {
  const auto found = magazine.find(key);
  return found != magazine.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// ---- Requests --------------------------------------------------------------

nlohmann::json Impl::generation_config(const nlohmann::json& metadata, bool nested) {
  nlohmann::json config = nested ? metadata.at("toolConfig") : metadata;
  if (!config.is_object()) throw std::invalid_argument("Tool configuration must be an object");
  const std::string file_id = api::text(config, "fileId");
  if (file_id.empty() || file_id.size() > kMaxFileIdBytes || !valid_utf8(file_id)) {
    throw std::invalid_argument("fileId must contain 1..255 valid UTF-8 bytes");
  }
  if (nested && metadata.contains("fileId") && api::text(metadata, "fileId") != file_id) {
    throw std::invalid_argument("Chunk fileId differs from tool configuration");
  }
  refuse_unsupported_workflows(config, config);
  refuse_unsupported_workflows(metadata, config);
  const bool inlay = paired_inlay(config);
  if (has_non_null(config, "toolMagazine")) {
    if (inlay) throw std::invalid_argument("Paired inlay requires separate cutter files");
    const auto& magazine = config.at("toolMagazine");
    if (!magazine.is_object()) throw std::invalid_argument("toolMagazine must be an object");
    for (const char* slot : {"firstToolSlot", "secondToolSlot"}) {
      const auto found = magazine.find(slot);
      if (found != magazine.end() && !found->is_string()) {
        throw std::invalid_argument("Tool magazine slots must be strings");
      }
    }
  }
  if (inlay) {
    const nlohmann::json parameters = config.value("inlayParameters", nlohmann::json::object());
    if (!parameters.is_object()) throw std::invalid_argument("inlayParameters must be an object");
    static const std::array<std::tuple<const char*, const char*, double>, 6> kInlay{{
        {"firstToolDiameter", "flatDiameter", 3.175},
        {"secondToolDiameter", "vDiameter", 3.175},
        {"spindleSpeed", "rpm", 10000},
        {"feedRate", "feed", 500},
        {"zFeedRate", "plunge", 150},
        {"depthPerPass", "stepdown", 0.5},
    }};
    for (const auto& [member, parameter, fallback] : kInlay) {
      config[member] = api::number(parameters, parameter, fallback, true);
    }
  }
  return config;
}

bool Impl::paired_inlay(const nlohmann::json& configuration) {
  const nlohmann::json none;
  return configuration.value("operation", none) == "v_inlay" &&
         configuration.value("inlaySide", none) == "both";
}

std::size_t Impl::generation_count(const std::string& scope) const {
  std::set<std::string> busy;
  for (const auto& [other, generation] : generations) {
    if (other != scope && generation.running) busy.insert(other);
  }
  for (const auto& [other, assembly] : assemblies) {
    if (other != scope) busy.insert(other);
  }
  return busy.size();
}

std::uint64_t Impl::toolpath_input_bytes() const {
  std::uint64_t held = 0;
  for (const auto& [scope, assembly] : assemblies) held += assembly.received_bytes;
  for (const auto& [scope, generation] : generations) {
    if (generation.running) held += generation.input_bytes;
  }
  return held;
}

void Impl::start_generation(const std::string& scope, std::string kind, std::string input,
                            nlohmann::json configuration, TimePoint now, std::string token,
                            std::string trace_id, std::uint64_t upload_ms) {
  if (kind == "svg" && !valid_utf8(input)) throw std::invalid_argument("SVG is not valid UTF-8");
  if (input.empty() || input.size() > kMaxToolpathInput) {
    throw std::invalid_argument("Toolpath input must contain 1 byte..100 MiB");
  }
  if (generation_count(scope) > kOtherScopesAtWork)
    throw std::logic_error("Toolpath generation capacity reached");
  require_scope_capacity(scope);
  const std::uint64_t held = toolpath_input_bytes();
  if (held > kToolpathInputQuota || input.size() > kToolpathInputQuota - held) {
    throw std::invalid_argument("Toolpath input exceeds the process 1 GiB input quota");
  }

  // The request as the service will see it, checked by the service's own
  // field rules before anything changes: a request it could never accept
  // is refused now instead of holding its input and a slot for 30 minutes.
  const std::uint64_t input_bytes = input.size();
  ToolpathRequest request;
  request.id = task_counter + 1;
  request.kind = kind;
  request.input = std::move(input);
  request.tool_config = serialize_message(configuration);
  request.file_id = api::text(configuration, "fileId");
  request.user_token = std::move(token);
  request.trace_id = trace_id.empty()
                         ? fingerprint_job(instance_id + "/" + std::to_string(request.id)).substr(0, 32)
                         : std::move(trace_id);
  request.browser_upload_ms = std::min(upload_ms, kMaxUploadMs);
  if (const std::string refusal = toolpath_request_refusal(request); !refusal.empty()) {
    throw std::invalid_argument(refusal);
  }
  // A laser drawing's summary reads the whole input: it is queued on the
  // file worker before anything changes, so a refusal leaves all as it was.
  const bool laser = kind == "svg" && api::number(configuration, "firstToolDiameter", 0, true) <= 0 &&
                     api::number(configuration, "secondToolDiameter", 0, true) <= 0;
  if (laser) summarize_on_worker(scope, request.id, request.input);

  if (const auto old = generations.find(scope); old != generations.end() && old->second.running) {
    if (toolpath != nullptr) toolpath->cancel(old->second.id);
    generation_failed(scope, old->second, "Superseded by a newer toolpath generation request");
  }
  clear_files(scope);

  Generation generation;
  generation.id = ++task_counter;
  generation.trace_id = request.trace_id;
  generation.kind = kind;
  generation.file_id = request.file_id;
  generation.summary_pending = laser;
  generation.config = std::move(configuration);
  generation.running = true;
  generation.input_bytes = input_bytes;
  generation.started = now;
  generation.pending_request = std::move(request);
  Generation& stored = generations.insert_or_assign(scope, std::move(generation)).first->second;
  if (toolpath != nullptr) {
    stored.submitted = toolpath->submit(*stored.pending_request);
    if (stored.submitted) stored.pending_request.reset();
  }
  publish_toolpath(generation_stage(stored), scope);
}

void Impl::summarize_on_worker(const std::string& scope, std::uint64_t id, const std::string& input) {
  // The toolpath service takes the request's input as its own, so the worker
  // reads one copy of it, which it owns until the summary is made.
  auto copy = std::make_shared<const std::string>(input);
  const std::uint64_t bytes = copy->size();
  const bool queued = submit_file_work(
      scope, bytes, [this, scope, id, copy = std::move(copy)](const std::atomic<bool>&) mutable {
        nlohmann::json summary = summarize_laser_svg(*copy);
        copy.reset();
        return FileWorker::Finish([this, scope, id, summary = std::move(summary)]() mutable {
          // Only the generation that asked, still running, takes it.
          const auto found = generations.find(scope);
          if (found == generations.end()) return;
          Generation& generation = found->second;
          if (generation.id != id || !generation.running || !generation.summary_pending) return;
          generation.laser_summary = std::move(summary);
          generation.summary_pending = false;
          if (generation.waiting_outputs) {
            std::vector<ToolpathOutput> outputs = std::move(*generation.waiting_outputs);
            generation.waiting_outputs.reset();
            take_generation_result(scope, generation, std::move(outputs));
          }
        });
      });
  if (!queued) throw std::logic_error("Batch G-code work is still running; wait for its answers");
}

// ---- Stages and failures ----------------------------------------------------

nlohmann::json Impl::generation_stage(const Generation& generation) const {
  return api::response(
      "progress", "CNC_STAGE", "23240001",
      nlohmann::json{{"fileId", generation.file_id},
                     {"kind", generation.kind},
                     {"stage", generation.running ? "generation" : "complete"},
                     {"traceId", generation.trace_id},
                     {"trace", generation.trace},
                     {"queue", generation.queue},
                     {"progress", generation.progress},
                     {"overallProgress", generation.progress},
                     {"terminal", !generation.running},
                     {"message", generation.error.empty() ? generation.message : generation.error}});
}

nlohmann::json Impl::generation_error(const Generation& generation) const {
  const bool svg = generation.kind == "svg";
  std::string message = generation.error;
  if (!generation.trace_id.empty()) message += " (traceId: " + generation.trace_id + ")";
  return api::response("error", svg ? "DEVICE_CONTROL_HANDLE_SVG" : "DEVICE_CONTROL_HANDLE_STL_DATA",
                       svg ? "23130001" : "23230002",
                       nlohmann::json{{"fileId", generation.file_id},
                                      {"message", std::move(message)},
                                      {"traceId", generation.trace_id},
                                      {"trace", generation.trace}});
}

void Impl::generation_failed(const std::string& scope, Generation& generation, std::string_view message) {
  generation.running = false;
  generation.input_bytes = 0;
  generation.pending_request.reset();
  generation.summary_pending = false;
  generation.waiting_outputs.reset();
  generation.error = std::string(message);
  generation.queue = nlohmann::json::object();
  generation.message.clear();
  generation.outputs.clear();
  publish_toolpath(generation_error(generation), scope);
}

void Impl::publish_toolpath(const nlohmann::json& event, const std::string& scope) {
  const std::string text = serialize_message(event);
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.scope == scope) deliver(client, text);
  }
}

// ---- Results -----------------------------------------------------------------

void Impl::take_generation_result(const std::string& scope, Generation& generation,
                                  std::vector<ToolpathOutput> outputs) {
  if (generation.summary_pending) {
    generation.waiting_outputs = std::move(outputs);
    return;
  }
  if (generation.cancelling) {
    generation_failed(scope, generation, "网页断开后已停止接收刀路结果");
    return;
  }
  try {
    generation_result(scope, generation, outputs);
  } catch (const std::exception& e) {
    generation_failed(scope, generation, e.what());
  }
}

void Impl::generation_result(const std::string& scope, Generation& generation,
                             const std::vector<ToolpathOutput>& results) {
  const auto entered = std::chrono::steady_clock::now();
  if (machine_active()) {
    throw std::logic_error(
        "Machine became active before generation completed; generate again after machining stops");
  }
  const bool inlay = paired_inlay(generation.config);
  const std::size_t count = results.size();
  if (inlay ? count != 4 : (count != 1 && count != 2)) {
    throw std::invalid_argument("Invalid number of toolpath outputs");
  }
  std::map<std::pair<std::string, int>, std::string_view> bodies;
  for (const ToolpathOutput& output : results) {
    if (output.tool_id != 1 && output.tool_id != 2) {
      throw std::invalid_argument("Toolpath output has invalid cutter identity");
    }
    if (inlay ? (output.side != "female" && output.side != "male") : !output.side.empty()) {
      throw std::invalid_argument("Toolpath output has invalid inlay side");
    }
    if ((inlay || output.file_type != "gcode") && output.file_type != cutter_name(output.tool_id)) {
      throw std::invalid_argument("Toolpath fileType disagrees with its cutter identity");
    }
    const auto key = std::make_pair(output.side, output.tool_id);
    if (bodies.count(key)) throw std::invalid_argument("Duplicate cutter identity in toolpath outputs");
    if (!valid_utf8(output.gcode)) throw std::invalid_argument("Generated G-code is not valid UTF-8");
    if (output.gcode.empty()) throw std::invalid_argument("Empty G-code output");
    for (const std::string& line : normalize_gcode(output.gcode, kWindow)) {
      if (!line.empty() && line.front() == '$') {
        throw std::invalid_argument("Cloud machining body contains firmware control commands");
      }
    }
    bodies.emplace(key, output.gcode);
  }

  // File texts by file type name; ordered, so "finishing" comes before "roughing".
  std::map<std::string, std::string> texts;
  const bool magazine = generation.config.is_object() && has_non_null(generation.config, "toolMagazine");
  if (magazine) {
    const auto& slots = generation.config.at("toolMagazine");
    ToolMagazineConfiguration configuration{slot_text(slots, "firstToolSlot"),
                                            slot_text(slots, "secondToolSlot")};
    if (bodies.size() == 2) {
      texts["roughing"] = compose_dual(bodies.at({"", 1}), bodies.at({"", 2}), configuration);
    } else {
      const auto& [key, body] = *bodies.begin();
      texts[cutter_name(key.second)] = compose_selected(body, configuration, key.second);
    }
  } else {
    for (const auto& [key, body] : bodies) {
      texts[inlay ? key.first + "/" + cutter_name(key.second) : cutter_name(key.second)] = std::string(body);
    }
  }

  std::vector<File> made;
  for (auto& [name, body] : texts) {
    File file;
    file.file_type = name;
    file.set_text(build_job_info_header(body, generation.config, finishing_name(name) ? 2 : 1,
                                        generation.laser_summary) +
                  "\n" + body);
    std::string().swap(body);
    file.size = file.text().size();
    validate_gcode(file.text(), kWindow);
    file.source = "generated";
    made.push_back(std::move(file));
  }

  // All files or none: a failure removes every file this call created.
  // The folder's own failures pass through with their text.
  std::uint64_t made_bytes = 0;
  for (const File& file : made) made_bytes += file.size;
  require_task_storage(made_bytes);
  platform::ensure_private_folder(task_folder);
  const std::string owner_part = fingerprint_job(scope).substr(0, 16);
  try {
    for (File& file : made) {
      const std::string name =
          "gcode-" + instance_id + "-" + owner_part + "-" + std::to_string(++task_counter) + ".gc";
      file.path = save_generated_file(name, file.text());
    }
  } catch (...) {
    for (const File& file : made) {
      if (file.path.empty()) continue;
      std::error_code ignored;
      std::filesystem::remove(file.path, ignored);
    }
    throw;
  }
  for (File& file : made) file.lease = keep_task_file(file.path, file.size);

  clear_files(scope);
  auto& scope_files = files[scope];
  for (File& file : made) scope_files.insert_or_assign(file.file_type, std::move(file));
  if (!inlay) active_file_types[scope] = scope_files.count("roughing") ? "roughing" : "finishing";

  if (generation.trace.is_object()) {
    auto& detail = generation.trace["detail"];
    if (!detail.is_object()) detail = nlohmann::json::object();
    detail["driverPublishMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entered)
            .count();
  }
  generation.progress = 100.0;
  generation.running = false;
  generation.queue = nlohmann::json::object();
  generation.message.clear();
  generation.input_bytes = 0;
  generation.pending_request.reset();

  generation.outputs.clear();
  if (inlay) {
    generation.outputs = {
        {1, "female/roughing"}, {2, "female/finishing"}, {1, "male/roughing"}, {2, "male/finishing"}};
  } else if (magazine || bodies.size() == 1) {
    const std::string& name = scope_files.begin()->first;
    generation.outputs = {{finishing_name(name) ? 2 : 1, name}};
  } else {
    generation.outputs = {{1, "roughing"}, {2, "finishing"}};
  }

  std::vector<std::uint64_t> members;
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.scope == scope) members.push_back(client);
  }
  for (const std::uint64_t client : members) replay_generation(client, scope);
  if (inlay) return;
  for (const auto& [name, file] : scope_files) {
    publish_toolpath(api::response("success", "GCODE_FILE_SAVED", "23000001",
                                   nlohmann::json{{"fileId", generation.file_id},
                                                  {"fileType", name},
                                                  {"fileName", file.path.filename().string()}}),
                     scope);
  }
}

const char* generated_file_failure(const std::system_error& failure) {
  if (failure.code() == std::errc::file_exists) return "Generated task path already exists";
  // The step that failed decides, not the error number: a full disk can
  // refuse the creation as well as the write.
  if (std::string_view(failure.what()).rfind("Cannot write file", 0) == 0)
    return "Cannot save generated task file";
  return "Cannot create generated task file";
}

std::filesystem::path Impl::save_generated_file(const std::string& name, std::string_view text) {
  try {
    return write_task_file(task_folder, name, text);
  } catch (const std::system_error& e) {
    throw std::runtime_error(generated_file_failure(e));
  }
}

}  // namespace plintera::driver
