// The toolpath generation client: runs toolpath jobs on the remote toolpath
// service without ever blocking its caller. Requests wait in four slots; one
// worker thread runs one job at a time and a reporter thread posts client
// trace reports. `submit`, `poll` and `cancel` are for one caller thread (the
// serve-mode main loop) and never wait; construction, `set_trace_observer`
// and destruction belong to the host's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace plintera::driver {

// One generation request; the limits are enforced by ToolpathService::submit.
struct ToolpathRequest {
  std::uint64_t id = 0;                 // not 0, unique among the busy slots
  std::string kind;                     // "svg" or "stl"
  std::string input;                    // the model, 1 to 104,857,600 bytes
  std::string tool_config;              // JSON text, 1 to 262,144 bytes
  std::string file_id;                  // at most 512 bytes of UTF-8
  std::string user_token;               // empty or a valid account token
  std::string trace_id;                 // empty or 32 lower-case hex digits
  std::uint64_t browser_upload_ms = 0;  // at most 3,600,000
};

// Why `submit` refuses the request's fields whatever the service's load:
// a fixed text naming the first field out of its limits, or the empty text
// when every field is acceptable. A request that passes can be refused only
// for a while (busy lock, full slots, input budget, stopping).
std::string toolpath_request_refusal(const ToolpathRequest& request);

// One verified G-code file of a succeeded job.
struct ToolpathOutput {
  int tool_id = 0;        // 1 first tool, 2 second tool
  std::string file_type;  // "gcode", "roughing" or "finishing"
  std::string gcode;      // valid UTF-8 without NUL bytes
  std::string side;       // "", "male" or "female"
};

inline constexpr int kToolpathProgress = 0;
inline constexpr int kToolpathSucceeded = 1;
inline constexpr int kToolpathFailed = 2;

struct ToolpathEvent {
  std::uint64_t request_id = 0;
  int kind = kToolpathProgress;  // 0 progress, 1 succeeded, 2 failed
  double progress = 0;           // at most 99.9 while in progress, 100 on success, 0 on failure
  std::string message;
  std::vector<ToolpathOutput> outputs;  // succeeded events only, sorted by side then tool id
  std::string trace;                    // final events only: the compact trace document
  std::string queue;                    // progress events only: compact JSON object or empty
};

// One HTTP request of the toolpath client; paths are relative to the service root.
struct ToolpathHttpRequest {
  std::string method;  // "GET", "POST", "PUT" or "DELETE"
  std::string path;    // starts with "/"
  std::string body;
  std::uint64_t response_limit = 0;
  std::string user_token;    // the Authorization value when the transport has no API key
  std::string trace_id;      // empty or 32 lower-case hex digits
  std::string content_type;  // empty (JSON) or "application/octet-stream"
  bool client_lease = false;
};

struct ToolpathHttpResponse {
  int status = 0;
  std::string body;
};

// The transport. Returns every status unchanged with the whole body; throws a
// std::exception for transport failures, refused requests, a body above
// `response_limit` and cancellation (the predicate is polled while waiting).
// Must be callable from two threads at once.
using ToolpathHttpAdapter =
    std::function<ToolpathHttpResponse(ToolpathHttpRequest request, const std::function<bool()>& cancelled)>;

// Time seam of the client: every deadline and timed pause of the jobs and of
// the reporter goes through it. `wait_until` is entered with `lock` held on
// the mutex of `cv`; it returns when `cv` is notified, when the clock reaches
// `deadline`, or spuriously. Implementations must be thread-safe.
class ToolpathClock {
 public:
  virtual ~ToolpathClock() = default;
  virtual platform::TimePoint now() const = 0;
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          platform::TimePoint deadline) = 0;
  // The process's steady clock with real condition-variable waits.
  static ToolpathClock& steady();
};

// Test seams of the adapter constructor. `clock` must outlive the service.
// `start_thread` starts the worker and then the reporter thread.
struct ToolpathServiceOptions {
  ToolpathClock* clock = nullptr;                                  // null: ToolpathClock::steady()
  std::function<std::thread(std::function<void()>)> start_thread;  // empty: std::thread
};

class ToolpathService {
 public:
  // Validates the endpoint URL and the API key (std::invalid_argument with a
  // fixed message) and builds the libcurl transport, or the private-CA
  // transport when `ca_file` is not empty. Jobs begin with a reservation.
  ToolpathService(std::string url, std::string api_key, std::string ca_file);
  // Takes a ready transport; throws std::invalid_argument "Toolpath HTTP
  // adapter must be callable" for an empty one, before any thread starts.
  ToolpathService(ToolpathHttpAdapter adapter, bool reserve_protocol, ToolpathServiceOptions options = {});
  virtual ~ToolpathService();

  ToolpathService(const ToolpathService&) = delete;
  ToolpathService& operator=(const ToolpathService&) = delete;

  // Queues the request; never throws and never waits. On acceptance the
  // request's strings are moved into a slot and left empty; a refused request
  // (invalid field, busy lock, stopping, duplicate busy id, input budget,
  // no free slot) is left untouched.
  virtual bool submit(ToolpathRequest& request);
  // The pending events, per slot a progress event before the final one; empty
  // when the lock is busy (nothing is lost).
  virtual std::vector<ToolpathEvent> poll();
  // Flags every busy slot holding `id`; takes no lock.
  virtual void cancel(unsigned long long id);

  // Installs (or, with an empty callable, removes) the observer of every
  // trace document; called on the worker thread without the client's lock.
  void set_trace_observer(std::function<void(const std::string&)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
