/*
 * Reads GRBL's replies and classifies the lines sent to it. GrblStatusParser turns a "<...>"
 * status report into GrblState fields. GrblCapabilityParser gathers version, option and override
 * support from any reply line, and GrblCapabilities derives override support from them.
 * GrblReportUnits rewrites inch reports in millimetres, field by field. CncStreamingPolicy works
 * out, mostly through GrblBlock::Read, what a line does and which lines need single-stepping;
 * GrblLineRules counts a line's kept characters and names GRBL's error codes. Numbers are read
 * with std::from_chars.
 */
#include "controller/grbl_parsers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "controller/gcode_words.h"

namespace {

// The six white-space characters of the C locale's isspace, tested directly.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clamps, so a text shorter than the prefix compares unequal rather than throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// A scanf-like reader over one line: each conversion skips leading white
// space, takes an optional sign and reads as much of a number as fits;
// nothing is assigned when nothing could be read. Numbers are read with
// std::from_chars, so the environment's locale never changes a result.
class NumberScanner {
 public:
  explicit NumberScanner(std::string_view text) : text_(text) {}

  // Reads a float as %f would. from_chars in general format also accepts exponents and "inf" or
  // "nan", and an out-of-range value assigns nothing.
  bool Float(float& out) {
    const std::size_t start = SkipSpaceAndPlus();
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + text_.size(), value);
    return Take(start, end, ec == std::errc(), value, out);
  }

  // Base ten. A value outside int32 gives result_out_of_range, so nothing is assigned and the
  // scanner does not move past it.
  bool Int(std::int32_t& out) {
    const std::size_t start = SkipSpaceAndPlus();
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + text_.size(), value);
    return Take(start, end, ec == std::errc(), value, out);
  }

  // Matches one character exactly with no white-space skipping, so "1 ,2" stops after 1.
  bool Literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

 private:
  // White space is consumed for good, even when the number after it fails to read.
  std::size_t SkipSpaceAndPlus() {
    while (pos_ < text_.size() && IsAsciiSpace(text_[pos_])) ++pos_;
    // Example: "+5" starts at '5', while "+-5" and "++5" keep the '+', which from_chars rejects,
    // so nothing is read.
    std::size_t start = pos_;
    // from_chars takes a leading '-' itself but not a '+'.
    if (start < text_.size() && text_[start] == '+' && start + 1 < text_.size() && text_[start + 1] != '-' &&
        text_[start + 1] != '+') {
      ++start;
    }
    return start;
  }

  template <typename T>
  bool Take(std::size_t start, const char* end, bool ok, T value, T& out) {
    // A failed read leaves both out and the position untouched.
    if (!ok || end == text_.data() + start) return false;
    out = value;
    pos_ = static_cast<std::size_t>(end - text_.data());
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// "%f,%f,%f" into three floats, stopping at the first mismatch.
void ScanThreeFloats(std::string_view text, float& a, float& b, float& c) {
  NumberScanner s(text);
  // Example: "1.5,2" sets a and b and leaves c as it was.
  if (s.Float(a) && s.Literal(',') && s.Float(b) && s.Literal(',')) s.Float(c);
}

// Accepts only a whole piece, with blanks and tabs allowed at its ends, holding one finite number.
// "inf", "nan", out-of-range values and trailing text are refused, and out is written only on
// success.
bool ParseFiniteDecimal(std::string_view piece, double& out) {
  while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
  while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
  if (piece.empty()) return false;
  if (piece.front() == '+') {
    piece.remove_prefix(1);
    // Without this, "+-1" would read as -1 once the '+' is dropped.
    if (piece.empty() || piece.front() == '-' || piece.front() == '+') return false;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size() || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// A comma-separated list of at least three finite numbers; one trailing
// comma is allowed.
bool ParsePositionList(std::string_view value, std::vector<double>& out) {
  // Example: "1,2,3," reads as three numbers, "1,,3" fails at its empty piece, and "1,2" has too
  // few.
  if (!value.empty() && value.back() == ',') value.remove_suffix(1);
  std::vector<double> numbers;
  while (true) {
    const std::size_t comma = value.find(',');
    double number = 0.0;
    // The last piece is taken with comma at npos, which is the rest of the text.
    if (!ParseFiniteDecimal(value.substr(0, comma), number)) return false;
    numbers.push_back(number);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (numbers.size() < 3) return false;
  // out is replaced only when the whole list is valid.
  out = std::move(numbers);
  return true;
}

// The value of the one field that begins with `name`; false when no field or
// more than one field does.
bool FindUniqueField(const std::vector<std::string_view>& fields, std::string_view name,
                     std::string_view& value) {
  // value may be written even when the result is false; the callers use it only on true.
  int found = 0;
  for (const auto field : fields) {
    if (StartsWith(field, name)) {
      ++found;
      value = field.substr(name.size());
    }
  }
  return found == 1;
}

// Example: "1.1h:]" gives 1 and 1. A major with no ".digit" after it, or digits beyond int32,
// gives false and leaves major and minor unchanged.
bool ReadVersion(std::string_view rest, std::int32_t& major, std::int32_t& minor) {
  std::size_t i = 0;
  while (i < rest.size() && !IsDigit(rest[i])) ++i;
  if (i == rest.size()) return false;
  const std::size_t major_start = i;
  while (i < rest.size() && IsDigit(rest[i])) ++i;
  if (i == rest.size() || rest[i] != '.' || i + 1 >= rest.size() || !IsDigit(rest[i + 1])) return false;
  const std::size_t major_end = i;
  const std::size_t minor_start = i + 1;
  i = minor_start;
  while (i < rest.size() && IsDigit(rest[i])) ++i;
  std::int32_t a = 0;
  std::int32_t b = 0;
  if (std::from_chars(rest.data() + major_start, rest.data() + major_end, a).ec != std::errc()) return false;
  if (std::from_chars(rest.data() + minor_start, rest.data() + i, b).ec != std::errc()) return false;
  major = a;
  minor = b;
  return true;
}

bool IsVersionAtLeast11(const GrblCapabilities& c) {
  // True for 1.1 and 2.0, false for 1.0 and 0.9.
  return c.version_major > 1 || (c.version_major == 1 && c.version_minor != 0);
}

// Empty text does not count as all digits, so "$KNIFE_REPL=#" alone does not match.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A prefix, at least one digit, then '='. "$110=500" matches with prefix "$", and "$N0=G20"
// matches only with prefix "$N".
bool IsSettingWrite(std::string_view command, std::string_view prefix) {
  if (!StartsWith(command, prefix)) return false;
  std::size_t i = prefix.size();
  const std::size_t digits_start = i;
  while (i < command.size() && IsDigit(command[i])) ++i;
  return i > digits_start && i < command.size() && command[i] == '=';
}

bool IsSingleStepSystemCommand(std::string_view command) {
  if (command == "$#" || command == "$$" || command == "$I" || command == "$N") return true;
  if (StartsWith(command, "$I=") || StartsWith(command, "$RST=")) return true;
  return IsSettingWrite(command, "$") || IsSettingWrite(command, "$N");
}

// The words of a line as the firmware reads them: comments and blanks
// dropped, letters in upper case.
std::string CompactLine(const std::string& line) {
  // Unlike GrblBlock::Read, parentheses nest here: "(a(b)c)" is one comment, and a stray ')' is
  // ignored.
  std::string compact;
  int depth = 0;
  for (const char c : line) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      // A ';' inside parentheses is part of the comment; outside them, it ends the line.
      if (c == ';') break;
      if (!IsAsciiSpace(c)) compact.push_back(ToUpper(c));
    }
  }
  return compact;
}

// System commands that by themselves neither move the machine nor switch an
// output: reports, settings, the start-up lines' read, check mode, unlock,
// sleep (which switches the outputs off), restore, and the checkpoint
// extension's store and read. The start-up lines that check mode's end and
// a restore run are the caller's to add (runs_startup_lines).
bool IsHarmlessSystemCommand(std::string_view command) {
  if (command == "$" || command == "$G" || command == "$C" || command == "$X" || command == "$SLP")
    return true;
  // Anything that starts with "$RCP" counts, whatever follows.
  return StartsWith(command, "$RCP") || IsSingleStepSystemCommand(command);
}

// The block of a start-up line write ("$N<n>=<block>", compacted), as GRBL
// takes it: the line number is read as a number (a sign, digits, at most one
// point) and followed by '='. Nothing for any other line: GRBL refuses it
// before it runs anything.
std::optional<std::string_view> StartupLineBlock(std::string_view compact) {
  // Example: "$N0=G20G90" gives "G20G90", while "$N=G20" has no digit and "$N0G20" has no '=', so
  // both give nothing. The view points into compact, which must outlive it.
  if (!StartsWith(compact, "$N") || compact.size() < 3) return std::nullopt;
  std::size_t i = 2;
  // A sign and one point are read as GRBL's number reader would read them, so "$N1.5=G0" still
  // yields "G0".
  if (compact[i] == '-' || compact[i] == '+') ++i;
  bool digits = false;
  bool point = false;
  for (; i < compact.size(); ++i) {
    if (IsDigit(compact[i])) {
      digits = true;
    } else if (compact[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits || i >= compact.size() || compact[i] != '=') return std::nullopt;
  return compact.substr(i + 1);
}

GrblLineEffect EffectOfBlock(std::string_view block) {
  GrblLineEffect effect;
  const GrblBlock read = GrblBlock::Read(block);
  // A line GRBL cannot split into words may be anything to a firmware that
  // reads more than GRBL does.
  if (read.error() == 1 || read.error() == 2 || read.error() == 11) {
    effect.acts = effect.moves = true;
    return effect;
  }
  // What switches on or moves counts by the line's words even when GRBL
  // refuses the line (a build with more axes or mist coolant takes it);
  // what switches off counts only when the line runs.
  const bool runs = !read.refused();
  // M2 and M30 switch both outputs off, but only on a line GRBL runs.
  const bool end = runs && (read.HasM(2) || read.HasM(30));
  const bool extra_axis = read.Has('A') || read.Has('B') || read.Has('C');
  const bool axis_word = read.axis_words() != 0 || extra_axis;
  // These commands use axis words as offsets rather than as a target, so alongside one of them,
  // axis words do not count as motion.
  const bool offsets = read.HasG(10) || read.HasG(92) || read.HasG(43, 10);
  // G28 and G30 move even without axis words; HasG's exact match leaves out G28.1 and G30.1.
  const bool returns = read.HasG(28) || read.HasG(30);
  effect.spindle_on = read.HasM(3) || read.HasM(4);
  effect.spindle_off = (runs && read.HasM(5)) || end;
  effect.coolant_on = read.HasM(7) || read.HasM(8);
  effect.coolant_off = (runs && read.HasM(9)) || end;
  // Examples: "G92X0" neither acts nor moves, "M3S1000" acts without moving, and "G1X5" does both.
  effect.moves = returns || (axis_word && !offsets);
  effect.acts = effect.moves || effect.spindle_on || effect.coolant_on;
  return effect;
}

// G10, G28, G30 and G54..G59, whatever their fraction (G28.1 and G30.1
// write the stored positions), as GRBL reads the line's words.
bool HasSingleStepGWord(std::string_view line) {
  // word.whole is the firmware's wrapped byte, so G266 also counts as G10. The words of a refused
  // line count up to where reading stopped.
  const GrblBlock block = GrblBlock::Read(line);
  for (const auto& word : block.words()) {
    if (word.letter != 'G') continue;
    const int code = word.whole;
    if (code == 10 || code == 28 || code == 30 || (code >= 54 && code <= 59)) return true;
  }
  return false;
}

// `value` in inches (or inches per minute) as GRBL prints millimetres with
// `decimals` decimals; `value` itself when it is no complete finite number.
std::string InchValueToMillimetres(std::string_view value, int decimals) {
  double number = 0.0;
  if (!ParseFiniteDecimal(value, number)) return std::string(value);
  // Three decimals round to thousandths, and any other count rounds to whole numbers.
  const double scale = decimals == 3 ? 1000.0 : 1.0;
  double millimetres = std::round(number * GrblReportUnits::kMillimetresPerInch * scale) / scale;
  if (millimetres == 0.0) millimetres = 0.0;  // never "-0.000"
  char buffer[64];
  // A value too large for the buffer makes to_chars fail, and the input is returned unchanged.
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, millimetres, std::chars_format::fixed, decimals);
  if (written.ec != std::errc()) return std::string(value);
  return std::string(buffer, written.ptr);
}

// The comma-separated values of `list`, each converted; the first
// `count` only when a count is given, the rest copied.
std::string InchListToMillimetres(std::string_view list, int decimals,
                                  std::size_t count = std::string_view::npos) {
  std::string out;
  // Example: "10,1000" with count 1 converts 10 and copies 1000.
  for (std::size_t index = 0;; ++index) {
    const std::size_t comma = list.find(',');
    const std::string_view value = list.substr(0, comma);
    out += index < count ? InchValueToMillimetres(value, decimals) : std::string(value);
    if (comma == std::string_view::npos) return out;
    out += ',';
    list.remove_prefix(comma + 1);
  }
}

// The decimals used for lengths and for rates in the converted reports.
constexpr int kLengthDecimals = 3;
constexpr int kRateDecimals = 0;

// A status report's fields after its state, each converted by its name.
std::string InchStatusReportToMillimetres(std::string_view report) {
  // Expects a report that IsStatusReport accepts. Its last character is '>', and rest leaves it
  // out along with the state.
  const std::size_t first_bar = report.find('|');
  if (first_bar == std::string_view::npos) return std::string(report);
  std::string out(report.substr(0, first_bar));
  std::string_view rest = report.substr(first_bar + 1, report.size() - first_bar - 2);
  while (true) {
    const std::size_t bar = rest.find('|');
    const std::string_view field = rest.substr(0, bar);
    out += '|';
    const std::size_t colon = field.find(':');
    // A field with no ':' has an empty name and is copied unchanged.
    const std::string_view name = field.substr(0, colon == std::string_view::npos ? 0 : colon + 1);
    const std::string_view values = field.substr(name.size());
    if (name == "MPos:" || name == "WPos:" || name == "WCO:") {
      out += std::string(name) + InchListToMillimetres(values, kLengthDecimals);
    } else if (name == "FS:" || name == "F:") {
      // Only the first value, the feed, is converted; a spindle value after it is copied.
      out += std::string(name) + InchListToMillimetres(values, kRateDecimals, 1);
    } else {
      out += field;
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return out + ">";
}

// "[NAME:values]" lines of "$#": offsets, the tool length offset and the
// probe position, whose ":0" or ":1" success flag stays.
std::string InchParameterToMillimetres(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  // The name sits between '[' and the first ':'. "[VER:...]" and other names not in the list come
  // back unchanged.
  const std::string_view name = line.substr(1, colon - 1);
  static constexpr std::string_view kLengths[] = {"G54", "G55", "G56", "G57", "G58", "G59",
                                                  "G28", "G30", "G92", "TLO", "PRB"};
  if (std::find(std::begin(kLengths), std::end(kLengths), name) == std::end(kLengths)) {
    return std::string(line);
  }
  // values leaves out the closing ']', which is added back at the end.
  std::string_view values = line.substr(colon + 1, line.size() - colon - 2);
  std::string_view suffix;
  if (name == "PRB") {
    // Example: "[PRB:1.000,2.000,3.000:1]" converts the three numbers and keeps ":1".
    const std::size_t flag = values.find(':');
    if (flag != std::string_view::npos) {
      suffix = values.substr(flag);
      values = values.substr(0, flag);
    }
  }
  return std::string(line.substr(0, colon + 1)) + InchListToMillimetres(values, kLengthDecimals) +
         std::string(suffix) + "]";
}

// The "[GC:...]" modal report: only its F word is a rate.
std::string InchModalReportToMillimetres(std::string_view line) {
  std::string out;
  std::size_t start = 0;
  while (start < line.size()) {
    // Words are split at each space, and the last word ends before ']'. Each word's separator, a
    // space or ']', is copied after it.
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size() - 1;  // before "]"
    const std::string_view word = line.substr(start, end - start);
    // Only a word that starts with F is converted. The first word begins with "[GC:", so it never
    // is.
    if (!word.empty() && word.front() == 'F') {
      out += 'F' + InchValueToMillimetres(word.substr(1), kRateDecimals);
    } else {
      out += word;
    }
    out += line[end];
    start = end + 1;
  }
  return out;
}

}  // namespace

// Lines that are neither a status report nor a "[...]" line, such as "ok", come back unchanged.
std::string GrblReportUnits::InchesToMillimetres(const std::string& line) {
  if (GrblStatusParser::IsStatusReport(line)) return InchStatusReportToMillimetres(line);
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return line;
  if (StartsWith(line, "[GC:")) return InchModalReportToMillimetres(line);
  return InchParameterToMillimetres(line);
}

// Example: "1" sets inches to true, while "0" and "0.5" set it to false, since only the whole part
// counts. A negative or unreadable value returns false and leaves inches as it was.
bool GrblReportUnits::ReportsInches(std::string_view value, bool& inches) {
  double number = 0.0;
  if (!ParseFiniteDecimal(value, number) || number < 0.0) return false;
  inches = std::trunc(number) != 0.0;
  return true;
}

// Returns 1 once overrides have appeared in a reply, 0 while either version part is negative, 1
// for version 1.1 and later, and 2 for older versions.
int GrblCapabilities::FeedOverride() const {
  if (overrides_reported) return 1;
  if (version_major < 0 || version_minor < 0) return 0;
  return IsVersionAtLeast11(*this) ? 1 : 2;
}

int GrblCapabilities::SpindleOverride() const {
  // With overrides seen, or a version of 1.1 or later, the result depends on the options: 0 until
  // "[OPT:" has been read, then 1 with a variable spindle and 2 without.
  if (overrides_reported || (version_major >= 0 && version_minor >= 0 && IsVersionAtLeast11(*this))) {
    if (!options_known) return 0;
    return variable_spindle ? 1 : 2;
  }
  // Otherwise the result is 0 while either version part is negative, and 2 for a known older
  // version.
  if (version_major < 0 || version_minor < 0) return 0;
  return 2;
}

bool GrblStatusParser::IsStatusReport(const std::string& line) {
  // Checks shape only: '<' first and '>' last with no others, at least one character between, no
  // leading '|', and no CR or LF.
  if (line.size() <= 2 || line.front() != '<' || line.back() != '>') return false;
  if (line.find('<', 1) != std::string::npos) return false;
  if (line.find('>') != line.size() - 1) return false;
  if (line[1] == '|') return false;
  return line.find_first_of("\r\n") == std::string::npos;
}

bool GrblStatusParser::Apply(const std::string& line, GrblState& state) {
  if (line.empty() || line.front() != '<') return false;
  // These are reset before the shape check, so a malformed line that starts with '<' still clears
  // them while every other field stays as it was.
  state.has_tool_change = false;
  state.position_basis.clear();
  state.reported_position.clear();
  if (!IsStatusReport(line)) return false;

  const std::string_view text(line);
  const std::size_t first_bar = text.find('|');
  std::vector<std::string_view> fields;
  if (first_bar != std::string_view::npos) {
    // The fields after the state, without the final '>': "<Idle|MPos:1,2,3|FS:0,0>" gives
    // "MPos:1,2,3" and "FS:0,0".
    std::string_view rest = text.substr(first_bar + 1, text.size() - first_bar - 2);
    while (true) {
      const std::size_t bar = rest.find('|');
      fields.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }

  std::string_view value;
  // TC: counts only when it appears once, with 0 or 1.
  if (FindUniqueField(fields, "TC:", value) && (value == "0" || value == "1")) {
    state.has_tool_change = true;
    state.tool_change = value == "1";
  }
  // MPos wins over WPos, and a field that fails to parse falls back to the other.
  // reported_position is written only by a list that parses.
  if (FindUniqueField(fields, "MPos:", value) && ParsePositionList(value, state.reported_position)) {
    state.position_basis = "MPos";
  } else if (FindUniqueField(fields, "WPos:", value) && ParsePositionList(value, state.reported_position)) {
    state.position_basis = "WPos";
  }

  // A report with no '|', such as "<Idle>", leaves status and every numeric field as they were.
  if (first_bar == std::string_view::npos) return true;
  state.status = std::string(text.substr(1, first_bar - 1));

  // Searches the whole line, so the first occurrence wins, unlike the unique-field lookups above.
  const auto after = [&](std::string_view name) -> std::string_view {
    const std::size_t at = text.find(name);
    return at == std::string_view::npos ? std::string_view() : text.substr(at + name.size());
  };
  const bool has_wco = text.find("WCO:") != std::string_view::npos;
  // WCO is read before the position, so a report holding both derives the other position from the
  // new offset; otherwise the last known offset is used. Example: MPos:10,0,0 with WCO:2,0,0 gives
  // wpos_x 8.
  if (has_wco) ScanThreeFloats(after("WCO:"), state.wco_x, state.wco_y, state.wco_z);
  if (text.find("MPos:") != std::string_view::npos) {
    ScanThreeFloats(after("MPos:"), state.mpos_x, state.mpos_y, state.mpos_z);
    state.wpos_x = state.mpos_x - state.wco_x;
    state.wpos_y = state.mpos_y - state.wco_y;
    state.wpos_z = state.mpos_z - state.wco_z;
  } else if (text.find("WPos:") != std::string_view::npos) {
    ScanThreeFloats(after("WPos:"), state.wpos_x, state.wpos_y, state.wpos_z);
    state.mpos_x = state.wpos_x + state.wco_x;
    state.mpos_y = state.wpos_y + state.wco_y;
    state.mpos_z = state.wpos_z + state.wco_z;
  } else if (has_wco) {
    state.wpos_x = state.mpos_x - state.wco_x;
    state.wpos_y = state.mpos_y - state.wco_y;
    state.wpos_z = state.mpos_z - state.wco_z;
  }
  if (text.find("FS:") != std::string_view::npos) {
    NumberScanner s(after("FS:"));
    // The spindle is read only when the feed was read and a comma follows it.
    if (s.Int(state.feed) && s.Literal(',')) s.Int(state.spindle);
  } else if (text.find("F:") != std::string_view::npos) {
    NumberScanner(after("F:")).Int(state.feed);
  }
  if (text.find("Ov:") != std::string_view::npos) {
    NumberScanner s(after("Ov:"));
    if (s.Int(state.feed_override) && s.Literal(',') && s.Int(state.rapid_override) && s.Literal(',')) {
      s.Int(state.spindle_override);
    }
    // A report carrying Ov: clears the accessories, and a unique A: field then sets them again, so
    // Ov: without A: leaves them empty.
    state.accessories.clear();
  }
  if (FindUniqueField(fields, "A:", value)) state.accessories = std::string(value);
  return true;
}

bool GrblCapabilityParser::ApplyLine(const std::string& line, GrblCapabilities& capabilities) {
  bool changed = false;
  const std::string_view text(line);
  // "Ov:" anywhere in any line sets this once, and nothing here clears it.
  if (text.find("Ov:") != std::string_view::npos && !capabilities.overrides_reported) {
    capabilities.overrides_reported = true;
    changed = true;
  }

  std::size_t version_at = std::string_view::npos;
  // The first marker found wins, tried in this order.
  for (const std::string_view marker :
       {std::string_view("[VER:"), std::string_view("Grbl "), std::string_view("GRBL ")}) {
    const std::size_t at = text.find(marker);
    if (at != std::string_view::npos) {
      version_at = at + marker.size();
      break;
    }
  }
  std::int32_t major = 0;
  std::int32_t minor = 0;
  // changed is set only when the version differs from the stored one.
  if (version_at != std::string_view::npos && ReadVersion(text.substr(version_at), major, minor) &&
      (major != capabilities.version_major || minor != capabilities.version_minor)) {
    capabilities.version_major = major;
    capabilities.version_minor = minor;
    changed = true;
  }

  const std::size_t opt = text.find("[OPT:");
  if (opt != std::string_view::npos) {
    std::string_view letters = text.substr(opt + 5);
    // The option letters end at the first ',' or ']', and a 'V' among them sets variable_spindle.
    letters = letters.substr(0, letters.find_first_of(",]"));
    const bool variable = letters.find('V') != std::string_view::npos;
    if (!capabilities.options_known || capabilities.variable_spindle != variable) {
      capabilities.options_known = true;
      capabilities.variable_spindle = variable;
      changed = true;
    }
  }
  return changed;
}

bool CncStreamingPolicy::IsToolChangeCommand(const std::string& line) {
  const GrblBlock block = GrblBlock::Read(line);
  const std::string& text = block.text();
  // Compares the compacted text, so case, blanks and comments do not matter: "$knife_release (x)"
  // matches.
  if (text == "$KNIFE_RELEASE") return true;
  constexpr std::string_view kReplace = "$KNIFE_REPL=#";
  // "#" must be followed by one or more digits and nothing else.
  return StartsWith(text, kReplace) && AllDigits(std::string_view(text).substr(kReplace.size()));
}

bool CncStreamingPolicy::RequiresSingleStep(const std::string& line) {
  const std::string compact = CompactLine(line);
  if (compact.empty()) return false;

  // A leading line number is skipped before a '$' command. "N10" alone needs no single step, and
  // "N10G28" falls through to the G-word check.
  if (compact[0] == 'N') {
    std::size_t i = 1;
    while (i < compact.size() && IsDigit(compact[i])) ++i;
    if (i == compact.size()) return false;
    if (compact[i] == '$') return IsSingleStepSystemCommand(std::string_view(compact).substr(i));
  } else if (compact[0] == '$') {
    return IsSingleStepSystemCommand(compact);
  }
  // A line that starts with '$' is judged only as a system command, never by G words.
  return HasSingleStepGWord(line);
}

bool CncStreamingPolicy::IsProgramEndCommand(const std::string& line) {
  const GrblBlock read = GrblBlock::Read(line);
  // Jogs and system commands never count, and neither does a refused block.
  return read.kind() == GrblLineKind::kBlock && !read.refused() && (read.HasM(2) || read.HasM(30));
}

bool CncStreamingPolicy::IsOutputOffLine(const std::string& line) {
  const GrblBlock read = GrblBlock::Read(line);
  // True only for an accepted block made entirely of M5 and M9 words, so "M5M9" counts and "N10M5"
  // does not.
  if (read.kind() != GrblLineKind::kBlock || read.refused() || read.words().empty()) return false;
  return std::all_of(read.words().begin(), read.words().end(), [](const GrblWord& word) {
    return word.letter == 'M' && word.hundredths == 0 && (word.whole == 5 || word.whole == 9);
  });
}

GrblLineEffect CncStreamingPolicy::EffectOf(const std::string& line) {
  // A system command is read like any line: blanks and comments (to the
  // first ")") dropped, letters upper-cased.
  const GrblBlock read = GrblBlock::Read(line);
  const std::string& compact = read.text();
  // A line that is not a '$' command goes to EffectOfBlock as given, which reads it again.
  if (compact.empty() || compact[0] != '$') return EffectOfBlock(line);
  GrblLineEffect effect;
  // Example: "$N0=G0X5" has the effect of "G0X5".
  if (const auto block = StartupLineBlock(compact)) {
    // GRBL stores the block only after running it; it reads a block that
    // begins with '$' as a jog.
    if (!block->empty() && (*block)[0] == '$') {
      effect.acts = effect.moves = true;
      return effect;
    }
    return EffectOfBlock(*block);
  }
  // A '$' line that acts may move: a jog, homing, or one this reading does
  // not know.
  effect.acts = effect.moves = !IsHarmlessSystemCommand(compact);
  effect.runs_startup_lines =
      compact == "$H" || compact == "$C" || compact == "$RST=$" || compact == "$RST=#";
  return effect;
}

bool CncStreamingPolicy::IsStreamableLine(const std::string& line) {
  std::string_view body(line);
  // One trailing line feed is allowed. A carriage return before it is not, and neither are other
  // controls (tabs aside), DEL, bytes of 0x80 and above, or GRBL's realtime characters.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c >= 0x7F || c == '?' || c == '!' || c == '~') return false;
  }
  return true;
}

// Counts the characters GRBL's buffer would keep: a parenthesis comment ends at its first ')', ';'
// ends the line, and blanks, controls and '/' are dropped. Bytes of 0x80 and above are counted,
// and a line feed is dropped like a blank without ending the line.
std::size_t GrblLineRules::KeptCharacters(std::string_view line) {
  std::size_t kept = 0;
  bool in_parentheses = false;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_parentheses) {
      if (c == ')') in_parentheses = false;
    } else if (c == ';') {
      break;
    } else if (c == '(') {
      in_parentheses = true;
    } else if (byte > ' ' && c != '/') {
      ++kept;
    }
  }
  return kept;
}

std::string_view GrblLineRules::ErrorMeaning(std::string_view reply) {
  // Indexed by error code; codes 18 and 19 have no meaning here.
  static constexpr std::string_view kMeanings[] = {
      "",
      "A G-code word has no letter",                                    // 1
      "Bad number format",                                              // 2
      "Unrecognised or unsupported '$' command",                        // 3
      "Negative value where a positive one is expected",                // 4
      "Homing is not enabled in the settings",                          // 5
      "Step pulse time must be at least 3 microseconds",                // 6
      "Settings could not be read; defaults were restored",             // 7
      "'$' command taken only while the machine is idle",               // 8
      "G-code is locked out during an alarm or a jog",                  // 9
      "Soft limits need homing to be enabled",                          // 10
      "Max characters per line exceeded; the line was not executed",    // 11
      "Step rate setting exceeds the supported maximum",                // 12
      "Safety door opened",                                             // 13
      "Start-up or build information line is too long to store",        // 14
      "Jog target exceeds the machine's travel",                        // 15
      "Invalid jog command",                                            // 16
      "Laser mode needs the spindle's PWM output",                      // 17
      "",                                                               // 18
      "",                                                               // 19
      "Unsupported or invalid G-code command",                          // 20
      "Two commands of one modal group in the line",                    // 21
      "Feed rate is not set",                                           // 22
      "Command needs an integer value",                                 // 23
      "Two commands in the line both need the axis words",              // 24
      "A G-code word is repeated in the line",                          // 25
      "Command needs axis words and the line has none",                 // 26
      "Line number out of range",                                       // 27
      "Command is missing its P or L value",                            // 28
      "Unsupported work coordinate system (G54 to G59 only)",           // 29
      "G53 needs G0 or G1 motion mode",                                 // 30
      "Axis words left over while motion is cancelled (G80)",           // 31
      "Arc has no axis words in the selected plane",                    // 32
      "Invalid motion target (an impossible arc, or a probe to here)",  // 33
      "Arc radius cannot be computed for this target",                  // 34
      "Arc is missing its I, J or K offset in the selected plane",      // 35
      "Unused G-code words left in the line",                           // 36
      "Tool length offset applies only to its configured axis",         // 37
      "Tool number above the supported maximum",                        // 38
  };
  constexpr std::string_view kPrefix = "error:";
  if (reply.substr(0, kPrefix.size()) != kPrefix) return "";
  reply.remove_prefix(kPrefix.size());
  // Only one or two digits are accepted: "error:07" is code 7, while "error:123", "error:" and
  // "error:1a" give no meaning, as do codes past the table.
  if (reply.empty() || reply.size() > 2) return "";
  std::size_t code = 0;
  for (const char c : reply) {
    if (c < '0' || c > '9') return "";
    code = code * 10 + static_cast<std::size_t>(c - '0');
  }
  return code < std::size(kMeanings) ? kMeanings[code] : "";
}
