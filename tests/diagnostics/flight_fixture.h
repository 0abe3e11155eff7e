// Shared fixture of the recorder tests: a hand-driven steady clock, a private
// log folder, and readers of the written record files. Tears down the
// process-wide recorder and capture so every test starts from "off".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/fault_probe.h"
#include "diagnostics/serial_flight.h"
#include "diagnostics/serial_flight_test_seam.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace plintera::driver::serial_flight {

// A test clock that moves only through `advance_us`. The count is atomic, so other threads reading
// `now` see advances without a data race.
class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(std::int64_t us) : us_(us) {}
  platform::TimePoint now() const override {
    return platform::TimePoint(std::chrono::microseconds(us_.load()));
  }
  std::int64_t us() const { return us_.load(); }
  void advance_us(std::int64_t delta) { us_ += delta; }

 private:
  std::atomic<std::int64_t> us_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // When the file cannot be opened, nothing is inserted and the result is "".
  out << in.rdbuf();
  return out.str();
}

// Splits text on '\n' without yielding an empty last line after a trailing newline. For example,
// "a\n\nb\n" gives "a", "", "b", and empty text gives no lines.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::vector<std::string> keys_of(const nlohmann::json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

class FlightTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStartUs = 5'000'000'000;

  void SetUp() override {
    // The per-process counter together with the process id gives every test its own root.
    // `remove_all` clears anything left behind at that path.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("plintera-flight-" + std::to_string(platform::process_id()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Installs the fake clock and default limits before the test body, so every `initialize` in it
    // sees them.
    test_seam::set_clock(&clock_);
    test_seam::set_limits({});
  }

  void TearDown() override {
    // Shutdown comes first, so the recorder stops before its clock is detached, its limits reset
    // and its folder deleted.
    shutdown();
    test_seam::set_writer_paused(false);
    test_seam::set_clock(nullptr);
    test_seam::set_limits({});
    test_seam::reset_fault_capture();
    std::filesystem::remove_all(root_);
  }

  // The record file numbers present in the session folder, ascending.
  static std::vector<std::uint64_t> record_files(const std::filesystem::path& session) {
    std::vector<std::uint64_t> numbers;
    for (const auto& entry : std::filesystem::directory_iterator(session)) {
      const std::string name = entry.path().filename().string();
      // Matches names of the form "serial-<n>.jsonl": a 7-character prefix plus a 6-character
      // suffix makes 13, so `size() > 13` demands at least one digit. For example,
      // "serial-12.jsonl" yields 12. Sorting numerically puts 10 after 9.
      if (name.rfind("serial-", 0) == 0 && name.size() > 13 && name.ends_with(".jsonl")) {
        numbers.push_back(std::stoull(name.substr(7, name.size() - 13)));
      }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  // Every written line of the session, file by file, oldest first.
  static std::vector<std::string> session_lines(const std::filesystem::path& session) {
    std::vector<std::string> lines;
    for (const auto number : record_files(session)) {
      const auto file = split_lines(read_bytes(session / ("serial-" + std::to_string(number) + ".jsonl")));
      lines.insert(lines.end(), file.begin(), file.end());
    }
    return lines;
  }

  static std::vector<nlohmann::json> session_records(const std::filesystem::path& session) {
    std::vector<nlohmann::json> records;
    // Parsing throws on a partly written line. `wait_for_records` catches that and retries.
    for (const auto& line : session_lines(session)) records.push_back(nlohmann::json::parse(line));
    return records;
  }

  static std::vector<nlohmann::json> with_event(const std::vector<nlohmann::json>& records,
                                                const std::string& event) {
    std::vector<nlohmann::json> found;
    for (const auto& record : records) {
      if (record.at("event") == event) found.push_back(record);
    }
    return found;
  }

  // Waits (bounded) until the written records satisfy `done`; the writer
  // flushes once per pass, so this sees whole lines only.
  static bool wait_for_records(const std::filesystem::path& session,
                               const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
    // Polls every 2 ms for up to ten seconds and returns false if `done` never holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (done(session_records(session))) return true;
      } catch (const nlohmann::json::exception&) {
        // A pass is being written; look again.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  static std::function<bool(const std::vector<nlohmann::json>&)> watchdogs_at_least(std::size_t count) {
    return [count](const std::vector<nlohmann::json>& records) {
      return with_event(records, "watchdog").size() >= count;
    };
  }

  FakeClock clock_{kStartUs};
  std::filesystem::path root_;
};

}  // namespace plintera::driver::serial_flight
