#include "checkpoint/checkpoint_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "checkpoint/checkpoint_fixture.h"
#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using checkpoint::Xyz;
using testing::refusal;

TEST(CheckpointNumberTextTest, FixedAndTemplates) {
  EXPECT_EQ(checkpoint::fixed(3.8, 3), "3.800");
  EXPECT_EQ(checkpoint::fixed(-0.0001, 3), "-0.000");
  EXPECT_EQ(checkpoint::fixed(12000.4, 0), "12000");
  EXPECT_EQ(checkpoint::fixed(2.5, 0), "2");
  EXPECT_EQ(checkpoint::fixed(1e300, 1).size(), 303u);
  EXPECT_EQ(checkpoint::format_command("$RCP=SAVE X{x} Y{y} Z{z} {x}", {1, 2, -0.5}),
            "$RCP=SAVE X1.000000 Y2.000000 Z-0.500000 1.000000");
  EXPECT_EQ(checkpoint::format_command("$RCP*", {1, 2, 3}), "$RCP*");
  EXPECT_EQ(checkpoint::format_command("{X}{y", {1, 2, 3}), "{X}{y");
}

TEST(CheckpointNumberTextTest, HardwareCommandsMustBePrintableWithoutRealtimeBytes) {
  for (const std::string& bad : std::vector<std::string>{"$RCP?", "$RCP!", "~", "$RCP\n", "$RCP\x18",
                                                         "$RCP\xC3\xA9", std::string("$\0", 2)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(refusal<std::runtime_error>(
                  [&] { checkpoint::check_hardware_command(bad, "Hardware read command"); }),
              "Hardware read command must be printable ASCII without '?', '!' or '~'");
  }
  EXPECT_NO_THROW(checkpoint::check_hardware_command("$RCP=SAVE X{x} Y{y}", "x"));
}

TEST(CheckpointXyzTest, ReadsPositionsAndNumberSettings) {
  EXPECT_EQ(checkpoint::xyz(nlohmann::json{1, 2, 3, 4}), (Xyz{1, 2, 3}));
  EXPECT_EQ(refusal<std::runtime_error>([] {
              checkpoint::xyz(nlohmann::json{1, 2});
            }),
            "Missing checkpoint XYZ");
  EXPECT_EQ(refusal<std::runtime_error>([] {
              checkpoint::xyz(nlohmann::json{{"x", 1}});
            }),
            "Missing checkpoint XYZ");
  EXPECT_EQ(refusal<std::runtime_error>([] {
              checkpoint::xyz(nlohmann::json{1, std::numeric_limits<double>::infinity(), 3});
            }),
            "Invalid checkpoint XYZ");
  EXPECT_NE(refusal<nlohmann::json::type_error>([] { checkpoint::xyz(nlohmann::json{1, "2", 3}); }), "");

  const nlohmann::json settings = {{"t", " 12abc"}, {"n", 2.5}, {"bad", "x"}, {"flag", true}};
  EXPECT_EQ(checkpoint::setting_number(settings, "t", 0), 12);
  EXPECT_EQ(checkpoint::setting_number(settings, "n", 0), 2.5);
  EXPECT_EQ(checkpoint::setting_number(settings, "missing", 7), 7);
  EXPECT_EQ(checkpoint::setting_number(nlohmann::json::array(), "t", 7), 7);
  EXPECT_EQ(refusal<std::invalid_argument>([&] { checkpoint::setting_number(settings, "bad", 0); }), "stod");
  EXPECT_NE(refusal<nlohmann::json::type_error>([&] { checkpoint::setting_number(settings, "flag", 0); }),
            "");
}

TEST(HardwarePositionTest, ReadsTheReplyForms) {
  const std::pair<std::string, std::optional<Xyz>> cases[] = {
      {"[RCP:WPOS:1.000,2.000,-3.500]", Xyz{1, 2, -3.5}},
      {"  RCP:COORD: 1, 2, 3 \r\n", Xyz{1, 2, 3}},
      {"rcp:coordinate:1,2,3", Xyz{1, 2, 3}},
      {"[RCP:1,2,3]", Xyz{1, 2, 3}},
      {"<Idle|WPos:1.000,2.000,3.000|FS:0,0>", Xyz{1, 2, 3}},
      {"[MSG:x][RCP:WPOS:4,5,6]", Xyz{4, 5, 6}},
      {"[RCP:WPOS:1,2,3 ]", std::nullopt},
      {"[RCP:WPOS:1,2]", std::nullopt},
      {"[RCP:WPOS:1e3,2,3]", std::nullopt},
      {"XRCP:1,2,3", std::nullopt},
      {"[RCP:OK]", std::nullopt},
      {"ok", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(checkpoint::hardware_position(line), expected);
  }
  EXPECT_EQ(checkpoint::hardware_position(std::string(300000, '[') + "RCP:1,2,3]"), (Xyz{1, 2, 3}));
}

nlohmann::json modal(const char* units, const char* spindle, const char* coolant) {
  return {{"units", units},     {"distanceMode", "G90"}, {"workCoord", "G54"},
          {"plane", "G17"},     {"feedMode", "G94"},     {"spindle", spindle},
          {"coolant", coolant}, {"feed", 0.0},           {"spindleSpeed", 12000.4}};
}

TEST(CheckpointCommandListTest, RestoreAndEntryLists) {
  nlohmann::json c = {{"modalBefore", modal("G21", "M3", "M8")}, {"safeStopWpos", {10, -2.5, 5}}};
  EXPECT_EQ(checkpoint::restore_coordinate_commands(c), (std::vector<std::string>{"G21", "G90", "G54"}));
  EXPECT_EQ(checkpoint::safe_stop_offset_command({10, -2.5, 5}, {0, 0, 0}), "G92 X10.000 Y-2.500 Z5.000");
  EXPECT_EQ(checkpoint::safe_stop_offset_command({10, -2.5, 5}, {10, -2.5004, 5.0004}), std::nullopt);
  EXPECT_EQ(checkpoint::safe_stop_offset_command({10, -2.5, 5}, {10, -2.501, 5}), "G92 Y-2.500");
  EXPECT_EQ(checkpoint::resume_entry_commands(c, c["modalBefore"], {10, 20, -1}),
            (std::vector<std::string>{"G21", "G90", "G94", "G17", "G54", "G0 Z5.000", "G0 X10.000 Y20.000",
                                      "M3 S12000", "G4 P2", "M8", "G1 Z-1.000 F300.000", "G93", "G94"}));
  // With the spindle off, its speed is still programmed: a later M3 or M4
  // without S starts at it.
  c["modalBefore"] = modal("G21", "M5", "M9");
  c["modalBefore"]["plane"] = "G18";
  c["approachFeed"] = 150;
  EXPECT_EQ(checkpoint::resume_entry_commands(c, c["modalBefore"], {0, 0, 0}),
            (std::vector<std::string>{"G21", "G90", "G94", "G18", "G54", "G0 Z5.000", "G0 X0.000 Y0.000",
                                      "M5 S12000", "M9", "G1 Z0.000 F150.000", "G93", "G94"}));
  // A speed of 0 too, so that a speed the machine kept from later in the
  // job does not stand in for it.
  c["modalBefore"]["spindleSpeed"] = 0.0;
  EXPECT_EQ(checkpoint::resume_entry_commands(c, c["modalBefore"], {0, 0, 0})[7], "M5 S0");
  c["modalBefore"]["spindleSpeed"] = 12000.4;
  // Saved positions are millimetres: an inch job is restored and entered in
  // G21 (its own units are selected again at the end of the operation).
  c["modalBefore"] = modal("G20", "M4", "M7");
  EXPECT_EQ(checkpoint::restore_coordinate_commands(c)[0], "G21");
  EXPECT_EQ(checkpoint::resume_entry_commands(c, c["modalBefore"], {25.4, 0, -2.54}),
            (std::vector<std::string>{"G21", "G90", "G94", "G17", "G54", "G0 Z5.000", "G0 X25.400 Y0.000",
                                      "M4 S12000", "G4 P2", "M7", "G1 Z-2.540 F150.000", "G93", "G94"}));
  EXPECT_TRUE(checkpoint::program_in_inches(c));
}

// The tool length offset the controller reported at the save goes back as
// a tool offset before G92 makes the position read the safe stop; an entry
// at an earlier line sets that line's tool offset, work coordinate system
// and G92 offset at the safe height, before it moves over the entry point.
TEST(CheckpointCommandListTest, OffsetsOfTheSavedAndTheResumeLine) {
  nlohmann::json c = {{"modalBefore", modal("G21", "M5", "M9")}, {"safeStopWpos", {10, -2.5, 5}}};
  c["modalBefore"]["spindleSpeed"] = 0.0;
  c["controllerParameters"] = {"[G54:0.000,0.000,0.000]", "[G92:9.000,0.000,0.000]", "[TLO:-2.000]", "ok"};
  EXPECT_EQ(checkpoint::restore_coordinate_commands(c),
            (std::vector<std::string>{"G21", "G90", "G54", "G43.1 Z-2.000"}));
  c["controllerParameters"] = {"[TLO:0.000]"};
  EXPECT_EQ(checkpoint::restore_coordinate_commands(c)[3], "G49");
  EXPECT_EQ(checkpoint::reported_tool_offset(nlohmann::json{{"controllerParameters", {"[TLO:x]"}}}),
            std::nullopt);

  checkpoint::EntryFrameChange change;
  change.tool = 0.0;
  change.g92 = {1.0, std::nullopt, 2.5};
  nlohmann::json modal = c["modalBefore"];
  modal["workCoord"] = "G55";
  EXPECT_EQ(checkpoint::resume_entry_commands(c, modal, {5, 0, -1}, &change),
            (std::vector<std::string>{"G21", "G90", "G94", "G17", "G54", "G0 Z5.000", "G49", "G55",
                                      "G92 X1.000 Z2.500", "G0 X5.000 Y0.000", "M5 S0", "M9",
                                      "G1 Z-1.000 F300.000", "G93", "G94"}));
  change = {};
  EXPECT_EQ(checkpoint::resume_entry_commands(c, c["modalBefore"], {5, 0, -1}, &change),
            checkpoint::resume_entry_commands(c, c["modalBefore"], {5, 0, -1}));
}

// The lines after the entry run at the job's own feed, not at the approach
// feed: a saved G94 feed is programmed once the descent has ended; a G93
// job carries F on every line, so its descent runs in G94 and inverse time
// is selected again after it; a job without a feed has it undefined again
// (leaving inverse time without an F word), as GRBL had it.
TEST(CheckpointCommandListTest, EntryEndsAtTheSavedFeed) {
  const struct {
    const char* feed_mode;
    double feed;
    const char* last;
  } cases[] = {
      {"G94", 600.0, "G1 F600.000"},
      {"G94", 12.5, "G1 F12.500"},
      {"G94", 0.0, "G94"},
      {"G93", 600.0, "G93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.feed_mode) + " " + std::to_string(c.feed));
    nlohmann::json checkpoint = {{"modalBefore", modal("G21", "M5", "M9")}, {"safeStopWpos", {0, 0, 5}}};
    checkpoint["modalBefore"]["feedMode"] = c.feed_mode;
    checkpoint["modalBefore"]["feed"] = c.feed;
    const std::vector<std::string> commands =
        checkpoint::resume_entry_commands(checkpoint, checkpoint["modalBefore"], {10, 20, -1});
    EXPECT_EQ(commands.back(), c.last);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "G1 Z-1.000 F300.000"), 1);
    EXPECT_EQ(commands[2], "G94");
  }
}

}  // namespace
}  // namespace plintera::driver
