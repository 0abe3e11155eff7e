// Runs the gateway's work over whole files (a batch file's analysis, a
// merge with its check and write) on one background thread, so the service
// loop never waits for it. Work is queued under a key (a toolpath scope):
// the jobs of one key run one at a time in the order they came, and keys take
// turns, so one key's queue never holds back another's for more than one job.
// A key's next job starts only after the finish step of the one before it ran.
// A job's work runs on the worker and returns a finish step, which poll hands
// back to the loop's thread; the finish step checks again there whatever may
// have changed meanwhile before its result takes effect.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plintera::driver {

class FileWorker {
 public:
  // Runs on the loop's thread, from poll's caller.
  using Finish = std::function<void()>;
  // Runs on the worker. It may read only what it owns or shares immutably;
  // `cancelled` is raised when the job is no longer wanted.
  using Work = std::function<Finish(const std::atomic<bool>& cancelled)>;

  FileWorker();
  // Drops queued jobs unfinished, raises the running job's flag and joins.
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  // Queues `work` under `key`; `bytes` is what the job holds in memory until
  // it has run. Returns false, queueing nothing, when the key already has
  // kMaxJobsPerKey jobs or kMaxBytesPerKey bytes waiting or running. The
  // thread starts with the first job. Call from the loop's thread.
  // With `ahead`, the job goes before the key's waiting jobs: a finish step
  // that continues its own request keeps its place in the key's order.
  bool submit(const std::string& key, std::uint64_t bytes, Work work, bool ahead = false);
  // The finish steps of the jobs done since the last call, in the order they
  // finished. Never waits for a job. The caller runs every step: a key's next
  // job starts only once the step of the job before it has run, so a step may
  // change what that job reads.
  std::vector<Finish> poll();
  // Drops the key's waiting jobs (their finish steps never run) and raises
  // the flag of its running job, whose finish step is dropped too. Finish
  // steps already done are let go on the worker, with what they hold.
  void cancel(const std::string& key);
  // Hands `step` to the worker, which runs it ahead of its next job and
  // lets it go there: what is costly to free or remove (a program read for
  // a carve, a large file) never costs the caller more than this call.
  // Never refused; steps still waiting when the worker stops run before it
  // ends. Call from the loop's thread.
  void release(std::function<void()> step);
  // Whether no job waits, runs or has a finish step not yet run, and no
  // release step waits or runs.
  bool idle() const;
  // Release steps handed over and not yet run to their end.
  std::size_t releases() const;
  // Jobs of `key` waiting or running, finish steps not yet run included.
  std::size_t jobs(const std::string& key) const;

  static constexpr std::size_t kMaxJobsPerKey = 16;
  static constexpr std::uint64_t kMaxBytesPerKey = 268'435'456;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plintera::driver
