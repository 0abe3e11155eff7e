#include "diagnostics/serial_flight.h"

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
  void push_locked(json record) {
    record["seq"] = ++seq;
    record["unix_ms"] = unix_ms();
    record["mono_us"] = mono_us();
    if (queue.size() >= queue_lines.load(std::memory_order_relaxed)) {
      queue.pop_front();
      ++dropped_events;
    }
    queue.push_back(record.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  // Queues one record under the lock and wakes the writer.
  void push(json record) {
    std::lock_guard lock(mutex);
    push_locked(std::move(record));
    wake.notify_one();
  }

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

void Recorder::run() noexcept {
  std::ofstream file;
  try {
    file.open(directory / record_file_name(0), std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("record file");
    std::uint64_t bytes = 0;
    std::uint64_t number = 0;
    std::int64_t next_watchdog = mono_us();
    std::deque<std::string> batch;
    for (;;) {
      bool stopping = false;
      {
        std::unique_lock lock(mutex);
        if (!stop) {
          wake.wait_for(lock, std::chrono::milliseconds(100),
                        [&] { return stop || (!paused && !queue.empty()); });
          wake.wait(lock, [&] { return stop || !paused; });
        }
        if (mono_us() >= next_watchdog) {
          push_locked(watchdog_locked());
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

Scope::Scope(const char* op) noexcept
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
    const std::uint32_t tid = current_thread_id();
    r.active[call] = Active{op_, started_us_, 0, tid};
    r.push_locked({{"event", "stage"},
                   {"phase", "begin"},
                   {"call", call},
                   {"op", op_},
                   {"parent_stage", parent_},
                   {"tid", tid}});
    call_ = call;
    current_scope = call;
    r.wake.notify_one();
  } catch (...) {
  }
  errno = saved_errno;
}

Scope::~Scope() {
  if (call_ == 0) return;
  const int saved_errno = errno;
  current_scope = parent_;
  // Deliberately no test of enabled: an end is queued whenever its begin was.
  try {
    Recorder& r = recorder();
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_start_;
    std::lock_guard lock(r.mutex);
    r.active.erase(call_);
    r.push_locked({{"event", "stage"},
                   {"phase", "end"},
                   {"call", call_},
                   {"op", op_},
                   {"tid", current_thread_id()},
                   {"elapsed_us", mono_us() - started_us_},
                   {"exception_unwinding", unwinding}});
    r.wake.notify_one();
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
