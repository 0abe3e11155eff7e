// The job controls of the browser API: start a task file as a job (or hand
// it to the machine's screen), trace its bounds, hold and continue the
// machine, and stop the job with a cancel that completes once the machine
// is at rest. They run after the dispatch's gates, so the caller owns the
// machine; refusals are exceptions the dispatch answers.
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

#include "checkpoint/checkpoint_service.h"
#include "controller/gcode_parser.h"
#include "diagnostics/serial_flight.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

constexpr std::string_view kScreenModel = "Durov 70";

// The request's "data" object when it has one, else the request.
const nlohmann::json& carve_options(const nlohmann::json& request) {
  const auto data = request.find("data");
  return data != request.end() && data->is_object() ? *data : request;
}

// The stored file holds the upload without its blank lines: its line
// `stored` is the upload's `stored`-th line that is not blank. Returns that
// line's number in the upload and sets `text` to it; 0 when there is none.
std::size_t upload_line(std::string_view upload, std::size_t stored, std::string& text) {
  std::size_t number = 0;
  std::size_t kept = 0;
  for (std::size_t start = 0; start <= upload.size();) {
    std::size_t end = upload.find('\n', start);
    if (end == std::string_view::npos) end = upload.size();
    std::string_view line = upload.substr(start, end - start);
    ++number;
    const bool blank =
        std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
    if (!blank && ++kept == stored) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      text.assign(line);
      return number;
    }
    start = end + 1;
  }
  return 0;
}

// The line at which the program of `path` halts, as the upload numbers it.
// Reads the file: runs on the file worker.
Impl::ProgramHalt program_halt(const std::filesystem::path& path, const CncController::ReadProgram& program,
                               const std::shared_ptr<const std::string>& screen_text) {
  Impl::ProgramHalt halt;
  halt.path = path;
  halt.index = CncController::HaltingLine(program);
  if (halt.index < 0) return halt;
  std::ifstream in(path, std::ios::binary);
  halt.number = GCodeParser::SourceLine(in, true, true, static_cast<std::size_t>(halt.index), halt.text);
  if (halt.number != 0 && screen_text) halt.number = upload_line(*screen_text, halt.number, halt.text);
  return halt;
}

constexpr const char* kGeneralRefusal = "Machine cannot load or start this program in its current state";
// A carve a stop (its owner's reset, a firmware restart, a new link)
// overtook while it waited for its program, or while the program loaded.
constexpr const char* kStoppedBeforeStart = "Machine was stopped before this program started";

}  // namespace

std::string Impl::program_refusal(const File& file) const {
  // The controller halts a program at a line it can never send (one longer
  // than the firmware's line buffer takes, for one) before anything of it
  // moves; that line, as the upload numbers it, is the reason. A line the
  // firmware refused in an earlier job is not.
  const auto summary = controller.native()->GetJobSummary();
  const std::string& reason = summary.first_error_reply;
  if (summary.first_error_index >= 0 && !reason.empty() &&
      reason.substr(reason.rfind('\n') + 1).rfind("error:", 0) != 0 && loaded_halt.path == file.path &&
      loaded_halt.index == summary.first_error_index && loaded_halt.number != 0) {
    return "Machine cannot run this program: line " + std::to_string(loaded_halt.number) + " (" +
           loaded_halt.text + "): " + reason;
  }
  return kGeneralRefusal;
}

bool Impl::program_at_hand(const File& file) const {
  return (loaded_program && *loaded_program == file.path) ||
         (asked_again && asked_again->program && asked_again->path == file.path);
}

void Impl::wait_for_file_work(std::uint64_t client, const nlohmann::json& request, const std::string& scope,
                              const File* file) {
  const MachineStamp asked = asked_again ? asked_again->asked : machine_stamp();
  std::filesystem::path path;
  std::shared_ptr<FileLease> lease;
  std::shared_ptr<const std::string> screen_text;
  if (file != nullptr) {
    path = file->path;
    lease = file->lease;  // the file stays while it is read
    screen_text = file->screen_text;
  }
  // A request asked again continues in its own turn, before the work the
  // scope queued after it.
  const bool queued = batch_work.submit(
      scope, file != nullptr ? file->size : 0,
      [this, client, request = nlohmann::json(request), asked, path, lease = std::move(lease),
       screen_text = std::move(screen_text)](const std::atomic<bool>&) mutable {
        AskedAgain again;
        again.asked = asked;
        if (!path.empty()) {
          serial_flight::archive_program(path);
          again.path = path;
          again.program = CncController::ReadGCode(path.string());
          again.halt = program_halt(path, *again.program, screen_text);
        }
        lease.reset();
        screen_text.reset();
        return FileWorker::Finish(
            [this, client, request = std::move(request), again = std::move(again)]() mutable {
              --machine_waits;
              asked_again = std::move(again);
              // A program the request leaves (refused, or its page gone) is
              // let go on the worker: freeing millions of lines takes the
              // loop tens of milliseconds.
              struct Forget {
                Impl& impl;
                ~Forget() {
                  if (impl.asked_again && impl.asked_again->program) {
                    impl.batch_work.release(
                        [program = std::move(impl.asked_again->program)]() mutable { program.reset(); });
                  }
                  impl.asked_again.reset();
                }
              } forget{*this};
              if (!sessions.count(client) || closed.count(client)) return;
              // Asked again as the dispatch asked it: the gates it passed then
              // stand (a new owner needs a new connection, which overtakes it).
              const std::string action = api::text(request, "action");
              const api::ActionSpec row = api::spec(action);
              try {
                if (!job_action(client, action, request, work_now)) {
                  send(client, api::response("success", row.type, row.success_code, nullptr));
                }
              } catch (const std::exception& e) {
                error(client, row.type, row.error_code, e.what());
              }
            });
      },
      asked_again.has_value());
  if (!queued)
    throw std::logic_error("Earlier file work of this page is still running; wait for its answers");
  ++machine_waits;
}

bool Impl::machine_requests_waiting() const {
  return machine_waits > 0;
}

bool Impl::job_action(std::uint64_t client, const std::string& action, const nlohmann::json& request,
                      TimePoint now) {
  Session& session = registered(client);
  if (action == "carve") {
    if (job && job->running) throw std::logic_error("A machining task is already active");
    const std::string reference = client_ref(request);
    if (session.resume_line >= 1) {
      if (model == kScreenModel) {
        throw std::logic_error("Screen jobs cannot resume a driver streaming checkpoint");
      }
      // The checkpoint service drives the machine back to the cut; the
      // remainder starts, and the carve is answered, when it reports ready.
      resume_checkpoint_job(client, reference, now);
      return true;
    }
    const std::string& scope = toolpath_scope(client);
    // Behind the scope's file work (an upload, a merge): the carve takes
    // the files as that work leaves them.
    if (!asked_again && batch_work.jobs(scope) > 0) {
      wait_for_file_work(client, request, scope, nullptr);
      return true;
    }
    if (assemblies.count(scope)) throw std::logic_error("Toolpath upload is incomplete");
    if (const auto generation = generations.find(scope); generation != generations.end()) {
      if (generation->second.running) throw std::logic_error("Toolpath generation is not complete");
      if (!generation->second.error.empty()) {
        throw std::logic_error(
            "Latest toolpath generation failed; upload or generate a new file before machining");
      }
    }
    const nlohmann::json& options = carve_options(request);
    const std::string requested = options.value("fileType", std::string("gcode"));
    const auto active = active_file_types.find(scope);
    const std::string current = active != active_file_types.end() ? active->second : std::string("gcode");
    if (requested == "batch" && (!batch_merged.count(scope) || current != "batch")) {
      throw std::logic_error("Batch merged G-code file not available");
    }
    std::string executed = requested == "roughing" || requested == "finishing" ? requested : current;
    const auto scope_files = files.find(scope);
    if (scope_files == files.end() || scope_files->second.empty()) {
      throw std::logic_error("No uploaded G-code for requested fileType");
    }
    if (!scope_files->second.count(executed) && requested == "roughing") executed = current;
    const auto found = scope_files->second.find(executed);
    if (found == scope_files->second.end())
      throw std::logic_error("No uploaded G-code for requested fileType");
    const File& file = found->second;
    if (model == kScreenModel) {
      const std::string compression = options.value("screenCompression", std::string("deflate"));
      if (compression != "deflate" && compression != "none") {
        throw std::invalid_argument("screenCompression must be deflate or none");
      }
      begin_screen_transfer(file, session.user_id, compression == "deflate", now);
      return true;
    }
    // A carve that waited starts only if the owner sent the machine nothing
    // since it was asked (a stop, a hold, a jog) and nothing stopped it: what
    // came later is not undone by an older carve.
    if (asked_again && overtaken(asked_again->asked)) {
      const MachineStamp& asked = asked_again->asked;
      const bool stopped = machine_stamp().stops != asked.stops || stopped_by_owner(asked);
      throw std::logic_error(stopped ? kStoppedBeforeStart : kGeneralRefusal);
    }
    if (!program_at_hand(file)) {
      wait_for_file_work(client, request, scope, &file);
      return true;
    }
    // A reset or a restart since it was asked (while the program loads, too)
    // stops the carve.
    const std::uint64_t begun_under = asked_again ? asked_again->asked.stops : machine_stamp().stops;
    if (!select_program(file) || !machine_controls.start(now, begun_under)) {
      if (machine_stamp().stops != begun_under) throw std::logic_error(kStoppedBeforeStart);
      if (held_after_refused_line()) throw std::logic_error(kHeldAfterRefusedLine);
      throw std::logic_error(program_refusal(file));
    }
    Job started;
    started.owner = session.user_id;
    started.task_id = "task-" + std::to_string(++task_counter);
    started.file_type = requested;
    started.file_name = file.path.filename().string();
    started.started_at = now;
    started.running = true;
    started.time_estimate = file.time_estimate;
    started.executed_file_type = executed;
    started.source = file.source;
    started.client_ref = reference;
    job = std::move(started);
    last_progress_text.clear();
    nlohmann::json data = job_identity(*job);
    data["userId"] = session.user_id;
    data["requestedFileType"] = requested;
    data["videoRecordingStarted"] = false;
    data["realTimeMonitorStarted"] = false;
    send(client, api::response("success", "DEVICE_CONTROL_CARVE", "23300001", std::move(data)));
    return true;
  }
  if (action == "frame") {
    const std::string& scope = toolpath_scope(client);
    if (!asked_again && batch_work.jobs(scope) > 0) {
      wait_for_file_work(client, request, scope, nullptr);
      return true;
    }
    const auto active = active_file_types.find(scope);
    const std::string fallback = active != active_file_types.end() ? active->second : std::string("gcode");
    const std::string file_type = request.value("fileType", fallback);
    const auto scope_files = files.find(scope);
    if (scope_files == files.end() || !scope_files->second.count(file_type)) {
      throw std::logic_error("No uploaded G-code for frame bounds");
    }
    const File& file = scope_files->second.at(file_type);
    if (asked_again && overtaken(asked_again->asked)) {
      throw std::logic_error("Machine cannot frame in its current state or no toolpath bounds exist");
    }
    if (!program_at_hand(file)) {
      wait_for_file_work(client, request, scope, &file);
      return true;
    }
    if (!select_program(file) || !machine_controls.frame(now)) {
      throw std::logic_error("Machine cannot frame in its current state or no toolpath bounds exist");
    }
    auxiliary_users["frame"] = session.user_id;
    auxiliary_sent.erase("frame");
    return false;
  }
  if (action == "pause" || action == "hold") {
    // A hold while a tool change runs ends the change: the feed hold goes
    // out and the job stops there, not paused (its end is the job's
    // failure). The page is told that the machine holds.
    const auto tool_change_state = [this] {
      return controller.native() != nullptr ? controller.native()->GetToolChangeStatus().state : 0;
    };
    const bool changing = tool_change_state() >= 3 && tool_change_state() <= 5;
    if (!machine_controls.pause() && !(changing && tool_change_state() == 7 && controller.connected()))
      throw std::logic_error("Machine cannot pause in its current state");
    return false;
  }
  if (action == "resume" || action == "recover") {
    if (!machine_controls.resume(now)) {
      if (held_after_refused_line()) throw std::logic_error(kHeldAfterRefusedLine);
      throw std::logic_error("Machine cannot resume in its current state");
    }
    return false;
  }
  if (action == "cancel") {
    // A restore, a recovery or a resume that has not reached the machine
    // yet (or rests between its lines), or a carve or frame that waits for
    // its program, is the task this cancel ends when nothing moves: the
    // waiting request sees the cancel counted and starts nothing.
    // What GRBL's reports show beside a job has to stop too: a manual line
    // in flight, or a spindle, laser or coolant on at a machine at rest (by
    // the page's action, a typed line, a start-up line or a realtime byte).
    // The machine's stop (a reset) is for what moves or holds; outputs alone
    // at rest go off with lines, as a reset would run the stored start-up
    // lines again.
    const bool stoppable = machine_controls.availability().stop && controller.native() != nullptr &&
                           controller.native()->CanStopMotion();
    const bool shown = !stoppable && machine_shows_work();
    if (!stoppable && !shown && !withdraw_checkpoint_work(now) && !machine_requests_waiting())
      throw std::logic_error("No active task to cancel");
    cancel_task.clear();
    if (job && job->running) {
      cancel_task = job->task_id;
      job->final_progress = progress_data(now);
      job->running = false;
      job->cancel_requested = true;
    }
    if (stoppable && !machine_controls.stop(now))
      throw std::logic_error("Machine cannot stop in its current state");
    if (shown) stop_motion(now, false);
    commands.clear();
    const std::string id = "cancel-" + std::to_string(++task_counter);
    cancel_id = id;
    cancel_user = session.user_id;
    const nlohmann::json payload{
        {"cancelId", id},      {"phase", "accepted"}, {"operation", "carve.cancel"},
        {"connectionType", 1}, {"terminal", false},   {"targetMachineState", "IDLE"}};
    const nlohmann::json answer =
        api::response("success", "DEVICE_CONTROL_CARVE_CANCEL", "23300005", payload);
    if (job && job->task_id == cancel_task) job->cancel_result = answer;
    send(client, answer);
    return true;
  }
  throw std::logic_error("Action is unsupported by the local driver; use its external service if available");
}

}  // namespace plintera::driver
