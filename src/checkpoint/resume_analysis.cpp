#include "checkpoint/resume_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "checkpoint/checkpoint_replies.h"
#include "controller/gcode_parser.h"
#include "controller/gcode_words.h"
#include "gcode/fingerprint.h"
#include "platform/files.h"

namespace plintera::driver::checkpoint {

namespace {

constexpr bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// GCodeParser::PrepareCommand without copying the common lines: a line
// without "(" only loses a ";" comment and its surrounding blanks, which a
// view can express; any other line is prepared into `scratch`.
std::string_view prepare_view(std::string_view raw, std::string& scratch) {
  if (raw.find('(') != std::string_view::npos) {
    scratch = GCodeParser::PrepareCommand(std::string(raw));
    return scratch;
  }
  std::string_view line = raw.substr(0, raw.find(';'));
  const auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && trimmed(line.front())) line.remove_prefix(1);
  while (!line.empty() && trimmed(line.back())) line.remove_suffix(1);
  return line;
}

// What the analysis makes of each byte of a prepared line: dropped (white
// space), kept, or kept and marking a GRBL system command or macro.
enum class ByteKind : unsigned char { kept, white, system };

struct ByteTable {
  ByteKind kind[256];
  char upper[256];
};

constexpr ByteTable make_byte_table() {
  ByteTable table{};
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    table.kind[i] = is_white(c) ? ByteKind::white : ByteKind::kept;
    table.upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  for (const char c : std::string_view("$?!~#\x18", 6))
    table.kind[static_cast<unsigned char>(c)] = ByteKind::system;
  return table;
}

constexpr ByteTable kBytes = make_byte_table();

// What one pass over a prepared line finds of the words the analysis tests.
struct LineWords {
  bool system = false;    // one of "$?!~#" or 0x18
  bool refused = false;   // G91, G91.1, G10, G28.1, G30.1, G41, G42, G43, G49, M98 or M99
  bool absolute = false;  // G90
  bool units = false;     // G20 or G21
};

// True when a word that ends before `at` ends there: at the end of the
// line, before a character that is neither a digit nor a point, or before a
// point, one or more zeros and such an end. So G91 is found in "N10G91X1"
// and "G91.00", not in "G910" or "G91.1".
bool word_ends(std::string_view compact, std::size_t at) {
  if (at >= compact.size()) return true;
  if (compact[at] != '.') return !is_digit(compact[at]);
  std::size_t zeros = at + 1;
  while (zeros < compact.size() && compact[zeros] == '0') ++zeros;
  return zeros > at + 1 && (zeros >= compact.size() || (!is_digit(compact[zeros]) && compact[zeros] != '.'));
}

// The line in upper case without white space, into `compact` (reused across
// lines so that its storage is kept), and the words of the analysis found
// in it, each word anywhere in the compact line with an end as word_ends
// tells. Every tested word is "G" or "M" and exactly two digits (three
// refused words add ".1"), so each "G" or "M" followed by exactly two digits
// is looked at once instead of searching the line for every word.
LineWords scan_line(std::string_view prepared, std::string& compact) {
  LineWords out;
  if (compact.size() < prepared.size()) compact.resize(prepared.size());
  char* const begin = compact.data();
  char* end = begin;
  for (const char c : prepared) {
    const auto byte = static_cast<unsigned char>(c);
    const ByteKind kind = kBytes.kind[byte];
    if (kind == ByteKind::white) continue;
    if (kind == ByteKind::system) out.system = true;
    *end++ = kBytes.upper[byte];
  }
  if (out.system) return out;
  const std::string_view line(begin, static_cast<std::size_t>(end - begin));
  for (std::size_t pos = 0; pos + 2 < line.size(); ++pos) {
    const char letter = line[pos];
    if ((letter != 'G' && letter != 'M') || !is_digit(line[pos + 1]) || !is_digit(line[pos + 2])) continue;
    // A third digit is no end of a word (word_ends): "G910" holds no G91.
    const std::size_t after = pos + 3;
    const int code = (line[pos + 1] - '0') * 10 + (line[pos + 2] - '0');
    if (letter == 'M') {
      out.refused = out.refused || ((code == 98 || code == 99) && word_ends(line, after));
      continue;
    }
    switch (code) {
      case 10:
      case 41:
      case 42:
      case 43:
      case 49:
        out.refused = out.refused || word_ends(line, after);
        break;
      case 91:
        out.refused = out.refused || word_ends(line, after);
        [[fallthrough]];
      case 28:
      case 30:
        out.refused = out.refused || (after + 1 < line.size() && line[after] == '.' &&
                                      line[after + 1] == '1' && word_ends(line, after + 2));
        break;
      case 90:
        out.absolute = out.absolute || word_ends(line, after);
        break;
      case 20:
      case 21:
        out.units = out.units || word_ends(line, after);
        break;
      default:
        break;
    }
  }
  return out;
}

// The analysis of bytes that arrive in blocks: each block is hashed and
// split into lines as it comes, so a file is read once and never held whole.
class ResumeLinePass {
 public:
  explicit ResumeLinePass(const ResumeLineVisitor& each_line) : each_line_(each_line) {}

  void block(std::string_view bytes) {
    fingerprint_.update(bytes);
    size_ += bytes.size();
    std::size_t position = 0;
    if (!carry_.empty()) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        carry_.append(bytes);
        return;
      }
      carry_.append(bytes.substr(0, end));
      line(carry_);
      carry_.clear();
      position = end + 1;
    }
    while (position < bytes.size()) {
      const std::size_t end = bytes.find('\n', position);
      if (end == std::string_view::npos) {
        carry_.assign(bytes.substr(position));
        return;
      }
      line(bytes.substr(position, end - position));
      position = end + 1;
    }
  }

  ResumeFileAnalysis finish() {
    if (!carry_.empty()) line(carry_);
    if (!any_line_ || !absolute_seen_ || !units_seen_) {
      throw std::runtime_error("Resume file must explicitly declare G90 and G20/G21");
    }
    ResumeFileAnalysis out;
    out.sha256 = fingerprint_.digest();
    out.size = size_;
    return out;
  }

 private:
  // One line without its "\n".
  void line(std::string_view raw) {
    if (first_line_) {
      first_line_ = false;
      if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    }
    const std::string_view prepared = prepare_view(raw, prepared_copy_);
    // The controller never loads a "%" line (a program's start and end
    // mark), so it is not part of the stream the checkpoint numbers.
    if (prepared.empty() || prepared.front() == '%') return;
    const LineWords words = scan_line(prepared, compact_);
    if (words.system) throw std::runtime_error("GRBL system commands/macros are not resumable");
    if (words.refused) throw std::runtime_error("Unsupported resume command: " + std::string(prepared));
    absolute_seen_ = absolute_seen_ || words.absolute;
    units_seen_ = units_seen_ || words.units;
    any_line_ = true;
    each_line_(prepared);
  }

  const ResumeLineVisitor& each_line_;
  JobFingerprint fingerprint_;
  std::uint64_t size_ = 0;
  std::string carry_;  // the start of a line that a later block ends
  bool first_line_ = true;
  bool absolute_seen_ = false;
  bool units_seen_ = false;
  bool any_line_ = false;
  std::string compact_;
  std::string prepared_copy_;
};

}  // namespace

std::string read(const std::filesystem::path& path) {
  try {
    return platform::read_file(path, std::numeric_limits<std::size_t>::max());
  } catch (const std::system_error&) {
    throw std::runtime_error("Checkpoint G-code file not found");
  }
}

ResumeFileAnalysis analyze_resume_file(const std::filesystem::path& path, bool keep_lines) {
  std::vector<std::string> lines;
  ResumeFileAnalysis out = analyze_resume_file(path, [&](std::string_view line) {
    if (keep_lines) lines.emplace_back(line);
  });
  out.lines = std::move(lines);
  return out;
}

ResumeFileAnalysis analyze_resume_file(const std::filesystem::path& path,
                                       const ResumeLineVisitor& each_line) {
  ResumeLinePass pass(each_line);
  platform::FileStamp stamp;
  try {
    stamp = platform::read_file_blocks(path, std::numeric_limits<std::size_t>::max(),
                                       [&](std::string_view block) { pass.block(block); });
  } catch (const std::system_error&) {
    throw std::runtime_error("Checkpoint G-code file not found");
  }
  ResumeFileAnalysis out = pass.finish();
  out.stamp = stamp;
  return out;
}

ResumeFileAnalysis analyze_resume_text(std::string bytes, bool keep_lines) {
  std::vector<std::string> lines;
  if (keep_lines) lines.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  ResumeFileAnalysis out = analyze_resume_text(std::move(bytes), [&](std::string_view line) {
    if (keep_lines) lines.emplace_back(line);
  });
  out.lines = std::move(lines);
  return out;
}

ResumeFileAnalysis analyze_resume_text(std::string bytes, const ResumeLineVisitor& each_line) {
  ResumeLinePass pass(each_line);
  pass.block(bytes);
  return pass.finish();
}

namespace {

struct Word {
  char letter;
  double value;
};

// The words of one line: a letter (either case), optional white space and
// a decimal number without exponent; anything else is skipped.
template <typename Visit>
void for_each_word(std::string_view line, Visit&& visit) {
  std::size_t i = 0;
  while (i < line.size()) {
    char letter = line[i];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') {
      ++i;
      continue;
    }
    std::size_t pos = i + 1;
    while (pos < line.size() && is_white(line[pos])) ++pos;
    const std::size_t end = number_end(line, pos, false);
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    visit(Word{letter, number_value(line.substr(pos, end - pos))});
    i = end;
  }
}

long long code_of(double value) {
  return static_cast<long long>(std::floor(value + 0.5));
}

// A G word's number times ten, so that G92.1 and G92 differ.
long long tenths_of(double value) {
  return std::llround(value * 10.0);
}

}  // namespace

namespace {

// `sum` plus `sign` times `other`.
AxisSum& add(AxisSum& sum, const AxisSum& other, int sign) {
  const auto term = [sign](std::int8_t a, std::int8_t b) { return static_cast<std::int8_t>(a + sign * b); };
  sum.mm += sign * other.mm;
  sum.start_units += sign * other.start_units;
  for (std::size_t i = 0; i < sum.system.size(); ++i) sum.system[i] = term(sum.system[i], other.system[i]);
  sum.start_g92 = term(sum.start_g92, other.start_g92);
  sum.start_tool = term(sum.start_tool, other.start_tool);
  sum.g28 = term(sum.g28, other.g28);
  sum.g30 = term(sum.g30, other.g30);
  return sum;
}

}  // namespace

AxisSum& AxisSum::operator+=(const AxisSum& other) {
  return add(*this, other, 1);
}

AxisSum& AxisSum::operator-=(const AxisSum& other) {
  return add(*this, other, -1);
}

ResumePlace::ResumePlace() {
  for (AxisReach& offset : g92) offset.sum.start_g92 = 1;
  tool.sum.start_tool = 1;
}

// The words of one block that move the machine or change what a position
// means, as GRBL reads the block.
struct ResumeReplayer::BlockWords {
  bool g92 = false;                           // G92: the axis words set the offset
  bool g92_clear = false;                     // G92.1
  bool tool = false;                          // G43.1: the Z word is the tool length offset
  bool tool_cancel = false;                   // G49
  bool machine = false;                       // G53: the axis words are machine coordinates
  int home = 0;                               // 28 or 30: through the axis words to the stored position
  std::optional<std::size_t> system;          // G54 to G59: 0 to 5
  bool program_end = false;                   // M2 or M30
  int units = 0;                              // 20 or 21 when the block holds a unit word
  int motion = -1;                            // the motion word of the block, times ten
  std::array<std::optional<double>, 3> axis;  // X, Y, Z as written
  std::array<std::string, 3> axis_text;       // their numbers as GRBL's line buffer holds them
};

void ResumeReplayer::feed(std::string_view line) {
  Word words[64];
  std::size_t count = 0;
  std::vector<Word> more;
  bool inches = inches_;
  int feed_mode = feed_mode_;
  bool feed_word = false;
  bool tool_block = false;  // G43.1: the block's Z word is no position
  for_each_word(line, [&](const Word& w) {
    if (count < std::size(words)) {
      words[count++] = w;
    } else {
      more.push_back(w);
    }
    feed_word = feed_word || w.letter == 'F';
    if (w.letter != 'G') return;
    const long long tenths = tenths_of(w.value);
    tool_block = tool_block || tenths == 431;
    // GRBL 1.1 refuses G92.2 and G92.3: a job cannot have run past such a
    // line as its text says.
    if ((tenths == 922 || tenths == 923) && place_.refused_line == 0) {
      place_.refused_line = line_ + 1;
      place_.refused_word = tenths == 922 ? "G92.2" : "G92.3";
    }
    // Units and feed mode apply to the whole block, whatever the order of
    // its words: they decide how the block's F word reads.
    const long long code = code_of(w.value);
    if (code == 91) throw std::runtime_error("Relative mode is not resumable");
    if (code == 20) inches = true;
    if (code == 21) inches = false;
    if (code == 93 || code == 94) feed_mode = static_cast<int>(code);
  });
  ++line_;
  inches_ = inches;
  const double scale = inches ? 25.4 : 1.0;
  // The controller keeps no feed in inverse time, nor across a change of
  // feed mode: such a block without F leaves it unset.
  if (!feed_word && (feed_mode == 93 || feed_mode != feed_mode_)) {
    feed_rate_ = 0.0;
    set_ |= kModalFeed;
  }
  if (feed_mode != feed_mode_) set_ |= kModalFeedMode;
  feed_mode_ = feed_mode;
  const auto apply = [&](const Word& w) {
    const long long code = code_of(w.value);
    switch (w.letter) {
      case 'F':
        feed_ = w.value;
        feed_rate_ = feed_mode == 94 ? w.value * scale : w.value;
        set_ |= kModalFeed;
        break;
      case 'S':
        speed_ = w.value;
        set_ |= kModalSpindleSpeed;
        break;
      case 'X':
      case 'Y':
      case 'Z': {
        // The Z word of a G43.1 block is the tool length offset.
        if (tool_block) break;
        const std::size_t axis = static_cast<std::size_t>(w.letter - 'X');
        position_[axis] = w.value;
        position_mm_[axis] = w.value * scale;
        break;
      }
      case 'G':
        if (code >= 17 && code <= 19) {
          plane_ = static_cast<int>(code);
          set_ |= kModalPlane;
        }
        if (code == 20 || code == 21) {
          units_ = static_cast<int>(code);
          set_ |= kModalUnits;
        }
        if (code >= 54 && code <= 59) {
          work_ = static_cast<int>(code);
          set_ |= kModalWorkCoord;
        }
        if (code == 93 || code == 94) set_ |= kModalFeedMode;
        break;
      case 'M':
        if (code >= 3 && code <= 5) {
          spindle_ = static_cast<int>(code);
          set_ |= kModalSpindle;
        }
        if (code >= 7 && code <= 9) {
          coolant_ = static_cast<int>(code);
          set_ |= kModalCoolant;
        }
        break;
      default:
        break;
    }
  };
  for (std::size_t i = 0; i < count; ++i) apply(words[i]);
  for (const Word& w : more) apply(w);
  // What the line does to the machine, read as GRBL reads it: a line GRBL
  // refuses does nothing there.
  const GrblBlock grbl = GrblBlock::Read(line);
  if (!grbl.refused() && grbl.kind() == GrblLineKind::kBlock) follow_machine(block_words(grbl));
}

ResumeReplayer::BlockWords ResumeReplayer::block_words(const GrblBlock& grbl) {
  BlockWords block;
  // The buffer holds upper-case words without blanks or comments; a block
  // naming an axis twice is refused and never replayed.
  const std::string& text = grbl.text();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != 'X' && text[i] != 'Y' && text[i] != 'Z') continue;
    std::size_t end = i + 1;
    while (end < text.size() && std::strchr("+-.0123456789", text[end]) != nullptr) ++end;
    block.axis_text[static_cast<std::size_t>(text[i] - 'X')] = text.substr(i + 1, end - i - 1);
  }
  for (const GrblWord& w : grbl.words()) {
    if (w.letter == 'X' || w.letter == 'Y' || w.letter == 'Z') {
      block.axis[static_cast<std::size_t>(w.letter - 'X')] = w.value;
      continue;
    }
    if (w.letter == 'M' && w.hundredths == 0 && (w.whole == 2 || w.whole == 30)) block.program_end = true;
    if (w.letter != 'G') continue;
    const int code = w.whole * 100 + w.hundredths;  // G38.2 is 3820
    switch (code) {
      case 9200:
        block.g92 = true;
        break;
      case 9210:
        block.g92_clear = true;
        break;
      case 4310:
        block.tool = true;
        break;
      case 4900:
        block.tool_cancel = true;
        break;
      case 2800:
      case 3000:
        block.home = w.whole;
        break;
      case 5300:
        block.machine = true;
        break;
      case 2000:
      case 2100:
        block.units = w.whole;
        break;
      case 0:
      case 100:
      case 200:
      case 300:
      case 3820:
      case 3830:
      case 3840:
      case 3850:
      case 8000:
        block.motion = code / 10;
        break;
      default:
        if (code >= 5400 && code <= 5900 && w.hundredths == 0) block.system = w.whole - 54;
        break;
    }
  }
  return block;
}

namespace {

using Why = AxisReach::Why;

AxisReach unknown(Why why, std::uint64_t line) {
  AxisReach out;
  out.why = why;
  out.line = line;
  return out;
}

}  // namespace

// GRBL's order within a block: the targets are computed first, in the
// block's units and work coordinate system with the G92 and tool offsets
// held before the block; then the tool length offset, the work coordinate
// system, G28/G30, G92 and G92.1, the motion, and last the program end.
void ResumeReplayer::follow_machine(const BlockWords& words) {
  ResumePlace& p = place_;
  const std::uint64_t line = line_;
  // A word as the block gives it, in millimetres: the block's units, or
  // those the job started in when no line has chosen any yet.
  if (words.units != 0) p.units = words.units;
  const auto word_sum = [&](double value) {
    AxisSum sum;
    if (p.units == ResumePlace::kStartUnits) {
      sum.start_units = value;
    } else {
      sum.mm = p.units == 20 ? value * 25.4 : value;
    }
    return sum;
  };
  // The machine position of a work position `value` on `axis`.
  const auto work_target = [&](std::size_t axis, double value) {
    const AxisReach& g92 = p.g92[axis];
    if (g92.why != Why::known) return g92;
    AxisReach out;
    out.sum = word_sum(value);
    out.sum.system[p.system] = static_cast<std::int8_t>(out.sum.system[p.system] + 1);
    out.sum += g92.sum;
    if (axis == 2) out.sum += p.tool.sum;
    return out;
  };
  if (words.units != 0) p.units_lines.note(line);
  if (words.system) {
    p.system = *words.system;
    p.system_lines.note(line);
  }
  const bool any_axis = words.axis[0] || words.axis[1] || words.axis[2];
  // Which use the block makes of its axis words: a tool length offset, a
  // G92 offset, a G28/G30 intermediate point, or a move in the modal motion.
  const bool tool_axes = words.tool;
  const bool offset_axes = !tool_axes && words.g92;
  const bool home_axes = !tool_axes && !offset_axes && words.home != 0;
  if (words.motion >= 0) {
    motion_ = words.motion;
    set_ |= kModalMotion;
  }
  const bool move_axes = any_axis && !tool_axes && !offset_axes && !home_axes;
  // Targets, with the offsets held before the block (a G92.1 on the same
  // line clears them only after) in the block's work coordinate system.
  std::array<std::optional<AxisReach>, 3> targets;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!words.axis[axis] || (!move_axes && !home_axes)) continue;
    if (move_axes && words.machine) {
      AxisReach target;
      target.sum = word_sum(*words.axis[axis]);
      targets[axis] = target;
    } else {
      targets[axis] = work_target(axis, *words.axis[axis]);
    }
  }
  if (tool_axes || words.tool_cancel) {
    AxisReach tool;
    if (tool_axes && words.axis[2]) tool.sum = word_sum(*words.axis[2]);
    if (tool_axes && !words.axis[2]) tool = p.tool;  // GRBL refuses the block
    p.tool = tool;
    p.tool_lines.note(line);
  }
  if (offset_axes) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (!words.axis[axis]) continue;
      // The offset becomes what makes the machine position read the value.
      const AxisReach& at = p.machine[axis];
      if (at.why != Why::known) {
        p.g92[axis] = unknown(Why::g92_unknown, line);
      } else {
        AxisReach offset;
        offset.sum = at.sum;
        AxisSum reading = word_sum(*words.axis[axis]);
        reading.system[p.system] = static_cast<std::int8_t>(reading.system[p.system] + 1);
        if (axis == 2) reading += p.tool.sum;
        offset.sum -= reading;
        p.g92[axis] = offset;
      }
      p.g92_lines[axis].note(line);
    }
  }
  if (words.g92_clear) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      p.g92[axis] = AxisReach{};
      p.g92_lines[axis].note(line);
    }
  }
  if (home_axes || (words.home != 0 && !any_axis)) {
    // Through the intermediate point (the named axes) to the stored
    // position: only the named axes, every axis when none is named.
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (any_axis && !words.axis[axis]) continue;
      AxisReach home;
      (words.home == 28 ? home.sum.g28 : home.sum.g30) = 1;
      p.machine[axis] = home;
      p.last_move[axis] = line;
      p.word[axis].clear();
    }
  }
  if (move_axes && motion_ != 800) {
    const bool probe = motion_ >= 382 && motion_ <= 385;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (!targets[axis]) continue;
      // A probe stops where it touches (or, without contact, where the
      // firmware ends the cycle): not a position of the text.
      p.machine[axis] = probe ? unknown(Why::probe, line) : *targets[axis];
      p.last_move[axis] = line;
      const bool through_offsets = !probe && !words.machine && p.units != ResumePlace::kStartUnits;
      p.word[axis] = through_offsets ? words.axis_text[axis] : std::string();
      p.word_units[axis] = p.units;
    }
  }
  if (words.program_end) {
    // GRBL selects G54, G17, G90, G94, G1, M5 and M9; the machine, the
    // units, the G92 and tool offsets, the feed and the speed stay.
    p.system = 0;
    p.system_lines.note(line);
    motion_ = 10;
    set_ |= kModalMotion;
    work_ = 54;
    plane_ = 17;
    spindle_ = 5;
    coolant_ = 9;
    if (feed_mode_ != 94) set_ |= kModalFeedMode;
    feed_mode_ = 94;
    set_ |= kModalWorkCoord | kModalPlane | kModalSpindle | kModalCoolant;
  }
}

ResumeReplay ResumeReplayer::result() const {
  ResumeReplay out;
  out.position = position_;
  out.position_mm = position_mm_;
  // G90 and G94 are the only distance and feed modes a replay can end in.
  out.modal = default_modal_state();
  out.modal["units"] = "G" + std::to_string(units_);
  out.modal["workCoord"] = "G" + std::to_string(work_);
  out.modal["plane"] = "G" + std::to_string(plane_);
  out.modal["spindle"] = "M" + std::to_string(spindle_);
  out.modal["coolant"] = "M" + std::to_string(coolant_);
  out.modal["feed"] = feed_;
  out.modal["spindleSpeed"] = speed_;
  out.feed_mode = "G" + std::to_string(feed_mode_);
  out.feed_rate = feed_rate_;
  out.motion = "G" + std::to_string(motion_ / 10);
  if (motion_ % 10 != 0) out.motion += "." + std::to_string(motion_ % 10);
  out.set = set_;
  out.place = place_;
  return out;
}

MotionUse motion_use(std::string_view line) {
  const GrblBlock grbl = GrblBlock::Read(line);
  if (grbl.refused() || grbl.kind() != GrblLineKind::kBlock) return MotionUse::none;
  bool takes_axes = false;  // G10, G28, G30, G92 and G43.1 use the axis words themselves
  for (const GrblWord& w : grbl.words()) {
    if (w.letter != 'G') continue;
    const int code = w.whole * 100 + w.hundredths;
    if (code == 0 || code == 100 || code == 200 || code == 300 || code == 8000 ||
        (code >= 3820 && code <= 3850))
      return MotionUse::selects;
    takes_axes = takes_axes || code == 1000 || code == 2800 || code == 3000 || code == 9200 || code == 4310;
  }
  if (grbl.axis_words() != 0 && !takes_axes) return MotionUse::moves;
  return grbl.HasM(2) || grbl.HasM(30) ? MotionUse::selects : MotionUse::none;
}

ResumeReplay replay_resume(const std::vector<std::string>& lines, std::uint64_t count) {
  ResumeReplayer replayer;
  const std::size_t n = count < lines.size() ? static_cast<std::size_t>(count) : lines.size();
  for (std::size_t index = 0; index < n; ++index) replayer.feed(lines[index]);
  return replayer.result();
}

nlohmann::json resume_modal(const std::vector<std::string>& lines, std::uint64_t count, Xyz* position) {
  ResumeReplay replay = replay_resume(lines, count);
  if (position != nullptr) *position = replay.position;
  return std::move(replay.modal);
}

std::optional<double> SavedOffsets::work_offset(std::size_t axis) const {
  const std::optional<Xyz>& active = systems[system];
  if (!active || !g92 || (axis == 2 && !tool)) return std::nullopt;
  return (*active)[axis] + (*g92)[axis] + (axis == 2 ? *tool : 0.0);
}

namespace {

constexpr const char* kAxisNames[] = {"X", "Y", "Z"};
constexpr const char* kSystemNames[] = {"G54", "G55", "G56", "G57", "G58", "G59"};

std::string line_text(std::uint64_t line) {
  return "line " + std::to_string(line);
}

// Why a value cannot be known; empty while it can.
using Reason = std::string;

// The reason a quantity is unknown.
Reason unknown_reason(const AxisReach& reach, std::size_t axis) {
  switch (reach.why) {
    case Why::not_given:
      return std::string("no line before it gives the machine position of ") + kAxisNames[axis];
    case Why::probe:
      return line_text(reach.line) + " probes, and where " + kAxisNames[axis] +
             " stopped is not in the program";
    default:
      break;
  }
  return line_text(reach.line) + " sets a G92 offset from a position the program does not give";
}

// The offsets the job started with on one axis, as far as the save tells
// them: an offset no line before the saved line changed is the one the
// machine reported; one a line changed may follow from what the machine
// reported at the save (the G92 and tool offsets, the cut position) when it
// is the only part of the replay's sum there that is not known.
class StartOffsets {
 public:
  StartOffsets(const ResumePlace& saved, const SavedOffsets& offsets, std::size_t axis,
               const Xyz* cut_machine)
      : offsets_(offsets), axis_(axis) {
    const auto started_with = [&](std::size_t symbol, const ChangeLines& changes, const std::string& what,
                                  std::optional<double> reported, const std::string& missing) {
      if (changes.first != 0) {
        reason_[symbol] = line_text(changes.first) + " changes the " + what +
                          (symbol == kUnits ? ", and those the job started with are not in the program"
                                            : ", and the one the job started with is not in the program");
      } else if (!reported) {
        reason_[symbol] = "the checkpoint holds no " + missing + " offset reported by the machine";
      } else {
        value_[symbol] = reported;
      }
    };
    const auto system = offsets.systems[offsets.system];
    started_with(kUnits, saved.units_lines, "units", offsets.inches ? 25.4 : 1.0, "");
    started_with(kSystem, saved.system_lines, "work coordinate system",
                 system ? std::optional<double>((*system)[axis]) : std::nullopt,
                 kSystemNames[offsets.system]);
    started_with(kG92, saved.g92_lines[axis], std::string("G92 offset of ") + kAxisNames[axis],
                 offsets.g92 ? std::optional<double>((*offsets.g92)[axis]) : std::nullopt, "G92");
    started_with(kTool, saved.tool_lines, "tool length offset", offsets.tool, "tool length");
    struct Equation {
      const AxisReach* reach;
      std::optional<double> value;
    };
    const Equation equations[] = {
        {&saved.g92[axis], offsets.g92 ? std::optional<double>((*offsets.g92)[axis]) : std::nullopt},
        {&saved.tool, axis == 2 ? offsets.tool : std::nullopt},
        {&saved.machine[axis],
         cut_machine != nullptr ? std::optional<double>((*cut_machine)[axis]) : std::nullopt},
    };
    for (int pass = 0; pass < 3; ++pass) {
      for (const Equation& e : equations) {
        if (!e.value || e.reach->why != Why::known) continue;
        const AxisSum& sum = e.reach->sum;
        const int coefficients[] = {0, sum.system[AxisSum::kStartSystem], sum.start_g92, sum.start_tool};
        std::size_t open = 0;
        int count = 0;
        for (std::size_t symbol = kSystem; symbol <= kTool; ++symbol) {
          if (coefficients[symbol] != 0 && !value_[symbol]) {
            open = symbol;
            ++count;
          }
        }
        if (count != 1) continue;
        AxisSum rest = sum;
        if (open == kSystem) rest.system[AxisSum::kStartSystem] = 0;
        if (open == kG92) rest.start_g92 = 0;
        if (open == kTool) rest.start_tool = 0;
        Reason why;
        const std::optional<double> known = evaluate(rest, why);
        if (known) value_[open] = (*e.value - *known) / coefficients[open];
      }
    }
  }

  // The value of `sum`, or empty with the reason in `why`.
  std::optional<double> evaluate(const AxisSum& sum, Reason& why) const {
    double value = sum.mm;
    const auto part = [&](std::size_t symbol, double coefficient) {
      if (coefficient == 0.0) return true;
      if (!value_[symbol]) {
        why = reason_[symbol];
        return false;
      }
      value += coefficient * *value_[symbol];
      return true;
    };
    if (!part(kUnits, sum.start_units) || !part(kSystem, sum.system[AxisSum::kStartSystem]) ||
        !part(kG92, sum.start_g92) || !part(kTool, sum.start_tool)) {
      return std::nullopt;
    }
    for (std::size_t system = 0; system < AxisSum::kStartSystem; ++system) {
      if (sum.system[system] == 0) continue;
      if (!offsets_.systems[system]) {
        why = std::string("the checkpoint holds no ") + kSystemNames[system] +
              " offset reported by the machine";
        return std::nullopt;
      }
      value += sum.system[system] * (*offsets_.systems[system])[axis_];
    }
    const auto stored = [&](std::int8_t coefficient, const std::optional<Xyz>& position, const char* name) {
      if (coefficient == 0) return true;
      if (!position) {
        why = std::string("the checkpoint holds no ") + name + " position reported by the machine";
        return false;
      }
      value += coefficient * (*position)[axis_];
      return true;
    };
    if (!stored(sum.g28, offsets_.g28, "G28") || !stored(sum.g30, offsets_.g30, "G30")) return std::nullopt;
    return value;
  }

 private:
  static constexpr std::size_t kUnits = 0;  // the scale of a word in the starting units
  static constexpr std::size_t kSystem = 1;
  static constexpr std::size_t kG92 = 2;
  static constexpr std::size_t kTool = 3;
  const SavedOffsets& offsets_;
  std::size_t axis_;
  std::array<std::optional<double>, 4> value_;
  std::array<Reason, 4> reason_;
};

std::optional<double> resolve(const AxisReach& reach, std::size_t axis, const StartOffsets& start,
                              Reason& why) {
  if (reach.why != Why::known) {
    why = unknown_reason(reach, axis);
    return std::nullopt;
  }
  return start.evaluate(reach.sum, why);
}

}  // namespace

double resolve_axis(const AxisReach& reach, std::size_t axis, const ResumePlace& saved,
                    const SavedOffsets& offsets, std::uint64_t resume_line, const Xyz* cut_machine) {
  const StartOffsets start(saved, offsets, axis, cut_machine);
  Reason why;
  const std::optional<double> value = resolve(reach, axis, start, why);
  if (!value) throw std::runtime_error("Cannot resume at line " + std::to_string(resume_line) + ": " + why);
  return *value;
}

ResumeFrame resume_frame(const ResumePlace& at_line, const ResumePlace& at_saved, std::uint64_t resume_line,
                         const SavedOffsets& offsets, const Xyz& cut_machine) {
  const auto refuse = [resume_line](const std::string& why) {
    throw std::runtime_error("Cannot resume at line " + std::to_string(resume_line) + ": " + why);
  };
  if (at_saved.refused_line != 0) {
    refuse(line_text(at_saved.refused_line) + " holds " + at_saved.refused_word + ", which GRBL 1.1 refuses");
  }
  // Line k runs between the resume line and the saved line when
  // resume_line <= k: what no such line changes is as at the save.
  const auto unchanged_after = [resume_line](std::uint64_t last) { return last < resume_line; };
  const auto value = [&](const AxisReach& reach, std::size_t axis, const StartOffsets& start) {
    Reason why;
    const std::optional<double> v = resolve(reach, axis, start, why);
    if (!v) refuse(why);
    return *v;
  };
  ResumeFrame out;
  std::array<std::optional<StartOffsets>, 3> start;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    start[axis].emplace(at_saved, offsets, axis, &cut_machine);
    out.machine[axis] = unchanged_after(at_saved.last_move[axis])
                            ? cut_machine[axis]
                            : value(at_line.machine[axis], axis, *start[axis]);
  }
  if (unchanged_after(at_saved.system_lines.last) || at_saved.system_lines.first == resume_line) {
    // Unchanged since, or chosen by the resume line itself before it moves.
    out.system = offsets.system;
  } else if (at_line.system == AxisSum::kStartSystem) {
    refuse(line_text(at_saved.system_lines.first) +
           " changes the work coordinate system, and the one the job started with is not in the program");
  } else {
    out.system = at_line.system;
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (unchanged_after(at_saved.g92_lines[axis].last)) {
      if (!offsets.g92) refuse("the checkpoint holds no G92 offset reported by the machine");
      out.g92[axis] = (*offsets.g92)[axis];
    } else {
      out.g92[axis] = value(at_line.g92[axis], axis, *start[axis]);
    }
  }
  if (unchanged_after(at_saved.tool_lines.last)) {
    if (!offsets.tool) refuse("the checkpoint holds no tool length offset reported by the machine");
    out.tool = *offsets.tool;
  } else {
    out.tool = value(at_line.tool, 2, *start[2]);
  }
  return out;
}

std::array<std::optional<double>, 3> program_work_position(const ResumePlace& place,
                                                           const SavedOffsets& offsets) {
  std::array<std::optional<double>, 3> out;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const AxisReach& machine = place.machine[axis];
    const AxisReach& g92 = place.g92[axis];
    if (machine.why != Why::known || g92.why != Why::known) continue;
    // The machine position less the work offset in force: the offsets a
    // position was given with cancel out, so most programs need none of
    // the reported values.
    AxisSum reading = machine.sum;
    AxisSum frame = g92.sum;
    frame.system[place.system] = static_cast<std::int8_t>(frame.system[place.system] + 1);
    if (axis == 2) frame += place.tool.sum;
    reading -= frame;
    const StartOffsets start(place, offsets, axis, nullptr);
    Reason why;
    out[axis] = start.evaluate(reading, why);
  }
  return out;
}

ResumeEntryState resume_entry_state(const ResumeReplay& before_line, unsigned set_before_saved_line,
                                    const nlohmann::json& modal_before) {
  ResumeEntryState out;
  out.modal = before_line.modal;
  out.modal["feedMode"] = before_line.feed_mode;
  out.modal["feed"] = before_line.feed_rate;
  out.modal["motion"] = before_line.motion;
  if ((before_line.set & kModalMotion) == 0) {
    const auto saved = modal_before.find("motion");
    const bool reported = (set_before_saved_line & kModalMotion) == 0 && saved != modal_before.end();
    out.modal["motion"] = reported ? *saved : nlohmann::json();
  }
  static constexpr std::pair<ModalMember, const char*> kMembers[] = {
      {kModalUnits, "units"},
      {kModalPlane, "plane"},
      {kModalWorkCoord, "workCoord"},
      {kModalFeedMode, "feedMode"},
      {kModalFeed, "feed"},
      {kModalSpindle, "spindle"},
      {kModalSpindleSpeed, "spindleSpeed"},
      {kModalCoolant, "coolant"},
  };
  for (const auto& [bit, key] : kMembers) {
    if ((set_before_saved_line & bit) != 0) continue;
    // The command list reads these two leniently too: without them the
    // replay's G94 and feed stand.
    if ((bit == kModalFeedMode || bit == kModalFeed) && !modal_before.contains(key)) continue;
    out.modal[key] = modal_before.at(key);
  }
  // Lines before the first unit word ran in the units the job started in;
  // the replay read their feed as millimetres.
  if ((before_line.set & kModalUnits) == 0 && out.modal.at("units") == "G20" &&
      (before_line.set & kModalFeed) != 0 && before_line.feed_mode == "G94") {
    out.modal["feed"] = before_line.feed_rate * 25.4;
  }
  return out;
}

std::optional<JobWord> job_word(const ResumePlace& place, std::size_t axis) {
  const std::uint64_t moved = place.last_move[axis];
  if (moved == 0 || place.word[axis].empty() || place.g92[axis].why != AxisReach::Why::known)
    return std::nullopt;
  // A system word on the moving line applies before its move; a G92 or
  // tool offset change on it (G92.1, G49) is kept apart to stay safe.
  if (place.system_lines.last > moved || place.g92_lines[axis].last >= moved) return std::nullopt;
  if (axis == 2 && place.tool_lines.last >= moved) return std::nullopt;
  return JobWord{place.word[axis], place.word_units[axis]};
}

}  // namespace plintera::driver::checkpoint
