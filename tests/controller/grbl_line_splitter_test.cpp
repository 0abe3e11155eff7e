/*
 * Tests for GrblLineSplitter, which turns received text into lines. Each chunk goes in through
 * Append, and Next is then called until it returns kNone. A complete line comes back as kLine, and
 * any other event stands for a dropped over-long line. The tests also check how many bytes stay
 * buffered for an unfinished line.
 */
#include "controller/grbl_line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the chunks in order and collects lines, "<dropped>" for each drop.
std::vector<std::string> Split(const std::vector<std::string>& chunks, GrblLineSplitter& splitter) {
  std::vector<std::string> out;
  std::string line;
  for (const auto& chunk : chunks) {
    splitter.Append(chunk);
    // Drains every event a chunk completes before the next chunk is appended, so lines keep their
    // order across chunk boundaries.
    while (true) {
      const auto event = splitter.Next(line);
      if (event == GrblLineSplitter::Event::kNone) break;
      // Any event other than kLine is recorded as a drop, and the line buffer is read only for
      // kLine.
      out.push_back(event == GrblLineSplitter::Event::kLine ? line : "<dropped>");
    }
  }
  return out;
}

TEST(GrblLineSplitter, LinesAcrossChunks) {
  // 4096 bytes is the longest line the cases expect kept; one byte more makes it a drop.
  const std::string big(4096, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::size_t buffered;
  } cases[] = {
      {"one chunk", {"ok\nerror:2\n"}, {"ok", "error:2"}, 0},
      {"split line", {"o", "k\r", "\n<Idle>"}, {"ok", ""}, 6},
      {"empty and CR-only lines", {"\n\r\n\r\r\nok\n"}, {"\r", "ok"}, 0},
      {"one CR removed", {"ok\r\r\n"}, {"ok\r"}, 0},
      {"CR inside stays", {"a\rb\n"}, {"a\rb"}, 0},
      {"longest line kept", {big + "\r\n"}, {big}, 0},
      {"complete over-long line", {big + "x\nok\n"}, {"<dropped>", "ok"}, 0},
      {"unfinished over-long line",
       {std::string(3000, 'x'), std::string(3000, 'y'), std::string(9000, 'z'), "tail\nok\n"},
       {"<dropped>", "ok"},
       0},
      {"over-long line ends with its feed", {big + "x", "\n", "ok\n"}, {"<dropped>", "ok"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrblLineSplitter splitter;
    std::vector<std::string> expected;
    // Empty entries are left out of the expected output. In "split line" the "" marks the
    // unfinished "<Idle>", which stays buffered as 6 bytes.
    for (const auto& l : c.lines) {
      if (!l.empty()) expected.push_back(l);
    }
    EXPECT_EQ(Split(c.chunks, splitter), expected);
    EXPECT_EQ(splitter.Buffered(), c.buffered);
  }
}

TEST(GrblLineSplitter, ClearForgetsALineBeingDropped) {
  GrblLineSplitter splitter;
  EXPECT_EQ(Split({std::string(5000, 'x')}, splitter), std::vector<std::string>{"<dropped>"});
  // Without Clear, the 5000-byte line still being dropped would swallow the "ok" that follows.
  splitter.Clear();
  EXPECT_EQ(Split({"ok\n"}, splitter), std::vector<std::string>{"ok"});
}

}  // namespace
