// The checkpoint engine's core: the step queue, `tick`, the failure path and
// the start of a save up to the stable stop.
#include "checkpoint/checkpoint_service.h"

#include <chrono>
#include <stdexcept>

#include "checkpoint/checkpoint_commands.h"
#include "checkpoint/checkpoint_service_impl.h"
#include "checkpoint/checkpoint_storage.h"

namespace plintera::driver {

namespace {

constexpr auto kStatusPollInterval = std::chrono::milliseconds(100);
// A drain whose machine has rested this long with lines still unanswered
// will not end by itself: the controller lost them.
constexpr auto kDrainIdleLimit = std::chrono::seconds(60);
constexpr double kSafeZ = 3.8;
constexpr double kRestTolerance = 0.01;
constexpr const char* kInterrupted = "Checkpoint interrupted by controller failure/disconnection";

bool moving_phase(const std::string& name) {
  return name == "draining_commands" || name == "waiting_idle" || name == "raising_safe_z";
}

}  // namespace

JavaCheckpointService::JavaCheckpointService(CheckpointIo io, std::filesystem::path storage_path,
                                             CheckpointSink sink)
    : impl_(std::make_unique<Impl>(std::move(io), std::move(storage_path), std::move(sink))) {}

JavaCheckpointService::~JavaCheckpointService() = default;

bool JavaCheckpointService::active() const {
  return impl_->active;
}

const std::filesystem::path& JavaCheckpointService::storage_path() const {
  return impl_->storage_path;
}

void JavaCheckpointService::tick(TimePoint now) {
  impl_->tick(now);
}

bool JavaCheckpointService::clear() {
  if (impl_->active) throw std::runtime_error("Checkpoint operation is active");
  return std::filesystem::remove(impl_->storage_path);
}

nlohmann::json JavaCheckpointService::load() const {
  return checkpoint::load_checkpoint(impl_->storage_path);
}

void JavaCheckpointService::validate_files(const nlohmann::json& checkpoint) const {
  checkpoint::validate_checkpoint_files(checkpoint);
}

void JavaCheckpointService::clean_expired_task_files(const std::filesystem::path& task_folder) const {
  checkpoint::clean_expired_task_files(impl_->storage_path, task_folder);
}

void JavaCheckpointService::save(const std::filesystem::path& program_path, nlohmann::json metadata,
                                 nlohmann::json settings, TimePoint now) {
  Impl& s = *impl_;
  if (s.active) throw std::runtime_error("Cannot save checkpoint: no available active stream");
  const std::shared_ptr<const ProgramText> stream = s.io.queue ? s.io.queue() : nullptr;
  const auto recovery = metadata.is_object() ? metadata.find("recoveryFiles") : metadata.end();
  checkpoint::SaveCheck checked =
      checkpoint::check_save(program_path, stream.get(), recovery != metadata.end() ? *recovery : nullptr);
  save(program_path, std::move(metadata), std::move(settings), now, std::move(checked));
}

void JavaCheckpointService::save(const std::filesystem::path& program_path, nlohmann::json metadata,
                                 nlohmann::json settings, TimePoint now, checkpoint::SaveCheck checked) {
  Impl& s = *impl_;
  // A save that cannot succeed is refused before the machine stops.
  Impl::check_settings(settings);
  if (metadata.is_object() && metadata.contains("recoveryFiles"))
    metadata["recoveryFiles"] = checked.recovery;
  if (s.active || !s.io.begin || !s.io.begin(true)) {
    throw std::runtime_error("Cannot save checkpoint: no available active stream");
  }
  s.failing = false;
  s.active = true;
  s.draining = true;
  s.step_started = false;
  s.saving = true;
  s.last_tick = s.started_at = s.next_status_poll = now;
  s.program_path = program_path;
  s.metadata = std::move(metadata);
  s.settings = std::move(settings);
  s.cut_wpos.reset();
  s.idle_position.reset();
  s.safe_z_planned = false;
  s.steps.clear();
  s.error.clear();
  s.checkpoint = nlohmann::json::object();
  s.file_hash.clear();
  s.file_size = 0;
  s.prepared_lines.clear();
  s.checked = std::move(checked);
  s.completed_line = 0;
  s.drain_idle_since = TimePoint{};
  s.drain_sequence = s.io.channel ? s.io.channel().status_sequence : 0;
  s.phase("stop_requested");
  s.phase("draining_commands");
}

// --- builders ----------------------------------------------------------------

void JavaCheckpointService::Impl::query(std::string command,
                                        std::function<void(const CheckpointChannel&)> handler,
                                        bool allow_failure, std::int32_t timeout_ms) {
  Step step;
  step.command = std::move(command);
  step.handler = std::move(handler);
  step.allow_failure = allow_failure;
  step.timeout_ms = timeout_ms;
  steps.push_back(std::move(step));
}

void JavaCheckpointService::Impl::idle(std::function<void()> continuation) {
  Step step;
  step.idle = true;
  step.action = std::move(continuation);
  steps.push_back(std::move(step));
}

void JavaCheckpointService::Impl::action(std::function<void()> continuation) {
  Step step;
  step.action = std::move(continuation);
  steps.push_back(std::move(step));
}

void JavaCheckpointService::Impl::background(std::function<void()> work, std::function<void()> then) {
  auto state = std::make_shared<Background>();
  auto run = [state, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      state->failure = std::current_exception();
    }
    state->done.store(true, std::memory_order_release);
  };
  if (!io.offload) {
    run();
  } else if (!io.offload(std::move(run))) {
    throw std::runtime_error("Checkpoint work could not be started");
  }
  Step step;
  step.background = std::move(state);
  step.action = std::move(then);
  steps.push_back(std::move(step));
}

// --- events --------------------------------------------------------------------

void JavaCheckpointService::Impl::phase(const std::string& name) {
  if (!saving) return;
  const std::int32_t total = io.channel ? io.channel().total_lines : 0;
  nlohmann::json payload = {
      {"event", "checkpoint_saving"},
      {"phase", name},
      {"completedLine", completed_line},
      {"totalPreparedLines", total},
      {"elapsedMs", std::chrono::duration_cast<std::chrono::milliseconds>(last_tick - started_at).count()},
      {"machineMayBeMoving", moving_phase(name)},
  };
  if (sink) sink("progress", payload);
}

void JavaCheckpointService::Impl::finish(const std::string& kind, nlohmann::json payload) {
  active = false;
  draining = false;
  step_started = false;
  steps.clear();
  if (io.end) io.end();
  if (sink) sink(kind, payload);
}

void JavaCheckpointService::Impl::start_operation(TimePoint now) {
  active = true;
  draining = step_started = saving = failing = false;
  steps.clear();
  error.clear();
  cut_wpos.reset();
  idle_position.reset();
  started_at = next_status_poll = last_tick = now;
}

void JavaCheckpointService::Impl::queue_safe_z_raise(bool verify) {
  query("G21", nullptr, false, 10000);
  query("G90", nullptr, false, 10000);
  const double z = (*cut_wpos)[2];
  const double target = std::max(z, kSafeZ);
  if (z < target - kRestTolerance) query("G0 Z" + checkpoint::fixed(target, 3), nullptr, false, 20000);
  if (!verify) {
    idle(nullptr);
    return;
  }
  idle([this, target] {
    const Xyz cut = *cut_wpos;
    const auto rest = idle_position;
    if (!rest || std::hypot((*rest)[0] - cut[0], (*rest)[1] - cut[1]) > kRestTolerance ||
        std::fabs((*rest)[2] - target) > kRestTolerance) {
      throw std::runtime_error("Safe Z position verification failed");
    }
    checkpoint["safeStopWpos"] = {(*rest)[0], (*rest)[1], (*rest)[2]};
  });
}

void JavaCheckpointService::Impl::fail(const std::string& message) {
  if (!failing) {
    error = message;
    steps.clear();
    failing = true;
    draining = false;
    step_started = false;
    if (saving && cut_wpos && !safe_z_planned) {
      safe_z_planned = true;
      queue_safe_z_raise(false);
    }
    query("M5", nullptr, true, 10000);
    query("M9", nullptr, true, 10000);
    action([this] {
      phase("failed");
      finish("error", nlohmann::json{{"message", error}});
    });
    return;
  }
  error += "; " + message;
  step_started = false;
  // A failing raise or wait skips to the output stop; the final action
  // always runs.
  while (!steps.empty()) {
    const Step& front = steps.front();
    const bool is_action = front.command.empty() && !front.idle;
    if (is_action || front.command == "M5" || front.command == "M9") break;
    steps.pop_front();
  }
}

// --- tick ----------------------------------------------------------------------

void JavaCheckpointService::Impl::tick(TimePoint now) {
  if (!active) return;
  try {
    run_tick(now);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void JavaCheckpointService::Impl::watch_drain(const CheckpointChannel& ch, TimePoint now) {
  const auto observe = [&](std::uint64_t sequence, const std::string& line) {
    if (sequence <= drain_sequence) return;
    drain_sequence = sequence;
    if (checkpoint::status_state(line) != "Idle") {
      drain_idle_since = TimePoint{};
    } else if (drain_idle_since == TimePoint{}) {
      drain_idle_since = now;
    }
  };
  for (const CheckpointStatusLine& entry : ch.statuses) observe(entry.sequence, entry.line);
  observe(ch.status_sequence, ch.last_status);
  if (drain_idle_since != TimePoint{} && now - drain_idle_since >= kDrainIdleLimit) {
    throw std::runtime_error("Checkpoint drain stalled: machine Idle for 60 s with commands unanswered");
  }
}

namespace {

// The device's latest report shows a hold ("Hold:0", "Hold:1") or an open
// door, where GRBL reads no further line until it is resumed, or motion,
// where it answers the waiting line once the blocks before it have run.
bool held(const CheckpointChannel& ch) {
  const std::string state = checkpoint::status_state(ch.last_status);
  return state == "Hold" || state == "Door" || state == "Run";
}

}  // namespace

void JavaCheckpointService::Impl::run_tick(TimePoint now) {
  last_tick = now;
  if (!steps.empty() && steps.front().background) {
    if (!steps.front().background->done.load(std::memory_order_acquire)) return;
    Step step = std::move(steps.front());
    steps.pop_front();
    step_started = false;
    if (step.background->failure) std::rethrow_exception(step.background->failure);
    if (step.action) step.action();
    return;
  }
  const CheckpointChannel ch = io.channel();
  if (!ch.connected) {
    if (failing) {
      phase("failed");
      finish("error", nlohmann::json{{"message", error + "; controller unavailable during shutdown"}});
      return;
    }
    throw std::runtime_error(kInterrupted);
  }
  if (ch.stopped) {
    // A reset, a firmware restart or a new link stopped the machine: the
    // operation ends here without another line, since each of its steps
    // (the failure path's raise and output stop included) would undo the
    // stop or act on a machine that is no longer where the step assumes.
    // A failure path that an interruption began says so once.
    if (!failing) {
      error = kInterrupted;
    } else if (error.rfind(kInterrupted, 0) != 0) {
      error += std::string("; ") + kInterrupted;
    }
    phase("failed");
    finish("error", nlohmann::json{{"message", error}});
    return;
  }
  if (ch.interrupted && !failing) throw std::runtime_error(kInterrupted);
  if (now >= next_status_poll) {
    if (io.poll_status) io.poll_status();
    next_status_poll = now + kStatusPollInterval;
  }
  if (draining) {
    if (!ch.nothing_in_flight) {
      watch_drain(ch, now);
      return;
    }
    draining = false;
    completed_line = ch.processed_lines;
    if (ch.all_lines_sent) {
      const auto type = metadata.is_object() ? metadata.find("activeFileType") : metadata.end();
      finish(
          "checkpoint_not_required",
          nlohmann::json{{"event", "checkpoint_not_required"},
                         {"reason", "all_commands_sent"},
                         {"completedLine", completed_line},
                         {"totalPreparedLines", ch.sent_lines},
                         {"waitingForCompletion", true},
                         {"fileType", type != metadata.end() && type->is_string() ? type->get<std::string>()
                                                                                  : std::string("gcode")}});
      return;
    }
    phase("waiting_idle");
    idle([this] {
      cut_wpos = idle_position;
      prepare_save();
    });
  }
  if (steps.empty()) return;
  Step& s = steps.front();
  if (!step_started) {
    step_started = true;
    step_started_at = now;
    if (s.idle) {
      waiter.reset(ch, now);
    } else if (s.command.empty()) {
      Step step = std::move(s);
      steps.pop_front();
      step_started = false;
      if (step.action) step.action();
      return;
    } else {
      if (io.send && io.send(s.command)) return;
      step_started = false;
      if (!failing) throw std::runtime_error("Checkpoint command channel is unavailable");
      // The controller takes no line while one is in flight, and GRBL in a
      // feed hold answers that one only once the hold is released: the
      // failure path's line waits for it, within its own time-out, so the
      // output stop still follows a spindle or laser line the stop caught.
      // The time-out counts only while the machine is neither held nor
      // moving: a hold is the owner's, and GRBL takes the waiting lines as
      // soon as the owner resumes and the blocks before them have run, so
      // the output stop is not dropped while the spindle is on.
      if (!ch.nothing_in_flight) {
        if (!s.refused_since || held(ch)) s.refused_since = now;
        if (now - *s.refused_since < std::chrono::milliseconds(s.timeout_ms)) return;
      }
      steps.pop_front();
      error += "; shutdown command could not be sent";
      return;
    }
  }
  if (s.idle) {
    const auto position = waiter.sample(ch, now);
    if (!position) return;
    idle_position = position;
    Step step = std::move(s);
    steps.pop_front();
    step_started = false;
    if (step.action) step.action();
    return;
  }
  if (ch.command_finished) {
    Step step = std::move(s);
    steps.pop_front();
    step_started = false;
    if (ch.command_failed && !step.allow_failure) {
      throw std::runtime_error("Checkpoint command failed: " + step.command);
    }
    if (step.handler) step.handler(ch);
    return;
  }
  // A failure-path line GRBL does not answer in a hold waits for the
  // owner's resume rather than being dropped.
  if (failing && held(ch)) step_started_at = now;
  if (now - step_started_at >= std::chrono::milliseconds(s.timeout_ms)) {
    Step step = std::move(s);
    steps.pop_front();
    step_started = false;
    if (!step.allow_failure) throw std::runtime_error("Timeout waiting for " + step.command);
    CheckpointChannel empty;
    empty.command_failed = true;
    if (step.handler) step.handler(empty);
  }
}

}  // namespace plintera::driver
