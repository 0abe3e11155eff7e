// Runs run-time estimates on one background thread, first in first out, and
// hands each result back through a task that the owner polls without
// blocking. The worker never keeps a task alive: dropping the last reference
// to a task skips its queued estimate or cancels the running one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gcode/time_estimate.h"

namespace plintera::driver {

// One requested estimate. Published once by the worker, read from any
// thread; the estimate is immutable once published.
class GcodeTimeTask {
 public:
  // The published estimate, or empty while pending (or when never published).
  // Never waits for the worker: the lock only guards the pointer copy.
  std::shared_ptr<const GcodeTimeEstimate> result() const {
    std::lock_guard lock(mutex_);
    return estimate_;
  }

 private:
  friend class GcodeTimeWorker;
  void publish(std::shared_ptr<const GcodeTimeEstimate> estimate) {
    std::lock_guard lock(mutex_);
    estimate_ = std::move(estimate);
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const GcodeTimeEstimate> estimate_;
};

class GcodeTimeWorker {
 public:
  using Builder =
      std::function<GcodeTimeEstimate(const std::vector<std::string>&, const std::function<bool()>&)>;

  // Throws std::invalid_argument "Missing time estimate builder" for an empty
  // builder, before any thread exists.
  explicit GcodeTimeWorker(Builder builder);
  // Stops and joins the thread; queued requests are dropped unpublished and a
  // running estimate is asked to cancel.
  ~GcodeTimeWorker();

  GcodeTimeWorker(const GcodeTimeWorker&) = delete;
  GcodeTimeWorker& operator=(const GcodeTimeWorker&) = delete;

  // Queues an estimate of `program` (shared, never copied). Returns an empty
  // pointer for an empty program, after the destructor began, or while 64
  // requests whose tasks are still held are queued. Never throws. Call from
  // the owning thread.
  std::shared_ptr<GcodeTimeTask> submit(std::shared_ptr<const std::vector<std::string>> program);

  static constexpr std::size_t kMaxQueued = 64;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
