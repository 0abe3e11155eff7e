// Scripted transport and hand-driven clock for the toolpath client tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "toolpath/toolpath_service.h"

namespace plintera::driver::testing {

using nlohmann::json;
using Predicate = std::function<bool()>;

// Time moves only when the client waits: in the default mode each wait jumps
// to its deadline at once, so minutes of protocol run in microseconds. In
// hold mode a wait blocks on the condition variable until it is notified.
class FakeClock final : public ToolpathClock {
 public:
  platform::TimePoint now() const override {
    return platform::TimePoint(std::chrono::nanoseconds(ns_.load()));
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  platform::TimePoint deadline) override {
    {
      std::lock_guard guard(record_mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count());
    }
    if (on_wait) on_wait();
    if (hold) {
      cv.wait(lock);
      return;
    }
    advance_to(deadline);
  }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  void advance_to(platform::TimePoint t) {
    auto target = t.time_since_epoch().count();
    auto current = ns_.load();
    while (current < target && !ns_.compare_exchange_weak(current, target)) {
    }
  }
  std::vector<long long> waits() const {
    std::lock_guard guard(record_mutex_);
    return waits_;
  }

  std::atomic<bool> hold{false};
  std::function<void()> on_wait;  // runs inside the wait, with the client's lock held

 private:
  std::atomic<long long> ns_{1'000'000'000'000};
  mutable std::mutex record_mutex_;
  std::vector<long long> waits_;
};

// One scripted answer: a reply, or a thrown transport failure, optionally
// after running a hook (which may block the call or act on the service).
struct Step {
  int status = 200;
  std::string body;
  std::string error;                             // non-empty: throw std::runtime_error(error)
  std::function<void(const Predicate&)> before;  // runs first, inside the call
};

inline Step reply(int status, const json& body) {
  return Step{status, body.dump(), {}, {}};
}
inline Step reply(int status) {
  return Step{status, {}, {}, {}};
}
inline Step raw(int status, std::string body) {
  return Step{status, std::move(body), {}, {}};
}
inline Step failure(std::string message) {
  return Step{0, {}, std::move(message), {}};
}

// Records every request. Trace reports (paths under "/v1/traces/") are kept
// apart and answered 200, so the reporter thread never consumes job steps.
class ScriptedAdapter {
 public:
  ToolpathHttpAdapter adapter() {
    return [this](ToolpathHttpRequest request, const Predicate& cancelled) {
      return call(std::move(request), cancelled);
    };
  }
  void push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  void push(std::initializer_list<Step> steps) {
    for (const auto& s : steps) push(s);
  }
  // Answers every request once the script is used up.
  void otherwise(Step step) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(step);
    has_fallback_ = true;
  }
  std::vector<ToolpathHttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<ToolpathHttpRequest> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> lines() const {  // "METHOD path" of every job request
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::function<ToolpathHttpResponse(const ToolpathHttpRequest&, const Predicate&)> report_handler;

 private:
  ToolpathHttpResponse call(ToolpathHttpRequest request, const Predicate& cancelled) {
    if (request.path.rfind("/v1/traces/", 0) == 0) {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(request);
      }
      if (report_handler) return report_handler(request, cancelled);
      return {200, "{}"};
    }
    Step step;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      } else if (has_fallback_) {
        step = fallback_;
      } else {
        step = failure("script exhausted");
      }
    }
    if (step.before) step.before(cancelled);
    if (!step.error.empty()) throw std::runtime_error(step.error);
    return {step.status, std::move(step.body)};
  }

  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  Step fallback_;
  bool has_fallback_ = false;
  std::vector<ToolpathHttpRequest> requests_;
  std::vector<ToolpathHttpRequest> reports_;
};

// A gate that a scripted step can block on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Blocks the test until a step has reached the gate.
  void await_entered() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

inline json job(const std::string& state, double progress = 0, json extra = json::object()) {
  json reply = {{"jobId", "job-1"}, {"state", state}, {"progress", progress}};
  reply.update(extra);
  return reply;
}

inline ToolpathRequest make_request(std::uint64_t id, std::string input = "solid x\n",
                                    std::string kind = "stl") {
  ToolpathRequest r;
  r.id = id;
  r.kind = std::move(kind);
  r.input = std::move(input);
  r.tool_config = R"({"operation":"pocket","toolDiameter":3})";
  r.file_id = "file-7";
  r.trace_id = "0123456789abcdef0123456789abcdef";
  r.browser_upload_ms = 1500;
  return r;
}

// Polls (in real time, bounded) until the request's final event arrives;
// returns every event of that request, the final one last.
// submit takes the service's lock with a try and refuses while a worker
// holds it for a moment; the main loop simply submits again on its next
// tick, and so do the tests that expect acceptance.
inline bool submit_when_free(ToolpathService& service, ToolpathRequest& request) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!service.submit(request)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::vector<ToolpathEvent> events_until_final(ToolpathService& service, std::uint64_t id,
                                                     std::vector<ToolpathEvent>* others = nullptr) {
  std::vector<ToolpathEvent> mine;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < give_up) {
    bool done = false;
    for (auto& e : service.poll()) {
      if (e.request_id != id) {
        if (others) others->push_back(std::move(e));
        continue;
      }
      done = done || e.kind != kToolpathProgress;
      mine.push_back(std::move(e));
    }
    if (done) return mine;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no final event for request " << id;
  return mine;
}

}  // namespace plintera::driver::testing
