/*
 * Runs estimates on one background thread fed by a mutex-guarded queue. submit appends work that
 * holds the shared program and a weak pointer to its task. run takes items in order, skips those
 * whose task is gone, runs the builder with a cancel predicate, and publishes into the task if it
 * is still held. The stop flag, set by the destructor, ends the loop and makes submit refuse new
 * work.
 */
#include "gcode/time_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plintera::driver {

struct GcodeTimeWorker::Impl {
  struct Work {
    std::shared_ptr<const std::vector<std::string>> program;
    std::weak_ptr<GcodeTimeTask> task;
  };

  explicit Impl(Builder b) : builder(std::move(b)) {}

  void run();

  Builder builder;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Work> queue;  // guarded by mutex
  std::atomic<bool> stop{false};
  std::thread thread;  // started last, once everything above exists
};

void GcodeTimeWorker::Impl::run() {
  while (true) {
    Work work;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return stop.load() || !queue.empty(); });
      // Stop is checked before the queue, so items still queued at destruction are never run.
      if (stop.load()) return;
      work = std::move(queue.front());
      queue.pop_front();
    }
    if (work.task.expired()) continue;
    const std::weak_ptr<GcodeTimeTask> weak = work.task;
    const std::function<bool()> cancelled = [this, weak] { return stop.load() || weak.expired(); };
    std::shared_ptr<const GcodeTimeEstimate> estimate;
    try {
      estimate = std::make_shared<const GcodeTimeEstimate>(builder(*work.program, cancelled));
    } catch (...) {
      // A builder that throws still yields a published failure, so the poller is not left pending.
      try {
        estimate = std::make_shared<const GcodeTimeEstimate>(GcodeTimeEstimate{{}, "Time estimation failed"});
      } catch (...) {
        // Out of memory: the task stays pending.
      }
    }
    if (estimate) {
      if (const auto task = work.task.lock()) task->publish(std::move(estimate));
    }
  }
}

GcodeTimeWorker::GcodeTimeWorker(Builder builder) {
  if (!builder) throw std::invalid_argument("Missing time estimate builder");
  impl_ = std::make_unique<Impl>(std::move(builder));
  // The thread is the last thing made: nothing after it can throw, so a
  // failed construction never leaves a joinable thread behind.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

GcodeTimeWorker::~GcodeTimeWorker() {
  {
    // Setting stop under the mutex means run cannot test its predicate and then block after the
    // store, missing the notify.
    std::lock_guard lock(impl_->mutex);
    impl_->stop.store(true);
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

std::shared_ptr<GcodeTimeTask> GcodeTimeWorker::submit(
    std::shared_ptr<const std::vector<std::string>> program) {
  try {
    auto task = std::make_shared<GcodeTimeTask>();
    std::lock_guard lock(impl_->mutex);
    // Expired entries are pruned first, so only requests whose tasks are still held count toward
    // kMaxQueued.
    std::erase_if(impl_->queue, [](const Impl::Work& work) { return work.task.expired(); });
    if (!program || impl_->stop.load() || impl_->queue.size() >= kMaxQueued) return nullptr;
    impl_->queue.push_back(Impl::Work{std::move(program), task});
    impl_->wake.notify_one();
    return task;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace plintera::driver
