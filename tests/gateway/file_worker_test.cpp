// The file worker: one key's jobs never overlap the loop's use of what an
// earlier job of that key produced.
#include "gateway/file_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace plintera::driver {
namespace {

// Runs the loop's side until `done` holds: polls and runs each finish step.
template <typename Done>
bool run_until(FileWorker& worker, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (auto& finish : worker.poll()) finish();
    std::this_thread::yield();
  }
  return true;
}

// A job of a key starts only once the finish step of the key's job before it
// has run on the loop: that step may change what the next job reads (an
// upload's file lands in the project a merge then reads).
TEST(FileWorker, AKeysNextJobWaitsUntilTheLoopTookTheOneBefore) {
  FileWorker worker;
  std::atomic<bool> first_taken{false};
  std::atomic<int> second_saw{-1};
  std::atomic<bool> other_ran{false};
  ASSERT_TRUE(worker.submit(
      "a", 0, [&](const std::atomic<bool>&) { return FileWorker::Finish([&] { first_taken = true; }); }));
  ASSERT_TRUE(worker.submit("a", 0, [&](const std::atomic<bool>&) {
    second_saw = first_taken ? 1 : 0;
    return FileWorker::Finish([] {});
  }));
  // Another key is not held back by the first key's finish step.
  ASSERT_TRUE(worker.submit("b", 0, [&](const std::atomic<bool>&) {
    other_ran = true;
    return FileWorker::Finish([] {});
  }));
  ASSERT_TRUE(run_until(worker, [&] { return second_saw.load() != -1 && worker.idle(); }));
  EXPECT_EQ(second_saw.load(), 1);
  EXPECT_TRUE(other_ran.load());
}

}  // namespace
}  // namespace plintera::driver
