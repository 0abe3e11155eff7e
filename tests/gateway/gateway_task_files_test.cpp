// Task files: the upload's refusals in their order, the text check, the
// compacted file in the private task folder (created exclusively, removed
// when its write fails), the per-scope bookkeeping of file types, the scope
// limit, the resolver of the screen link and program selection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gcode/fingerprint.h"
#include "job_fixture.h"
#include "screen_link/gcode_upload.h"

namespace plintera::testing {
namespace {

using nlohmann::json;
using Impl = driver::DriverWebSocketGateway::Impl;

class TaskFiles : public JobFixture {
 protected:
  std::string scope(std::uint64_t client = 1) { return impl().sessions.at(client).scope; }
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t stored_files() {
    std::size_t n = 0;
    if (!std::filesystem::exists(impl().task_folder)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(impl().task_folder)) {
      n += entry.path().extension() == ".gc" ? 1 : 0;
    }
    return n;
  }
  // The name the next upload of `user` will take.
  std::string next_name(const std::string& user) {
    return "gcode-" + impl().instance_id + "-" + driver::fingerprint_job(user).substr(0, 16) + "-" +
           std::to_string(impl().task_counter + 1) + ".gc";
  }
  std::string refusal(std::uint64_t client = 1) {
    const json answer = last(client, "DEVICE_CONTROL_HANDLE_BINARY_FRAME");
    if (answer.is_null()) return "";
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["code"], "23030001");
    return answer["data"]["message"].get<std::string>();
  }
};

TEST(UploadText, ValidatesAndRepairsOnlyInsideComments) {
  struct Case {
    std::string bytes;
    std::string result;  // or the error message
    bool refused;
  };
  const std::string label = "gcode";
  const Case cases[] = {
      {"G1 X1\n; caf\xC3\xA9\n", "G1 X1\n; caf\xC3\xA9\n", false},
      {"G1 X1\n; bad \xFF byte\n", "G1 X1\n; bad   byte\n", false},
      {"G1 X1 \xFF ; comment\n", "gcode: line 1: invalid UTF-8 outside a recognized comment", true},
      {"G1 (note \xFF) X1\n", "G1 (note  ) X1\n", false},
      {"G1 (note \xFF X1\n", "gcode: line 1: invalid UTF-8 outside a recognized comment", true},
      {"G1 ( ( \xFF )\n", "gcode: line 1: invalid UTF-8 outside a recognized comment", true},
      {"( one ) \xFF\n", "gcode: line 1: invalid UTF-8 outside a recognized comment", true},
      {"( open\n(\xFF)\n", "( open\n( )\n", false},
      {"; \xE2\x82 cut\xC3\xA9\n", "; \x20\x20 cut\xC3\xA9\n", false},
      {"; \xED\xA0\x80 surrogate\n", "; \x20\x20\x20 surrogate\n", false},
      {"; \xC0\xAF overlong\n", "; \x20\x20 overlong\n", false},
      {std::string("; nul \0 in comment\n", 19), "gcode: line 1: NUL byte in G-code upload", true},
      {"G1\r\nG1\rG1\nG1\n\xFF", "gcode: line 5: invalid UTF-8 outside a recognized comment", true},
      {"G1\r\n\r\n\n; x\xFF\r(\xFF", "gcode: line 5: invalid UTF-8 outside a recognized comment", true},
      {"G1 ; \xFF\nG1 \xFF", "gcode: line 2: invalid UTF-8 outside a recognized comment", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    if (c.refused) {
      try {
        (void)Impl::upload_text(c.bytes, label);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.result);
      }
    } else {
      EXPECT_EQ(Impl::upload_text(c.bytes, label), c.result);
    }
  }
  try {
    (void)Impl::upload_text("G1\n\xFF", "roughing");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "roughing: line 2: invalid UTF-8 outside a recognized comment");
  }
}

TEST_F(TaskFiles, RefusalsComeInOrderAndChangeNothing) {
  ASSERT_TRUE(authenticate(1));
  upload(1, "G1 X1\n");
  EXPECT_EQ(refusal(), "Register user info before accessing the machine");
  ASSERT_NO_THROW(impl().register_machine_user(impl().sessions.at(1), json{{"userId", "alice"}}));

  binary(1, "");
  EXPECT_EQ(refusal(), "Empty binary upload");

  // Over 100 MiB of text is refused before anything else looks at it.
  {
    std::string huge(104'857'600 + 2, 'G');
    huge[0] = 5;  // even an unsupported kind: the size decides first
    impl().upload(1, huge);
    EXPECT_EQ(refusal(), "G-code upload exceeds 100 MiB");
  }

  impl().job = Impl::Job{};
  impl().job->running = true;
  upload(1, "G1 X1\n");
  EXPECT_EQ(refusal(), "Cannot replace uploaded task files while the machine is active");
  impl().job.reset();

  impl().assemblies[scope()] = Impl::Assembly{};
  upload(1, "G1 X1\n");
  EXPECT_EQ(refusal(), "Cancel the pending toolpath generation before uploading G-code");
  impl().assemblies.clear();
  impl().generations[scope()].running = true;
  upload(1, "G1 X1\n");
  EXPECT_EQ(refusal(), "Cancel the pending toolpath generation before uploading G-code");
  impl().generations.clear();

  binary(1, std::string(1, '\x05') + "G1 X1\n");
  EXPECT_EQ(refusal(), "This binary operation belongs to an unsupported external service");
  upload(1, "G1 X1 \xFF\n", 7);
  EXPECT_EQ(refusal(), "roughing: line 1: invalid UTF-8 outside a recognized comment");
  upload(1, "\n  \r\n\t\n");
  EXPECT_EQ(refusal(), "Program must contain at least one executable command");

  EXPECT_TRUE(impl().files.empty());
  EXPECT_EQ(stored_files(), 0u);
  // Only the two uploads refused for their text on the file worker had
  // their names given before it read them.
  EXPECT_EQ(impl().task_counter, 2u);
  EXPECT_TRUE(outbound.of_type(1, "GCODE_FILE_SAVED").empty());
}

TEST_F(TaskFiles, StoresTheCompactedTextPrivatelyAndKeepsTheOriginalForTheScreen) {
  owner_session();
  impl().task_counter = 16;
  const std::string name = next_name("alice");
  upload(1, "G21\r\n\r\n   \nG1 X1 ; f\xFF\r\n\x01\x02\nG1 Y2");
  const json saved = last(1, "GCODE_FILE_SAVED");
  ASSERT_FALSE(saved.is_null()) << outbound.texts(1).back();
  EXPECT_EQ(saved, json::parse(R"({"status":"success","type":"GCODE_FILE_SAVED","code":"23000001",
                                  "data":{"fileName":")" +
                               name + R"(","fileType":"gcode"}})"));
  EXPECT_EQ(name.substr(name.size() - 6), "-17.gc");

  const Impl::File& file = impl().files.at(scope()).at("gcode");
  EXPECT_EQ(file.path, impl().task_folder / name);
  EXPECT_EQ(read(file.path), "G21\nG1 X1 ; f \nG1 Y2");
  EXPECT_EQ(file.size, read(file.path).size());
  EXPECT_TRUE(file.text().empty());  // the file holds the text; no copy stays in memory
  ASSERT_TRUE(file.screen_text);
  EXPECT_EQ(*file.screen_text, "G21\r\n\r\n   \nG1 X1 ; f \r\n\x01\x02\nG1 Y2");
  ASSERT_TRUE(file.lease);
  EXPECT_EQ(file.lease->path, file.path);
  EXPECT_EQ(file.source, "upload");
  EXPECT_FALSE(file.time_estimate);  // the controller estimates; no separate estimate is made

  struct stat info {};
  ASSERT_EQ(::stat(file.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(impl().task_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A text that needs no compaction keeps no second copy, nor does one whose
  // compaction takes only its last line feed (most files end in one): the
  // screen's text is then the file and that line feed.
  const struct {
    std::string text;
    bool line_feed;
  } plain[] = {{"G1 X3\nG1 X4", false}, {"G1 X3\nG1 X4\n", true}};
  for (const auto& c : plain) {
    SCOPED_TRACE(c.text);
    upload(1, c.text, 7);
    const Impl::File& roughing = impl().files.at(scope()).at("roughing");
    EXPECT_FALSE(roughing.screen_text);
    EXPECT_EQ(roughing.screen_line_feed, c.line_feed);
    EXPECT_EQ(read(roughing.path), "G1 X3\nG1 X4");
  }
  // Blank lines at the end are more than a line feed: the text is kept.
  upload(1, "G1 X3\nG1 X4\n\n", 7);
  ASSERT_TRUE(impl().files.at(scope()).at("roughing").screen_text);
  EXPECT_FALSE(impl().files.at(scope()).at("roughing").screen_line_feed);
}

TEST_F(TaskFiles, AnExistingNameIsNeverFollowedOrOverwritten) {
  owner_session();
  upload(1, "G1 X1\n");  // makes the task folder
  const auto target = tasks.path() / "elsewhere.txt";
  TempFolder::write(target, "keep");
  std::filesystem::create_symlink(target, impl().task_folder / next_name("alice"));
  const auto counter = impl().task_counter;
  upload(1, "G1 X2\n");
  EXPECT_EQ(refusal(), "Generated task path already exists");
  EXPECT_EQ(read(target), "keep");
  EXPECT_EQ(impl().task_counter, counter + 1);  // the name is not retried
  EXPECT_EQ(read(impl().files.at(scope()).at("gcode").path), "G1 X1");
  upload(1, "G1 X2\n");
  EXPECT_EQ(read(impl().files.at(scope()).at("gcode").path), "G1 X2");
}

TEST_F(TaskFiles, AFailedWriteRemovesThePartialFile) {
  owner_session();
  upload(1, "G1 X1\n");
  ASSERT_EQ(stored_files(), 1u);
  const std::string big = program(2000);
  // A file-size limit makes the write fail part-way, as a full disk does.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  upload(1, big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(refusal(), "Cannot save task file");
  EXPECT_EQ(stored_files(), 1u);
  EXPECT_EQ(read(impl().files.at(scope()).at("gcode").path), "G1 X1");
}

TEST_F(TaskFiles, FileTypesReplaceStalePassesAndPickTheActiveOne) {
  owner_session();
  const std::string s = scope();
  upload(1, "G1 X1\n", 8);
  EXPECT_EQ(impl().active_file_types.at(s), "finishing");
  upload(1, "G1 X2\n", 7);
  EXPECT_EQ(impl().files.at(s).size(), 1u);  // roughing drops the older finishing pass
  EXPECT_EQ(impl().active_file_types.at(s), "roughing");
  upload(1, "G1 X3\n", 8);
  EXPECT_EQ(impl().files.at(s).size(), 2u);
  EXPECT_EQ(impl().active_file_types.at(s), "roughing");
  impl().batch_merged[s] = "batch-1";
  impl().sessions.at(1).resume_line = 12;
  impl().sessions.at(1).resume_checkpoint = json{{"resumeLine", 12}};
  upload(1, "G1 X4\n", 1);
  EXPECT_EQ(impl().files.at(s).size(), 1u);
  EXPECT_TRUE(impl().files.at(s).count("gcode"));
  EXPECT_EQ(impl().active_file_types.at(s), "gcode");
  EXPECT_FALSE(impl().batch_merged.count(s));
  EXPECT_EQ(impl().sessions.at(1).resume_line, 0);
  EXPECT_TRUE(impl().sessions.at(1).resume_checkpoint.is_null());

  // A second session with the same token shares the scope and its files.
  register_user(2, "bob");
  EXPECT_EQ(scope(2), s);
  impl().files[s]["finishing"] = impl().files[s]["gcode"];
  upload(2, "G1 X5\n");
  EXPECT_EQ(impl().files.at(s).size(), 1u);
  EXPECT_EQ(read(impl().files.at(s).at("gcode").path), "G1 X5");
}

TEST_F(TaskFiles, GenerationRecordsGateAndEndWithAnUpload) {
  owner_session();
  const std::string s = scope();
  upload(1, "G1 X1\n", 7);
  Impl::Generation& failed = impl().generations[s];
  failed.error = "boom";
  upload(1, "G1 X2\n", 8);
  EXPECT_FALSE(impl().generations.count(s));
  EXPECT_EQ(impl().files.at(s).size(), 2u);
  // After a paired inlay every file of the scope goes, its outputs included.
  impl().files[s]["male_roughing"] = impl().files[s]["roughing"];
  impl().batch_current[s] = "batch-2";
  impl().generations[s].config = json{{"operation", "v_inlay"}, {"inlaySide", "both"}};
  upload(1, "G1 X3\n", 8);
  EXPECT_EQ(impl().files.at(s).size(), 1u);
  EXPECT_TRUE(impl().files.at(s).count("finishing"));
  EXPECT_EQ(impl().active_file_types.at(s), "finishing");
  EXPECT_FALSE(impl().batch_current.count(s));
  EXPECT_FALSE(impl().generations.count(s));
}

TEST_F(TaskFiles, AtMost64ScopesHoldToolpathState) {
  owner_session();
  for (int i = 0; i < 63; ++i) impl().generations["@plintera/token/other-" + std::to_string(i)];
  upload(1, "G1 X1\n");
  ASSERT_FALSE(last(1, "GCODE_FILE_SAVED").is_null());  // the 64th scope
  register_user(2, "bob", "token-b");
  upload(2, "G1 X1\n");
  EXPECT_EQ(refusal(2), "Toolpath identity storage capacity reached");
  EXPECT_EQ(stored_files(), 1u);
  upload(1, "G1 X2\n");  // a scope that holds state is never refused
  EXPECT_EQ(read(impl().files.at(scope()).at("gcode").path), "G1 X2");
  impl().assemblies[scope(2)];
  upload(2, "G1 X1\n");
  EXPECT_EQ(refusal(2), "Cancel the pending toolpath generation before uploading G-code");
}

TEST_F(TaskFiles, ResolverFollowsTheActiveTypeAndTheFinishingRule) {
  owner_session();
  EXPECT_FALSE(impl().resolve_file(1, "gcode"));   // no files yet
  EXPECT_FALSE(impl().resolve_file(99, "gcode"));  // unknown client: nothing, no throw
  upload(1, "G1 X1\n", 7);
  struct Case {
    std::string requested;
    std::string resolved;  // empty: nothing
  };
  const Case only_roughing[] = {{"gcode", "roughing"},
                                {"roughing", "roughing"},
                                {"finishing", ""},
                                {"batch", "roughing"},
                                {"anything", "roughing"}};
  for (const auto& c : only_roughing) {
    SCOPED_TRACE(c.requested);
    const auto file = impl().resolve_file(1, c.requested);
    ASSERT_EQ(file.has_value(), !c.resolved.empty());
    if (!file) continue;
    EXPECT_EQ(file->name, c.resolved);
    EXPECT_EQ(file->path, impl().files.at(scope()).at(c.resolved).path);
    EXPECT_EQ(file->lease, impl().files.at(scope()).at(c.resolved).lease);
  }
  upload(1, "G1 X2\n", 8);
  EXPECT_EQ(impl().resolve_file(1, "finishing")->name, "finishing");
  EXPECT_EQ(impl().resolve_file(1, "gcode")->name, "roughing");
  // Another token's scope sees none of it; an unauthenticated session neither.
  register_user(2, "bob", "token-b");
  EXPECT_FALSE(impl().resolve_file(2, "gcode"));
  open(3);
  EXPECT_FALSE(impl().resolve_file(3, "gcode"));
}

// select_program loads only a program read off the loop for the request
// asking (never the file itself), and never reloads the loaded program.
TEST_F(TaskFiles, SelectingTheLoadedProgramDoesNotReloadIt) {
  owner_session();
  upload(1, "G1 X1\n");
  const Impl::File& file = impl().files.at(scope()).at("gcode");
  EXPECT_FALSE(impl().select_program(file));
  EXPECT_FALSE(impl().loaded_program);
  const auto select_read = [&](const Impl::File& f) {
    Impl::AskedAgain again;
    again.path = f.path;
    again.program = CncController::ReadGCode(f.path.string());
    impl().asked_again = std::move(again);
    const bool selected = impl().select_program(f);
    impl().asked_again.reset();
    return selected;
  };
  ASSERT_TRUE(select_read(file));
  EXPECT_EQ(impl().loaded_program, file.path);
  ASSERT_EQ(machine.native()->GetQueue().size(), 1u);
  // Were the file read again, the controller would hold three lines.
  std::ofstream(file.path, std::ios::trunc) << "G1 X1\nG1 X2\nG1 X3\n";
  EXPECT_TRUE(impl().select_program(file));
  EXPECT_EQ(machine.native()->GetQueue().size(), 1u);
  Impl::File other = file;
  other.path = impl().task_folder / "other.gc";
  std::ofstream(other.path) << "G1 X1\nG1 X2\n";
  EXPECT_TRUE(select_read(other));
  EXPECT_EQ(impl().loaded_program, other.path);
  EXPECT_EQ(machine.native()->GetQueue().size(), 2u);
}

TEST_F(TaskFiles, AReplacedFileGoesOnceNothingUsesItAndCheckpointCopiesStay) {
  owner_session();
  const std::string s = scope();
  for (int i = 0; i < 10; ++i) upload(1, "G1 X" + std::to_string(i) + "\n");
  EXPECT_EQ(stored_files(), 1u);
  EXPECT_EQ(impl().task_files.size(), 1u);
  EXPECT_EQ(impl().task_file_bytes, 5u);

  // An upload to the screen controller or a screen transfer holds a copy of
  // the lease: the replaced file stays until that copy is dropped.
  const std::filesystem::path held = impl().files.at(s).at("gcode").path;
  std::shared_ptr<driver::FileLease> transfer = impl().resolve_file(1, "gcode")->lease;
  upload(1, "G1 X20\n");
  EXPECT_TRUE(std::filesystem::exists(held));
  tick();
  EXPECT_TRUE(std::filesystem::exists(held));
  transfer.reset();
  tick();
  take_file_work();  // the removal runs on the worker
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_EQ(stored_files(), 1u);

  // The program of a running job stays until the job has ended.
  const std::filesystem::path running = impl().files.at(s).at("gcode").path;
  impl().loaded_program = running;
  impl().job.emplace();
  impl().job->running = true;
  impl().files.at(s).erase("gcode");  // as a generation's result replaces it
  impl().sweep_task_files();
  EXPECT_TRUE(std::filesystem::exists(running));
  impl().job->running = false;
  impl().sweep_task_files();
  take_file_work();
  EXPECT_FALSE(std::filesystem::exists(running));
  EXPECT_EQ(impl().task_file_bytes, 0u);

  // A file restored from a checkpoint is a copy in the checkpoint's folder:
  // replacing its record never removes it.
  const auto copy = tasks.path() / "checkpoint-files" / "copy.gcode";
  std::filesystem::create_directories(copy.parent_path());
  TempFolder::write(copy, "G1 X1");
  Impl::File restored;
  restored.path = copy;
  restored.file_type = "gcode";
  restored.source = "checkpoint";
  impl().files[s]["gcode"] = restored;
  upload(1, "G1 X30\n");
  tick();
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(stored_files(), 1u);
}

// Unlinking a large file frees its blocks, milliseconds of work: a task
// file nothing uses any more and an upload refused when it is taken are
// removed on the file worker. While the worker is busy, the loop answers and
// the files stay; then they go.
TEST_F(TaskFiles, UnusedFilesAreRemovedOnTheWorker) {
  owner_session();
  ASSERT_TRUE(authenticate(2, "token-b"));
  upload(1, "G1 X1\n");
  const std::filesystem::path replaced = impl().files.at(scope()).at("gcode").path;
  std::shared_ptr<driver::FileLease> transfer = impl().resolve_file(1, "gcode")->lease;
  upload(1, "G1 X2\n");
  const std::string refused = next_name("alice");
  {
    WorkerHold hold;
    ASSERT_TRUE(hold_worker_now(hold, "test"));
    transfer.reset();
    tick();
    // An upload written, then refused when taken: a job started meanwhile.
    upload(1, "G1 X3\n");
    request(2, {{"action", "checkDriverVersion"}});
    EXPECT_TRUE(has(2, "APP_VERSION", "20000002"));
    EXPECT_TRUE(std::filesystem::exists(replaced));
    EXPECT_EQ(impl().task_files.count(replaced), 0u);
    impl().job.emplace();
    impl().job->running = true;
    hold.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(impl().task_folder / refused) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    // Only the step that takes the worker's results: a tick would end the
    // hand-made job. The worker is held again before the refusal's step.
    WorkerHold again;
    std::vector<driver::FileWorker::Finish> steps;
    while (steps.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      for (auto& step : impl().batch_work.poll()) steps.push_back(std::move(step));
      std::this_thread::yield();
    }
    ASSERT_EQ(steps.size(), 2u);
    ASSERT_TRUE(hold_worker_now(again, "other"));
    for (auto& step : steps) step();
    EXPECT_EQ(refusal(), "Cannot replace uploaded task files while the machine is active");
    EXPECT_TRUE(std::filesystem::exists(impl().task_folder / refused));
    again.release();
    while (!impl().batch_at_rest()) impl().poll_batch_work(now());
  }
  EXPECT_FALSE(std::filesystem::exists(replaced));
  EXPECT_FALSE(std::filesystem::exists(impl().task_folder / refused));
  impl().job.reset();
  EXPECT_EQ(stored_files(), 1u);
}

TEST_F(TaskFiles, TheKeptTaskFilesHaveAStorageLimit) {
  owner_session();
  const std::string s = scope();
  // Another scope's current file, nearly as large as the limit.
  std::filesystem::create_directories(impl().task_folder);
  const auto big = impl().task_folder / "big.gc";
  TempFolder::write(big, "G1");
  Impl::File other;
  other.path = big;
  other.lease = impl().keep_task_file(big, Impl::kMaxTaskFileBytes - 10);
  impl().files["@plintera/token/other"]["gcode"] = other;

  upload(1, "G1 X1\nG1 X2\nG1 X3\n");  // 17 bytes stored
  EXPECT_EQ(refusal(), "Task file storage limit of 512 MiB reached");
  EXPECT_FALSE(impl().files.count(s));
  upload(1, "G1 X1\n");  // 5 bytes
  EXPECT_EQ(read(impl().files.at(s).at("gcode").path), "G1 X1");
  // The file being replaced is still stored while its successor is written.
  upload(1, "G1 X12\n");
  EXPECT_EQ(refusal(), "Task file storage limit of 512 MiB reached");
  // Another user's files fill it: the page is refused, not closed, and keeps
  // its own file.
  EXPECT_FALSE(outbound.close_of(1).has_value());
  EXPECT_EQ(read(impl().files.at(s).at("gcode").path), "G1 X1");
  EXPECT_EQ(impl().task_file_bytes, Impl::kMaxTaskFileBytes - 10 + 5);

  // Once the other scope's file is gone, its room is free again.
  impl().files.erase("@plintera/token/other");
  other = Impl::File{};
  upload(1, "G1 X1\nG1 X2\nG1 X3\n");
  EXPECT_EQ(read(impl().files.at(s).at("gcode").path), "G1 X1\nG1 X2\nG1 X3");
  EXPECT_FALSE(std::filesystem::exists(big));
  EXPECT_EQ(impl().task_file_bytes, 17u);
}

// An upload's text is checked and written on the file worker: while the
// scope's worker is held, another page is answered and the upload is not.
// What the loop owns is checked again when the written file is taken: a
// refusal then removes the file, and a newer change of the scope's files
// keeps the newer state while the upload is answered as saved.
TEST_F(TaskFiles, AnUploadIsWrittenOnTheWorkerAndCheckedAgainWhenTaken) {
  owner_session();
  ASSERT_TRUE(authenticate(2, "token-b"));
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string refusal;  // empty: answered as saved
    bool kept;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, "", true},
      {"a job started",
       [&] {
         Impl::Job job;
         job.running = true;
         impl().job = job;
       },
       "Cannot replace uploaded task files while the machine is active", false},
      {"a toolpath upload began", [&] { impl().assemblies[scope()]; },
       "Cancel the pending toolpath generation before uploading G-code", false},
      {"a newer request cleared the files", [&] { impl().clear_files(scope()); }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    impl().clear_files(scope());
    outbound.clear();
    const std::string name = next_name("alice");
    {
      WorkerHold hold;
      ASSERT_TRUE(hold_worker(hold, scope()));
      upload(1, "G1 X1\n");
      request(2, {{"action", "checkDriverVersion"}});
      EXPECT_TRUE(has(2, "APP_VERSION", "20000002"));
      EXPECT_TRUE(outbound.of_type(1, "GCODE_FILE_SAVED").empty());
      EXPECT_FALSE(impl().files.count(scope()));
      c.meanwhile();
      hold.release();
      // Only the step that takes the worker's results: a tick would end the
      // hand-made states.
      while (!impl().batch_at_rest()) impl().poll_batch_work(now());
    }
    EXPECT_EQ(refusal(), c.refusal);
    EXPECT_EQ(outbound.of_type(1, "GCODE_FILE_SAVED").size(), c.refusal.empty() ? 1u : 0u);
    EXPECT_EQ(impl().files.count(scope()) && impl().files.at(scope()).count("gcode"), c.kept);
    EXPECT_EQ(std::filesystem::exists(impl().task_folder / name), c.kept);
    impl().job.reset();
    impl().assemblies.clear();
  }
}

TEST_F(TaskFiles, ScopeNeedsAnAuthenticatedSession) {
  open(1);
  EXPECT_THROW((void)impl().toolpath_scope(1), std::logic_error);
  EXPECT_THROW((void)impl().toolpath_scope(42), std::out_of_range);
}

}  // namespace
}  // namespace plintera::testing
