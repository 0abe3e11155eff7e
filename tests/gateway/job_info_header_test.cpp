/*
 * Checks build_job_info_header, which turns G-code text, a tool configuration and an optional
 * summary into one "; JOB:" line of compact JSON, together with the job_info readers it relies on.
 * The cases pin how the mode is chosen from the tool diameters, how the size comes from the last
 * bounds comment, how the cutting depth comes from G1 lines, how tool names and CNC numbers are
 * read and clamped, and how a summary merges in laser mode. Every header is parsed back and
 * re-dumped, so key order and number formatting are fixed too.
 */
#include "gateway/job_info_header.h"

#include <gtest/gtest.h>

#include <string>

namespace plintera::driver {
namespace {

using nlohmann::json;

const std::string kPrefix = "; JOB:";

// The header's JSON object; the line must be "; JOB:" + compact JSON.
json header_object(const std::string& line) {
  // rfind at position 0 is a prefix test: the line must begin with the marker.
  EXPECT_EQ(line.rfind(kPrefix, 0), 0u) << line;
  const json object = json::parse(line.substr(kPrefix.size()));
  // Re-dumping must reproduce the text byte for byte. The header is therefore compact, keys are
  // sorted, and floats keep forms such as 0.0.
  EXPECT_EQ(object.dump(), line.substr(kPrefix.size()));
  return object;
}

// A positive first diameter makes the header CNC. The depth tests need this, because z appears in
// the CNC output but not in the laser one.
const json kCnc = {{"firstToolDiameter", 3.175}};

TEST(JobInfoHeader, ModeFromToolDiameters) {
  struct Case {
    json config;
    std::string mode;
  };
  // CNC needs either diameter to read as a positive finite number. Text is trimmed and may be
  // hexadecimal. Trailing units, inf and overflow fail, as does any config that is not an object.
  const Case cases[] = {
      {{{"firstToolDiameter", "3.175"}}, "cnc"},
      {{{"firstToolDiameter", " 3.175\t"}}, "cnc"},
      {{{"secondToolDiameter", 6}}, "cnc"},
      {{{"firstToolDiameter", 0}, {"secondToolDiameter", 0.5}}, "cnc"},
      {{{"firstToolDiameter", "0x1p-2"}}, "cnc"},  // hexadecimal text reads as a number
      {{{"firstToolDiameter", 0}, {"secondToolDiameter", 0}}, "laser"},
      {{{"firstToolDiameter", -3}}, "laser"},
      {{{"firstToolDiameter", "abc"}, {"secondToolDiameter", true}}, "laser"},
      {{{"firstToolDiameter", "inf"}}, "laser"},
      {{{"firstToolDiameter", "1e999"}}, "laser"},
      {{{"firstToolDiameter", "3mm"}}, "laser"},
      {{{"firstToolDiameter", json::array({3})}}, "laser"},
      {json::object(), "laser"},
      {nullptr, "laser"},
      {json::array({{{"firstToolDiameter", 3}}}), "laser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    EXPECT_EQ(header_object(build_job_info_header("", c.config, 1, nullptr))["mode"], c.mode);
  }
}

TEST(JobInfoHeader, BoundsComment) {
  struct Case {
    std::string gcode;
    double x;
    double y;
  };
  // The four numbers are min x, min y, max x, max y. For example, 10 20 110 70 gives x = 110 − 10
  // = 100 and y = 70 − 20 = 50. The keyword is case-blind, spaces around the colon are free, and
  // results round to two places half up.
  const Case cases[] = {
      {"; Bounds: 10 20 110 70\nG0 X0\n", 100.0, 50.0},
      {";bounds:10 20 110 70", 100.0, 50.0},
      {"  ;  BOUNDS  :  10\t20  110 70  ", 100.0, 50.0},
      {"; BoUnDs: 10 20 110 70.004", 100.0, 50.0},
      {"; Bounds: 10 20 110 70.005", 100.0, 50.01},  // half up (the difference is 50.005 give or take)
      {"; Bounds: -1.5e1 -2E+0 +5 .5", 20.0, 2.5},
      {"; Bounds: 0 0 1. 2", 1.0, 2.0},
      {"\xEF\xBB\xBF; Bounds: 0 0 3 4", 3.0, 4.0},
      {"G0\r\n \xEF\xBB\xBF ; Bounds: 0 0 3 4\r\n", 3.0, 4.0},  // a mark on any line, CR-LF ends
      {"G0\r; Bounds: 0 0 3 4\rG1", 3.0, 4.0},                  // lone CR ends a line
      {"; Bounds: 0 0 3 4\n; Bounds: 1 1 2 2", 1.0, 1.0},       // the last one wins
      {"; Bounds: 0 0 3 4\n; Bounds", 0.0, 0.0},                // a later one without numbers cancels
      {"; Bounds: 0 0 3 4\n; Bounds:", 0.0, 0.0},
      {"; Bounds: 0 0 3 4\n; Bounds - see below", 0.0, 0.0},
      {"; Bounds 10 20 110 70", 0.0, 0.0},
      {"; Bounds: 10 20 110", 0.0, 0.0},
      {"; Bounds: 10 20 110 70 80", 0.0, 0.0},
      {"; Bounds: 120 20 110 70", 0.0, 0.0},
      {"; Bounds: 10 80 110 70", 0.0, 0.0},
      {"; Bounds: 10 20 110 70mm", 0.0, 0.0},
      {"; Bounds: 0x1 0 3 4", 0.0, 0.0},
      {"; Bounds: inf 0 3 4", 0.0, 0.0},
      {"; Bounds: 0 0 1e999 4", 0.0, 0.0},
      {"; Bounds: 0 0 . 4", 0.0, 0.0},
      {"; Bounds: 0 0 3e 4", 0.0, 0.0},
      {"; Bounds: 10,20,110,70", 0.0, 0.0},
      {"; Boundsx: 10 20 110 70", 0.0, 0.0},
      {"; Bounds_: 10 20 110 70", 0.0, 0.0},
      {"; Bounds9: 10 20 110 70", 0.0, 0.0},
      {"; Bounds: 0 0 3 4\n; Boundsx: 1 1 2 2", 3.0, 4.0},  // not a bounds comment, cancels nothing
      {"G0 X0 ; Bounds: 0 0 3 4", 0.0, 0.0},
      {"(Bounds: 0 0 3 4)", 0.0, 0.0},
      {"", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gcode);
    // The bounds must come out the same for laser and CNC configs, so the size does not depend on
    // the mode.
    for (const json& config : {json::object(), kCnc}) {
      const json header = header_object(build_job_info_header(c.gcode, config, 1, nullptr));
      EXPECT_TRUE(header["x"].is_number_float());
      EXPECT_TRUE(header["y"].is_number_float());
      EXPECT_DOUBLE_EQ(header["x"].get<double>(), c.x);
      EXPECT_DOUBLE_EQ(header["y"].get<double>(), c.y);
    }
  }
}

TEST(JobInfoHeader, CuttingDepthFromG1Lines) {
  struct Case {
    std::string gcode;
    double z;
  };
  const Case cases[] = {
      {"G1 Z-1.5\nG1 X1 Z-3\nG1 Z2\n", 3.0},
      {"G1X0Z-5\n", 0.0},  // the Z follows a digit
      {"G0 Z-10\nG1 Z-1\n", 1.0},
      {"G10 L20 P1 Z-72.000\n", 72.0},
      {"G17 Z-4\n", 4.0},
      {"G01 Z-4\ng1 Z-5\n", 0.0},
      {"  G1 Z-2.25  \r\n", 2.25},
      {"G1 Z-2.005\n", 2.01},
      {"G1 z-9 Z-1\n", 1.0},
      {"G1 Z+3 Z-2\n", 2.0},  // a signed plus is passed over, the search goes on
      {"G1 Z. Z-2\n", 2.0},
      {"G1 Z- Z-2\n", 2.0},
      {"G1 Z-2. X5\n", 2.0},  // the point without a digit is not part of the number
      {"G1 Z-1 Z-8\n", 1.0},  // only the first Z of a line
      {"G1 AZ-8 Z-1\n", 1.0},
      {"G1 _Z-8 Z-1\n", 1.0},
      {"G1 (Z-6)\n", 6.0},
      {"G1 ;Z-7\n", 7.0},
      {"\xEF\xBB\xBFG1 Z-5\nG1 Z-1\n", 1.0},  // no mark removal in this pass
      {"G1 Z0007\n", 0.0},                    // positive depths never raise z above 0
      {"", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gcode);
    const json header = header_object(build_job_info_header(c.gcode, kCnc, 1, nullptr));
    EXPECT_TRUE(header["z"].is_number_float());
    EXPECT_DOUBLE_EQ(header["z"].get<double>(), c.z);
  }
}

TEST(JobInfoHeader, ToolNames) {
  struct Case {
    json config;
    int tool;
    std::string name;  // "" = no "tool" member
  };
  const Case cases[] = {
      {{{"firstToolDiameter", 3.175}, {"firstToolName", "Flat 1/8"}}, 1, "Flat 1/8"},
      {{{"firstToolDiameter", 3.175}}, 1, "3.175mm"},
      {{{"firstToolDiameter", 6}}, 1, "6.0mm"},
      {{{"firstToolDiameter", "6"}}, 1, "6.0mm"},
      {{{"firstToolDiameter", 3}, {"firstToolName", ""}, {"tool", "V-bit 30°"}}, 1, "V-bit 30°"},
      {{{"firstToolDiameter", 3}, {"firstToolName", 12}}, 1, "12"},
      {{{"firstToolDiameter", 3}, {"firstToolName", true}}, 1, "true"},
      {{{"firstToolDiameter", 3}, {"firstToolName", nullptr}}, 1, "3.0mm"},
      {{{"secondToolDiameter", 6}, {"secondToolName", ""}}, 2, "6.0mm"},
      {{{"secondToolDiameter", 6}, {"secondToolName", "Ball"}}, 2, "Ball"},
      // The fallback to "tool" is for the first tool only.
      {{{"firstToolDiameter", 3}, {"secondToolDiameter", 0}, {"tool", "T"}}, 2, ""},
      {{{"firstToolDiameter", 3}, {"firstToolName", "First"}}, 2, ""},
      {{{"firstToolDiameter", 0}, {"secondToolDiameter", 2.5}}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    const json header = header_object(build_job_info_header("", c.config, c.tool, nullptr));
    if (c.name.empty()) {
      EXPECT_FALSE(header.contains("tool"));
    } else {
      EXPECT_EQ(header["tool"], c.name);
    }
  }
}

TEST(JobInfoHeader, CncParameters) {
  struct Case {
    json spindle;
    std::int64_t expected;
  };
  // Speeds are cut toward zero and clamped to the 32-bit signed range. Numeric text is read, and
  // anything not a finite number gives 0. The result is always an integer in the header.
  const Case cases[] = {
      {1e12, 2147483647}, {-1e12, -2147483648LL}, {12000.9, 12000},
      {-12000.9, -12000}, {"18000", 18000},       {"fast", 0},
      {true, 0},          {nullptr, 0},           {"nan", 0},
      {"-inf", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spindle.dump());
    json config = kCnc;
    config["spindleSpeed"] = c.spindle;
    const json header = header_object(build_job_info_header("", config, 1, nullptr));
    EXPECT_TRUE(header["spindle_speed"].is_number_integer());
    EXPECT_EQ(header["spindle_speed"].get<std::int64_t>(), c.expected);
  }

  // In CNC mode the summary is not merged: its parameter_mode "uniform" is absent below.
  // Unreadable depthPerPass gives 0.0, and the feed rates become floats.
  const json config = {{"firstToolDiameter", 3.175}, {"feedRate", "1200"}, {"zFeedRate", 300},
                       {"depthPerPass", "x"},        {"material", "Oak"},  {"spindleSpeed", 10000}};
  EXPECT_EQ(
      build_job_info_header("; Bounds: 0 0 100 50\nG1 Z-3\n", config, 1, json{{"parameter_mode", "uniform"}}),
      R"(; JOB:{"depth_per_pass":0.0,"feed_rate":1200.0,"material":"Oak","mode":"cnc","spindle_speed":10000,)"
      R"("tool":"3.175mm","x":100.0,"y":50.0,"z":3.0,"z_feed_rate":300.0})");
}

TEST(JobInfoHeader, LaserMode) {
  // Without a summary: exactly mode, parameter_mode, x and y (and material).
  EXPECT_EQ(build_job_info_header("", json::object(), 1, nullptr),
            R"(; JOB:{"mode":"laser","parameter_mode":"unknown","x":0.0,"y":0.0})");
  EXPECT_EQ(build_job_info_header("", {{"material", "Birch 3mm"}, {"feedRate", 900}}, 1, json::array()),
            R"(; JOB:{"material":"Birch 3mm","mode":"laser","parameter_mode":"unknown","x":0.0,"y":0.0})");
  // A material given as a number or boolean is its JSON text; other types leave it out.
  EXPECT_EQ(header_object(build_job_info_header("", {{"material", 3.5}}, 1, nullptr))["material"], "3.5");
  EXPECT_FALSE(
      header_object(build_job_info_header("", {{"material", {{"a", 1}}}}, 1, nullptr)).contains("material"));

  const json summary = {
      {"operations",
       {{{"feed_rate", 1500}, {"laser_power_percent", 80.0}, {"passes", 1}, {"process_type", "trace"}}}},
      {"parameter_mode", "uniform"},
      {"parameter_source", "svg"}};
  EXPECT_EQ(
      build_job_info_header("; Bounds: 0 0 20 10", {{"material", "Felt"}}, 1, summary),
      R"(; JOB:{"material":"Felt","mode":"laser","operations":[{"feed_rate":1500,"laser_power_percent":80.0,)"
      R"("passes":1,"process_type":"trace"}],"parameter_mode":"uniform","parameter_source":"svg","x":20.0,"y":10.0})");
  // The summary's members replace those of the same name.
  EXPECT_EQ(
      build_job_info_header("", {{"material", "Felt"}}, 1, {{"mode", "m"}, {"x", 1}, {"material", "M"}}),
      R"(; JOB:{"material":"M","mode":"m","x":1,"y":0.0})");
}

TEST(JobInfoFields, Readers) {
  // trim removes all six standard white-space characters from both ends, leaving the inner space.
  EXPECT_EQ(job_info::trim(" \t\r\n\f\vab c\v\f\n\r\t "), "ab c");
  EXPECT_EQ(job_info::trim(" \t\r\n\f\v"), "");
  EXPECT_TRUE(job_info::field(json(5), "a").is_null());
  EXPECT_TRUE(job_info::field(json::object(), "a").is_null());
  EXPECT_EQ(job_info::field(json{{"a", 2}}, "a"), 2);

  struct Case {
    json value;
    double expected;
  };
  // number returns the fallback unless the whole trimmed text is a finite, non-subnormal value.
  // Hex and hex-float forms and a leading plus are read. Partial text, infinities, NaN, 1e-320 and
  // non-number JSON types all give 42.
  const Case cases[] = {
      {2.5, 2.5},       {-3, -3.0},           {18446744073709551615u, 18446744073709551615.0},
      {" 7 ", 7.0},     {"\f-1e2\v", -100.0}, {"0x10", 16.0},
      {"-0X1P1", -2.0}, {"+.5", 0.5},         {"0x", 42.0},
      {"0x-1", 42.0},   {"1e", 42.0},         {"+-1", 42.0},
      {"1 2", 42.0},    {"", 42.0},           {"1e-320", 42.0},
      {"1e999", 42.0},  {"nan", 42.0},        {"infinity", 42.0},
      {true, 42.0},     {nullptr, 42.0},      {json::array(), 42.0},
      {"1,5", 42.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(job_info::number(c.value, 42.0), c.expected);
  }
  // text gives strings as they are and numbers or booleans as their JSON text. Null, arrays and
  // missing keys yield an empty string.
  const json object = {{"s", "x"}, {"b", false}, {"i", 12}, {"f", 3.5}, {"n", nullptr}, {"a", {1}}};
  EXPECT_EQ(job_info::text(object, "s"), "x");
  EXPECT_EQ(job_info::text(object, "b"), "false");
  EXPECT_EQ(job_info::text(object, "i"), "12");
  EXPECT_EQ(job_info::text(object, "f"), "3.5");
  EXPECT_EQ(job_info::text(object, "n"), "");
  EXPECT_EQ(job_info::text(object, "a"), "");
  EXPECT_EQ(job_info::text(object, "missing"), "");
}

}  // namespace
}  // namespace plintera::driver
