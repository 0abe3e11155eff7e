/*
 * Tests how a checkpoint is written to disk and read back. Each test builds a capture from job
 * files in a temporary folder and passes it to persist_checkpoint. The test then checks the stored
 * JSON, the content-named copies folder, file modes and inodes, or reads the result back through
 * the service's load and validate_files. An optional step callback can throw or swap files at
 * named PersistStep points, which shows that a failed save keeps the previous checkpoint and
 * leaves no stray files. Load tests cover missing, upgraded, oversized and malformed documents,
 * and a last test checks UTC timestamp formatting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "checkpoint/checkpoint_fixture.h"
#include "checkpoint/checkpoint_service.h"
#include "checkpoint/checkpoint_storage.h"
#include "gcode/fingerprint.h"
#include "gcode/refusal.h"

namespace plintera::driver {
namespace {

using plintera::testing::TempFolder;
using testing::checkpoint_of;
using testing::kJob;
using testing::read_file;
using testing::refusal;
using testing::write_file;
namespace fs = std::filesystem;

// Keeps only the permission bits (mask 0777), so results compare directly with 0600 or 0700. lstat
// describes a link itself, not its target. A failed lstat records a test error but still returns.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Inode of the path itself via lstat. An equal inode before and after a save shows the file was
// kept, not recreated.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// The message of whatever standard exception `call` throws; "" when none.
std::string failure(const std::function<void()>& call) {
  // Only std::exception subclasses are caught, and anything else escapes the test. Because the
  // empty string means "no throw", callers assert a non-empty result to require a failure.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Every test gets a fresh TempFolder holding job.gc and rough.gc with identical bytes, so both
// files map to one content-named copy.
class CheckpointFileTest : public ::testing::Test {
 protected:
  CheckpointFileTest() {
    write_file(job(), kJob);
    write_file(roughing(), kJob);  // same content as the job: one copy
  }

  fs::path job() const { return folder_.path() / "job.gc"; }
  fs::path roughing() const { return folder_.path() / "rough.gc"; }
  fs::path storage() const { return folder_.path() / "data" / "checkpoint-current.json"; }
  fs::path copies() const { return folder_.path() / "data" / "checkpoint-files"; }
  // The copy is named by the job's fingerprint plus ".gcode", so any file with the same bytes
  // resolves to this same path.
  fs::path copy() const { return copies() / (fingerprint_job(kJob) + ".gcode"); }

  // A capture as the save hands it to persisting: the job and a roughing
  // file with the same bytes.
  nlohmann::json captured() const {
    nlohmann::json c = checkpoint_of(job());
    // The roughing entry starts as a copy of the job entry, so its hash and size already match its
    // bytes. "extra" shows that unknown keys survive persisting.
    nlohmann::json rough = c["recoveryFiles"][0];
    rough["fileType"] = "roughing";
    rough["path"] = roughing().string();
    rough["extra"] = 5;
    c["recoveryFiles"].push_back(rough);
    c["createdAt"] = "2026-12-13T00:00:00Z";
    c["feedbackErrorMm"] = 0.0;
    c["feedbackGatePassed"] = true;
    c["lineNumberMode"] = "prepared_non_empty_commands";
    c["version"] = 1;
    c["safeMachineZ"] = 0.0;
    c["controllerParameters"] = {"[G54:0.000,0.000,0.000]", "ok"};
    c["sessionMetadata"]["note"] = "Fräse";
    return c;
  }

  // Built on the same storage path that persist_checkpoint writes, so load reads exactly what a
  // save produced.
  JavaCheckpointService service() const { return JavaCheckpointService({}, storage(), {}); }

  TempFolder folder_;
};

// The expected text shows keys sorted, two-space indentation and doubles kept as "300.0". Every
// path, including both recovery entries and the session file fields, is rewritten to the single
// copy.
TEST_F(CheckpointFileTest, PersistWritesTheDocumentByteForByteWithOneCopyPerContent) {
  nlohmann::json c = captured();
  checkpoint::persist_checkpoint(c, storage(), job());
  const std::string copy_path = copy().string();
  const std::string sha = fingerprint_job(kJob);
  const std::string expected = R"({
  "approachFeed": 300.0,
  "completedLine": 4,
  "controllerParameters": [
    "[G54:0.000,0.000,0.000]",
    "ok"
  ],
  "createdAt": "2026-12-13T00:00:00Z",
  "cutWpos": [
    1.0,
    2.0,
    -1.0
  ],
  "feedbackErrorMm": 0.0,
  "feedbackGatePassed": true,
  "fileHash": ")" + sha + R"(",
  "fileSize": 57,
  "hardwareCoordinateCheckEnabled": false,
  "lineNumberMode": "prepared_non_empty_commands",
  "maxFeedbackErrorMm": 0.2,
  "modalBefore": {
    "coolant": "M9",
    "distanceMode": "G90",
    "feed": 300.0,
    "feedMode": "G94",
    "plane": "G17",
    "spindle": "M3",
    "spindleSpeed": 12000.0,
    "units": "G21",
    "workCoord": "G54"
  },
  "originalCompletedLine": 4,
  "originalFileName": ")" + copy_path +
                               R"(",
  "recoveryFiles": [
    {
      "fileHash": ")" + sha + R"(",
      "fileSize": 57,
      "fileType": "gcode",
      "path": ")" + copy_path + R"("
    },
    {
      "extra": 5,
      "fileHash": ")" + sha + R"(",
      "fileSize": 57,
      "fileType": "roughing",
      "path": ")" + copy_path + R"("
    }
  ],
  "resumeLine": 5,
  "safeMachineZ": 0.0,
  "safeStopWpos": [
    1.0,
    2.0,
    3.8
  ],
  "sessionMetadata": {
    "activeFileType": "gcode",
    "currentFile": ")" + copy_path +
                               R"(",
    "currentFileKind": "USER_GCODE",
    "note": "Fräse",
    "roughingGcodeFile": ")" + copy_path +
                               R"(",
    "roughingHash": ")" + sha + R"(",
    "roughingSize": "57"
  },
  "totalPreparedLines": 6,
  "version": 1
})";
  EXPECT_EQ(read_file(storage()), expected);
  EXPECT_EQ(TempFolder::read(copy()), kJob);
  // Two recovery files with equal bytes produce exactly one entry in the copies folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(copies()), fs::directory_iterator()), 1);
  EXPECT_EQ(mode_of(storage()), 0600u);
  EXPECT_EQ(mode_of(storage().parent_path()), 0700u);
  EXPECT_EQ(mode_of(copies()), 0700u);
  // persist_checkpoint rewrote c in place, with paths pointing at the copy, so load must return
  // that updated document.
  EXPECT_EQ(service().load(), c);
  EXPECT_NO_THROW(service().validate_files(c));
}

TEST_F(CheckpointFileTest, JobOutsideTheRecoveryFilesKeepsItsPath) {
  nlohmann::json c = captured();
  // With the job's own entry removed, the job is not a recovery file. originalFileName keeps the
  // job path and no currentFile is added, while the roughing entry still moves to the copy.
  c["recoveryFiles"].erase(0);
  checkpoint::persist_checkpoint(c, storage(), job());
  EXPECT_EQ(c["originalFileName"], job().string());
  EXPECT_FALSE(c["sessionMetadata"].contains("currentFile"));
  EXPECT_EQ(c["recoveryFiles"][0]["path"], copy().string());
}

TEST_F(CheckpointFileTest, ExistingCopiesAreKeptWhenRightAndReplacedWhole) {
  fs::create_directories(copies());
  write_file(copy(), kJob);
  const ino_t kept = inode_of(copy());
  nlohmann::json c = captured();
  checkpoint::persist_checkpoint(c, storage(), job());
  // A copy already holding the right bytes is left alone, as shown by the unchanged inode.
  EXPECT_EQ(inode_of(copy()), kept);

  // A wrong copy of the same size is replaced by a new file, never rewritten
  // in place, and a link at the copy's name is replaced, not followed.
  std::string wrong = kJob;
  // Same size but different bytes, so only the fingerprint comparison can detect it.
  wrong[0] = 'X';
  write_file(copy(), wrong);
  const fs::path other = folder_.path() / "other.gc";
  write_file(other, "untouched");
  fs::create_hard_link(copy(), folder_.path() / "hard.gc");
  c = captured();
  checkpoint::persist_checkpoint(c, storage(), job());
  EXPECT_EQ(TempFolder::read(copy()), kJob);
  EXPECT_EQ(TempFolder::read(folder_.path() / "hard.gc"), wrong);
  fs::remove(copy());
  // Writing through this link would overwrite other.gc; the save must put a regular file at the
  // name instead.
  fs::create_symlink(other, copy());
  c = captured();
  checkpoint::persist_checkpoint(c, storage(), job());
  EXPECT_FALSE(fs::is_symlink(copy()));
  EXPECT_EQ(TempFolder::read(copy()), kJob);
  EXPECT_EQ(TempFolder::read(other), "untouched");
}

TEST_F(CheckpointFileTest, AFailureAtAnyStepLeavesThePreviousCheckpoint) {
  using checkpoint::PersistStep;
  // Each step is failed in turn by a hook that throws. The checks require the old "previous"
  // content to survive every one.
  for (const PersistStep failing :
       {PersistStep::validate, PersistStep::copies_folder, PersistStep::copy, PersistStep::revalidate,
        PersistStep::storage_folder, PersistStep::replace}) {
    SCOPED_TRACE(static_cast<int>(failing));
    // The storage file is reset each round, so a save that succeeded in an earlier round cannot
    // mask this one.
    fs::create_directories(storage().parent_path());
    write_file(storage(), "previous");
    nlohmann::json c = captured();
    EXPECT_EQ(refusal<std::runtime_error>([&] {
                checkpoint::persist_checkpoint(c, storage(), job(), [&](PersistStep step) {
                  if (step == failing) throw std::runtime_error("injected");
                });
              }),
              "injected");
    EXPECT_EQ(read_file(storage()), "previous");
    // Only the checkpoint file and the copies folder may remain, so no temporary file is left
    // behind.
    for (const auto& entry : fs::directory_iterator(storage().parent_path())) {
      EXPECT_TRUE(entry.path() == storage() || entry.path() == copies()) << entry.path();
    }
  }
}

// A file read once while persisting is not read again while it is unchanged;
// one replaced in between, by a file of the same size, is read again and
// refused.
TEST_F(CheckpointFileTest, FilesReplacedWhilePersistingAreReadAgain) {
  using checkpoint::PersistStep;
  std::string changed = kJob;
  // The second-to-last byte of kJob is the final '8' before the newline. Changing it to '9' keeps
  // the size at 57 but changes the fingerprint.
  changed[changed.size() - 2] = '9';
  // Writes a sibling and renames it over the path, so the name gets a new inode and is not
  // rewritten in place.
  const auto replace = [&](const fs::path& path) {
    write_file(path.string() + ".new", changed);
    fs::rename(path.string() + ".new", path);
  };
  const auto grow = [&](const fs::path& path) {
    // Appending "M5\n" changes the size as well as the bytes.
    write_file(path.string() + ".new", std::string(kJob) + "M5\n");
    fs::rename(path.string() + ".new", path);
  };
  // Each case names the step at which a file is swapped, which file, whether the swap changes its
  // size, and the refusal expected.
  const struct {
    PersistStep step;
    std::function<fs::path()> file;
    bool resized;
    const char* message;
  } cases[] = {
      {PersistStep::copy, [&] { return job(); }, false,
       "Recovery file changed before checkpoint persistence"},
      {PersistStep::copy, [&] { return roughing(); }, false,
       "Recovery file changed before checkpoint persistence"},
      {PersistStep::copy, [&] { return job(); }, true, "Recovery file changed before checkpoint persistence"},
      {PersistStep::copy, [&] { return roughing(); }, true,
       "Recovery file changed before checkpoint persistence"},
      {PersistStep::revalidate, [&] { return copy(); }, false,
       "G-code file identity does not match checkpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file().string() + (c.resized ? " resized" : ""));
    // Files are restored and copies removed so every case reads and copies from scratch.
    write_file(job(), kJob);
    write_file(roughing(), kJob);
    fs::remove_all(copies());
    nlohmann::json saved = captured();
    bool replaced = false;
    EXPECT_EQ(refusal<std::runtime_error>([&] {
                checkpoint::persist_checkpoint(saved, storage(), job(), [&](PersistStep step) {
                  // The hook runs at every step; `replaced` limits the swap to the first matching
                  // step of each case.
                  if (step != c.step || replaced) return;
                  replaced = true;
                  if (c.resized) {
                    grow(c.file());
                  } else {
                    replace(c.file());
                  }
                });
              }),
              c.message);
    // A refused save must not create the checkpoint at all.
    EXPECT_FALSE(fs::exists(storage()));
  }
  // The job kept outside the recovery files is checked again as well.
  write_file(job(), kJob);
  nlohmann::json outside = captured();
  outside["recoveryFiles"].erase(0);
  EXPECT_EQ(refusal<std::runtime_error>([&] {
              checkpoint::persist_checkpoint(outside, storage(), job(), [&](PersistStep step) {
                // Replacing the job at revalidate shows that a job outside the recovery files is
                // still compared with the capture.
                if (step == PersistStep::revalidate) replace(job());
              });
            }),
            "G-code file identity does not match checkpoint");
}

TEST_F(CheckpointFileTest, RealFailuresKeepTheirMessages) {
  // The checkpoint's name is taken by a folder: the rename fails.
  fs::create_directories(storage() / "inside");
  nlohmann::json c = captured();
  EXPECT_EQ(refusal<std::runtime_error>([&] { checkpoint::persist_checkpoint(c, storage(), job()); }),
            "Cannot atomically replace checkpoint: errno=21 path=" + storage().string());
  fs::remove_all(storage());

  // The copy's name is taken by a folder.
  fs::remove(copy());
  // A folder at the copy's name stops the copy from being written. Removing a missing copy() first
  // is harmless.
  fs::create_directories(copy() / "inside");
  c = captured();
  EXPECT_EQ(refusal<std::runtime_error>([&] { checkpoint::persist_checkpoint(c, storage(), job()); }),
            "Cannot persist recovery G-code");
  EXPECT_FALSE(fs::exists(storage()));
  fs::remove_all(copy());

  // A recovery file that changed after the capture.
  write_file(roughing(), std::string(kJob).replace(0, 1, "X"));
  c = captured();
  EXPECT_EQ(refusal<std::runtime_error>([&] { checkpoint::persist_checkpoint(c, storage(), job()); }),
            "Recovery file identity mismatch");
  EXPECT_FALSE(fs::exists(storage()));
}

TEST_F(CheckpointFileTest, ValidateFilesComparesSizesAndFingerprints) {
  nlohmann::json c = captured();
  checkpoint::persist_checkpoint(c, storage(), job());
  const JavaCheckpointService s = service();
  EXPECT_NO_THROW(s.validate_files(c));

  std::string changed = kJob;
  changed[changed.size() - 2] = '9';
  // originalFileName points at the copy, so a changed copy fails the main G-code identity check.
  write_file(copy(), changed);
  EXPECT_EQ(refusal<std::runtime_error>([&] { s.validate_files(c); }),
            "G-code file identity does not match checkpoint");
  nlohmann::json elsewhere = c;
  write_file(job(), kJob);
  elsewhere["originalFileName"] = job().string();
  EXPECT_EQ(refusal<std::runtime_error>([&] { s.validate_files(elsewhere); }),
            "Recovery file identity mismatch");
  write_file(copy(), kJob);
  EXPECT_NO_THROW(s.validate_files(elsewhere));

  // Only regular files of the recorded size are opened.
  const fs::path link = folder_.path() / "link.gc";
  fs::create_symlink(copy(), link);
  // Each case spoils the roughing entry in one way, covering links, folders, devices, missing
  // paths, and wrong size or hash. Each must give the same mismatch message.
  const std::pair<const char*, std::function<void(nlohmann::json&)>> cases[] = {
      {"link", [&](nlohmann::json& e) { e["path"] = link.string(); }},
      {"folder", [&](nlohmann::json& e) { e["path"] = folder_.path().string(); }},
      {"device", [&](nlohmann::json& e) { e["path"] = "/dev/zero"; }},
      {"missing", [&](nlohmann::json& e) { e["path"] = (folder_.path() / "gone").string(); }},
      {"size", [&](nlohmann::json& e) { e["fileSize"] = 60; }},
      {"hash", [&](nlohmann::json& e) { e["fileHash"] = std::string(64, '0'); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    nlohmann::json bad = c;
    change(bad["recoveryFiles"][1]);
    EXPECT_EQ(refusal<std::runtime_error>([&] { s.validate_files(bad); }), "Recovery file identity mismatch");
  }
  nlohmann::json huge = c;
  // 1<<40 bytes is far above 100 MiB, and the limit message is reported even though the real file
  // is only 57 bytes.
  huge["recoveryFiles"][1]["fileSize"] = 1ull << 40;
  EXPECT_EQ(refusal<std::runtime_error>([&] { s.validate_files(huge); }), "Recovery file exceeds 100 MiB");
  nlohmann::json without = c;
  // Without the top-level fileSize, the failure is a JSON out_of_range error, not a refusal
  // message.
  without.erase("fileSize");
  EXPECT_NE(refusal<nlohmann::json::out_of_range>([&] { s.validate_files(without); }), "");
}

// A recovery file larger than recovery sends back never makes a valid
// checkpoint, even when its size and fingerprint match.
TEST_F(CheckpointFileTest, ValidateFilesRefusesFilesRecoveryCannotSendBack) {
  const fs::path big = folder_.path() / "big.gc";
  // 100 MiB plus one byte: one newline followed by exactly 100 chunks of 1 MiB zeros, so the loop
  // ends with left at zero.
  const std::uint64_t size = (100ull << 20) + 1;
  { std::ofstream(big).put('\n'); }
  // resize_file pads with zeros, matching the bytes fed to the fingerprint below. Size and digest
  // therefore agree, and only the limit can refuse it.
  fs::resize_file(big, size);  // sparse: zeros after the line break
  JobFingerprint fingerprint;
  fingerprint.update("\n");
  const std::string zeros(1u << 20, '\0');
  for (std::uint64_t left = size - 1; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    fingerprint.update(std::string_view(zeros).substr(0, n));
    left -= n;
  }
  nlohmann::json c = checkpoint_of(job());
  c["recoveryFiles"].push_back({{"fileType", "roughing"},
                                {"path", big.string()},
                                {"fileSize", size},
                                {"fileHash", fingerprint.digest()}});
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().validate_files(c); }),
            "Recovery file exceeds 100 MiB");
}

TEST_F(CheckpointFileTest, LoadReturnsNullNewFilesAsTheyAreAndUpgradesOldOnes) {
  // No stored file yields a null document, not an error.
  EXPECT_TRUE(service().load().is_null());
  fs::create_directories(storage().parent_path());
  write_file(storage(), R"({"recoveryFiles": [], "x": 1})");
  // A document that already has recoveryFiles is returned unchanged.
  EXPECT_EQ(service().load(), (nlohmann::json{{"recoveryFiles", nlohmann::json::array()}, {"x", 1}}));

  const std::string sha = fingerprint_job(kJob);
  const fs::path finishing = folder_.path() / "finish.gc";
  write_file(finishing, "G21\nG90\n");
  nlohmann::json old = checkpoint_of(job());
  old.erase("recoveryFiles");
  // An old document has no recoveryFiles, so they are built from sessionMetadata. Roughing keeps
  // its recorded hash "abc", and its size " 12abc" parses as 12. Finishing has no hash or size, so
  // it is fingerprinted from disk (8 bytes).
  old["sessionMetadata"] = {{"finishingGcodeFile", finishing.string()},
                            {"roughingGcodeFile", roughing().string()},
                            {"roughingHash", "abc"},
                            {"roughingSize", " 12abc"}};
  write_file(storage(), old.dump());
  EXPECT_EQ(
      service().load()["recoveryFiles"],
      (nlohmann::json{
          {{"fileType", "roughing"}, {"path", roughing().string()}, {"fileHash", "abc"}, {"fileSize", 12}},
          {{"fileType", "finishing"},
           {"path", finishing.string()},
           {"fileHash", fingerprint_job("G21\nG90\n")},
           {"fileSize", 8}}}));
  // Upgrading happens only in memory; the stored text is not rewritten.
  EXPECT_EQ(read_file(storage()), old.dump());

  // With non-object metadata, the single recovery file comes from originalFileName, and its hash
  // and 57-byte size are taken from the job on disk.
  old["sessionMetadata"] = "not an object";
  write_file(storage(), old.dump());
  EXPECT_EQ(service().load()["recoveryFiles"],
            (nlohmann::json{
                {{"fileType", "gcode"}, {"path", job().string()}, {"fileHash", sha}, {"fileSize", 57}}}));

  old["sessionMetadata"] = {{"roughingGcodeFile", (folder_.path() / "gone.gc").string()}};
  write_file(storage(), old.dump());
  EXPECT_EQ(refusal<std::runtime_error>([&] { service().load(); }), "Checkpoint G-code file not found");
  old["sessionMetadata"] = {{"roughingGcodeFile", roughing().string()}, {"roughingSize", "x"}};
  write_file(storage(), old.dump());
  // A size with no leading digits makes the number parse throw; the test expects its message
  // "stoull".
  EXPECT_EQ(refusal<std::invalid_argument>([&] { service().load(); }), "stoull");
}

TEST_F(CheckpointFileTest, CorruptOrHostileFilesAreErrorsNotCrashes) {
  fs::create_directories(storage().parent_path());
  // Each text must end in a std::exception with a message, never a crash. The cases are empty,
  // truncated and NUL-cut input, trailing text, non-object tops, a wrong field type, and deep
  // nesting.
  const std::string cases[] = {
      "",
      "{",
      "{\"recoveryFiles\": [}",
      std::string("{\"a\":1}\0{", 9),
      "{\"a\":1} trailing",
      "[1, 2, 3]",
      "\"text\"",
      "{\"originalFileName\": 5}",
      std::string(100000, '[') + std::string(100000, ']'),
      "{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    write_file(storage(), text);
    EXPECT_NE(failure([&] { service().load(); }), "");
  }
  // Even unbalanced input stops at the nesting limit before any parse error is reported.
  write_file(storage(), std::string(100000, '['));
  EXPECT_EQ(failure([&] { service().load(); }), "Checkpoint JSON nesting exceeds limit");
  {
    std::ofstream big(storage(), std::ios::binary | std::ios::trunc);
    // The padding alone equals kCheckpointFileLimit, so the whole file exceeds the limit.
    big << "{\"recoveryFiles\":[],\"pad\":\"" << std::string(checkpoint::kCheckpointFileLimit, ' ') << "\"}";
  }
  EXPECT_EQ(failure([&] { service().load(); }), "Checkpoint file is too large");
}

TEST_F(CheckpointFileTest, ClearRemovesOnlyTheCheckpointFile) {
  nlohmann::json c = captured();
  checkpoint::persist_checkpoint(c, storage(), job());
  JavaCheckpointService s = service();
  // clear reports true when it removed the file and false when none existed. The content copy is
  // kept.
  EXPECT_TRUE(s.clear());
  EXPECT_FALSE(fs::exists(storage()));
  EXPECT_TRUE(fs::exists(copy()));
  EXPECT_FALSE(s.clear());
}

TEST(CheckpointTimestampTest, FormatsUtc) {
  EXPECT_EQ(
      checkpoint::utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1797120000))),
      "2026-12-13T00:00:00Z");
  // 951782399 is one second before 2000-02-29, so the expected 28th checks the leap-year day count
  // around a century year.
  EXPECT_EQ(checkpoint::utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(951782399))),
            "2000-02-28T23:59:59Z");
}

}  // namespace
}  // namespace plintera::driver
