/*
 * Parses request texts on one worker thread started by the first submit or release. submit and
 * release queue under a single mutex and wake the thread. run frees released values first, then
 * parses one waiting text at a time with the lock dropped, and appends each result to `done`,
 * which poll swaps out. The destructor sets `stopping`, so run returns at its next wake with any
 * queued texts left unparsed.
 */
#include "gateway/request_parser.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "gateway/action_table.h"

namespace plintera::driver {

ParsedRequest parse_request_text(std::string_view text) {
  ParsedRequest parsed;
  try {
    // Any exception becomes a discarded value, with the exception text as the refusal.
    parsed.value = api::parse_request(text);
  } catch (const std::exception& e) {
    parsed.value = nlohmann::json(nlohmann::json::value_t::discarded);
    parsed.refusal = e.what();
    // The parser's text ends with the token it read last, which may be the
    // whole request: the answer keeps what it says and a bounded part of
    // the token, so no answer grows with the request.
    if (parsed.refusal.size() > kRefusalBytes) parsed.refusal.resize(kRefusalBytes);
  }
  return parsed;
}

struct RequestParser::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::uint64_t, std::string>> waiting;
  std::vector<Result> done;
  std::vector<nlohmann::json> released;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !waiting.empty() || !released.empty(); });
      if (stopping) return;
      if (!released.empty()) {
        std::vector<nlohmann::json> values;
        values.swap(released);
        // Destroying the values outside the lock keeps submit and poll from waiting on it.
        lock.unlock();
        values.clear();
        lock.lock();
        continue;
      }
      auto [number, text] = std::move(waiting.front());
      waiting.pop_front();
      lock.unlock();
      Result result{number, parse_request_text(text)};
      // The text is freed here, off the loop.
      std::string().swap(text);
      lock.lock();
      done.push_back(std::move(result));
    }
  }
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}

RequestParser::~RequestParser() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  // The thread is not joinable when nothing was ever submitted or released.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void RequestParser::submit(std::uint64_t number, std::string text) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiting.emplace_back(number, std::move(text));
    // The thread holds a raw Impl pointer; the destructor joins it before impl_ is freed.
    if (!impl_->thread.joinable()) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  }
  impl_->wake.notify_one();
}

void RequestParser::release(nlohmann::json value) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->released.push_back(std::move(value));
    if (!impl_->thread.joinable()) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  }
  impl_->wake.notify_one();
}

std::vector<RequestParser::Result> RequestParser::poll() {
  std::vector<Result> results;
  std::lock_guard lock(impl_->mutex);
  results.swap(impl_->done);
  return results;
}

}  // namespace plintera::driver
