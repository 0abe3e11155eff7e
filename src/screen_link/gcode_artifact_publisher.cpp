/*
 * Runs G-code artifact uploads on one background worker thread. submit validates a request and
 * places it in one of four slots and at the back of a queue. The worker takes requests in queue
 * order, copies each file into a private snapshot folder, passes each copy to the upload adapter
 * and builds a manifest with the returned URLs. poll hands back finished events and frees their
 * slots. Slot state and the queue change only under the mutex, and cancellation reaches a running
 * upload through one callable.
 */
#include "screen_link/gcode_artifact_publisher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "gcode/fingerprint.h"
#include "platform/console.h"
#include "platform/files.h"

namespace plintera::driver {

namespace {

using gcode_upload::check_cancel;
using gcode_upload::trimmed;

// At most four requests can be queued, running or waiting for poll at the same time.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kMaxFiles = 16;
// Counted from the start of publish, 900 s is 15 minutes; passing it counts as cancellation.
constexpr std::chrono::seconds kRequestDeadline{900};
constexpr const char* kBuiltInUploadUrl = "https://oss.plintera.com/file/upload";
constexpr const char* kStagingPrefix = "plintera-gcode-upload-";
constexpr const char* kCancelled = "G-code artifact upload cancelled";

// Checks that the text has a visible byte, so text of only spaces reads as absent.
bool any_above_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; });
}

// No control byte (below 0x20) and no DEL; bytes of 0x80 and above pass.
bool no_control_bytes(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Requires 1 to 8,192 printable ASCII bytes from 0x20 to 0x7E, not all of them spaces.
bool valid_token(std::string_view token) {
  return !token.empty() && token.size() <= 8192 && std::all_of(token.begin(), token.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E;
  }) && token.find_first_not_of(' ') != std::string_view::npos;
}

bool valid_request(const GcodeArtifactRequest& r) {
  if (r.id == 0 || !valid_token(r.token)) return false;
  if (r.device_id.empty() || r.device_id.size() > 512 || !no_control_bytes(r.device_id) ||
      !any_above_space(r.device_id)) {
    return false;
  }
  if (r.job_id.size() > 128 || !no_control_bytes(r.job_id)) return false;
  if (r.source_file_id.size() > 512 || !no_control_bytes(r.source_file_id)) return false;
  if (r.task_id.size() > 256 || !no_control_bytes(r.task_id)) return false;
  if (r.files.empty() || r.files.size() > kMaxFiles) return false;
  return std::all_of(r.files.begin(), r.files.end(), [](const GcodeArtifactFile& f) {
    // Each path must end in a file name, and each name may be at most 32 bytes.
    return !f.path.empty() && !f.path.filename().empty() && f.name.size() <= 32;
  });
}

// "2026-03-04T05:06:07.089Z" for the current UTC time.
std::string utc_milliseconds_now() {
  using namespace std::chrono;
  // now is floored to milliseconds, so hh_mm_ss gives subseconds in milliseconds, and %03d prints
  // a value such as 89 as "089".
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::string kind_of(const GcodeArtifactFile& file, std::size_t index) {
  // "roughing" and "finishing" are kept as they are. Any other name becomes "gcode" at index 0, or
  // "gcode_3" at index 2, for example.
  if (file.name == "roughing" || file.name == "finishing") return file.name;
  return index == 0 ? "gcode" : "gcode_" + std::to_string(index + 1);
}

// Owns a staging folder this publisher created: removes it and everything in
// it when the request ends, on every path. Symlinks inside are removed, never
// followed.
class SnapshotDirectory {
 public:
  explicit SnapshotDirectory(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~SnapshotDirectory() {
    std::error_code ignored;
    // Errors during removal are ignored, so a destructor that runs during unwinding never throws.
    std::filesystem::remove_all(folder_, ignored);
  }
  SnapshotDirectory(const SnapshotDirectory&) = delete;
  SnapshotDirectory& operator=(const SnapshotDirectory&) = delete;
  const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<FileLease> retain_task_file(const std::filesystem::path& path) {
  return std::make_shared<FileLease>(FileLease{path});
}

struct GcodeArtifactPublisher::Impl {
  struct Slot {
    // A slot moves from 0 to 1 in submit, from 1 to 2 and 2 to 3 in run, and from 3 back to 0 in
    // poll.
    int state = 0;  // 0 free, 1 queued, 2 running, 3 done
    std::uint64_t id = 0;
    // The flag is atomic because a running upload reads it without holding the mutex.
    std::atomic<bool> cancel{false};
    GcodeArtifactRequest request;
    std::optional<GcodeArtifactEvent> result;
  };

  Impl(GcodeUploadAdapter upload, const platform::Clock& steady)
      : adapter(std::move(upload)), clock(steady) {}

  void run();
  GcodeArtifactEvent publish(Slot& slot, const GcodeArtifactRequest& request);
  nlohmann::json upload_files(const GcodeArtifactRequest& request, const std::function<bool()>& cancelled);

  GcodeUploadAdapter adapter;
  const platform::Clock& clock;
  std::array<Slot, kSlots> slots;
  std::deque<std::size_t> queue;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> stopping{false};
  std::thread worker;
};

void GcodeArtifactPublisher::Impl::run() {
  for (;;) {
    std::unique_lock lock(mutex);
    // stopping wins over the queue, so requests still queued at shutdown never run.
    wake.wait(lock, [this] { return stopping.load() || !queue.empty(); });
    if (stopping) return;
    const std::size_t index = queue.front();
    queue.pop_front();
    Slot& slot = slots[index];
    slot.state = 2;
    // The request is moved out under the lock. The slot stays in state 2 until run sets 3, so no
    // submit can reuse it meanwhile.
    const GcodeArtifactRequest request = std::move(slot.request);
    slot.request = {};
    lock.unlock();
    // Uploads run without the lock, so submit, poll and cancel never wait for one.
    GcodeArtifactEvent event = publish(slot, request);
    lock.lock();
    slot.result = std::move(event);
    slot.state = 3;
  }
}

GcodeArtifactEvent GcodeArtifactPublisher::Impl::publish(Slot& slot, const GcodeArtifactRequest& request) {
  const platform::TimePoint deadline = clock.now() + kRequestDeadline;
  // Stopping the publisher, cancelling this request and passing its deadline all look the same to
  // the upload code.
  const std::function<bool()> cancelled = [this, &slot, deadline] {
    return stopping.load() || slot.cancel.load() || clock.now() >= deadline;
  };
  GcodeArtifactEvent event;
  event.request_id = request.id;
  try {
    event.manifest = upload_files(request, cancelled);
    event.success = true;
    return event;
  } catch (const ArtifactError& e) {
    event.error = e.what();
  } catch (...) {
    bool cancel_now = true;
    try {
      cancel_now = cancelled();
    } catch (...) {
    }
    event.error = cancel_now ? kCancelled : "G-code artifact upload failed";
  }
  event.success = false;
  event.manifest = nullptr;
  return event;
}

nlohmann::json GcodeArtifactPublisher::Impl::upload_files(const GcodeArtifactRequest& request,
                                                          const std::function<bool()>& cancelled) {
  check_cancel(cancelled);
  // A job_id with a visible byte, trimmed, becomes both jobId and manifestId. Otherwise a fresh
  // uuid is used for both.
  const std::string manifest_id =
      any_above_space(request.job_id) ? trimmed(request.job_id) : gcode_upload::uuid();
  nlohmann::json manifest = {
      {"cmd", "prepare_job"},
      {"type", "gcode_ready"},
      {"protocolVersion", 1},
      {"deviceId", trimmed(request.device_id)},
      {"jobId", manifest_id},
      {"manifestId", manifest_id},
      {"createdAt", utc_milliseconds_now()},
      {"files", nlohmann::json::array()},
  };
  // Copied untrimmed, and only when the value has a visible byte.
  if (any_above_space(request.task_id)) manifest["taskId"] = request.task_id;
  if (any_above_space(request.source_file_id)) manifest["sourceFileId"] = request.source_file_id;

  // The snapshot folder is private (0700) and fresh: a name that already
  // exists, whatever it is, is refused and left alone.
  const std::filesystem::path folder = platform::temp_folder() / (kStagingPrefix + gcode_upload::uuid());
  if (!platform::create_folder_exclusively(folder)) {
    throw ArtifactError("Cannot create G-code upload snapshot directory");
  }
  // From here on, the whole snapshot folder is removed on every exit, whether by return or by
  // throw.
  const SnapshotDirectory snapshot(folder);

  for (std::size_t i = 0; i < request.files.size(); ++i) {
    const GcodeArtifactFile& file = request.files[i];
    check_cancel(cancelled);
    const std::string file_name = file.path.filename().string();
    // File names travel in JSON text: one that is not UTF-8 cannot be stated.
    if (!platform::valid_utf8(file_name)) throw std::runtime_error("G-code artifact file name is not UTF-8");
    // The digest and size describe the bytes read here, which are the same bytes staged below.
    std::string bytes = gcode_upload::read_file(file.path, cancelled);
    const std::string sha256 = fingerprint_job(bytes);
    const std::size_t size = bytes.size();
    check_cancel(cancelled);

    // A folder per index keeps equal file names apart: a/x.gcode and b/x.gcode are staged as
    // 0/x.gcode and 1/x.gcode.
    const std::filesystem::path staged_folder = snapshot.path() / std::to_string(i);
    if (!platform::create_folder_exclusively(staged_folder)) {
      throw ArtifactError("Cannot create G-code upload snapshot");
    }
    const std::filesystem::path staged = staged_folder / file.path.filename();
    try {
      platform::create_file_exclusively(staged, bytes);
    } catch (const std::system_error&) {
      throw ArtifactError("Cannot save G-code upload snapshot");
    }
    // The staged copy is what goes out; the transport reads it again.
    std::string().swap(bytes);

    std::string url;
    try {
      // The adapter receives the staged copy with the caller's name and no lease, and returns the
      // download URL.
      url = adapter(GcodeArtifactFile{staged, file.name, nullptr}, request.token, cancelled);
    } catch (const ArtifactError&) {
      throw;
    } catch (...) {
      // Any exception other than ArtifactError passes through check_cancel before it is replaced
      // with a fixed ArtifactError.
      check_cancel(cancelled);
      throw ArtifactError("OSS upload adapter failed");
    }
    check_cancel(cancelled);
    try {
      // Only the invalid_argument case is mapped to ArtifactError; any other exception from
      // parse_endpoint propagates unchanged.
      gcode_upload::parse_endpoint(url, true);
    } catch (const std::invalid_argument&) {
      throw ArtifactError("OSS download URL must be a valid HTTPS URL");
    }
    // order is 1-based, so the first file is order 1.
    manifest["files"].push_back({
        {"fileName", file_name},
        {"kind", kind_of(file, i)},
        {"order", i + 1},
        {"sha256", sha256},
        {"sizeBytes", size},
        {"url", url},
    });
    std::error_code ignored;
    // Each staged copy is removed once its upload is done, so at most one staged copy exists at a
    // time.
    std::filesystem::remove_all(staged_folder, ignored);
  }
  check_cancel(cancelled);
  return manifest;
}

GcodeArtifactPublisher::GcodeArtifactPublisher(std::string upload_url) {
  if (upload_url.empty()) {
    // An unset or empty variable falls back to the built-in upload URL.
    const auto configured = platform::process_environment()("DRIVER_GCODE_UPLOAD_URL");
    upload_url = configured && !configured->empty() ? *configured : kBuiltInUploadUrl;
  }
  impl_ = std::make_unique<Impl>(gcode_upload::production_adapter(upload_url), platform::steady_clock());
  // The thread holds a raw Impl pointer; this is sound because the destructor joins the thread
  // before impl_ is destroyed.
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

GcodeArtifactPublisher::GcodeArtifactPublisher(GcodeUploadAdapter adapter, const platform::Clock& clock) {
  if (!adapter) throw std::invalid_argument("G-code upload adapter must be callable");
  impl_ = std::make_unique<Impl>(std::move(adapter), clock);
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

// Without an Impl, submit returns false, poll returns nothing and cancel does nothing.
GcodeArtifactPublisher::GcodeArtifactPublisher() noexcept = default;

GcodeArtifactPublisher::~GcodeArtifactPublisher() {
  if (!impl_) return;
  {
    // Under the lock, so a worker about to wait cannot miss the wake-up.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Setting every slot's cancel flag lets a running upload stop at its next cancellation check
    // instead of at its deadline.
    for (auto& slot : impl_->slots) slot.cancel = true;
  }
  impl_->wake.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

bool GcodeArtifactPublisher::submit(GcodeArtifactRequest request) {
  // Validation runs before the lock is taken, so invalid requests never contend for the mutex.
  if (!impl_ || !valid_request(request)) return false;
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return false;
  for (const auto& slot : impl_->slots) {
    // An id held by any slot that is not free is refused, including a done slot whose event has
    // not been polled yet.
    if (slot.state != 0 && slot.id == request.id) return false;
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    Impl::Slot& slot = impl_->slots[i];
    if (slot.state != 0) continue;
    slot.id = request.id;
    slot.cancel = false;
    slot.request = std::move(request);
    slot.state = 1;
    impl_->queue.push_back(i);
    impl_->wake.notify_one();
    return true;
  }
  // All four slots are busy.
  return false;
}

std::vector<GcodeArtifactEvent> GcodeArtifactPublisher::poll() {
  std::vector<GcodeArtifactEvent> events;
  if (!impl_) return events;
  std::lock_guard lock(impl_->mutex);
  for (auto& slot : impl_->slots) {
    if (slot.state != 3) continue;
    // Events come back in slot order, not in the order the uploads finished.
    events.push_back(std::move(*slot.result));
    slot.result.reset();
    // Clearing the id lets the same request id be submitted again.
    slot.id = 0;
    slot.state = 0;
  }
  return events;
}

void GcodeArtifactPublisher::cancel(std::uint64_t request_id) {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& slot : impl_->slots) {
      // A running upload sees the flag through its cancelled callable. A request that is still
      // queued carries the flag into its run, and an unknown id changes nothing.
      if (slot.state != 0 && slot.id == request_id) slot.cancel = true;
    }
  }
  impl_->wake.notify_all();
}

}  // namespace plintera::driver
