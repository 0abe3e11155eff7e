#include "controller/grbl_parsers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

TEST(GrblStatusParser, IsStatusReportShapes) {
  struct Case {
    std::string line;
    bool report;
  } cases[] = {
      {"<Idle>", true},
      {"<Idle|MPos:0,0,0>", true},
      {"<>", false},
      {"<|MPos:0,0,0>", false},
      {"<Idle|MPos:0,0,0", false},
      {"<Idle<x>", false},
      {"<Idle>x>", false},
      {"<Id\rle|MPos:0,0,0>", false},
      {"<Idle|MPos:0,0,0>\n", false},
      {"Idle|MPos:0,0,0>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(GrblStatusParser::IsStatusReport(c.line), c.report);
  }
}

TEST(GrblStatusParser, MachinePositionWithOffset) {
  GrblState s;
  ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:1.000,2.000,3.000|FS:0,0|WCO:0.000,0.000,1.000>", s));
  EXPECT_EQ(s.status, "Idle");
  EXPECT_FLOAT_EQ(s.mpos_x, 1.0f);
  EXPECT_FLOAT_EQ(s.mpos_y, 2.0f);
  EXPECT_FLOAT_EQ(s.mpos_z, 3.0f);
  EXPECT_FLOAT_EQ(s.wpos_x, 1.0f);
  EXPECT_FLOAT_EQ(s.wpos_y, 2.0f);
  EXPECT_FLOAT_EQ(s.wpos_z, 2.0f);
  EXPECT_EQ(s.position_basis, "MPos");
  EXPECT_EQ(s.reported_position, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(GrblStatusParser, WorkPositionFeedSpindleAndOverrides) {
  GrblState s;
  ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:0,0,0|WCO:10,20,30>", s));
  ASSERT_TRUE(GrblStatusParser::Apply("<Run|WPos:1,2,3,4|FS:500,12000|Ov:120,100,80>", s));
  EXPECT_EQ(s.status, "Run");
  EXPECT_EQ(s.position_basis, "WPos");
  EXPECT_EQ(s.reported_position, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_FLOAT_EQ(s.mpos_x, 11.0f);  // work plus the offset last seen
  EXPECT_FLOAT_EQ(s.mpos_y, 22.0f);
  EXPECT_FLOAT_EQ(s.mpos_z, 33.0f);
  EXPECT_EQ(s.feed, 500);
  EXPECT_EQ(s.spindle, 12000);
  EXPECT_EQ(s.feed_override, 120);
  EXPECT_EQ(s.rapid_override, 100);
  EXPECT_EQ(s.spindle_override, 80);
  // A report without these fields keeps them.
  ASSERT_TRUE(GrblStatusParser::Apply("<Hold:0|WPos:0,0,0>", s));
  EXPECT_EQ(s.status, "Hold:0");
  EXPECT_EQ(s.feed, 500);
  EXPECT_EQ(s.feed_override, 120);
}

// GRBL sends the accessory field beside the overrides, and leaves it out
// when nothing is on: only a report with "Ov:" tells that it went off.
TEST(GrblStatusParser, AccessoriesFollowTheOverrideField) {
  GrblState s;
  ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:0,0,0|FS:0,800|Ov:100,100,100|A:SF>", s));
  EXPECT_EQ(s.accessories, "SF");
  ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:0,0,0|FS:0,800>", s));
  EXPECT_EQ(s.accessories, "SF");
  ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:0,0,0|FS:0,0|Ov:100,100,100>", s));
  EXPECT_EQ(s.accessories, "");
  ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:0,0,0|A:M>", s));
  EXPECT_EQ(s.accessories, "M");
}

TEST(GrblStatusParser, FeedOnlyField) {
  GrblState s;
  ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:0,0,0|F:750>", s));
  EXPECT_EQ(s.feed, 750);
  EXPECT_EQ(s.spindle, 0);
}

TEST(GrblStatusParser, ToolChangeField) {
  struct Case {
    std::string line;
    bool has;
    bool tc;
  } cases[] = {
      {"<Hold:0|MPos:0,0,0|TC:1>", true, true},  {"<Idle|MPos:0,0,0|TC:0>", true, false},
      {"<Idle|MPos:0,0,0|TC:2>", false, false},  {"<Idle|MPos:0,0,0|TC:1|TC:1>", false, false},
      {"<Idle|MPos:0,0,0|TC:10>", false, false}, {"<Idle|MPos:0,0,0>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    GrblState s;
    ASSERT_TRUE(GrblStatusParser::Apply(c.line, s));
    EXPECT_EQ(s.has_tool_change, c.has);
    EXPECT_EQ(s.tool_change, c.tc);
  }
}

TEST(GrblStatusParser, ReportedPositionValidation) {
  struct Case {
    std::string line;
    std::string basis;
    std::size_t axes;
  } cases[] = {
      {"<Idle|MPos:1,,3>", "", 0},
      {"<Idle|MPos:1,2>", "", 0},
      {"<Idle|MPos:1,2,3,>", "MPos", 3},
      {"<Idle|MPos: 1 ,\t2,3>", "MPos", 3},
      {"<Idle|MPos:1,2,inf>", "", 0},
      {"<Idle|MPos:1,2,3x>", "", 0},
      {"<Idle|MPos:1,2,3|MPos:4,5,6>", "", 0},  // a field twice counts as absent
      {"<Idle|MPos:1,2|WPos:4,5,6>", "WPos", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    GrblState s;
    ASSERT_TRUE(GrblStatusParser::Apply(c.line, s));
    EXPECT_EQ(s.position_basis, c.basis);
    EXPECT_EQ(s.reported_position.size(), c.axes);
  }
  // The plain search still reads the machine position as far as it goes.
  GrblState s;
  ASSERT_TRUE(GrblStatusParser::Apply("<Idle|MPos:1,,3>", s));
  EXPECT_FLOAT_EQ(s.mpos_x, 1.0f);
  EXPECT_FLOAT_EQ(s.mpos_y, 0.0f);
  EXPECT_FLOAT_EQ(s.mpos_z, 0.0f);
}

TEST(GrblStatusParser, NonReportsAndBareState) {
  GrblState s;
  s.status = "Before";
  s.position_basis = "MPos";
  EXPECT_FALSE(GrblStatusParser::Apply("", s));
  EXPECT_FALSE(GrblStatusParser::Apply("ok", s));
  EXPECT_EQ(s.position_basis, "MPos");  // untouched: not a "<" line
  EXPECT_FALSE(GrblStatusParser::Apply("<Idle|MPos:0,0,0", s));
  EXPECT_EQ(s.position_basis, "");  // cleared before the shape test
  EXPECT_EQ(s.status, "Before");
  EXPECT_TRUE(GrblStatusParser::Apply("<Idle>", s));
  EXPECT_EQ(s.status, "Before");  // no "|": the state text stays
}

TEST(GrblStatusParser, NumbersIgnoreTheProcessLocale) {
  // A locale with a decimal comma must not change how "1.5" reads.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  GrblState s;
  const bool ok = GrblStatusParser::Apply("<Idle|MPos:1.5,-2.25,+3.125|WCO:0.5,0,0>", s);
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!switched) GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; checked in the C locale only";
  ASSERT_TRUE(ok);
  EXPECT_FLOAT_EQ(s.mpos_x, 1.5f);
  EXPECT_FLOAT_EQ(s.mpos_y, -2.25f);
  EXPECT_FLOAT_EQ(s.mpos_z, 3.125f);
  EXPECT_FLOAT_EQ(s.wpos_x, 1.0f);
}

// With $13=1 GRBL prints positions, offsets and the probe position in inches
// (four decimals) and feeds in inches per minute (one decimal). The
// conversion gives each such line as GRBL prints it with $13=0 and leaves
// speeds, overrides, settings and every other line alone.
TEST(GrblReportUnits, InchReportsReadAsGrblPrintsMillimetres) {
  struct Case {
    std::string inches;
    std::string millimetres;
  } cases[] = {
      {"<Idle|MPos:1.0000,-0.5000,2.0000|FS:39.4,12000|WCO:0.1000,0.0000,-0.0394>",
       "<Idle|MPos:25.400,-12.700,50.800|FS:1001,12000|WCO:2.540,0.000,-1.001>"},
      {"<Run|WPos:1,2,3,0.5|Bf:15,128|F:10.0|Ov:120,100,80|Pn:XZ|A:SF>",
       "<Run|WPos:25.400,50.800,76.200,12.700|Bf:15,128|F:254|Ov:120,100,80|Pn:XZ|A:SF>"},
      {"<Hold:0|MPos:0.0000,0.0000,0.0000|FS:0.0,0|TC:1>", "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0|TC:1>"},
      {"<Jog|MPos:-0.0001,0.0001,0.0000|FS:0.0,0>", "<Jog|MPos:-0.003,0.003,0.000|FS:0,0>"},
      {"[G54:0.1000,0.0000,-1.0000]", "[G54:2.540,0.000,-25.400]"},
      {"[G59:1.0000,1.0000,1.0000]", "[G59:25.400,25.400,25.400]"},
      {"[G28:10.0000,0.0000,0.0000]", "[G28:254.000,0.000,0.000]"},
      {"[G30:0.0000,2.0000,0.0000]", "[G30:0.000,50.800,0.000]"},
      {"[G92:0.3543,0.0000,0.0000]", "[G92:8.999,0.000,0.000]"},
      {"[TLO:-0.0787]", "[TLO:-1.999]"},
      {"[PRB:1.0000,-0.5000,-0.8000:1]", "[PRB:25.400,-12.700,-20.320:1]"},
      {"[GC:G1 G54 G17 G20 G90 G94 M3 M9 T2 F10.0 S12000]",
       "[GC:G1 G54 G17 G20 G90 G94 M3 M9 T2 F254 S12000]"},
      // A number that does not read stays as it was; the others convert.
      {"[G55:x,1.0000,0]", "[G55:x,25.400,0.000]"},
      // Lines without lengths in them, and lines that are not reports.
      {"ok", "ok"},
      {"error:9", "error:9"},
      {"$13=1", "$13=1"},
      {"$130=200.000", "$130=200.000"},
      {"[VER:1.1h.20190825:]", "[VER:1.1h.20190825:]"},
      {"[OPT:V,15,128]", "[OPT:V,15,128]"},
      {"[MSG:Pgm End]", "[MSG:Pgm End]"},
      {"[RCP:WPOS:1.0000,0,0]", "[RCP:WPOS:1.0000,0,0]"},
      {"ALARM:1", "ALARM:1"},
      {"Grbl 1.1h ['$' for help]", "Grbl 1.1h ['$' for help]"},
      {"<Idle>", "<Idle>"},
      {"<Idle|MPos:1.0000,0,0", "<Idle|MPos:1.0000,0,0"},
      {">G20G54:ok", ">G20G54:ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inches);
    EXPECT_EQ(GrblReportUnits::InchesToMillimetres(c.inches), c.millimetres);
  }

  GrblState s;
  ASSERT_TRUE(GrblStatusParser::Apply(GrblReportUnits::InchesToMillimetres(cases[0].inches), s));
  EXPECT_FLOAT_EQ(s.mpos_x, 25.4f);
  EXPECT_FLOAT_EQ(s.wpos_x, 22.86f);
  EXPECT_FLOAT_EQ(s.wpos_z, 51.801f);
  EXPECT_EQ(s.feed, 1001);
  EXPECT_EQ(s.spindle, 12000);
  EXPECT_EQ(s.reported_position, (std::vector<double>{25.4, -12.7, 50.8}));
}

// GRBL takes the value of $13 as a number truncated to an integer: any
// value whose integer part is not 0 reports in inches.
TEST(GrblReportUnits, WhichValuesOfTheSettingReportInches) {
  struct Case {
    std::string value;
    bool valid;
    bool inches;
  } cases[] = {
      {"1", true, true},    {"0", true, false},     {"2", true, true},    {"1.0", true, true},
      {"0.5", true, false}, {"0.000", true, false}, {"-1", false, false}, {"abc", false, false},
      {"", false, false},   {"1x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    bool inches = !c.inches;
    EXPECT_EQ(GrblReportUnits::ReportsInches(c.value, inches), c.valid);
    if (c.valid) {
      EXPECT_EQ(inches, c.inches);
    }
  }
}

TEST(GrblCapabilityParser, VersionsOptionsAndOverrides) {
  struct Case {
    std::vector<std::string> lines;
    int major, minor;
    int feed, spindle;
  } cases[] = {
      {{}, -1, -1, 0, 0},
      {{"Grbl 1.1h ['$' for help]"}, 1, 1, 1, 0},
      {{"Grbl 1.1f"}, 1, 1, 1, 0},
      {{"Grbl 0.9j ['$' for help]"}, 0, 9, 2, 2},
      {{"GRBL 1.1"}, 1, 1, 1, 0},
      {{"[VER:1.1h.20190825:]"}, 1, 1, 1, 0},
      {{"[VER:1.1h.20190825:]", "[OPT:VZL,15,128]"}, 1, 1, 1, 1},
      {{"[VER:1.1h.20190825:]", "[OPT:ZL,15,128]"}, 1, 1, 1, 2},
      {{"Grbl 1.0c"}, 1, 0, 2, 2},
      {{"Grbl 1h"}, -1, -1, 0, 0},
      {{"[VER:1]"}, -1, -1, 0, 0},
      {{"Grbl 1."}, -1, -1, 0, 0},
      {{"<Idle|MPos:0,0,0|Ov:100,100,100>"}, -1, -1, 1, 0},
      {{"<Idle|MPos:0,0,0|Ov:100,100,100>", "[OPT:V]"}, -1, -1, 1, 1},
      {{"Grbl 2.0"}, 2, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? std::string("(none)") : c.lines.front());
    GrblCapabilities caps;
    for (const auto& line : c.lines) GrblCapabilityParser::ApplyLine(line, caps);
    EXPECT_EQ(caps.version_major, c.major);
    EXPECT_EQ(caps.version_minor, c.minor);
    EXPECT_EQ(caps.FeedOverride(), c.feed);
    EXPECT_EQ(caps.SpindleOverride(), c.spindle);
  }
}

TEST(GrblCapabilityParser, ReportsOnlyChanges) {
  GrblCapabilities caps;
  EXPECT_TRUE(GrblCapabilityParser::ApplyLine("Grbl 1.1h ['$' for help]", caps));
  EXPECT_FALSE(GrblCapabilityParser::ApplyLine("[VER:1.1h.20190825:]", caps));
  EXPECT_TRUE(GrblCapabilityParser::ApplyLine("[OPT:V,15,128]", caps));
  EXPECT_FALSE(GrblCapabilityParser::ApplyLine("[OPT:VL,15,128]", caps));
  EXPECT_TRUE(GrblCapabilityParser::ApplyLine("[OPT:L]", caps));
  EXPECT_FALSE(caps.variable_spindle);
  EXPECT_TRUE(GrblCapabilityParser::ApplyLine("<Idle|Ov:100,100,100>", caps));
  EXPECT_FALSE(GrblCapabilityParser::ApplyLine("<Idle|Ov:100,100,100>", caps));
  EXPECT_FALSE(GrblCapabilityParser::ApplyLine("ok", caps));
}

TEST(CncStreamingPolicy, ToolChangeLines) {
  struct Case {
    const char* line;
    bool tool_change;
  } cases[] = {
      {" $knife_repl = #12\n", true},
      {"$KNIFE_RELEASE", true},
      {"$knife_ release", true},
      {"$KNIFE_REPL=#", false},
      {"$KNIFE_REPL=#1a", false},
      {"M6 T2", false},
      {"$KNIFE_REPL=12", false},
      {"", false},
      // The firmware's line buffer drops comments as well.
      {"$KNIFE_RELEASE ; swap", true},
      {"$knife_repl=#2 (tool 2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CncStreamingPolicy::IsToolChangeCommand(c.line), c.tool_change);
  }
}

TEST(CncStreamingPolicy, SingleStepLines) {
  struct Case {
    const char* line;
    bool single;
  } cases[] = {
      {"N10 $$", true},
      {"$100=250", true},
      {"$N0=G54", true},
      {"g0 g54 x0", true},
      {"G10 L20 P0 Z0", true},
      {"$$\n", true},
      {"$#", true},
      {"$I", true},
      {"$N", true},
      {"$I=info", true},
      {"$RST=*", true},
      {"G28.1", true},
      {"G54.1", true},
      {"G030", true},
      {"G59", true},
      {"$J=G91 X1 F100", false},
      {"G1 X10 (G28)", false},
      {"G0 X1 ; G30", false},
      {"$H", false},
      {"$X", false},
      {"$G", false},
      {"$C", false},
      {"N10", false},
      {"", false},
      {"G53 G0 X0", false},
      {"G1 X28", false},
      {"$100", false},
      {"$=1", false},
      {"G1 ((G28) x) X1", false},
      // Codes by their number as GRBL reads it.
      {"G+28", true},
      {"G+054 X0", true},
      {"G028.0", true},
      {"G2.8 X1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CncStreamingPolicy::RequiresSingleStep(c.line), c.single);
  }
}

TEST(CncStreamingPolicy, WhatALineMayDo) {
  struct Case {
    const char* line;
    bool acts;
    bool spindle_on = false;
    bool spindle_off = false;
    bool coolant_on = false;
    bool coolant_off = false;
  } cases[] = {
      // Motion.
      {"$J=G91 X50 F300", true},
      {"$H", true},
      {"$KNIFE_REPL=#2", true},
      {"G1 X50 F300", true},
      {"g0 z1", true},
      {"X10", true},  // the modal motion runs on
      {"G38.2 Z-30.000 F100", true},
      {"G53 G0 X0", true},
      {"G28", true},
      {"G30 G91 Z0", true},
      {"N10 G02 X1 Y1 I1", true},
      // Outputs.
      {"M3 S800", true, true},
      {"m04 s800", true, true},
      {"M8", true, false, false, true},
      {"M7", true, false, false, true},
      {"M5", false, false, true},
      {"M9", false, false, false, false, true},
      {"M30", false, false, true, false, true},
      // Codes by their number as GRBL reads it: whole part and hundredths.
      {"M8.", true, false, false, true},
      {"m 08.0", true, false, false, true},
      {"M3.0 S1000", true, true},
      {"M+4 S1", true, true},
      {"G28.0", true},
      {"G+30", true},
      {"G0 A5", true},  // builds with more axes move it
      {"M5.", false, false, true},
      {"M9.00", false, false, false, false, true},
      {"M30.0", false, false, true, false, true},
      {"M8.5", false},        // refused: no M8
      {"M9 M8.5", false},     // refused: the M9 does not run
      {"M5 M3", true, true},  // refused, yet a build may take the M3
      {"G10.0 L20 P0 X0", false},
      {"G92.0 X0", false},
      // Harmless.
      {"G90", false},
      {"G21 G91", false},
      {"G10 P0 L20 Z15.000", false},
      {"G92 X0 Y0", false},
      {"G43.1 Z2", false},
      {"G28.1", false},
      {"G4 P1", false},
      {"S1000", false},
      {"G1 X10 (M3)", true},
      {"G90 ; X10", false},
      {"$$", false},
      {"$I", false},
      {"$X", false},
      {"$G", false},
      {"$100=250", false},
      {"$RCP=SAVE", false},
      {"", false},
      // What cannot be read counts as moving.
      {"$FOO", true},
      {"G1 X", true},
      {"#1=2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const GrblLineEffect effect = CncStreamingPolicy::EffectOf(c.line);
    EXPECT_EQ(effect.acts, c.acts);
    EXPECT_EQ(effect.spindle_on, c.spindle_on);
    EXPECT_EQ(effect.spindle_off, c.spindle_off);
    EXPECT_EQ(effect.coolant_on, c.coolant_on);
    EXPECT_EQ(effect.coolant_off, c.coolant_off);
  }
}

// GRBL runs the block of a start-up line write when it stores it, and runs
// the stored lines after homing, after leaving check mode and after the
// restores that keep them; every other system command does by itself
// neither.
TEST(CncStreamingPolicy, WhatASystemCommandMayDo) {
  struct Case {
    const char* line;
    bool acts;
    bool runs_startup_lines = false;
    bool spindle_on = false;
    bool coolant_on = false;
  } cases[] = {
      // A start-up line write runs its block.
      {"$N0=M8", true, false, false, true},
      {"$n1 = m3 s1000", true, false, true},
      {"$N0=G91G1X0.2F300", true},
      {"$N0.5=M8", true, false, false, true},  // the number is read as GRBL reads one
      {"$N0=$J=G91X1F100", true},              // a block that begins with '$' is a jog
      {"$N0=G54", false},
      {"$N0=G21 (mm) G90", false},
      {"$N0=", false},
      {"$N", false},
      // Commands after which GRBL runs the stored lines.
      {"$H", true, true},
      {"$C", false, true},
      {"$RST=$", false, true},
      {"$rst=#", false, true},
      {"$RST=*", false},  // clears them before its reset
      // Neither.
      {"$X", false},
      {"$SLP", false},
      {"$G", false},
      {"$I=info", false},
      {"$32=1", false},
      {"$J=G91X1F100", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const GrblLineEffect effect = CncStreamingPolicy::EffectOf(c.line);
    EXPECT_EQ(effect.acts, c.acts);
    EXPECT_EQ(effect.runs_startup_lines, c.runs_startup_lines);
    EXPECT_EQ(effect.spindle_on, c.spindle_on);
    EXPECT_EQ(effect.coolant_on, c.coolant_on);
  }
}

TEST(CncStreamingPolicy, ProgramEndLines) {
  struct Case {
    const char* line;
    bool end;
  } cases[] = {
      {"M02", true},           {"m30", true},      {"M2", true},       {"M002", true},
      {"G0 X0 M 2", true},     {"M5 M30\n", true}, {"M300", false},    {"M030", true},
      {"(M2)", false},         {"G0 ; M2", false}, {"M3 S100", false}, {"M", false},
      {"(unclosed M2", false}, {"M20", false},     {"M2.", true},      {"M30.0", true},
      {"M 0 2", true},         {"M+2", true},      {"M2.5", false},    {"M2 M30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CncStreamingPolicy::IsProgramEndCommand(c.line), c.end);
  }
}

// The lines a halted job's machine takes: only M5 and M9, each word of the
// line one of them. Any other word of value 5 or 9 moves or changes a mode.
TEST(CncStreamingPolicy, OutputOffLines) {
  struct Case {
    const char* line;
    bool off;
  } cases[] = {
      {"M5", true},       {"m9", true},       {"M5 M9", true}, {"M05", true},    {"M5.0", true},
      {"M9 (off)", true}, {"X5", false},      {"Y9", false},   {"Z5", false},    {"G5", false},
      {"S5", false},      {"F9", false},      {"P5", false},   {"M5 X5", false}, {"X5 M5", false},
      {"M3", false},      {"M8", false},      {"M59", false},  {"M5.5", false},  {"", false},
      {"(M5)", false},    {"$J=X5F9", false}, {"G9", false},   {"T5", false},    {"N5 M5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CncStreamingPolicy::IsOutputOffLine(c.line), c.off);
  }
}

TEST(CncStreamingPolicy, StreamableLines) {
  struct Case {
    std::string line;
    bool streamable;
  } cases[] = {
      {"G1 X1\n", true},
      {"G1\tX1", true},
      {"$X\n", true},
      {"", true},
      {"G1 X1?\n", false},     // status request inside a line
      {"G1 X1!\n", false},     // feed hold
      {"G1 X1~\n", false},     // cycle start
      {"G1 \x18X1\n", false},  // soft reset
      {"G1 X1\n\n", false},    // second line inside
      {"G1\rX1\n", false},
      {"G1 X1\x7f\n", false},
      {std::string("G1 X\x85\n"), false},  // jog cancel
      {std::string("G1 X1 \xc3\xa9\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CncStreamingPolicy::IsStreamableLine(c.line), c.streamable);
  }
}

}  // namespace

namespace {

// GRBL 1.1 drops every byte up to the space, "/", "(...)" comments and all
// from ";" before it counts a line against its 79-character buffer.
TEST(GrblLineRules, KeptCharacters) {
  const struct {
    const char* line;
    std::size_t kept;
  } cases[] = {
      {"", 0},
      {"G1 X10 Y20", 8},
      {"G1\tX10 F600\r", 9},
      {"G1 X1 (to the (corner) Y2", 6},
      {"G1 X1 (never closed Y2", 4},
      {"G1 X1 ; Y2 (x)", 4},
      {"/G1 X1", 4},
      {"%", 1},
      {"g1 x1", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(GrblLineRules::KeptCharacters(c.line), c.kept);
  }
}

TEST(GrblLineRules, ErrorMeanings) {
  EXPECT_EQ(GrblLineRules::ErrorMeaning("error:11"),
            "Max characters per line exceeded; the line was not executed");
  EXPECT_EQ(GrblLineRules::ErrorMeaning("error:20"), "Unsupported or invalid G-code command");
  EXPECT_EQ(GrblLineRules::ErrorMeaning("error:1"), "A G-code word has no letter");
  EXPECT_EQ(GrblLineRules::ErrorMeaning("error:38"), "Tool number above the supported maximum");
  for (const char* unknown :
       {"error:0", "error:18", "error:39", "error:", "error:2x", "error:011", "ok", "ALARM:1"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(GrblLineRules::ErrorMeaning(unknown), "");
  }
}

}  // namespace
