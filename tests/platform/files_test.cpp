#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace plintera::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plintera-files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) { return read_file(path, 1 << 20); }
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(FilesTest, ReplaceWritesNewFileThenReplacesItWhole) {
  const auto target = root_ / "level-map.json";
  const std::string binary("a\0b\r\n\xff", 6);

  replace_file_atomically(target, binary);
  EXPECT_EQ(read(target), binary);
  EXPECT_EQ(mode_of(target), 0600u);

  replace_file_atomically(target, "second");
  EXPECT_EQ(read(target), "second");
  replace_file_atomically(target, "");
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(names_in(root_), std::set<std::string>{"level-map.json"});
}

TEST_F(FilesTest, ReplaceFailureLeavesOldFilesAndNoTemporary) {
  write(root_ / "keep.txt", "old");
  fs::create_directory(root_ / "folder");
  struct Case {
    fs::path target;
    ReplaceStep step;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {root_ / "folder", ReplaceStep::rename, EISDIR, "Is a directory"},
      {root_ / "keep.txt" / "x", ReplaceStep::create_temporary, ENOTDIR, "Not a directory"},
      {root_ / "missing" / "x", ReplaceStep::create_temporary, ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    try {
      replace_file_atomically(c.target, "new", "Cannot replace level map");
      ADD_FAILURE() << "no exception";
    } catch (const FileReplaceError& e) {
      EXPECT_EQ(e.step(), c.step);
      EXPECT_EQ(e.code(), std::error_code(c.error, std::system_category()));
      EXPECT_EQ(std::string(e.what()), "Cannot replace level map: " + c.target.string() + ": " + c.text);
    }
    EXPECT_EQ(names_in(root_), (std::set<std::string>{"folder", "keep.txt"}));
    EXPECT_TRUE(fs::is_empty(root_ / "folder"));
    EXPECT_EQ(read(root_ / "keep.txt"), "old");
  }
}

TEST_F(FilesTest, ReplaceWriteFailureRemovesTheTemporary) {
  // A file size limit makes write(2) fail with EFBIG, for root as well.
  const auto target = root_ / "program.nc";
  write(target, "old");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  try {
    replace_file_atomically(target, std::string(4096, 'x'));
    ADD_FAILURE() << "no exception";
  } catch (const FileReplaceError& e) {
    EXPECT_EQ(e.step(), ReplaceStep::write);
    EXPECT_EQ(e.code().value(), EFBIG);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names_in(root_), std::set<std::string>{"program.nc"});
}

TEST_F(FilesTest, ReadersSeeOldOrNewFileNeverAMix) {
  const auto target = root_ / "checkpoint.json";
  const std::string first(64 * 1024, 'A');
  const std::string second(96 * 1024, 'B');
  replace_file_atomically(target, first);
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      replace_file_atomically(target, i % 2 == 0 ? second : first);
    }
  });
  int mixed = 0;
  for (int i = 0; i < 200; ++i) {
    const auto bytes = read(target);
    mixed += bytes != first && bytes != second;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(names_in(root_), std::set<std::string>{"checkpoint.json"});
}

TEST_F(FilesTest, CreateExclusivelyRefusesExistingNamesAndSymlinks) {
  const auto path = root_ / "task.nc";
  create_file_exclusively(path, "G0 X1\n");
  EXPECT_EQ(read(path), "G0 X1\n");
  EXPECT_EQ(mode_of(path), 0600u);

  const auto elsewhere = root_ / "elsewhere";
  fs::create_symlink(elsewhere, root_ / "link.nc");
  for (const auto& taken : {path, root_ / "link.nc"}) {
    SCOPED_TRACE(taken);
    try {
      create_file_exclusively(taken, "replaced");
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(EEXIST, std::system_category()));
      EXPECT_EQ(std::string(e.what()), "Cannot create file " + taken.string() + ": File exists");
    }
  }
  EXPECT_EQ(read(path), "G0 X1\n");
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(FilesTest, OpenForAppendReachesOnlyARegularFileOfThatName) {
  const auto log = root_ / "driver.log";
  write(log, "earlier\n");
  {
    const UniqueFd appended = open_for_append(log);
    ASSERT_EQ(write_all(appended.get(), "next\n"), 0);
  }
  EXPECT_EQ(read(log), "earlier\nnext\n");
  {
    const UniqueFd emptied = open_for_append(log, /*truncate=*/true);
    ASSERT_EQ(write_all(emptied.get(), "fresh\n"), 0);
  }
  EXPECT_EQ(read(log), "fresh\n");
  { const UniqueFd created = open_for_append(root_ / "new.log"); }
  EXPECT_EQ(read(root_ / "new.log"), "");

  const auto target = root_ / "target";
  write(target, "kept\n");
  fs::create_symlink(target, root_ / "link.log");
  fs::create_symlink(root_ / "missing", root_ / "dangling.log");
  fs::create_hard_link(target, root_ / "hard.log");
  fs::create_directory(root_ / "folder.log");
  ASSERT_EQ(::mkfifo((root_ / "fifo.log").c_str(), 0600), 0);
  const std::pair<fs::path, int> refused[] = {
      {root_ / "link.log", ELOOP},
      {root_ / "dangling.log", ELOOP},
      {root_ / "hard.log", EMLINK},  // neither appended to nor emptied: its bytes are another name's too
      {root_ / "folder.log", EISDIR},
      {root_ / "fifo.log", ENXIO},  // no reader: refused at once instead of waiting for one
  };
  for (const bool truncate : {false, true}) {
    for (const auto& [path, error] : refused) {
      SCOPED_TRACE(path.string() + (truncate ? " truncating" : ""));
      try {
        open_for_append(path, truncate);
        ADD_FAILURE() << "opened";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(error, std::system_category()));
      }
    }
  }
  EXPECT_EQ(read(target), "kept\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "missing")));
}

TEST_F(FilesTest, ReadFileHonoursTheLimit) {
  const auto path = root_ / "small.txt";
  write(path, "12345");
  EXPECT_EQ(read_file(path, 5), "12345");
  try {
    read_file(path, 4);
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "File is too large");
  }
  try {
    read_file(root_ / "absent", 10);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
  }
}

// Blocks come in file order and together are the file; the stamp returned is
// the file's, and a replacement of the same size changes it.
TEST_F(FilesTest, ReadInBlocksHandsOverTheWholeFileAndItsStamp) {
  const auto path = root_ / "large.txt";
  std::string bytes(200'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  write(path, bytes);
  std::string joined;
  std::size_t blocks = 0;
  const FileStamp stamp = read_file_blocks(path, bytes.size(), [&](std::string_view block) {
    EXPECT_LE(block.size(), 65536u);
    joined.append(block);
    ++blocks;
  });
  EXPECT_EQ(joined, bytes);
  EXPECT_GT(blocks, 1u);
  EXPECT_EQ(stamp.size, bytes.size());
  EXPECT_EQ(file_stamp(path), stamp);
  EXPECT_THROW(read_file_blocks(path, bytes.size() - 1, [](std::string_view) {}), std::length_error);
  EXPECT_THROW(read_file_blocks(root_ / "absent", 10, [](std::string_view) {}), std::system_error);
  EXPECT_EQ(file_stamp(root_ / "absent"), std::nullopt);

  bytes[0] = 'z';
  replace_file_atomically(path, bytes);
  EXPECT_NE(file_stamp(path), stamp);
}

TEST_F(FilesTest, PrivateFolderIsCreatedForTheUserOnly) {
  const auto folder = root_ / "a" / "b" / "plintera-driver-tasks";
  EXPECT_EQ(ensure_private_folder(folder), folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  // Existing and ours: kept, and closed to others.
  ::chmod(folder.c_str(), 0777);
  write(folder / "inside", "x");
  EXPECT_EQ(ensure_private_folder(folder), folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(read(folder / "inside"), "x");
}

TEST_F(FilesTest, PrivateFolderRefusesSymlinksAndFiles) {
  fs::create_directory(root_ / "real");
  ::chmod((root_ / "real").c_str(), 0755);
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  write(root_ / "file", "x");
  const std::pair<fs::path, std::string> cases[] = {
      {root_ / "link", "is a symbolic link"},
      {root_ / "dangling", "is a symbolic link"},
      {root_ / "file", "is not a folder"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    try {
      ensure_private_folder(path);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Private folder " + reason + ": " + path.string());
    }
  }
  EXPECT_EQ(mode_of(root_ / "real"), 0755u);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// A trailing slash makes lstat and O_NOFOLLOW resolve the link; the folder
// is still a symbolic link and must be refused, its target left as it was.
TEST_F(FilesTest, PrivateFolderRefusesASymlinkNamedWithATrailingSlash) {
  fs::create_directory(root_ / "real");
  ::chmod((root_ / "real").c_str(), 0755);
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  const fs::path named = root_.string() + "/link/";
  try {
    ensure_private_folder(named);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Private folder is a symbolic link: " + named.string());
  }
  EXPECT_EQ(mode_of(root_ / "real"), 0755u);
}

TEST_F(FilesTest, PrivateFolderRefusesAnotherUsersFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a folder to another user";
  }
  const auto folder = root_ / "foreign";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  try {
    ensure_private_folder(folder);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Private folder is owned by another user: " + folder.string());
  }
}

TEST(UserDataFolderTest, FirstNonEmptyVariableWins) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, std::string> cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}, {"USERPROFILE", "/u"}},
       "/l/Quillmoor-Driver"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/Quillmoor-Driver"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}, {"USERPROFILE", "/u"}},
       "/home/ann/.local/share/Quillmoor-Driver"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}, {"USERPROFILE", "/u"}},
       "/u/.Quillmoor-Driver"},
  };
  for (const auto& [env, expected] : cases) {
    SCOPED_TRACE(expected);
    const auto lookup = [&env = env](const char* name) -> std::optional<std::string> {
      const auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(user_data_folder(lookup), fs::path(expected));
  }
}

TEST(UserDataFolderTest, NoUsableVariableIsRefused) {
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    try {
      user_data_folder([&](const char*) { return value; });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot locate persistent checkpoint directory");
    }
  }
}

}  // namespace
}  // namespace plintera::platform
