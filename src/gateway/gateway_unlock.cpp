// Between a request and the machine: the unlock a user started, followed
// phase by phase until its final answer; a homing cycle, answered with the
// firmware's reply; the answer to a connect once the machine reported a
// fresh status; and the ownership test that every machine operation passes
// first.
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

constexpr std::int32_t kUnlockComplete = 6;
constexpr std::int32_t kUnlockFailed = 7;

// The browser's name and default message of an unlock phase.
struct UnlockPhase {
  const char* name;
  const char* message;
};

UnlockPhase unlock_phase(std::int32_t phase) {
  switch (phase) {
    case 1:
      return {"waiting_restart", "正在软复位，等待机床重启；旧任务已终止"};
    case 2:
      return {"waiting_status", "机床已重启，正在确认状态"};
    case 3:
      return {"waiting_send", "正在发送解锁指令"};
    case 4:
      return {"waiting_ack", "解锁指令已发送，等待机床回复"};
    case 5:
      return {"waiting_idle", "机床已回复，正在确认稳定空闲状态"};
    case kUnlockComplete:
      return {"complete", "机床已确认解锁指令；软复位为独立操作"};
    case kUnlockFailed:
      return {"failed", "报警恢复已中断，请检查机床状态"};
    default:
      return {"interrupted", "报警恢复已中断，请检查机床状态"};
  }
}

nlohmann::json unlock_data(const char* phase, bool terminal, const std::string& message) {
  return nlohmann::json{{"operation", "machine.unlock"}, {"phase", phase},
                        {"terminal", terminal},          {"message", message},
                        {"previousJobResumed", false},   {"resetSent", false}};
}

nlohmann::json failure(const char* phase, const std::string& message) {
  nlohmann::json data = unlock_data(phase, true, message);
  Impl::add_machine_code(data, message);
  return api::response("error", "DEVICE_CONTROL_UNLOCK", "21130004", std::move(data));
}

// Sends `answer` to every client of `clients` that is still a session of
// `user`, in ascending client order.
void answer_clients(Impl& impl, const std::string& user, const std::set<std::uint64_t>& clients,
                    const nlohmann::json& answer) {
  for (const std::uint64_t client : clients) {
    const auto found = impl.sessions.find(client);
    if (found == impl.sessions.end() || !found->second.authenticated || found->second.user_id != user) {
      continue;
    }
    impl.send(client, answer);
  }
}

// Sends the final answer to every client that asked and is still a session
// of the unlock's user, and ends the unlock. It ends before the answers go
// out, so nothing a delivery failure triggers sees it half finished.
void finish_unlock(Impl& impl, const nlohmann::json& answer) {
  const Impl::PendingUnlock finished = std::move(*impl.pending_unlock);
  impl.pending_unlock.reset();
  answer_clients(impl, finished.user, finished.clients, answer);
}

}  // namespace

void Impl::update_unlock() {
  if (!pending_unlock) return;
  PendingUnlock& unlock = *pending_unlock;
  std::erase_if(unlock.clients, [this](std::uint64_t client) { return !sessions.count(client); });
  const MachineSnapshot& snapshot = controller.snapshot();
  const std::int32_t phase = snapshot.unlock_phase;
  const UnlockPhase named = unlock_phase(phase);

  if (phase == kUnlockComplete) {
    finish_unlock(*this, api::response("success", "DEVICE_CONTROL_UNLOCK", "21100004",
                                       unlock_data(named.name, true, named.message)));
  } else if (!controller.unlocking()) {
    const char* name = phase == kUnlockFailed ? "failed" : "interrupted";
    finish_unlock(*this, failure(name, snapshot.error.empty() ? std::string(named.message) : snapshot.error));
  } else if (phase != unlock.last_phase) {
    unlock.last_phase = phase;
    publish(api::response("progress", "DEVICE_CONTROL_UNLOCK", "21140004",
                          unlock_data(named.name, false, named.message)),
            unlock.user);
  }
}

void Impl::interrupt_unlock() {
  if (!pending_unlock) return;
  finish_unlock(*this, failure("interrupted", unlock_phase(0).message));
}

namespace {

// Answers every client of the pending "home" that is still a session of its
// user, and ends the wait first, so that nothing a delivery failure triggers
// sees it half finished.
void finish_home(Impl& impl, const nlohmann::json& answer) {
  const Impl::PendingHome finished = std::move(*impl.pending_home);
  impl.pending_home.reset();
  answer_clients(impl, finished.user, finished.clients, answer);
}

nlohmann::json home_failure(const std::string& message) {
  nlohmann::json data{{"message", message}};
  Impl::add_machine_code(data, message);
  return api::response("error", "DEVICE_CONTROL_HOME", "21130003", std::move(data));
}

}  // namespace

void Impl::await_home(std::uint64_t client, const std::string& user) {
  if (pending_home && pending_home->user != user) finish_home(*this, home_failure("Homing was interrupted"));
  if (!pending_home) pending_home = PendingHome{user, {}};
  pending_home->clients.insert(client);
}

void Impl::home_event(const MachineEvent& event) {
  if (!pending_home) return;
  if (event.kind == "ack" || event.kind == "error-reply") {
    // The event names the line it answers after " -> ".
    const auto arrow = event.text.find(" -> ");
    if (arrow == std::string::npos || std::string_view(event.text).substr(arrow + 4) != "$H") return;
    if (event.kind == "ack") {
      finish_home(*this, api::response("success", "DEVICE_CONTROL_HOME", "21100003", nullptr));
    } else {
      finish_home(*this, home_failure(event.text.substr(0, arrow)));
    }
  } else if (event.kind == "fault") {
    // An alarm (a failed cycle, a reset in motion) or a lost link: the
    // cycle is over whatever reply may still follow.
    finish_home(*this, home_failure(event.text));
  } else if (event.kind == "startup") {
    finish_home(*this, home_failure("Homing was interrupted by a machine reset"));
  }
}

void Impl::update_home() {
  if (pending_home && !controller.connected()) finish_home(*this, home_failure("Device not connected"));
}

void Impl::ready_response(std::uint64_t client) {
  nlohmann::json data = status_data();
  data["state"] = "CONNECTED";
  data["status"] = "CONNECTED";
  data["connectionType"] = 1;
  data["isConnected"] = true;
  data["port"] = connection_info;
  if (!model.empty()) data["modelName"] = model;
  data["connectionInfo"] = connection_info;
  data["hasActiveTask"] = job.has_value() && job->running;
  send(client, api::response("success", "DEVICE_STATUS_CHANGE", "21000005", std::move(data)));
}

void Impl::require_owner(std::uint64_t client) {
  const Session& session = sessions.at(client);
  if (session.user_id.empty()) throw std::logic_error("Register user info before accessing the machine");
  if (!callbacks.connected()) throw std::logic_error("Device not connected");
  if (session.user_id != owner) throw std::logic_error("Device is owned by another user");
  if (job && job->running && session.user_id != job->owner) {
    throw std::logic_error("Task is owned by another user");
  }
}

}  // namespace plintera::driver
