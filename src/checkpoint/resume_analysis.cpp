#include "checkpoint/resume_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "checkpoint/checkpoint_replies.h"
#include "controller/gcode_parser.h"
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

// The words of one line that move or set offsets, as the controller reads
// the block.
struct ResumeReplayer::OffsetWords {
  bool g92 = false;                           // G92: the axis words set the offset
  bool g92_clear = false;                     // G92.1
  long long refused = 0;                      // G92.2 or G92.3, times ten
  bool tool = false;                          // G43.1: the Z word is the tool length offset
  bool tool_cancel = false;                   // G49
  bool machine_move = false;                  // G53, G28 or G30: the axis words are no work position
  bool home = false;                          // G28 or G30: without axis words every axis goes home
  bool work_system = false;                   // G54 to G59
  bool program_end = false;                   // M2 or M30: back to G54 and G1
  bool probe = false;                         // G38.2 to G38.5
  bool plain_motion = false;                  // G0, G1, G2, G3 or G80
  std::array<std::optional<double>, 3> axis;  // X, Y, Z in millimetres
};

void ResumeReplayer::feed(std::string_view line) {
  Word words[64];
  std::size_t count = 0;
  std::vector<Word> more;
  bool inches = inches_;
  int feed_mode = feed_mode_;
  bool feed_word = false;
  OffsetWords offset_words;
  for_each_word(line, [&](const Word& w) {
    if (count < std::size(words)) {
      words[count++] = w;
    } else {
      more.push_back(w);
    }
    feed_word = feed_word || w.letter == 'F';
    if (w.letter != 'G') return;
    switch (const long long tenths = tenths_of(w.value)) {
      case 920:
        offset_words.g92 = true;
        break;
      case 921:
        offset_words.g92_clear = true;
        break;
      case 922:
      case 923:
        offset_words.refused = tenths;
        break;
      case 431:
        offset_words.tool = true;
        break;
      case 490:
        offset_words.tool_cancel = true;
        break;
      case 280:
      case 300:
        offset_words.home = true;
        [[fallthrough]];
      case 530:
        offset_words.machine_move = true;
        break;
      case 382:
      case 383:
      case 384:
      case 385:
        offset_words.probe = true;
        break;
      case 0:
      case 10:
      case 20:
      case 30:
      case 800:
        offset_words.plain_motion = true;
        break;
      default:
        break;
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
  const int work_before = work_;
  const Xyz reading_mm = position_mm_;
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
        const std::size_t axis = static_cast<std::size_t>(w.letter - 'X');
        offset_words.axis[axis] = w.value * scale;
        // The Z word of a G43.1 block is the tool length offset.
        if (offset_words.tool) break;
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
          offset_words.work_system = true;
        }
        if (code == 93 || code == 94) set_ |= kModalFeedMode;
        if (code == 53 || code == 28 || code == 30) machine_or_home_move_ = true;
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
        if (code == 2 || code == 30) offset_words.program_end = true;
        break;
      default:
        break;
    }
  };
  for (std::size_t i = 0; i < count; ++i) apply(words[i]);
  for (const Word& w : more) apply(w);
  // The system the job started in is not in the text: the program's first
  // choice of one may change it.
  const bool system_changed = work_ != work_before || (offset_words.work_system && !work_given_);
  work_given_ = work_given_ || offset_words.work_system;
  track_offsets(offset_words, system_changed, reading_mm, scale);
}

// The controller's order within a block: work coordinate system, tool
// length offset, G92 and G92.1, G28 and G30, motion, then program end.
// Every way GRBL 1.1 can leave an axis where the text does not say clears
// known_ for it: another work system (G54 to G59, or G54 at a program
// end), a G53 move, G28 or G30 (the named axes, every axis without axis
// words), and a probe (G38.2 to G38.5, tripped or not). A G92 on such an
// axis sets an offset of unknown size: a new anchor.
void ResumeReplayer::track_offsets(const OffsetWords& words, bool system_changed, const Xyz& reading_mm,
                                   double scale) {
  ResumeOffsets& o = offsets_;
  // Another system's offset is not in the program: where the tool stands
  // now reads an amount the text does not give.
  if (system_changed) known_.fill(false);
  if ((words.tool && words.axis[2]) || words.tool_cancel) {
    const double tool = words.tool_cancel ? 0.0 : *words.axis[2];
    // The tool stays; its work position reads the change less. A job that
    // has set no offset yet runs without one.
    const double change = tool - o.tool.value_or(0.0);
    position_mm_[2] -= change;
    position_[2] -= change / scale;
    o.tool = tool;
  }
  if (words.refused != 0 && o.refused_line == 0) {
    o.refused_line = line_;
    o.refused_word = words.refused == 922 ? "G92.2" : "G92.3";
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (words.g92 && words.axis[axis]) {
      // The offset becomes what makes the position read the given value.
      if (known_[axis]) {
        o.g92[axis] += reading_mm[axis] - *words.axis[axis];
      } else {
        o.g92_anchor[axis] = static_cast<std::int64_t>(line_);
        o.g92_line[axis] = line_;
        o.g92[axis] = 0.0;
      }
      known_[axis] = true;
      o.position_unknown_line[axis] = 0;
    }
    if (words.g92_clear) {
      if (o.g92_anchor[axis] == ResumeOffsets::kClearedAnchor) {
        position_mm_[axis] += o.g92[axis];
        position_[axis] += o.g92[axis] / scale;
      } else if (known_[axis]) {
        // A position the program gave now reads an unknown amount more.
        known_[axis] = false;
        o.position_unknown_line[axis] = line_;
        o.position_unknown_anchor[axis] = o.g92_anchor[axis];
      }
      o.g92_anchor[axis] = ResumeOffsets::kClearedAnchor;
      o.g92_line[axis] = line_;
      o.g92[axis] = 0.0;
    }
  }
  if (words.probe) probing_ = true;
  if (words.plain_motion) probing_ = false;
  const bool sets_offsets = words.g92 || words.tool;
  const bool any_axis = words.axis[0] || words.axis[1] || words.axis[2];
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // G28 or G30 without axis words sends every axis to its stored
    // position.
    if (words.home && !any_axis) {
      known_[axis] = false;
      continue;
    }
    if (!words.axis[axis] || sets_offsets) continue;
    // A machine-coordinate or home move, or a probe that stops where it
    // touches (or at its end when G38.3 or G38.5 does not touch), leaves
    // the tool where the text does not say.
    const bool given = !words.machine_move && !probing_;
    known_[axis] = given;
    if (given) o.position_unknown_line[axis] = 0;
  }
  if (words.program_end) {
    // GRBL selects G54 and G1; the tool stays where it is.
    if (work_ != 54 || !work_given_) known_.fill(false);
    work_ = 54;
    work_given_ = true;
    set_ |= kModalWorkCoord;
    probing_ = false;
  }
}

ResumeReplay ResumeReplayer::result() const {
  ResumeReplay out;
  out.position = position_;
  out.position_mm = position_mm_;
  out.machine_or_home_move = machine_or_home_move_;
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
  out.set = set_;
  out.offsets = offsets_;
  return out;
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

bool EntryOffsetChange::differs(double a, double b) {
  return std::fabs(a - b) >= 0.0005;
}

EntryOffsetChange entry_offset_change(const ResumeReplay& at_line, const ResumeReplay& at_saved_line,
                                      std::uint64_t resume_line, std::optional<double> reported_tool) {
  const ResumeOffsets& line = at_line.offsets;
  const ResumeOffsets& saved = at_saved_line.offsets;
  const auto refuse = [resume_line](std::uint64_t at, const std::string& what) {
    throw std::runtime_error("Cannot resume at line " + std::to_string(resume_line) + ": line " +
                             std::to_string(at) + " " + what);
  };
  if (saved.refused_line != 0) {
    refuse(saved.refused_line, "holds " + saved.refused_word + ", which GRBL 1.1 refuses");
  }
  // The unknown offset a G92 offset rests on.
  const auto resting_on = [](std::int64_t anchor) {
    if (anchor == ResumeOffsets::kStartAnchor)
      return std::string("the one the job started with, which the program does not give");
    return "the one line " + std::to_string(anchor) + " set at a position the program does not give";
  };
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (line.position_unknown_line[axis] != 0) {
      refuse(line.position_unknown_line[axis], "clears a G92 offset resting on " +
                                                   resting_on(line.position_unknown_anchor[axis]) +
                                                   ", so the position before the resume line is unknown");
    }
  }
  EntryOffsetChange out;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (line.g92_anchor[axis] == saved.g92_anchor[axis]) {
      out.g92[axis] = line.g92[axis] - saved.g92[axis];
      continue;
    }
    // The saved line's offset rests on one set after the resume line.
    if (saved.g92_anchor[axis] == ResumeOffsets::kClearedAnchor) {
      refuse(saved.g92_line[axis], "clears the G92 offset, and the offset at the resume line rests on " +
                                       resting_on(line.g92_anchor[axis]));
    }
    refuse(saved.g92_line[axis], "sets a G92 offset from a position the program does not give");
  }
  out.saved_tool = reported_tool.value_or(saved.tool.value_or(0.0));
  // A program that set no tool offset before the saved line ran with the
  // one the machine had; one that first set it after the resume line ran
  // there without any.
  out.tool = line.tool ? *line.tool : saved.tool ? 0.0 : out.saved_tool;
  return out;
}

ResumeEntryState resume_entry_state(const ResumeReplay& before_line, unsigned set_before_saved_line,
                                    const nlohmann::json& modal_before) {
  ResumeEntryState out;
  out.modal = before_line.modal;
  out.modal["feedMode"] = before_line.feed_mode;
  out.modal["feed"] = before_line.feed_rate;
  out.position_mm = before_line.position_mm;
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
  // the replay read their positions and feed as millimetres.
  if ((before_line.set & kModalUnits) == 0 && out.modal.at("units") == "G20") {
    for (std::size_t axis = 0; axis < 3; ++axis) out.position_mm[axis] = before_line.position[axis] * 25.4;
    if ((before_line.set & kModalFeed) != 0 && before_line.feed_mode == "G94") {
      out.modal["feed"] = before_line.feed_rate * 25.4;
    }
  }
  return out;
}

}  // namespace plintera::driver::checkpoint
