#include "service/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

using namespace std::chrono;
using testing_folder = plintera::testing::TempFolder;

constexpr std::uintmax_t kRotate = 5242880;
const std::string kStamp = "2025-03-01T14:05:09Z";

system_clock::time_point fixed_time() {
  return sys_days{year{2025} / March / 1} + hours{14} + minutes{5} + seconds{9};
}

// A wall clock that holds the writer inside its first stamp until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int calls = 0;

  ServiceLog::WallClock clock() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex);
      ++calls;
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      return fixed_time();
    };
  }
  void wait_for_writer() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return calls > 0; });
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ServiceLogTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder.path() / "native-driver.log"; }
  std::string content() const { return testing_folder::read(file()); }
  void make_file(const std::filesystem::path& path, std::uintmax_t size) {
    testing_folder::write(path, "");
    std::filesystem::resize_file(path, size);
  }

  testing_folder folder;
};

TEST_F(ServiceLogTest, WritesSanitisedStampedLinesAndDrainsOnDestruction) {
  const std::string exact(2048, 'e');
  {
    ServiceLog log(folder.path(), fixed_time);
    EXPECT_EQ(log.path(), file());
    log.write("service_started port=7500");
    log.write(
        "a\r\nb\tc\x01\x1f\x7f"
        "d caf\xc3\xa9");
    log.write("");
    log.write(exact);
    log.write(exact + "X");
    for (int i = 0; i < 500; ++i) log.write("event " + std::to_string(i));
  }
  const auto lines = lines_of(content());
  ASSERT_EQ(lines.size(), 505u);
  EXPECT_EQ(lines[0], kStamp + " service_started port=7500");
  EXPECT_EQ(lines[1], kStamp + " a  b c   d caf\xc3\xa9");
  EXPECT_EQ(lines[2], kStamp + " ");
  EXPECT_EQ(lines[3], kStamp + " " + exact);
  EXPECT_EQ(lines[4], kStamp + " " + exact);
  EXPECT_EQ(lines[504], kStamp + " event 499");
}

TEST_F(ServiceLogTest, ContinuesAnExistingFileAndMakesItsPathAbsolute) {
  testing_folder::write(file(), "earlier run\n");
  const auto relative = std::filesystem::relative(folder.path() / "sub", std::filesystem::current_path());
  ASSERT_TRUE(relative.is_relative());
  {
    ServiceLog log(folder.path(), fixed_time);
    log.write("next");
  }
  EXPECT_EQ(content(), "earlier run\n" + kStamp + " next\n");

  ServiceLog nested(relative, fixed_time);
  EXPECT_TRUE(nested.path().is_absolute());
  EXPECT_EQ(nested.path(), std::filesystem::absolute(relative) / "native-driver.log");
  EXPECT_TRUE(std::filesystem::equivalent(nested.path(), folder.path() / "sub" / "native-driver.log"));
}

TEST_F(ServiceLogTest, CountsDropsWhileTheWriterIsBusy) {
  Gate gate;
  {
    ServiceLog log(folder.path(), gate.clock());
    log.write("first");
    gate.wait_for_writer();  // "first" is out of the queue, the writer is stamping it
    for (int i = 0; i < 2048; ++i) log.write("m" + std::to_string(i));
    log.write("x1");
    log.write("x2");
    log.write("x3");
    gate.release();
  }
  const auto lines = lines_of(content());
  ASSERT_EQ(lines.size(), 2049u);
  EXPECT_EQ(lines[0], kStamp + " first");
  EXPECT_EQ(lines[1], kStamp + " m0 dropped_log_events=3");
  EXPECT_EQ(lines[2], kStamp + " m1");
  EXPECT_EQ(lines[2048], kStamp + " m2047");
}

TEST_F(ServiceLogTest, RotatesAtTheThreshold) {
  const std::uintmax_t line = kStamp.size() + 1 + 3 + 1;  // "<stamp> abc\n"
  {
    SCOPED_TRACE("a line that would cross the threshold starts a new file");
    make_file(file(), 5242870);
    {
      ServiceLog log(folder.path(), fixed_time);
      log.write("abc");
    }
    EXPECT_EQ(std::filesystem::file_size(file().string() + ".1"), 5242870u);
    EXPECT_EQ(content(), kStamp + " abc\n");
    EXPECT_FALSE(std::filesystem::exists(file().string() + ".2"));
  }
  {
    SCOPED_TRACE("a line ending exactly at the threshold stays; the next one rotates");
    std::filesystem::remove(file().string() + ".1");
    make_file(file(), kRotate - line);
    {
      ServiceLog log(folder.path(), fixed_time);
      log.write("abc");
      log.write("def");
    }
    EXPECT_EQ(std::filesystem::file_size(file().string() + ".1"), kRotate);
    EXPECT_EQ(content(), kStamp + " def\n");
  }
}

TEST_F(ServiceLogTest, RotationShiftsKeepsThreeAndDropsTheOldest) {
  testing_folder::write(file().string() + ".1", "one");
  testing_folder::write(file().string() + ".2", "two");
  testing_folder::write(file().string() + ".3", "three");
  make_file(file(), kRotate);
  {
    ServiceLog log(folder.path(), fixed_time);
    log.write("new");
  }
  EXPECT_EQ(testing_folder::read(file().string() + ".3"), "two");
  EXPECT_EQ(testing_folder::read(file().string() + ".2"), "one");
  EXPECT_EQ(std::filesystem::file_size(file().string() + ".1"), kRotate);
  EXPECT_EQ(content(), kStamp + " new\n");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".4"));
}

// A name rotation cannot rename (here a folder with something in it) is
// skipped: the log goes on, within its size, and its first line after the
// rotation says what was skipped and why. When the current file itself
// cannot be renamed it starts again empty.
TEST_F(ServiceLogTest, RotationSkipsWhatItCannotRenameAndGoesOn) {
  const auto name = [&](int n) { return std::filesystem::path(file().string() + "." + std::to_string(n)); };
  const auto plant_folder = [&](int n) {
    std::filesystem::create_directory(name(n));
    testing_folder::write(name(n) / "kept", "x");
  };
  const std::string is_a_folder = std::strerror(EISDIR);
  const std::string not_empty = std::strerror(ENOTEMPTY);
  struct Case {
    const char* name;
    std::vector<int> folders;  // rotated names holding a folder
    std::vector<std::string> notes;
    std::string one, two;  // what ".1" and ".2" hold after the rotation ("" for a folder)
  };
  const Case cases[] = {
      {"a folder at .3",
       {3},
       {"log_rotation_skipped from=native-driver.log.2 to=native-driver.log.3 error=" + is_a_folder},
       "current",
       "one"},
      {"folders at .1, .2 and .3",
       {1, 2, 3},
       {"log_rotation_skipped from=native-driver.log.2 to=native-driver.log.3 error=" + not_empty,
        "log_rotation_skipped from=native-driver.log.1 to=native-driver.log.2 error=" + not_empty,
        "log_rotation_skipped from=native-driver.log to=native-driver.log.1 error=" + is_a_folder +
            " emptied=native-driver.log"},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int n : {1, 2, 3}) std::filesystem::remove_all(name(n));
    testing_folder::write(name(1), "one");
    testing_folder::write(name(2), "two");
    for (const int n : c.folders) {
      std::filesystem::remove(name(n));
      plant_folder(n);
    }
    testing_folder::write(file(), "current");
    std::filesystem::resize_file(file(), kRotate);
    ::testing::internal::CaptureStderr();
    {
      ServiceLog log(folder.path(), fixed_time);
      log.write("new");
      log.write("after");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> expected;
    for (const auto& note : c.notes) expected.push_back(kStamp + " " + note);
    expected.push_back(kStamp + " new");
    expected.push_back(kStamp + " after");
    const std::string text = content();
    ASSERT_LT(text.size(), 4096u) << "the file was not rotated";
    EXPECT_EQ(lines_of(text), expected);
    for (const int n : c.folders) EXPECT_TRUE(std::filesystem::exists(name(n) / "kept")) << n;
    if (!c.one.empty()) {
      EXPECT_EQ(testing_folder::read(name(1)).substr(0, c.one.size()), c.one);
    }
    if (!c.two.empty()) {
      EXPECT_EQ(testing_folder::read(name(2)), c.two);
    }
  }
}

// What stands at the log's name decides: start-up names the file and why it
// cannot be used. A FIFO with a reader opens like a file would, so only the
// check of the opened file's type keeps the log out of it.
TEST_F(ServiceLogTest, RefusesAFolderOrFileItCannotUse) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string message;
  };
  int reader = -1;
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directory(file()); },
       "Cannot open driver log file: " + file().string() + ": is a folder"},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
       "Cannot open driver log file: " + file().string() + ": is not a regular file"},
      {"a FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
         reader = ::open(file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       "Cannot open driver log file: " + file().string() + ": is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    try {
      ServiceLog log(folder.path(), fixed_time);
      log.write("port=/dev/ttyUSB0");
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO was written to";
      ::close(reader);
      reader = -1;
    }
    std::filesystem::remove(file());
  }
  testing_folder::write(folder.path() / "plain", "x");
  EXPECT_THROW(ServiceLog(folder.path() / "plain" / "logs"), std::filesystem::filesystem_error);
}

// A hard link at the log's name would append text a page controls to the
// file it shares; the log is refused, as a symbolic link is, and the other
// file stays as it was.
TEST_F(ServiceLogTest, RefusesAFileWithMoreThanOneLink) {
  const auto other = folder.path() / "notes.txt";
  testing_folder::write(other, "someone's file\n");
  std::filesystem::create_hard_link(other, file());
  try {
    ServiceLog log(folder.path(), fixed_time);
    log.write("port=/dev/ttyUSB0");
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Driver log file has more than one link: " + file().string());
  }
  EXPECT_EQ(testing_folder::read(other), "someone's file\n");
}

TEST_F(ServiceLogTest, RefusesALinkAtTheLogFileName) {
  // Another folder's file, which a link at the log's name must not reach.
  testing_folder elsewhere;
  const auto target = elsewhere.path() / "target";
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target);
    if (c.target_exists) testing_folder::write(target, "someone's file\n");
    std::filesystem::remove(file());
    std::filesystem::create_symlink(target, file());
    try {
      ServiceLog log(folder.path(), fixed_time);
      log.write("port=/dev/ttyUSB0");
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Driver log file is a symbolic link: " + file().string());
    }
    if (c.target_exists) {
      EXPECT_EQ(testing_folder::read(target), "someone's file\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
  }
}

TEST_F(ServiceLogTest, AWriteFailureStopsFileLoggingOnce) {
  // A file-size limit makes the disk look full for this process only.
  constexpr rlim_t kLimit = 4096;
  make_file(file(), kLimit);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  ::testing::internal::CaptureStderr();
  {
    ServiceLog log(folder.path(), fixed_time);
    log.write("lost");
    for (int i = 0; i < 3000; ++i) log.write("after the failure");  // returns normally
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Driver file logging stopped: Cannot write driver log file\n");
  EXPECT_EQ(std::filesystem::file_size(file()), kLimit);
}

}  // namespace
}  // namespace plintera::driver
