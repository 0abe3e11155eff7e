/*
 * Tests `summarize_laser_svg` and `laser_operations` by dumping their JSON and comparing it with
 * an exact expected string. Each shape element's `desc` child holds JSON metadata (cutType,
 * feedRate, laserPower, passes, interval, fillAngle), which becomes one operation. Identical
 * operations collapse into one "uniform" summary, and differing ones give "mixed" in order of
 * first appearance. Any shape without usable metadata, a listed element, a document type,
 * malformed XML or an exceeded limit yields `kNeutral` for the whole drawing. The `svg`, `shape`
 * and `uniform` helpers build inputs and expectations, so each case states only what differs.
 */
#include "gateway/laser_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using nlohmann::json;

// The summary expected when the drawing cannot be fully described; the whole result becomes this,
// not just the faulty shape.
const std::string kNeutral = R"({"parameter_mode":"unknown"})";

// Roots the body in the SVG namespace; the "prefixed shape" case shows that the namespace, not the
// literal prefix, is what is matched.
std::string svg(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\">" + body + "</svg>";
}

// Puts the metadata verbatim inside a `desc` child, so callers must pass text that is already
// valid XML; the `d` attribute is added whatever the element, and nothing depends on it.
std::string shape(const std::string& metadata, const std::string& element = "path") {
  return "<" + element + " d=\"M0 0\"><desc>" + metadata + "</desc></" + element + ">";
}

const std::string kLine = R"({"cutType":"line","feedRate":1500,"laserPower":80})";
// The operation `kLine` must produce: "line" maps to process_type "trace", laserPower 80 prints as
// 80.0, and missing passes defaults to 1; keys are alphabetical, as nlohmann::json dumps objects
// by default.
const std::string kLineOp =
    R"({"feed_rate":1500,"laser_power_percent":80.0,"passes":1,"process_type":"trace"})";

// Expected summary for a drawing whose shapes all reduce to the single given operation.
std::string uniform(const std::string& operation) {
  return R"({"operations":[)" + operation + R"(],"parameter_mode":"uniform","parameter_source":"svg"})";
}

// Compact dump with no indentation, so every comparison also fixes key order and number
// formatting.
std::string summary(const std::string& text) {
  return summarize_laser_svg(text).dump();
}

TEST(LaserSummary, OperationsOfShapes) {
  struct Case {
    std::string name;
    std::string svg;
    std::string expected;
  };
  // Differs from `kLine` only in passes, which is enough to give two operations and the "mixed"
  // mode.
  const std::string two_passes = R"({"cutType":"line","feedRate":1500,"laserPower":80,"passes":2})";
  // Among these cases: 1500.9 truncates to 1500; power 0 and 100 and feed 2147483647 are all
  // accepted as bounds; a leading "w,h" line before the XML is skipped; a non-string cutType falls
  // back to trace; several `desc` children merge with later keys winning.
  const Case cases[] = {
      {"identical shapes", svg(shape(kLine) + shape(kLine, "rect")), uniform(kLineOp)},
      {"differing passes", svg(shape(kLine) + shape(two_passes)),
       R"({"operations":[)" + kLineOp +
           R"(,{"feed_rate":1500,"laser_power_percent":80.0,"passes":2,"process_type":"trace"}],)"
           R"("parameter_mode":"mixed","parameter_source":"svg"})"},
      {"every shape element",
       svg(shape(kLine, "path") + shape(kLine, "rect") + shape(kLine, "circle") + shape(kLine, "ellipse") +
           shape(kLine, "line") + shape(kLine, "polyline") + shape(kLine, "polygon")),
       uniform(kLineOp)},
      {"prefixed shape",
       "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:path><s:desc>" + kLine +
           "</s:desc></s:path></s:svg>",
       uniform(kLineOp)},
      {"desc after other children of its shape",
       svg("<path d=\"M0 0\"><title>t</title><g/><desc>" + kLine + "</desc></path>"), uniform(kLineOp)},
      {"shape inside a shape, each described",
       svg("<path><path><desc>" + kLine + "</desc></path><desc>" + kLine + "</desc></path>"),
       uniform(kLineOp)},
      {"nested groups and other elements",
       svg("<title>t</title><g><g>" + shape(kLine) + "</g><text>x</text></g>"), uniform(kLineOp)},
      {"feed truncated", svg(shape(R"({"cutType":"line","feedRate":1500.9,"laserPower":80})")),
       uniform(kLineOp)},
      {"numbers as text",
       svg(shape(R"({"cutType":"line","feedRate":" 1500 ","laserPower":"80","passes":"3"})")),
       uniform(R"({"feed_rate":1500,"laser_power_percent":80.0,"passes":3,"process_type":"trace"})")},
      {"power bounds",
       svg(shape(R"({"cutType":"x","feedRate":1,"laserPower":0})") +
           shape(R"({"cutType":"x","feedRate":2147483647,"laserPower":100})")),
       R"({"operations":[{"feed_rate":1,"laser_power_percent":0.0,"passes":1,"process_type":"trace"},)"
       R"({"feed_rate":2147483647,"laser_power_percent":100.0,"passes":1,"process_type":"trace"}],)"
       R"("parameter_mode":"mixed","parameter_source":"svg"})"},
      {"Fill", svg(shape(R"({"cutType":"Fill","feedRate":1000,"laserPower":50,"interval":0.1})")),
       uniform(R"({"feed_rate":1000,"fill_angle":0.0,"interval":0.1,"laser_power_percent":50.0,"passes":1,)"
               R"("process_type":"fill"})")},
      {"cross-fill",
       svg(shape(R"({"cutType":"cross-FILL","feedRate":1000,"laserPower":50,"interval":"0.2",)"
                 R"("fillAngle":45})")),
       uniform(R"({"feed_rate":1000,"fill_angle":45.0,"interval":0.2,"laser_power_percent":50.0,"passes":1,)"
               R"("process_type":"fill"})")},
      {"cut type as number", svg(shape(R"({"cutType":5,"feedRate":1500,"laserPower":80})")),
       uniform(kLineOp)},
      {"desc children merged, later wins",
       svg(R"(<path><desc>{"cutType":"fill","feedRate":1500}</desc><desc>{"cutType":"line","laserPower":80}</desc></path>)"),
       uniform(kLineOp)},
      {"desc of a group ignored", svg("<g><desc>not json</desc>" + shape(kLine) + "</g>"), uniform(kLineOp)},
      {"desc below a desc ignored", svg("<path><desc>" + kLine + "</desc><g><desc>{}</desc></g></path>"),
       uniform(kLineOp)},
      {"CDATA, entities and blanks",
       svg("<path><desc>\n  <![CDATA[{\"cutType\":\"line\",]]>&#x22;feedRate&quot;:1500,"
           "\"laserPower\":80}\n</desc></path>"),
       uniform(kLineOp)},
      {"deep metadata kept up to its limit",
       svg(shape(R"({"cutType":"line","feedRate":1500,"laserPower":80,"deep":)" + std::string(30, '[') + "1" +
                 std::string(30, ']') + "}")),
       uniform(kLineOp)},
      {"size header", "123,456\n" + svg(shape(kLine)), uniform(kLineOp)},
      {"size header with blanks", " \r\n -1.5e2 , +4. \r\n  " + svg(shape(kLine)) + "\n\n", uniform(kLineOp)},
      {"names compared exactly", svg("<clippath/><USE/><Image>x</Image>" + shape(kLine)), uniform(kLineOp)},
      {"XML declaration and comments", "<?xml version=\"1.0\"?><!-- c -->" + svg(shape(kLine)),
       uniform(kLineOp)},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(c.svg), c.expected);
  }
}

// Every case here holds at least one fault, and one faulty shape or header turns the whole summary
// neutral even when other shapes are valid.
TEST(LaserSummary, NeutralDrawings) {
  struct Case {
    std::string name;
    std::string svg;
  };
  // Out-of-range values are rejected, not clamped: feed 0.5, feed 2147483648 and power 100.5 give
  // neutral, while 1500.9 in the other table is truncated.
  const Case cases[] = {
      {"empty", ""},
      {"blank", " \t\r\n\f\v"},
      {"no shape", svg("<g><text>x</text></g>")},
      {"shape without desc", svg(shape(kLine) + "<rect/>")},
      {"shape without desc before described ones", svg("<rect/>" + shape(kLine) + shape(kLine))},
      {"undescribed shape before a broken tail", svg("<path></path>" + shape(kLine)) + "<unclosed"},
      {"desc without cutType", svg(shape(kLine) + shape(R"({"feedRate":1500,"laserPower":80})"))},
      {"cutType null", svg(shape(R"({"cutType":null,"feedRate":1500,"laserPower":80})"))},
      {"desc nested in a group of the shape", svg("<path><g><desc>" + kLine + "</desc></g></path>")},
      {"empty desc", svg("<path><desc/></path>")},
      {"blank desc", svg("<path><desc>  </desc></path>")},
      {"desc not JSON", svg(shape("cut it"))},
      {"desc an array", svg(shape("[" + kLine + "]"))},
      {"desc with trailing text", svg(shape(kLine + " x"))},
      {"desc with a comment", svg(shape("/*c*/" + kLine))},
      {"feed below 1", svg(shape(R"({"cutType":"line","feedRate":0.5,"laserPower":80})"))},
      {"feed above the integer range",
       svg(shape(R"({"cutType":"line","feedRate":2147483648,"laserPower":80})"))},
      {"feed missing", svg(shape(R"({"cutType":"line","laserPower":80})"))},
      {"feed not a number", svg(shape(R"({"cutType":"line","feedRate":"fast","laserPower":80})"))},
      {"feed infinite", svg(shape(R"({"cutType":"line","feedRate":"inf","laserPower":80})"))},
      {"power above 100", svg(shape(R"({"cutType":"line","feedRate":1500,"laserPower":100.5})"))},
      {"power negative", svg(shape(R"({"cutType":"line","feedRate":1500,"laserPower":-1})"))},
      {"power missing", svg(shape(R"({"cutType":"line","feedRate":1500})"))},
      {"passes fractional", svg(shape(R"({"cutType":"line","feedRate":1500,"laserPower":80,"passes":2.5})"))},
      {"passes zero", svg(shape(R"({"cutType":"line","feedRate":1500,"laserPower":80,"passes":0})"))},
      {"passes null", svg(shape(R"({"cutType":"line","feedRate":1500,"laserPower":80,"passes":null})"))},
      {"fill without interval", svg(shape(R"({"cutType":"fill","feedRate":1500,"laserPower":80})"))},
      {"fill interval 0", svg(shape(R"({"cutType":"fill","feedRate":1500,"laserPower":80,"interval":0})"))},
      {"fill angle not a number",
       svg(shape(R"({"cutType":"fill","feedRate":1500,"laserPower":80,"interval":1,"fillAngle":"x"})"))},
      {"size header not numeric", "width=1,2\n" + svg(shape(kLine))},
      {"size header without comma", "123\n" + svg(shape(kLine))},
      {"size header half empty", "123,\n" + svg(shape(kLine))},
      {"size header without line end", "123,456 " + svg(shape(kLine))},
      {"malformed", svg(shape(kLine)).substr(0, 60)},
      {"trailing element", svg(shape(kLine)) + "<svg/>"},
      {"byte-order mark", "\xEF\xBB\xBF" + svg(shape(kLine))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(c.svg), kNeutral);
  }
  // Each listed element forces neutral after a shape, nested in groups before one, or inside a
  // described shape; the "names compared exactly" case shows that differently cased names such as
  // clippath or USE do not.
  for (const char* element : {"image", "use", "defs", "mask", "symbol", "clipPath"}) {
    SCOPED_TRACE(element);
    const std::string tag = std::string("<") + element + "/>";
    // The tag is self-closing, so the neutral result comes from the element's presence, not from
    // any content.
    EXPECT_EQ(summary(svg(shape(kLine) + tag)), kNeutral);
    EXPECT_EQ(summary(svg("<g><g>" + tag + "</g></g>" + shape(kLine))), kNeutral);
    EXPECT_EQ(summary(svg("<path><desc>" + kLine + "</desc>" + tag + "</path>")), kNeutral);
  }
}

TEST(LaserSummary, DescTextAndDepthLimits) {
  // Blanks pad the metadata to exactly the limit, then one byte over it.
  std::string padded = kLine + std::string(65536 - kLine.size(), ' ');
  EXPECT_EQ(summary(svg(shape(padded))), uniform(kLineOp));
  padded += ' ';
  // One byte over the limit gives neutral; the text is not truncated back to the limit.
  EXPECT_EQ(summary(svg(shape(padded))), kNeutral);
  // The limit counts the whole text, however the reader splits it.
  EXPECT_EQ(summary(svg("<path><desc>" + kLine + std::string(40000, ' ') + "<![CDATA[" +
                        std::string(30000, ' ') + "]]></desc></path>")),
            kNeutral);

  // The deepest values of metadata nested 30 levels are dropped, the rest is read.
  std::string deep = "1";
  // Wraps "1" in 30 objects keyed "a", so with the outer metadata object the "1" sits at depth 31.
  for (int i = 0; i < 30; ++i) deep = R"({"a":)" + deep + "}";
  EXPECT_EQ(summary(svg(shape(R"({"cutType":"line","feedRate":1500,"laserPower":80,"d":)" + deep + "}"))),
            uniform(kLineOp));
  // A parameter inside the dropped depth is as good as missing.
  std::string buried = R"({"feedRate":1500})";
  // Places feedRate inside 26 containers (outer object, 24 arrays, inner object), so the line
  // lacks a usable feed rate.
  for (int i = 0; i < 24; ++i) buried = "[" + buried + "]";
  EXPECT_EQ(summary(svg(shape(R"({"cutType":"line","laserPower":80,"x":)" + buried + "}"))), kNeutral);

  // Wraps `inner` in `levels` opening and closing `g` elements, with no other content.
  const auto nest = [](int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<g>";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "</g>";
    return text;
  };
  // The path sits at depth 200, its desc at 201.
  EXPECT_EQ(summary(svg(nest(199, shape(kLine)))), uniform(kLineOp));
  // A shape nested too deep makes the summary neutral instead of being skipped.
  EXPECT_EQ(summary(svg(nest(300, shape(kLine)))), kNeutral);
  // 100000 levels with no shape must still return; neutral is expected either way.
  EXPECT_EQ(summary(svg(nest(100000, ""))), kNeutral);
}

// More distinct settings than the parser keeps at hand, each repeated: every
// shape still counts with its own metadata.
TEST(LaserSummary, ManyDistinctSettingsRepeated) {
  std::string body;
  std::string expected;
  // Both rounds emit the same 71 settings; `expected` is built only in round 0 because repeats
  // collapse into the first occurrence.
  for (int round = 0; round < 2; ++round) {
    // 70 settings that differ only in passes, more distinct values than the parser keeps at hand.
    for (int passes = 1; passes <= 70; ++passes) {
      body += shape(R"({"cutType":"line","feedRate":1500,"laserPower":80,"passes":)" +
                    std::to_string(passes) + "}");
      if (round == 0) {
        // A comma precedes every operation but the first.
        expected += std::string(passes == 1 ? "" : ",") +
                    R"({"feed_rate":1500,"laser_power_percent":80.0,"passes":)" + std::to_string(passes) +
                    R"(,"process_type":"trace"})";
      }
    }
    // Two `desc` children merge: `kLine` supplies feed and power, and the second adds passes 71,
    // giving a 71st distinct operation.
    body += "<path><desc>" + kLine + "</desc><desc>{\"passes\":71}</desc></path>";
  }
  // The merged shape ends each round, so its operation comes last in first-appearance order.
  expected += R"(,{"feed_rate":1500,"laser_power_percent":80.0,"passes":71,"process_type":"trace"})";
  EXPECT_EQ(summary(svg(body)),
            R"({"operations":[)" + expected + R"(],"parameter_mode":"mixed","parameter_source":"svg"})");
  // A shape whose metadata was read before, now without a desc, is still incomplete.
  EXPECT_EQ(summary(svg(body + "<path/>")), kNeutral);
}

TEST(LaserSummary, OperationsDirectly) {
  // An empty metadata list gives the neutral summary rather than an error.
  EXPECT_EQ(laser_operations({}).dump(), kNeutral);
  // Called directly, metadata missing feedRate throws `std::runtime_error` instead of returning
  // neutral.
  EXPECT_THROW(laser_operations({json{{"cutType", "line"}, {"laserPower", 1}}}), std::runtime_error);
  // A fill without an interval also throws.
  EXPECT_THROW(laser_operations({json{{"cutType", "fill"}, {"feedRate", 1}, {"laserPower", 1}}}),
               std::runtime_error);
  // Equal operations are counted once, however their numbers were written.
  EXPECT_EQ(laser_operations(
                {json{{"cutType", "line"}, {"feedRate", 1500}, {"laserPower", 80}},
                 json{{"cutType", "LINE"}, {"feedRate", "1500.5"}, {"laserPower", 80.0}, {"passes", 1}}})
                .dump(),
            uniform(kLineOp));
}

// A document type makes the summary neutral: nothing it declares is expanded
// and nothing it names is loaded.
TEST(LaserSummary, DocumentTypesGiveTheNeutralSummary) {
  // The folder holds a real file that a loading parser could reach through the entity declarations
  // below.
  plintera::testing::TempFolder folder;
  const auto planted = folder.path() / "metadata.json";
  // Read and expanded, this file would make the summary carry feed rate 4321.
  plintera::testing::TempFolder::write(planted, R"({"cutType":"line","feedRate":4321,"laserPower":50})");
  // The same file is referenced both as a file URI and, in other documents, as a bare path.
  const std::string uri = "file://" + planted.string();

  // Builds nested entities in which each level references the previous one ten times, so `lol9`
  // would expand to 10^9 copies of "lol".
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY lol \"lol\">\n";
  // The immediately invoked lambda yields "&lol;" ten times as the value of `lol1`.
  laughs += "<!ENTITY lol1 \"" + std::string() + [] {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += "&lol;";
    return refs;
  }() + "\">\n";
  for (int level = 2; level <= 9; ++level) {
    laughs += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&lol" + std::to_string(level - 1) + ";";
    laughs += "\">\n";
  }
  // A valid shape is followed by one whose `desc` is `&lol9;`, so only expansion could supply its
  // metadata.
  laughs += "]>\n" + svg(shape(kLine) + "<path><desc>&lol9;</desc></path>");

  // Covers a bare document type, an internal entity carrying valid metadata, the nested entities,
  // external entities by URI and by path, a parameter entity, an external DTD, and a document type
  // after a size header.
  const std::string documents[] = {
      "<!DOCTYPE svg>" + svg(shape(kLine)),
      "<!DOCTYPE svg [<!ENTITY m '" + kLine + "'>]>" + svg(shape("&m;")),
      laughs,
      "<!DOCTYPE svg [<!ENTITY m SYSTEM \"" + uri + "\">]>" + svg(shape("&m;")),
      "<!DOCTYPE svg [<!ENTITY m SYSTEM \"" + planted.string() + "\">]>" + svg(shape("&m;")),
      "<!DOCTYPE svg [<!ENTITY % p SYSTEM \"" + uri + "\">%p;]>" + svg(shape(kLine)),
      "<!DOCTYPE svg SYSTEM \"" + uri + "\">" + svg(shape(kLine)),
      "123,456\n<!DOCTYPE svg [<!ENTITY m SYSTEM \"" + uri + "\">]>" + svg(shape("&m;")),
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document.substr(0, 80));
    // Only the first 80 characters go into the trace, keeping the large entity document out of
    // failure messages.
    const std::string got = summary(document);
    EXPECT_EQ(got, kNeutral);
    // Checks that the planted feed rate never leaks into the output, not merely that the mode is
    // neutral.
    EXPECT_EQ(got.find("4321"), std::string::npos);
  }
}

}  // namespace
}  // namespace plintera::driver
