/*
 * Drives the serial flight recorder through its whole life. initialize opens a session folder for
 * this process, note and Scope queue JSON records that a writer thread turns into numbered
 * serial-N.jsonl files, and shutdown ends the session. Most tests use the FlightTest fixture and
 * read the files back through its helpers. The test_seam hooks pause the writer, shrink the queue
 * and file limits, or swap the clock, so the queued order and the sizes are fixed before anything
 * is written. Sequence numbers, call ids and the drop count carry across sessions within a
 * process, so tests compare against earlier values or run in a fresh child process.
 */
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "diagnostics/flight_fixture.h"
#include "diagnostics/log_retention.h"

namespace plintera::driver::serial_flight {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

// Facts that hold only in a fresh process: run in a re-executed child.
TEST(SerialFlightFreshProcess, FirstSessionStartsCounting) {
  // The threadsafe style re-executes the test binary for the child, so the recorder's process-wide
  // sequence and call counters start from nothing, which is what this test asserts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Gtest expectations inside the child do not reach the parent, so failures are gathered, printed
  // to stderr and turned into the exit code that ExitedWithCode(0) checks.
  EXPECT_EXIT(
      {
        std::vector<std::string> faults;
        auto check = [&](bool ok, const char* what) {
          if (!ok) faults.push_back(what);
        };
        FakeClock clock(7'000'000);
        test_seam::set_clock(&clock);
        test_seam::set_writer_paused(true);
        check(directory().empty(), "directory before initialize");
        const auto root = std::filesystem::temp_directory_path() /
                          ("plintera-flight-fresh-" + std::to_string(platform::process_id()));
        initialize(root, true);
        { Scope first("fresh.first"); }
        shutdown();
        const auto lines = split_lines(read_bytes(directory() / "serial-0.jsonl"));
        check(lines.size() == 5, "five lines");
        if (lines.size() == 5) {
          // Keys come in sorted order with no spaces, so a prefix match with rfind at position 0
          // pins every field up to the wall-clock time, the only one that varies; mono_us is the
          // fake clock's 7'000'000 and seq starts at 1.
          const auto start = json::parse(lines[0]);
          check(lines[0].rfind("{\"event\":\"session_start\",\"mono_us\":7000000,\"pid\":" +
                                   std::to_string(platform::process_id()) +
                                   ",\"raw_auth_logged\":false,\"retained_log_limit_bytes\":536870912,"
                                   "\"schema\":1,\"seq\":1,\"serial_retries_added\":false,"
                                   "\"unchanged_streaming\":true,\"unix_ms\":",
                               0) == 0,
                "session_start line");
          // The prefix names nine keys plus unix_ms, so a count of ten rules out any extra field
          // after it.
          check(start.size() == 10, "session_start key count");
          const auto begin = json::parse(lines[1]);
          // Call ids and sequence numbers both start at 1 in a fresh process, and the stage begin
          // is the second record.
          check(begin.value("call", 0) == 1 && begin.value("seq", 0) == 2, "first call id and seq");
          // The expected order is session_start, stage begin, stage end, session_end, then the
          // watchdog.
          check(json::parse(lines[3]).value("event", "") == "session_end", "session_end fourth");
          // The writer's first pass queues its watchdog behind what was queued before it.
          const auto watchdog = json::parse(lines[4]);
          // The record's own unix_ms is spliced into the expected object because wall time cannot
          // be fixed; with no service_pulse yet, the loop is unseen and its age and stage are
          // zero.
          check(watchdog == json::parse(R"({"dropped_events":0,"event":"watchdog","pending_calls":[],
                                             "service_loop_age_us":0,"service_loop_seen":false,
                                             "service_stage":0,"mono_us":7000000,"seq":5,
                                             "unix_ms":)" +
                                        watchdog.value("unix_ms", json(0)).dump() + "}"),
                "watchdog before any heartbeat");
        }
        std::filesystem::remove_all(root);
        for (const auto& fault : faults) std::cerr << "FAULT " << fault << "\n";
        std::exit(faults.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

using SerialFlightRecorder = FlightTest;

// Calling shutdown while no writer runs must do nothing, and a disabled initialize must create no
// folder.
TEST_F(SerialFlightRecorder, DisabledOrRepeatedInitializeChangesNothing) {
  shutdown();  // without a writer: nothing happens
  initialize(root_ / "off", false);
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(std::filesystem::exists(root_ / "off"));

  // The session folder sits under the absolute form of the given root, and its name ends with this
  // process id.
  initialize(root_ / "a", true);
  const auto session = directory();
  EXPECT_TRUE(enabled());
  EXPECT_EQ(session.parent_path(), std::filesystem::absolute(root_ / "a"));
  EXPECT_TRUE(session.filename().string().starts_with("serial-session-"));
  EXPECT_TRUE(session.filename().string().ends_with("-" + std::to_string(platform::process_id())));
  // A second initialize while a session runs is ignored: the directory stays the same and root b
  // is never created.
  initialize(root_ / "b", true);
  EXPECT_EQ(directory(), session);
  EXPECT_FALSE(std::filesystem::exists(root_ / "b"));
  shutdown();
  EXPECT_FALSE(enabled());
  // directory() still names the ended session after shutdown, which the session_start check below
  // relies on.
  EXPECT_EQ(directory(), session);
  EXPECT_EQ(with_event(session_records(session), "session_start").size(), 1u);
}

TEST_F(SerialFlightRecorder, LinesAreCompactSortedUtf8WithReplacement) {
  initialize(root_, true);
  const auto session = directory();
  // An empty key and an empty text still produce a record; the key becomes the event field, as the
  // expected lines show.
  note("", "");
  // Control characters below 0x20 must come out as JSON escapes, 0x7f and valid multibyte text
  // pass through unchanged, and the stray 0xff and the truncated sequence at the end each become
  // one replacement character.
  static constexpr char kText[] = "q\"b\\ \b\f\n\r\t\x01\x1f\x7f \xc3\xa9 bad\xff end\xe2\x82";
  note("k", std::string_view(kText, sizeof kText - 1));
  // The length of five keeps the invalid byte inside the key, so invalid key bytes are shown to be
  // replaced the same way as text.
  note(std::string_view("key\xc0z", 5), "x");
  shutdown();
  const auto lines = session_lines(session);
  std::vector<std::string> notes;
  for (const auto& line : lines) {
    if (line.find("\"text\"") != std::string::npos) notes.push_back(line);
  }
  ASSERT_EQ(notes.size(), 3u);
  const auto tid = std::to_string(platform::thread_id());
  auto expect_note = [&](const std::string& line, const std::string& event, const std::string& text) {
    const auto record = json::parse(line);
    // The expected line uses sorted keys and no spaces, and copies seq and unix_ms from the parsed
    // record because only they vary; no time is advanced in this test, so all three notes expect
    // the same mono_us.
    const std::string expected =
        "{\"event\":" + event + ",\"mono_us\":5000000000,\"parent_stage\":0,\"seq\":" + record["seq"].dump() +
        ",\"text\":" + text + ",\"tid\":" + tid + ",\"unix_ms\":" + record["unix_ms"].dump() + "}";
    EXPECT_EQ(line, expected);
  };
  expect_note(notes[0], "\"\"", "\"\"");
  expect_note(notes[1], "\"k\"",
              "\"q\\\"b\\\\ \\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 bad\xef\xbf\xbd end\xef\xbf\xbd\"");
  expect_note(notes[2], "\"key\xef\xbf\xbdz\"", "\"x\"");
  // Sequence numbers rise by one per record queued.
  std::uint64_t previous = 0;
  // Consecutive lines must differ by exactly one in seq, so no record was dropped or reordered;
  // the first line only sets the starting point.
  for (const auto& line : lines) {
    const auto seq = json::parse(line)["seq"].get<std::uint64_t>();
    if (previous != 0) {
      EXPECT_EQ(seq, previous + 1);
    }
    previous = seq;
  }
}

TEST_F(SerialFlightRecorder, RotationKeepsFileZeroAndTheNewestFiles) {
  // Each note carries 100 bytes of text plus its JSON fields, so 60 of them overflow many 600-byte
  // files and force repeated rotation.
  test_seam::set_limits({.queue_lines = 16384, .file_bytes = 600, .files_kept = 4, .archive_bytes = 1});
  initialize(root_, true);
  const auto session = directory();
  for (int i = 0; i < 60; ++i) note("rotation", std::string(100, static_cast<char>('a' + i % 26)));
  shutdown();

  const auto numbers = record_files(session);
  ASSERT_GE(numbers.size(), 4u);
  const std::uint64_t newest = numbers.back();
  EXPECT_GE(newest, 10u);
  // Four files survive: file zero, which holds session_start, plus the three newest; every number
  // in between was deleted.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, newest - 2, newest - 1, newest}));
  for (const auto number : numbers) {
    SCOPED_TRACE(number);
    const auto bytes = read_bytes(session / ("serial-" + std::to_string(number) + ".jsonl"));
    // The test requires that no kept file passes 600 bytes and that none ends mid-line, so
    // rotation must happen between whole lines.
    EXPECT_LE(bytes.size(), 600u);
    EXPECT_TRUE(bytes.ends_with("\n"));
  }
  const auto first = json::parse(split_lines(read_bytes(session / "serial-0.jsonl")).front());
  EXPECT_EQ(first["event"], "session_start");
  // 600-byte files times four kept files gives the 2400 reported here.
  EXPECT_EQ(first["retained_log_limit_bytes"], 2400);
  // Within the kept files the records follow each other without gaps.
  std::uint64_t previous = 0;
  // Only the three newest files are checked for continuity, since a gap between file zero and them
  // is expected.
  for (const auto number : {newest - 2, newest - 1, newest}) {
    for (const auto& line :
         split_lines(read_bytes(session / ("serial-" + std::to_string(number) + ".jsonl")))) {
      const auto seq = json::parse(line)["seq"].get<std::uint64_t>();
      if (previous != 0) {
        EXPECT_EQ(seq, previous + 1);
      }
      previous = seq;
    }
  }
  EXPECT_EQ(with_event(session_records(session), "session_end").size(), 1u);
}

TEST_F(SerialFlightRecorder, LineAboveTheLimitGetsAFileOfItsOwn) {
  // The paused writer lets both notes be queued before anything is written, which fixes how they
  // fall into files.
  test_seam::set_limits({.queue_lines = 16384, .file_bytes = 400, .files_kept = 16, .archive_bytes = 1});
  test_seam::set_writer_paused(true);
  initialize(root_, true);
  const auto session = directory();
  note("big", std::string(500, 'x'));
  note("small", "y");
  test_seam::set_writer_paused(false);
  shutdown();

  // File 0 keeps session_start alone, the 500-byte note is over the 400-byte limit and gets file 1
  // by itself, and the small note starts file 2.
  ASSERT_EQ(record_files(session), (std::vector<std::uint64_t>{0, 1, 2}));
  const auto zero = split_lines(read_bytes(session / "serial-0.jsonl"));
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(json::parse(zero[0])["event"], "session_start");
  const auto one = read_bytes(session / "serial-1.jsonl");
  // An oversized line is written whole rather than split, so this file is larger than the limit.
  EXPECT_GT(one.size(), 400u);
  ASSERT_EQ(split_lines(one).size(), 1u);
  EXPECT_EQ(json::parse(split_lines(one)[0])["event"], "big");
  const auto two = session_records(session);
  EXPECT_EQ(with_event(two, "small").size(), 1u);
}

TEST_F(SerialFlightRecorder, FullQueueDropsOldestAndReportsTheGap) {
  // The drop count belongs to the process; an empty session reads where it stands.
  initialize(root_ / "baseline", true);
  const auto baseline_session = directory();
  shutdown();
  // The drop counter is process-wide and may already be nonzero from earlier tests, so a session
  // with no load measures its starting value.
  const auto baseline = with_event(session_records(baseline_session), "session_end")
                            .at(0)["dropped_events"]
                            .get<std::uint64_t>();

  // With an eight-line queue and a paused writer, every record of the session is queued before any
  // is written.
  test_seam::set_limits({.queue_lines = 8, .file_bytes = 33554432, .files_kept = 16, .archive_bytes = 1});
  test_seam::set_writer_paused(true);
  initialize(root_, true);
  const auto session = directory();
  for (int i = 1; i <= 10; ++i) note("n", std::to_string(i));
  shutdown();  // the paused writer makes its final pass

  const auto records = session_records(session);
  std::vector<std::string> seen;
  for (const auto& record : records) {
    seen.push_back(record["event"].get<std::string>() +
                   (record.contains("text") ? record["text"].get<std::string>() : ""));
  }
  // Queued: session_start, n1..n10, session_end, then the first watchdog; 8 kept.
  EXPECT_EQ(seen, (std::vector<std::string>{"n5", "n6", "n7", "n8", "n9", "n10", "session_end", "watchdog"}));
  // The kept records stay consecutive in seq because drops remove whole records from the oldest
  // end.
  const auto first_seq = records.front()["seq"].get<std::uint64_t>();
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["seq"], first_seq + i);
  // When session_end was built, the queue held session_start and n1 to n10, eleven records for
  // eight places, so three had been dropped; queueing session_end drops n3, giving four when the
  // watchdog is built, and queueing the watchdog drops n4 without any record reporting it.
  EXPECT_EQ(records[6]["dropped_events"], baseline + 3);  // counted when session_end was built
  EXPECT_EQ(records[7]["dropped_events"], baseline + 4);
}

TEST_F(SerialFlightRecorder, WriterFailureStopsUntilShutdown) {
  // With a 400-byte limit, session_start plus the 300-byte note forces rotation to serial-1 once
  // the writer resumes.
  test_seam::set_limits({.queue_lines = 16384, .file_bytes = 400, .files_kept = 16, .archive_bytes = 1});
  test_seam::set_writer_paused(true);
  initialize(root_ / "one", true);
  const auto session = directory();
  // A folder where the next record file belongs: the rotation cannot open it.
  std::filesystem::create_directory(session / "serial-1.jsonl");
  note("fill", std::string(300, 'f'));
  ::testing::internal::CaptureStderr();
  test_seam::set_writer_paused(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The writer fails on its own thread; polling enabled() for up to ten seconds waits for it to
  // turn the recorder off.
  while (enabled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(enabled());
  // Notes and scopes after the failure are dropped silently: the captured stderr holds the stop
  // message once and nothing else.
  note("after", "lost");
  { Scope silent("after.failure"); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Serial diagnostics stopped: file I/O failure. Preserve the existing logs.\n");

  // Only session_start reached serial-0 before the rotation failed, and the blocking folder is
  // left in place.
  const auto written = session_lines(session);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(json::parse(written[0])["event"], "session_start");
  EXPECT_TRUE(std::filesystem::is_directory(session / "serial-1.jsonl"));

  // Until shutdown, initialize refuses with a runtime_error and creates no folder.
  try {
    initialize(root_ / "two", true);
    ADD_FAILURE() << "initialize after a writer failure must throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Serial recorder already stopped");
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "two"));
  // After shutdown and a reset of the limits, initialize succeeds again with a new session folder.
  shutdown();
  test_seam::set_limits({});
  initialize(root_ / "two", true);
  EXPECT_TRUE(enabled());
  EXPECT_NE(directory(), session);
  shutdown();
  // Nothing left over from the failed session reaches the new one.
  const auto fresh = session_records(directory());
  EXPECT_EQ(fresh.front()["event"], "session_start");
  EXPECT_EQ(with_event(fresh, "session_end").size(), 1u);
  EXPECT_TRUE(with_event(fresh, "after").empty());
}

TEST_F(SerialFlightRecorder, InitializeRefusesAnUnusableFolder) {
  std::ofstream(root_ / "plain") << "x";
  // A plain file where the folder belongs makes initialize throw filesystem_error and leave the
  // recorder off; the shutdown after it must still be harmless.
  EXPECT_THROW(initialize(root_ / "plain", true), std::filesystem::filesystem_error);
  EXPECT_FALSE(enabled());
  shutdown();
}

TEST_F(SerialFlightRecorder, SequenceAndCallIdsContinueAcrossSessions) {
  initialize(root_ / "one", true);
  const auto first = directory();
  { Scope scope("continue.one"); }
  shutdown();
  initialize(root_ / "two", true);
  const auto second = directory();
  { Scope scope("continue.two"); }
  shutdown();

  const auto one = session_records(first);
  const auto two = session_records(second);
  std::uint64_t last_of_one = 0;
  for (const auto& record : one) last_of_one = std::max(last_of_one, record["seq"].get<std::uint64_t>());
  EXPECT_EQ(two.front()["event"], "session_start");
  // Sequence numbers and call ids are process-wide: the second session starts one above the
  // highest seq of the first, and its first stage call is one above the first session's.
  EXPECT_EQ(two.front()["seq"], last_of_one + 1);
  EXPECT_EQ(with_event(two, "stage").front()["call"],
            with_event(one, "stage").front()["call"].get<std::uint64_t>() + 1);
}

TEST_F(SerialFlightRecorder, ASessionNeverWritesIntoAFolderThatExistedBefore) {
  // Folders already stand under the session names of the next seconds, each
  // holding a "serial-0.jsonl" that leads to a file outside the log folder.
  const auto outside = root_ / "outside.txt";
  std::ofstream(outside, std::ios::binary) << "keep me";
  const auto logs = root_ / "logs";
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Planted a little ahead of the wall clock, whatever the machine's speed.
  const std::int64_t first = now_ms();
  // Folders for each millisecond of the next 300 carry this process id, so any name initialize
  // builds from the clock soon is already taken, each with a symlink where the first record file
  // would go.
  for (std::int64_t ms = first; ms < first + 300; ++ms) {
    const auto folder =
        logs / ("serial-session-" + std::to_string(ms) + "-" + std::to_string(platform::process_id()));
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(outside, folder / "serial-0.jsonl");
  }
  // Either outcome is accepted; what is required is that no write ever follows the planted link.
  try {
    initialize(logs, true);
  } catch (const std::exception&) {
    // Refusing the session is one sound answer.
  }
  // note and shutdown run whether or not initialize threw, so they must also be harmless when no
  // session exists.
  note("planted", std::string(64, 'p'));
  shutdown();
  EXPECT_EQ(read_bytes(outside), "keep me");
}

TEST_F(SerialFlightRecorder, ATakenSessionNameMovesOnToTheNextFreeOne) {
  // The names of this process for the coming moments are taken, as by an
  // earlier session of the same millisecond: the new session counts on.
  const auto logs = root_ / "logs";
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::filesystem::path> taken;
  // Two hundred milliseconds of this process's names are taken ahead of the clock.
  for (std::int64_t ms = now_ms; ms < now_ms + 200; ++ms) {
    taken.push_back(std::filesystem::absolute(logs) /
                    ("serial-session-" + std::to_string(ms) + "-" + std::to_string(platform::process_id())));
    std::filesystem::create_directories(taken.back());
  }
  ASSERT_NO_THROW(initialize(logs, true));
  ASSERT_TRUE(enabled());
  const auto session = directory();
  // The chosen folder is none of the taken ones, yet it still matches the recorder's naming
  // pattern, so retention treats it as a session.
  EXPECT_EQ(std::find(taken.begin(), taken.end(), session), taken.end()) << session;
  EXPECT_TRUE(is_session_folder_name(session.filename().string())) << session;
  shutdown();
  EXPECT_EQ(with_event(session_records(session), "session_start").size(), 1u);
  // No taken folder received a file, so the session never wrote into a folder it did not create.
  for (const auto& folder : taken) EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;
}

TEST_F(SerialFlightRecorder, StartingDiagnosticsNeverThrows) {
  // Neither part can make its folder under a plain file: both stay off and
  // the caller goes on to its serial connection.
  std::ofstream(root_ / "plain") << "x";
  testing::internal::CaptureStderr();
  // The two boolean arguments are swapped between the calls so each part is asked for once; each
  // fails under the plain file and is reported on stderr rather than thrown.
  start_diagnostics(root_ / "plain", true, false);
  start_diagnostics(root_ / "plain", false, true);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(fault_probe::enabled());
  EXPECT_NE(errors.find("Serial diagnostics recorder not started: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("Fault-only capture not started: "), std::string::npos) << errors;

  // A usable folder then starts the recorder, so the earlier failures left nothing behind that
  // blocks it.
  start_diagnostics(root_ / "logs", true, false);
  EXPECT_TRUE(enabled());
  EXPECT_TRUE(std::filesystem::is_directory(directory()));
}

}  // namespace
}  // namespace plintera::driver::serial_flight
