// A scripted controller behind CheckpointIo for the engine tests: it records
// every call, answers commands from a script, and plays a machine that
// reports its position in status reports. Single-threaded, like the engine.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/checkpoint_commands.h"
#include "checkpoint/checkpoint_service.h"

namespace plintera::driver::testing {

// Every member is public so tests set flags and the script between steps. The lambdas from io()
// and sink() capture this, so the controller must outlive the CheckpointIo and sink built from it.
struct FakeCheckpointController {
  // The reply to one command: lines before the final one, the final line
  // ("ok", "error:N"), or no answer at all.
  struct Answer {
    std::vector<std::string> lines;
    // A default Answer is a bare "ok". With final_line empty, finish_command clears pending
    // without filling replies, so the command never shows as finished and is not answered again.
    std::optional<std::string> final_line = std::string("ok");
  };

  CheckpointChannel channel;
  // Every begin call returns begin_result; with accept_send false, send returns false and records
  // nothing.
  bool begin_result = true;
  bool accept_send = true;
  std::vector<bool> begins;
  std::vector<std::string> sent;
  int channel_calls = 0;
  int polls = 0;
  int ends = 0;
  // Read when io() is called: when set, io.queue returns these lines; when unset, queue is left
  // empty.
  std::optional<std::vector<std::string>> queue_lines;
  std::map<std::string, Answer> script;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // The machine: work position and offset; "G0"/"G1" moves jump there.
  checkpoint::Xyz work{1, 2, -1};
  checkpoint::Xyz offset{10, 20, 30};
  bool report_idle = true;
  bool auto_answer = true;
  bool apply_commands = true;  // false: commands are acknowledged, nothing moves
  // Set by send and cleared by finish_command; answer_pending acts only while it is true.
  bool pending = false;

  FakeCheckpointController() {
    channel.active = true;
    channel.connected = true;
    channel.nothing_in_flight = true;
    // report raises the counter before storing, so the first status carries 101.
    channel.status_sequence = 100;
  }

  CheckpointIo io() {
    CheckpointIo io;
    io.begin = [this](bool during_job) {
      begins.push_back(during_job);
      return begin_result;
    };
    io.channel = [this] {
      ++channel_calls;
      return channel;
    };
    io.send = [this](const std::string& line) {
      if (!accept_send) return false;
      sent.push_back(line);
      // Clearing the last command's replies and flags here keeps the engine from reading them as
      // the answer to this line.
      channel.replies.clear();
      channel.command_finished = channel.command_failed = false;
      pending = true;
      return true;
    };
    io.poll_status = [this] { ++polls; };
    io.end = [this] { ++ends; };
    if (queue_lines) io.queue = [this] { return ProgramText::Of(*queue_lines); };
    return io;
  }

  CheckpointSink sink() {
    return [this](const std::string& kind, const nlohmann::json& payload) {
      events.emplace_back(kind, payload);
    };
  }

  void report(const std::string& line) {
    ++channel.status_sequence;
    channel.last_status = line;
    channel.statuses.push_back({channel.status_sequence, line});
    // Only the newest 64 statuses are kept; the 65th report drops the oldest.
    if (channel.statuses.size() > 64) channel.statuses.erase(channel.statuses.begin());
  }

  void report_position() {
    using checkpoint::fixed;
    // With the defaults, work 1,2,-1 and offset 10,20,30, the report gives MPos 11,22,29 and WCO
    // 10,20,30, as Idle unless report_idle is false.
    const checkpoint::Xyz m{work[0] + offset[0], work[1] + offset[1], work[2] + offset[2]};
    report(std::string(report_idle ? "<Idle" : "<Run") + "|MPos:" + fixed(m[0], 3) + "," + fixed(m[1], 3) +
           "," + fixed(m[2], 3) + "|FS:0,0|WCO:" + fixed(offset[0], 3) + "," + fixed(offset[1], 3) + "," +
           fixed(offset[2], 3) + ">");
  }

  void finish_command(const Answer& answer) {
    pending = false;
    if (!answer.final_line) return;
    channel.replies = answer.lines;
    channel.replies.push_back(*answer.final_line);
    channel.command_finished = true;
    // Any final line other than "ok", such as "error:9", marks the command failed as well as
    // finished.
    channel.command_failed = *answer.final_line != "ok";
  }

  // Answers the pending command from the script ("ok" when unscripted) and
  // applies the moves and offsets it makes.
  void answer_pending() {
    if (!pending || !auto_answer || sent.empty()) return;
    const std::string& command = sent.back();
    const auto scripted = script.find(command);
    // A command missing from the script gets a default Answer, a bare "ok".
    const Answer answer = scripted != script.end() ? scripted->second : Answer{};
    // Moves apply only on "ok" with apply_commands set, so a scripted error or a missing answer
    // leaves the machine where it was.
    if (answer.final_line == "ok" && apply_commands) apply(command);
    finish_command(answer);
  }

  void apply(const std::string& command) {
    const auto value = [&](char letter) -> std::optional<double> {
      // Looks for a space then the letter and parses the number after it, so a word counts only
      // after a space and only its first occurrence; std::stod throws when no number follows.
      const auto at = command.find(std::string(" ") + letter);
      if (at == std::string::npos) return std::nullopt;
      return std::stod(command.substr(at + 2));
    };
    // A prefix test that needs the trailing space: only "G0 ", "G1 " and "G92 " lines change
    // anything, and every other command is acknowledged with no move.
    if (command.rfind("G0 ", 0) == 0 || command.rfind("G1 ", 0) == 0) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        if (const auto v = value(static_cast<char>('X' + axis))) work[axis] = *v;
      }
    } else if (command.rfind("G92 ", 0) == 0) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto v = value(static_cast<char>('X' + axis));
        if (!v) continue;
        // G92 keeps the machine still and moves the offset: work X 1 with offset 10 is machine 11,
        // and "G92 X0" leaves work 0 with offset 11.
        const double machine = work[axis] + offset[axis];
        work[axis] = *v;
        offset[axis] = machine - work[axis];
      }
    }
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& [kind, payload] : events) out.push_back(kind);
    return out;
  }

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& [kind, payload] : events) {
      // at() throws when a progress event has no "phase".
      if (kind == "progress") out.push_back(payload.at("phase").get<std::string>());
    }
    return out;
  }
};

}  // namespace plintera::driver::testing
