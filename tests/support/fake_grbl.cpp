#include "support/fake_grbl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "controller/gcode_words.h"
#include "support/pty_pair.h"

namespace plintera::testing {

namespace {

using Clock = FakeGrbl::Clock;
using Duration = FakeGrbl::Duration;
using Reply = FakeGrbl::Reply;

constexpr char kAxisLetters[] = "XYZABC";
constexpr Duration kIdlePoll = std::chrono::milliseconds(20);
constexpr Duration kRetryPoll = std::chrono::milliseconds(2);
constexpr Duration kPauseWait = std::chrono::hours(24 * 365);

// GRBL's realtime bytes: taken from the stream wherever they appear and never
// stored in the receive ring. Every byte from 0x80 up is realtime as well.
bool is_realtime(unsigned char c) {
  return c == '?' || c == '!' || c == '~' || c == 0x18 || c >= 0x80;
}

constexpr double kMillimetresPerInch = 25.4;

// GRBL keeps positions and offsets in single precision, in millimetres, and
// computes them one operation at a time in the order its source writes them.
double single(double value) {
  return static_cast<float>(value);
}

// An axis word in millimetres as GRBL stores it: an inch word is multiplied
// by 25.4 (a double constant in the firmware's source) and kept in single
// precision.
double word_mm(double value, double scale) {
  return single(single(value) * scale);
}

std::string format_number(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  value = std::round(value * scale) / scale;
  if (value == 0.0) value = 0.0;  // never "-0.000"
  std::array<char, 64> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
  return std::string(buffer.data(), result.ptr);
}

std::string format_list(const std::vector<double>& values, int decimals = 3) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += format_number(values[i], decimals);
  }
  return out;
}

bool parse_double(const std::string& text, double& value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  if (*begin == '+') ++begin;
  const auto result = std::from_chars(begin, text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isfinite(value);
}

std::string state_name(const std::string& state) {
  return state.substr(0, state.find(':'));
}

// The settings table of a GRBL 1.1 machine and its factory values. Integer
// settings print without decimals, the others with three. Homing ($22) is on.
struct SettingDefault {
  int number;
  double value;
  int decimals;
};
constexpr SettingDefault kSettingDefaults[] = {
    {0, 10, 0},   {1, 25, 0},     {2, 0, 0},      {3, 0, 0},     {4, 0, 0},     {5, 0, 0},     {6, 0, 0},
    {10, 1, 0},   {11, 0.010, 3}, {12, 0.002, 3}, {13, 0, 0},    {20, 0, 0},    {21, 0, 0},    {22, 1, 0},
    {23, 0, 0},   {24, 25, 3},    {25, 500, 3},   {26, 250, 0},  {27, 1, 3},    {30, 1000, 0}, {31, 0, 0},
    {32, 0, 0},   {100, 250, 3},  {101, 250, 3},  {102, 250, 3}, {110, 500, 3}, {111, 500, 3}, {112, 500, 3},
    {120, 10, 3}, {121, 10, 3},   {122, 10, 3},   {130, 200, 3}, {131, 200, 3}, {132, 200, 3},
};

int setting_decimals(int number) {
  for (const auto& s : kSettingDefaults) {
    if (s.number == number) return s.decimals;
  }
  return 3;
}

struct FirmwareProfile {
  const char* banner;
  const char* version;  // "$I" version line
  const char* options;  // "$I" option line, or nullptr
  bool legacy_status;   // 0.9 status format
};

FirmwareProfile profile_of(FakeGrbl::Firmware firmware) {
  switch (firmware) {
    case FakeGrbl::Firmware::kGrbl11f:
      return {"Grbl 1.1f ['$' for help]", "[VER:1.1f.20170801:]", "[OPT:V,15,128]", false};
    case FakeGrbl::Firmware::kGrbl09j:
      return {"Grbl 0.9j ['$' for help]", "[0.9j.20160726:]", nullptr, true};
    case FakeGrbl::Firmware::kGrbl11h:
      break;
  }
  return {"Grbl 1.1h ['$' for help]", "[VER:1.1h.20190825:]", "[OPT:V,15,128]", false};
}

// One word of a G-code block.
struct Word {
  char letter;
  double value;
};

struct Move {
  std::vector<double> from;
  std::vector<double> to;
  Duration duration{0};
  Duration elapsed{0};
  double feed = 0;
  bool jog = false;
  int motion = 0;  // the motion mode it runs in (G code times 10)
};

// A received line and the firmware's view of it: GRBL's line reader drops
// blanks, control bytes, "/" and comments, turns letters upper case and keeps
// at most 79 characters (`overflow`: the line answers error:11).
struct PendingLine {
  std::string raw;
  std::string norm;
  std::size_t bytes = 0;
  bool overflow = false;
};

PendingLine read_line(const std::string& raw) {
  const GrblBlock block = GrblBlock::Read(raw);
  return {raw, block.text(), raw.size() + 1, block.error() == 11};
}

struct ActiveLine {
  Reply reply;
  Clock::time_point answer_at;
};

struct HandlerEntry {
  FakeGrbl::Matcher matcher;
  FakeGrbl::Handler handler;
};

}  // namespace

Reply Reply::error(int code) {
  Reply r;
  r.answer = "error:" + std::to_string(code);
  return r;
}

struct FakeGrbl::Impl : FakeGrbl::Device {
  explicit Impl(Options o) : options(std::move(o)), profile(profile_of(options.firmware)) {
    if (options.axes < 3 || options.axes > 6) throw std::invalid_argument("FakeGrbl supports 3 to 6 axes");
    const auto n = static_cast<std::size_t>(options.axes);
    mpos.assign(n, 0.0);
    plan_pos.assign(n, 0.0);
    g92.assign(n, 0.0);
    g28.assign(n, 0.0);
    g30.assign(n, 0.0);
    probe_pos.assign(n, 0.0);
    for (auto& w : wcs) w.assign(n, 0.0);
    restore_setting_defaults();
    if (options.homing_lock_at_start) machine_state = "Alarm";
    build_table();
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) throw std::runtime_error("eventfd failed");
  }

  ~Impl() override {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- configuration and pty ------------------------------------------------
  Options options;
  FirmwareProfile profile;
  PtyPair pty;
  int wake_fd = -1;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t events = 0;
  bool stop = false;
  bool drop_requested = false;
  bool dropped = false;

  std::vector<HandlerEntry> user_handlers;  // newest last, consulted first
  std::vector<HandlerEntry> builtin_handlers;

  // ---- records --------------------------------------------------------------
  std::vector<std::string> received_lines;
  std::vector<RealtimeByte> realtime_bytes;
  std::string received_bytes;
  std::string sent_bytes;
  std::vector<std::string> violation_messages;
  std::vector<std::string> fresh_violations;
  std::function<void(const std::string&)> violation_callback;
  std::size_t max_ring = 0;
  std::size_t ring_empty_events = 0;
  bool ring_was_empty = true;
  std::size_t reports = 0;
  std::vector<FakeGrbl::TimedReport> report_log;
  std::size_t ignored_bytes = 0;

  // ---- receive ring and line processing --------------------------------------
  std::deque<PendingLine> pending;
  std::string partial;
  bool overflow_in_line = false;
  std::optional<ActiveLine> active;
  bool waiting_retry = false;
  bool holding = false;
  std::size_t credits = 0;
  bool reports_held = false;  // hold_reports
  bool report_owed = false;
  // The held report as GRBL served it, when a byte that changes the state
  // came while the request waited (serve_owed_report).
  std::optional<std::string> owed_report;
  bool silent = false;
  std::size_t requests_to_drop = 0;  // drop_status_requests
  std::size_t requests_dropped = 0;
  bool awaiting_reset = false;
  bool banner_before_report = false;  // send_banner_before_next_report
  bool banner_before_answer = false;  // send_banner_before_next_answer
  std::uint64_t resets = 0;
  std::string outbox;

  // ---- throttle ---------------------------------------------------------------
  double rx_tokens = 0;
  double tx_tokens = 0;
  Clock::time_point last_refill = Clock::now();

  // ---- machine ----------------------------------------------------------------
  std::string machine_state = "Idle";
  std::string busy_state;
  Clock::time_point hold_done_at{};
  std::vector<double> mpos, plan_pos, g92, g28, g30, probe_pos;
  double tlo = 0;  // the dynamic tool length offset (G43.1), on Z
  std::array<std::vector<double>, 6> wcs;
  int active_wcs = 0;
  bool probe_success = false;
  std::deque<Move> moves;
  Clock::time_point last_advance = Clock::now();
  int motion_mode = 0;  // G code times 10: 0, 10, 20, 30, 382..385, 800
  bool inches = false;
  bool absolute = true;
  int plane = 17;
  double feed = 0;
  double spindle_speed = 0;
  int spindle = 5;  // 3, 4 or 5
  // The spindle-stop override holds the spindle off during a hold; the
  // modal spindle state stays and comes back on resume.
  bool spindle_stopped = false;
  // A laser a hold put out that the cycle start restored with nothing to
  // move: GRBL lights it again only with the next motion or output line.
  bool laser_dark_at_rest = false;
  bool flood = false;
  bool mist = false;
  bool inverse_time = false;  // G93
  bool paused_line = false;   // the active line is an M0 waiting for the cycle start
  // The outputs as switched: the modal state outside check mode, off in
  // sleep and with the door open.
  int spindle_out = 5;
  double speed_out = 0;
  bool flood_out = false;
  bool mist_out = false;
  int tool = 0;
  int feed_ov = 100, rapid_ov = 100, spindle_ov = 100;
  bool ov_changed = false;
  // A move planned from Idle waits for its line's reply (the automatic
  // cycle start); a "?" taken while the line was planned waits for it too
  // where the reply goes first.
  bool cycle_start_due = false;
  bool report_after_reply = false;
  int creep_left = 0;  // Idle reports still to drift
  std::optional<int> tc_field;
  std::optional<ToolChangeCycle> magazine;
  Duration magazine_cycle{0};
  std::vector<std::pair<Clock::time_point, std::function<void(Device&)>>> timers;
  ProbeOutcome probe_outcome = ProbeOutcome::kTouch;
  std::optional<double> probe_surface_z;
  std::map<int, double> settings_values;
  std::array<std::string, 2> startup_lines;
  // The start-up lines still to run after the firmware came up, and the one
  // running: its echo goes out at `echo_at` (a dwell holds it that long).
  // GRBL reads no line meanwhile; it answers status requests.
  struct StartupRun {
    std::string block;
    Reply reply;
    Clock::time_point echo_at;
  };
  std::deque<std::string> startup_left;
  std::optional<StartupRun> startup_running;
  // A hold taken while a start-up line dwells suspends the dwell: its echo
  // moves on by the time held.
  std::optional<Clock::time_point> startup_held_at;
  // A restart of its own ("$RST=", leaving check mode) emptied the receive
  // buffer and has not printed its banner yet: what arrives is kept, unread.
  bool restarting = false;
  // A reset with a coming-up time (Options::reset_time) has not printed its
  // banner yet: what arrives is dropped, as GRBL reads nothing before it is
  // up; `booting_line` collects a dropped line for the record.
  bool booting = false;
  std::string booting_line;
  // The realtime requests that arrived meanwhile, each kept once as the
  // firmware keeps a flag: it cleared its requests as the restart began and
  // serves those that came after it once it is up (come_up).
  std::string restart_realtime;
  // hold_restarts: a restart whose time has come waits for the release; set
  // (to whether it comes up locked) once it is due.
  bool restarts_held = false;
  std::optional<bool> restart_due;
  std::map<std::string, std::pair<std::vector<std::string>, std::string>> checkpoint_scripts;
  // The work position "$RCP=SAVE" stored; kept over resets, as firmware
  // keeps its stored checkpoint.
  std::optional<std::vector<double>> stored_checkpoint;
  std::string build_info;

  // =========================================================================
  // Device
  // =========================================================================
  std::string state() const override { return machine_state; }
  void set_state(const std::string& state) override {
    machine_state = state;
    if (state == "Hold:1") hold_done_at = Clock::now() + options.hold_decel_time;
  }
  void send(const std::string& line) override {
    if (!silent) outbox += line + options.line_ending;
  }
  void alarm(int code) override {
    send("ALARM:" + std::to_string(code));
    machine_state = "Alarm";
    stop_motion();
    // Every alarm but a failed probe's comes with the firmware's reset
    // routine, which switches the spindle and the coolant off; the parser
    // keeps its modal state until the restart.
    if (code != 4 && code != 5) set_outputs(5, 0.0, false, false);
  }
  std::vector<double> machine_position() const override { return mpos; }
  void set_machine_position(const std::vector<double>& position) override {
    for (std::size_t i = 0; i < mpos.size() && i < position.size(); ++i) mpos[i] = plan_pos[i] = position[i];
  }
  std::vector<double> work_offset() const override { return offsets_of(active_wcs); }
  // The system's offset plus G92, plus on Z the tool length offset, summed
  // in single precision as GRBL adds them to a target and reports them.
  std::vector<double> offsets_of(int wcs_index) const {
    std::vector<double> out(mpos.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = single(wcs[static_cast<std::size_t>(wcs_index)][i] + g92[i]);
      if (i == 2) out[i] = single(out[i] + tlo);
    }
    return out;
  }
  // GRBL moves to whole steps: each axis' target times its steps per
  // millimetre ($100 to $102), in single precision, rounded half away from
  // zero; it then reports the steps divided by the steps per millimetre. The
  // parser keeps the target itself as its position (plan_pos), until a
  // reset, a probe or a stop takes the position from the steps again.
  std::vector<double> on_steps(std::vector<double> position) const {
    for (std::size_t i = 0; i < position.size(); ++i) {
      const auto setting = settings_values.find(100 + static_cast<int>(i));
      if (setting == settings_values.end() || !(setting->second > 0)) continue;
      const auto per_mm = static_cast<float>(setting->second);
      const long steps = std::lround(static_cast<float>(position[i]) * per_mm);
      position[i] = static_cast<float>(steps) / per_mm;
    }
    return position;
  }
  // The tool length offset applies to Z alone.
  double tool_offset(std::size_t axis) const { return axis == 2 ? tlo : 0.0; }
  bool motion_pending() const override { return !moves.empty(); }
  bool planner_full() const override { return moves.size() >= options.planner_blocks; }
  std::map<int, std::string> settings() const override {
    std::map<int, std::string> out;
    for (const auto& [number, value] : settings_values)
      out[number] = format_number(value, setting_decimals(number));
    return out;
  }
  void set_setting(int number, const std::string& value) override {
    double v = 0;
    if (parse_double(value, v)) settings_values[number] = v;
  }
  void set_tool_change_field(std::optional<int> value) override { tc_field = value; }
  void after(Duration delay, std::function<void(Device&)> action) override {
    timers.push_back({Clock::now() + delay, std::move(action)});
  }
  Reply builtin(const std::string& line) override {
    return dispatch(builtin_handlers, line).value_or(Reply{});
  }

  // =========================================================================
  // Thread
  // =========================================================================
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  double link_rate() const { return options.link_baud / 10.0; }

  void refill(Clock::time_point now) {
    const double dt = std::chrono::duration<double>(now - last_refill).count();
    last_refill = now;
    if (options.link_baud == 0) return;
    // A small burst allowance keeps the pacing smooth at 1 ms scheduling.
    const double cap = std::max(4.0, link_rate() * 0.002);
    rx_tokens = std::min(cap, rx_tokens + dt * link_rate());
    tx_tokens = std::min(cap, tx_tokens + dt * link_rate());
  }

  Duration token_wait(double tokens) const {
    const double missing = 1.0 - tokens;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(missing / link_rate())) +
           std::chrono::microseconds(50);
  }

  void run() {
    std::unique_lock lk(mu);
    while (!stop) {
      const auto now = Clock::now();
      Duration wait = kIdlePoll;
      const bool throttled = options.link_baud != 0;
      const bool can_read = !throttled || rx_tokens >= 1.0;
      bool want_write = !outbox.empty() && !dropped;
      if (throttled && !can_read) wait = std::min(wait, token_wait(rx_tokens));
      if (want_write && throttled && tx_tokens < 1.0) {
        wait = std::min(wait, token_wait(tx_tokens));
        want_write = false;
      }
      wait = std::min(wait, next_event(now));
      const int fd = dropped ? -1 : pty.master_fd();
      lk.unlock();

      pollfd fds[2] = {{wake_fd, POLLIN, 0},
                       {fd, static_cast<short>((can_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0}};
      const auto ns = std::max<Duration::rep>(0, wait.count());
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      ::ppoll(fds, fd >= 0 ? 2 : 1, &ts, nullptr);
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto n = ::read(wake_fd, &drained, sizeof drained);

      lk.lock();
      step(Clock::now());
      ++events;
      cv.notify_all();
      if (!fresh_violations.empty()) {
        auto messages = std::move(fresh_violations);
        fresh_violations.clear();
        auto callback = violation_callback;
        if (callback) {
          lk.unlock();
          for (const auto& m : messages) callback(m);
          lk.lock();
        }
      }
    }
  }

  Duration next_event(Clock::time_point now) const {
    Duration wait = kIdlePoll;
    if (active) wait = std::min(wait, std::chrono::duration_cast<Duration>(active->answer_at - now));
    if (waiting_retry) wait = std::min(wait, kRetryPoll);
    if (machine_state == "Hold:1")
      wait = std::min(wait, std::chrono::duration_cast<Duration>(hold_done_at - now));
    if (!moves.empty() && moving()) wait = std::min(wait, moves.front().duration - moves.front().elapsed);
    if (startup_running && !startup_held_at)
      wait = std::min(wait, std::chrono::duration_cast<Duration>(startup_running->echo_at - now));
    for (const auto& timer : timers)
      wait = std::min(wait, std::chrono::duration_cast<Duration>(timer.first - now));
    return std::max(wait, Duration{0});
  }

  void step(Clock::time_point now) {
    refill(now);
    if (drop_requested && !dropped) {
      pty.close_master();
      dropped = true;
    }
    advance(now);
    run_timers(now);
    process(now);
    if (!dropped) read_input(now);
    process(now);
    if (!dropped) write_output();
    track_ring_empty();
  }

  // Each line is handled as soon as its last byte arrives, so a realtime
  // byte right behind it (in the same read) sees the line's effect; except a
  // status request: GRBL answers a "?" that is pending when it takes a
  // complete line before it runs the line, so a "?" that arrived behind the
  // line (in the same read, before the next line ends) is answered first,
  // with the state before the line.
  void read_input(Clock::time_point now) {
    const int fd = pty.master_fd();
    char buffer[4096];
    for (;;) {
      std::size_t limit = sizeof buffer;
      if (options.link_baud != 0) limit = std::min(limit, static_cast<std::size_t>(rx_tokens));
      if (limit == 0) return;
      const ssize_t n = ::read(fd, buffer, limit);
      if (n <= 0) return;
      if (options.link_baud != 0) rx_tokens -= static_cast<double>(n);
      const bool speed_ok = options.required_baud == 0 || pty_slave_baud(fd) == options.required_baud;
      std::vector<bool> answered(static_cast<std::size_t>(n), false);
      for (ssize_t i = 0; i < n; ++i) {
        if (!take_byte(static_cast<unsigned char>(buffer[i]), speed_ok,
                       answered[static_cast<std::size_t>(i)]))
          continue;
        for (ssize_t k = i + 1; speed_ok && k < n && buffer[k] != '\n' && buffer[k] != '\r'; ++k) {
          if (buffer[k] != '?') continue;
          if (reports_after_reply()) {
            report_after_reply = true;
          } else {
            answer_status();
          }
          answered[static_cast<std::size_t>(k)] = true;
          break;
        }
        process(now);
      }
    }
  }

  void write_output() {
    while (!outbox.empty()) {
      std::size_t limit = outbox.size();
      if (options.link_baud != 0) limit = std::min(limit, static_cast<std::size_t>(tx_tokens));
      if (limit == 0) return;
      const ssize_t n = ::write(pty.master_fd(), outbox.data(), limit);
      if (n <= 0) return;
      if (options.link_baud != 0) tx_tokens -= static_cast<double>(n);
      sent_bytes.append(outbox, 0, static_cast<std::size_t>(n));
      outbox.erase(0, static_cast<std::size_t>(n));
    }
  }

  // Due actions run in the order they were scheduled; one that resets the
  // device drops the rest.
  void run_timers(Clock::time_point now) {
    const std::uint64_t generation = resets;
    for (std::size_t i = 0; i < timers.size() && generation == resets;) {
      if (timers[i].first > now) {
        ++i;
        continue;
      }
      auto action = std::move(timers[i].second);
      timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(i));
      action(*this);
    }
  }

  // The link is idle with nothing to process: the sender let the ring run dry.
  void track_ring_empty() {
    int waiting = 0;
    if (!dropped) ::ioctl(pty.master_fd(), FIONREAD, &waiting);
    const bool empty = pending.empty() && partial.empty() && waiting == 0;
    if (empty && !ring_was_empty) ++ring_empty_events;
    ring_was_empty = empty;
  }

  // =========================================================================
  // Receive path
  // =========================================================================
  std::size_t ring_bytes() const {
    std::size_t total = partial.size();
    for (const auto& line : pending) total += line.bytes;
    return total;
  }

  // Takes one received byte; true when it completed a line. An `answered`
  // realtime byte is recorded only: its answer went out already.
  bool take_byte(unsigned char c, bool speed_ok, bool answered = false) {
    received_bytes += static_cast<char>(c);
    if (!speed_ok) {
      ++ignored_bytes;
      return false;
    }
    if (booting) {
      if (is_realtime(c)) {
        realtime_bytes.push_back({c, received_bytes.size() - 1, received_lines.size(), partial.size()});
      } else if (c == '\n' || c == '\r') {
        received_lines.push_back(std::exchange(booting_line, {}));
      } else {
        booting_line += static_cast<char>(c);
      }
      return false;
    }
    if (is_realtime(c)) {
      realtime_bytes.push_back({c, received_bytes.size() - 1, received_lines.size(), partial.size()});
      if (!answered) realtime(c);
      return false;
    }
    const std::size_t used = ring_bytes() + 1;
    max_ring = std::max(max_ring, used);
    if (used > options.receive_window && !overflow_in_line) {
      overflow_in_line = true;
      const std::string message =
          "character-counting violation: " + std::to_string(used) + " bytes in the receive buffer (limit " +
          std::to_string(options.receive_window) + ") in line " + std::to_string(received_lines.size() + 1) +
          " \"" + partial + static_cast<char>(c) + "\"";
      violation_messages.push_back(message);
      fresh_violations.push_back(message);
    }
    if (c == '\n' || c == '\r') {
      received_lines.push_back(partial);
      pending.push_back(read_line(partial));
      partial.clear();
      overflow_in_line = false;
      return true;
    }
    partial += static_cast<char>(c);
    return false;
  }

  // Keeps a request that arrives while the firmware restarts; false when it
  // is up and serves it now.
  bool kept_for_restart(char c) {
    if (!restarting) return false;
    if (restart_realtime.find(c) == std::string::npos) restart_realtime.push_back(c);
    return true;
  }

  void realtime(unsigned char c) {
    if (c == '?' && requests_to_drop > 0) {
      --requests_to_drop;
      ++requests_dropped;
      return;
    }
    if (kept_for_restart(static_cast<char>(c))) return;
    switch (c) {
      case '?':
        // A line taken and not yet answered: the firmware serves the request
        // behind the reply where that is its order.
        if (reports_after_reply() && (active || (!pending.empty() && !waiting_retry))) {
          report_after_reply = true;
        } else {
          answer_status();
        }
        return;
      case 0x18:
        if (options.reset_time > Duration{0}) {
          soft_reset(options.reset_time, true);
        } else {
          soft_reset();
        }
        return;
      case '!':
        serve_owed_report();
        feed_hold();
        return;
      case '~':
        serve_owed_report();
        cycle_start();
        return;
      case 0x84: {
        serve_owed_report();
        // The open door stops the spindle and the coolant until the resume;
        // an alarm and check mode ignore it, sleep only reports it.
        const std::string name = state_name(machine_state);
        if (name == "Alarm" || name == "Check") return;
        send("[MSG:Check Door]");
        if (name == "Sleep") return;
        machine_state = "Door:0";
        set_outputs(5, 0.0, false, false);
        return;
      }
      case 0x85:
        serve_owed_report();
        jog_cancel();
        return;
      default:
        override_byte(c);
        return;
    }
  }

  // GRBL serves a status request before the other realtime flags it takes
  // in the same pass: a request still waiting when a byte that changes the
  // state comes is answered with the state before that byte, whenever the
  // held report goes out.
  void serve_owed_report() {
    if (!report_owed || owed_report) return;
    creep();
    owed_report = make_report(true);
  }

  bool reports_after_reply() const { return options.status_order == StatusOrder::kReportAfterReply; }

  void answer_status() {
    if (silent || kept_for_restart('?')) return;
    if (reports_held) {
      report_owed = true;
      return;
    }
    if (banner_before_report || banner_before_answer) {
      banner_before_report = banner_before_answer = false;
      send_banner();
    }
    std::string report;
    if (owed_report) {
      report = *std::exchange(owed_report, std::nullopt);
    } else {
      creep();
      report = make_report(true);
    }
    outbox += report + options.line_ending;
    report_log.push_back({Clock::now(), std::move(report)});
    ++reports;
  }

  // Feed (0x90 to 0x94) and spindle (0x99 to 0x9D) overrides: 100 %, +10, -10,
  // +1, -1 within 10 to 200 %; rapid (0x95 to 0x97): 100, 50, 25 %; 0xA0 and
  // 0xA1 toggle flood and mist (mist where the firmware has it) in Idle, Run,
  // Hold and Jog (not in an alarm, at a door, in check mode, homing or
  // asleep); 0x9E toggles the spindle stop, in a hold
  // only, as GRBL 1.1 does: a second one turns the spindle back on, with the
  // message GRBL prints when it restores the spindle (in laser mode the hold
  // engaged the stop itself, so the first one restores it). Unknown
  // extended bytes are only recorded.
  void override_byte(unsigned char c) {
    if (c == 0x9E) {
      if (state_name(machine_state) != "Hold") return;
      if (spindle_stopped) {
        spindle_stopped = false;
        send("[MSG:Restoring spindle]");
      } else if (spindle_out != 5) {
        spindle_stopped = true;
      }
      ov_changed = true;
      return;
    }
    static constexpr int kSteps[] = {0, 10, -10, 1, -1};
    static constexpr int kRapid[] = {100, 50, 25};
    const auto adjust = [](int& value, int index) {
      value = index == 0 ? 100 : std::clamp(value + kSteps[index], 10, 200);
    };
    const int before[] = {feed_ov, rapid_ov, spindle_ov};
    if (c >= 0x90 && c <= 0x94) adjust(feed_ov, c - 0x90);
    if (c >= 0x95 && c <= 0x97) rapid_ov = kRapid[c - 0x95];
    if (c >= 0x99 && c <= 0x9D) adjust(spindle_ov, c - 0x99);
    const std::string name = state_name(machine_state);
    const bool toggles = name == "Idle" || name == "Run" || name == "Hold" || name == "Jog";
    if (c == 0xA0 && toggles) {
      flood = !flood;
      set_outputs(spindle_out, speed_out, flood, mist);
    }
    if (c == 0xA1 && toggles && options.mist_coolant) {
      mist = !mist;
      set_outputs(spindle_out, speed_out, flood, mist);
    }
    const int after[] = {feed_ov, rapid_ov, spindle_ov};
    if (!std::equal(std::begin(before), std::end(before), std::begin(after))) ov_changed = true;
  }

  bool moving() const { return machine_state == "Run" || machine_state == "Jog"; }

  bool laser_mode() const { return static_cast<int>(settings_values.at(32)) == 1; }

  // In laser mode ($32=1) the spindle output is the laser: GRBL fires it
  // only along a G1, G2 or G3 move (one along Z alone included), keeps it
  // off in a rapid and a jog, and at rest keeps it on only in M3 with G1,
  // G2 or G3 selected (M4's power follows the motion, none at rest). A
  // completed hold puts it out (hold_complete) until the cycle start or a
  // spindle stop toggle restores it. Outside
  // laser mode the output is as the parser set it.
  bool laser_lit(bool in_motion) const {
    if (!laser_mode()) return true;
    // In a hold only a spindle stop toggled back off lights it, at rest, in
    // M3 whatever the motion mode (M4's power is none at rest).
    if (machine_state == "Hold:0") return !spindle_stopped && spindle_out == 3;
    if (laser_dark_at_rest && !in_motion) return false;
    const auto cuts = [](int motion) { return motion == 10 || motion == 20 || motion == 30; };
    if (in_motion) return !moves.front().jog && cuts(moves.front().motion);
    return spindle_out == 3 && cuts(motion_mode);
  }

  void stop_motion() {
    moves.clear();
    plan_pos = mpos;
  }

  void feed_hold() {
    if (machine_state == "Jog") {
      jog_cancel();
    } else if (machine_state == "Run") {
      set_state(options.hold_decel_time > Duration{0} ? "Hold:1" : "Hold:0");
      if (machine_state == "Hold:0") hold_complete();
    } else if (machine_state == "Idle") {
      hold_complete();
      if (startup_running) startup_held_at = Clock::now();
    }
  }

  // The hold is complete. In laser mode GRBL then takes the spindle stop on
  // its own (the laser goes out in every hold): the stop is engaged with the
  // laser switched on, and the next 0x9E restores the laser, at rest.
  void hold_complete() {
    machine_state = "Hold:0";
    if (laser_mode() && spindle_out != 5) spindle_stopped = true;
  }

  void cycle_start() {
    if (machine_state == "Hold:0" || machine_state == "Door:0") {
      // The resume restores a stopped spindle (or the laser a hold put out)
      // before any motion, and says so.
      const bool laser_out = machine_state == "Hold:0" && laser_mode() && spindle_out != 5;
      if (spindle_stopped || laser_out) {
        ov_changed = true;
        send("[MSG:Restoring spindle]");
      }
      laser_dark_at_rest = laser_out && moves.empty();
      spindle_stopped = false;
      if (machine_state == "Door:0") sync_outputs();
      if (paused_line && active) active->answer_at = Clock::now();
      paused_line = false;
      if (startup_held_at && startup_running) startup_running->echo_at += Clock::now() - *startup_held_at;
      startup_held_at.reset();
      machine_state = moves.empty() ? "Idle" : (moves.front().jog ? "Jog" : "Run");
    }
  }

  void jog_cancel() {
    if (moves.empty() || !moves.front().jog) return;
    while (!moves.empty() && moves.front().jog) moves.pop_front();
    plan_pos = mpos;
    if (machine_state == "Jog") machine_state = moves.empty() ? "Idle" : "Run";
  }

  // The firmware restarts: the ring and the planner are emptied, the parser
  // state returns to its defaults, and the banner follows. A reset during a
  // motion loses the position: ALARM:3, and the machine comes up locked.
  void soft_reset(Duration banner_after = Duration{0}, bool drops = false) {
    ++resets;
    timers.clear();
    restart_realtime.clear();
    booting = false;
    restart_due.reset();
    // A start-up line cut short (a dwell) prints its echo before the banner.
    if (startup_running) send(">" + startup_running->block + ":" + startup_running->reply.answer);
    const bool cut_running = startup_running.has_value();
    const std::string waiting = startup_left.empty() ? std::string{} : startup_left.front();
    startup_running.reset();
    startup_held_at.reset();
    startup_left.clear();
    restarting = false;
    const bool in_motion = (moving() && !moves.empty()) || busy_state == "Home" || busy_state == "Run";
    const std::string name = state_name(machine_state);
    const bool locked = in_motion || name == "Alarm" || name == "Sleep";
    if (in_motion) send("ALARM:3");
    // A start-up line that waited for the moves before it returns when the
    // reset stops them, and prints its echo (the restart then switches off
    // what it switched on).
    if (in_motion && !cut_running && !waiting.empty()) send(">" + waiting + ":ok");
    pending.clear();
    partial.clear();
    overflow_in_line = false;
    active.reset();
    busy_state.clear();
    waiting_retry = false;
    awaiting_reset = false;
    cycle_start_due = report_after_reply = false;
    paused_line = false;
    stop_motion();
    reset_modal();
    // Neither the G92 offset nor the tool length offset survives a reset.
    std::fill(g92.begin(), g92.end(), 0.0);
    tlo = 0;
    feed_ov = rapid_ov = spindle_ov = 100;
    ov_changed = true;  // the restarted firmware reports its overrides at once
    machine_state = locked ? "Alarm" : "Idle";
    if (banner_after == Duration{0}) {
      come_up(locked);
      return;
    }
    restarting = !drops;
    booting = drops;
    booting_line.clear();
    after(banner_after, [this, locked](Device&) {
      if (restarts_held) {
        restart_due = locked;
        return;
      }
      restarting = booting = false;
      come_up(locked);
    });
  }

  // The restarted firmware prints its banner and runs its start-up lines.
  void come_up(bool locked) {
    send("");
    send_banner();
    std::string kept = std::exchange(restart_realtime, {});
    if (kept.find('\x18') != std::string::npos) {
      // A reset comes first and drops the other requests; the start-up line
      // it cuts short still prints its echo, and the next restart runs the
      // lines again.
      const auto first = std::find_if(startup_lines.begin(), startup_lines.end(),
                                      [](const std::string& line) { return !line.empty(); });
      if (!locked && first != startup_lines.end()) send(">" + *first + ":" + run_block(*first).answer);
      soft_reset();
      return;
    }
    // A hold and a resume kept together: the hold is served, the resume dropped.
    if (kept.find('!') != std::string::npos) std::erase(kept, '~');
    for (const char c : kept) realtime(static_cast<unsigned char>(c));
    if (!locked) {
      startup_left.assign(startup_lines.begin(), startup_lines.end());
      std::erase(startup_left, std::string{});
      run_startup_step(Clock::now());
    }
  }

  // Runs the start-up lines after a restart, one at a time as GRBL does: a
  // line that waits for the moves before it (M3, M8, G4, ...) lets them run
  // first, a dwell holds its echo for its time, and a move one plans starts
  // once all have run (or when a later line waits for it). False while they
  // still run: no line is read meanwhile.
  bool run_startup_step(Clock::time_point now) {
    while (startup_running || !startup_left.empty()) {
      if (startup_running) {
        if (startup_held_at || now < startup_running->echo_at) return false;
        StartupRun run = std::move(*startup_running);
        startup_running.reset();
        for (const auto& text : run.reply.lines) send(text);
        if (run.reply.done) run.reply.done(*this);
        send(">" + run.block + ":" + run.reply.answer);
        if (startup_left.empty()) auto_cycle_start();
        continue;
      }
      Reply r = run_block(startup_left.front());
      if (r.retry && !moves.empty()) {
        if (machine_state == "Idle") machine_state = moves.front().jog ? "Jog" : "Run";
        waiting_retry = true;
        return false;
      }
      if (r.retry) r = Reply::error(9);
      const Duration delay = r.delay;
      startup_running = StartupRun{startup_left.front(), std::move(r), now + delay};
      startup_left.pop_front();
    }
    return true;
  }

  // A start-up line's block as GRBL runs it: a block that begins with '$'
  // is read as a jog from its fourth character on.
  Reply run_block(const std::string& block) {
    if (!block.empty() && block[0] == '$')
      return jog("$J=" + block.substr(std::min<std::size_t>(3, block.size())));
    return gcode(block);
  }

  // GRBL runs its stored start-up lines when it comes up outside alarm and
  // after a homing cycle, each echoed ">block:ok" (or ">block:error:N") as
  // it ran; a move they plan starts behind the echo.
  void run_startup_lines() {
    for (const auto& line : startup_lines) {
      if (line.empty()) continue;
      Reply r = run_block(line);
      if (r.retry) r = Reply::error(9);
      for (const auto& text : r.lines) send(text);
      if (r.done) r.done(*this);
      send(">" + line + ":" + r.answer);
    }
    auto_cycle_start();
  }

  // What the firmware prints when it comes up: its banner, and the unlock
  // message when it came up locked.
  void send_banner() {
    send(profile.banner);
    if (state_name(machine_state) == "Alarm") send("[MSG:'$H'|'$X' to unlock]");
  }

  void reset_modal() {
    motion_mode = 0;
    inches = false;
    absolute = true;
    plane = 17;
    active_wcs = 0;
    spindle = 5;
    spindle_speed = 0;
    spindle_stopped = false;
    flood = mist = false;
    inverse_time = false;
    feed = 0;
    set_outputs(5, 0.0, false, false);
  }

  // =========================================================================
  // Time
  // =========================================================================
  void advance(Clock::time_point now) {
    Duration dt = now - last_advance;
    last_advance = now;
    if (machine_state == "Hold:1" && now >= hold_done_at) hold_complete();
    if (!moving()) return;
    while (dt > Duration{0} && !moves.empty()) {
      Move& m = moves.front();
      const Duration left = m.duration - m.elapsed;
      if (dt >= left) {
        mpos = m.to;
        dt -= left;
        moves.pop_front();
        continue;
      }
      m.elapsed += dt;
      dt = Duration{0};
      const double f = std::chrono::duration<double>(m.elapsed) / std::chrono::duration<double>(m.duration);
      for (std::size_t i = 0; i < mpos.size(); ++i) mpos[i] = m.from[i] + (m.to[i] - m.from[i]) * f;
      mpos = on_steps(mpos);  // the stepper stands on a step wherever the move is cut short
    }
    if (moves.empty())
      machine_state = "Idle";
    else
      machine_state = moves.front().jog ? "Jog" : "Run";
  }

  // Idle reports after a move drift by the configured creep.
  void creep() {
    if (machine_state != "Idle" || creep_left <= 0) return;
    --creep_left;
    mpos[0] += options.idle_creep_mm;
  }

  void queue_move(const std::vector<double>& target, double rate, bool jog) {
    creep_left = options.idle_creep_reports;
    laser_dark_at_rest = false;
    const std::vector<double> end = on_steps(target);
    if (options.move_time <= Duration{0}) {
      mpos = end;
      plan_pos = target;
      return;
    }
    const std::vector<double> start = moves.empty() ? mpos : moves.back().to;
    moves.push_back({start, end, options.move_time, Duration{0}, rate, jog, jog ? 0 : motion_mode});
    plan_pos = target;
    if (machine_state != "Idle") return;
    if (jog) {
      machine_state = "Jog";
    } else {
      cycle_start_due = true;
    }
  }

  // =========================================================================
  // Lines
  // =========================================================================
  std::optional<Reply> dispatch(const std::vector<HandlerEntry>& table, const std::string& line) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
      if (it->matcher(line)) return it->handler(*this, line);
    }
    return std::nullopt;
  }

  Reply handle(const PendingLine& line) {
    if (line.overflow || (options.line_buffer_size != 0 && line.norm.size() >= options.line_buffer_size))
      return Reply::error(11);
    if (auto reply = dispatch(user_handlers, line.norm)) return *reply;
    return builtin(line.norm);
  }

  void process(Clock::time_point now) {
    waiting_retry = false;
    for (;;) {
      if (silent || awaiting_reset || dropped || restarting) return;
      if (!run_startup_step(now)) return;
      if (active) {
        if (now < active->answer_at) return;
        finish_active();
        continue;
      }
      // Asleep, the firmware reads nothing until a reset; in a completed feed
      // hold or at an open door it waits in its suspend loop and reads nothing
      // until the cycle start (or a reset) ends the suspension. While a hold
      // still decelerates (Hold:1) it is not suspended yet and reads lines.
      const std::string suspended = state_name(machine_state);
      const bool decelerating = machine_state == "Hold:1";
      if (pending.empty() || suspended == "Sleep" || (suspended == "Hold" && !decelerating) ||
          suspended == "Door")
        return;
      const PendingLine& head = pending.front();
      const bool empty = head.norm.empty();
      if (holding && credits == 0 && !empty) return;
      if (banner_before_answer) {
        banner_before_answer = false;
        send_banner();
      }
      Reply reply = handle(head);
      if (reply.retry) {
        waiting_retry = true;
        return;
      }
      if (holding && !reply.immediate && !empty) --credits;
      Duration delay = reply.delay;
      if (!empty) delay += options.answer_delay;
      busy_state = reply.busy_state;
      active = ActiveLine{std::move(reply), now + delay};
    }
  }

  void finish_active() {
    ActiveLine line = std::move(*active);
    active.reset();
    busy_state.clear();
    const std::uint64_t generation = resets;
    for (const auto& text : line.reply.lines) send(text);
    if (line.reply.done) line.reply.done(*this);
    if (generation != resets) return;  // `done` reset the device: the ring is empty already
    if (!line.reply.answer.empty()) send(line.reply.answer);
    pending.pop_front();
    if (report_after_reply) {
      report_after_reply = false;
      answer_status();
    }
    auto_cycle_start();
  }

  // What GRBL runs once a line is answered: planned moves start from Idle.
  void auto_cycle_start() {
    if (!cycle_start_due) return;
    cycle_start_due = false;
    if (machine_state == "Idle" && !moves.empty()) machine_state = moves.front().jog ? "Jog" : "Run";
  }

  // =========================================================================
  // Status reports
  // =========================================================================
  // With $13 set (any value that truncates to non-zero) GRBL prints lengths
  // in inches with four decimals and rates in inches per minute with one:
  // positions, offsets and the probe position, the feed of status reports
  // and of the "$G" report. The machine itself keeps millimetres, and
  // spindle speeds and settings print the same in both modes.
  bool reports_inches() const {
    const auto setting = settings_values.find(13);
    return setting != settings_values.end() && std::trunc(setting->second) != 0.0;
  }
  std::string coordinates(const std::vector<double>& millimetres) const {
    if (!reports_inches()) return format_list(millimetres);
    std::vector<double> inches_values(millimetres);
    for (double& value : inches_values) value /= kMillimetresPerInch;
    return format_list(inches_values, 4);
  }
  std::string rate_value(double millimetres_per_minute) const {
    return reports_inches() ? format_number(millimetres_per_minute / kMillimetresPerInch, 1)
                            : format_number(millimetres_per_minute, 0);
  }

  // Whether the spindle (the laser) output is lit now, as "FS:" and "A:"
  // show it. A speed of zero leaves the output off: GRBL shows no accessory
  // for it.
  bool spindle_lit() const {
    const bool in_motion = moving() && !moves.empty();
    return spindle_out != 5 && speed_out > 0.0 && !spindle_stopped && laser_lit(in_motion);
  }

  // The "A:" field's letters for the outputs lit now.
  std::string accessories(bool spindle_on) const {
    std::string lit;
    if (spindle_on && spindle_out == 3) lit += 'S';
    if (spindle_on && spindle_out == 4) lit += 'C';
    if (flood_out) lit += 'F';
    if (mist_out) lit += 'M';
    return lit;
  }

  std::string make_report(bool count) {
    const std::string status = busy_state.empty() ? machine_state : busy_state;
    const auto offset = work_offset();
    std::vector<double> wpos(mpos.size());
    for (std::size_t i = 0; i < mpos.size(); ++i) wpos[i] = single(mpos[i] - offset[i]);
    if (profile.legacy_status) {
      return "<" + state_name(status) + ",MPos:" + coordinates(mpos) + ",WPos:" + coordinates(wpos) + ">";
    }
    const int mask = static_cast<int>(settings_values[10]);
    const bool machine_basis = (mask & 1) != 0;
    std::string out =
        "<" + status + (machine_basis ? "|MPos:" + coordinates(mpos) : "|WPos:" + coordinates(wpos));
    if (options.report_buffer || (mask & 2) != 0) {
      const auto free_blocks = options.planner_blocks - std::min(options.planner_blocks, moves.size());
      out += "|Bf:" + std::to_string(free_blocks) + "," +
             std::to_string(options.receive_window - std::min(options.receive_window, ring_bytes()));
    }
    const bool in_motion = moving() && !moves.empty();
    const double rate = in_motion ? moves.front().feed : 0.0;
    const bool spindle_on = spindle_lit();
    out += "|FS:" + rate_value(rate) + "," + format_number(spindle_on ? speed_out : 0.0, 0);
    // WCO in reports 0, N, 2N, ...; Ov in reports 1, M+1, ... (every report
    // when M is 1) and in the first report after an override changed.
    const std::size_t k = reports;
    const auto every = [k](int n, std::size_t phase) {
      return n > 0 && k % static_cast<std::size_t>(n) == phase % static_cast<std::size_t>(n);
    };
    const bool wco = every(options.wco_every, 0);
    if (wco) out += "|WCO:" + coordinates(offset);
    const bool ov_due = every(options.ov_every, 1) || ov_changed;
    if (ov_due && wco && options.wco_every != 1) {
      if (count) ov_changed = true;
    } else if (ov_due) {
      out += "|Ov:" + std::to_string(feed_ov) + "," + std::to_string(rapid_ov) + "," +
             std::to_string(spindle_ov);
      const std::string lit = accessories(spindle_on);
      if (!lit.empty()) out += "|A:" + lit;
      if (count) ov_changed = false;
    }
    if (tc_field) out += "|TC:" + std::to_string(*tc_field);
    return out + ">";
  }

  // =========================================================================
  // Built-in handler table
  // =========================================================================
  void add_builtin(const std::string& exact, Handler handler) {
    builtin_handlers.push_back({[exact](const std::string& l) { return l == exact; }, std::move(handler)});
  }
  void add_builtin_prefix(const std::string& prefix, Handler handler) {
    builtin_handlers.push_back(
        {[prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; }, std::move(handler)});
  }

  bool idle_or_alarm() const { return machine_state == "Idle" || state_name(machine_state) == "Alarm"; }

  // Entries added later win; so the catch-alls come first.
  void build_table() {
    builtin_handlers.push_back({[](const std::string&) { return true; },
                                [this](Device&, const std::string& l) { return gcode(l); }});
    add_builtin_prefix("$", [this](Device&, const std::string& l) { return system_line(l); });
    add_builtin("", [this](Device&, const std::string&) {
      Reply r;
      r.immediate = true;
      r.delay = options.empty_line_delay;
      if (!options.answer_empty_lines) r.answer.clear();
      return r;
    });
    add_builtin("$", [](Device&, const std::string&) {
      Reply r;
      r.lines = {"[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]"};
      return r;
    });
    builtin_handlers.push_back({[](const std::string& l) {
                                  if (l.size() < 3 || l[0] != '$') return false;
                                  const auto eq = l.find('=');
                                  // GRBL reads the setting's number as any number
                                  // ("$32.9=1" writes $32).
                                  return eq != std::string::npos && eq > 1 &&
                                         std::all_of(
                                             l.begin() + 1, l.begin() + static_cast<long>(eq),
                                             [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
                                },
                                [this](Device&, const std::string& l) { return write_setting(l); }});
    add_builtin("$$", [this](Device&, const std::string&) {
      if (machine_state == "Run" || state_name(machine_state) == "Hold") return Reply::error(8);
      Reply r;
      for (const auto& [number, value] : settings())
        r.lines.push_back("$" + std::to_string(number) + "=" + value);
      return r;
    });
    add_builtin("$#", [this](Device&, const std::string&) {
      if (!idle_or_alarm()) return Reply::error(8);
      Reply r;
      static const char* names[] = {"G54", "G55", "G56", "G57", "G58", "G59"};
      for (std::size_t i = 0; i < wcs.size(); ++i)
        r.lines.push_back("[" + std::string(names[i]) + ":" + coordinates(wcs[i]) + "]");
      r.lines.push_back("[G28:" + coordinates(g28) + "]");
      r.lines.push_back("[G30:" + coordinates(g30) + "]");
      r.lines.push_back("[G92:" + coordinates(g92) + "]");
      r.lines.push_back("[TLO:" + coordinates({tlo}) + "]");
      r.lines.push_back("[PRB:" + coordinates(probe_pos) + (probe_success ? ":1]" : ":0]"));
      return r;
    });
    add_builtin("$G", [this](Device&, const std::string&) {
      Reply r;
      r.lines.push_back(modal_report());
      return r;
    });
    add_builtin("$I", [this](Device&, const std::string&) {
      if (!idle_or_alarm()) return Reply::error(8);
      Reply r;
      std::string version = profile.version;
      if (!build_info.empty()) version.insert(version.size() - 1, build_info);
      r.lines.push_back(version);
      if (profile.options) r.lines.push_back(profile.options);
      return r;
    });
    add_builtin_prefix("$I=", [this](Device&, const std::string& l) {
      if (!idle_or_alarm()) return Reply::error(8);
      build_info = l.substr(3);
      return Reply::ok();
    });
    add_builtin("$N", [this](Device&, const std::string&) {
      if (!idle_or_alarm()) return Reply::error(8);
      Reply r;
      for (std::size_t i = 0; i < startup_lines.size(); ++i)
        r.lines.push_back("$N" + std::to_string(i) + "=" + startup_lines[i]);
      return r;
    });
    // A start-up line is stored only from Idle, and only after its block ran
    // without an error: storing it runs it.
    for (int i = 0; i < 2; ++i) {
      add_builtin_prefix("$N" + std::to_string(i) + "=", [this, i](Device&, const std::string& l) {
        if (machine_state != "Idle") return Reply::error(8);
        const std::string block = l.substr(4);
        Reply r = run_block(block);
        if (!r.retry && r.answer == "ok") startup_lines[static_cast<std::size_t>(i)] = block;
        return r;
      });
    }
    add_builtin("$X", [this](Device&, const std::string&) {
      Reply r;
      if (state_name(machine_state) == "Alarm") {
        r.lines.push_back("[MSG:Caution: Unlocked]");
        machine_state = "Idle";
      }
      return r;
    });
    add_builtin("$H", [this](Device&, const std::string&) { return home(); });
    add_builtin("$C", [this](Device&, const std::string&) {
      Reply r;
      if (machine_state == "Check") {
        r.lines.push_back("[MSG:Disabled]");
        r.done = [this](Device&) {
          send("ok");
          soft_reset(options.self_restart_time);
        };
        return r;
      }
      if (machine_state != "Idle") return Reply::error(8);
      machine_state = "Check";
      r.lines.push_back("[MSG:Enabled]");
      return r;
    });
    // Sleep answers first, then stops the spindle and the coolant and reads
    // nothing more until a reset, which comes up locked.
    add_builtin("$SLP", [this](Device&, const std::string&) {
      if (!idle_or_alarm()) return Reply::error(8);
      Reply r;
      r.answer.clear();
      r.done = [this](Device&) {
        send("ok");
        stop_motion();
        machine_state = "Sleep";
        set_outputs(5, 0.0, false, false);
        send("[MSG:Sleeping]");
      };
      return r;
    });
    add_builtin_prefix("$RST=", [this](Device&, const std::string& l) {
      if (!idle_or_alarm()) return Reply::error(8);
      const std::string what = l.substr(5);
      if (what != "$" && what != "#" && what != "*") return Reply::error(3);
      if (what != "#") restore_setting_defaults();
      if (what != "$") {
        for (auto& w : wcs) std::fill(w.begin(), w.end(), 0.0);
        std::fill(g28.begin(), g28.end(), 0.0);
        std::fill(g30.begin(), g30.end(), 0.0);
      }
      if (what == "*") {
        startup_lines = {};
        build_info.clear();
      }
      // The restore ends in a reset, after the line's "ok".
      Reply r;
      r.lines.push_back("[MSG:Restoring defaults]");
      r.done = [this](Device&) {
        send("ok");
        soft_reset(options.self_restart_time);
      };
      return r;
    });
    add_builtin_prefix("$J", [this](Device&, const std::string& l) { return jog(l); });
    add_builtin_prefix("$RCP", [this](Device&, const std::string& l) { return checkpoint_command(l); });
    add_builtin("$KNIFE_RELEASE", [this](Device&, const std::string&) { return tool_change(); });
    add_builtin_prefix("$KNIFE_REPL=#", [this](Device&, const std::string& l) {
      const std::string tool = l.substr(13);
      if (tool.empty() || !std::all_of(tool.begin(), tool.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Reply::error(3);
      return tool_change();
    });
  }

  // Checkpoint commands: a scripted answer first, then the two commands the
  // firmware extension knows; anything else is an unsupported "$" command.
  Reply checkpoint_command(const std::string& line) {
    Reply r;
    if (const auto it = checkpoint_scripts.find(line); it != checkpoint_scripts.end()) {
      r.lines = it->second.first;
      r.answer = it->second.second;
      return r;
    }
    const auto offset = work_offset();
    std::vector<double> wpos(mpos.size());
    for (std::size_t i = 0; i < mpos.size(); ++i) wpos[i] = single(mpos[i] - offset[i]);
    if (line == "$RCP=SAVE") {
      stored_checkpoint = std::vector<double>{wpos[0], wpos[1], wpos[2]};
      r.lines = {"[RCP:OK]"};
    } else if (line == "$RCP*") {
      r.lines = {"[RCP:WPOS:" +
                 format_list(stored_checkpoint.value_or(std::vector<double>{wpos[0], wpos[1], wpos[2]})) +
                 "]"};
    } else {
      return Reply::error(3);
    }
    return r;
  }

  // One tool-change line as the installed magazine runs it.
  Reply tool_change() {
    if (!magazine) return system_line("$KNIFE");  // a "$" command GRBL does not know
    const Duration cycle = magazine_cycle;
    const auto set_tc = [](int value) { return [value](Device& d) { d.set_tool_change_field(value); }; };
    Reply r;
    switch (*magazine) {
      case ToolChangeCycle::kOkBefore:
        after(cycle / 4, set_tc(1));
        after(cycle, set_tc(0));
        return r;
      case ToolChangeCycle::kOkDuring:
        tc_field = 1;
        r.delay = cycle / 2;
        r.done = [cycle, set_tc](Device& d) { d.after(cycle - cycle / 2, set_tc(0)); };
        return r;
      case ToolChangeCycle::kOkAfter:
        tc_field = 1;
        after(cycle, set_tc(0));
        r.delay = cycle + cycle / 4;
        return r;
      case ToolChangeCycle::kNeverTc:
      case ToolChangeCycle::kNeverTc1:
        return r;
      case ToolChangeCycle::kError:
        return Reply::error(3);
      case ToolChangeCycle::kAlarm:
        tc_field = 1;
        r.delay = cycle / 2;
        r.answer.clear();
        r.done = [](Device& d) {
          d.set_tool_change_field(0);
          d.alarm(1);
        };
        return r;
      case ToolChangeCycle::kBanner:
        tc_field = 1;
        r.delay = cycle / 2;
        r.done = [this](Device&) {
          tc_field = 0;
          soft_reset();
        };
        return r;
    }
    return r;
  }

  void restore_setting_defaults() {
    for (const auto& s : kSettingDefaults) settings_values[s.number] = s.value;
    for (const auto& [number, value] : options.setting_defaults) settings_values[number] = value;
  }

  // "$n=value" in GRBL's order of checks; integer settings keep the value's
  // whole part.
  Reply write_setting(const std::string& line) {
    if (!idle_or_alarm()) return Reply::error(8);
    const auto eq = line.find('=');
    double parameter = 0;
    if (!parse_double(line.substr(1, eq - 1), parameter)) return Reply::error(2);
    double value = 0;
    if (!parse_double(line.substr(eq + 1), value)) return Reply::error(2);
    if (parameter > 255) return Reply::error(3);
    const int number = static_cast<int>(parameter);
    if (value < 0) return Reply::error(4);
    if (settings_values.count(number) == 0) return Reply::error(3);
    // The switches keep one bit: on when the value's whole part, taken as
    // one byte, is not 0 (GRBL 1.1h: "$32=2" and "$32=257" switch laser
    // mode on, "$32=0.5" and "$32=256" off; "$$" prints 1 or 0).
    const bool flag = number == 4 || number == 5 || number == 6 || number == 13 || number == 20 ||
                      number == 21 || number == 22 || number == 32;
    if (flag) {
      settings_values[number] = std::fmod(std::trunc(value), 256.0) != 0.0 ? 1.0 : 0.0;
    } else {
      settings_values[number] = setting_decimals(number) == 0 ? std::trunc(value) : value;
    }
    return Reply::ok();
  }

  // A "$" line no other entry took, as GRBL's system command reader takes
  // it: "$$", "$G", "$C" and "$X" with more characters are invalid
  // statements; the rest needs Idle or Alarm, and what is not a known
  // command reads as a setting number, which it is not.
  Reply system_line(const std::string& line) {
    const char c = line.size() > 1 ? line[1] : 0;
    if (c == '$' || c == 'G' || c == 'C' || c == 'X') return Reply::error(3);
    if (!idle_or_alarm()) return Reply::error(8);
    switch (c) {
      case '#':
      case 'I':
      case 'R':
      case 'S':
        return Reply::error(3);
      case 'H':
        return Reply::error(static_cast<int>(settings_values[22]) == 0 ? 5 : 3);
      case 'N':
        if (machine_state != "Idle") return Reply::error(8);
        return Reply::error(line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[2])) ? 3 : 2);
      default:
        return Reply::error(std::isdigit(static_cast<unsigned char>(c)) ? 3 : 2);
    }
  }

  std::string modal_report() const {
    std::string motion = motion_mode % 10 == 0 ? "G" + std::to_string(motion_mode / 10)
                                               : "G" + std::to_string(motion_mode / 10) + "." +
                                                     std::to_string(motion_mode % 10);
    std::string out = profile.legacy_status ? "[" : "[GC:";
    out += motion + " G" + std::to_string(54 + active_wcs) + " G" + std::to_string(plane) +
           (inches ? " G20" : " G21") + (absolute ? " G90" : " G91") + (inverse_time ? " G93" : " G94") +
           " M" + std::to_string(spindle);
    if (flood) out += " M8";
    if (mist) out += " M7";
    if (!flood && !mist) out += " M9";
    out +=
        " T" + std::to_string(tool) + " F" + rate_value(feed) + " S" + format_number(spindle_speed, 0) + "]";
    return out;
  }

  Reply home() {
    if (!idle_or_alarm()) return Reply::error(8);
    if (static_cast<int>(settings_values[22]) == 0) return Reply::error(5);
    Reply r;
    r.delay = options.homing_time;
    r.busy_state = "Home";
    r.done = [this](Device&) {
      const int dir_mask = static_cast<int>(settings_values[23]);
      const double pulloff = settings_values[27];
      for (std::size_t i = 0; i < mpos.size(); ++i) {
        const double travel = i < 3 ? settings_values[130 + static_cast<int>(i)] : 0.0;
        mpos[i] = (dir_mask & (1 << i)) ? -travel + pulloff : -pulloff;
      }
      plan_pos = mpos;
      machine_state = "Idle";
      run_startup_lines();
    };
    return r;
  }

  // ---- G-code blocks ----------------------------------------------------------
  // One block's words as the firmware keeps them: G codes times 10 (G38.2 is
  // 382, G28.1 is 281), values in the block's units.
  struct Block {
    std::set<int> g;
    std::set<int> m;
    std::array<std::optional<double>, 6> axis;
    std::array<std::optional<double>, 3> ijk;
    std::optional<double> f, s, t, p, l, r;
    bool has_axis = false;
  };

  // Reads a line ("$J=..." for a jog) through GRBL's own reader; returns 0 or
  // the error GRBL answers whatever the machine's state. With more than three
  // axes the A, B and C words of the extended firmware are taken out first
  // and kept as axis words.
  int read_block(const std::string& line, Block& b) const {
    std::string text;
    for (std::size_t i = 0; i < line.size();) {
      const char* extra = std::strchr(kAxisLetters + 3, line[i]);
      std::size_t end = i + 1;
      while (end < line.size() && std::strchr("+-.0123456789", line[end]) != nullptr) ++end;
      double value = 0;
      if (line[i] == 0 || extra == nullptr || extra - kAxisLetters >= options.axes ||
          !parse_double(line.substr(i + 1, end - i - 1), value)) {
        text += line[i++];
        continue;
      }
      auto& slot = b.axis[static_cast<std::size_t>(extra - kAxisLetters)];
      if (slot) return 25;
      slot = value;
      b.has_axis = true;
      i = end;
    }
    const GrblBlock block = GrblBlock::Read(text);
    int error = block.error();
    if (error == 26 && b.has_axis) error = 0;  // the extra axes are axis words too
    if (error == 0 && block.HasM(7) && !options.mist_coolant) error = 20;
    if (error != 0) return error;
    for (const GrblWord& w : block.words()) {
      const double value = static_cast<double>(w.value);
      switch (w.letter) {
        case 'G':
          // G49 takes any fraction; every other code kept its valid one.
          b.g.insert(w.whole == 49 ? 490 : w.whole * 10 + w.hundredths / 10);
          break;
        case 'M':
          b.m.insert(w.whole);
          break;
        case 'X':
        case 'Y':
        case 'Z':
          b.axis[static_cast<std::size_t>(w.letter - 'X')] = value;
          b.has_axis = true;
          break;
        case 'I':
        case 'J':
        case 'K':
          b.ijk[static_cast<std::size_t>(w.letter - 'I')] = value;
          break;
        case 'F':
          b.f = value;
          break;
        case 'S':
          b.s = value;
          break;
        case 'T':  // the tool number and L keep the 8-bit whole part, as GRBL does
          b.t = w.whole;
          break;
        case 'L':
          b.l = w.whole;
          break;
        case 'P':
          b.p = value;
          break;
        case 'R':
          b.r = value;
          break;
        default:  // N
          break;
      }
    }
    return 0;
  }

  // Where a block's axis words lead, in machine coordinates; absolute words
  // add the offsets of coordinate system `wcs_index`, G92 and the tool, in
  // GRBL's order: the word plus (system + G92), then the tool on Z.
  std::vector<double> target_of(const Block& b, bool machine_coords, bool relative, double scale,
                                int wcs_index) const {
    std::vector<double> target = plan_pos;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (!b.axis[i]) continue;
      const double v = word_mm(*b.axis[i], scale);
      if (relative) {
        target[i] = single(v + plan_pos[i]);
      } else if (machine_coords) {
        target[i] = v;
      } else {
        target[i] = single(v + single(wcs[static_cast<std::size_t>(wcs_index)][i] + g92[i]));
        if (i == 2) target[i] = single(target[i] + tlo);
      }
    }
    return target;
  }

  // The arc checks GRBL makes once the target is known: error:32 to 35, or 0.
  // The fake then runs the arc as a straight move to its end point.
  int arc_error(const Block& b, const std::vector<double>& target, double scale) const {
    const std::size_t a0 = plane == 17 ? 0 : plane == 18 ? 2 : 1;
    const std::size_t a1 = plane == 17 ? 1 : plane == 18 ? 0 : 2;
    if (!b.axis[a0] && !b.axis[a1]) return 32;
    double x = target[a0] - plan_pos[a0];
    double y = target[a1] - plan_pos[a1];
    if (b.r) {
      if (std::equal(target.begin(), target.begin() + 3, plan_pos.begin())) return 33;
      const double r = *b.r * scale;
      return 4.0 * r * r - x * x - y * y < 0 ? 34 : 0;
    }
    if (!b.ijk[a0] && !b.ijk[a1]) return 35;
    const double i = b.ijk[a0].value_or(0.0) * scale;
    const double j = b.ijk[a1].value_or(0.0) * scale;
    x -= i;
    y -= j;
    const double radius = std::hypot(i, j);
    const double delta = std::fabs(std::hypot(x, y) - radius);
    if (delta > 0.005 && (delta > 0.5 || delta > 0.001 * radius)) return 33;
    return 0;
  }

  // The outputs follow the modal spindle and coolant state; a change shows in
  // the next report's accessory field.
  void set_outputs(int spindle_state, double speed, bool flood_on, bool mist_on) {
    if (std::make_tuple(spindle_out, flood_out, mist_out) !=
        std::make_tuple(spindle_state, flood_on, mist_on))
      ov_changed = true;
    spindle_out = spindle_state;
    speed_out = spindle_state == 5 ? 0.0 : speed;
    flood_out = flood_on;
    mist_out = mist_on;
  }
  void sync_outputs() {
    laser_dark_at_rest = false;
    set_outputs(spindle, spindle_speed, flood, mist);
  }

  Reply gcode(const std::string& line) {
    const std::string name = state_name(machine_state);
    if (name == "Alarm" || name == "Jog") return Reply::error(9);
    Block b;
    if (const int code = read_block(line, b)) return options.strict_gcode ? Reply::error(code) : Reply::ok();
    const bool check = machine_state == "Check";
    const bool units_inches = b.g.count(200) ? true : b.g.count(210) ? false : inches;
    const double scale = units_inches ? kMillimetresPerInch : 1.0;
    const bool ends_program = b.m.count(2) || b.m.count(30);
    // The coolant waits for the moves before it only when it changes.
    const bool coolant_changes =
        (b.m.count(8) && !flood) || (b.m.count(9) && (flood || mist)) || (b.m.count(7) && !mist);
    const bool syncs = b.g.count(40) || b.g.count(280) || b.g.count(300) || b.g.count(382) ||
                       b.g.count(383) || b.g.count(384) || b.g.count(385) || ends_program || b.m.count(3) ||
                       b.m.count(4) || b.m.count(5) || b.m.count(0) || coolant_changes;
    if (syncs && !moves.empty()) return Reply::wait();
    int motion = motion_mode;
    for (int code : {0, 10, 20, 30, 382, 383, 384, 385, 800}) {
      if (b.g.count(code)) motion = code;
    }
    // G10, G28, G30, G92, G43.1 and G49 use the axis words; with G28.1, G30.1
    // and G92.1 they move in the motion mode.
    const bool uses_axes = b.g.count(100) || b.g.count(280) || b.g.count(300) || b.g.count(920) ||
                           b.g.count(431) || b.g.count(490);
    const bool moves_axes = b.has_axis && !uses_axes;
    const bool strict = options.strict_gcode;
    // GRBL's checks that depend on the modes earlier lines left.
    if (b.has_axis && motion == 800 && strict) return Reply::error(31);
    if (b.g.count(530) && motion != 0 && motion != 10 && strict) return Reply::error(30);
    const bool block_inverse = b.g.count(930) ? true : b.g.count(940) ? false : inverse_time;
    double block_feed = 0;
    if (block_inverse) {
      block_feed = b.f.value_or(0.0);
    } else if (!inverse_time) {
      block_feed = b.f ? *b.f * scale : feed;
    } else {
      block_feed = b.f.value_or(0.0);  // leaving inverse time: only an F word defines the rate
    }
    const bool feeds = moves_axes && motion != 0 && motion != 800;
    if (feeds && block_feed <= 0 && strict) return Reply::error(22);
    // R, I, J and K serve only an arc: a line without a motion word that
    // holds them is refused in any other motion ("X16 Y3 R1" after G1).
    const bool arc_words = b.r || b.ijk[0] || b.ijk[1] || b.ijk[2];
    if (arc_words && moves_axes && motion != 20 && motion != 30 && strict) return Reply::error(36);
    int block_wcs = active_wcs;
    for (int i = 0; i < 6; ++i) {
      if (b.g.count(540 + 10 * i)) block_wcs = i;
    }
    const std::vector<double> target =
        target_of(b, b.g.count(530) > 0, !b.g.count(530) && !absolute_after(b), scale, block_wcs);
    if (feeds && (motion == 20 || motion == 30) && strict) {
      if (const int code = arc_error(b, target, scale)) return Reply::error(code);
    }
    if (feeds && motion >= 382 && motion <= 385 && strict &&
        std::equal(target.begin(), target.end(), plan_pos.begin())) {
      return Reply::error(33);
    }
    if (moves_axes && !b.g.count(530) && motion != 800 && planner_full()) return Reply::wait();

    // The block runs, in the firmware's order of execution. The outputs
    // switch only outside check mode.
    Reply r;
    inverse_time = block_inverse;
    // In inverse time the F word holds for its own block only.
    feed = block_inverse ? 0.0 : block_feed;
    if (b.s) spindle_speed = *b.s;
    if (b.t) tool = static_cast<int>(*b.t);
    for (int code : {3, 4, 5}) {
      if (b.m.count(code)) spindle = code;
    }
    if (b.m.count(7)) mist = true;
    if (b.m.count(8)) flood = true;
    if (b.m.count(9)) flood = mist = false;
    if (!check) sync_outputs();
    if (b.g.count(40) && b.p && !check)
      r.delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*b.p));
    for (int code : {170, 180, 190}) {
      if (b.g.count(code)) plane = code / 10;
    }
    inches = units_inches;
    if (b.g.count(431)) tlo = word_mm(*b.axis[2], scale);
    if (b.g.count(490)) tlo = 0;
    for (int i = 0; i < 6; ++i) {
      if (b.g.count(540 + 10 * i)) active_wcs = i;
    }
    absolute = absolute_after(b);
    if (b.g.count(100)) {
      const int p = static_cast<int>(b.p.value_or(0.0));
      auto& w = wcs[static_cast<std::size_t>(p == 0 ? active_wcs : p - 1)];
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (!b.axis[i]) continue;
        const double v = word_mm(*b.axis[i], scale);
        w[i] = b.l == 2.0 ? v : single(single(single(plan_pos[i] - g92[i]) - v) - tool_offset(i));
      }
    }
    if (b.g.count(280) || b.g.count(300)) {
      // With axis words the named axes pass the programmed point, then go to
      // the stored position; the others stay.
      std::vector<double> home = b.g.count(280) ? g28 : g30;
      for (std::size_t i = 0; i < home.size(); ++i) {
        if (b.has_axis && !b.axis[i]) home[i] = plan_pos[i];
      }
      if (check) {
        plan_pos = home;
      } else {
        if (b.has_axis) queue_move(target_of(b, false, !absolute, scale, active_wcs), 0, false);
        queue_move(home, 0, false);
      }
    }
    if (b.g.count(281)) g28 = plan_pos;
    if (b.g.count(301)) g30 = plan_pos;
    // GRBL computed the move's target before it changes the G92 offset: the
    // axis words of a "G92.1 X.." block move with the offset it clears.
    if (b.g.count(920)) {
      for (std::size_t i = 0; i < g92.size(); ++i) {
        if (b.axis[i])
          g92[i] = single(single(single(plan_pos[i] - wcs[static_cast<std::size_t>(active_wcs)][i]) -
                                 word_mm(*b.axis[i], scale)) -
                          tool_offset(i));
      }
    }
    if (b.g.count(921)) std::fill(g92.begin(), g92.end(), 0.0);
    motion_mode = motion;
    if (moves_axes && motion >= 382 && motion <= 385) {
      if (!check) probe(r, target, motion);
    } else if (moves_axes && motion != 800) {
      if (check) {
        plan_pos = target;
      } else {
        queue_move(target, motion == 0 ? settings_values[110] : block_feed, false);
      }
    }
    if (b.m.count(0) && !check) {
      // A program pause holds the machine, and the line's answer, until the
      // cycle start.
      hold_complete();
      paused_line = true;
      r.delay = kPauseWait;
    }
    if (ends_program) {
      motion_mode = 10;
      active_wcs = 0;
      plane = 17;
      absolute = true;
      inverse_time = false;
      spindle = 5;
      flood = mist = false;
      if (!check) sync_outputs();
      r.lines.push_back("[MSG:Pgm End]");
    }
    return r;
  }

  // The distance mode a block leaves.
  bool absolute_after(const Block& b) const {
    return b.g.count(900) ? true : b.g.count(910) ? false : absolute;
  }

  // A probe cycle: the move runs (taking the move time, state Run) until the
  // probe touches; the outcome and the position are reported as the firmware
  // does, machine coordinates in [PRB:...].
  void probe(Reply& r, const std::vector<double>& target, int motion) {
    const bool alarms = motion == 382 || motion == 384;
    const std::vector<double> start = plan_pos;
    r.busy_state = "Run";
    if (probe_outcome == ProbeOutcome::kAlreadyTriggered) {
      r.busy_state.clear();
      if (alarms) r.done = [this](Device&) { alarm(4); };
      return;
    }
    r.delay = options.move_time;
    std::optional<std::vector<double>> contact;
    if (probe_surface_z) {
      const double z0 = start[2], z1 = target[2], zs = *probe_surface_z;
      if (z0 != z1 && (zs - z0) * (zs - z1) <= 0) {
        const double f = (zs - z0) / (z1 - z0);
        std::vector<double> at(start.size());
        for (std::size_t i = 0; i < at.size(); ++i) at[i] = start[i] + (target[i] - start[i]) * f;
        contact = at;
      }
    } else if (probe_outcome == ProbeOutcome::kTouch) {
      contact = target;
    }
    r.done = [this, contact, target, alarms](Device&) {
      if (contact) {
        mpos = plan_pos = on_steps(*contact);
        probe_pos = mpos;
        probe_success = true;
        send("[PRB:" + coordinates(probe_pos) + ":1]");
        return;
      }
      mpos = plan_pos = on_steps(target);
      probe_success = false;
      if (alarms) alarm(5);
      send("[PRB:" + coordinates(probe_pos) + ":0]");
    };
  }

  // "$J=" and its words (`line` as GRBL holds it); from Idle or a jog only.
  Reply jog(const std::string& line) {
    if (machine_state != "Idle" && machine_state != "Jog") return Reply::error(8);
    if (line.size() < 3 || line[2] != '=') return Reply::error(3);
    Block b;
    if (const int code = read_block(line, b)) return Reply::error(code);
    if (planner_full()) return Reply::wait();
    const double scale = (b.g.count(200)   ? true
                          : b.g.count(210) ? false
                                           : inches)
                             ? kMillimetresPerInch
                             : 1.0;
    const bool machine_coords = b.g.count(530) > 0;
    if (b.has_axis)
      queue_move(target_of(b, machine_coords, !machine_coords && !absolute_after(b), scale, active_wcs),
                 *b.f * scale, true);
    return Reply::ok();
  }
};

// =============================================================================
// Public face
// =============================================================================

FakeGrbl::FakeGrbl() : FakeGrbl(Options{}) {}

FakeGrbl::FakeGrbl(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->thread = std::thread([this] { impl_->run(); });
}

FakeGrbl::~FakeGrbl() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->wake();
  impl_->thread.join();
}

const std::string& FakeGrbl::slave_path() const {
  return impl_->pty.slave_path();
}

void FakeGrbl::add_handler(const std::string& prefix, Handler handler) {
  add_handler([prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; }, std::move(handler));
}

void FakeGrbl::add_handler(Matcher matcher, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->user_handlers.push_back({std::move(matcher), std::move(handler)});
}

namespace {
template <typename F>
auto locked(const FakeGrbl::Impl& impl, F&& f) {
  std::lock_guard lk(impl.mu);
  return f();
}

template <typename F>
void with_lock(FakeGrbl::Impl& impl, F&& f) {
  {
    std::lock_guard lk(impl.mu);
    f();
  }
  impl.wake();
}
}  // namespace

void FakeGrbl::hold_answers(bool hold) {
  with_lock(*impl_, [&] {
    impl_->holding = hold;
    impl_->credits = 0;
  });
}
void FakeGrbl::release_answers(std::size_t count) {
  with_lock(*impl_, [&] { impl_->credits += count; });
}
void FakeGrbl::hold_reports(bool hold) {
  with_lock(*impl_, [&] {
    impl_->reports_held = hold;
    if (!hold && std::exchange(impl_->report_owed, false)) impl_->answer_status();
  });
}
bool FakeGrbl::answer_held_reports() {
  bool answered = false;
  with_lock(*impl_, [&] {
    if (!impl_->reports_held || !std::exchange(impl_->report_owed, false)) return;
    impl_->reports_held = false;
    impl_->answer_status();
    impl_->reports_held = true;
    answered = true;
  });
  return answered;
}
void FakeGrbl::set_silent(bool silent) {
  with_lock(*impl_, [&] { impl_->silent = silent; });
}
void FakeGrbl::drop_status_requests(std::size_t count) {
  with_lock(*impl_, [&] { impl_->requests_to_drop = count; });
}
void FakeGrbl::hold_restarts(bool hold) {
  with_lock(*impl_, [&] {
    impl_->restarts_held = hold;
    if (hold || !impl_->restart_due) return;
    impl_->restarting = impl_->booting = false;
    impl_->come_up(*std::exchange(impl_->restart_due, std::nullopt));
  });
}
void FakeGrbl::set_answer_delay(Duration delay) {
  with_lock(*impl_, [&] { impl_->options.answer_delay = delay; });
}
void FakeGrbl::set_move_time(Duration time) {
  with_lock(*impl_, [&] { impl_->options.move_time = time; });
}
void FakeGrbl::retime_moves(Duration time) {
  with_lock(*impl_, [&] {
    impl_->advance(Clock::now());
    impl_->options.move_time = time;
    for (Move& move : impl_->moves) {
      if (move.elapsed > Duration{0}) move.from = impl_->mpos;
      move.elapsed = Duration{0};
      move.duration = time;
    }
  });
}
void FakeGrbl::set_link_baud(std::uint32_t baud) {
  with_lock(*impl_, [&] {
    impl_->options.link_baud = baud;
    impl_->rx_tokens = impl_->tx_tokens = 0;
  });
}
void FakeGrbl::set_required_baud(std::uint32_t baud) {
  with_lock(*impl_, [&] { impl_->options.required_baud = baud; });
}
void FakeGrbl::set_probe(ProbeOutcome outcome, std::optional<double> surface_machine_z) {
  with_lock(*impl_, [&] {
    impl_->probe_outcome = outcome;
    impl_->probe_surface_z = surface_machine_z;
  });
}
void FakeGrbl::set_state(const std::string& state) {
  with_lock(*impl_, [&] { impl_->set_state(state); });
}
void FakeGrbl::set_machine_position(const std::vector<double>& position) {
  with_lock(*impl_, [&] { impl_->set_machine_position(position); });
}
void FakeGrbl::set_tool_change_field(std::optional<int> value) {
  with_lock(*impl_, [&] { impl_->tc_field = value; });
}
void FakeGrbl::set_tool_magazine(ToolChangeCycle cycle, Duration cycle_time) {
  with_lock(*impl_, [&] {
    impl_->magazine = cycle;
    impl_->magazine_cycle = cycle_time;
    impl_->tc_field = cycle == ToolChangeCycle::kNeverTc ? std::nullopt : std::optional<int>(0);
  });
}
void FakeGrbl::set_setting(int number, const std::string& value) {
  with_lock(*impl_, [&] { impl_->set_setting(number, value); });
}
void FakeGrbl::set_startup_line(int index, const std::string& block) {
  with_lock(*impl_, [&] { impl_->startup_lines.at(static_cast<std::size_t>(index)) = block; });
}
void FakeGrbl::trigger_alarm(int code) {
  with_lock(*impl_, [&] {
    impl_->alarm(code);
    // Hard and soft limits are critical: the firmware waits for a reset.
    if (code == 1 || code == 2) {
      impl_->awaiting_reset = true;
      impl_->send("[MSG:Reset to continue]");
    }
  });
}
void FakeGrbl::reset() {
  with_lock(*impl_, [&] { impl_->soft_reset(); });
}
void FakeGrbl::send_banner_before_next_report() {
  with_lock(*impl_, [&] { impl_->banner_before_report = true; });
}
void FakeGrbl::send_banner_before_next_answer() {
  with_lock(*impl_, [&] { impl_->banner_before_answer = true; });
}
void FakeGrbl::script_checkpoint(const std::string& command, std::vector<std::string> lines,
                                 std::string answer) {
  with_lock(*impl_, [&] { impl_->checkpoint_scripts[command] = {std::move(lines), std::move(answer)}; });
}
void FakeGrbl::send_raw(const std::string& bytes) {
  with_lock(*impl_, [&] { impl_->outbox += bytes; });
}
void FakeGrbl::send_line(const std::string& line) {
  with_lock(*impl_, [&] { impl_->outbox += line + impl_->options.line_ending; });
}
void FakeGrbl::drop_link() {
  with_lock(*impl_, [&] { impl_->drop_requested = true; });
  wait_for([](const FakeGrbl& f) { return f.link_dropped(); }, std::chrono::seconds(5));
}

std::vector<std::string> FakeGrbl::lines() const {
  return locked(*impl_, [&] { return impl_->received_lines; });
}
std::vector<std::string> FakeGrbl::lines_since(std::size_t first) const {
  return locked(*impl_, [&] {
    const auto& all = impl_->received_lines;
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())),
                                    all.end());
  });
}
std::vector<FakeGrbl::RealtimeByte> FakeGrbl::realtime() const {
  return locked(*impl_, [&] { return impl_->realtime_bytes; });
}
std::string FakeGrbl::received() const {
  return locked(*impl_, [&] { return impl_->received_bytes; });
}
std::string FakeGrbl::sent() const {
  return locked(*impl_, [&] { return impl_->sent_bytes; });
}
std::vector<std::string> FakeGrbl::violations() const {
  return locked(*impl_, [&] { return impl_->violation_messages; });
}
void FakeGrbl::on_violation(std::function<void(const std::string&)> callback) {
  std::lock_guard lk(impl_->mu);
  impl_->violation_callback = std::move(callback);
}
std::string FakeGrbl::state() const {
  return locked(*impl_, [&] { return impl_->busy_state.empty() ? impl_->machine_state : impl_->busy_state; });
}
std::vector<double> FakeGrbl::machine_position() const {
  return locked(*impl_, [&] { return impl_->mpos; });
}
std::map<int, std::string> FakeGrbl::settings() const {
  return locked(*impl_, [&] { return impl_->settings(); });
}
std::string FakeGrbl::parser_state() const {
  return locked(*impl_, [&] { return impl_->modal_report(); });
}
std::vector<double> FakeGrbl::work_offset() const {
  return locked(*impl_, [&] { return impl_->work_offset(); });
}
std::size_t FakeGrbl::in_flight() const {
  return locked(*impl_, [&] { return impl_->ring_bytes(); });
}
std::size_t FakeGrbl::max_in_flight() const {
  return locked(*impl_, [&] { return impl_->max_ring; });
}
std::size_t FakeGrbl::ring_ran_empty() const {
  return locked(*impl_, [&] { return impl_->ring_empty_events; });
}
std::size_t FakeGrbl::status_reports() const {
  return locked(*impl_, [&] { return impl_->reports; });
}
std::size_t FakeGrbl::status_requests_dropped() const {
  return locked(*impl_, [&] { return impl_->requests_dropped; });
}
std::size_t FakeGrbl::wrong_baud_bytes() const {
  return locked(*impl_, [&] { return impl_->ignored_bytes; });
}
std::uint32_t FakeGrbl::slave_baud() const {
  return locked(*impl_, [&] { return impl_->dropped ? 0 : pty_slave_baud(impl_->pty.master_fd()); });
}
bool FakeGrbl::link_dropped() const {
  return locked(*impl_, [&] { return impl_->dropped; });
}
std::vector<FakeGrbl::TimedReport> FakeGrbl::timed_reports() const {
  return locked(*impl_, [&] { return impl_->report_log; });
}
std::string FakeGrbl::status_report() const {
  return locked(*impl_, [&] { return impl_->make_report(false); });
}
std::string FakeGrbl::accessories() const {
  return locked(*impl_, [&] { return impl_->accessories(impl_->spindle_lit()); });
}

bool FakeGrbl::wait_for(const std::function<bool(const FakeGrbl&)>& predicate, Duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lk(impl_->mu);
      seen = impl_->events;
    }
    if (predicate(*this)) return true;
    std::unique_lock lk(impl_->mu);
    if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->events != seen; })) {
      lk.unlock();
      return predicate(*this);
    }
  }
}

bool FakeGrbl::wait_for_line(const std::string& line, Duration timeout) const {
  return wait_for(
      [&](const FakeGrbl& f) {
        const auto all = f.lines();
        return std::find(all.begin(), all.end(), line) != all.end();
      },
      timeout);
}
bool FakeGrbl::wait_for_lines(std::size_t count, Duration timeout) const {
  return wait_for([&](const FakeGrbl& f) { return f.lines().size() >= count; }, timeout);
}
bool FakeGrbl::wait_for_realtime(unsigned char byte, Duration timeout) const {
  return wait_for(
      [&](const FakeGrbl& f) {
        const auto all = f.realtime();
        return std::any_of(all.begin(), all.end(), [&](const RealtimeByte& r) { return r.byte == byte; });
      },
      timeout);
}
bool FakeGrbl::wait_for_sent(const std::string& text, Duration timeout) const {
  return wait_for([&](const FakeGrbl& f) { return f.sent().find(text) != std::string::npos; }, timeout);
}
bool FakeGrbl::wait_for_state(const std::string& state, Duration timeout) const {
  return wait_for([&](const FakeGrbl& f) { return f.state() == state; }, timeout);
}

}  // namespace plintera::testing
