// GRBL 1.1 text into facts: realtime status reports, firmware information
// lines, and the classification of outgoing lines. Every operation is static
// or const, keeps no state, never throws for malformed input and may run on
// any thread; numbers are read independently of the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One parsed status report. Fields other than has_tool_change, position_basis
// and reported_position keep their previous values when a report lacks them.
struct GrblState {
  std::string status;  // text between "<" and the first "|" ("Idle", "Hold:0", ...)
  float mpos_x = 0.0f, mpos_y = 0.0f, mpos_z = 0.0f;
  float wpos_x = 0.0f, wpos_y = 0.0f, wpos_z = 0.0f;
  float wco_x = 0.0f, wco_y = 0.0f, wco_z = 0.0f;
  std::int32_t feed = 0;
  std::int32_t spindle = 0;
  std::int32_t feed_override = 100;
  std::int32_t rapid_override = 100;
  std::int32_t spindle_override = 100;
  bool tool_change = false;               // a valid "TC:" field with the value 1
  bool has_tool_change = false;           // a valid "TC:" field (0 or 1)
  std::string position_basis;             // "MPos", "WPos" or empty
  std::vector<double> reported_position;  // every axis of that field, three or more
  // The letters of the accessory field "A:" (S, C spindle or laser; F, M
  // coolant). GRBL sends it beside "Ov:" and leaves it out when nothing is
  // on, so a report with "Ov:" and without "A:" empties it.
  std::string accessories;
  // Filled by the controller, not the parser: the positions and feed of the
  // latest report that carried them, and the work offset of the latest one
  // that carried WCO, were read once the report units ($13) were known, so
  // they are millimetres. Until then they may be inches or never reported.
  bool lengths_known = false;
  bool wco_known = false;
};

// What is known about the firmware. Support answers: 0 undetermined,
// 1 supported, 2 not supported.
struct GrblCapabilities {
  std::int32_t version_major = -1;
  std::int32_t version_minor = -1;
  bool overrides_reported = false;  // some received line carried "Ov:"
  bool options_known = false;       // an "[OPT:" line was received
  bool variable_spindle = false;    // its option letters hold "V"

  int FeedOverride() const;     // feed override bytes 0x90..0x94
  int SpindleOverride() const;  // spindle override bytes 0x99..0x9E
};

// GRBL 1.1's rules for the lines it takes and the replies it gives.
class GrblLineRules {
 public:
  // GRBL 1.1 collects a line in an 80-byte buffer whose last byte holds the
  // terminator: a line that keeps more than 79 characters is answered
  // "error:11" and not executed.
  static constexpr std::size_t kMaxKeptCharacters = 79;
  // The characters GRBL keeps of `line` (without its line ending): it drops
  // every byte up to the space (blanks, control characters), "/", a "(...)"
  // comment up to its ")" or the line's end, and everything from ";".
  static std::size_t KeptCharacters(std::string_view line);
  // What GRBL 1.1 means by an "error:N" reply, as a short English text; ""
  // for anything else and for codes GRBL 1.1 does not define.
  static std::string_view ErrorMeaning(std::string_view reply);
};

class GrblStatusParser {
 public:
  // A whole "<...>" report: more than 2 characters, one "<" at the front, the
  // first ">" last, no "|" right after "<", no CR or LF inside.
  static bool IsStatusReport(const std::string& line);
  // Parses a report into `state`; false for anything that is not a report
  // (a line not beginning with "<" leaves `state` untouched).
  static bool Apply(const std::string& line, GrblState& state);
};

// GRBL's setting $13 (report inches) turns the lengths and rates the
// firmware prints into inches (four decimals) and inches per minute (one
// decimal): the position fields of status reports (MPos, WPos, WCO) and
// their feed (the first value of FS, the value of F), the offsets and the
// probe position of "$#" (G54 to G59, G28, G30, G92, TLO, PRB), and the F
// word of the "$G" report. Spindle speeds, overrides, settings and all
// other lines print the same in both modes.
class GrblReportUnits {
 public:
  static constexpr double kMillimetresPerInch = 25.4;
  // `line` as GRBL prints it with $13=0: each length above in millimetres
  // with three decimals and each rate in millimetres per minute without
  // decimals; every other character unchanged, a value that is no complete
  // finite number included.
  static std::string InchesToMillimetres(const std::string& line);
  // The mode a "$13" value selects: GRBL truncates the number to an
  // integer and reports in inches unless it is 0. False, `inches`
  // untouched, when GRBL refuses the value (no complete number, negative).
  static bool ReportsInches(std::string_view value, bool& inches);
};

class GrblCapabilityParser {
 public:
  // Updates `capabilities` from any received line; true when a field changed.
  static bool ApplyLine(const std::string& line, GrblCapabilities& capabilities);
};

// What GRBL may do when it runs one line.
struct GrblLineEffect {
  // It may move an axis or switch the spindle (laser) or the coolant on: a
  // jog, homing, a tool change, G28/G30, a block with an axis word that is
  // not an offset (G10, G92, G43.1), M3, M4, M7, M8, and every line the
  // classification cannot read. Codes are read as GRBL reads them ("M8."
  // is M8, "G28.0" is G28); a line GRBL refuses still counts by what its
  // words switch on or move, and switches nothing off.
  bool acts = false;
  // It may move an axis (acts includes it): a jog, homing and every other
  // '$' line that acts, G28/G30, an axis word that is not an offset (in
  // whatever motion mode is in force: G0 to G3, G38, a modal motion),
  // every line the classification cannot read.
  bool moves = false;
  bool spindle_on = false;   // M3 or M4
  bool spindle_off = false;  // M5, or a program end (M2, M30)
  bool coolant_on = false;   // M7 or M8
  bool coolant_off = false;  // M9, or a program end
  // The firmware runs its stored start-up lines after this line: "$H" after
  // its homing cycle, "$C" when it leaves check mode, "$RST=$" and "$RST=#"
  // with the reset that follows the restore. What those lines do is the
  // caller's to add (CncController knows them).
  bool runs_startup_lines = false;
};

// Classification of outgoing lines; a trailing line feed is allowed.
class CncStreamingPolicy {
 public:
  // "$KNIFE_RELEASE" or "$KNIFE_REPL=#<digits>", as GRBL's line buffer
  // holds the line (blanks, comments and case ignored).
  static bool IsToolChangeCommand(const std::string& line);
  // Lines GRBL must receive with nothing else in its buffer: "$$", "$#",
  // "$I", "$N", setting and start-up line writes, "$RST=", and G10, G28,
  // G30 and G54..G59 with any fraction (they write or read non-volatile
  // memory), codes read as GRBL reads them ("G+28", "G028.0").
  static bool RequiresSingleStep(const std::string& line);
  // A block GRBL takes that holds M2 or M30, codes read as GRBL reads
  // them ("M02", "M030", "M2." and "M30.0" end a program; "M2.5" is refused).
  static bool IsProgramEndCommand(const std::string& line);
  // A block GRBL takes whose every word is M5 or M9: it switches the spindle
  // (laser) or the coolant off and changes nothing else. A program end is
  // none: M2 and M30 also reset the coordinate system, the distance and
  // feed modes and the motion mode. Nor is a line with any other word, which
  // may set an offset (G10, G92) or a mode a later line moves by.
  static bool IsOutputOffLine(const std::string& line);
  // The firmware picks realtime bytes ("?", "!", "~", 0x18, 0x80 and above)
  // out of the stream anywhere, and a CR or LF inside a line splits it in
  // two and breaks character counting. A line may be queued for the
  // firmware only when it holds printable ASCII or tabs, optionally ended
  // by one "\n". Every queue that streams lines uses this check.
  static bool IsStreamableLine(const std::string& line);
  // What the line may do once the firmware runs it. Storing a start-up line
  // ("$N0=M8") runs its block at once.
  static GrblLineEffect EffectOf(const std::string& line);
};
