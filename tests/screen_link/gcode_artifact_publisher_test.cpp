#include "screen_link/gcode_artifact_publisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "gcode/fingerprint.h"
#include "platform/files.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace plintera::driver {
namespace {

namespace fs = std::filesystem;
using plintera::testing::ManualClock;
using plintera::testing::TempFolder;
using std::chrono::milliseconds;

constexpr const char* kCancelled = "G-code artifact upload cancelled";

// Permits for a scripted adapter: each call takes one before it returns,
// and waits for it (or for its cancellation) when none is left.
class Gate {
 public:
  void open(int permits) {
    std::lock_guard lock(mutex_);
    permits_ += permits;
    changed_.notify_all();
  }
  // False when the upload was cancelled while waiting.
  bool pass(const std::function<bool()>& cancelled) {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    while (permits_ == 0) {
      if (cancelled()) return false;
      changed_.wait_for(lock, milliseconds(5));
    }
    --permits_;
    return true;
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  int entered_ = 0;
};

// Every test runs with TMPDIR at a private folder, so staging folders left
// behind can be seen.
class GcodeArtifactPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  fs::path task_file(const std::string& name, const std::string& bytes) {
    TempFolder::write(tasks_.path() / name, bytes);
    return tasks_.path() / name;
  }
  GcodeArtifactRequest request(std::uint64_t id, std::vector<GcodeArtifactFile> files) {
    GcodeArtifactRequest r;
    r.id = id;
    r.token = "Bearer user-token";
    r.device_id = "device-7";
    r.job_id = "job-" + std::to_string(id);
    r.files = std::move(files);
    return r;
  }
  GcodeArtifactRequest simple(std::uint64_t id) {
    return request(id, {{task_file("job-" + std::to_string(id) + ".nc", "G0 X" + std::to_string(id) + "\n"),
                         "gcode", nullptr}});
  }
  // Polls until `count` events have arrived.
  static std::vector<GcodeArtifactEvent> events(GcodeArtifactPublisher& publisher, std::size_t count) {
    std::vector<GcodeArtifactEvent> out;
    while (out.size() < count) {
      auto more = publisher.poll();
      if (more.empty()) std::this_thread::sleep_for(milliseconds(2));
      for (auto& e : more) out.push_back(std::move(e));
    }
    return out;
  }
  static std::string error_of(GcodeArtifactPublisher& publisher) {
    const auto e = events(publisher, 1);
    EXPECT_EQ(e[0].manifest, nullptr);
    EXPECT_FALSE(e[0].success);
    return e[0].error;
  }
  std::vector<std::string> staging_left() const { return tmp_.entries(); }

  TempFolder tmp_;
  TempFolder tasks_;
  std::optional<std::string> old_tmpdir_;
};

// An adapter that records what it was given and returns a URL per call.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> names;  // file name of each staged copy
  std::vector<std::string> bytes;  // its contents
  std::string token = "Bearer user-token";
  GcodeUploadAdapter adapter(Gate* gate = nullptr) {
    return [this, gate](const GcodeArtifactFile& file, const std::string& token,
                        const std::function<bool()>& cancelled) -> std::string {
      EXPECT_TRUE(token == this->token);
      EXPECT_EQ(file.lease, nullptr);
      {
        std::lock_guard lock(mutex);
        names.push_back(file.path.filename().string());
        bytes.push_back(TempFolder::read(file.path));
      }
      if (gate != nullptr && !gate->pass(cancelled)) throw ArtifactError(kCancelled);
      std::lock_guard lock(mutex);
      return "https://cdn.example.test/" + std::to_string(names.size());
    };
  }
};

TEST_F(GcodeArtifactPublisherTest, RefusesInvalidRequests) {
  Recorder recorder;
  GcodeArtifactPublisher publisher(recorder.adapter());
  const fs::path file = task_file("job.nc", "G0\n");
  using Change = std::function<void(GcodeArtifactRequest&)>;
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"id 0", [](auto& r) { r.id = 0; }},
      {"empty token", [](auto& r) { r.token = ""; }},
      {"blank token", [](auto& r) { r.token = "   "; }},
      {"token 8193", [](auto& r) { r.token = std::string(8193, 't'); }},
      {"token DEL", [](auto& r) { r.token = "ab\x7f"; }},
      {"token 0x80", [](auto& r) { r.token = "ab\x80"; }},
      {"token tab", [](auto& r) { r.token = "ab\tc"; }},
      {"empty device", [](auto& r) { r.device_id = ""; }},
      {"blank device", [](auto& r) { r.device_id = "   "; }},
      {"device 513", [](auto& r) { r.device_id = std::string(513, 'd'); }},
      {"device DEL", [](auto& r) { r.device_id = "d\x7f"; }},
      {"job 129", [](auto& r) { r.job_id = std::string(129, 'j'); }},
      {"job LF", [](auto& r) { r.job_id = "j\n"; }},
      {"source 513", [](auto& r) { r.source_file_id = std::string(513, 's'); }},
      {"task 257", [](auto& r) { r.task_id = std::string(257, 't'); }},
      {"task CR", [](auto& r) { r.task_id = "t\r"; }},
      {"no files", [](auto& r) { r.files.clear(); }},
      {"17 files",
       [file](auto& r) {
         r.files.assign(17, GcodeArtifactFile{file, "gcode", nullptr});
       }},
      {"empty path", [](auto& r) { r.files[0].path.clear(); }},
      {"no file name", [](auto& r) { r.files[0].path = "/tmp/tasks/"; }},
      {"name 33", [](auto& r) { r.files[0].name = std::string(33, 'n'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GcodeArtifactRequest r = request(1, {{file, "gcode", nullptr}});
    c.change(r);
    EXPECT_FALSE(publisher.submit(std::move(r)));
  }
  // The limits themselves are accepted: bytes of 0x80 and above in ids, 16
  // files, a 32-byte name, 8,192-byte token.
  GcodeArtifactRequest edge = request(2, {});
  edge.token = recorder.token = std::string(8191, 't') + " ";
  edge.device_id = " \xe8\xae\xbe\xe5\xa4\x87 ";
  edge.job_id = std::string(128, 'j');
  edge.source_file_id = std::string(512, 's');
  edge.task_id = std::string(256, 't');
  edge.files.assign(16, GcodeArtifactFile{file, std::string(32, 'n'), nullptr});
  ASSERT_TRUE(publisher.submit(std::move(edge)));
  const auto done = events(publisher, 1);
  EXPECT_EQ(done[0].request_id, 2u);
  EXPECT_TRUE(done[0].success) << done[0].error;
  EXPECT_EQ(done[0].manifest["files"].size(), 16u);
  EXPECT_TRUE(publisher.poll().empty());
}

TEST_F(GcodeArtifactPublisherTest, ManifestDescribesTheUploadedBytes) {
  Recorder recorder;
  GcodeArtifactPublisher publisher(recorder.adapter());
  const std::string first = "G21\nG0 X1\n", second = std::string(150000, 'r'), third = "G1 Z-1\n";
  GcodeArtifactRequest r = request(5, {{task_file("main.nc", first), "gcode", retain_task_file("main.nc")},
                                       {task_file("rough-\xe6\x96\x87.nc", second), "roughing", nullptr},
                                       {task_file("other.nc", third), "extra", nullptr}});
  r.device_id = "  device-7 ";
  r.job_id = " job-5 ";
  r.task_id = " task 1 ";
  r.source_file_id = "source.svg";
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(publisher.submit(std::move(r)));
  auto done = events(publisher, 1);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(done[0].success) << done[0].error;
  EXPECT_EQ(done[0].error, "");
  nlohmann::json manifest = done[0].manifest;
  const std::string created = manifest["createdAt"];
  ASSERT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << created;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  ASSERT_EQ(std::sscanf(created.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &sec, &ms), 7);
  using namespace std::chrono;
  const auto stamp = sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms);
  EXPECT_GE(stamp, floor<milliseconds>(before));
  EXPECT_LE(stamp, floor<milliseconds>(after));
  manifest["createdAt"] = "T";
  const std::string expected =
      R"({"cmd":"prepare_job","createdAt":"T","deviceId":"device-7","files":[)"
      R"({"fileName":"main.nc","kind":"gcode","order":1,"sha256":")" +
      fingerprint_job(first) + R"(","sizeBytes":10,"url":"https://cdn.example.test/1"},)" +
      R"({"fileName":"rough-)" + std::string("\xe6\x96\x87") +
      R"(.nc","kind":"roughing","order":2,"sha256":")" + fingerprint_job(second) +
      R"(","sizeBytes":150000,"url":"https://cdn.example.test/2"},)" +
      R"({"fileName":"other.nc","kind":"gcode_3","order":3,"sha256":")" + fingerprint_job(third) +
      R"(","sizeBytes":7,"url":"https://cdn.example.test/3"}],"jobId":"job-5","manifestId":"job-5",)"
      R"("protocolVersion":1,"sourceFileId":"source.svg","taskId":" task 1 ","type":"gcode_ready"})";
  EXPECT_EQ(manifest.dump(), expected);
  EXPECT_EQ(recorder.bytes, (std::vector<std::string>{first, second, third}));
  EXPECT_TRUE(staging_left().empty());

  // A blank job id gets a fresh UUID for both ids; blank task and source ids are left out.
  GcodeArtifactRequest blank = simple(6);
  blank.job_id = "   ";
  blank.task_id = " ";
  ASSERT_TRUE(publisher.submit(std::move(blank)));
  done = events(publisher, 1);
  const nlohmann::json& m = done[0].manifest;
  EXPECT_TRUE(
      std::regex_match(m["jobId"].get<std::string>(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f-]{21}")));
  EXPECT_EQ(m["manifestId"], m["jobId"]);
  EXPECT_FALSE(m.contains("taskId"));
  EXPECT_FALSE(m.contains("sourceFileId"));
}

TEST_F(GcodeArtifactPublisherTest, StagesAPrivateSnapshotThatTheTaskFileCannotChange) {
  const fs::path task = task_file("job.nc", "G0 X1\n");
  std::string staged_path;
  GcodeArtifactPublisher publisher(
      [&](const GcodeArtifactFile& file, const std::string&, const std::function<bool()>&) -> std::string {
        staged_path = file.path.string();
        struct stat info {};
        EXPECT_EQ(::stat(file.path.parent_path().parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // The task file changes while its snapshot is uploaded.
        TempFolder::write(task, "G0 X2 changed\n");
        return "https://cdn.example.test/" + TempFolder::read(file.path).substr(0, 5).replace(2, 1, "-");
      });
  ASSERT_TRUE(publisher.submit(request(1, {{task, "gcode", nullptr}})));
  const auto done = events(publisher, 1);
  ASSERT_TRUE(done[0].success) << done[0].error;
  EXPECT_TRUE(std::regex_match(
      staged_path, std::regex(tmp_.path().string() + "/plintera-gcode-upload-[0-9a-f-]{36}/0/job\\.nc")))
      << staged_path;
  const auto& entry = done[0].manifest["files"][0];
  EXPECT_EQ(entry["sizeBytes"], 6);
  EXPECT_EQ(entry["sha256"], fingerprint_job("G0 X1\n"));
  EXPECT_EQ(entry["url"], "https://cdn.example.test/G0-X1");
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(GcodeArtifactPublisherTest, FailureTexts) {
  struct Case {
    const char* name;
    std::function<std::string()> adapter_result;
    std::string error;
    bool missing_file = false;
  } cases[] = {
      {"artifact error",
       []() -> std::string { throw ArtifactError("OSS upload backend rejected the artifact"); },
       "OSS upload backend rejected the artifact"},
      {"retryable", []() -> std::string { throw RetryableUploadError("OSS upload returned HTTP 503"); },
       "OSS upload returned HTTP 503"},
      {"other exception",
       []() -> std::string { throw std::runtime_error("G-code upload configuration is invalid"); },
       "OSS upload adapter failed"},
      {"not an exception", []() -> std::string { throw 7; }, "OSS upload adapter failed"},
      {"plain http", [] { return std::string("http://127.0.0.1/f.nc"); },
       "OSS download URL must be a valid HTTPS URL"},
      {"empty url", [] { return std::string(); }, "OSS download URL must be a valid HTTPS URL"},
      {"user info", [] { return std::string("https://u@cdn/f"); },
       "OSS download URL must be a valid HTTPS URL"},
      {"missing file", [] { return std::string("https://cdn/f"); },
       "Invalid G-code artifact file (expected a nonempty regular file)", true},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    GcodeArtifactPublisher publisher(
        [&](const GcodeArtifactFile&, const std::string&, const std::function<bool()>&) {
          ++calls;
          return c.adapter_result();
        });
    GcodeArtifactRequest r = simple(++id);
    if (c.missing_file) fs::remove(r.files[0].path);
    ASSERT_TRUE(publisher.submit(std::move(r)));
    EXPECT_EQ(error_of(publisher), c.error);
    EXPECT_EQ(calls, c.missing_file ? 0 : 1);
    EXPECT_TRUE(staging_left().empty());
  }
  // The first failure ends the request: later files are not uploaded.
  int calls = 0;
  GcodeArtifactPublisher publisher(
      [&](const GcodeArtifactFile&, const std::string&, const std::function<bool()>&) {
        return ++calls == 1 ? std::string("https://cdn/1") : std::string("ftp://cdn/2");
      });
  GcodeArtifactRequest three = simple(50);
  three.files.push_back(three.files[0]);
  three.files.push_back(three.files[0]);
  ASSERT_TRUE(publisher.submit(std::move(three)));
  EXPECT_EQ(error_of(publisher), "OSS download URL must be a valid HTTPS URL");
  EXPECT_EQ(calls, 2);
}

TEST_F(GcodeArtifactPublisherTest, SlotsQueueInOrderAndPollInSlotOrder) {
  Gate gate;
  Recorder recorder;
  GcodeArtifactPublisher publisher(recorder.adapter(&gate));
  ASSERT_TRUE(publisher.submit(simple(1)));   // slot 0
  ASSERT_TRUE(publisher.submit(simple(2)));   // slot 1
  EXPECT_FALSE(publisher.submit(simple(2)));  // same id while held
  gate.open(1);                               // request 1 finishes, 2 waits in the adapter
  auto done = events(publisher, 1);
  EXPECT_EQ(done[0].request_id, 1u);
  gate.wait_entered(2);
  ASSERT_TRUE(publisher.submit(simple(3)));   // slot 0 again, queued after 2
  ASSERT_TRUE(publisher.submit(simple(4)));   // slot 2
  ASSERT_TRUE(publisher.submit(simple(5)));   // slot 3
  EXPECT_FALSE(publisher.submit(simple(6)));  // all four slots taken
  gate.open(3);                               // 2, 3 and 4 finish; 5 waits in the adapter
  gate.wait_entered(5);
  done = publisher.poll();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].request_id, 3u);  // slot 0 first, though queued after 2
  EXPECT_EQ(done[1].request_id, 2u);
  EXPECT_EQ(done[2].request_id, 4u);
  EXPECT_TRUE(publisher.submit(simple(1)));  // an id is free again once polled
  gate.open(2);
  done = events(publisher, 2);  // in one poll or two: 5 finishes first, but 1 holds the lower slot
  EXPECT_EQ(done[0].request_id + done[1].request_id, 6u);
  EXPECT_EQ(recorder.names, (std::vector<std::string>{"job-1.nc", "job-2.nc", "job-3.nc", "job-4.nc",
                                                      "job-5.nc", "job-1.nc"}));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(GcodeArtifactPublisherTest, FinishedButUnpolledRequestsKeepTheirSlots) {
  Gate gate;
  Recorder recorder;
  GcodeArtifactPublisher publisher(recorder.adapter(&gate));
  for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(publisher.submit(simple(id)));
  gate.open(3);
  gate.wait_entered(4);  // 1 to 3 are done (one worker, in order), 4 is running
  EXPECT_FALSE(publisher.submit(simple(9)));
  EXPECT_EQ(publisher.poll().size(), 3u);
  EXPECT_TRUE(publisher.submit(simple(9)));
  gate.open(2);
  EXPECT_EQ(events(publisher, 2).size(), 2u);
}

TEST_F(GcodeArtifactPublisherTest, CancellationOfQueuedAndRunningRequests) {
  Gate gate;
  Recorder recorder;
  GcodeArtifactPublisher publisher(recorder.adapter(&gate));
  ASSERT_TRUE(publisher.submit(simple(1)));
  ASSERT_TRUE(publisher.submit(simple(2)));
  gate.wait_entered(1);
  publisher.cancel(2);   // queued: never reaches the adapter
  publisher.cancel(77);  // unknown: ignored
  publisher.cancel(1);   // running: its wait sees the predicate
  const auto done = events(publisher, 2);
  EXPECT_EQ(done[0].request_id, 1u);
  EXPECT_EQ(done[0].error, kCancelled);
  EXPECT_EQ(done[1].request_id, 2u);
  EXPECT_EQ(done[1].error, kCancelled);
  EXPECT_EQ(recorder.names, std::vector<std::string>{"job-1.nc"});
  EXPECT_TRUE(staging_left().empty());
  // An adapter that fails in its own way after the cancellation still reads as cancelled.
  GcodeArtifactPublisher other([&](const GcodeArtifactFile&, const std::string&,
                                   const std::function<bool()>& cancelled) -> std::string {
    gate.pass(cancelled);
    throw std::runtime_error("socket closed");
  });
  ASSERT_TRUE(other.submit(simple(3)));
  gate.wait_entered(2);
  other.cancel(3);
  EXPECT_EQ(error_of(other), kCancelled);
}

TEST_F(GcodeArtifactPublisherTest, RequestDeadlineOfFifteenMinutes) {
  ManualClock clock;
  Gate gate;
  Recorder recorder;
  GcodeArtifactPublisher publisher(recorder.adapter(&gate), clock);
  ASSERT_TRUE(publisher.submit(simple(1)));
  gate.wait_entered(1);
  clock.Advance(std::chrono::seconds(899));
  ASSERT_TRUE(publisher.poll().empty());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(error_of(publisher), kCancelled);
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(GcodeArtifactPublisherTest, DestructionDuringABlockedUploadLeavesNothing) {
  Gate gate;
  Recorder recorder;
  auto lease = retain_task_file(tasks_.path() / "job-1.nc");
  {
    GcodeArtifactPublisher publisher(recorder.adapter(&gate));
    GcodeArtifactRequest r = simple(1);
    r.files[0].lease = lease;
    ASSERT_TRUE(publisher.submit(std::move(r)));
    ASSERT_TRUE(publisher.submit(simple(2)));
    gate.wait_entered(1);
    EXPECT_EQ(lease.use_count(), 2);  // the running request holds the lease
    ASSERT_FALSE(staging_left().empty());
  }
  EXPECT_EQ(lease.use_count(), 1);
  EXPECT_EQ(lease->path, tasks_.path() / "job-1.nc");
  EXPECT_EQ(recorder.names, std::vector<std::string>{"job-1.nc"});
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(GcodeArtifactPublisherTest, ExistingStagingNamesAreNeverWrittenThrough) {
  // The staging name is random; what protects it is exclusive creation,
  // which refuses a planted folder, a symlink to a folder and a dangling one.
  const fs::path victim = tasks_.path() / "victim";
  fs::create_directory(victim);
  fs::create_directory(tmp_.path() / "planted");
  fs::create_directory_symlink(victim, tmp_.path() / "link");
  fs::create_symlink(victim / "new", tmp_.path() / "dangling");
  for (const char* name : {"planted", "link", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform::create_folder_exclusively(tmp_.path() / name));
  }
  EXPECT_FALSE(fs::exists(victim / "new"));
  EXPECT_TRUE(fs::is_empty(victim));
  ASSERT_TRUE(platform::create_folder_exclusively(tmp_.path() / "fresh"));
  EXPECT_EQ(fs::status(tmp_.path() / "fresh").permissions(), fs::perms::owner_all);
}

TEST_F(GcodeArtifactPublisherTest, Construction) {
  const auto message = [](auto&& make) {
    try {
      make();
      return std::string();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(message([] { GcodeArtifactPublisher p{GcodeUploadAdapter()}; }),
            "G-code upload adapter must be callable");
  EXPECT_EQ(message([] { GcodeArtifactPublisher p{std::string("http://example.com/up")}; }),
            "Unencrypted OSS uploads are restricted to loopback");
  setenv("DRIVER_GCODE_UPLOAD_URL", "https://user@example.com/up", 1);
  EXPECT_EQ(message([] { GcodeArtifactPublisher p{std::string()}; }), "OSS URL authority is invalid");
  EXPECT_EQ(message([] { GcodeArtifactPublisher p{std::string("https://oss.example.com/file/upload")}; }),
            "");
  setenv("DRIVER_GCODE_UPLOAD_URL", "", 1);
  EXPECT_EQ(message([] { GcodeArtifactPublisher p{std::string()}; }), "");
  unsetenv("DRIVER_GCODE_UPLOAD_URL");
}

// A double in the publisher's place, as the users' tests build one.
class FakePublisher : public GcodeArtifactPublisher {
 public:
  bool submit(GcodeArtifactRequest request) override {
    ids.push_back(request.id);
    return true;
  }
  std::vector<GcodeArtifactEvent> poll() override { return {}; }
  void cancel(std::uint64_t) override {}
  std::vector<std::uint64_t> ids;
};

TEST_F(GcodeArtifactPublisherTest, UsersCanHoldADouble) {
  FakePublisher fake;
  GcodeArtifactPublisher& publisher = fake;
  EXPECT_TRUE(publisher.submit(simple(3)));
  EXPECT_EQ(fake.ids, std::vector<std::uint64_t>{3});
}

}  // namespace
}  // namespace plintera::driver
