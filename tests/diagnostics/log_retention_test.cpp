// Retention of the diagnostics log folder: the oldest recorder folders go,
// nothing else under the folder is touched, and no link is followed.
#include "diagnostics/log_retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace plintera::driver::serial_flight {
namespace {

namespace fs = std::filesystem;

class LogRetention : public ::testing::Test {
 protected:
  // A recorder-named folder holding `bytes` bytes, `age` minutes old.
  fs::path plant(const std::string& name, int age, std::size_t bytes = 10) {
    const fs::path folder = logs_ / name;
    fs::create_directories(folder);
    std::ofstream(folder / "serial-0000.jsonl", std::ios::binary) << std::string(bytes, 'x');
    fs::last_write_time(folder, now_ - std::chrono::minutes(age));
    return folder;
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(logs_)) found.insert(entry.path().filename().string());
    return found;
  }

  plintera::testing::TempFolder temp_;
  const fs::path logs_ = temp_.path() / "logs";
  const fs::file_time_type now_ = fs::file_time_type::clock::now();
};

TEST_F(LogRetention, NamesTheRecorderMakes) {
  for (const char* name : {"serial-session-1765584000000-4242", "fault-session-12-1"})
    EXPECT_TRUE(is_session_folder_name(name)) << name;
  for (const char* name :
       {"serial-session-", "serial-session-12", "serial-session-12-", "serial-session-1x-2",
        "serial-session-1-2-3", "fault-session--1", "my-serial-session-1-2", "notes"})
    EXPECT_FALSE(is_session_folder_name(name)) << name;
}

TEST_F(LogRetention, KeepsTheNewestSessionsAndLeavesEverythingElse) {
  // The running session is the oldest by time and must stay all the same.
  const fs::path running = plant("serial-session-100-1", 1000);
  for (int i = 0; i < 40; ++i) plant("serial-session-" + std::to_string(200 + i) + "-7", 40 - i);
  plant("fault-session-5-7", 0);
  // A link named as a session, pointing outside: neither it nor its target goes.
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious.txt") << "keep";
  fs::create_directory_symlink(outside, logs_ / "serial-session-1-1");
  fs::create_directories(logs_ / "serial-session-notes");
  fs::create_directories(logs_ / "notes");

  const auto removed = prune_session_folders(logs_, {running});

  EXPECT_EQ(removed.size(), 10u);  // 42 sessions, 32 kept: the running one, the fault capture and 30
  const auto left = names();
  EXPECT_TRUE(left.count("serial-session-100-1"));
  EXPECT_TRUE(left.count("fault-session-5-7"));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(left.count("serial-session-" + std::to_string(200 + i) + "-7"), i >= 10 ? 1u : 0u) << i;
  }
  EXPECT_TRUE(fs::is_symlink(logs_ / "serial-session-1-1"));
  EXPECT_EQ(plintera::testing::TempFolder::read(outside / "precious.txt"), "keep");
  EXPECT_TRUE(left.count("serial-session-notes"));
  EXPECT_TRUE(left.count("notes"));
}

TEST_F(LogRetention, KeepsAtMostTheByteBudget) {
  plant("serial-session-1-1", 30, 100);  // would fit, but is older than one that did not
  plant("serial-session-2-1", 20, 300);
  plant("serial-session-3-1", 10, 400);
  plant("serial-session-4-1", 0, 400);
  prune_session_folders(logs_, {}, 32, 1000);
  EXPECT_EQ(names(), (std::set<std::string>{"serial-session-3-1", "serial-session-4-1"}));
}

TEST_F(LogRetention, AMissingFolderIsNoError) {
  EXPECT_TRUE(prune_session_folders(logs_ / "absent", {}).empty());
  EXPECT_FALSE(fs::exists(logs_ / "absent"));
}

}  // namespace
}  // namespace plintera::driver::serial_flight
