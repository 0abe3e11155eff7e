/*
 * Checks where the checkpoint file is stored, which file names count as task files, and what
 * clean_expired_task_files removes. The path test passes lookup lambdas in place of the
 * environment, so no real variable is read. The cleanup tests build a "tasks" folder and a "data"
 * folder under a temporary folder, set each task file's write time back, may write a checkpoint
 * JSON at the storage path, and run the cleanup through a service made with empty io and sink.
 * Together the cases show that only expired, correctly named regular files that a readable
 * checkpoint does not refer to are removed.
 */
#include "checkpoint/checkpoint_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_service.h"
#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using namespace std::chrono_literals;
using plintera::testing::TempFolder;
using testing::checkpoint_of;
using testing::kJob;
using testing::refusal;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kHex24 = "0123456789abcdef01234567";
const std::string kHex16 = "89abcdef01234567";

TEST(CheckpointStoragePathTest, FollowsThePerUserDataFolder) {
  // LOCALAPPDATA is present but empty, so the expected result falls back to HOME with
  // ".local/share" under it; a name absent from the map gives nullopt.
  const std::map<std::string, std::string> env = {{"LOCALAPPDATA", ""}, {"HOME", "/home/ann"}};
  const auto lookup = [&](const char* name) -> std::optional<std::string> {
    const auto found = env.find(name);
    return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  EXPECT_EQ(java_checkpoint_storage_path(lookup),
            fs::path("/home/ann/.local/share/Quillmoor-Driver/checkpoint-current.json"));
  // Every name answers "/l" here and the result has no ".local/share" part, so the folder comes
  // from a variable that, unlike HOME, gets nothing added under it.
  EXPECT_EQ(java_checkpoint_storage_path([](const char*) -> std::optional<std::string> { return "/l"; }),
            fs::path("/l/Quillmoor-Driver/checkpoint-current.json"));
  // With every variable empty no folder can be formed, and the call throws runtime_error with this
  // exact message.
  EXPECT_EQ(refusal<std::runtime_error>([] {
              java_checkpoint_storage_path([](const char*) -> std::optional<std::string> { return ""; });
            }),
            "Cannot locate persistent checkpoint directory");
}

TEST(TaskFileNameTest, MatchesOnlyTheTaskAndBatchPatterns) {
  // Accepted forms are "gcode-", 24 lowercase hex, "-", 16 lowercase hex, "-", one or more digits
  // (1 and 10 both pass), ".gc"; or "batch-gcode-merged-", 24 hex, "-", digits, ".gcode". Swapped
  // extensions, an empty number, a trailing ".bak", uppercase hex, 23 hex digits, an extra leading
  // character and the empty string all fail, so the whole name must match.
  const std::pair<std::string, bool> cases[] = {
      {"gcode-" + kHex24 + "-" + kHex16 + "-7.gc", true},
      {"gcode-" + kHex24 + "-" + kHex16 + "-1234567890.gc", true},
      {"batch-gcode-merged-" + kHex24 + "-12.gcode", true},
      {"batch-gcode-merged-" + kHex24 + "-12.gc", false},
      {"gcode-" + kHex24 + "-" + kHex16 + "-7.gcode", false},
      {"gcode-" + kHex24 + "-" + kHex16 + "-.gc", false},
      {"gcode-" + kHex24 + "-" + kHex16 + "-7.gc.bak", false},
      {"gcode-0123456789ABCDEF01234567-" + kHex16 + "-7.gc", false},
      {"gcode-" + kHex24.substr(1) + "-" + kHex16 + "-7.gc", false},
      {"gcode-3.gc", false},
      {"xgcode-" + kHex24 + "-" + kHex16 + "-7.gc", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(checkpoint::is_task_file_name(name), expected);
  }
}

class CleanupTest : public ::testing::Test {
 protected:
  fs::path tasks() const { return folder_.path() / "tasks"; }
  fs::path storage() const { return folder_.path() / "data" / "checkpoint-current.json"; }

  void SetUp() override {
    fs::create_directories(tasks());
    fs::create_directories(storage().parent_path());
  }

  // Writes the file, then sets its write time back by age on the filesystem clock, so 8 * 24h
  // makes it eight days old.
  fs::path task(const std::string& name, std::chrono::hours age, const std::string& bytes = kJob) {
    const fs::path path = tasks() / name;
    write_file(path, bytes);
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }

  // Cleanup here needs only the storage path, so io and sink stay empty; each call builds a fresh
  // service.
  void clean() const { JavaCheckpointService({}, storage(), {}).clean_expired_task_files(tasks()); }

  static std::string name(int n) {
    return "gcode-" + kHex24 + "-" + kHex16 + "-" + std::to_string(n) + ".gc";
  }

  TempFolder folder_;
};

// Eight days old is past the limit and six is not; the three 30-day-old files stay only because
// their names fail the pattern.
TEST_F(CleanupTest, WithoutCheckpointDeletesOnlyExpiredTaskFiles) {
  const auto old_task = task(name(7), 8 * 24h);
  const auto young_task = task(name(8), 6 * 24h);
  const auto old_batch = task("batch-gcode-merged-" + kHex24 + "-12.gcode", 8 * 24h);
  const auto old_other = task("batch-gcode-merged-" + kHex24 + "-12.gc", 30 * 24h);
  const auto old_short = task("gcode-3.gc", 30 * 24h);
  const auto old_upper = task("gcode-0123456789ABCDEF01234567-" + kHex16 + "-7.gc", 30 * 24h);
  clean();
  EXPECT_FALSE(fs::exists(old_task));
  EXPECT_FALSE(fs::exists(old_batch));
  EXPECT_TRUE(fs::exists(young_task));
  EXPECT_TRUE(fs::exists(old_other));
  EXPECT_TRUE(fs::exists(old_short));
  EXPECT_TRUE(fs::exists(old_upper));
}

// The link has a task name and points at an expired file, and the folder has a task name and holds
// an expired task file; the link, its target and the nested file all survive, so cleanup neither
// follows links nor enters subfolders.
TEST_F(CleanupTest, LinksAndFoldersAreNeverEnteredOrDeleted) {
  const auto target = task("target.gc", 30 * 24h);
  fs::create_symlink(target, tasks() / name(1));
  fs::create_directory(tasks() / name(2));
  write_file(tasks() / name(2) / name(3), kJob);
  fs::last_write_time(tasks() / name(2) / name(3), fs::file_time_type::clock::now() - 30 * 24h);
  clean();
  EXPECT_TRUE(fs::is_symlink(tasks() / name(1)));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(tasks() / name(2) / name(3)));
}

// A directory link, a path that does not exist and a regular file each leave the expired task in
// place, and none of these calls throws.
TEST_F(CleanupTest, MissingOrLinkedTaskFolderDoesNothing) {
  const auto old_task = task(name(7), 8 * 24h);
  const fs::path link = folder_.path() / "linked";
  fs::create_directory_symlink(tasks(), link);
  JavaCheckpointService({}, storage(), {}).clean_expired_task_files(link);
  JavaCheckpointService({}, storage(), {}).clean_expired_task_files(folder_.path() / "missing");
  JavaCheckpointService({}, storage(), {}).clean_expired_task_files(old_task);
  EXPECT_TRUE(fs::exists(old_task));
}

// The checkpoint names the job through "tasks/../tasks" and the recovery file through a second
// hard link outside the folder, yet both 30-day files stay, so the same file is recognised
// whatever path reaches it; the unreferenced expired file is still deleted, showing cleanup ran.
TEST_F(CleanupTest, FilesTheCheckpointNeedsStayThroughAnyPathToThem) {
  const auto job = task(name(1), 30 * 24h);
  const auto hard_linked = task(name(2), 30 * 24h);
  const auto expired = task(name(3), 30 * 24h);
  fs::create_hard_link(hard_linked, folder_.path() / "recovery.gc");
  nlohmann::json c = checkpoint_of(job);
  // The job through another spelling of its path, the recovery file through
  // its hard link.
  c["originalFileName"] = (tasks() / ".." / "tasks" / name(1)).string();
  c["recoveryFiles"][0]["path"] = (folder_.path() / "recovery.gc").string();
  write_file(storage(), c.dump(2));
  clean();
  EXPECT_TRUE(fs::exists(job));
  EXPECT_TRUE(fs::exists(hard_linked));
  EXPECT_FALSE(fs::exists(expired));
}

// Each broken checkpoint, from an empty or null recovery list to truncated JSON and 200 levels of
// nesting, makes cleanup delete nothing at all, not even the file no checkpoint refers to.
TEST_F(CleanupTest, AnyDoubtAboutTheCheckpointDeletesNothing) {
  const auto job = task(name(1), 30 * 24h);
  const nlohmann::json base = checkpoint_of(job);
  nlohmann::json empty_list = base;
  empty_list["recoveryFiles"] = nlohmann::json::array();
  nlohmann::json missing_file = base;
  missing_file["recoveryFiles"][0]["path"] = (folder_.path() / "gone.gc").string();
  nlohmann::json null_list = base;
  null_list["recoveryFiles"] = nullptr;
  nlohmann::json pathless = base;
  pathless["recoveryFiles"][0].erase("path");
  const std::pair<const char*, std::string> cases[] = {
      {"empty recovery list", empty_list.dump()}, {"recovery file gone", missing_file.dump()},
      {"null recovery list", null_list.dump()},   {"element without path", pathless.dump()},
      {"invalid JSON", "{\"recoveryFiles\": ["},  {"too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // The same name is recreated each round and the checkpoint text rewritten, so each case starts
    // from one expired file and one checkpoint.
    const auto expired = task(name(9), 30 * 24h);
    write_file(storage(), text);
    clean();
    EXPECT_TRUE(fs::exists(expired));
    EXPECT_TRUE(fs::exists(job));
  }
}

}  // namespace
}  // namespace plintera::driver
