/*
 * Turns Checkpoint records into a fixed line-per-field text file and back, and checks that every
 * record is internally consistent. encode_checkpoint validates, writes the magic line and the
 * fields in one fixed order and appends the text_file trailer; decode_checkpoint checks size and
 * trailer first, then reads the same fields in the same order with FieldReader and validates the
 * result. save_checkpoint and load_checkpoint wrap these around text_file::replace and
 * text_file::read_bounded with this file's error messages. Any unexpected line, value or trailing
 * data throws std::invalid_argument.
 */
#include "gcode/checkpoint_text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "gcode/number_text.h"
#include "gcode/text_file.h"

namespace plintera::driver {

namespace {

// Also the read cap passed to text_file::read_bounded, so a file larger than any accepted text is
// never fully read.
constexpr std::size_t kMaxFileBytes = 16384;
constexpr std::string_view kMagic = "PLINTERA_CHECKPOINT 1";
constexpr double kMaxMagnitude = 1e9;
// Allowed per-axis gap between machine minus work and the stored offset, absorbing rounding in the
// text round trip.
constexpr double kOffsetTolerance = 0.01;

constexpr text_file::Messages kFileMessages{"Cannot open checkpoint", "Checkpoint is too large",
                                            "Cannot read complete checkpoint", "Cannot replace checkpoint",
                                            "Cannot persist checkpoint temporary file"};

[[noreturn]] void refuse(const char* message) {
  throw std::invalid_argument(message);
}

bool bounded(double value) {
  return std::isfinite(value) && std::fabs(value) <= kMaxMagnitude;
}

bool bounded(const std::array<double, 3>& values) {
  return bounded(values[0]) && bounded(values[1]) && bounded(values[2]);
}

bool valid_record(const Checkpoint& c) {
  const auto hex = [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); };
  const auto printable = [](char ch) { return ch >= 32 && ch <= 126; };
  // A job fingerprint is 64 lowercase hex digits, the form JobFingerprint::digest produces;
  // uppercase is refused.
  if (c.version != 1 || c.job.size() != 64 || !std::all_of(c.job.begin(), c.job.end(), hex)) return false;
  if (c.device.empty() || c.device.size() > 128 ||
      !std::all_of(c.device.begin(), c.device.end(), printable)) {
    return false;
  }
  // Same job line limit as checkpoint_from_boundary; next equal to total is accepted here.
  if (c.total > 10000000 || c.next > c.total) return false;
  // A record not marked stable is always invalid.
  if (!bounded(c.work) || !bounded(c.machine) || !bounded(c.offset) || !c.stable) return false;
  if (c.aux.size() > 3 || !std::all_of(c.aux.begin(), c.aux.end(), [](double v) { return bounded(v); })) {
    return false;
  }
  // Accepts only "G54" to "G59".
  if (c.frame.size() != 3 || !c.frame.starts_with("G5") || c.frame[2] < '4' || c.frame[2] > '9') return false;
  if (c.motion != "G0" && c.motion != "G1") return false;
  const auto rate = [](double v) { return std::isfinite(v) && v >= 0 && v <= kMaxMagnitude; };
  // Feed and speed may be zero but not negative; the tool range matches the modal report parser.
  return rate(c.feed) && rate(c.speed) && c.tool >= 0 && c.tool <= 1000000;
}

// Reads the body of a checkpoint file line by line.
class FieldReader {
 public:
  explicit FieldReader(std::string_view body) : body_(body) {}

  // Returns the line without its line feed; a final line with no line feed is still returned, and
  // a body ending in a line feed yields no empty last line.
  bool next_line(std::string_view& line) {
    if (pos_ >= body_.size()) return false;
    const std::size_t end = body_.find('\n', pos_);
    const std::size_t stop = end == std::string_view::npos ? body_.size() : end;
    line = body_.substr(pos_, stop - pos_);
    pos_ = end == std::string_view::npos ? body_.size() : end + 1;
    return true;
  }

  bool at_end() const { return pos_ >= body_.size(); }

  // The rest of the line after "key ".
  std::string_view value(std::string_view key) {
    std::string_view line;
    // The line must be the key, one space and at least one more character; a missing line or
    // another key here means fields are out of order.
    if (!next_line(line) || line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') {
      std::string message = "Malformed checkpoint field: ";
      message += key;
      message += ' ';
      throw std::invalid_argument(message);
    }
    return line.substr(key.size() + 1);
  }

  template <typename T>
  T scalar(std::string_view key) {
    const std::string_view text = value(key);
    std::size_t pos = 0;
    T result{};
    bool read = false;
    // Picks the scanner by type: unsigned for the line counts, int for the tool and booleans, real
    // otherwise.
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      read = number_text::scan_unsigned(text, pos, result);
    } else if constexpr (std::is_same_v<T, int>) {
      read = number_text::scan_int(text, pos, result);
    } else {
      read = number_text::scan_real(text, pos, result);
    }
    if (!read) refuse("Malformed checkpoint number");
    // Only blanks may follow the number, so "12 13" is refused.
    if (!number_text::only_blanks_after(text, pos)) refuse("Extra checkpoint numeric token");
    return result;
  }

  std::array<double, 3> position(std::string_view key) {
    const std::string_view text = value(key);
    std::size_t pos = 0;
    std::array<double, 3> result{};
    for (double& axis : result) {
      if (!number_text::scan_real(text, pos, axis)) refuse("Malformed checkpoint position");
    }
    if (!number_text::only_blanks_after(text, pos)) refuse("Extra checkpoint position axis");
    return result;
  }

  bool boolean(std::string_view key) {
    // Parsed as an int first, so "2" fails as a boolean and "x" as a number.
    const int value = scalar<int>(key);
    if (value != 0 && value != 1) refuse("Malformed checkpoint boolean");
    return value == 1;
  }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
};

void append_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ' ';
  out += value;
  out += '\n';
}

// Each value is written with append_real17, which decode reads back with scan_real.
void append_reals(std::string& out, std::string_view key, const double* values, std::size_t count) {
  out += key;
  for (std::size_t i = 0; i < count; ++i) {
    out += ' ';
    number_text::append_real17(out, values[i]);
  }
  out += '\n';
}

}  // namespace

void validate_checkpoint(const Checkpoint& checkpoint) {
  // Record-level checks come first; the offset relation is checked only on a record whose fields
  // are all bounded.
  if (!valid_record(checkpoint)) refuse("Invalid checkpoint or missing drained stable-Idle boundary");
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // E.g. machine 100, work 40 and offset 60.005 differ by 0.005 and pass; an offset of 60.02 is
    // refused.
    if (std::fabs(checkpoint.machine[axis] - checkpoint.work[axis] - checkpoint.offset[axis]) >
        kOffsetTolerance) {
      refuse("Checkpoint work/machine coordinates and offset are inconsistent");
    }
  }
}

std::string encode_checkpoint(const Checkpoint& c) {
  // An invalid record is never written, so every saved file describes a valid checkpoint.
  validate_checkpoint(c);
  std::string text;
  text.reserve(1024);
  text += kMagic;
  text += '\n';
  append_line(text, "job", c.job);
  append_line(text, "device", c.device);
  append_line(text, "next", std::to_string(c.next));
  append_line(text, "total", std::to_string(c.total));
  append_reals(text, "work", c.work.data(), 3);
  append_reals(text, "machine", c.machine.data(), 3);
  append_reals(text, "offset", c.offset.data(), 3);
  // The count is written before the values with an empty key to append_reals, so two axes give
  // "aux 2 <a> <b>" and none gives "aux 0".
  text += "aux ";
  text += std::to_string(c.aux.size());
  append_reals(text, "", c.aux.data(), c.aux.size());
  append_line(text, "frame", c.frame);
  append_line(text, "motion", c.motion);
  append_reals(text, "feed", &c.feed, 1);
  append_reals(text, "speed", &c.speed, 1);
  append_line(text, "tool", std::to_string(c.tool));
  append_line(text, "spindle", c.spindle ? "1" : "0");
  append_line(text, "clockwise", c.clockwise ? "1" : "0");
  append_line(text, "coolant", c.coolant ? "1" : "0");
  append_line(text, "mist", c.mist ? "1" : "0");
  append_line(text, "confirm_tool", c.confirm_tool ? "1" : "0");
  append_line(text, "stable", c.stable ? "1" : "0");
  // The trailer covers everything written above it; decode_checkpoint checks it before reading any
  // field.
  text_file::append_trailer(text);
  return text;
}

Checkpoint decode_checkpoint(std::string_view text) {
  // Size is checked before looking for the trailer, so oversized text is refused without scanning
  // it.
  if (text.size() < text_file::kTrailerSize || text.size() > kMaxFileBytes)
    refuse("Checkpoint size is invalid");
  const std::size_t trailer = text_file::trailer_position(text);
  if (trailer == std::string_view::npos) refuse("Checkpoint checksum record is missing");
  // A body whose trailer does not match is refused before any field is parsed.
  if (!text_file::trailer_matches(text, trailer)) refuse("Checkpoint integrity check failed");
  FieldReader reader(text.substr(0, trailer));
  std::string_view first;
  // The first line must be exactly the magic and version text.
  if (!reader.next_line(first) || first != kMagic) refuse("Unsupported checkpoint version");
  Checkpoint c;
  // Fields must appear in exactly the order encode_checkpoint writes them; any other order fails
  // in FieldReader::value.
  c.job = std::string(reader.value("job"));
  c.device = std::string(reader.value("device"));
  c.next = reader.scalar<std::uint64_t>("next");
  c.total = reader.scalar<std::uint64_t>("total");
  c.work = reader.position("work");
  c.machine = reader.position("machine");
  c.offset = reader.position("offset");
  {
    const std::string_view aux = reader.value("aux");
    std::size_t pos = 0;
    std::uint64_t count = 0;
    // The count is limited to 3 before resizing, so a large count cannot force a large allocation.
    if (!number_text::scan_unsigned(aux, pos, count) || count > 3)
      refuse("Invalid checkpoint auxiliary axis count");
    c.aux.resize(count);
    for (double& value : c.aux) {
      if (!number_text::scan_real(aux, pos, value)) refuse("Missing checkpoint auxiliary machine axis");
    }
    if (!number_text::only_blanks_after(aux, pos)) refuse("Extra checkpoint auxiliary axis");
  }
  c.frame = std::string(reader.value("frame"));
  c.motion = std::string(reader.value("motion"));
  c.feed = reader.scalar<double>("feed");
  c.speed = reader.scalar<double>("speed");
  c.tool = reader.scalar<int>("tool");
  c.spindle = reader.boolean("spindle");
  c.clockwise = reader.boolean("clockwise");
  c.coolant = reader.boolean("coolant");
  c.mist = reader.boolean("mist");
  c.confirm_tool = reader.boolean("confirm_tool");
  c.stable = reader.boolean("stable");
  // Any line after "stable" is refused.
  if (!reader.at_end()) refuse("Unexpected checkpoint data");
  // A decoded record passes the same validation as one being encoded, so load returns only records
  // save would accept.
  validate_checkpoint(c);
  return c;
}

void save_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint) {
  text_file::replace(path, encode_checkpoint(checkpoint), kFileMessages);
}

Checkpoint load_checkpoint(const std::filesystem::path& path) {
  return decode_checkpoint(text_file::read_bounded(path, kMaxFileBytes, kFileMessages));
}

}  // namespace plintera::driver
