#include "gcode/checkpoint_resume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "gcode/fingerprint.h"
#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using testing::refusal;
using Lines = std::vector<std::string>;

// A complete report with spindle off (M5), coolant off (M9), tool 0, feed 0 and speed 0; most
// cases start from it.
constexpr const char* kReport = "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]";
// Many different context faults share this one text, so those cases can only tell them apart by
// what they changed.
constexpr const char* kMismatch = "Explicit checkpoint restore context is incomplete or mismatched";

const Lines kJob{"G21", "G90", "G1 X1 F800", "G1 X2", "G1 X3", "G1 X4"};

Checkpoint capture(const std::string& report, const Lines& lines = kJob,
                   std::optional<int> tool = std::nullopt) {
  // Work {1, 2, 3} and machine {11, 12, 13} give a recorded offset of machine minus work, {10, 10,
  // 10}; no auxiliary axes are recorded.
  return checkpoint_from_boundary(lines, 3, "router-1", {1, 2, 3}, {11, 12, 13}, report, {}, tool);
}

// A live context that matches `checkpoint` exactly.
RestoreContext live_for(const Checkpoint& checkpoint) {
  // Copies the identity, frame and positions so the offset and auxiliary checks compare equal
  // values.
  RestoreContext live;
  live.job = checkpoint.job;
  live.device = checkpoint.device;
  live.frame = checkpoint.frame;
  live.work = checkpoint.work;
  live.machine = checkpoint.machine;
  live.aux = checkpoint.aux;
  // The live tool stays empty for tool 0 with no confirmation, so setting the checkpoint's tool to
  // 3 alone leads to kMismatch.
  if (checkpoint.tool != 0 || checkpoint.confirm_tool) live.tool = checkpoint.tool;
  // All three flags start true; the refusal cases clear one at a time.
  live.drained = live.reference_confirmed = live.fresh = true;
  return live;
}

std::string with_words(const std::string& words) {
  return "[GC:" + words + "]";
}

// The fingerprint covers the job joined with a newline after every line, including the last.
TEST(CheckpointFromBoundary, RecordFromModalReport) {
  const Checkpoint c = capture(kReport);
  EXPECT_EQ(c.job, fingerprint_job("G21\nG90\nG1 X1 F800\nG1 X2\nG1 X3\nG1 X4\n"));
  EXPECT_EQ(c.device, "router-1");
  EXPECT_EQ(c.next, 3u);
  EXPECT_EQ(c.total, 6u);
  EXPECT_EQ(c.frame, "G54");
  EXPECT_EQ(c.motion, "G0");
  EXPECT_FALSE(c.spindle);
  // M5 turns the spindle off, yet the direction still reads clockwise.
  EXPECT_TRUE(c.clockwise);
  EXPECT_EQ(c.offset, (std::array<double, 3>{10, 10, 10}));
  EXPECT_EQ(c.tool, 0);
  EXPECT_TRUE(c.stable);
  EXPECT_FALSE(c.confirm_tool);
}

// G00 reads as G0, and F+100 and F1e2 both give feed 100, so signs, leading zeros and exponents
// are accepted.
TEST(CheckpointFromBoundary, ModalTable) {
  const struct {
    std::string words;
    std::function<void(const Checkpoint&)> check;
  } cases[] = {
      {"G1 G54 G17 G21 G90 G94 M3 M8 T0 F800 S12000",
       [](const Checkpoint& c) {
         EXPECT_TRUE(c.spindle);
         EXPECT_TRUE(c.clockwise);
         EXPECT_TRUE(c.coolant);
         EXPECT_FALSE(c.mist);
         EXPECT_EQ(c.motion, "G1");
         EXPECT_EQ(c.feed, 800);
         EXPECT_EQ(c.speed, 12000);
       }},
      {"G0 G59 G17 G21 G90 G94 M4 M7 M8 T0 F0 S0",
       [](const Checkpoint& c) {
         EXPECT_TRUE(c.spindle);
         EXPECT_FALSE(c.clockwise);
         EXPECT_TRUE(c.mist);
         EXPECT_TRUE(c.coolant);
         EXPECT_EQ(c.frame, "G59");
       }},
      {"G00 G54 G17 G21 G90 G94 M5 M9 T0 F+100 S0",
       [](const Checkpoint& c) {
         EXPECT_EQ(c.motion, "G0");
         EXPECT_EQ(c.feed, 100);
       }},
      {"G0\tG54  G17 G21 G90 G94 M5 M9 T0.0 F1e2 S0", [](const Checkpoint& c) { EXPECT_EQ(c.feed, 100); }},
  };
  // The trace names the report words in any failure of the shared check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    c.check(capture(with_words(c.words)));
  }
}

// Each malformed report must give exactly the listed text; the 33-word report is refused before
// any word is parsed.
TEST(CheckpointFromBoundary, ReportRefusals) {
  const std::string base = "G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0";
  std::string many = base;  // 33 words: refused before any is read
  for (int i = 0; i < 22; ++i) many += " Q";
  const struct {
    std::string report;
    std::string message;
  } cases[] = {
      {"[GC:]", "Expected one fresh complete [GC:] report"},
      {with_words(base) + "\r", "Expected one fresh complete [GC:] report"},
      {"GC:" + base + "]", "Expected one fresh complete [GC:] report"},
      {"[GC:" + base, "Expected one fresh complete [GC:] report"},
      {with_words(base + std::string(1, '\0')), "Expected one fresh complete [GC:] report"},
      {with_words(many), "Too many GC modal words"},
      {with_words("G"), "Malformed GC modal word"},
      {with_words("F+"), "Malformed finite GC modal number"},
      {with_words("F++100"), "Repeated GC numeric sign"},
      {with_words("F+-100"), "Repeated GC numeric sign"},
      {with_words("Fx"), "Malformed finite GC modal number"},
      {with_words("F1e10"), "Malformed finite GC modal number"},
      {with_words("Finf"), "Malformed finite GC modal number"},
      {with_words("F1,5"), "Malformed finite GC modal number"},
      {with_words("g0 g54 g17 g21 g90 g94 m5 m9 t0 f0 s0"), "Unknown GC modal word"},
      {with_words("X1"), "Unknown GC modal word"},
      {with_words("F1 F2"), "Duplicate GC modal group/parameter"},
      {with_words("G0 G1"), "Duplicate GC modal group/parameter"},
      {with_words("G54 G55"), "Duplicate GC modal group/parameter"},
      {with_words("M9 M9"), "Duplicate GC modal group/parameter"},
      {with_words("F-1"), "Negative GC feed rate"},
      {with_words("S-1"), "Negative GC spindle speed"},
      {with_words("T-1"), "Invalid GC tool index"},
      {with_words("T1000001"), "Invalid GC tool index"},
      {with_words("T1.5"), "Invalid GC tool index"},
      {with_words("G2"), "Checkpoint does not support this GC coordinate/motion/feed mode"},
      {with_words("G20"), "Checkpoint does not support this GC coordinate/motion/feed mode"},
      {with_words("G91"), "Checkpoint does not support this GC coordinate/motion/feed mode"},
      {with_words("G54.1"), "Checkpoint does not support this GC coordinate/motion/feed mode"},
      {with_words("M6"), "Unsupported M mode in GC snapshot"},
      {with_words("G0 G54 G17 G21 G90 G94 M5 M9 T0 F0"),
       "GC snapshot is incomplete or has incompatible coolant modes"},
      {with_words("G0 G54 G17 G21 G90 G94 M5 T0 F0 S0"),
       "GC snapshot is incomplete or has incompatible coolant modes"},
      {with_words("G0 G54 G17 G21 G90 G94 M5 M7 M9 T0 F0 S0"),
       "GC snapshot is incomplete or has incompatible coolant modes"},
  };
  // A report that parses leaves the message empty, which fails the comparison as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    std::string message;
    try {
      capture(c.report);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
  // The loop compares only text, so this checks that the word-count refusal comes as a
  // std::length_error.
  EXPECT_EQ(refusal<std::length_error>([&] { capture(with_words(many)); }), "Too many GC modal words");
}

// A job whose first line is $KNIFE_REPL=#6 needs a confirmed tool; with none, or with 1000001, the
// same refusal comes.
TEST(CheckpointFromBoundary, JobAndToolRefusals) {
  const Lines knife{"$KNIFE_REPL=#6", "G1 X1", "G1 X2", "G1 X3"};
  EXPECT_EQ(refusal<std::invalid_argument>([&] { capture(kReport, knife); }),
            "Custom KNIFE jobs require actual current-tool confirmation; GC T alone is insufficient");
  EXPECT_EQ(refusal<std::invalid_argument>([&] { capture(kReport, knife, 1000001); }),
            "Custom KNIFE jobs require actual current-tool confirmation; GC T alone is insufficient");
  // With confirmation 6 the tool is taken from it rather than from the report's T0, and the record
  // is marked as needing confirmation.
  const Checkpoint confirmed = capture(kReport, knife, 6);
  EXPECT_EQ(confirmed.tool, 6);
  EXPECT_TRUE(confirmed.confirm_tool);
  // A confirmation that agrees with the report's T1 is accepted; one that differs, 2, is refused.
  EXPECT_EQ(capture(with_words("G0 G54 G17 G21 G90 G94 M5 M9 T1 F0 S0"), kJob, 1).tool, 1);
  EXPECT_EQ(refusal<std::invalid_argument>(
                [&] { capture(with_words("G0 G54 G17 G21 G90 G94 M5 M9 T1 F0 S0"), kJob, 2); }),
            "Confirmed tool differs from fresh firmware GC tool");

  EXPECT_EQ(refusal<std::invalid_argument>([&] { capture(kReport, Lines{}); }),
            "Checkpoint job command count is invalid");
  // A tab inside a line counts as not normalized.
  EXPECT_EQ(refusal<std::invalid_argument>([&] {
              capture(kReport, Lines{"G1\tX1", "G1 X2", "G1 X3"});
            }),
            "Checkpoint job must contain normalized nonempty ASCII command lines");
  EXPECT_EQ(refusal<std::invalid_argument>([&] {
              capture(kReport, Lines{"G1", "", "G2"});
            }),
            "Checkpoint job must contain normalized nonempty ASCII command lines");
  // A 4097-character line is refused along with tabs and empty lines.
  EXPECT_EQ(refusal<std::invalid_argument>([&] {
              capture(kReport, Lines{std::string(4097, 'G'), "G1", "G2"});
            }),
            "Checkpoint job must contain normalized nonempty ASCII command lines");
  EXPECT_EQ(refusal<std::out_of_range>(
                [&] { checkpoint_from_boundary({"G1"}, 2, "router-1", {}, {}, kReport, {}, std::nullopt); }),
            "Checkpoint line lies beyond prepared job");
  // The record's own rules apply through encoding.
  EXPECT_EQ(refusal<std::invalid_argument>(
                [&] { checkpoint_from_boundary(kJob, 1, "", {}, {}, kReport, {}, std::nullopt); }),
            "Invalid checkpoint or missing drained stable-Idle boundary");
  // Positions of 2e9 are refused by the record's own check, as the empty device name above is.
  EXPECT_EQ(refusal<std::invalid_argument>([&] {
              checkpoint_from_boundary(kJob, 1, "r", {2e9, 0, 0}, {2e9, 0, 0}, kReport, {}, std::nullopt);
            }),
            "Invalid checkpoint or missing drained stable-Idle boundary");
}

// Offset here is {10, 10, 10}; the recorded feed 800 carries the descent, and M9 comes before M7
// and M8 so coolant is reset before it is set.
TEST(MakeResumeProgram, GoldenPrograms) {
  // Checkpoint work Z 1, live Z 10, safe Z 5: no lift, a descent from 10 to 1.
  Checkpoint c =
      checkpoint_from_boundary(kJob, 3, "router-1", {10, -2.5, 1}, {20, 7.5, 11},
                               "[GC:G1 G55 G17 G21 G90 G94 M3 M7 M8 T0 F800 S12000]", {}, std::nullopt);
  RestoreContext live = live_for(c);
  // Raising work and machine Z by the same amount keeps the offset, so only the height logic
  // changes.
  live.work[2] = 10;
  live.machine[2] = 20;
  EXPECT_EQ(make_resume_program(c, kJob, live, 5.0),
            (Lines{"G21", "G90", "G0 X10.000000 Y-2.500000", "G55", "G17 G94", "F800.000000", "S12000.000000",
                   "M3", "M9", "M7", "M8", "G1 Z1.000000 F800.000000", "G1", "G1 X2", "G1 X3", "G1 X4"}));
  // Live Z 0.5: the lift to 5 comes first, then the descent from 5 to 1.
  live.work[2] = 0.5;
  // 0.5 plus the offset of 10 gives machine Z 10.5, so the offset check still passes.
  live.machine[2] = 10.5;
  EXPECT_EQ(make_resume_program(c, kJob, live, 5.0),
            (Lines{"G21", "G90", "G0 Z5.000000", "G0 X10.000000 Y-2.500000", "G55", "G17 G94", "F800.000000",
                   "S12000.000000", "M3", "M9", "M7", "M8", "G1 Z1.000000 F800.000000", "G1", "G1 X2",
                   "G1 X3", "G1 X4"}));
  // All three heights equal: neither lift nor descent, and no feed needed.
  const Checkpoint still = capture(kReport);
  // Work Z 3 and safe Z 3 match, so there is no Z move, and with feed 0 no F line is written.
  const Lines program = make_resume_program(still, kJob, live_for(still), 3.0);
  EXPECT_EQ(program, (Lines{"G21", "G90", "G0 X1.000000 Y2.000000", "G54", "G17 G94", "S0.000000", "M5", "M9",
                            "G0", "G1 X2", "G1 X3", "G1 X4"}));
  // 12 lines less the 3 job lines left (6 minus 3) leaves 9 lines of setup.
  EXPECT_EQ(program.size() - (still.total - still.next), 9u);
}

// Each case starts from capture(kReport), a matching context, kJob and safe Z 3, then makes one
// change.
TEST(MakeResumeProgram, Refusals) {
  const Checkpoint c = capture(kReport);
  const struct {
    const char* name;
    std::function<void(Checkpoint&, RestoreContext&, Lines&, double&)> change;
    std::string message;
  } cases[] = {
      {"changed job", [](Checkpoint&, RestoreContext&, Lines& l, double&) { l[5] = "G1 X5"; },
       "Prepared resume job no longer matches saved checkpoint"},
      {"magazine flag differs",
       [](Checkpoint& k, RestoreContext&, Lines&, double&) { k.confirm_tool = true; },
       "Prepared resume job no longer matches saved checkpoint"},
      {"invalid record", [](Checkpoint& k, RestoreContext&, Lines&, double&) { k.stable = false; },
       "Invalid checkpoint or missing drained stable-Idle boundary"},
      {"not drained", [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.drained = false; }, kMismatch},
      {"reference unconfirmed",
       [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.reference_confirmed = false; }, kMismatch},
      {"stale", [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.fresh = false; }, kMismatch},
      {"other device", [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.device = "router-2"; },
       kMismatch},
      {"other job", [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.job = std::string(64, '0'); },
       kMismatch},
      {"other frame", [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.frame = "G55"; }, kMismatch},
      {"nothing left", [](Checkpoint& k, RestoreContext&, Lines&, double&) { k.next = k.total; }, kMismatch},
      {"aux count", [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.aux = {1}; }, kMismatch},
      {"unconfirmed tool", [](Checkpoint& k, RestoreContext&, Lines&, double&) { k.tool = 3; }, kMismatch},
      {"nan live position", [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.work[0] = NAN; },
       kMismatch},
      {"infinite safe z", [](Checkpoint&, RestoreContext&, Lines&, double& z) { z = INFINITY; }, kMismatch},
      {"offset moved 0.02", [](Checkpoint&, RestoreContext& r, Lines&, double&) { r.machine[1] += 0.02; },
       "Machine/work frame changed since checkpoint; restore is forbidden"},
      {"no feed for descent",
       [](Checkpoint&, RestoreContext& r, Lines&, double& z) { r.work[2] = 8, r.machine[2] = 18, z = 8; },
       "Recorded positive feed is required for controlled checkpoint descent"},
      {"no speed for spindle", [](Checkpoint& k, RestoreContext&, Lines&, double&) { k.spindle = true; },
       "Recorded positive spindle speed is required for restart"},
  };
  // Copies are made per case so no change leaks into the next one.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Checkpoint checkpoint = c;
    RestoreContext live = live_for(c);
    Lines lines = kJob;
    double safe_z = 3.0;
    // The change runs before the call, so the message shows which check caught it.
    test.change(checkpoint, live, lines, safe_z);
    EXPECT_EQ(refusal<std::invalid_argument>([&] { make_resume_program(checkpoint, lines, live, safe_z); }),
              test.message);
  }
  // A checkpoint at the end of its job can be captured but never resumed.
  const Checkpoint at_end =
      checkpoint_from_boundary(kJob, 6, "router-1", {1, 2, 3}, {11, 12, 13}, kReport, {}, std::nullopt);
  // next equals total here: capture accepts it, but make_resume_program refuses it with kMismatch.
  EXPECT_EQ(refusal<std::invalid_argument>([&] { make_resume_program(at_end, kJob, live_for(at_end), 3.0); }),
            kMismatch);
}

TEST(SafeRestoreCommands, ToolsAndAuxiliaryAxes) {
  const Lines knife{"$KNIFE_REPL=#6", "G1 X1", "G1 X2"};
  const Checkpoint c =
      checkpoint_from_boundary(knife, 1, "router-1", {1, 2, 3}, {11, 12, 13}, kReport, {7.5}, 6);
  RestoreContext live = live_for(c);
  // Only units, absolute mode and the XY rapid come back; no modal or job lines.
  EXPECT_EQ(safe_restore_commands(c, live, 3.0, 0.01), (Lines{"G21", "G90", "G0 X1.000000 Y2.000000"}));
  // A confirmed checkpoint needs a live tool, and it must be 6.
  live.tool.reset();
  EXPECT_EQ(refusal<std::invalid_argument>([&] { safe_restore_commands(c, live, 3.0, 0.01); }), kMismatch);
  live.tool = 5;
  EXPECT_EQ(refusal<std::invalid_argument>([&] { safe_restore_commands(c, live, 3.0, 0.01); }), kMismatch);
  live.tool = 6;
  // 7.52 is 0.02 from 7.5, past the 0.01 tolerance.
  live.aux = {7.52};
  EXPECT_EQ(refusal<std::invalid_argument>([&] { safe_restore_commands(c, live, 3.0, 0.01); }),
            "Auxiliary machine axis changed since checkpoint; restore is forbidden");
  live.aux = {7.52};
  // The same 0.02 drift lies within a tolerance of 0.05.
  EXPECT_NO_THROW(safe_restore_commands(c, live, 3.0, 0.05));
  // A zero tolerance is refused as a context mismatch, not as a drift.
  EXPECT_EQ(refusal<std::invalid_argument>([&] { safe_restore_commands(c, live, 3.0, 0.0); }), kMismatch);
  const Lines resumed = make_resume_program(c, knife, live_for(c), 3.0);
  EXPECT_EQ(Lines(resumed.end() - 2, resumed.end()), (Lines{"G1 X1", "G1 X2"}));
}

}  // namespace
}  // namespace plintera::driver
