/*
 * Tests for merging several analysed G-code files into one batch program. `analyze` turns a file's
 * text into a File with bounds, rows and issues. `merge` takes a Project of such files, a batch id
 * and a JSON options object. Its Result holds G-code with a header, one BEGIN/END block per item
 * wrapped in spindle stop, absolute mode and a safe-Z lift, then a footer and a Bounds line.
 * Errors and warnings come back as arrays of issue objects carrying a code, and any error leaves
 * the text empty; placements report each item's order and offsets.
 */
#include "gateway/batch_merge.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace plintera::driver::batch {
namespace {

using nlohmann::json;

// Builds a File straight from G-code text; with no name given the name is the id plus ".nc", which
// the BEGIN ITEM lines then show as file=.
File file(const std::string& id, const std::string& text, const std::string& name = "") {
  return analyze(id, name.empty() ? id + ".nc" : name, text, 0, 0);
}

// A file whose moves span the box (x0, y0)-(x1, y1).
File box_file(const std::string& id, double x0, double y0, double x1, double y1,
              const std::string& extra = "") {
  // The rapid to the first corner and the feed to the second make the file's box exactly those two
  // corners; `extra` goes before both moves.
  return file(id, extra + "G0 X" + format(x0, 3) + " Y" + format(y0, 3) + "\nG1 X" + format(x1, 3) + " Y" +
                      format(y1, 3) + "\n");
}

// Keeps only each issue's code, in order, so tests compare what was reported without the messages.
std::vector<std::string> codes(const json& issues) {
  std::vector<std::string> out;
  for (const auto& entry : issues) out.push_back(entry["code"]);
  return out;
}

// File a carries its own units, absolute mode and program end, while b has only moves; the
// expected text shows those extra lines are not copied into the item blocks.
Project example_project() {
  return Project{{file("a", "G21\nG90\nG0 X0 Y0\nG1 X10 Y10 F500\nM30\n", "a.nc"),
                  file("b", "G0 X20 Y0\nG1 X30 Y10\n", "b.nc")}};
}

TEST(BatchMerge, KeepModeExampleByteForByte) {
  const Result result = merge(example_project(), "b1", json::object());
  EXPECT_EQ(result.errors, json::array());
  EXPECT_EQ(result.warnings, json::array());
  // Four rows: the two moves of each file, the only lines copied into the merged body.
  EXPECT_EQ(result.rows, 4);
  EXPECT_EQ(result.gcode,
            "; driver generated batch merged G-code\n"
            "; batchId: b1\n"
            "; mode: KEEP_ORIGINAL_COORDS\n"
            "G21\nG90\nG17\nG94\n"
            "\n"
            "; BEGIN ITEM a file=a.nc mode=KEEP_ORIGINAL_COORDS offsetX=0.000000 offsetY=0.000000\n"
            "M5\nG90\nG0 Z5.000000\n"
            "G0 X0 Y0\nG1 X10 Y10 F500\n"
            "M5\nG90\nG0 Z5.000000\n"
            "; END ITEM a\n"
            "\n"
            "; BEGIN ITEM b file=b.nc mode=KEEP_ORIGINAL_COORDS offsetX=0.000000 offsetY=0.000000\n"
            "M5\nG90\nG0 Z5.000000\n"
            "G0 X20 Y0\nG1 X30 Y10\n"
            "M5\nG90\nG0 Z5.000000\n"
            "; END ITEM b\n"
            "\n"
            "M5\nM2\n"
            "; Bounds: 0.000000 0.000000 30.000000 10.000000\n");
  // Without requested items each project file takes the next order from 1, and the offsets stay
  // null since none were asked for.
  EXPECT_EQ(result.placements.dump(), R"([{"fileId":"a","offsetX":null,"offsetY":null,"order":1},)"
                                      R"({"fileId":"b","offsetX":null,"offsetY":null,"order":2}])");
  // The merged program is itself a valid batch file declaring its box.
  const File again = analyze("m", "m", result.gcode, 0, 0);
  EXPECT_EQ(again.errors, json::array());
  EXPECT_EQ(again.bounds.max_x, 30);
}

// b's box starts at X 20; laid out on the board it starts at X 10, right after a. Its offset is
// therefore 10 - 20 = -10, its moves read X10 and X20, and the Bounds line ends at 20 instead of
// 30.
TEST(BatchMerge, ApplyModeExampleByteForByte) {
  const Result result =
      merge(example_project(), "b1",
            json{{"mode", "APPLY_CLIENT_OFFSET"}, {"boardWidth", 100}, {"boardHeight", 100}});
  EXPECT_EQ(result.errors, json::array());
  EXPECT_EQ(result.rows, 4);
  EXPECT_EQ(result.gcode,
            "; driver generated batch merged G-code\n"
            "; batchId: b1\n"
            "; mode: APPLY_CLIENT_OFFSET\n"
            "G21\nG90\nG17\nG94\n"
            "\n"
            "; BEGIN ITEM a file=a.nc mode=APPLY_CLIENT_OFFSET offsetX=0.000000 offsetY=0.000000\n"
            "M5\nG90\nG0 Z5.000000\n"
            "G0 X0 Y0\nG1 X10 Y10 F500\n"
            "M5\nG90\nG0 Z5.000000\n"
            "; END ITEM a\n"
            "\n"
            "; BEGIN ITEM b file=b.nc mode=APPLY_CLIENT_OFFSET offsetX=-10.000000 offsetY=0.000000\n"
            "M5\nG90\nG0 Z5.000000\n"
            "G0 X10 Y0\nG1 X20 Y10\n"
            "M5\nG90\nG0 Z5.000000\n"
            "; END ITEM b\n"
            "\n"
            "M5\nM2\n"
            "; Bounds: 0.000000 0.000000 20.000000 10.000000\n");
  EXPECT_EQ(result.placements[1]["offsetX"], -10.0);
  // The offset is stored as a floating JSON number even when whole, so a client sees -10.0, not
  // -10.
  EXPECT_TRUE(result.placements[1]["offsetX"].is_number_float());
}

// Only a non-empty string naming no known mode throws; blank strings, non-string modes and an
// options value that is not an object all merge without errors.
TEST(BatchMerge, ModeOption) {
  try {
    merge(example_project(), "b", json{{"mode", "keep"}});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid batch merge mode");
  }
  EXPECT_EQ(merge(example_project(), "b", json{{"mode", "  "}}).errors, json::array());
  EXPECT_EQ(merge(example_project(), "b", json{{"mode", 3}}).errors, json::array());
  EXPECT_EQ(merge(example_project(), "b", json::array()).errors, json::array());
}

TEST(BatchMerge, ItemNormalisation) {
  const Project project{{box_file("a", 0, 0, 1, 1), box_file("b", 5, 5, 6, 6), box_file("c", 9, 9, 10, 10)}};
  struct Case {
    std::string name;
    json items;
    std::string placements;
    std::vector<std::string> errors;
  };
  // Items without a non-blank string fileId are dropped, and with none left the project's files
  // are used. An item without order takes its 1-based position, and equal orders keep request
  // order. A numeric order is cut toward zero (2.9 to 2, -1.5 to -1), but one out of range (1e12)
  // falls back to its position, 3. A string start coordinate becomes null. A fileId is matched as
  // written, so " a" is not a.
  const Case cases[] = {
      {"no usable file id",
       json::array({json{{"order", 1}}, json{{"fileId", "  "}}, json{{"fileId", 3}}, 5}),
       R"([{"fileId":"a","offsetX":null,"offsetY":null,"order":1},{"fileId":"b","offsetX":null,"offsetY":null,"order":2},)"
       R"({"fileId":"c","offsetX":null,"offsetY":null,"order":3}])",
       {}},
      {"order counts appended items",
       json::array({json{{"fileId", "a"}, {"order", 2}}, json{{"fileId", "b"}}}),
       R"([{"fileId":"a","offsetX":null,"offsetY":null,"order":2,"startX":null,"startY":null},)"
       R"({"fileId":"b","offsetX":null,"offsetY":null,"order":2,"startX":null,"startY":null}])",
       {"DUPLICATE_ORDER"}},
      {"stable sort",
       json::array({json{{"fileId", "b"}, {"order", 1}}, json{{"fileId", "a"}, {"order", 1}}}),
       R"([{"fileId":"b","offsetX":null,"offsetY":null,"order":1,"startX":null,"startY":null},)"
       R"({"fileId":"a","offsetX":null,"offsetY":null,"order":1,"startX":null,"startY":null}])",
       {"DUPLICATE_ORDER"}},
      {"truncation and range",
       json::array({json{{"fileId", "a"}, {"order", 2.9}}, json{{"fileId", "b"}, {"order", -1.5}},
                    json{{"fileId", "c"}, {"order", 1e12}, {"offsetX", 1.5}, {"startY", "3"}}}),
       R"([{"fileId":"b","offsetX":null,"offsetY":null,"order":-1,"startX":null,"startY":null},)"
       R"({"fileId":"a","offsetX":null,"offsetY":null,"order":2,"startX":null,"startY":null},)"
       R"({"fileId":"c","offsetX":1.5,"offsetY":null,"order":3,"startX":null,"startY":null}])",
       {}},
      {"duplicates and missing files",
       json::array(
           {json{{"fileId", "a"}}, json{{"fileId", "a"}}, json{{"fileId", "zz"}}, json{{"fileId", " a"}}}),
       R"([{"fileId":"a","offsetX":null,"offsetY":null,"order":1,"startX":null,"startY":null},)"
       R"({"fileId":"a","offsetX":null,"offsetY":null,"order":2,"startX":null,"startY":null},)"
       R"({"fileId":"zz","offsetX":null,"offsetY":null,"order":3,"startX":null,"startY":null},)"
       R"({"fileId":" a","offsetX":null,"offsetY":null,"order":4,"startX":null,"startY":null}])",
       {"DUPLICATE_FILE", "FILE_NOT_FOUND", "FILE_NOT_FOUND"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = merge(project, "b", json{{"items", c.items}});
    EXPECT_EQ(result.placements.dump(), c.placements);
    EXPECT_EQ(codes(result.errors), c.errors);
    // Any error empties the text and sets rows to 0; cases with no errors still write it.
    EXPECT_EQ(result.gcode.empty(), !c.errors.empty());
    if (!c.errors.empty()) {
      EXPECT_EQ(result.rows, 0);
    }
  }
}

// The second naming of a gets one DUPLICATE_FILE and no box, so no overlap check pairs it with the
// first.
TEST(BatchMerge, DuplicateItemGetsNoBoxAndIsRefusedOnce) {
  const Project project{{box_file("a", 0, 0, 10, 10)}};
  const Result result =
      merge(project, "b", json{{"items", json::array({json{{"fileId", "a"}}, json{{"fileId", "a"}}})}});
  EXPECT_EQ(codes(result.errors), (std::vector<std::string>{"DUPLICATE_FILE"}));
  // No overlap of the file with itself.
  EXPECT_EQ(result.warnings, json::array());
}

TEST(BatchMerge, BatchChecks) {
  struct Case {
    std::string name;
    json options;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  };
  // A board object replaces boardWidth and boardHeight as a whole, so a width missing there is not
  // taken from the top level. In apply mode a top-level offsetX or the layout object's offsets
  // give the spacing, which must not be negative. A bad board width is an error and still warns
  // that the files lie outside the board. In keep mode, a board smaller than the files or
  // overlapping files only warn.
  const Case cases[] = {
      {"negative safe Z", json{{"safeZ", -1}}, {"INVALID_SAFE_Z"}, {}},
      {"safe Z string is the default", json{{"safeZ", "7"}}, {}, {}},
      {"board width zero",
       json{{"boardWidth", 0}, {"boardHeight", 100}},
       {"INVALID_BOARD_WIDTH"},
       {"OUT_OF_BOARD_BOUNDS"}},
      {"board height negative",
       json{{"boardWidth", 100}, {"boardHeight", -1}},
       {"INVALID_BOARD_HEIGHT"},
       {"OUT_OF_BOARD_BOUNDS"}},
      {"apply without board", json{{"mode", "APPLY_CLIENT_OFFSET"}}, {"BOARD_REQUIRED"}, {}},
      {"board object replaces both",
       json{{"mode", "APPLY_CLIENT_OFFSET"}, {"board", json{{"width", 100}}}, {"boardHeight", 50}},
       {"BOARD_REQUIRED"},
       {}},
      {"negative spacing",
       json{{"mode", "APPLY_CLIENT_OFFSET"}, {"boardWidth", 100}, {"boardHeight", 100}, {"offsetX", -1}},
       {"INVALID_LAYOUT_SPACING"},
       {}},
      {"layout object spacing",
       json{{"mode", "APPLY_CLIENT_OFFSET"},
            {"boardWidth", 100},
            {"boardHeight", 100},
            {"offsetX", 1},
            {"layout", json{{"offsetY", -2}}}},
       {"INVALID_LAYOUT_SPACING"},
       {}},
      {"no usable area",
       json{{"mode", "APPLY_CLIENT_OFFSET"}, {"board", json{{"width", 0}, {"height", 10}}}},
       {"INVALID_LAYOUT_AREA", "INVALID_BOARD_WIDTH"},
       {"OUT_OF_BOARD_BOUNDS"}},
      {"keep mode beyond the board",
       json{{"boardWidth", 20}, {"boardHeight", 20}},
       {},
       {"OUT_OF_BOARD_BOUNDS"}},
      {"keep mode overlapping",
       json{{"items", json::array({json{{"fileId", "a"}}, json{{"fileId", "a2"}}})}},
       {},
       {"ITEMS_OVERLAP"}},
  };
  const Project project{
      {box_file("a", 0, 0, 10, 10), box_file("b", 10, 0, 30, 10), box_file("a2", 5, 5, 15, 15)}};
  // a ends and b starts at X 10, yet the cases run on these two raise no ITEMS_OVERLAP, so boxes
  // that only share an edge do not count as overlapping.
  const Project two{{project.files[0], project.files[1]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the overlapping case names a2, which exists only in the three-file project.
    const Result result = merge(c.name == "keep mode overlapping" ? project : two, "b", c.options);
    EXPECT_EQ(codes(result.errors), c.errors);
    EXPECT_EQ(codes(result.warnings), c.warnings);
    EXPECT_EQ(result.gcode.empty(), !c.errors.empty());
  }
  // An empty project with no requested items yields the single NO_ITEMS error with a null fileId.
  EXPECT_EQ(merge(Project{}, "b", json::object()).errors,
            json::array({issue(nullptr, "NO_ITEMS", "No batch G-code items to merge.")}));
  const Result overlapping =
      merge(project, "b", json{{"items", json::array({json{{"fileId", "a"}}, json{{"fileId", "a2"}}})}});
  EXPECT_EQ(overlapping.warnings[0]["message"], "a and a2 bounds overlap.");
  EXPECT_TRUE(overlapping.warnings[0]["fileId"].is_null());
  // A 20 by 20 board only warns that b reaches X 30, so the text is written and its lifts use the
  // chosen safe Z.
  const Result board = merge(two, "b", json{{"safeZ", 2.5}, {"boardWidth", 20}, {"boardHeight", 20}});
  EXPECT_NE(board.gcode.find("\nG0 Z2.500000\n"), std::string::npos);
}

// Each box is 60 by 40 on a 100 by 100 board. Two do not fit side by side (120 > 100), so each
// starts a new row at Y 0, 40 and 80. The third would end at Y 120, past the board, and is
// refused, though its placement still shows the offset tried.
TEST(BatchMerge, ApplyLayoutFillsRowsAndReportsWhatDoesNotFit) {
  Project project;
  for (const char* id : {"a", "b", "c"}) project.files.push_back(box_file(id, 0, 0, 60, 40));
  const Result result =
      merge(project, "b", json{{"mode", "APPLY_CLIENT_OFFSET"}, {"boardWidth", 100}, {"boardHeight", 100}});
  EXPECT_EQ(codes(result.errors), (std::vector<std::string>{"LAYOUT_NO_SPACE"}));
  EXPECT_EQ(result.errors[0]["fileId"], "c");
  std::vector<std::pair<double, double>> offsets;
  for (const auto& placement : result.placements)
    offsets.emplace_back(placement["offsetX"], placement["offsetY"]);
  EXPECT_EQ(offsets, (std::vector<std::pair<double, double>>{{0, 0}, {0, 40}, {0, 80}}));

  // w is 150 wide on a 100-wide board and is refused as too wide; t, 150 tall, still fits in the
  // 200 height.
  Project wide{{box_file("w", 0, 0, 150, 10), box_file("t", 0, 0, 10, 150)}};
  const Result too_big = merge(wide, "b",
                               json{{"mode", "APPLY_CLIENT_OFFSET"},
                                    {"boardWidth", 100},
                                    {"boardHeight", 200},
                                    {"layout", json{{"offsetX", 5}, {"offsetY", 5}}}});
  EXPECT_EQ(codes(too_big.errors), (std::vector<std::string>{"ITEM_TOO_WIDE"}));
  EXPECT_EQ(too_big.placements[1]["offsetY"], 15.0);  // new row below the wide item, spacing 5
}

TEST(BatchMerge, RelativeFilesAndStartPositions) {
  // r works in relative mode (G91), so its box, 0 to 10 by 0 to 5, is measured from wherever it
  // starts.
  const File relative = file("r", "G91\nG1 X5 Y5\nG1 X5\n");
  const File absolute = box_file("a", 0, 0, 10, 10);
  {
    const Result result = merge(Project{{absolute, relative}}, "b", json::object());
    // Keep mode cannot place a relative file, so the whole merge switches to APPLY_CLIENT_OFFSET
    // and reports it on r.
    EXPECT_EQ(codes(result.warnings), (std::vector<std::string>{"AUTO_LAYOUT_FOR_RELATIVE_ORIGIN"}));
    EXPECT_EQ(result.warnings[0]["fileId"], "r");
    EXPECT_EQ(result.errors, json::array());
    // In r's block an absolute rapid moves to its start before its own text, and after that text
    // G90 restores absolute mode for the lift and the next item.
    EXPECT_NE(result.gcode.find("; mode: APPLY_CLIENT_OFFSET\n"), std::string::npos);
    // One row with a gap of 10: the relative file starts at X 20.
    EXPECT_NE(result.gcode.find(
                  "; BEGIN ITEM r file=r.nc mode=APPLY_CLIENT_OFFSET offsetX=20.000000 offsetY=0.000000\n"
                  "M5\nG90\nG0 Z5.000000\nG0 X20.000000000 Y0.000000000\nG91\nG1 X5 Y5\nG1 X5\nM5\nG90\n"),
              std::string::npos);
    // r's box, shifted by 20, ends at X 30.
    EXPECT_EQ(result.bounds.max_x, 30);
  }
  {
    // A start needs both coordinates; startX alone is refused and nothing is written.
    const Result result = merge(Project{{relative}}, "b",
                                json{{"items", json::array({json{{"fileId", "r"}, {"startX", 50}}})}});
    EXPECT_EQ(codes(result.errors), (std::vector<std::string>{"START_POSITION_REQUIRED"}));
    EXPECT_TRUE(result.gcode.empty());
  }
  {
    // With both given, the file starts there and needs no automatic layout, so there is no
    // warning; its box of 0..10 by 0..5 becomes 50..60 by 20..25.
    const Result result =
        merge(Project{{relative}}, "b",
              json{{"items", json::array({json{{"fileId", "r"}, {"startX", 50}, {"startY", 20}}})}});
    EXPECT_EQ(result.errors, json::array());
    EXPECT_EQ(result.warnings, json::array());
    EXPECT_NE(result.gcode.find("\nG0 X50.000000000 Y20.000000000\nG91\n"), std::string::npos);
    EXPECT_EQ(result.bounds.min_x, 50);
    EXPECT_EQ(result.bounds.max_x, 60);
    EXPECT_EQ(result.bounds.max_y, 25);
  }
  {
    // From a huge start the path leaves the range of a double: no box, no text.
    const File far = file("r", "G91\nG1 X1" + std::string(308, '0') + " Y1\n");
    // On its own the file's box fits in a double; only adding the start of 1e308 leaves the range.
    ASSERT_TRUE(far.bounds.valid());
    const Result result =
        merge(Project{{far}}, "b",
              json{{"items", json::array({json{{"fileId", "r"}, {"startX", 1e308}, {"startY", 0}}})}});
    EXPECT_EQ(codes(result.errors), (std::vector<std::string>{"NO_BOUNDS"}));
  }
}

// From X -1.7e308 to 1e308 the width exceeds the largest double, so even without a board no row
// can take h. r, which needs automatic layout, gets no place either, and both are refused.
TEST(BatchMerge, HugeItemsOnAnUnboundedBoardHaveNoPlace) {
  const File huge =
      file("h", "G0 X-17" + std::string(307, '0') + " Y0\nG0 X1" + std::string(308, '0') + " Y1\n");
  ASSERT_TRUE(huge.bounds.valid());
  const File relative = file("r", "G91\nG1 X5 Y5\n");
  const Result result = merge(Project{{huge, relative}}, "b", json::object());
  EXPECT_EQ(codes(result.errors), (std::vector<std::string>{"LAYOUT_NO_SPACE", "LAYOUT_NO_SPACE"}));
  EXPECT_TRUE(result.gcode.empty());
}

TEST(BatchMerge, LaserAndZLift) {
  // The "; LightBurn" comment line marks l as a laser job, whose S words set its power.
  const File laser = file("l", "; LightBurn\nG0 X0 Y0\nG1 X1 Y1 S100\n");
  const File cutter = file("z", "G0 X5 Y5\nG1 Z-1\nG1 X6 Y6\n");
  const File plain = box_file("p", 10, 10, 11, 11);
  // A laser job next to a file that moves Z is refused, and so is a Z-moving file when the process
  // option says laser.
  EXPECT_EQ(codes(merge(Project{{laser, cutter}}, "b", json::object()).errors),
            (std::vector<std::string>{"INCOMPATIBLE_Z_TRANSITION"}));
  EXPECT_EQ(codes(merge(Project{{plain, cutter}}, "b", json{{"process", "laser"}}).errors),
            (std::vector<std::string>{"INCOMPATIBLE_Z_TRANSITION"}));
  const Result as_laser = merge(Project{{laser, plain}}, "b", json{{"process", "laser"}});
  EXPECT_EQ(as_laser.errors, json::array());
  // A laser merge writes no safe-Z lifts at all.
  EXPECT_EQ(as_laser.gcode.find("G0 Z"), std::string::npos);
  const Result lifted = merge(Project{{plain, box_file("q", 20, 20, 21, 21)}}, "b", json::object());
  std::size_t lifts = 0;
  for (std::size_t at = lifted.gcode.find("G0 Z5.000000"); at != std::string::npos;
       at = lifted.gcode.find("G0 Z5.000000", at + 1)) {
    ++lifts;
  }
  // Two ordinary items get four lifts, one before and one after each item's moves.
  EXPECT_EQ(lifts, 4u);
}

TEST(BatchMerge, FileIssuesTextAndNames) {
  const File arcs = file("x", "G0 X0 Y0\nG2 X1 Y1 I1 J0\n");
  const Result refused = merge(Project{{arcs}}, "b", json::object());
  // Arc moves (G2) are not supported, and a single such file refuses the whole merge.
  EXPECT_EQ(codes(refused.errors), (std::vector<std::string>{"UNSUPPORTED_GCODE"}));
  EXPECT_TRUE(refused.gcode.empty());
  EXPECT_EQ(refused.rows, 0);

  // The id, name and batch id carry line breaks. In the comments each CR or LF becomes a space and
  // the name is trimmed, so " name\r\n2 " shows as "name  2" with two spaces.
  const File g54 = file("id\nx", "G54\nG0 X0 Y0 ; c\n(only comment)\nM2\n", " name\r\n2 ");
  const Result named = merge(Project{{g54}}, "line\nfeed", json::object());
  EXPECT_EQ(named.errors, json::array());
  EXPECT_NE(named.gcode.find("; batchId: line feed\n"), std::string::npos);
  EXPECT_NE(named.gcode.find("; BEGIN ITEM id x file=name  2 mode="), std::string::npos);
  // The file's G54 is written again after the block's G90 and after the lift, so both the lift and
  // the moves run in that coordinate system. The inline comment, the comment-only line and M2 are
  // left out, leaving one row.
  EXPECT_NE(named.gcode.find("M5\nG90\nG54\nG0 Z5.000000\nG54\nG0 X0 Y0\nM5\n"), std::string::npos);
  EXPECT_NE(named.gcode.find("; END ITEM id x\n"), std::string::npos);
  EXPECT_EQ(named.rows, 1);
}

// A move that shares its line with the program end is merged like any other
// move: the box the merged program declares is the box it cuts, and a job
// whose only moves end the program still merges to those moves.
TEST(BatchMerge, MovesOnProgramEndLinesStay) {
  const Result cutter =
      merge(Project{{file("a", "G21\nG90\nG0 X0 Y0\nG1 X2 Y2 M30\n")}}, "b", json::object());
  EXPECT_EQ(cutter.errors, json::array());
  // The M30 sharing the last move's line is dropped while the move stays, so the Bounds line still
  // reaches 2, 2.
  EXPECT_NE(cutter.gcode.find("\nG0 X0 Y0\nG1 X2 Y2\nM5\n"), std::string::npos) << cutter.gcode;
  EXPECT_EQ(cutter.rows, 2);
  EXPECT_NE(cutter.gcode.find("; Bounds: 0.000000 0.000000 2.000000 2.000000\n"), std::string::npos);

  const Result laser =
      merge(Project{{file("l", "; LightBurn\nG0 X5 Y5 S0 M2\nG1 X6 Y6 S100 M30\n")}}, "b", json::object());
  EXPECT_EQ(laser.errors, json::array());
  // The laser power words stay on the moves, while the M2 and M30 on the same lines go.
  EXPECT_NE(laser.gcode.find("\nG0 X5 Y5 S0\nG1 X6 Y6 S100\nM5\n"), std::string::npos) << laser.gcode;
  EXPECT_EQ(laser.rows, 2);
  const File again = analyze("m", "m", laser.gcode, 0, 0);
  EXPECT_EQ(again.errors, json::array());
  // Re-analysed, the merged text has at least as many rows as the merge counted.
  EXPECT_GE(again.rows, laser.rows);
}

TEST(BatchMerge, TooManyItemsAreRefusedBeforeAnyCheck) {
  Project project;
  json items = json::array();
  for (int i = 0; i < 600; ++i) {
    items.push_back(json{{"fileId", "f" + std::to_string(i % 3)}});
  }
  project.files.push_back(box_file("f0", 0, 0, 1, 1));
  const Result result = merge(project, "b", json{{"items", items}});
  // The item count is checked before anything else: the only issue is TOO_MANY_ITEMS, with no
  // FILE_NOT_FOUND for f1 and f2, no DUPLICATE_FILE and no warnings.
  EXPECT_EQ(result.errors,
            json::array({issue(nullptr, "TOO_MANY_ITEMS", "A batch merge accepts at most 512 items.")}));
  EXPECT_EQ(result.warnings, json::array());
  EXPECT_TRUE(result.gcode.empty());

  Project many;
  for (int i = 0; i < 513; ++i) many.files.push_back(box_file("f" + std::to_string(i), 0, 0, 1, 1));
  // The limit also holds when the items come from the project: 513 files are one too many.
  EXPECT_EQ(codes(merge(many, "b", json::object()).errors), (std::vector<std::string>{"TOO_MANY_ITEMS"}));
}

TEST(BatchMerge, FullRequestOfOverlappingItemsStaysBounded) {
  // 512 files on the same spot: 130,816 overlapping pairs, of which 1,000 are
  // reported; the merged text is still written.
  Project project;
  json items = json::array();
  for (int i = 0; i < 512; ++i) {
    project.files.push_back(box_file("f" + std::to_string(i), 0, 0, 10, 10));
    items.push_back(json{{"fileId", "f" + std::to_string(i)}, {"order", i}});
  }
  const Result result = merge(project, "b", json{{"items", items}});
  EXPECT_EQ(result.errors, json::array());
  ASSERT_EQ(result.warnings.size(), kMaxOverlapWarnings);
  EXPECT_EQ(result.warnings[0]["message"], "f0 and f1 bounds overlap.");
  // Pairs are reported in order. f0 with f1 to f511 fills indexes 0 to 510, then f1 pairs with f2
  // onward, so index 999 is f1 with f(2 + 488) = f490.
  EXPECT_EQ(result.warnings[999]["message"], "f1 and f490 bounds overlap.");
  // Two moves per file for 512 files.
  EXPECT_EQ(result.rows, 1024);

  // The same request naming one file 512 times: duplicates, no boxes.
  json same = json::array();
  // Orders start at 0 here and are accepted like any other.
  for (int i = 0; i < 512; ++i) same.push_back(json{{"fileId", "f0"}, {"order", i}});
  const Result repeated = merge(project, "b", json{{"items", same}});
  // Every naming after the first is a duplicate, giving 511 errors; duplicates get no box, so no
  // overlap is warned.
  EXPECT_EQ(repeated.errors.size(), 511u);
  EXPECT_EQ(repeated.warnings, json::array());
}

}  // namespace
}  // namespace plintera::driver::batch
