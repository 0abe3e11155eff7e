#include "diagnostics/serial_flight.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "diagnostics/fault_probe.h"
#include "diagnostics/log_retention.h"
#include "diagnostics/recorder_clock.h"
#include "diagnostics/serial_flight_test_seam.h"
#include "platform/crypto.h"
#include "platform/process.h"

namespace plintera::driver::serial_flight {

namespace {

using detail::mono_us;
using nlohmann::json;

// Names tried for a new session folder before the start gives up.
constexpr std::uint64_t kSessionNameTries = 100000;

constexpr char kWriterFailed[] =
    "Serial diagnostics stopped: file I/O failure. Preserve the existing logs.\n";

std::string decimal(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string record_file_name(std::uint64_t number) {
  return "serial-" + decimal(number) + ".jsonl";
}

// gettid() is a system call; a thread's id never changes, so ask once.
std::uint32_t current_thread_id() {
  thread_local const std::uint32_t tid = platform::thread_id();
  return tid;
}

// The call id of the thread's innermost recording scope; 0 = none.
thread_local std::uint64_t current_scope = 0;
// That scope itself; nullptr = none.
thread_local Scope* current_object = nullptr;

// A quiet stage that lasts this long is recorded though nothing happened in it.
constexpr std::int64_t kSlowStageUs = 100'000;
// The writer takes a batch at most this often while records keep coming, so
// that a busy producer does not wake it for every record.
constexpr auto kWriterPass = std::chrono::milliseconds(20);
// A watchdog names a stage open, or a loop heartbeat older, than this.
constexpr std::int64_t kWatchdogAlarmUs = 1'000'000;

struct Active {
  const char* op;
  std::int64_t started_us;
  std::uint64_t handle;
  std::uint32_t tid;
};

class Recorder {
 public:
  std::atomic<bool> enabled{false};
  std::atomic<std::uint64_t> next_call{0};
  std::atomic<std::int64_t> heartbeat_us{0};
  std::atomic<std::uint64_t> archive_count{0};
  std::atomic<std::uint32_t> heartbeat_phase{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  std::map<std::uint64_t, Active> active;
  std::uint64_t dropped_events = 0;
  std::uint64_t seq = 0;
  std::filesystem::path directory;
  bool stop = false;
  std::thread writer;

  // Limits (lowered only by tests) and the writer pause of the test seam.
  std::atomic<std::uint64_t> queue_lines{test_seam::Limits{}.queue_lines};
  std::atomic<std::uint64_t> file_bytes{test_seam::Limits{}.file_bytes};
  std::atomic<std::uint64_t> files_kept{test_seam::Limits{}.files_kept};
  std::atomic<std::uint64_t> archive_bytes{test_seam::Limits{}.archive_bytes};
  bool paused = false;  // guarded by mutex

  // Adds the common keys, serialises and queues; the caller holds mutex.
  // The writer is woken when the queue stops being empty.
  void push_locked(json record, std::int64_t at_us) {
    record["seq"] = ++seq;
    record["unix_ms"] = unix_ms();
    record["mono_us"] = at_us;
    if (queue.size() >= queue_lines.load(std::memory_order_relaxed)) {
      queue.pop_front();
      ++dropped_events;
    }
    queue.push_back(record.dump(-1, ' ', false, json::error_handler_t::replace));
    if (queue.size() == 1) wake.notify_one();
  }
  void push_locked(json record) { push_locked(std::move(record), mono_us()); }

  // Queues one record under the lock, after the begins of the thread's
  // quiet stages that it falls in.
  void push(json record);

  // Whether a watchdog is worth a line: the session's first, one that names
  // a stage open or a loop heartbeat older than kWatchdogAlarmUs, the first
  // after such one, and one whose dropped count moved.
  bool watchdog_worth_writing_locked(const json& watchdog) {
    bool alarming = false;
    for (const auto& pending : watchdog["pending_calls"]) {
      alarming = alarming || pending["age_us"].get<std::int64_t>() >= kWatchdogAlarmUs;
    }
    alarming = alarming || (watchdog["service_loop_seen"].get<bool>() &&
                            watchdog["service_loop_age_us"].get<std::int64_t>() >= kWatchdogAlarmUs);
    const bool worth =
        !watchdog_written || alarming || last_watchdog_alarming || dropped_events != last_watchdog_dropped;
    watchdog_written = true;
    last_watchdog_alarming = alarming;
    last_watchdog_dropped = dropped_events;
    return worth;
  }
  bool watchdog_written = false;  // guarded by mutex, like the two below
  bool last_watchdog_alarming = false;
  std::uint64_t last_watchdog_dropped = 0;

  json watchdog_locked() const {
    const std::int64_t now = mono_us();
    const std::int64_t heartbeat = heartbeat_us.load();
    json pending = json::array();
    for (const auto& [call, stage] : active) {
      pending.push_back({{"age_us", now - stage.started_us},
                         {"call", call},
                         {"handle", stage.handle},
                         {"op", stage.op},
                         {"tid", stage.tid}});
    }
    return {{"event", "watchdog"},
            {"service_stage", heartbeat_phase.load()},
            {"service_loop_age_us", heartbeat == 0 || heartbeat > now ? 0 : now - heartbeat},
            {"service_loop_seen", heartbeat != 0},
            {"pending_calls", std::move(pending)},
            {"dropped_events", dropped_events}};
  }

  void run() noexcept;
};

// One per process, created on first use and never destroyed: producers on
// other threads may outlive every static destructor.
Recorder& recorder() {
  static Recorder* const instance = new Recorder;
  return *instance;
}

}  // namespace

// Begins of quiet stages, written once something happens inside them.
struct ScopeChain {
  // Queues the begin of `scope` and of every enclosing stage not yet begun,
  // outermost first, each at its own start time (r.mutex held).
  static void begin_locked(Recorder& r, Scope* scope) {
    if (scope == nullptr || scope->begun_) return;
    begin_locked(r, scope->outer_);
    r.push_locked({{"event", "stage"},
                   {"phase", "begin"},
                   {"call", scope->call_},
                   {"op", scope->op_},
                   {"parent_stage", scope->parent_},
                   {"tid", current_thread_id()}},
                  scope->started_us_);
    scope->begun_ = true;
  }
};

namespace {

void Recorder::push(json record) {
  std::lock_guard lock(mutex);
  ScopeChain::begin_locked(*this, current_object);
  push_locked(std::move(record));
}

void Recorder::run() noexcept {
  std::ofstream file;
  try {
    file.open(directory / record_file_name(0), std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("record file");
    std::uint64_t bytes = 0;
    std::uint64_t number = 0;
    std::int64_t next_watchdog = mono_us();
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mutex);
      watchdog_written = last_watchdog_alarming = false;
      last_watchdog_dropped = dropped_events;
    }
    for (;;) {
      bool stopping = false;
      {
        std::unique_lock lock(mutex);
        if (!stop && !batch.empty()) wake.wait_for(lock, kWriterPass, [&] { return stop; });
        if (!stop) {
          // Without records the writer wakes only for the next watchdog.
          const auto until_watchdog = std::chrono::milliseconds(
              std::clamp<std::int64_t>((next_watchdog - mono_us() + 999) / 1000, 1, 1000));
          wake.wait_for(lock, detail::test_clock_set() ? std::chrono::milliseconds(100) : until_watchdog,
                        [&] { return stop || (!paused && !queue.empty()); });
          wake.wait(lock, [&] { return stop || !paused; });
        }
        if (mono_us() >= next_watchdog) {
          json watchdog = watchdog_locked();
          if (watchdog_worth_writing_locked(watchdog)) push_locked(std::move(watchdog));
          next_watchdog = mono_us() + 1'000'000;
        }
        batch.clear();
        batch.swap(queue);
        stopping = stop;
      }
      const std::uint64_t limit = file_bytes.load();
      for (const std::string& line : batch) {
        if (bytes + line.size() + 1 > limit) {
          file.close();  // flushes; a failure here loses the file's tail
          if (!file) throw std::runtime_error("record close");
          const std::uint64_t next = number + 1;
          const std::uint64_t kept = files_kept.load();
          if (next >= kept) {
            std::error_code ignored;
            std::filesystem::remove(directory / record_file_name(next - (kept - 1)), ignored);
          }
          file.open(directory / record_file_name(next), std::ios::binary | std::ios::trunc);
          bytes = 0;
          number = next;
        }
        file.write(line.data(), static_cast<std::streamsize>(line.size()));
        file.put('\n');
        // Checked per line: a later rotation's successful open would clear
        // the failed state and hide the lost line.
        if (!file) throw std::runtime_error("record write");
        bytes += line.size() + 1;
      }
      file.flush();
      if (!file) throw std::runtime_error("record write");
      if (stopping) {
        file.close();
        return;
      }
    }
  } catch (...) {
  }
  // Every failure ends here: the files written so far stay as they are and
  // the rest of the driver goes on without records.
  if (file.is_open()) file.close();
  enabled.store(false);
  std::fputs(kWriterFailed, stderr);
  std::fflush(stderr);
}

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  platform::Sha256Stream hash;
  if (!hash.ready()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<char> block(65536);
  bool fed = true;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0 && !hash.update(std::string_view(block.data(), static_cast<std::size_t>(got)))) fed = false;
  }
  platform::Sha256Digest digest{};
  if (in.bad() || !in.eof() || !fed || !hash.finish(digest)) return {};
  return platform::to_hex(digest);
}

void archive_for_fault_capture(const std::filesystem::path& path, std::uint64_t limit) noexcept {
  try {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error) {
      if (size > limit) return;
      const auto target =
          fault_directory() / ("input-" + decimal(static_cast<std::uint64_t>(mono_us())) + ".gcode");
      if (std::filesystem::copy_file(path, target, std::filesystem::copy_options::none, error) && !error) {
        return;
      }
    }
  } catch (...) {
  }
  std::fputs("Fault-only input archive failed.\n", stderr);
  std::fflush(stderr);
}

void report_start_failure(const char* what, const char* reason) noexcept {
  std::fputs(what, stderr);
  std::fputs(reason, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

void initialize(const std::filesystem::path& log_dir, bool enabled) {
  if (!enabled) return;
  Recorder& r = recorder();
  if (r.enabled.load()) return;
  if (r.writer.joinable()) throw std::runtime_error("Serial recorder already stopped");
  // A session folder is always a new one: a folder that already stands
  // under a name (made by someone else, or an earlier session of this
  // process in the same millisecond) is never written into, so nothing
  // planted in it is followed. The name counts up from the wall-clock
  // millisecond to the first free one.
  const std::filesystem::path parent = std::filesystem::absolute(log_dir);
  std::filesystem::create_directories(parent);
  const auto first_ms = static_cast<std::uint64_t>(unix_ms());
  const std::string pid = decimal(platform::process_id());
  for (std::uint64_t step = 0;; ++step) {
    r.directory = parent / ("serial-session-" + decimal(first_ms + step) + "-" + pid);
    std::error_code error;
    if (std::filesystem::create_directory(r.directory, error)) break;
    if (error && !std::filesystem::exists(std::filesystem::symlink_status(r.directory))) {
      throw std::filesystem::filesystem_error("Cannot create serial session folder", r.directory, error);
    }
    if (step + 1 == kSessionNameTries) {
      throw std::filesystem::filesystem_error("Serial session folder already exists", r.directory,
                                              std::make_error_code(std::errc::file_exists));
    }
  }
  {
    std::ofstream probe(r.directory / record_file_name(0), std::ios::binary);
    if (!probe) throw std::runtime_error("Cannot open serial diagnostics");
  }
  {
    std::lock_guard lock(r.mutex);
    r.stop = false;
    // Lines queued after the last session's writer ended (its "session_end"
    // after a failure, ends of scopes that outlived it) are never written.
    r.queue.clear();
  }
  r.enabled.store(true);
  try {
    const std::uint64_t retained = r.file_bytes.load() * r.files_kept.load();
    r.push({{"event", "session_start"},
            {"pid", platform::process_id()},
            {"schema", 1},
            {"retained_log_limit_bytes", retained},
            {"unchanged_streaming", true},
            {"raw_auth_logged", false},
            {"serial_retries_added", false}});
  } catch (...) {
  }
  try {
    r.writer = std::thread([&r] { r.run(); });
  } catch (...) {
    r.enabled.store(false);
    throw;
  }
}

void start_diagnostics(const std::filesystem::path& log_dir, bool recorder_on, bool faults_on) noexcept {
  try {
    initialize(log_dir, recorder_on);
  } catch (const std::exception& error) {
    report_start_failure("Serial diagnostics recorder not started: ", error.what());
  } catch (...) {
    report_start_failure("Serial diagnostics recorder not started: ", "unknown error");
  }
  try {
    initialize_faults(log_dir, faults_on);
  } catch (const std::exception& error) {
    report_start_failure("Fault-only capture not started: ", error.what());
  } catch (...) {
    report_start_failure("Fault-only capture not started: ", "unknown error");
  }
  try {
    prune_session_folders(log_dir, {directory(), fault_directory()});
  } catch (...) {
  }
}

void shutdown() {
  Recorder& r = recorder();
  if (!r.writer.joinable()) return;
  try {
    {
      std::lock_guard lock(r.mutex);
      r.push_locked({{"event", "session_end"}, {"dropped_events", r.dropped_events}});
      r.enabled.store(false);
      r.stop = true;
    }
    r.wake.notify_all();
  } catch (...) {
  }
  try {
    r.writer.join();
  } catch (...) {
  }
}

bool enabled() {
  return recorder().enabled.load();
}

std::filesystem::path directory() {
  return recorder().directory;
}

std::string diagnostics_line() {
  if (enabled()) return "Diagnostics: " + directory().string();
  // The recorder is off, but a fault capture still writes its folder: the
  // line says where, so "off" never hides files being written.
  if (fault_probe::enabled())
    return "Diagnostics: off (fault-only capture: " + fault_directory().string() + ")";
  return "Diagnostics: off";
}

Scope::Scope(const char* op, Record record) noexcept
    : op_(op),
      parent_(current_scope),
      started_us_(mono_us()),
      uncaught_at_start_(std::uncaught_exceptions()) {
  Recorder& r = recorder();
  if (!r.enabled.load()) return;
  const int saved_errno = errno;
  try {
    std::lock_guard lock(r.mutex);
    const std::uint64_t call = r.next_call.fetch_add(1) + 1;
    r.active[call] = Active{op_, started_us_, 0, current_thread_id()};
    call_ = call;
    outer_ = current_object;
    quiet_ = record == Record::kWhenSomethingHappens || (outer_ != nullptr && outer_->quiet_);
    if (!quiet_) ScopeChain::begin_locked(r, this);
    current_scope = call;
    current_object = this;
  } catch (...) {
  }
  errno = saved_errno;
}

Scope::~Scope() {
  if (call_ == 0) return;
  const int saved_errno = errno;
  current_scope = parent_;
  current_object = outer_;
  // Deliberately no test of enabled for an end: it is queued whenever its
  // begin was.
  try {
    Recorder& r = recorder();
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_start_;
    std::lock_guard lock(r.mutex);
    r.active.erase(call_);
    const std::int64_t elapsed = mono_us() - started_us_;
    if (!begun_ && (unwinding || elapsed >= kSlowStageUs) && r.enabled.load())
      ScopeChain::begin_locked(r, this);
    if (begun_) {
      r.push_locked({{"event", "stage"},
                     {"phase", "end"},
                     {"call", call_},
                     {"op", op_},
                     {"tid", current_thread_id()},
                     {"elapsed_us", elapsed},
                     {"exception_unwinding", unwinding}});
    }
  } catch (...) {
  }
  errno = saved_errno;
}

void note(std::string_view key, std::string_view text) noexcept {
  Recorder& r = recorder();
  if (!r.enabled.load()) return;
  try {
    r.push({{"event", std::string(key)},
            {"text", std::string(text)},
            {"tid", current_thread_id()},
            {"parent_stage", current_scope}});
  } catch (...) {
  }
}

void service_pulse(std::uint32_t phase) noexcept {
  Recorder& r = recorder();
  if (!r.enabled.load()) return;
  r.heartbeat_phase.store(phase);
  r.heartbeat_us.store(mono_us());
}

void archive_program(const std::filesystem::path& path) noexcept {
  Recorder& r = recorder();
  const std::uint64_t limit = r.archive_bytes.load();
  if (!r.enabled.load()) {
    if (fault_probe::enabled()) archive_for_fault_capture(path, limit);
    return;
  }
  try {
    const std::uint64_t number = r.archive_count.fetch_add(1) + 1;
    const std::string file = "input-" + decimal(number) + ".gcode";
    const std::filesystem::path target = r.directory / file;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > limit) {
      note("input_archive_skipped", "unreadable or above 256 MiB");
      return;
    }
    if (!std::filesystem::copy_file(path, target, std::filesystem::copy_options::none, error) || error) {
      throw std::runtime_error("copy");
    }
    r.push({{"event", "input_archived"},
            {"source", path.filename().string()},
            {"file", file},
            {"bytes", static_cast<std::uint64_t>(size)},
            {"sha256", sha256_hex_of_file(target)}});
    return;
  } catch (...) {
  }
  note("input_archive_failed", "See original task file; machining behavior was not changed");
}

void test_seam::set_limits(const Limits& limits) {
  Recorder& r = recorder();
  r.queue_lines.store(limits.queue_lines);
  r.file_bytes.store(limits.file_bytes);
  r.files_kept.store(limits.files_kept);
  r.archive_bytes.store(limits.archive_bytes);
}

void test_seam::set_writer_paused(bool paused) {
  Recorder& r = recorder();
  {
    std::lock_guard lock(r.mutex);
    r.paused = paused;
  }
  r.wake.notify_all();
}

}  // namespace plintera::driver::serial_flight
