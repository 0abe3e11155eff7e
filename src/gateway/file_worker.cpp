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
    std::size_t jobs = 0;  // waiting, running or finished but not yet polled
    std::uint64_t bytes = 0;
  };

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<std::string, Queue> queues;
  std::string turn;  // the key that ran last; the next key after it goes first
  bool running_job = false;
  std::string running_key;
  std::shared_ptr<std::atomic<bool>> running_flag;
  std::vector<std::pair<std::string, Finish>> finished;
  bool stopping = false;
  std::thread thread;

  // The next key with a waiting job, taking keys in turn; nullptr when none.
  std::map<std::string, Queue>::iterator next_queue() {
    auto start = queues.upper_bound(turn);
    for (auto it = start; it != queues.end(); ++it)
      if (!it->second.waiting.empty()) return it;
    for (auto it = queues.begin(); it != start; ++it)
      if (!it->second.waiting.empty()) return it;
    return queues.end();
  }

  void release(const std::string& key, std::uint64_t bytes) {
    const auto queue = queues.find(key);
    if (queue == queues.end()) return;
    --queue->second.jobs;
    queue->second.bytes -= bytes;
    if (queue->second.jobs == 0) queues.erase(queue);
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || next_queue() != queues.end(); });
      if (stopping) return;
      const auto queue = next_queue();
      turn = queue->first;
      Job job = std::move(queue->second.waiting.front());
      queue->second.waiting.pop_front();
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
        release(key, job.bytes);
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

bool FileWorker::submit(const std::string& key, std::uint64_t bytes, Work work) {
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
    queue.waiting.push_back({bytes, std::move(work)});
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
    impl_->release(key, 0);
    out.push_back(std::move(finish));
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
      it = impl_->finished.erase(it);
    } else {
      ++it;
    }
  }
  if (queue->second.jobs == 0) impl_->queues.erase(queue);
}

bool FileWorker::idle() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queues.empty();
}

std::size_t FileWorker::jobs(const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  const auto queue = impl_->queues.find(key);
  return queue == impl_->queues.end() ? 0 : queue->second.jobs;
}

}  // namespace plintera::driver
