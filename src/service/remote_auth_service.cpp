#include "service/remote_auth_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "service/auth_token.h"

namespace plintera::driver {

namespace {

enum SlotState : std::uint32_t { kFree = 0, kQueued = 1, kRunning = 2, kDone = 3 };

// Between attempts of a check that could not be made: descriptors come free
// as connections end, well within this.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// Sockets of each address family kept for the checks that may not wait for
// a descriptor: made at start, while descriptors are free, and kept for the
// service's life, so the owner's check and a sign-in of the driver's own
// user each connect at once however many descriptors other users'
// connections hold (more such checks at once wait for descriptors). The
// reserve keeps the address the service was last reached at too, for when
// its name cannot be looked up for lack of descriptors.
constexpr std::size_t kKeptCheckSockets = 2;

std::string endpoint_url(std::string_view host) {
  return "https://" + std::string(host) + std::string(kAuthValidationPath);
}

}  // namespace

class RemoteAuthService::Impl {
 public:
  struct Slot {
    std::atomic<std::uint32_t> state{kFree};
    // Written only by submit, on the caller's thread; cancel reads them there.
    std::uint64_t client = 0;
    std::uint64_t sequence = 0;
    // Never lowered: a request is cancelled once the mark reaches its sequence.
    std::atomic<std::uint64_t> cancel_mark{0};
    std::string token;
    int origin_class = kOriginNone;
    AuthCheckPlace place = AuthCheckPlace::shared;
    bool accepted = false;
    std::string user_id;

    bool cancelled() const { return cancel_mark.load() >= sequence; }
    void release() {
      state.store(kFree);
      token.clear();
      user_id.clear();
      accepted = false;
    }
  };

  Impl(AuthValidator default_validator, AuthValidator web_application, AuthValidator service_host,
       bool allow_originless, std::size_t checks_at_once)
      : default_validator_(std::move(default_validator)),
        web_application_(std::move(web_application)),
        service_host_(std::move(service_host)),
        allow_originless_(allow_originless),
        others_at_once_(std::max<std::size_t>(checks_at_once, 2) - 1) {
    // Every validator exists before the workers start. A worker that cannot
    // be started stops and joins those already running. The shared checks'
    // workers, the owner's and the account checks'.
    try {
      for (std::size_t i = 0; i < others_at_once_ + 2; ++i) {
        workers_.emplace_back([this] { run(); });
      }
    } catch (...) {
      stop();
      throw;
    }
  }

  ~Impl() { stop(); }

  bool submit(std::uint64_t client, std::string&& token, std::string_view origin, AuthCheckPlace place) {
    const int origin_class = classify_auth_origin(origin);
    if (origin_class == kOriginRefused) return false;
    if (origin_class == kOriginNone && !allow_originless_) return false;
    if (!valid_auth_token(token)) return false;

    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (stop_.load() || next_sequence_ == std::numeric_limits<std::uint64_t>::max()) return false;
    Slot* free_slot = nullptr;
    for (auto& slot : slots_) {
      if (slot.state.load() != kFree) {
        if (slot.client == client) return false;
      } else if (free_slot == nullptr) {
        free_slot = &slot;
      }
    }
    if (free_slot == nullptr) return false;
    free_slot->client = client;
    free_slot->sequence = next_sequence_++;
    free_slot->token = std::move(token);
    free_slot->origin_class = origin_class;
    free_slot->place = place;
    free_slot->accepted = false;
    free_slot->user_id.clear();
    free_slot->state.store(kQueued);
    lock.unlock();
    wake_.notify_one();
    return true;
  }

  std::vector<RemoteAuthResult> poll() {
    std::vector<RemoteAuthResult> results;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return results;
    results.reserve(slots_.size());
    for (auto& slot : slots_) {
      const std::uint32_t state = slot.state.load();
      if (state == kDone) {
        if (!slot.cancelled()) results.push_back({slot.client, slot.accepted, std::move(slot.user_id)});
        slot.release();
      } else if (state == kQueued && slot.cancelled()) {
        slot.release();
      }
    }
    return results;
  }

  void cancel(std::uint64_t client) {
    for (auto& slot : slots_) {
      if (slot.state.load() == kFree || slot.client != client) continue;
      const std::uint64_t sequence = slot.sequence;
      std::uint64_t mark = slot.cancel_mark.load();
      while (mark < sequence && !slot.cancel_mark.compare_exchange_weak(mark, sequence)) {
      }
    }
    wake_.notify_one();
  }

 private:
  // Whether a worker may start the queued check in `slot` now: a shared one
  // while fewer than others_at_once_ shared checks run, an owner's while
  // the shared and owner's checks leave one of their others_at_once_ + 1
  // workers free, an account check while no other runs. The workers number
  // others_at_once_ + 2, so a check that may start finds one free.
  bool may_start(const Slot& slot) const {
    std::size_t shared = 0;
    std::size_t account = 0;
    std::size_t owner = 0;
    for (const auto& other : slots_) {
      if (other.state.load() != kRunning) continue;
      switch (other.place) {
        case AuthCheckPlace::shared:
          ++shared;
          break;
        case AuthCheckPlace::account:
          ++account;
          break;
        case AuthCheckPlace::owner:
          ++owner;
          break;
      }
    }
    switch (slot.place) {
      case AuthCheckPlace::shared:
        return shared < others_at_once_;
      case AuthCheckPlace::account:
        return account < 1;
      case AuthCheckPlace::owner:
        break;
    }
    return shared + owner < others_at_once_ + 1;
  }

  bool has_work() const {
    for (const auto& slot : slots_) {
      const std::uint32_t state = slot.state.load();
      if ((state == kQueued && may_start(slot)) || ((state == kQueued || state == kDone) && slot.cancelled()))
        return true;
    }
    return false;
  }

  const AuthValidator& validator_for(int origin_class) const {
    if (origin_class == kOriginWebApplication && web_application_) return web_application_;
    if (origin_class == kOriginServiceHost && service_host_) return service_host_;
    return default_validator_;
  }

  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_.exchange(true);
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

  // One attempt: false when the check could not be made.
  static bool validated(const AuthValidator& validator, const std::string& token, std::string& user_id,
                        const AuthCheckRun& run, bool& accepted) {
    accepted = false;
    try {
      accepted = validator(token, user_id, run);
    } catch (const AuthCheckNotMade&) {
      user_id.clear();
      return false;
    } catch (...) {
      accepted = false;
    }
    return true;
  }

  void run() {
    while (!stop_.load()) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_.load() || has_work(); });
      if (stop_.load()) return;

      Slot* chosen = nullptr;
      for (auto& slot : slots_) {
        const std::uint32_t state = slot.state.load();
        if ((state == kQueued || state == kDone) && slot.cancelled()) {
          slot.release();
        } else if (state == kQueued && may_start(slot) &&
                   (chosen == nullptr || slot.sequence < chosen->sequence)) {
          chosen = &slot;
        }
      }
      if (chosen == nullptr) continue;

      std::string token = std::move(chosen->token);
      chosen->token.clear();
      const std::uint64_t sequence = chosen->sequence;
      const AuthValidator& validator = validator_for(chosen->origin_class);
      const bool kept = chosen->place != AuthCheckPlace::shared;
      chosen->state.store(kRunning);
      lock.unlock();

      // A check whose client has gone ends at once: another client's check
      // may be waiting for this worker.
      const Slot& running = *chosen;
      const AuthAbandoned abandoned = [&running, sequence] { return running.cancel_mark.load() >= sequence; };
      const AuthCheckRun run{abandoned, kept};
      bool accepted = false;
      std::string user_id;
      // A check that could not be made (no descriptor for its request) is
      // no refusal: it keeps its worker and is made again after a pause,
      // until it is made or its client goes.
      while (!validated(validator, token, user_id, run, accepted) && !abandoned() && !stop_.load()) {
        std::this_thread::sleep_for(kRetryPause);
      }
      if (!accepted) user_id.clear();
      if (accepted && user_id.empty()) user_id = accepted_token_identity(token);
      token.clear();

      lock.lock();
      if (!stop_.load() && !chosen->cancelled() && chosen->sequence == sequence) {
        chosen->accepted = accepted;
        chosen->user_id = std::move(user_id);
        chosen->state.store(kDone);
      } else {
        chosen->release();
      }
    }
  }

  std::array<Slot, 16> slots_;
  AuthValidator default_validator_;
  AuthValidator web_application_;
  AuthValidator service_host_;
  bool allow_originless_;
  // Checks not kept that may run at once: all workers but the kept one.
  std::size_t others_at_once_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::uint64_t next_sequence_ = 1;
  std::vector<std::thread> workers_;  // last: they start after every member above exists
};

bool auth_bypass_enabled(std::string_view value) {
  return value == "true" || value == "TRUE" || value == "True";
}

RemoteAuthService::RemoteAuthService(std::function<bool(const std::string&)> validator,
                                     std::size_t checks_at_once)
    : impl_(std::make_unique<Impl>(adapt_validator(std::move(validator)), AuthValidator{}, AuthValidator{},
                                   true, checks_at_once)) {}

RemoteAuthService::RemoteAuthService(std::string url, bool bypass, bool allow_originless,
                                     AuthHttpSettings settings) {
  if (!settings.reserve && !bypass)
    settings.reserve = std::make_shared<platform::SocketReserve>(kKeptCheckSockets);
  AuthValidator default_validator = make_validator(std::move(url), bypass, settings);
  AuthValidator service_host = make_validator(endpoint_url(kServiceHost), bypass, settings);
  AuthValidator web_application = make_validator(endpoint_url(kWebApplicationHost), bypass, settings);
  impl_ = std::make_unique<Impl>(std::move(default_validator), std::move(web_application),
                                 std::move(service_host), allow_originless, kAuthChecksAtOnce);
}

RemoteAuthService::RemoteAuthService(std::function<bool(const std::string&)> default_check,
                                     std::function<bool(const std::string&)> web_application_check,
                                     std::function<bool(const std::string&)> service_host_check) {
  AuthValidator default_validator = adapt_validator(std::move(default_check));
  if (!web_application_check || !service_host_check) {
    throw std::invalid_argument("Missing environment validator");
  }
  impl_ =
      std::make_unique<Impl>(std::move(default_validator), adapt_validator(std::move(web_application_check)),
                             adapt_validator(std::move(service_host_check)), true, kAuthChecksAtOnce);
}

RemoteAuthService::~RemoteAuthService() = default;

bool RemoteAuthService::submit(std::uint64_t client, std::string token, std::string origin,
                               AuthCheckPlace place) {
  return impl_->submit(client, std::move(token), origin, place);
}

std::vector<RemoteAuthResult> RemoteAuthService::poll() {
  return impl_->poll();
}

void RemoteAuthService::cancel(std::uint64_t client) {
  impl_->cancel(client);
}

}  // namespace plintera::driver
