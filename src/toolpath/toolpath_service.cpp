/*
 * Runs the non-blocking front of the toolpath client: submit checks a request and moves it into a
 * free slot, the worker thread takes the lowest queued slot, runs generate outside the lock and
 * stores the final event, and poll hands progress and final events back and frees finished slots.
 * A slot's state goes 0 free, 1 queued, 2 running, 3 finished, and each change happens under the
 * shared mutex. Every job exchange goes through http, which checks cancellation before and after
 * the adapter call. finish completes a job's trace, shows it to the observer and may queue a
 * report that the reporter thread posts.
 */
#include "toolpath/toolpath_service.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "service/auth_token.h"
#include "toolpath/toolpath_reply.h"
#include "toolpath/toolpath_service_impl.h"

namespace plintera::driver {

namespace {

// 104,857,600 bytes is 100 MiB, the figure named in the refusal text.
constexpr std::size_t kMaxInput = 104857600;
constexpr std::size_t kMaxToolConfig = 262144;
constexpr std::size_t kMaxFileId = 512;
constexpr std::uint64_t kMaxBrowserUploadMs = 3600000;
// The inputs held by the busy slots together; a later, stricter bound than
// what four slots of the largest input can reach.
constexpr std::uint64_t kInputBudget = 1073741824;
// Reports beyond this many waiting in the queue are dropped by finish, so the worker never waits
// on the reporter.
constexpr std::size_t kMaxReports = 16;
constexpr std::uint64_t kReportResponseLimit = 4096;

class SteadyToolpathClock final : public ToolpathClock {
 public:
  platform::TimePoint now() const override { return platform::steady_clock().now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  platform::TimePoint deadline) override {
    // May return early or spuriously; every caller loops on its own deadline or predicate.
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

// Checks run in a fixed order and the first failure wins: a request with id 0 and kind "png" gets
// the id message. An empty user token skips the token check.
std::string toolpath_request_refusal(const ToolpathRequest& r) {
  if (r.id == 0) return "Toolpath request id must not be 0";
  if (r.kind != "svg" && r.kind != "stl") return "Toolpath input kind must be svg or stl";
  if (r.input.empty() || r.input.size() > kMaxInput) return "Toolpath input must contain 1 byte..100 MiB";
  if (r.tool_config.empty() || r.tool_config.size() > kMaxToolConfig) {
    return "Tool configuration must contain 1..262144 bytes";
  }
  if (r.file_id.size() > kMaxFileId || !toolpath::valid_utf8(r.file_id)) {
    return "fileId must contain at most 512 valid UTF-8 bytes";
  }
  if (r.browser_upload_ms > kMaxBrowserUploadMs) return "Browser upload time exceeds 3600000 ms";
  if (!toolpath::valid_trace_id(r.trace_id)) return "Invalid toolpath trace id";
  if (!r.user_token.empty() && !valid_auth_token(r.user_token)) {
    return "Account token is not accepted by the toolpath service";
  }
  return {};
}

// A function-local static, built once on first use and shared by every service given no clock.
ToolpathClock& ToolpathClock::steady() {
  static SteadyToolpathClock clock;
  return clock;
}

// ---- construction and shutdown ----

ToolpathService::ToolpathService(ToolpathHttpAdapter adapter, bool reserve_protocol,
                                 ToolpathServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(adapter), reserve_protocol, std::move(options))) {}

// Defined here, where Impl is complete, as the unique_ptr deleter requires.
ToolpathService::~ToolpathService() = default;

ToolpathService::Impl::Impl(ToolpathHttpAdapter adapter_in, bool reserve, ToolpathServiceOptions options)
    : adapter(std::move(adapter_in)), reserve_protocol(reserve) {
  // Checked before any thread starts, so a refused adapter leaves nothing to join.
  if (!adapter) throw std::invalid_argument("Toolpath HTTP adapter must be callable");
  clock = options.clock != nullptr ? options.clock : &ToolpathClock::steady();
  auto start = options.start_thread;
  if (!start) start = [](std::function<void()> body) { return std::thread(std::move(body)); };
  // The worker and the reporter capture this, so both must be joined before Impl's members are
  // destroyed; stop, called from ~Impl, does that.
  worker = start([this] { run(); });
  try {
    reporter = start([this] { report_loop(); });
  } catch (...) {
    // A worker without its reporter must not outlive a failed construction.
    stop();
    throw;
  }
}

ToolpathService::Impl::~Impl() {
  stop();
}

void ToolpathService::Impl::stop() {
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so a thread between checking its wait predicate and sleeping cannot miss
    // the change; cancelling every slot also trips the running job's cancelled predicate.
    stopping = true;
    for (auto& slot : slots) slot.cancel = true;
  }
  work.notify_all();
  reports_ready.notify_all();
  // Joined outside the lock because both threads take the mutex on their way out.
  if (worker.joinable()) worker.join();
  if (reporter.joinable()) reporter.join();
  std::lock_guard lock(mutex);
  trace_observer = nullptr;
}

// ---- the request table ----

bool ToolpathService::submit(ToolpathRequest& request) {
  try {
    if (!toolpath_request_refusal(request).empty()) return false;
    Impl& d = *impl_;
    // try_to_lock keeps submit from ever waiting; a busy lock is a refusal the caller may retry.
    std::unique_lock lock(d.mutex, std::try_to_lock);
    if (!lock.owns_lock() || d.stopping) return false;
    // Counts the new input plus every busy slot's input; free slots and their ids are ignored.
    std::uint64_t busy_bytes = request.input.size();
    for (const auto& slot : d.slots) {
      if (slot.state == 0) continue;
      if (slot.id == request.id) return false;
      busy_bytes += slot.input_bytes;
    }
    if (busy_bytes > kInputBudget) return false;
    auto free =
        std::find_if(d.slots.begin(), d.slots.end(), [](const Impl::Slot& s) { return s.state == 0; });
    if (free == d.slots.end()) return false;
    free->id = request.id;
    free->cancel = false;
    free->queued_at = d.clock->now();
    free->input_bytes = request.input.size();
    free->request = std::move(request);
    // Each string is cleared after the move because a moved-from std::string is valid but
    // unspecified, and the caller is promised empty strings on acceptance.
    for (std::string* text : {&request.kind, &request.input, &request.tool_config, &request.file_id,
                              &request.user_token, &request.trace_id}) {
      text->clear();
    }
    // Drops any event left from an earlier occupant of the slot.
    free->progress.reset();
    free->result.reset();
    // Marked queued only once every field is set; the worker picks slots by this state.
    free->state = 1;
    d.work.notify_one();
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<ToolpathEvent> ToolpathService::poll() {
  std::vector<ToolpathEvent> events;
  Impl& d = *impl_;
  // On a busy lock nothing is taken, so the events stay in their slots for the next poll.
  std::unique_lock lock(d.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return events;
  for (auto& slot : d.slots) {
    // A cancelled slot's progress is held back, then discarded when its final event is taken.
    if (slot.progress && !slot.cancel) {
      events.push_back(std::move(*slot.progress));
      slot.progress.reset();
    }
    if (slot.state == 3 && slot.result) {
      // A job that succeeded after cancel was asked is reported as a cancellation failure, with
      // progress 0 and no outputs or trace.
      if (slot.cancel && slot.result->kind == kToolpathSucceeded) {
        slot.result = ToolpathEvent{
            slot.result->request_id, kToolpathFailed, 0, "Toolpath generation cancelled", {}, {}, {}};
      }
      events.push_back(std::move(*slot.result));
      slot.result.reset();
      slot.progress.reset();
      slot.input_bytes = 0;
      // Freed last, after the event and byte count are cleared, so submit sees a free slot only
      // once it is empty.
      slot.state = 0;
    }
  }
  return events;
}

void ToolpathService::cancel(unsigned long long id) {
  Impl& d = *impl_;
  // Reads only atomic fields, so no lock is taken.
  for (auto& slot : d.slots) {
    if (slot.state != 0 && slot.id == id) slot.cancel = true;
  }
  // Wakes timed waits in wait so their predicates see the flag at once.
  d.work.notify_all();
}

void ToolpathService::set_trace_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->trace_observer = std::move(observer);
}

// ---- the worker ----

void ToolpathService::Impl::run() {
  while (true) {
    Slot* slot = nullptr;
    ToolpathRequest request;
    {
      std::unique_lock lock(mutex);
      // Lowest index first, not oldest request first.
      work.wait(lock, [&] {
        return stopping ||
               std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.state == 1; });
      });
      // Stopping wins over queued work, which is left unrun.
      if (stopping) return;
      // Cannot be end(): the wait predicate just found a queued slot under the same lock.
      slot = &*std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.state == 1; });
      request = std::move(slot->request);
      // Reset to a definite empty request, since the moved-from strings are unspecified.
      slot->request = ToolpathRequest{};
      slot->state = 2;
    }
    // Taken before the request is moved into generate, for the fallback event.
    const std::uint64_t id = request.id;
    ToolpathEvent final_event;
    try {
      // Runs without the mutex, so submit, poll and the reporter are not held up by the job.
      final_event = generate(*slot, std::move(request));
    } catch (...) {
      final_event = ToolpathEvent{id, kToolpathFailed, 0, "Unexpected toolpath service failure", {}, {}, {}};
    }
    std::lock_guard lock(mutex);
    // Result and state change together under the lock; poll needs both to take the final event.
    slot->result = std::move(final_event);
    slot->state = 3;
  }
}

void ToolpathService::Impl::publish_progress(Slot& slot, double percent, std::string message,
                                             std::string queue) {
  std::lock_guard lock(mutex);
  // A later call replaces any unpolled progress; percent is capped at 99.9, so 100 reaches the
  // caller only on success.
  slot.progress = ToolpathEvent{slot.id, kToolpathProgress, std::min(99.9, percent), std::move(message), {},
                                {},      std::move(queue)};
}

void ToolpathService::Impl::wait(long long ms, const std::function<bool()>& predicate) {
  std::unique_lock lock(mutex);
  // With ms 0 the deadline is now and the loop ends at once; the loop also absorbs spurious
  // wakeups, and the predicate runs with the mutex held.
  const auto deadline = clock->now() + std::chrono::milliseconds(ms);
  while (!predicate() && clock->now() < deadline) clock->wait_until(lock, work, deadline);
}

long long ToolpathService::Impl::elapsed_ms(platform::TimePoint since) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - since).count();
}

// ---- the exchange gate ----

ToolpathHttpResponse ToolpathService::Impl::http(const std::string& method, const std::string& path,
                                                 std::string body, std::uint64_t response_limit,
                                                 const std::function<bool()>& cancelled,
                                                 const std::string& user_token, const std::string& trace_id,
                                                 std::string content_type, bool client_lease) {
  // No request is sent once the job is cancelled.
  if (cancelled()) throw std::runtime_error("Toolpath generation cancelled");
  ToolpathHttpResponse response =
      adapter(ToolpathHttpRequest{method, path, std::move(body), response_limit, user_token, trace_id,
                                  std::move(content_type), client_lease},
              cancelled);
  // An accepted job must become known even when the caller gave up meanwhile,
  // so that it can be deleted on the server.
  if (cancelled() && !(method == "POST" && response.status == 202)) {
    throw std::runtime_error("Toolpath generation cancelled");
  }
  // Rechecked here so the bound holds whatever the adapter does.
  if (response.body.size() > response_limit)
    throw std::runtime_error("Toolpath HTTP response exceeds size limit");
  return response;
}

// ---- traces ----

void ToolpathService::Impl::notify_trace(const nlohmann::json& trace) {
  try {
    std::function<void(const std::string&)> observer;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock and called outside it, so the observer may itself call
      // set_trace_observer without deadlock.
      observer = trace_observer;
    }
    if (observer) observer(trace.dump());
  } catch (...) {
    // An observer never changes a job's outcome.
  }
}

ToolpathEvent ToolpathService::Impl::finish(Job& job, ToolpathEvent event, const std::string& status_word) {
  auto& trace = job.trace;
  trace["status"] = status_word;
  auto& durations = trace["durationsMs"];
  // The trace must already hold an integer driverQueue and an unsigned browserUpload, or get
  // throws. Example: 5,000 ms elapsed plus 200 queued plus 1,500 uploading gives a total of 6,700.
  durations["total"] = elapsed_ms(job.start) + durations["driverQueue"].get<long long>() +
                       static_cast<long long>(durations["browserUpload"].get<std::uint64_t>());
  if (status_word != "received") {
    trace["failedStage"] = job.stage;
    // Only error statuses are kept: a last status of 404 is recorded, 202 gives 0.
    trace["httpStatus"] = job.last_status >= 400 ? job.last_status : 0u;
  }
  // The event carries the full trace; the report copy below drops "detail".
  event.trace = trace.dump();
  notify_trace(trace);
  if (job.trace_acknowledged) {
    nlohmann::json copy = trace;
    copy.erase("detail");
    std::lock_guard lock(mutex);
    // With a full queue the report is dropped without waiting.
    if (reports.size() < kMaxReports) {
      reports.push_back(Report{job.user_token, job.trace_id, copy.dump()});
      reports_ready.notify_one();
    }
  }
  return event;
}

void ToolpathService::Impl::report_loop() {
  while (!stopping) {
    Report report;
    {
      std::unique_lock lock(mutex);
      // Stopping returns even with reports still queued; those are discarded.
      reports_ready.wait(lock, [&] { return stopping || !reports.empty(); });
      if (stopping) return;
      report = std::move(reports.front());
      reports.pop_front();
    }
    const auto deadline = clock->now() + std::chrono::seconds(3);
    // The three-second deadline and stopping both cancel the post, so stop is not held up by a
    // slow report while the adapter polls this predicate.
    const std::function<bool()> cancelled = [&] { return stopping || clock->now() >= deadline; };
    try {
      adapter(ToolpathHttpRequest{"POST",
                                  "/v1/traces/" + report.trace_id + "/client",
                                  std::move(report.body),
                                  kReportResponseLimit,
                                  report.user_token,
                                  report.trace_id,
                                  {},
                                  false},
              cancelled);
    } catch (...) {
      // Reports are best effort: no retry, no effect on any job.
    }
  }
}

}  // namespace plintera::driver
