/*
 * Tests how the environment chooses the diagnostics mode and the log folder, and how the
 * fault-only capture sets up its session folder. `lookup_of` feeds each case a fixed environment
 * map instead of the process environment. The fixture's fake clock makes the folder name
 * `fault-session-<microseconds>-<pid>` predictable. Tests can therefore plant files at that exact
 * name before `initialize_faults` runs. Failures must leave the capture disabled and must not
 * write through a pre-existing folder.
 */
#include <stdexcept>

#include "diagnostics/diagnostics_environment.h"
#include "diagnostics/flight_fixture.h"

namespace plintera::driver::serial_flight {
namespace {

using SerialFlightFaultCapture = FlightTest;

EnvironmentLookup lookup_of(std::map<std::string, std::string> values) {
  // The map is captured by value, so the lookup outlives its argument. An absent name yields
  // `nullopt`, which keeps "unset" distinct from an empty value.
  return [values](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

std::size_t entries_in(const std::filesystem::path& folder) {
  // A folder that was never created counts as empty rather than throwing from the iterator.
  if (!std::filesystem::exists(folder)) return 0;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

TEST(SerialFlightFaultProbe, FolderNameIsSteadyMicrosecondsAndProcessId) {
  EXPECT_EQ(fault_probe::folder_name(98765, 4242), "fault-session-98765-4242");
  EXPECT_EQ(fault_probe::folder_name(0, 1), "fault-session-0-1");
  EXPECT_EQ(std::string(fault_probe::kModeText).size(), 82u);
}

TEST_F(SerialFlightFaultCapture, ModeTableOfTheEnvironmentValue) {
  struct Case {
    std::optional<std::string> value;
    bool recorder;
    bool faults;
  } cases[] = {{std::nullopt, true, false}, {"", true, false},       {"false", false, false},
               {"true", true, false},       {"FALSE", true, false},  {"Faults", true, false},
               {"faults", false, true},     {"faults ", true, false}};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    std::map<std::string, std::string> environment{{"DRIVER_LOG_DIR", "ignored"}};
    if (c.value) environment["DRIVER_SERIAL_DIAGNOSTICS"] = *c.value;
    const auto mode = diagnostics_mode(lookup_of(environment));
    EXPECT_EQ(mode.recorder, c.recorder);
    EXPECT_EQ(mode.faults, c.faults);

    // Each case gets its own numbered log folder, so the count of one entry applies only to that
    // case's session or capture folder.
    const auto logs = root_ / std::to_string(index++);
    initialize(logs, mode.recorder);
    initialize_faults(logs, mode.faults);
    EXPECT_EQ(enabled(), c.recorder);
    EXPECT_EQ(fault_probe::enabled(), c.faults);
    EXPECT_EQ(fault_directory().empty(), !c.faults);
    EXPECT_EQ(entries_in(logs), c.recorder || c.faults ? 1u : 0u);
    if (c.faults) {
      EXPECT_TRUE(fault_directory().filename().string().starts_with("fault-session-"));
    }
    shutdown();
    // Resets the capture between cases, because it starts only once per process state and would
    // otherwise carry into the next case.
    test_seam::reset_fault_capture();
  }
}

TEST_F(SerialFlightFaultCapture, StartsOnceAndCreatesTheLogFolder) {
  const auto logs = root_ / "missing" / "logs";
  initialize_faults(logs, true);
  // The missing parent folders are created, and the capture folder is reported as an absolute
  // path.
  const auto folder =
      std::filesystem::absolute(logs) / fault_probe::folder_name(clock_.us(), platform::process_id());
  EXPECT_TRUE(fault_probe::enabled());
  EXPECT_EQ(fault_directory(), folder);
  EXPECT_EQ(fault_probe::directory(), folder);
  EXPECT_EQ(read_bytes(folder / "mode.txt"),
            "Fault-only native write capture; no background logger; last 64 writes per thread.\n");

  clock_.advance_us(17);
  // A second start, even at a later microsecond, keeps the first folder and creates nothing new.
  initialize_faults(logs, true);
  EXPECT_EQ(fault_directory(), folder);
  EXPECT_EQ(entries_in(logs), 1u);
  EXPECT_EQ(entries_in(folder), 1u);
}

TEST_F(SerialFlightFaultCapture, FailuresLeaveTheCaptureOff) {
  std::ofstream(root_ / "plain") << "x";
  // A plain file in place of the log folder makes folder creation throw the filesystem error, and
  // the capture stays off.
  EXPECT_THROW(initialize_faults(root_ / "plain", true), std::filesystem::filesystem_error);
  EXPECT_FALSE(fault_probe::enabled());

  // "mode.txt" made unopenable by shape: a folder stands in its place.
  const auto logs = root_ / "logs";
  const auto folder = logs / fault_probe::folder_name(clock_.us(), platform::process_id());
  std::filesystem::create_directories(folder / "mode.txt");
  try {
    initialize_faults(logs, true);
    ADD_FAILURE() << "must throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Cannot create fault capture directory");
  }
  EXPECT_FALSE(fault_probe::enabled());
  // After this failure the attempted folder is still reported, but the capture stays disabled.
  EXPECT_EQ(fault_directory(), std::filesystem::absolute(folder));

  // A new attempt forms a new name.
  clock_.advance_us(1);
  initialize_faults(logs, true);
  EXPECT_TRUE(fault_probe::enabled());
  EXPECT_NE(fault_directory(), std::filesystem::absolute(folder));
}

TEST_F(SerialFlightFaultCapture, NeverWritesIntoAFolderThatExistedBefore) {
  // The capture folder's name stands already, with a "mode.txt" that leads
  // to a file outside the log folder.
  const auto outside = root_ / "outside.txt";
  std::ofstream(outside, std::ios::binary) << "keep me";
  const auto logs = root_ / "logs";
  // Because the fake clock has not moved, this is exactly the name `initialize_faults` will
  // choose.
  const auto planted = logs / fault_probe::folder_name(clock_.us(), platform::process_id());
  std::filesystem::create_directories(planted);
  std::filesystem::create_symlink(outside, planted / "mode.txt");
  try {
    initialize_faults(logs, true);
  } catch (const std::exception&) {
    // Refusing the capture is one sound answer.
  }
  // The test accepts either refusing or succeeding. The only requirement is that the file behind
  // the planted link keeps its content.
  EXPECT_EQ(read_bytes(outside), "keep me");
}

TEST(SerialFlightEnvironment, LogFolder) {
  const auto beside = platform::executable_folder() / "logs";
  struct Case {
    std::optional<std::string> value;
    std::filesystem::path expected;
  } cases[] = {
      {std::nullopt, beside}, {"", beside}, {"relative/logs", "relative/logs"}, {"/var/x", "/var/x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    std::map<std::string, std::string> environment;
    if (c.value) environment["DRIVER_LOG_DIR"] = *c.value;
    EXPECT_EQ(diagnostics_log_folder(lookup_of(environment)), c.expected);
  }
}

}  // namespace
}  // namespace plintera::driver::serial_flight
