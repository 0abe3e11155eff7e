#include "screen_link/screen_download.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/deflate.h"

namespace plintera::driver {

namespace {

using plintera::platform::Clock;
using plintera::platform::TimePoint;
using std::chrono::milliseconds;

constexpr std::size_t kBlockSize = 2048;
// Frame bytes (headers and escapes counted) that may be unacknowledged.
constexpr std::uint64_t kWindowBytes = 8192;
// A reply line longer than this without its line feed ends the transfer.
constexpr std::size_t kMaxPendingReply = 4096;
constexpr std::int32_t kPollMs = 20;
constexpr int kSyncAttempts = 5;
constexpr std::uint32_t kRewindLimit = 5;
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

constexpr milliseconds kReadyWait{5000};
constexpr milliseconds kSwitchSettle{50};
constexpr milliseconds kSyncWait{200};
constexpr milliseconds kNameWait{3000};
constexpr milliseconds kBlockWait{2000};
constexpr milliseconds kTailWait{300};
constexpr milliseconds kDoneWait{15000};

constexpr char kFrameStart = 0x01;
constexpr char kEscape = 0x02;

constexpr std::string_view kProtocolPrefix = "#DL ";
constexpr std::string_view kErrPrefix = "#DL ERR ";
constexpr std::string_view kOkPrefix = "#DL OK ";
constexpr std::string_view kResendPrefix = "#DL RESEND ";
constexpr std::string_view kNamePrefix = "#DL NAME ";
constexpr std::string_view kDonePrefix = "#DL DONE ";
constexpr std::string_view kSyncOk = "#DL SYNC OK";

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

[[noreturn]] void fail_retry() {
  fail("Invalid screen retry or retry limit exceeded");
}

std::string upper_hex(std::uint32_t value, int digits) {
  char text[9];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t begin = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > begin) tokens.push_back(text.substr(begin, i - begin));
  }
  return tokens;
}

// A protocol reply carries "*" and two upper-case hex digits: the XOR of every
// byte before the "*". The reply without them, or nothing when they are
// missing or wrong.
bool strip_checksum(std::string& line) {
  if (line.size() < 8 || line[line.size() - 3] != '*') return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 3 < line.size(); ++i) sum ^= static_cast<std::uint8_t>(line[i]);
  if (line.compare(line.size() - 2, 2, upper_hex(sum, 2)) != 0) return false;
  line.resize(line.size() - 3);
  return true;
}

// The reply reader of one transfer: bytes that arrive in one phase stay
// buffered for the next.
class Replies {
 public:
  Replies(ScreenDownloadPort& port, const Clock& clock) : port_(port), clock_(clock) {}

  // The next protocol reply (checksum removed), or an empty string when
  // `deadline` passes first. In the start phase an "error:" or "#DL ERR "
  // line refuses the download; later a "#DL ERR " reply ends it.
  std::string next(TimePoint deadline, bool start_phase) {
    for (;;) {
      if (clock_.now() >= deadline) return {};
      const std::size_t end = buffer_.find('\n');
      if (end == std::string::npos) {
        if (buffer_.size() > kMaxPendingReply) fail("Oversized screen response");
        buffer_ += port_.read(kPollMs);
        continue;
      }
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (start_phase && (line.starts_with("error:") || line.starts_with(kErrPrefix))) {
        fail("Screen rejected download: " + line);
      }
      if (!line.starts_with(kProtocolPrefix) || !strip_checksum(line)) continue;
      if (!start_phase && line.starts_with(kErrPrefix)) fail(line);
      return line;
    }
  }

  // Lets the line settle until `until`. Bytes that arrive meanwhile are kept
  // for the next reply, so waiting by reading loses nothing and follows the
  // same clock as every deadline.
  void wait_until(TimePoint until) {
    for (TimePoint now = clock_.now(); now < until; now = clock_.now()) {
      const auto left = std::chrono::ceil<milliseconds>(until - now).count();
      buffer_ += port_.read(static_cast<std::int32_t>(std::min<std::int64_t>(left, kPollMs)));
    }
  }

 private:
  ScreenDownloadPort& port_;
  const Clock& clock_;
  std::string buffer_;
};

// One block on the wire: header, then the data with 0x01 and 0x02 escaped as
// 0x02 followed by the byte XOR 0x20, so 0x01 only ever starts a frame.
void build_frame(std::string& frame, std::uint64_t number, std::string_view data) {
  frame.clear();
  frame += kFrameStart;
  frame += '@';
  frame += std::to_string(number);
  frame += ' ';
  frame += std::to_string(data.size());
  frame += ' ';
  frame += upper_hex(plintera::platform::crc32(data), 8);
  frame += '\n';
  for (const char byte : data) {
    if (byte == kFrameStart || byte == kEscape) {
      frame += kEscape;
      frame += static_cast<char>(byte ^ 0x20);
    } else {
      frame += byte;
    }
  }
}

bool accepts_ready(const std::string& reply, bool compress) {
  const auto tokens = split_blanks(reply);
  if (tokens.size() < 2 || tokens[1] != "READY") return false;
  bool version = false, baud = false, deflate = false;
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    version = version || tokens[i] == "V=3";
    baud = baud || tokens[i] == "BAUD=1500000";
    deflate = deflate || tokens[i] == "COMP=deflate";
  }
  return version && baud && deflate == compress;
}

// The block and finish phases of one transfer, at 1,500,000 baud.
class BlockSender {
 public:
  BlockSender(ScreenDownloadPort& port, Replies& replies, const Clock& clock, std::string_view payload,
              const ScreenProgress& progress)
      : port_(port),
        replies_(replies),
        clock_(clock),
        payload_(payload),
        progress_(progress),
        total_((payload.size() + kBlockSize - 1) / kBlockSize) {}

  std::uint64_t total() const { return total_; }

  // Sends every block and the finish line until the screen confirms; returns
  // the confirmation.
  std::string run(const std::string& finish_line) {
    TimePoint deadline = clock_.now() + kBlockWait;
    for (;;) {
      send_blocks(deadline);
      port_.write(finish_line);
      const TimePoint done_deadline = clock_.now() + kDoneWait;
      for (;;) {
        const std::string reply = replies_.next(done_deadline, false);
        if (reply.empty()) fail("No DONE; screen save outcome unknown");
        std::uint64_t block = 0;
        if (reply.starts_with(kResendPrefix) &&
            decimal(std::string_view(reply).substr(kResendPrefix.size()), block)) {
          rewind(block);
          deadline = clock_.now() + kBlockWait;
          break;
        }
        if (reply.starts_with(kDonePrefix)) return reply;
      }
    }
  }

 private:
  // Until every block is acknowledged: keeps the window full, then acts on
  // one reply. Ignored replies never extend the deadline.
  void send_blocks(TimePoint& deadline) {
    for (;;) {
      while (next_ <= total_) {
        if (frame_number_ != next_) {
          const std::size_t offset = static_cast<std::size_t>((next_ - 1) * kBlockSize);
          build_frame(frame_, next_, payload_.substr(offset, kBlockSize));
          frame_number_ = next_;
        }
        if (in_flight_ + frame_.size() > kWindowBytes) break;
        port_.write(frame_);
        in_flight_table_[next_] = frame_.size();
        in_flight_ += frame_.size();
        ++next_;
        if (next_ > total_) {
          deadline = clock_.now() + kTailWait;
          break;
        }
      }
      if (base_ > total_) return;
      const std::string reply = replies_.next(deadline, false);
      std::uint64_t block = 0;
      if (reply.empty()) {
        rewind(base_);
      } else if (reply.starts_with(kResendPrefix) &&
                 decimal(std::string_view(reply).substr(kResendPrefix.size()), block)) {
        rewind(block);
      } else if (reply.starts_with(kOkPrefix) &&
                 decimal(std::string_view(reply).substr(kOkPrefix.size()), block) && base_ <= block &&
                 block < next_) {
        acknowledge(block);
      } else {
        continue;
      }
      deadline = clock_.now() + (next_ > total_ ? kTailWait : kBlockWait);
    }
  }

  void acknowledge(std::uint64_t block) {
    for (std::uint64_t b = base_; b <= block; ++b) {
      const auto entry = in_flight_table_.find(b);
      if (entry == in_flight_table_.end()) continue;
      in_flight_ -= entry->second;
      in_flight_table_.erase(entry);
    }
    base_ = block + 1;
    if (progress_) progress_(static_cast<int>(block * 100 / total_));
  }

  // Sends again from `block`; each block number may be rewound to five times
  // over the whole transfer, whatever caused it.
  void rewind(std::uint64_t block) {
    if (block == 0 || block > total_ || block > next_) fail_retry();
    if (++rewinds_[block] > kRewindLimit) fail_retry();
    next_ = base_ = block;
    in_flight_table_.clear();
    in_flight_ = 0;
  }

  ScreenDownloadPort& port_;
  Replies& replies_;
  const Clock& clock_;
  std::string_view payload_;
  const ScreenProgress& progress_;
  const std::uint64_t total_;
  std::uint64_t base_ = 1;
  std::uint64_t next_ = 1;
  std::uint64_t in_flight_ = 0;
  std::map<std::uint64_t, std::uint64_t> in_flight_table_;
  std::map<std::uint64_t, std::uint32_t> rewinds_;
  std::string frame_;
  std::uint64_t frame_number_ = 0;
};

// Everything after the speed switch; returns the saved name.
std::string run_fast_phases(ScreenDownloadPort& port, Replies& replies, const Clock& clock,
                            std::string_view name, std::uint64_t size, std::uint32_t crc,
                            BlockSender& sender) {
  replies.wait_until(clock.now() + kSwitchSettle);
  bool synced = false;
  for (int attempt = 0; attempt < kSyncAttempts && !synced; ++attempt) {
    port.write("$DOWNLOAD_SYNC\n");
    synced = replies.next(clock.now() + kSyncWait, false) == kSyncOk;
  }
  if (!synced) fail("Screen baud synchronization failed");

  std::string name_line = "#";
  name_line.append(name);
  name_line += "#\n";
  port.write(name_line);
  const TimePoint name_deadline = clock.now() + kNameWait;
  std::string reply;
  do {
    reply = replies.next(name_deadline, false);
  } while (reply == kSyncOk);  // late answers to earlier speed checks
  if (!reply.starts_with(kNamePrefix) || reply.size() <= kNamePrefix.size()) {
    fail("Screen did not accept filename");
  }

  const std::string size_text = std::to_string(size);
  const std::string total_text = std::to_string(sender.total());
  std::string finish_line = "\x01$DOWNLOAD_FINISH BLOCKS=" + total_text + " SIZE=" + size_text +
                            " CRC32=" + upper_hex(crc, 8) + "\n";
  const std::string done = sender.run(finish_line);

  // "#DL DONE <name> size=<size> blocks=<blocks>[ more]": the name is what
  // lies before the last " size=", and it must not be empty.
  const std::size_t at = done.rfind(" size=");
  const std::string expected = " size=" + size_text + " blocks=" + total_text;
  const bool matches = at != std::string::npos && at > kDonePrefix.size() &&
                       done.compare(at, expected.size(), expected) == 0 &&
                       (done.size() == at + expected.size() || done[at + expected.size()] == ' ');
  if (!matches) fail("Screen DONE size, block count or filename mismatch");
  return done.substr(kDonePrefix.size(), at - kDonePrefix.size());
}

}  // namespace

bool decimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t parsed = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  value = parsed;
  return true;
}

std::string download_screen_file(ScreenDownloadPort port, std::string_view name, std::string_view content,
                                 bool compress, const ScreenProgress& progress) {
  return download_screen_file(std::move(port), name, content, compress, progress,
                              plintera::platform::steady_clock());
}

std::string download_screen_file(ScreenDownloadPort port, std::string_view name, std::string_view content,
                                 bool compress, const ScreenProgress& progress, const Clock& clock) {
  if (name.empty() || name.find_first_of(std::string_view("\r\n#\0", 4)) != std::string_view::npos) {
    throw std::invalid_argument("Invalid screen filename");
  }
  if (content.size() > kMaxFileSize) throw std::invalid_argument("File too large");

  std::string compressed;
  if (compress) compressed = plintera::platform::deflate_raw(content);
  const std::string_view payload = compress ? std::string_view(compressed) : content;
  const std::uint32_t crc = plintera::platform::crc32(content);

  Replies replies(port, clock);
  BlockSender sender(port, replies, clock, payload, progress);
  std::string start_line = "$DOWNLOAD_START SIZE=" + std::to_string(content.size()) + " BAUD=1500000";
  if (compress) start_line += " COMP=deflate";
  start_line += '\n';
  port.write(start_line);
  if (!accepts_ready(replies.next(clock.now() + kReadyWait, true), compress)) {
    fail("Missing compatible screen READY (V=3)");
  }

  port.set_baud(kScreenDownloadBaud);
  // From here on the port goes back to 115200 whatever happens; a failure of
  // that change itself never hides the first failure.
  try {
    std::string saved = run_fast_phases(port, replies, clock, name, content.size(), crc, sender);
    port.set_baud(kScreenNormalBaud);
    return saved;
  } catch (...) {
    try {
      port.set_baud(kScreenNormalBaud);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace plintera::driver
