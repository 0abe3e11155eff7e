// The gateway's machine step: it advances the machine controller, turns the
// drained machine events into browser events (status, command echo,
// messages), then runs the job, cancel, unlock, homing and operation phases. Also the
// payload builders those events share.
#include <chrono>
#include <string>

#include "checkpoint/checkpoint_service.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

// Caps the drain loop in machine_tick at 8 batches per tick, so a controller whose queue keeps
// refilling cannot hold the service loop; whatever is still queued is drained on a later tick.
constexpr int kMaxDrainPasses = 8;

// Wall-clock milliseconds since the Unix epoch, used for the timestamps sent to pages;
// executionTimeMs is measured with the loop's TimePoint instead.
std::int64_t unix_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ASCII-only test that does not depend on the locale; add_machine_code uses it to skip a prefix
// that follows a letter or digit, such as the "error:" inside "xerror:5".
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What may follow the digits of a GRBL code for the text to count as one.
bool code_tail(std::string_view rest) {
  // Nothing after the digits, or only spaces, tabs, CR, ')', '.' or ']', counts as a code:
  // "error:9" and "error:9)." both pass, while "error:12a" fails every rule below.
  if (rest.find_first_not_of(" \t\r).]") == std::string_view::npos) return true;
  // A tail of 2 to 4 bytes counts only if it opens with " [" (as in "ALARM:1 [x]") or equals this
  // one fixed byte sequence.
  if (rest.size() >= 2 && rest.size() <= 4) return rest.substr(0, 2) == " [" || rest == "\xE3\x80\x82";
  // A longer tail must open with " for " or " [", so "error:20 for G5" counts but "error:20 then"
  // does not.
  if (rest.size() >= 5) return rest.substr(0, 5) == " for " || rest.substr(0, 2) == " [";
  return false;
}

}  // namespace

// While a screen transfer holds the port, only the transfer is polled; the timestamps, checkpoint,
// controller and phases below are all skipped for that tick.
void Impl::machine_tick(TimePoint now) {
  if (screen_transfer) {
    poll_screen_transfer(now);
    return;
  }
  last_machine_tick = now;
  checkpoint_time = now;
  tick_checkpoint(now);
  // The controller is ticked only when it has a native side, but its queued events are drained
  // either way.
  if (controller.native() != nullptr) controller.tick(now);
  for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
    const std::vector<MachineEvent> events = controller.drain_events();
    if (events.empty()) break;
    for (const MachineEvent& event : events) machine_event(event, now);
  }
  // The phases run only after every drained event has been handled, so they see the state those
  // events left.
  track_job(now);
  stop_halted_spindle(now);
  track_cancel(now);
  tell_stored_lines_hold();
  update_unlock();
  update_home();
  publish_auxiliary();
}

void Impl::publish_owner(const nlohmann::json& message, bool skip_behind) {
  // An empty user id would reach everybody; a command echo without a known
  // owner belongs to nobody and is dropped.
  if (owner.empty()) return;
  publish(message, owner, skip_behind);
}

// machine_controls sees each event before anything is published, and home_event sees each event
// last whatever its kind; kinds not listed here reach only those two.
void Impl::machine_event(const MachineEvent& event, TimePoint now) {
  machine_controls.observe(event, now);
  const std::string& kind = event.kind;
  if (kind == "status") {
    // The empty user id sends the full status to every page.
    publish(api::response("event", "DEVICE_STATUS_CHANGE", "22050003", status_data()), "");
  } else if (kind == "tx") {
    Command command;
    command.id = ++command_counter;
    command.text = event.text;
    command.sent_at = now;
    command.sent_unix_ms = unix_milliseconds();
    // For "tx", event.value carries the line number; command_reply pairs a reply only when both
    // this number and the text match.
    command.line = event.value;
    // The echo queue only pairs replies with their lines; a link that stops
    // answering must not make it grow without end.
    if (commands.size() >= kMaxCommands) commands.pop_front();
    commands.push_back(command);
    // The echo goes out undone (done false, response null) to the owner only.
    publish_owner(api::response("success", "MACHINE_COMMAND_SENT", "22000001",
                                nlohmann::json{{"command", command_data(command, false, false, "")}}),
                  true);
  } else if (kind == "ack" || kind == "error-reply") {
    command_reply(event, now);
  } else if (kind == "fault") {
    nlohmann::json data{{"rawMessage", event.text}};
    add_machine_code(data, event.text);
    // The fault is tied to the job while it runs, or after it stopped with this exact text as its
    // error without completing or being cancelled.
    if (job && (job->running || (!job->completed && !job->cancel_requested && job->error == event.text))) {
      data["taskId"] = job->task_id;
    }
    publish(api::response("event", "MACHINE_MESSAGE_ERROR", "22050012", std::move(data)), "");
    // Lines sent before the fault will get no paired reply; any later reply takes the unmatched
    // branch in command_reply.
    commands.clear();
  } else if (kind == "unsolicited-reply") {
    nlohmann::json data{{"rawMessage", event.text}};
    add_machine_code(data, event.text);
    // An unsolicited reply is published only when it carries a recognisable code, such as
    // "error:9"; any other text is dropped.
    if (data.contains("machineCode")) {
      publish(api::response("event", "MACHINE_MESSAGE_ERROR", "22050012", std::move(data)), "");
    }
  } else if (kind == "message" || kind == "startup") {
    publish(api::response("event", "MACHINE_MESSAGE_INFO", "22050010",
                          nlohmann::json{{"rawMessage", event.text}}),
            "");
    if (kind == "startup") {
      commands.clear();
      cancel_restart_seen();
    }
  }
  home_event(event);
}

void Impl::command_reply(const MachineEvent& event, TimePoint now) {
  // A reply may arrive as "reply -> command": "ok -> G0 X1" gives reply "ok" and command "G0 X1";
  // without the arrow both views hold the whole text.
  const bool failed = event.kind == "error-reply";
  const std::string_view text = event.text;
  std::string_view reply = text;
  std::string_view command = text;
  if (const auto arrow = text.find(" -> "); arrow != std::string_view::npos) {
    reply = text.substr(0, arrow);
    command = text.substr(arrow + 4);
  }
  nlohmann::json data{{"rawMessage", std::string(reply)}};
  if (failed) {
    add_machine_code(data, reply);
    // Only a failed reply with a line number (value 0 or more) is tied to the job.
    if (job && event.value >= 0) data["taskId"] = job->task_id;
  }
  // Only the front of the queue is tried, since replies come back in the order lines were sent; a
  // mismatch yields a record with a null id and an execution time of 0.
  if (!commands.empty() && commands.front().text == command && commands.front().line == event.value) {
    const Command& front = commands.front();
    data["command"] = command_data(front, true, failed, reply);
    data["executionTimeMs"] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - front.sent_at).count() / 1'000'000;
    commands.pop_front();
  } else {
    data["command"] = nlohmann::json{{"id", nullptr},
                                     {"commandNumber", event.value},
                                     {"commandString", command},
                                     {"response", reply},
                                     {"ok", !failed},
                                     {"error", failed},
                                     {"done", true}};
    data["executionTimeMs"] = 0;
  }
  if (failed) {
    // Errors use the default skip_behind, while completions pass true like the send echo does.
    publish_owner(api::response("error", "MACHINE_COMMAND_ERROR", "22030001", std::move(data)));
  } else {
    publish_owner(api::response("success", "MACHINE_COMMAND_COMPLETE", "22000002", std::move(data)), true);
  }
}

nlohmann::json Impl::status_data() const {
  const MachineSnapshot& snapshot = controller.snapshot();
  std::string state = "DISCONNECTED";
  nlohmann::json tool_changing = nullptr;
  if (snapshot.status) {
    // The state is cut at its first ':' and upper-cased in ASCII, so "Hold:0" becomes "HOLD"; with
    // no status it stays "DISCONNECTED", and "state" and "status" always carry the same value.
    state = snapshot.status->state.substr(0, snapshot.status->state.find(':'));
    for (char& c : state) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (snapshot.status->tool_change) tool_changing = *snapshot.status->tool_change;
  }
  return nlohmann::json{{"state", state},
                        {"status", state},
                        {"positionData", position_data()},
                        {"eventType", nullptr},
                        {"triggerPin", nullptr},
                        {"toolChanging", tool_changing},
                        {"controls", control_availability()},
                        {"laserEnabled", machine_controls.laser_enabled()},
                        {"spindleEnabled", machine_controls.spindle_enabled()},
                        {"feedOverrideSupported", controller.feed_override_supported()},
                        {"spindleOverrideSupported", controller.spindle_override_supported()}};
}

nlohmann::json Impl::position_data() const {
  nlohmann::json data = nlohmann::json::object();
  if (const auto work = controller.work_position()) data["workPosition"] = position(work);
  if (const auto machine = controller.machine_position()) data["machinePosition"] = position(machine);
  return data;
}

nlohmann::json Impl::position(const std::optional<std::array<double, 3>>& value) {
  if (!value) return nullptr;
  return nlohmann::json{{"x", (*value)[0]}, {"y", (*value)[1]}, {"z", (*value)[2]}};
}

nlohmann::json Impl::command_data(const Command& command, bool done, bool error,
                                  std::string_view response) const {
  // "generated" is true for any line sent while no job is running; response and responseTimestamp
  // stay null and 0 until the command is done.
  nlohmann::json data{{"id", command.id},
                      {"commandString", command.text},
                      {"originalCommandString", command.text},
                      {"commandNumber", command.line},
                      {"sent", true},
                      {"ok", done && !error},
                      {"error", error},
                      {"done", done},
                      {"skipped", false},
                      {"generated", !(job && job->running)},
                      {"comment", nullptr},
                      {"response", done ? nlohmann::json(std::string(response)) : nlohmann::json(nullptr)},
                      {"sentTimestamp", command.sent_unix_ms},
                      {"responseTimestamp", done ? unix_milliseconds() : std::int64_t{0}}};
  return data;
}

void Impl::add_machine_code(nlohmann::json& object, std::string_view text) {
  std::string_view line = text;
  // Only the last line is examined, so "ok\nerror:9" yields "error:9".
  if (const auto feed = text.rfind('\n'); feed != std::string_view::npos) line = text.substr(feed + 1);
  struct Prefix {
    std::string_view text;
    bool alarm;
  };
  // The prefixes are tried in this order and the first that yields a code wins; both alarm
  // spellings become "ALARM:" and both error spellings become "error:", so "ERROR: 22" gives
  // "error:22".
  static constexpr Prefix kPrefixes[] = {
      {"ALARM:", true}, {"alarm:", true}, {"error:", false}, {"ERROR:", false}};
  for (const Prefix& prefix : kPrefixes) {
    const auto at = line.find(prefix.text);
    if (at == std::string_view::npos) continue;
    // Only the first occurrence of each prefix is checked; if a letter or digit comes right before
    // it, the next prefix is tried.
    if (at > 0 && ascii_alnum(line[at - 1])) continue;
    std::size_t cursor = at + prefix.text.size();
    while (cursor < line.size() && (line[cursor] == ' ' || line[cursor] == '\t')) ++cursor;
    // A prefix at the end of the line, or followed only by blanks, yields no code.
    if (cursor == line.size()) continue;
    const std::size_t digits_at = cursor;
    while (cursor < line.size() && line[cursor] >= '0' && line[cursor] <= '9') ++cursor;
    if (cursor == digits_at) continue;
    if (!code_tail(line.substr(cursor))) continue;
    object["machineCode"] = std::string(prefix.alarm ? "ALARM:" : "error:") +
                            std::string(line.substr(digits_at, cursor - digits_at));
    return;
  }
}

}  // namespace plintera::driver
