// --prepare and --compensate end to end on temporary files, and the shared
// file checks.
#include "cli/file_actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cli/cli_fixture.h"
#include "gcode/level_map.h"

namespace plintera::driver {
namespace {

namespace fs = std::filesystem;
using testing::refusal;

constexpr const char* kToolFiveProgram =
    "; === FIRMWARE TOOL MAGAZINE ===\n; Select tool #5\n$KNIFE_REPL=#5\nG21\nG10 L2 P1 Z-72.000\nG54\nG90\n"
    "G1 X1\n\nM5\n$KNIFE_RELEASE\nM30\n";
constexpr const char* kSameFile = "Output file must differ from the source machining body";

class FileActions : public testing::ScratchFolder {
 protected:
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  Options preparation(const std::string& input, const std::string& output) const {
    Options options;
    options.mode = Mode::prepare;
    options.file = input;
    options.output = output;
    options.magazine.first_tool_slot = "A";
    return options;
  }

  Options compensation(const std::string& output) const {
    Options options;
    options.mode = Mode::compensate;
    options.file = path("raw.gcode");
    options.output = output;
    options.level_map = path("surface.map");
    options.leveling.initial_z = 5;
    return options;
  }

  void write_level_map() const {
    save_level_map(folder_ / "surface.map", LevelMap(2, 4, 0, 0, 10, 10, std::vector<double>(8, 0.0)));
    write(folder_ / "raw.gcode", "G21\r\nG90 ; absolute\nG1 X25 Y0 Z-1 F300\n");
  }
};

TEST_F(FileActions, PrepareWritesTheComposedProgram) {
  write(folder_ / "body.gcode", "\xEF\xBB\xBFG1 X1\n");
  std::ostringstream out;
  prepare_program(preparation(path("body.gcode"), path("job.gcode")), out);
  EXPECT_EQ(read(folder_ / "job.gcode"), kToolFiveProgram);
  EXPECT_EQ(out.str(), "Prepared " + path("job.gcode") + " (9 executable commands); no machine connected\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"body.gcode", "job.gcode"}));

  // The same body as both first and second body is fine.
  Options dual = preparation(path("body.gcode"), path("dual.gcode"));
  dual.finish = path("body.gcode");
  dual.magazine.second_tool_slot = "B";
  out.str("");
  prepare_program(dual, out);
  EXPECT_EQ(out.str(),
            "Prepared " + path("dual.gcode") + " (15 executable commands); no machine connected\n");
}

TEST_F(FileActions, CompensateWritesTheLeveledProgram) {
  write_level_map();
  std::ostringstream out;
  compensate_program(compensation(path("leveled.gcode")), out);
  EXPECT_EQ(read(folder_ / "leveled.gcode"),
            "; Locally leveled Python machining body; compose $KNIFE controls afterwards\n"
            "G21\nG90\nG1 X8.333333 Y0.000000 Z3.000000 F300.000000\nG1 X10.000000 Y0.000000 Z2.600000\n"
            "G1 X16.666667 Y0.000000 Z1.000000\nG1 X20.000000 Y0.000000 Z0.200000\n"
            "G1 X25.000000 Y0.000000 Z-1.000000\n");
  EXPECT_EQ(out.str(),
            "Compensated " + path("leveled.gcode") + " (7 executable commands); no machine connected\n");
}

TEST_F(FileActions, SameFileRefusals) {
  write(folder_ / "body.gcode", "G1 X1\n");
  fs::create_hard_link(folder_ / "body.gcode", folder_ / "hard.gcode");
  fs::create_symlink(folder_ / "body.gcode", folder_ / "soft.gcode");
  for (const std::string& output : {path("body.gcode"), (folder_ / "." / "body.gcode").string(),
                                    path("hard.gcode"), path("soft.gcode")}) {
    SCOPED_TRACE(output);
    std::ostringstream out;
    EXPECT_EQ(refusal<std::invalid_argument>(
                  [&] { prepare_program(preparation(path("body.gcode"), output), out); }),
              kSameFile);
    EXPECT_EQ(out.str(), "");
  }
  // A finishing body that is the output is refused as well.
  Options dual = preparation(path("body.gcode"), path("new.gcode"));
  dual.finish = path("new.gcode");
  std::ostringstream out;
  EXPECT_EQ(refusal([&] { prepare_program(dual, out); }), kSameFile);

  write_level_map();
  EXPECT_EQ(refusal([&] { compensate_program(compensation(path("surface.map")), out); }), kSameFile);
  EXPECT_EQ(refusal([&] { compensate_program(compensation(path("raw.gcode")), out); }), kSameFile);
  EXPECT_FALSE(fs::exists(folder_ / "new.gcode"));
}

TEST_F(FileActions, RefusedInputLeavesTheOldOutput) {
  write(folder_ / "empty.gcode", "; nothing\n");
  write(folder_ / "job.gcode", "old\n");
  std::ostringstream out;
  EXPECT_EQ(refusal<std::invalid_argument>(
                [&] { prepare_program(preparation(path("empty.gcode"), path("job.gcode")), out); }),
            "Program must contain at least one executable command");
  EXPECT_EQ(read(folder_ / "job.gcode"), "old\n");
}

TEST_F(FileActions, FailedWriteLeavesTheOldOutput) {
  write(folder_ / "body.gcode", "G1 X1\n");
  write(folder_ / "job.gcode", "old program\n");
  // A file-size limit below the new program makes the write itself fail.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::ostringstream out;
  const std::string message = refusal<std::runtime_error>(
      [&] { prepare_program(preparation(path("body.gcode"), path("job.gcode")), out); });
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(message, "Unable to write the complete output file: " + path("job.gcode"));
  EXPECT_EQ(read(folder_ / "job.gcode"), "old program\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"body.gcode", "job.gcode"}));
  EXPECT_EQ(out.str(), "");

  EXPECT_EQ(refusal<std::runtime_error>([&] { write_file(path("missing/job.gcode"), "G1\n"); }),
            "Unable to create output file: " + path("missing/job.gcode"));
}

TEST_F(FileActions, OutputThatIsAFolderCannotBeCreated) {
  // A folder cannot be opened as the output file; nothing has been written.
  write(folder_ / "body.gcode", "G1 X1\n");
  fs::create_directory(folder_ / "job.gcode");
  std::ostringstream out;
  EXPECT_EQ(refusal<std::runtime_error>(
                [&] { prepare_program(preparation(path("body.gcode"), path("job.gcode")), out); }),
            "Unable to create output file: " + path("job.gcode"));
  EXPECT_TRUE(fs::is_directory(folder_ / "job.gcode"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"body.gcode", "job.gcode"}));
  EXPECT_EQ(out.str(), "");
}

TEST_F(FileActions, OutputKeepsTheAccessOfAnOrdinaryFile) {
  // A new output gets the usual access (0666 less the umask); an existing
  // one keeps the access its owner gave it.
  write(folder_ / "body.gcode", "G1 X1\n");
  const mode_t saved = ::umask(022);
  std::ostringstream out;
  prepare_program(preparation(path("body.gcode"), path("new.gcode")), out);
  write(folder_ / "shared.gcode", "old\n");
  fs::permissions(folder_ / "shared.gcode", fs::perms(0664));
  prepare_program(preparation(path("body.gcode"), path("shared.gcode")), out);
  ::umask(saved);
  EXPECT_EQ(fs::status(folder_ / "new.gcode").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(folder_ / "shared.gcode").permissions(), fs::perms(0664));
  EXPECT_EQ(read(folder_ / "shared.gcode"), kToolFiveProgram);
}

TEST_F(FileActions, ReadLimitAndByteOrderMark) {
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    write(folder_ / name, "");
    fs::resize_file(folder_ / name, size);
    return path(name);
  };
  const std::string over = sparse("over.gcode", kMaxGcodeFileBytes + 1);
  EXPECT_EQ(refusal<std::runtime_error>([&] { read_file(over); }), "G-code file exceeds 256 MiB: " + over);
  // A device has no size to check against the limit.
  EXPECT_EQ(refusal<std::runtime_error>([&] { read_file("/dev/null"); }),
            "G-code file is unreadable (not a regular file): /dev/null");
  static_assert(kMaxGcodeFileBytes == 268435456);  // exactly 256 MiB is still read
  EXPECT_EQ(refusal<std::runtime_error>([&] { read_file(path("none.gcode")); }),
            "Unable to open G-code file: " + path("none.gcode"));
  write(folder_ / "bom.gcode", "\xEF\xBB\xBFG0\r\n\xEF\xBB\xBF");
  EXPECT_EQ(read_file(path("bom.gcode")), "G0\r\n\xEF\xBB\xBF");
  write(folder_ / "short.gcode", "\xEF\xBB");
  EXPECT_EQ(read_file(path("short.gcode")), "\xEF\xBB");
}

TEST_F(FileActions, ReadRefusesWhatIsNoGcodeText) {
  fs::create_directory(folder_ / "folder.gcode");
  EXPECT_EQ(refusal<std::runtime_error>([&] { read_file(path("folder.gcode")); }),
            "G-code path is a folder, not a file: " + path("folder.gcode"));

  struct Case {
    std::string bytes;
    int line;  // 0: read as it is
  };
  using namespace std::string_literals;
  const Case cases[] = {
      // Tab, form feed, UTF-8 in a comment and the realtime reset byte are
      // text here; the program checks judge them.
      {"G21\t; caf\xC3\xA9 \x0C\r\nG1 X1\x18\n"s, 0},
      {"\0"s, 1},
      {"G21\r\nG1 X1\r\n(\0)\r\n"s, 3},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write(folder_ / "in.gcode", c.bytes);
    if (c.line == 0) {
      EXPECT_EQ(read_file(path("in.gcode")), c.bytes);
      continue;
    }
    EXPECT_EQ(
        refusal<std::runtime_error>([&] { read_file(path("in.gcode")); }),
        "G-code file is not text: byte 0x00 on line " + std::to_string(c.line) + ": " + path("in.gcode"));
  }

  // The file actions refuse before anything is written.
  std::ostringstream out;
  EXPECT_EQ(refusal([&] { prepare_program(preparation(path("in.gcode"), path("job.gcode")), out); }),
            "G-code file is not text: byte 0x00 on line 3: " + path("in.gcode"));
  EXPECT_EQ(refusal([&] { prepare_program(preparation(path("folder.gcode"), path("job.gcode")), out); }),
            "G-code path is a folder, not a file: " + path("folder.gcode"));
  EXPECT_FALSE(fs::exists(folder_ / "job.gcode"));
}

TEST_F(FileActions, MapOutputAndScanChecks) {
  EXPECT_EQ(refusal([] { validate_map_output(""); }), "A map output file is required");
  EXPECT_EQ(refusal([&] { validate_map_output(path("missing/m.map")); }),
            "Map output must name a file in an existing directory");
  EXPECT_EQ(refusal([&] { validate_map_output(folder_.string()); }),
            "Map output must name a file in an existing directory");
  EXPECT_EQ(refusal([&] { validate_map_output(path("m.map")); }), "");

  const std::string bounds =
      "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe height";
  const auto plan = [](std::uint64_t rows, std::uint64_t columns) {
    LevelScanPlan p;
    p.rows = rows;
    p.columns = columns;
    return p;
  };
  EXPECT_EQ(refusal([&] { validate_scan(plan(100, 100)); }), "");
  EXPECT_EQ(refusal([&] { validate_scan(plan(1, 2)); }), bounds);
  EXPECT_EQ(refusal([&] { validate_scan(plan(101, 100)); }), bounds);
  EXPECT_EQ(refusal([&] { validate_scan(plan(2, 10001)); }), bounds);
  EXPECT_EQ(refusal([&] { validate_scan(plan(2, 5000)); }),
            "Level map must be a finite complete rectangular grid");
  LevelScanPlan safe = plan(2, 2);
  safe.safe_height = 1000.5;
  EXPECT_EQ(refusal([&] { validate_scan(safe); }), bounds);
  safe.safe_height = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(refusal([&] { validate_scan(safe); }), bounds);
}

}  // namespace
}  // namespace plintera::driver
