#include "gateway/file_worker.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace plintera::driver {

struct FileWorker::Impl {
  struct Job {
    std::uint64_t bytes = 0;
    Work work;
  };
  struct Queue {
    std::deque<Job> waiting;
    std::size_t jobs = 0;  // waiting, running or finished but not yet taken
    std::uint64_t bytes = 0;
    // A job of the key runs, or its finish step has not yet run on the loop:
    // the key's next job waits, since that step may change what it reads.
    bool busy = false;
  };

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<std::string, Queue> queues;
  std::string turn;  // the key that ran last; the next key after it goes first
  bool running_job = false;
  std::string running_key;
  std::shared_ptr<std::atomic<bool>> running_flag;
  std::vector<std::pair<std::string, Finish>> finished;
  // Release steps not yet run to their end: the waiting ones and those
  // running.
  std::vector<std::function<void()>> releases;
  std::size_t releasing = 0;
  bool stopping = false;
  std::thread thread;

  // The next key with a waiting job and none under way, taking keys in turn;
  // end() when none.
  std::map<std::string, Queue>::iterator next_queue() {
    const auto ready = [](const Queue& queue) { return !queue.busy && !queue.waiting.empty(); };
    auto start = queues.upper_bound(turn);
    for (auto it = start; it != queues.end(); ++it)
      if (ready(it->second)) return it;
    for (auto it = queues.begin(); it != start; ++it)
      if (ready(it->second)) return it;
    return queues.end();
  }

  // The key's job under way is over: its finish step ran or was dropped.
  void settle(const std::string& key, std::uint64_t bytes) {
    const auto queue = queues.find(key);
    if (queue != queues.end()) queue->second.busy = false;
    release(key, bytes);
  }

  void release(const std::string& key, std::uint64_t bytes) {
    const auto queue = queues.find(key);
    if (queue == queues.end()) return;
    --queue->second.jobs;
    queue->second.bytes -= bytes;
    if (queue->second.jobs == 0) queues.erase(queue);
  }

  // Runs the waiting release steps, each let go here too. Called and
  // returns with the lock held.
  void run_releases(std::unique_lock<std::mutex>& lock) {
    while (!releases.empty()) {
      std::vector<std::function<void()>> steps = std::move(releases);
      releases.clear();
      releasing = steps.size();
      lock.unlock();
      for (auto& step : steps) {
        try {
          step();
        } catch (...) {
          // A release step has nobody to answer; what it held goes anyway.
        }
        step = nullptr;
      }
      steps.clear();
      lock.lock();
      releasing = 0;
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !releases.empty() || next_queue() != queues.end(); });
      run_releases(lock);
      if (stopping) return;
      const auto queue = next_queue();
      if (queue == queues.end()) continue;  // woken for release steps alone
      turn = queue->first;
      Job job = std::move(queue->second.waiting.front());
      queue->second.waiting.pop_front();
      queue->second.busy = true;
      running_job = true;
      running_key = queue->first;
      auto flag = std::make_shared<std::atomic<bool>>(false);
      running_flag = flag;
      const std::string key = queue->first;
      lock.unlock();
      Finish finish;
      try {
        finish = job.work(*flag);
      } catch (...) {
        // A job answers its own failures; one that throws leaves no result.
      }
      // What the work captured (a project, a frame) goes before its finish
      // step is handed back, so the loop never shares it with the worker.
      job.work = nullptr;
      lock.lock();
      running_job = false;
      running_flag.reset();
      if (flag->load() || !finish) {
        settle(key, job.bytes);
        wake.notify_all();
      } else {
        queues[key].bytes -= job.bytes;
        finished.emplace_back(key, std::move(finish));
      }
    }
  }
};

FileWorker::FileWorker() : impl_(std::make_unique<Impl>()) {}

FileWorker::~FileWorker() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    if (impl_->running_flag) impl_->running_flag->store(true);
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool FileWorker::submit(const std::string& key, std::uint64_t bytes, Work work, bool ahead) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return false;
    Impl::Queue& queue = impl_->queues[key];
    if (queue.jobs >= kMaxJobsPerKey || bytes > kMaxBytesPerKey - queue.bytes) {
      if (queue.jobs == 0) impl_->queues.erase(key);
      return false;
    }
    ++queue.jobs;
    queue.bytes += bytes;
    if (ahead) {
      queue.waiting.push_front({bytes, std::move(work)});
    } else {
      queue.waiting.push_back({bytes, std::move(work)});
    }
    if (!impl_->thread.joinable()) impl_->thread = std::thread([this] { impl_->run(); });
  }
  impl_->wake.notify_one();
  return true;
}

std::vector<FileWorker::Finish> FileWorker::poll() {
  std::vector<Finish> out;
  std::lock_guard lock(impl_->mutex);
  if (impl_->finished.empty()) return out;
  out.reserve(impl_->finished.size());
  for (auto& [key, finish] : impl_->finished) {
    // The key's next job may start once this step has run (or thrown).
    out.push_back([impl = impl_.get(), key = key, step = std::move(finish)] {
      struct Settle {
        Impl* impl;
        const std::string& key;
        ~Settle() {
          {
            std::lock_guard lock(impl->mutex);
            impl->settle(key, 0);
          }
          impl->wake.notify_all();
        }
      } settle{impl, key};
      step();
    });
  }
  impl_->finished.clear();
  return out;
}

void FileWorker::cancel(const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  const auto queue = impl_->queues.find(key);
  if (queue == impl_->queues.end()) return;
  for (const Impl::Job& job : queue->second.waiting) {
    --queue->second.jobs;
    queue->second.bytes -= job.bytes;
  }
  queue->second.waiting.clear();
  if (impl_->running_job && impl_->running_key == key) impl_->running_flag->store(true);
  for (auto it = impl_->finished.begin(); it != impl_->finished.end();) {
    if (it->first == key) {
      --queue->second.jobs;
      queue->second.busy = false;
      impl_->releases.push_back([dropped = std::move(it->second)] {});
      impl_->wake.notify_all();
      it = impl_->finished.erase(it);
    } else {
      ++it;
    }
  }
  if (queue->second.jobs == 0) impl_->queues.erase(queue);
}

void FileWorker::release(std::function<void()> step) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->releases.push_back(std::move(step));
      if (!impl_->thread.joinable()) impl_->thread = std::thread([this] { impl_->run(); });
      impl_->wake.notify_all();
      return;
    }
  }
  // A worker that stops takes nothing more: the step runs here.
  step();
}

bool FileWorker::idle() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queues.empty() && impl_->releases.empty() && impl_->releasing == 0;
}

std::size_t FileWorker::releases() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->releases.size() + impl_->releasing;
}

std::size_t FileWorker::jobs(const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  const auto queue = impl_->queues.find(key);
  return queue == impl_->queues.end() ? 0 : queue->second.jobs;
}

}  // namespace plintera::driver
