// Everything the gateway does without being asked: the periodic tick with
// every time limit measured against the caller's `now`, the pruning of closed
// sessions with the release of an abandoned machine, and the shut-down.
#include <algorithm>
#include <cmath>
#include <string>

#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;
using std::chrono::nanoseconds;

constexpr nanoseconds kHeartbeatSilence{9'999'999'999};
constexpr std::uint32_t kMissedPingsBeforeClose = 2;
constexpr nanoseconds kOrphanedScopeGrace{15'000'000'000};
constexpr nanoseconds kGenerationLimit{1'800'000'000'000};
constexpr nanoseconds kIdleUpload{60'000'000'000};

constexpr const char* kHeldSpindleNotice =
    "The spindle was stopped while the paused job had no open page; resuming the job restarts it";

constexpr const char* kHaltedCoolantNotice = "Coolant switched off while the job is halted";

constexpr std::int32_t kDisconnected = 0;
constexpr std::int32_t kConnected = 2;
constexpr std::int32_t kFault = 4;

}  // namespace

void Impl::tick(TimePoint now) {
  if (stopped) return;
  if (mqtt) mqtt->tick(now);
  complete_authentication(auth.poll(), now);
  start_waiting_checks();
  poll_requests(now);
  tell_machine_owners();
  tick_orphaned_scopes(now);
  if (toolpath != nullptr) tick_toolpath(now);
  tick_idle_uploads(now);
  poll_batch_work(now);
  tick_link_loss();
  tick_sessions(now);
  machine_tick(now);
  tick_abandoned_machine(now);
}

bool Impl::mqtt_at_rest() const {
  return !mqtt || mqtt->at_rest();
}

std::optional<DriverWebSocketGateway::TimePoint> Impl::next_deadline() const {
  if (stopped || !mqtt) return std::nullopt;
  return mqtt->next_deadline();
}

void Impl::tick_orphaned_scopes(TimePoint now) {
  for (auto entry = orphaned_scopes.begin(); entry != orphaned_scopes.end();) {
    const std::string& scope = entry->first;
    bool returned = false;
    for (const auto& [client, session] : sessions) {
      if (session.authenticated && session.scope == scope && !closed.count(client)) {
        returned = true;
        break;
      }
    }
    if (!returned && now - entry->second < kOrphanedScopeGrace) {
      ++entry;
      continue;
    }
    if (!returned) {
      assemblies.erase(scope);
      if (const auto found = generations.find(scope); found != generations.end()) {
        Generation& generation = found->second;
        if (generation.running && !generation.cancelling) {
          generation.cancelling = true;
          generation.message = "网页断开超过 15 秒，正在取消刀路任务";
          if (generation.submitted && toolpath != nullptr) {
            toolpath->cancel(generation.id);
          } else {
            generation_failed(scope, generation, "网页断开超过 15 秒，刀路任务已取消");
          }
        }
      }
    }
    entry = orphaned_scopes.erase(entry);
  }
}

bool Impl::scope_abandoned(const std::string& scope) const {
  if (orphaned_scopes.count(scope)) return false;
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.scope == scope && !closed.count(client)) return false;
  }
  return true;
}

void Impl::tick_toolpath(TimePoint now) {
  for (auto& [scope, generation] : generations) {
    if (!generation.running || generation.cancelling) continue;
    if (now - generation.started > kGenerationLimit) {
      toolpath->cancel(generation.id);
      generation_failed(scope, generation, "刀路生成及排队超过 30 分钟，请稍后重新生成");
    } else if (!generation.submitted && generation.pending_request) {
      generation.submitted = toolpath->submit(*generation.pending_request);
      if (generation.submitted) generation.pending_request.reset();
    }
  }
  for (auto& event : toolpath->poll()) {
    auto found = generations.begin();
    for (; found != generations.end(); ++found) {
      if (found->second.running && found->second.id == event.request_id) break;
    }
    if (found == generations.end()) continue;
    const std::string& scope = found->first;
    Generation& generation = found->second;
    if (generation.cancelling) {
      if (event.kind == kToolpathProgress) continue;
      if (event.kind == kToolpathSucceeded) {
        generation_failed(scope, generation, "网页断开后已停止接收刀路结果");
        continue;
      }
    }
    if (!event.trace.empty()) {
      auto trace = nlohmann::json::parse(event.trace, nullptr, false);
      if (trace.is_object()) {
        const auto id = trace.find("traceId");
        if (id != trace.end() && *id == generation.trace_id) generation.trace = std::move(trace);
      }
    }
    if (event.kind == kToolpathFailed) {
      generation_failed(
          scope, generation,
          event.message.empty() ? "Toolpath service failed without an error description" : event.message);
    } else if (event.kind == kToolpathSucceeded) {
      take_generation_result(scope, generation, std::move(event.outputs));
    } else {
      generation.message = event.message;
      if (!event.queue.empty()) {
        auto queue = nlohmann::json::parse(event.queue, nullptr, false);
        if (queue.is_object()) generation.queue = std::move(queue);
      }
      if (std::isfinite(event.progress)) {
        generation.progress = std::max(generation.progress, std::clamp(event.progress, 0.0, 99.0));
      }
      nlohmann::json stage = generation_stage(generation);
      if (stage.contains("data") && stage["data"].is_object()) stage["data"]["message"] = event.message;
      publish_toolpath(stage, scope);
    }
  }
}

void Impl::tick_idle_uploads(TimePoint now) {
  for (auto entry = assemblies.begin(); entry != assemblies.end();) {
    const Assembly& assembly = entry->second;
    if (now - assembly.last_activity <= kIdleUpload) {
      ++entry;
      continue;
    }
    Generation record;
    record.kind = assembly.kind == 2 ? "svg" : "stl";
    record.file_id = assembly.file_id;
    record.trace_id = assembly.trace_id;
    record.message = "Chunked toolpath upload timed out after 60 seconds";
    record.error = record.message;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - assembly.upload_start).count();
    record.trace = {{"traceId", assembly.trace_id},
                    {"status", "failed"},
                    {"failedStage", "browserUpload"},
                    {"durationsMs", {{"browserUpload", waited}}}};
    publish_toolpath(generation_error(record), entry->first);
    entry = assemblies.erase(entry);
  }
}

void Impl::tick_link_loss() {
  if (screen_transfer || !machine_link_open || callbacks.connected()) return;
  machine_link_open = false;
  if (controller.snapshot().connection != kDisconnected) {
    controller.disconnected("Machine transport disconnected", true);
  }
  machine_controls.disconnected();
  finish_cancel(false);
  interrupt_unlock();
  publish(api::response("success", "DEVICE_STATUS_CHANGE", "21000006",
                        nlohmann::json{{"status", "DISCONNECTED"},
                                       {"state", "DISCONNECTED"},
                                       {"isConnected", false},
                                       {"connectionType", 1},
                                       {"connectionInfo", connection_info},
                                       {"positionData", nlohmann::json::object()}}),
          "");
  owner.clear();
  connection_info.clear();
  commands.clear();
  held_spindle_notice = false;
}

void Impl::tick_sessions(TimePoint now) {
  for (auto& [client, session] : sessions) {
    if (!closed.count(client) && now - session.last_receive > kHeartbeatSilence) {
      if (!session.ping_outstanding) {
        send_raw(client, "ping");
        session.last_ping = now;
        session.ping_outstanding = true;
      } else if (now - session.last_ping > kHeartbeatSilence) {
        ++session.missed_pings;
        if (session.missed_pings > kMissedPingsBeforeClose) {
          close(client, "Heartbeat timeout");
        } else {
          send_raw(client, "ping");
          session.last_ping = now;
        }
      }
    }
    authentication_step(client, session, now);
    if (session.connect_pending) {
      const std::int32_t state = controller.snapshot().connection;
      if (state == kConnected && controller.fresh_status(now)) {
        session.connect_pending = false;
        ready_response(client);
      } else if (state == kDisconnected || state == kFault) {
        session.connect_pending = false;
        error(client, "DEVICE_CONNECT", "21030001", controller.snapshot().error);
      }
    }
  }
}

void Impl::prune(TimePoint now) {
  if (closed.empty()) return;
  // The machine follows its owner's tabs: it is released when the owner's
  // last registered tab has gone. A refused or unauthenticated client (any
  // local web page can open the socket) or another user's tab never
  // releases it.
  bool owner_left = false;
  const bool resume_page_left = resume_entry_pending() && closed.count(checkpoint_client) != 0;
  std::set<std::string> scopes;
  for (const std::uint64_t client : closed) {
    if (mqtt) mqtt->detach(client);
    const auto found = sessions.find(client);
    if (found == sessions.end()) continue;
    if (found->second.authenticated) {
      scopes.insert(found->second.scope);
      const std::string& user = found->second.user_id;
      if (!user.empty() && (owner.empty() || user == owner)) owner_left = true;
    }
    sessions.erase(found);
  }
  closed.clear();
  if (owner_left && !owner.empty()) {
    for (const auto& [client, session] : sessions) {
      if (session.authenticated && session.user_id == owner) owner_left = false;
    }
  }

  if (owner_left && !screen_transfer && callbacks.connected()) leave_machine(now);
  // The resume of a page that left stops with it, as for an owner who left;
  // the owner's other pages learn that it ended.
  if (resume_page_left && !owner_left) resume_page_closed(now);

  forget_idle_credentials();

  for (const auto& scope : scopes) {
    bool held = false;
    for (const auto& [client, session] : sessions) {
      if (session.authenticated && session.scope == scope) {
        held = true;
        break;
      }
    }
    if (held) continue;
    const auto generation = generations.find(scope);
    if (assemblies.count(scope) || toolpath_input_reading(scope) ||
        (generation != generations.end() && generation->second.running)) {
      orphaned_scopes.emplace(scope, now);
    }
  }
}

void Impl::leave_machine(TimePoint now) {
  // Nobody is left to stop what moves for the owner, and another user
  // cannot take the machine while it is owned: it stops now. A job, an
  // unlock or a settings write is not cut short; the machine waits for it.
  if (work_outlives_owner()) {
    release_when_idle = true;
  } else {
    release_machine(now);
  }
}

void Impl::release_machine(TimePoint now) {
  release_when_idle = false;
  held_spindle_notice = false;
  stop_before_release(now, false);
  controller.disconnected("Browser disconnected", false);
  machine_controls.disconnected();
  callbacks.disconnect();
  machine_link_open = false;
  finish_cancel(false);
  owner.clear();
  connection_info.clear();
  commands.clear();
  pending_unlock.reset();
  for (auto& [client, session] : sessions) session.connect_pending = false;
  publish(api::response(
              "success", "DEVICE_STATUS_CHANGE", "21000006",
              nlohmann::json{{"isConnected", false}, {"state", "DISCONNECTED"}, {"status", "DISCONNECTED"}}),
          "");
}

void Impl::tick_abandoned_machine(TimePoint now) {
  if (!job_held() && !job_halted()) held_spindle_stopped = held_flood_stopped = held_mist_stopped = false;
  if (!release_when_idle) return;
  bool owner_returned = false;
  for (const auto& [client, session] : sessions) {
    if (session.authenticated && session.user_id == owner && !closed.count(client)) owner_returned = true;
  }
  if (owner.empty() || owner_returned || !callbacks.connected()) {
    release_when_idle = false;
    return;
  }
  if (screen_transfer) return;
  if (work_outlives_owner()) {
    stop_held_spindle(now);
    return;
  }
  release_machine(now);
}

void Impl::stop_held_spindle(TimePoint now) {
  if (job_held() && stop_spindle_in_hold(now)) held_spindle_notice = true;
}

void Impl::stop_halted_spindle(TimePoint now) {
  if (!job_halted()) return;
  stop_spindle_in_hold(now);
  const bool flood = stop_coolant_in_hold('F', held_flood_stopped, now);
  const bool mist = stop_coolant_in_hold('M', held_mist_stopped, now);
  if (flood || mist) {
    publish(api::response("event", "MACHINE_MESSAGE_INFO", "22050010",
                          nlohmann::json{{"message", kHaltedCoolantNotice}}),
            "");
  }
}

bool Impl::stop_coolant_in_hold(char output, bool& stopped, TimePoint now) {
  // GRBL toggles the coolant on these bytes in a hold too: one sent with the
  // coolant already off switches it on. Only a report asked for after the
  // latest toggle counts, and one byte goes out per hold.
  if (stopped || !controller.coolant_shown_on(output)) return false;
  const RealtimeCommand toggle = output == 'F' ? RealtimeCommand::flood_toggle : RealtimeCommand::mist_toggle;
  if (!controller.send_realtime(toggle, now)) return false;
  stopped = true;
  return true;
}

bool Impl::stop_spindle_in_hold(TimePoint now) {
  // The speed of the latest report decides, once it was asked for after the
  // latest toggle or cycle start took effect (spindle_turning): GRBL reports
  // 0 once the override holds the spindle off, and a toggle sent on an
  // older report may start a spindle the page's own toggle stopped. In
  // laser mode GRBL puts the laser out by itself in a hold and engages that
  // stop; the toggle would light the laser again at rest (a report still
  // showing it lit may precede the hold's end), so it goes out only with
  // the laser mode known off.
  if (held_spindle_stopped || !controller.laser_mode_known_off() || !controller.spindle_turning())
    return false;
  if (!controller.send_realtime(RealtimeCommand::spindle_stop, now)) return false;
  held_spindle_stopped = true;
  return true;
}

void Impl::tell_returning_owner(std::uint64_t client, const Session& session) {
  if (!held_spindle_notice || session.user_id != owner) return;
  held_spindle_notice = false;
  send(client, api::response("event", "MACHINE_MESSAGE_INFO", "22050010",
                             nlohmann::json{{"message", kHeldSpindleNotice}}));
}

void Impl::shutdown(TimePoint now) {
  if (stopped) return;
  stopped = true;
  if (mqtt) mqtt->shutdown();
  if (toolpath != nullptr) {
    for (const auto& [scope, generation] : generations) {
      if (generation.running) toolpath->cancel(generation.id);
    }
  }
  // The tabs hear how their job ended before they are closed; the machine
  // stops before the host closes the port.
  stop_before_release(now, end_running_job(now, "Driver shutting down"));
  for (const auto& [client, session] : sessions) {
    auth.cancel(client);
    try {
      outbound.close(client, 1008, "Driver shutting down");
    } catch (...) {
    }
    closed.insert(client);
  }
  prune(now);
}

}  // namespace plintera::driver
