/*
 * Tests how a program file is archived into the recorder's session folder or, under fault-only
 * capture, into the fault folder. The fixture steers the recorder through the hand-driven clock
 * and `test_seam` limits. Each test writes its programs under `root_/programs`, starts a mode, and
 * calls `archive_program`. It then reads back the `input_archive*` records and the copied files.
 * The tests cover numbering, SHA-256 digests, the inclusive size limit, refusing to overwrite an
 * existing copy, stderr reporting in fault mode, and doing nothing when both modes are off.
 */
#include "diagnostics/flight_fixture.h"
#include "platform/crypto.h"

namespace plintera::driver::serial_flight {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The one-shot digest serves as the oracle of the block-wise one.
std::string oracle_sha256(const std::string& bytes) {
  return platform::to_hex(platform::sha256(bytes));
}

class SerialFlightArchive : public FlightTest {
 protected:
  // Writes `bytes` to `root_/programs/<name>`, creating any nested folders on the way, and returns
  // the path. The file is opened in binary mode, so NUL bytes in `bytes` reach the disk unchanged.
  std::filesystem::path program(const std::string& name, const std::string& bytes) {
    const auto path = root_ / "programs" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::uint64_t archive_number(const json& record) {
    // Strips the 6-character "input-" prefix and the 6-character ".gcode" suffix, hence the 12.
    // For example, "input-42.gcode" has 14 characters, and `substr(6, 2)` gives "42".
    const auto file = record["file"].get<std::string>();  // "input-<n>.gcode"
    return std::stoull(file.substr(6, file.size() - 12));
  }

  static std::vector<json> archive_events(const std::vector<json>& records) {
    std::vector<json> found;
    for (const auto& record : records) {
      const auto event = record["event"].get<std::string>();
      // `rfind` anchored at position 0 acts as a starts-with test. It matches "input_archived",
      // "input_archive_skipped" and "input_archive_failed" alike, so skips and failures are
      // collected too.
      if (event.rfind("input_archive", 0) == 0) found.push_back(record);
    }
    return found;
  }
};

TEST_F(SerialFlightArchive, CopiesNumbersAndDigestsWhileRecording) {
  std::string large(200'000, '\0');
  // Fills 200,000 bytes with a varied pattern that includes NULs, so the digest covers many
  // 64-byte SHA-256 blocks and the copy must be byte-exact.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  const auto abc = program("nested/folder/abc.gcode", "abc");
  const auto empty = program("empty.nc", "");
  const auto big = program("big.gcode", large);
  initialize(root_, true);
  const auto session = directory();
  archive_program(abc);
  archive_program(root_ / "programs" / "gone.gcode");
  archive_program(empty);
  archive_program(big);
  shutdown();

  const auto events = archive_events(session_records(session));
  ASSERT_EQ(events.size(), 4u);
  // The keys come back sorted because a default `nlohmann::json` object keeps its members ordered
  // by key, not in insertion order.
  EXPECT_EQ(keys_of(events[0]),
            (Keys{"bytes", "event", "file", "mono_us", "seq", "sha256", "source", "unix_ms"}));
  const auto n = archive_number(events[0]);
  struct Expected {
    std::uint64_t number;
    const char* source;
    std::string bytes;
  } expected[] = {{n, "abc.gcode", "abc"}, {n + 2, "empty.nc", ""}, {n + 3, "big.gcode", large}};
  const json archived[] = {events[0], events[2], events[3]};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].source);
    const std::string file = "input-" + std::to_string(expected[i].number) + ".gcode";
    EXPECT_EQ(archived[i]["event"], "input_archived");
    EXPECT_EQ(archived[i]["file"], file);
    EXPECT_EQ(archived[i]["source"], expected[i].source);
    EXPECT_EQ(archived[i]["bytes"], expected[i].bytes.size());
    // Each block-wise digest written by the recorder must equal the one-shot digest of the same
    // bytes, including the empty and the large program.
    EXPECT_EQ(archived[i]["sha256"], oracle_sha256(expected[i].bytes));
    EXPECT_EQ(read_bytes(session / file), expected[i].bytes);
  }
  EXPECT_EQ(events[2]["sha256"], kEmptyDigest);
  EXPECT_EQ(events[1]["event"], "input_archive_skipped");
  EXPECT_EQ(events[1]["text"], "unreadable or above 256 MiB");
  EXPECT_FALSE(std::filesystem::exists(session / ("input-" + std::to_string(n + 1) + ".gcode")));
}

TEST_F(SerialFlightArchive, SizeLimitIsInclusive) {
  // Lowers the archive limit to 10 bytes so that the boundary can be tested with tiny files.
  test_seam::set_limits(
      {.queue_lines = 16384, .file_bytes = 33554432, .files_kept = 16, .archive_bytes = 10});
  const auto exact = program("exact.gcode", std::string(10, 'x'));
  const auto over = program("over.gcode", std::string(11, 'x'));
  initialize(root_, true);
  const auto session = directory();
  // Exactly 10 bytes is archived while 11 is skipped, which shows the limit admits sizes equal to
  // it.
  archive_program(exact);
  archive_program(over);
  archive_program(root_ / "programs");  // a folder is not a readable program
  shutdown();
  const auto events = archive_events(session_records(session));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "input_archived");
  EXPECT_EQ(events[0]["bytes"], 10);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(events[i]["event"], "input_archive_skipped");
    // The skip text is the same fixed wording whatever limit is configured.
    EXPECT_EQ(events[i]["text"], "unreadable or above 256 MiB");
  }
}

TEST_F(SerialFlightArchive, ExistingTargetFailsWithoutRecord) {
  const auto first = program("first.gcode", "G0 X1\n");
  initialize(root_, true);
  const auto session = directory();
  archive_program(first);
  shutdown();
  const auto n = archive_number(archive_events(session_records(session)).at(0));

  initialize(root_ / "again", true);
  const auto second_session = directory();
  // Numbering carries on across `shutdown` and a second `initialize`, so the next archive takes
  // n+1. A file planted under that name makes the archive fail, and the check below confirms its
  // content survives.
  std::ofstream(second_session / ("input-" + std::to_string(n + 1) + ".gcode")) << "kept";
  archive_program(first);
  shutdown();
  const auto events = archive_events(session_records(second_session));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "input_archive_failed");
  EXPECT_EQ(events[0]["text"], "See original task file; machining behavior was not changed");
  EXPECT_EQ(read_bytes(second_session / ("input-" + std::to_string(n + 1) + ".gcode")), "kept");
}

TEST_F(SerialFlightArchive, FaultCaptureCopiesWithoutRecords) {
  // A 5-byte limit admits "G0\n" (3 bytes) and passes over "G0 X1\n" (6 bytes).
  test_seam::set_limits({.queue_lines = 16384, .file_bytes = 33554432, .files_kept = 16, .archive_bytes = 5});
  const auto small = program("small.gcode", "G0\n");
  const auto large = program("large.gcode", "G0 X1\n");
  initialize_faults(root_ / "logs", true);
  const auto folder = fault_directory();
  // In fault mode the copy is named after the fake clock's microseconds. The clock never moves
  // here, so every attempt in this test targets this same name.
  const std::string copy = "input-" + std::to_string(clock_.us()) + ".gcode";

  ::testing::internal::CaptureStderr();
  archive_program(small);
  archive_program(large);  // above the limit: passed over silently
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_bytes(folder / copy), "G0\n");

  struct Case {
    const char* name;
    std::filesystem::path program;
  } failing[] = {{"missing program", root_ / "programs" / "gone.gcode"},
                 {"same microsecond, target exists", small}};
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    archive_program(c.program);
    // A failing fault-mode copy produces no record, only one stderr line. The second case fails
    // because a copy with the same microsecond name already exists.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Fault-only input archive failed.\n");
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // The fault folder ends up holding only the one good copy and "mode.txt". Neither the over-limit
  // program nor the failed attempts leave a file behind.
  EXPECT_EQ(names, (std::vector<std::string>{copy, "mode.txt"}));
}

TEST_F(SerialFlightArchive, BothOffDoesNothing) {
  const auto small = program("small.gcode", "G0\n");
  ::testing::internal::CaptureStderr();
  archive_program(small);
  archive_program(root_ / "programs" / "gone.gcode");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // With neither mode initialized, the only entry under `root_` is the "programs" folder that
  // `program` created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace plintera::driver::serial_flight
