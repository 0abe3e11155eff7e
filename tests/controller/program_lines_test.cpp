/*
 * Checks the store of program lines the controller streams from. Replies survive status changes.
 * Records number lines from 1 and carry cumulative time estimates. A job reset clears only
 * statuses and replies. Expanding a program line by line through a callback yields the same
 * preview segments as expanding the whole vector.
 */
#include "controller/program_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/gcode_preview.h"

namespace {

// Appends in order, so index i holds texts[i], and an empty text still takes its own slot.
ProgramLines Lines(const std::vector<std::string>& texts) {
  ProgramLines lines;
  for (const auto& text : texts) lines.Append(text);
  return lines;
}

// Each reply reads back exactly as it was set, whatever the line's status,
// and setting another reply replaces it.
TEST(ProgramLines, RepliesReadBackExactly) {
  ProgramLines lines = Lines({"G0 X1", "G1 X2 F100", "M5"});
  // "ok" appears twice, and empty and multi-line replies are included, so setting the same reply
  // again, replacing it with an empty one and keeping embedded line feeds are all exercised.
  for (const std::string reply : {"ok", "", "error:9", "[MSG:Pgm End]\nok", "ok\n", "ok", "x"}) {
    SCOPED_TRACE(reply);
    lines.SetResponse(1, reply);
    lines.SetStatus(1, ProgramLines::Status::kError);
    EXPECT_EQ(lines.Response(1), reply);
    lines.SetStatus(1, ProgramLines::Status::kProcessed);
    EXPECT_EQ(lines.Response(1), reply);
    EXPECT_EQ(lines.Response(0), "");
    EXPECT_EQ(lines.Response(2), "");
  }
}

// The records callers get: numbered from 1, text, status name, reply and the
// cumulative estimate; a new job start resets statuses and replies only.
TEST(ProgramLines, RecordsAndJobReset) {
  ProgramLines lines = Lines({"G21", "G1 X10 F600", "", "G1 X20"});
  // G21 costs nothing. G1 X10 F600 moves 10 mm at 600 mm/min, which is 1 s. The empty line adds
  // nothing. G1 X20 keeps the feed of 600 for 10 more mm, another 1 s, for 2 s in all.
  EXPECT_DOUBLE_EQ(EstimateProgramSeconds(lines), 2.0);
  lines.SetStatus(0, ProgramLines::Status::kProcessed);
  lines.SetResponse(0, "ok");
  lines.SetStatus(1, ProgramLines::Status::kSent);
  lines.SetStatus(3, ProgramLines::Status::kError);
  lines.SetResponse(3, "error:20");

  const std::vector<GCodeCommand> records = lines.Records();
  ASSERT_EQ(records.size(), 4u);
  const struct {
    const char* command;
    const char* status;
    const char* response;
    double estimate;
  } expected[] = {{"G21", "Processed", "ok", 0.0},
                  {"G1 X10 F600", "Sent", "", 1.0},
                  {"", "Pending", "", 1.0},
                  {"G1 X20", "Error", "error:20", 2.0}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    // Record numbers are one-based while the store's indices are zero-based.
    EXPECT_EQ(records[i].line, static_cast<int>(i + 1));
    EXPECT_EQ(records[i].command, expected[i].command);
    EXPECT_EQ(records[i].status, expected[i].status);
    EXPECT_EQ(records[i].response, expected[i].response);
    EXPECT_NEAR(records[i].estimated_seconds, expected[i].estimate, 1e-9);
  }

  // Text and estimates must outlive this reset, as checked just after; only clear empties the
  // store.
  lines.ResetStatuses();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines.GetStatus(i), ProgramLines::Status::kPending);
    EXPECT_EQ(lines.Response(i), "");
  }
  EXPECT_EQ(lines.Text(1), "G1 X10 F600");
  EXPECT_NEAR(lines.Estimate(3), 2.0, 1e-9);
  lines.clear();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lines.Records().size(), 0u);
}

// Expanding each motion as it is read gives exactly the segments of the
// whole-program expansion: arcs, splines, rotary moves and several motions
// on one line included.
TEST(ProgramLines, StreamedPreviewMatchesWholeProgram) {
  const std::vector<std::string> program = {"G21 G90 G17",
                                            "G0 X10 Y10",
                                            "G1 X20 Y15 F800",
                                            "G2 X30 Y15 I5 J0",
                                            "G3 X20 Y15 R5 P2",
                                            "G18 G2 X25 Z5 I2 K2",
                                            "G17",
                                            "G5 X40 Y20 I3 J4 P-2 Q1",
                                            "G5 X50 Y25 P1 Q1",
                                            "G5.1 X55 Y20 I2 J-3",
                                            "G1 A45 X60",
                                            "G0 A0",
                                            "G91 G1 X1 G1 Y1",
                                            "G90 X0 Y0 A720 F300",
                                            "M5"};
  preview::GcodeViewParse whole;
  whole.reset();
  whole.updateFromCommands(program, 0.1, false);
  preview::GcodeViewParse streamed;
  streamed.reset();
  // The streamed pass fetches each line by index through the callback, with the same tolerance and
  // flag as the whole pass.
  streamed.updateFromLines(
      program.size(), [&](std::size_t i) { return std::string_view(program[i]); }, 0.1, false);
  // G21, G17 and M5 yield no segment, so more segments than lines shows the arcs and splines were
  // split up.
  ASSERT_GT(whole.segments().size(), program.size());
  ASSERT_EQ(streamed.segments().size(), whole.segments().size());
  for (std::size_t i = 0; i < whole.segments().size(); ++i) {
    const auto& a = whole.segments()[i];
    const auto& b = streamed.segments()[i];
    // Each segment must match in start, end, source line, feed and rapid flag; the first mismatch
    // ends the test.
    ASSERT_TRUE(a.start == b.start && a.end == b.end && a.line == b.line && a.feed == b.feed &&
                a.rapid == b.rapid)
        << "segment " << i;
  }
}

}  // namespace
