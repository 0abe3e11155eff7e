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

// Window width passed to both normalize_gcode and validate_gcode, so the body check on the file
// worker and the final check of each file read lines the same way.
constexpr std::size_t kWindow = 127;
// Upper bound on the fileId length in bytes, applied in generation_config together with the rules
// against empty ids and invalid UTF-8.
constexpr std::size_t kMaxFileIdBytes = 255;
// check_generation_room refuses only when more than this many other scopes are busy: with three
// others busy a new generation may still start, with four it is refused.
constexpr std::size_t kOtherScopesAtWork = 3;
// Ceiling for the browser's reported upload time, one hour in milliseconds: a reported 5,000,000
// is sent to the service as 3,600,000.
constexpr std::uint64_t kMaxUploadMs = 3'600'000;

// A missing "enabled" member reads as false, so an unflagged workflow counts as disabled.
bool enabled(const nlohmann::json& object) {
  return object.value("enabled", false);
}

// A key that holds JSON null counts as absent, so "toolMagazine": null means "no magazine"
// everywhere in this file.
bool has_non_null(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

// The workflows the driver does not run, refused wherever the browser put
// them. An enabled tool change is served by the tool magazine of the
// configuration `config`, wherever the tool change itself was put.
void refuse_unsupported_workflows(const nlohmann::json& object, const nlohmann::json& config) {
  // Non-object input is let through here; generation_config refuses a non-object configuration on
  // its own before calling this.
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
    // An enabled tool change is refused only when the configuration has no magazine; a disabled
    // one, or one backed by a magazine, passes.
    if (enabled(change) && !has_non_null(config, "toolMagazine")) {
      throw std::logic_error(
          "Legacy coordinate-based automatic tool change is unsupported; configure toolMagazine instead");
    }
  }
}

// The file type names whose cutter is tool 2; used to pick the job header's tool number and the
// tool of each published output.
bool finishing_name(const std::string& name) {
  return name == "finishing" || name == "female/finishing" || name == "male/finishing";
}

// Tool 1 maps to "roughing" and every other id to "finishing"; callers have already limited ids to
// 1 or 2.
std::string cutter_name(int tool) {
  return tool == 1 ? "roughing" : "finishing";
}

// A missing or non-string slot gives an empty string; generation_config has already refused
// non-string slots, so empty here means the slot was left out.
std::string slot_text(const nlohmann::json& magazine, std::string_view key) {
  const auto found = magazine.find(key);
  return found != magazine.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// ---- Requests --------------------------------------------------------------

nlohmann::json Impl::generation_config(const nlohmann::json& metadata, bool nested) {
  // In the nested form the configuration is the "toolConfig" member, which must exist; otherwise
  // the metadata itself is the configuration. It is a copy, so the inlay values written below
  // never reach the caller's metadata.
  nlohmann::json config = nested ? metadata.at("toolConfig") : metadata;
  if (!config.is_object()) throw std::invalid_argument("Tool configuration must be an object");
  const std::string file_id = api::text(config, "fileId");
  if (file_id.empty() || file_id.size() > kMaxFileIdBytes || !valid_utf8(file_id)) {
    throw std::invalid_argument("fileId must contain 1..255 valid UTF-8 bytes");
  }
  // In the nested form an outer fileId, when present, must equal the configuration's; an absent
  // outer fileId is accepted.
  if (nested && metadata.contains("fileId") && api::text(metadata, "fileId") != file_id) {
    throw std::invalid_argument("Chunk fileId differs from tool configuration");
  }
  // Both levels are checked, each against the configuration's magazine, so a workflow flag placed
  // beside the configuration is caught as well; in the plain form both calls see the same object.
  refuse_unsupported_workflows(config, config);
  refuse_unsupported_workflows(metadata, config);
  // A paired inlay needs four separate cutter files, while a magazine composes everything into one
  // file, so the two are refused together.
  const bool inlay = paired_inlay(config);
  if (has_non_null(config, "toolMagazine")) {
    if (inlay) throw std::invalid_argument("Paired inlay requires separate cutter files");
    const auto& magazine = config.at("toolMagazine");
    if (!magazine.is_object()) throw std::invalid_argument("toolMagazine must be an object");
    // Slots may be left out, but present slots must be strings; slot_text relies on this later.
    for (const char* slot : {"firstToolSlot", "secondToolSlot"}) {
      const auto found = magazine.find(slot);
      if (found != magazine.end() && !found->is_string()) {
        throw std::invalid_argument("Tool magazine slots must be strings");
      }
    }
  }
  if (inlay) {
    // A missing inlayParameters becomes an empty object, so every member below takes its fallback.
    const nlohmann::json parameters = config.value("inlayParameters", nlohmann::json::object());
    if (!parameters.is_object()) throw std::invalid_argument("inlayParameters must be an object");
    // Each row copies one inlayParameters entry into a top-level configuration member, or its
    // fallback when absent: no "rpm" gives spindleSpeed 10000, no "stepdown" gives depthPerPass
    // 0.5.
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

// A JSON null default makes a missing or non-string member compare unequal instead of throwing, so
// only operation "v_inlay" with inlaySide "both" is a paired inlay.
bool Impl::paired_inlay(const nlohmann::json& configuration) {
  const nlohmann::json none;
  return configuration.value("operation", none) == "v_inlay" &&
         configuration.value("inlaySide", none) == "both";
}

// Counts distinct other scopes that have a running generation or any chunk assembly; the set
// counts a scope holding both only once, and the caller's own scope is never counted.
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

// Bytes held across the process: inputs still being read on the file worker, received chunk bytes
// of every assembly, and the inputs of running generations; a stopped generation holds nothing.
std::uint64_t Impl::toolpath_input_bytes() const {
  std::uint64_t held = pending_toolpath_bytes.load();
  for (const auto& [scope, assembly] : assemblies) held += assembly.received_bytes;
  for (const auto& [scope, generation] : generations) {
    if (generation.running) held += generation.input_bytes;
  }
  return held;
}

void Impl::start_generation(std::uint64_t client, const std::string& scope, std::string kind,
                            std::vector<InputPiece> input, nlohmann::json configuration, TimePoint now,
                            std::string token, std::string trace_id, std::uint64_t upload_ms, bool announce) {
  // The pieces' sizes are summed first; an empty input, or one above kMaxToolpathInput, is refused
  // before any bytes are counted or work is queued.
  std::uint64_t size = 0;
  for (const InputPiece& piece : input) size += piece.bytes().size();
  if (size == 0 || size > kMaxToolpathInput) {
    throw std::invalid_argument("Toolpath input must contain 1 byte..100 MiB");
  }
  // Checked against the state as it is now; begin_generation repeats the check because other
  // scopes can start while the worker reads.
  check_generation_room(scope, size);

  // Joining the pieces, the drawing's text check and its laser summary read
  // the whole input: the file worker does them, owning the input until the
  // generation begins on the loop (begin_generation).
  const bool laser = kind == "svg" && api::number(configuration, "firstToolDiameter", 0, true) <= 0 &&
                     api::number(configuration, "secondToolDiameter", 0, true) <= 0;
  // Each request takes the next ask number of its scope. begin_generation refuses a number that is
  // not the latest, or that is at or below cancelled_through: if asks 5 and 6 are both reading,
  // ask 5 finds latest 6 and is superseded.
  const std::uint64_t asked = ++toolpath_asks[scope].latest;
  // Counted among the inputs the process holds until the generation takes it.
  struct Held {
    std::atomic<std::uint64_t>& total;
    std::uint64_t bytes;
    ~Held() { total -= bytes; }
  };
  // Counted before the work is queued, so toolpath_input_bytes includes this input for the whole
  // time the worker reads it.
  pending_toolpath_bytes += size;
  std::shared_ptr<Held> held(new Held{pending_toolpath_bytes, size});
  const bool queued = batch_work.submit(
      scope, size,
      [this, client, scope, kind, input = std::move(input), size, configuration = std::move(configuration),
       now, token = std::move(token), trace_id = std::move(trace_id), upload_ms, announce, laser, asked,
       held](const std::atomic<bool>&) mutable {
        auto start = std::make_shared<GenerationStart>();
        start->kind = std::move(kind);
        start->configuration = std::move(configuration);
        start->token = std::move(token);
        start->trace_id = std::move(trace_id);
        start->upload_ms = upload_ms;
        start->announce = announce;
        start->asked = asked;
        start->started = now;
        try {
          // Reserved to the summed size, so appending the pieces never regrows the string.
          std::string joined;
          joined.reserve(size);
          for (InputPiece& piece : input) {
            joined.append(piece.bytes());
            // Each piece's frame is dropped as soon as its bytes are appended, so the pieces are
            // not all kept beside the joined copy.
            piece.frame.reset();
          }
          // Only SVG input must be UTF-8 text; other kinds pass through as bytes.
          if (start->kind == "svg" && !valid_utf8(joined))
            throw std::invalid_argument("SVG is not valid UTF-8");
          // Laser mode: an SVG whose two tool diameters are both absent or not above zero gets a
          // laser summary read from the whole drawing.
          if (laser) start->laser_summary = summarize_laser_svg(joined);
          start->input = std::move(joined);
        } catch (const std::exception& e) {
          start->failure = e.what();
        }
        // Runs on the loop. The pending bytes are released before begin_generation repeats
        // check_generation_room, so this input is not counted twice, once as pending and once as
        // its own size.
        return FileWorker::Finish([this, client, scope, start, held = std::move(held)]() mutable {
          held.reset();
          begin_generation(client, scope, std::move(*start));
        });
      });
  if (!queued)
    throw std::logic_error("Earlier file work of this page is still running; wait for its answers");
  // Counted only once the work is queued; begin_generation takes it back when the work finishes.
  ++toolpath_asks[scope].reading;
}

bool Impl::toolpath_input_reading(const std::string& scope) const {
  const auto asks = toolpath_asks.find(scope);
  return asks != toolpath_asks.end() && asks->second.reading > 0;
}

// Marks every ask up to the latest as cancelled; later asks get larger numbers and are unaffected.
// With nothing being read no mark is left and false is returned.
bool Impl::cancel_toolpath_inputs(const std::string& scope) {
  const auto asks = toolpath_asks.find(scope);
  if (asks == toolpath_asks.end() || asks->second.reading == 0) return false;
  asks->second.cancelled_through = asks->second.latest;
  return true;
}

// The count of other busy scopes is checked first, then the scope's own capacity, then the byte
// quota.
void Impl::check_generation_room(const std::string& scope, std::uint64_t bytes) const {
  if (generation_count(scope) > kOtherScopesAtWork)
    throw std::logic_error("Toolpath generation capacity reached");
  require_scope_capacity(scope);
  const std::uint64_t held = toolpath_input_bytes();
  // Written as a subtraction so held plus bytes can never overflow: with 900 MiB held against a 1
  // GiB quota, a 200 MiB input is refused because 200 MiB exceeds the 124 MiB left.
  if (held > kToolpathInputQuota || bytes > kToolpathInputQuota - held) {
    throw std::invalid_argument("Toolpath input exceeds the process 1 GiB input quota");
  }
}

void Impl::begin_generation(std::uint64_t client, const std::string& scope, GenerationStart start) {
  const bool svg = start.kind == "svg";
  // Only a client that still has a session and is not closed gets the progress answer or the
  // error; toolpath events go to every member of the scope.
  const bool open = sessions.count(client) > 0 && !closed.count(client);
  // A copy is taken before the count drops, because the entry is erased when the last reading ask
  // of the scope returns.
  ToolpathAsks asks;
  if (const auto found = toolpath_asks.find(scope); found != toolpath_asks.end()) {
    asks = found->second;
    if (--found->second.reading == 0) toolpath_asks.erase(found);
  }
  try {
    // The rules of a generation's start, as they stand now. A cancel came
    // after this input was asked, or a newer toolpath input of the scope,
    // which replaces it; or every page of the scope has gone.
    if (start.asked <= asks.cancelled_through) throw std::logic_error("Toolpath generation cancelled");
    if (!start.failure.empty()) throw std::runtime_error(start.failure);
    if (asks.latest != start.asked) {
      throw std::logic_error("Superseded by a newer toolpath generation request");
    }
    if (scope_abandoned(scope)) throw std::logic_error("Toolpath generation cancelled");
    if (machine_active())
      throw std::logic_error("Cannot generate or replace toolpaths while the machine is active");
    // Rechecked with this input's own size; its pending bytes were released just before, so they
    // count once.
    check_generation_room(scope, start.input.size());

    // The request as the service will see it, checked by the service's own
    // field rules before anything changes: a request it could never accept
    // is refused now instead of holding its input and a slot for 30 minutes.
    const std::uint64_t input_bytes = start.input.size();
    ToolpathRequest request;
    // Reads the next counter value without advancing it, so a request refused below uses up no
    // number; the counter advances only when the generation is stored.
    request.id = task_counter + 1;
    request.kind = start.kind;
    request.input = std::move(start.input);
    request.tool_config = serialize_message(start.configuration);
    request.file_id = api::text(start.configuration, "fileId");
    request.user_token = std::move(start.token);
    // Without a trace id from the browser, one is derived from the instance id and the request id:
    // the first 32 characters of their fingerprint.
    request.trace_id = start.trace_id.empty()
                           ? fingerprint_job(instance_id + "/" + std::to_string(request.id)).substr(0, 32)
                           : std::move(start.trace_id);
    request.browser_upload_ms = std::min(start.upload_ms, kMaxUploadMs);
    // An empty refusal means the service's field rules accept the request.
    if (const std::string refusal = toolpath_request_refusal(request); !refusal.empty()) {
      throw std::invalid_argument(refusal);
    }

    // A running generation of the scope is cancelled at the service and failed with its own error
    // event before the scope's files are cleared.
    if (const auto old = generations.find(scope); old != generations.end() && old->second.running) {
      if (toolpath != nullptr) toolpath->cancel(old->second.id);
      generation_failed(scope, old->second, "Superseded by a newer toolpath generation request");
    }
    // Files of the scope's earlier job are dropped now, so the pages never see them beside the new
    // run.
    clear_files(scope);

    Generation generation;
    generation.id = ++task_counter;
    generation.trace_id = request.trace_id;
    generation.kind = start.kind;
    generation.file_id = request.file_id;
    generation.laser_summary = std::move(start.laser_summary);
    generation.config = std::move(start.configuration);
    generation.running = true;
    generation.input_bytes = input_bytes;
    generation.started = start.started;
    generation.pending_request = std::move(request);
    // Replaces any earlier generation of the scope, running or not; the reference into the map is
    // what the rest of this method updates.
    Generation& stored = generations.insert_or_assign(scope, std::move(generation)).first->second;
    // Without a toolpath service, or when it does not take the request, the request stays in
    // pending_request; once submitted it is released.
    if (toolpath != nullptr) {
      stored.submitted = toolpath->submit(*stored.pending_request);
      if (stored.submitted) stored.pending_request.reset();
    }
    // The stage event goes to the whole scope before the requesting client gets its single-chunk
    // 100% upload answer.
    publish_toolpath(generation_stage(stored), scope);
    if (start.announce && open) {
      send(client,
           api::response(
               "progress", "FILE_UPLOAD_PROGRESS", "23040001",
               nlohmann::json{
                   {"chunk", 1U}, {"fileId", stored.file_id}, {"progress", 100.0}, {"totalChunks", 1U}}));
    }
  } catch (const std::exception& e) {
    // Every refusal on the way, including the worker's failure text, goes only to the requesting
    // client, under the SVG or the STL code according to the input kind.
    if (open) {
      error(client, svg ? "DEVICE_CONTROL_HANDLE_SVG" : "DEVICE_CONTROL_HANDLE_STL_DATA",
            svg ? "23130001" : "23230002", e.what());
    }
  }
}

// ---- Stages and failures ----------------------------------------------------

nlohmann::json Impl::generation_stage(const Generation& generation) const {
  // The stage reads "generation" while running and "complete" after; an error replaces the
  // message, and progress fills both progress fields.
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

// The trace id is appended to the message so a page shows it: "Service failed" with trace id "abc"
// becomes "Service failed (traceId: abc)".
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

// Stops the generation: it no longer counts toward generation_count or toolpath_input_bytes, any
// unsent request is dropped and it lists no outputs; the error event goes to the whole scope.
void Impl::generation_failed(const std::string& scope, Generation& generation, std::string_view message) {
  generation.running = false;
  generation.input_bytes = 0;
  generation.pending_request.reset();
  generation.error = std::string(message);
  generation.queue = nlohmann::json::object();
  generation.message.clear();
  generation.outputs.clear();
  publish_toolpath(generation_error(generation), scope);
}

// Serialized once, then delivered to every authenticated session of the scope; unauthenticated
// sessions get nothing.
void Impl::publish_toolpath(const nlohmann::json& event, const std::string& scope) {
  const std::string text = serialize_message(event);
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.scope == scope) deliver(client, text);
  }
}

// ---- Results -----------------------------------------------------------------

void Impl::take_generation_result(const std::string& scope, Generation& generation,
                                  std::vector<ToolpathOutput> outputs) {
  // A generation whose page is being closed takes no results; it fails with the fixed cancellation
  // message and nothing is written.
  if (generation.cancelling) {
    generation_failed(scope, generation, "网页断开后已停止接收刀路结果");
    return;
  }
  // Every refusal, from the checks or from queueing the file work, ends as a failed generation
  // instead of leaving it running.
  try {
    generation_result(scope, generation, std::move(outputs));
  } catch (const std::exception& e) {
    generation_failed(scope, generation, e.what());
  }
}

void Impl::generation_result(const std::string& scope, Generation& generation,
                             std::vector<ToolpathOutput> results) {
  // Start of the time reported as driverPublishMs once the files are published.
  const auto entered = std::chrono::steady_clock::now();
  if (machine_active()) {
    throw std::logic_error(
        "Machine became active before generation completed; generate again after machining stops");
  }
  // What the outputs are (their count, cutters and sides) is checked here;
  // their texts, which grow with the toolpath, on the file worker.
  const bool inlay = paired_inlay(generation.config);
  const std::size_t count = results.size();
  // A paired inlay needs exactly four outputs, two sides times two cutters; any other generation
  // needs one or two.
  if (inlay ? count != 4 : (count != 1 && count != 2)) {
    throw std::invalid_argument("Invalid number of toolpath outputs");
  }
  std::set<std::pair<std::string, int>> identities;
  for (const ToolpathOutput& output : results) {
    if (output.tool_id != 1 && output.tool_id != 2) {
      throw std::invalid_argument("Toolpath output has invalid cutter identity");
    }
    // Inlay outputs must name side "female" or "male"; every other output must have an empty side.
    if (inlay ? (output.side != "female" && output.side != "male") : !output.side.empty()) {
      throw std::invalid_argument("Toolpath output has invalid inlay side");
    }
    // A plain output may carry the generic type "gcode" or its cutter's name; an inlay output must
    // carry its cutter's name. A plain tool 1 output typed "finishing" is refused.
    if ((inlay || output.file_type != "gcode") && output.file_type != cutter_name(output.tool_id)) {
      throw std::invalid_argument("Toolpath fileType disagrees with its cutter identity");
    }
    // Side and tool pairs must be unique; with the counts above, an inlay has each side with each
    // cutter and two plain outputs are tool 1 and tool 2.
    if (!identities.emplace(output.side, output.tool_id).second) {
      throw std::invalid_argument("Duplicate cutter identity in toolpath outputs");
    }
  }
  // A magazine composes every output into one file, so only one name is needed.
  const bool magazine = generation.config.is_object() && has_non_null(generation.config, "toolMagazine");
  // The files get their numbers now, in the order of their type names.
  const std::size_t files_made = magazine ? 1 : count;
  std::vector<std::string> names;
  // Names join the instance id, the first 16 characters of the scope's fingerprint and a fresh
  // counter value, numbered on the loop so each is unique within the instance.
  const std::string owner_part = fingerprint_job(scope).substr(0, 16);
  for (std::size_t i = 0; i < files_made; ++i) {
    names.push_back("gcode-" + instance_id + "-" + owner_part + "-" + std::to_string(++task_counter) + ".gc");
  }
  // Storage room is measured on the loop and handed to the worker, which measures nothing itself.
  const std::uint64_t room = task_storage_room();
  const std::uint64_t id = generation.id;
  std::uint64_t bytes = 0;
  for (const ToolpathOutput& output : results) bytes += output.gcode.size();
  // The configuration is copied, since the generation keeps it; the generation itself is not
  // captured, only its id, which keep_generated_files matches later.
  const bool queued = batch_work.submit(
      scope, bytes,
      [this, scope, id, results = std::move(results), config = generation.config,
       summary = generation.laser_summary, names = std::move(names), room, folder = task_folder,
       entered](const std::atomic<bool>&) mutable {
        auto made = std::make_shared<std::vector<File>>();
        std::string failure;
        try {
          *made = make_generated_files(std::move(results), config, summary, names, folder, room);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        // The failure text travels with the files; keep_generated_files decides on the loop
        // whether to keep or discard them.
        return FileWorker::Finish([this, scope, id, made, failure, entered] {
          keep_generated_files(scope, id, std::move(*made), failure, entered);
        });
      });
  if (!queued)
    throw std::logic_error("Earlier file work of this page is still running; wait for its answers");
}

std::vector<Impl::File> Impl::make_generated_files(std::vector<ToolpathOutput> results,
                                                   const nlohmann::json& config,
                                                   const nlohmann::json& laser_summary,
                                                   const std::vector<std::string>& names,
                                                   const std::filesystem::path& folder, std::uint64_t room) {
  const bool inlay = paired_inlay(config);
  // Bodies are views into the outputs' G-code, keyed by side and tool, and stay valid only until
  // the outputs are released below.
  std::map<std::pair<std::string, int>, std::string_view> bodies;
  for (const ToolpathOutput& output : results) {
    if (!valid_utf8(output.gcode)) throw std::invalid_argument("Generated G-code is not valid UTF-8");
    if (output.gcode.empty()) throw std::invalid_argument("Empty G-code output");
    // No normalized line of a body may begin with "$".
    for (const std::string& line : normalize_gcode(output.gcode, kWindow)) {
      if (!line.empty() && line.front() == '$') {
        throw std::invalid_argument("Cloud machining body contains firmware control commands");
      }
    }
    bodies.emplace(std::make_pair(output.side, output.tool_id), output.gcode);
  }

  // File texts by file type name; ordered, so "finishing" comes before "roughing".
  std::map<std::string, std::string> texts;
  const bool magazine = config.is_object() && has_non_null(config, "toolMagazine");
  // With a magazine, two bodies are composed into one file typed "roughing", and a single body
  // into one file named after its cutter.
  if (magazine) {
    const auto& slots = config.at("toolMagazine");
    ToolMagazineConfiguration configuration{slot_text(slots, "firstToolSlot"),
                                            slot_text(slots, "secondToolSlot")};
    if (bodies.size() == 2) {
      // Both keys exist here: a magazine excludes an inlay, so sides are empty, and the two tools
      // are distinct.
      texts["roughing"] = compose_dual(bodies.at({"", 1}), bodies.at({"", 2}), configuration);
    } else {
      const auto& [key, body] = *bodies.begin();
      texts[cutter_name(key.second)] = compose_selected(body, configuration, key.second);
    }
  } else {
    for (const auto& [key, body] : bodies) {
      // Inlay files are named by side and cutter, such as "female/roughing"; others only by
      // cutter.
      texts[inlay ? key.first + "/" + cutter_name(key.second) : cutter_name(key.second)] = std::string(body);
    }
  }
  // The views are cleared before the outputs they point into, and swapping with an empty vector
  // frees that memory now.
  bodies.clear();
  std::vector<ToolpathOutput>().swap(results);

  std::vector<File> made;
  // Files are made in name order, so made[i] takes names[i]; the header names tool 2 for finishing
  // files and tool 1 otherwise.
  for (auto& [name, body] : texts) {
    File file;
    file.file_type = name;
    file.set_text(build_job_info_header(body, config, finishing_name(name) ? 2 : 1, laser_summary) + "\n" +
                  body);
    // The body is freed as soon as it is copied into the file text.
    std::string().swap(body);
    file.size = file.text().size();
    // Validated after the header is prefixed, so the header lines are checked too.
    validate_gcode(file.text(), kWindow);
    file.source = "generated";
    made.push_back(std::move(file));
  }

  // All files or none: a failure removes every file this call created.
  // The folder's own failures pass through with their text.
  std::uint64_t made_bytes = 0;
  for (const File& file : made) made_bytes += file.size;
  // Compared before any write, so a set too large for the room writes nothing.
  if (made_bytes > room) throw std::length_error("Task file storage limit of 512 MiB reached");
  try {
    for (std::size_t i = 0; i < made.size(); ++i)
      made[i].path = save_generated_file(folder, names.at(i), made[i].text());
  } catch (...) {
    remove_generated_files(made);
    throw;
  }
  return made;
}

// Removal errors are ignored so every other file is still tried.
void Impl::remove_generated_files(const std::vector<File>& made) {
  for (const File& file : made) {
    if (file.path.empty()) continue;
    std::error_code ignored;
    std::filesystem::remove(file.path, ignored);
  }
}

void Impl::keep_generated_files(const std::string& scope, std::uint64_t id, std::vector<File> made,
                                const std::string& failure, std::chrono::steady_clock::time_point entered) {
  const auto found = generations.find(scope);
  // Only the generation that made them, still running, takes the files.
  const auto discard = [&] {
    for (const File& file : made) discard_task_file(file.path);
  };
  // Files of a generation that was replaced, failed or finished meanwhile are discarded, and
  // nothing is published.
  if (found == generations.end() || found->second.id != id || !found->second.running) {
    discard();
    return;
  }
  Generation& generation = found->second;
  try {
    // The state may have changed while the worker wrote: a failed write, a closing page or an
    // active machine fail the generation and discard the files.
    if (!failure.empty()) throw std::runtime_error(failure);
    if (generation.cancelling) throw std::logic_error("网页断开后已停止接收刀路结果");
    if (machine_active()) {
      throw std::logic_error(
          "Machine became active before generation completed; generate again after machining stops");
    }
    std::uint64_t made_bytes = 0;
    for (const File& file : made) made_bytes += file.size;
    // Storage is checked again with the real sizes, since other work may have used the room
    // measured before queueing.
    require_task_storage(made_bytes);
  } catch (const std::exception& e) {
    discard();
    generation_failed(scope, generation, e.what());
    return;
  }
  // Leases are taken only after every check has passed, so a refused set never holds a lease.
  for (File& file : made) file.lease = keep_task_file(file.path, file.size);

  const bool inlay = paired_inlay(generation.config);
  const bool magazine = generation.config.is_object() && has_non_null(generation.config, "toolMagazine");
  const std::size_t count = made.size();
  // The scope's files are cleared before the new ones are stored under their file types.
  clear_files(scope);
  auto& scope_files = files[scope];
  for (File& file : made) scope_files.insert_or_assign(file.file_type, std::move(file));
  // Outside an inlay, the active type is "roughing" when such a file exists, else "finishing"; an
  // inlay leaves the active type as it was.
  if (!inlay) active_file_types[scope] = scope_files.count("roughing") ? "roughing" : "finishing";

  // driverPublishMs, the time from result arrival to publication, is added only when the service
  // sent an object trace.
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
  } else if (magazine || count == 1) {
    const std::string& name = scope_files.begin()->first;
    generation.outputs = {{finishing_name(name) ? 2 : 1, name}};
  } else {
    generation.outputs = {{1, "roughing"}, {2, "finishing"}};
  }

  // Members are gathered first, then each authenticated session of the scope gets the generation
  // replayed.
  std::vector<std::uint64_t> members;
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.scope == scope) members.push_back(client);
  }
  for (const std::uint64_t client : members) replay_generation(client, scope);
  // An inlay publishes no saved-file events.
  if (inlay) return;
  // One saved-file event per file, in file type name order.
  for (const auto& [name, file] : scope_files) {
    publish_toolpath(api::response("success", "GCODE_FILE_SAVED", "23000001",
                                   nlohmann::json{{"fileId", generation.file_id},
                                                  {"fileType", name},
                                                  {"fileName", file.path.filename().string()}}),
                     scope);
  }
}

// Chooses the message by failure: an existing path, a failure whose text starts with "Cannot write
// file", or any other failure to create.
const char* generated_file_failure(const std::system_error& failure) {
  if (failure.code() == std::errc::file_exists) return "Generated task path already exists";
  // The step that failed decides, not the error number: a full disk can
  // refuse the creation as well as the write.
  if (std::string_view(failure.what()).rfind("Cannot write file", 0) == 0)
    return "Cannot save generated task file";
  return "Cannot create generated task file";
}

// A system_error from writing becomes a runtime_error with a fixed message, without the system
// detail; other exceptions pass unchanged.
std::filesystem::path Impl::save_generated_file(const std::filesystem::path& folder, const std::string& name,
                                                std::string_view text) {
  try {
    return write_task_file(folder, name, text);
  } catch (const std::system_error& e) {
    throw std::runtime_error(generated_file_failure(e));
  }
}

}  // namespace plintera::driver
