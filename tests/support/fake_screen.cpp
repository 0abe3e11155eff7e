/*
 * Plays the receiving screen of a file download so tests can check the driver's side of the
 * protocol, either on a pseudo-terminal served by its own thread or through an in-process port
 * driven by a manual clock. Incoming bytes go through `receive` and `take`, which split them into
 * text lines and framed blocks; the handlers move a phase machine from start line through sync,
 * name and blocks to the finish line. Each reply is queued in `outgoing` with a release time and a
 * checksum suffix, and `take_output` hands it out. Every deviation from the protocol is recorded
 * as a violation instead of thrown, and all state is shared under one mutex.
 */
#include "support/fake_screen.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/deflate.h"
#include "support/pty_pair.h"

namespace plintera::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// The start line must arrive at kNormalBaud; every byte after it must arrive at kFastBaud, until
// the transfer is done.
constexpr std::uint32_t kNormalBaud = 115200;
constexpr std::uint32_t kFastBaud = 1500000;
// More frame wire bytes than this that the driver cannot yet have seen acknowledged count as a
// violation.
constexpr std::uint64_t kWindowBytes = 8192;
// Accepted frame payload lengths run from 1 to this many bytes.
constexpr std::size_t kBlockSize = 2048;
constexpr std::size_t kMaxRead = 4096;
constexpr std::size_t kMaxLine = 8192;

// Formats a CRC the way frame headers and the finish line carry it, for example 0x1A2B as
// "00001A2B".
std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

// Accepts only text that is digits from end to end: "" and "12x" fail, and so does a value too
// large for 64 bits.
bool parse_u64(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Splits on spaces and drops empty pieces, so "a  b " gives {"a","b"}; at the end, find returns
// npos, which is clamped to the size, and the loop stops.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// "KEY=value" from a token, or nullopt.
std::optional<std::string> field(const std::string& token, const std::string& key) {
  // Given key "SIZE", "SIZE=120" yields "120", "SIZE=" yields "", and "SIZE" alone yields nullopt.
  if (!token.starts_with(key + "=")) return std::nullopt;
  return token.substr(key.size() + 1);
}

}  // namespace

// Every member is guarded by `mu`: the pty thread, the port lambdas and all public methods lock it
// before they touch anything.
struct FakeScreen::Impl {
  // Phases advance in declaration order; only a new start line leaves kDone.
  enum class Phase { kStart, kSync, kName, kBlocks, kDone };
  // The byte parser's position: inside a text line, inside a frame header after a frame start
  // byte, or inside frame data.
  enum class Mode { kLine, kHeader, kData };

  struct Outgoing {
    TimePoint release;
    std::string bytes;
    // Stays in the queue, and counts as unseen, until the last byte of its line has been taken.
    std::uint64_t ack = 0;  // block acknowledged by this reply, 0 for none
  };

  Options options;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Raised once per pty loop pass; wait_for sleeps until it changes.
  std::uint64_t events = 0;

  // ---- protocol --------------------------------------------------------------
  Phase phase = Phase::kStart;
  Mode mode = Mode::kLine;
  std::string line;
  std::uint64_t frame_number = 0;
  std::uint64_t frame_length = 0;
  std::string frame_crc;
  std::string frame_data;
  // Wire bytes of the current frame, counting the start byte, the header, its newline and the
  // escape bytes, so it can exceed frame_length.
  std::uint64_t frame_wire = 0;
  bool escape = false;
  // Number of the next block to store; blocks are numbered from 1.
  std::uint64_t expected = 1;
  // Set while a RESEND for `expected` is outstanding, so later out-of-order frames do not each
  // request it again.
  bool resend_pending = false;
  std::vector<std::string> blocks;
  std::uint64_t file_size = 0;
  bool compress = false;
  std::string name;
  std::string file;
  bool finished = false;
  std::uint64_t transfer_count = 0;

  // ---- checks ----------------------------------------------------------------
  std::map<std::uint64_t, std::uint64_t> window;
  std::uint64_t last_frame = 0;
  std::uint64_t highest_ack_delivered = 0;
  std::uint64_t max_window = 0;
  // How often each frame number arrived; the frame hook gets the count before this arrival.
  std::map<std::uint64_t, int> arrivals;
  std::uint64_t frame_count = 0;
  std::vector<std::string> violations;
  // The speed at the first byte, then each later change.
  std::vector<std::uint32_t> speeds;
  std::uint32_t baud = kNormalBaud;
  bool first_byte_seen = false;
  std::string received;

  // ---- output and scripting --------------------------------------------------
  std::deque<Outgoing> outgoing;
  Duration reply_delay{0};
  std::function<FrameFate(std::uint64_t, int)> frame_hook;
  std::function<std::optional<std::string>(const std::string&)> reply_hook;

  // ---- pty ---------------------------------------------------------------------
  std::unique_ptr<PtyPair> pty;
  std::thread thread;
  std::atomic<bool> stop{false};

  explicit Impl(Options o) : options(std::move(o)) {}

  // A start line after a finished transfer begins the next one.
  void restart() {
    // The received name, the file, `finished` and the transfer count stay as they are, so the last
    // result stays readable until the new transfer finishes.
    phase = Phase::kStart;
    expected = 1;
    resend_pending = false;
    blocks.clear();
    window.clear();
    last_frame = 0;
    highest_ack_delivered = 0;
    arrivals.clear();
  }

  // Options::saved_name, when set, replaces the received name in the NAME and DONE replies.
  std::string stored_name() const { return options.saved_name.empty() ? name : options.saved_name; }

  void violation(const std::string& text) { violations.push_back(text); }

  // Before the first byte only the current speed is tracked; after it, each change is appended to
  // `speeds`.
  void note_speed(std::uint32_t now_baud) {
    if (first_byte_seen && now_baud != baud) speeds.push_back(now_baud);
    baud = now_baud;
  }

  // The reply hook may rewrite a reply or suppress it by returning nullopt; `ack` records which
  // block this reply acknowledges.
  void emit(const std::string& text, TimePoint now, std::uint64_t ack = 0, Duration extra = Duration{0}) {
    std::optional<std::string> reply = text;
    if (reply_hook) reply = reply_hook(text);
    if (!reply) return;
    outgoing.push_back({now + reply_delay + extra, reply_line(*reply), ack});
  }

  // Released replies, at most `limit` bytes; an acknowledgement counts as
  // delivered once its whole line is out.
  std::string take_output(TimePoint now, std::size_t limit) {
    std::string out;
    // Stops at the first unreleased entry, so replies keep their queue order even if a later one
    // is released earlier.
    while (!outgoing.empty() && outgoing.front().release <= now && out.size() < limit) {
      Outgoing& next = outgoing.front();
      const std::size_t n = std::min(limit - out.size(), next.bytes.size());
      out.append(next.bytes, 0, n);
      next.bytes.erase(0, n);
      // A partly taken line stays at the front, and its acknowledgement is not counted as
      // delivered yet.
      if (!next.bytes.empty()) break;
      highest_ack_delivered = std::max(highest_ack_delivered, next.ack);
      outgoing.pop_front();
    }
    return out;
  }

  void receive(std::string_view bytes, TimePoint now) {
    if (bytes.empty()) return;
    if (!first_byte_seen) {
      first_byte_seen = true;
      speeds.push_back(baud);
    }
    received.append(bytes);
    // Bytes at the wrong speed are still parsed after the violation is recorded; once the transfer
    // is done, any speed is accepted.
    const std::uint32_t wanted = phase == Phase::kStart ? kNormalBaud : kFastBaud;
    if (baud != wanted && phase != Phase::kDone) {
      violation("bytes at " + std::to_string(baud) + " baud, expected " + std::to_string(wanted));
    }
    for (const char c : bytes) take(c, now);
  }

  void take(char c, TimePoint now) {
    switch (mode) {
      case Mode::kLine:
        // A frame start byte begins a header even mid-line, and the partial line is discarded.
        if (c == 0x01) {
          if (!line.empty()) violation("frame start inside a line");
          line.clear();
          mode = Mode::kHeader;
          frame_wire = 1;
          return;
        }
        if (c == '\n') {
          const std::string text = std::move(line);
          line.clear();
          handle_line(text, now);
          return;
        }
        line += c;
        if (line.size() > kMaxLine) {
          violation("over-long line");
          line.clear();
        }
        return;
      case Mode::kHeader:
        // Header bytes, including the terminating newline, count toward the frame's wire size.
        ++frame_wire;
        if (c != '\n') {
          line += c;
          if (line.size() > kMaxLine) {
            violation("over-long frame header");
            line.clear();
            mode = Mode::kLine;
          }
          return;
        }
        {
          const std::string header = std::move(line);
          line.clear();
          mode = Mode::kLine;
          handle_header(header, now);
        }
        return;
      case Mode::kData:
        // A start byte inside the data ends the current frame as cut, without reading its length,
        // and opens the next header.
        if (c == 0x01) {  // a frame cut short: the next one starts here
          finish_frame(true, now);
          mode = Mode::kHeader;
          frame_wire = 1;
          return;
        }
        ++frame_wire;
        // An escape byte is not stored; the byte after it is stored XOR 0x20, so 0x02 followed by
        // 0x21 yields 0x01.
        if (escape) {
          frame_data += static_cast<char>(c ^ 0x20);
          escape = false;
        } else if (c == 0x02) {
          escape = true;
        } else {
          frame_data += c;
        }
        // The frame has no terminator: it ends as soon as the unescaped data reaches the header's
        // length.
        if (!escape && frame_data.size() == frame_length) {
          mode = Mode::kLine;
          finish_frame(false, now);
        }
        return;
    }
  }

  void handle_line(const std::string& text, TimePoint now) {
    // A start line after a finished transfer resets the protocol state and is then parsed as a
    // fresh start line.
    if (phase == Phase::kDone && text.starts_with("$DOWNLOAD_START")) restart();
    if (phase == Phase::kStart) {
      const auto tokens = split(text);
      std::uint64_t size = 0;
      // For example, "$DOWNLOAD_START SIZE=120 BAUD=1500000" gives file_size 120 without
      // compression; a fourth token must be exactly "COMP=deflate".
      const bool good = tokens.size() >= 3 && tokens.size() <= 4 && tokens[0] == "$DOWNLOAD_START" &&
                        field(tokens[1], "SIZE") && parse_u64(*field(tokens[1], "SIZE"), size) &&
                        tokens[2] == "BAUD=1500000" && (tokens.size() == 3 || tokens[3] == "COMP=deflate");
      if (!good) {
        violation("unexpected start line: " + text);
        return;
      }
      file_size = size;
      compress = tokens.size() == 4;
      phase = Phase::kSync;
      emit(std::string("#DL READY V=3 BAUD=1500000") + (compress ? " COMP=deflate" : ""), now);
      return;
    }
    // A sync is taken again while the name phase waits, so the driver can repeat it.
    if (text == "$DOWNLOAD_SYNC" && (phase == Phase::kSync || phase == Phase::kName)) {
      if (baud != kFastBaud) return;  // a screen at the other speed hears noise
      phase = Phase::kName;
      emit("#DL SYNC OK", now);
      return;
    }
    // A name line such as "#job.nc#" stores "job.nc"; it is accepted only once the sync has been
    // answered.
    if (phase == Phase::kName && text.size() >= 2 && text.front() == '#' && text.back() == '#') {
      name = text.substr(1, text.size() - 2);
      phase = Phase::kBlocks;
      emit("#DL NAME " + stored_name(), now);
      return;
    }
    violation("unexpected line: " + text);
  }

  // The finish line arrives as a frame header, after a frame start byte, not as a text line.
  void handle_header(const std::string& header, TimePoint now) {
    if (header.starts_with("$DOWNLOAD_FINISH ")) {
      handle_finish(header, now);
      return;
    }
    // "@3 2048 00001A2B" gives number 3, length 2048 and a CRC token; the '@' is stripped before
    // splitting.
    const auto tokens = split(header.substr(header.empty() ? 0 : 1));
    std::uint64_t number = 0, length = 0;
    if (phase != Phase::kBlocks || header.empty() || header[0] != '@' || tokens.size() != 3 ||
        !parse_u64(tokens[0], number) || !parse_u64(tokens[1], length) || tokens[2].size() != 8) {
      violation("unexpected frame header: " + header);
      return;
    }
    frame_number = number;
    frame_length = length;
    frame_crc = tokens[2];
    frame_data.clear();
    escape = false;
    // An out-of-range length is handled as a cut frame: it is counted and gets the RESEND or OK
    // its number calls for.
    if (length < 1 || length > kBlockSize) {
      violation("frame length " + std::to_string(length));
      finish_frame(true, now);
      return;
    }
    mode = Mode::kData;
  }

  void finish_frame(bool cut, TimePoint now) {
    const std::uint64_t n = frame_number;
    ++frame_count;
    const int earlier = arrivals[n]++;
    // Frame bytes the driver cannot have seen acknowledged yet: those since
    // its last rewind (a break in the numbering) above the highest
    // acknowledgement delivered to it.
    if (n != last_frame + 1) window.clear();
    last_frame = n;
    window[n] = frame_wire;
    // For example, frames 1, 2 and 3 of 2060 wire bytes each, with acknowledgement 1 delivered,
    // leave 4120 bytes open.
    std::uint64_t open = 0;
    for (auto it = window.begin(); it != window.end();) {
      if (it->first <= highest_ack_delivered) {
        it = window.erase(it);
      } else {
        open += it->second;
        ++it;
      }
    }
    max_window = std::max(max_window, open);
    if (open > kWindowBytes) violation("unacknowledged frame bytes " + std::to_string(open));

    // A dropped frame still counts in `arrivals` and the window but gets no reply; a corrupted one
    // fails its CRC; a late one delays its OK by late_delay.
    const FrameFate fate = frame_hook ? frame_hook(n, earlier) : FrameFate::kKeep;
    if (fate == FrameFate::kDrop) return;
    std::string data = frame_data;
    if (fate == FrameFate::kCorrupt && !data.empty()) data[0] = static_cast<char>(data[0] ^ 0x5A);
    const bool good =
        !cut && data.size() == frame_length && frame_crc == hex8(plintera::platform::crc32(data));
    const Duration extra = fate == FrameFate::kLate ? options.late_delay : Duration{0};
    // With expected 4, a good frame 4 is stored and acknowledged, while a bad frame 4 is asked for
    // again; a frame 6 asks once for 4, and a frame 2 is acknowledged again without being stored.
    if (n == expected && good) {
      blocks.push_back(std::move(data));
      ++expected;
      resend_pending = false;
      emit("#DL OK " + std::to_string(n), now, n, extra);
    } else if (n == expected) {
      resend_pending = true;
      emit("#DL RESEND " + std::to_string(n), now);
    } else if (n > expected) {
      if (!resend_pending) emit("#DL RESEND " + std::to_string(expected), now);
      resend_pending = true;
    } else {
      emit("#DL OK " + std::to_string(n), now, n, extra);  // a repeat of a stored block
    }
  }

  // The expected form is "$DOWNLOAD_FINISH BLOCKS=n SIZE=n CRC32=hex", checked only while blocks
  // are being taken.
  void handle_finish(const std::string& header, TimePoint now) {
    const auto tokens = split(header);
    std::uint64_t count = 0, size = 0;
    const bool good = phase == Phase::kBlocks && tokens.size() == 4 && field(tokens[1], "BLOCKS") &&
                      parse_u64(*field(tokens[1], "BLOCKS"), count) && field(tokens[2], "SIZE") &&
                      parse_u64(*field(tokens[2], "SIZE"), size) && field(tokens[3], "CRC32");
    if (!good) {
      violation("unexpected finish line: " + header);
      return;
    }
    // A finish line announcing 5 blocks with expected still at 4 asks for block 4 again and does
    // not check the file yet.
    if (expected <= count) {
      resend_pending = true;
      emit("#DL RESEND " + std::to_string(expected), now);
      return;
    }
    std::string payload;
    for (const auto& block : blocks) payload += block;
    std::string content = payload;
    if (compress) {
      try {
        // If inflating fails, the violation is recorded and the raw payload is checked as the
        // content.
        content = plintera::platform::inflate_raw(payload, file_size + 1);
      } catch (const std::exception& e) {
        violation(std::string("compressed payload: ") + e.what());
      }
    }
    std::vector<std::string> wrong;
    if (count != blocks.size()) wrong.push_back("BLOCKS");
    // The size must match both the start line's SIZE and the content actually received.
    if (size != file_size || size != content.size()) wrong.push_back("SIZE");
    if (*field(tokens[3], "CRC32") != hex8(plintera::platform::crc32(content))) wrong.push_back("CRC32");
    if (!wrong.empty()) {
      for (const auto& w : wrong) violation("finish line " + w + " does not match the file");
      emit("#DL ERR finish mismatch", now);
      return;
    }
    std::optional<std::string> reply =
        "#DL DONE " + stored_name() + " size=" + std::to_string(size) + " blocks=" + std::to_string(count);
    // This reply goes through the hook here rather than through emit, so a scripted RESEND can
    // also rewind the stored blocks.
    if (reply_hook) reply = reply_hook(*reply);
    std::uint64_t from = 0;
    // For example, with 5 blocks stored, a hook reply of "#DL RESEND 2" keeps block 1 and waits
    // for block 2.
    if (reply && reply->starts_with("#DL RESEND ") && parse_u64(reply->substr(11), from) && from >= 1 &&
        from <= blocks.size()) {
      // A scripted resend after the finish line: forget the blocks from there.
      blocks.resize(from - 1);
      expected = from;
      resend_pending = true;
    } else {
      file = std::move(content);
      finished = true;
      ++transfer_count;
      phase = Phase::kDone;
    }
    if (reply) outgoing.push_back({now + reply_delay, reply_line(*reply), 0});
  }

  // ---- pty thread ----------------------------------------------------------------
  void run() {
    double rx_tokens = 0, tx_tokens = 0;
    TimePoint last = SteadyClock::now();
    std::string unsent;
    std::unique_lock lk(mu);
    while (!stop) {
      const TimePoint now = SteadyClock::now();
      const int fd = pty->master_fd();
      note_speed(pty->slave_baud());
      // At 115200 baud this is 11520 bytes/s with a cap of 115.2 tokens; at 1500000 baud it is
      // 150000 bytes/s with a cap of 1500.
      const double rate = baud / 10.0;
      const double dt = std::chrono::duration<double>(now - last).count();
      last = now;
      // Up to 10 ms of link time may be taken at once, as a USB serial bridge
      // buffers it: a late wake-up of this thread costs no link capacity.
      const double cap = std::max(64.0, rate * 0.01);
      rx_tokens = std::min(cap, rx_tokens + dt * rate);
      tx_tokens = std::min(cap, tx_tokens + dt * rate);

      // Unpaced, each pass reads up to kMaxRead bytes and writes up to 65536.
      std::size_t can_read = options.paced ? static_cast<std::size_t>(rx_tokens) : kMaxRead;
      char buffer[kMaxRead];
      const ssize_t got = can_read ? ::read(fd, buffer, std::min(can_read, kMaxRead)) : 0;
      if (got > 0) {
        if (options.paced) rx_tokens -= static_cast<double>(got);
        receive(std::string_view(buffer, static_cast<std::size_t>(got)), now);
      }
      const std::size_t can_write = options.paced ? static_cast<std::size_t>(tx_tokens) : 65536;
      // `unsent` holds bytes already taken from the queue but not yet written, and is refilled
      // only up to this pass's allowance.
      if (unsent.size() < can_write) unsent += take_output(now, can_write - unsent.size());
      if (!unsent.empty() && can_write > 0) {
        const ssize_t put = ::write(fd, unsent.data(), std::min(unsent.size(), can_write));
        if (put > 0) {
          unsent.erase(0, static_cast<std::size_t>(put));
          if (options.paced) tx_tokens -= static_cast<double>(put);
        }
      }
      // Notified every pass, even an idle one, so each wait_for predicate is checked at least once
      // per pass.
      ++events;
      cv.notify_all();
      lk.unlock();
      // The lock is released while sleeping so that public methods and waiters can run.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      lk.lock();
    }
  }
};

FakeScreen::FakeScreen() : FakeScreen(Options{}) {}

FakeScreen::FakeScreen(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeScreen::~FakeScreen() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Works without a pty: time comes from `clock`, which must outlive the returned port, and bytes
// are parsed on the caller's thread.
plintera::driver::ScreenDownloadPort FakeScreen::port(ManualClock& clock) {
  Impl* impl = impl_.get();
  plintera::driver::ScreenDownloadPort port;
  port.write = [impl, &clock](std::string_view bytes) {
    std::lock_guard lk(impl->mu);
    impl->receive(bytes, clock.now());
  };
  // With nothing released, this advances the manual clock by the whole time-out and looks again,
  // so delayed replies appear within one read.
  port.read = [impl, &clock](std::int32_t timeout_ms) {
    std::lock_guard lk(impl->mu);
    std::string out = impl->take_output(clock.now(), kMaxRead);
    if (!out.empty()) return out;
    clock.Advance(std::chrono::milliseconds(timeout_ms));
    return impl->take_output(clock.now(), kMaxRead);
  };
  // Records the speed the same way the pty thread records a change of the slave's speed.
  port.set_baud = [impl](std::int32_t baud) {
    std::lock_guard lk(impl->mu);
    impl->note_speed(static_cast<std::uint32_t>(baud));
  };
  return port;
}

// Allowed once; the thread starts only after the slave's speed is set.
void FakeScreen::start_pty() {
  std::lock_guard lk(impl_->mu);
  if (impl_->pty) throw std::logic_error("fake screen already runs on a pty");
  impl_->pty = std::make_unique<PtyPair>();
  // A screen's line idles at the screen's own speed; the driver puts the
  // line back to the settings it found when it closes the port.
  if (!set_pty_slave_baud(impl_->pty->master_fd(), kNormalBaud)) {
    throw std::runtime_error("cannot set the fake screen's line speed");
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

const std::string& FakeScreen::slave_path() const {
  if (!impl_->pty) throw std::logic_error("fake screen has no pty");
  return impl_->pty->slave_path();
}

// The hook receives the frame number and how many times that number arrived before.
void FakeScreen::on_frame(std::function<FrameFate(std::uint64_t, int)> hook) {
  std::lock_guard lk(impl_->mu);
  impl_->frame_hook = std::move(hook);
}

void FakeScreen::on_reply(std::function<std::optional<std::string>(const std::string&)> hook) {
  std::lock_guard lk(impl_->mu);
  impl_->reply_hook = std::move(hook);
}

void FakeScreen::set_reply_delay(Duration delay) {
  std::lock_guard lk(impl_->mu);
  impl_->reply_delay = delay;
}

// Released at once, but behind any earlier queued reply; no checksum is added.
void FakeScreen::send_raw(const std::string& bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->outgoing.push_back({TimePoint::min(), bytes, 0});
}

std::vector<std::string> FakeScreen::violations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->violations;
}

std::string FakeScreen::received_name() const {
  std::lock_guard lk(impl_->mu);
  return impl_->name;
}

std::string FakeScreen::received_file() const {
  std::lock_guard lk(impl_->mu);
  return impl_->file;
}

bool FakeScreen::done() const {
  std::lock_guard lk(impl_->mu);
  return impl_->finished;
}

std::uint64_t FakeScreen::transfers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->transfer_count;
}

bool FakeScreen::compressed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->compress;
}

std::uint64_t FakeScreen::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frame_count;
}

std::uint64_t FakeScreen::max_unacknowledged() const {
  std::lock_guard lk(impl_->mu);
  return impl_->max_window;
}

std::vector<std::uint32_t> FakeScreen::speeds() const {
  std::lock_guard lk(impl_->mu);
  return impl_->speeds;
}

std::string FakeScreen::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::uint32_t FakeScreen::slave_baud() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pty ? impl_->pty->slave_baud() : 0;
}

// The predicate runs without the lock because the observers it calls take it themselves; the lock
// guards only the read of `events`.
bool FakeScreen::wait_for(const std::function<bool(const FakeScreen&)>& predicate, Duration timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    if (predicate(*this)) return true;
    std::unique_lock lk(impl_->mu);
    const std::uint64_t seen = impl_->events;
    if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->events != seen; })) {
      lk.unlock();
      return predicate(*this);
    }
  }
}

// Appends '*', the XOR of all bytes as two hex digits, and a newline: "AB" becomes "AB*03\n".
std::string FakeScreen::reply_line(const std::string& text) {
  std::uint8_t sum = 0;
  for (const char c : text) sum ^= static_cast<std::uint8_t>(c);
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(sum));
  return text + "*" + digits + "\n";
}

}  // namespace plintera::testing
