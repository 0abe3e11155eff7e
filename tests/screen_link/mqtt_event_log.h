// Collects a transport's events for tests and waits (up to 10 s) for the
// one a test needs. Each wait takes the earliest matching event not taken
// before; other events stay for later waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "screen_link/mqtt_transport.h"

namespace plintera::testing {

class MqttEventLog {
 public:
  explicit MqttEventLog(driver::MqttTransport& transport) : transport_(transport) {}

  void drain() {
    for (auto& event : transport_.poll()) {
      all_.push_back(event);
      pending_.push_back(std::move(event));
    }
  }

  // The first event from `from` on that satisfies `match`; fails the test
  // (and returns a default event) when none comes in 10 s.
  driver::MqttTransportEvent wait(const std::function<bool(const driver::MqttTransportEvent&)>& match,
                                  const std::function<void()>& between = {}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      drain();
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (match(pending_[i])) {
          driver::MqttTransportEvent found = std::move(pending_[i]);
          pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
          return found;
        }
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "event not seen in 10 s";
        return {};
      }
      if (between) between();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  driver::MqttTransportEvent wait_kind(std::int32_t kind, const std::function<void()>& between = {}) {
    return wait([kind](const driver::MqttTransportEvent& e) { return e.kind == kind; }, between);
  }

  const std::vector<driver::MqttTransportEvent>& all() {
    drain();
    return all_;
  }

 private:
  driver::MqttTransport& transport_;
  std::vector<driver::MqttTransportEvent> all_;
  std::vector<driver::MqttTransportEvent> pending_;
};

}  // namespace plintera::testing
