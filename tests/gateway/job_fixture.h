// The gateway fixture with what the job tests share: a registered owner,
// task-file uploads through the binary route, the machine step run in passes
// of 5 ms of manual time against the fake device, and the job controls
// called the way the dispatch calls them, answering refusals with the
// action's error row.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "gateway/action_table.h"
#include "gateway_fixture.h"

namespace plintera::testing {

class JobFixture : public GatewayFixture {
 protected:
  // Client 1 authenticated with "token-a" and registered as "alice", who
  // owns the machine.
  void owner_session() {
    register_user(1, "alice");
    impl().owner = "alice";
  }

  // A task-file frame of `kind` (1 gcode, 7 roughing, 8 finishing).
  void upload(std::uint64_t client, const std::string& text, char kind = 1) {
    binary(client, std::string(1, kind) + text);
  }
  // The last answer of `client` of the given type.
  nlohmann::json last(std::uint64_t client, const std::string& type) const {
    const auto all = outbound.of_type(client, type);
    return all.empty() ? nlohmann::json() : all.back();
  }

  // Calls the job control as the dispatch does: refusals become the row's
  // error envelope, a control that does not answer itself gets the row's
  // success envelope with null data.
  void control(std::uint64_t client, const std::string& action, const nlohmann::json& request = {}) {
    const driver::api::ActionSpec row = driver::api::spec(action);
    nlohmann::json full = request.is_null() ? nlohmann::json::object() : request;
    full["action"] = action;
    const bool at_rest = impl().batch_at_rest();
    try {
      if (!impl().job_action(client, action, full, now())) {
        impl().send(client, driver::api::response("success", row.type, row.success_code, nullptr));
      }
    } catch (const std::exception& e) {
      impl().error(client, row.type, row.error_code, e.what());
    }
    // A carve or frame that reads its program first is answered once the
    // file worker is done.
    if (at_rest) take_file_work();
  }

  // One pass of the service loop's machine step.
  void pass() {
    advance(std::chrono::milliseconds(5));
    impl().machine_tick(now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pass();
    }
    return true;
  }

  // `count` lines "G1 X<i> F3000", line-feed separated.
  static std::string program(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "G1 X" + std::to_string(i) + " F3000\n";
    return text;
  }
};

}  // namespace plintera::testing
