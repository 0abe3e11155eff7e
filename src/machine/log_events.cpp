/*
 * Turns the controller's log rows into machine events and job state. apply_log_entries picks the
 * rows newer than the last read, checks for a gap in their sequence numbers and hands each row to
 * apply_log_row, which splits on the earliest direction marker. sent_line queues outgoing lines.
 * received_line pairs each "ok" or "error:" with the oldest queued line and moves the job state on
 * error replies, banners and fault texts. The state, emitter and checkpoint predicate belong to
 * the caller; nothing here persists between calls.
 */
#include "machine/log_events.h"

#include <algorithm>
#include <charconv>

#include "controller/i18n.h"

namespace plintera::driver {

namespace {

constexpr std::string_view kSentMarker = ">> ";
constexpr std::string_view kReceivedMarker = "<< ";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A reply takes the oldest waiting line out.
std::string take_oldest(LogRowState& state) {
  std::string command = std::move(state.sent_commands.front());
  state.sent_commands.pop_front();
  return command;
}

// The reply to an unlock ends the unlock; a reply other than "ok" is its error.
void unlock_reply(LogRowState& state, const std::string& command, std::string_view tail,
                  const std::string& message, bool after_operation) {
  // Only a "$X" reply counts, and only while an unlock is waiting and the entry came after the
  // mark; the flag is cleared on the first such reply, so a later "$X" reply sets no error.
  if (command != "$X" || !state.unlock_pending || !after_operation) return;
  state.unlock_pending = false;
  if (tail != "ok") state.error_text = message;
}

void sent_line(LogRowState& state, std::string command, std::int32_t line, const MachineEmitter& emit) {
  // Realtime bytes get no reply, so they never wait for one.
  if (command == "?" || command == "!" || command == "~") return;
  if (command == "Ctrl+X" || command == I18n::T("log.jog_cancel")) return;
  // The oldest is dropped before the push, so the queue never exceeds kMaxSentCommands: with 1,024
  // waiting, the 1,025th line pushes out the first.
  if (state.sent_commands.size() >= kMaxSentCommands) state.sent_commands.pop_front();
  state.sent_commands.push_back(command);
  emit("tx", command, line);
}

void received_line(LogRowState& state, const std::string& message, std::int32_t line,
                   const MachineEmitter& emit, bool after_operation,
                   const std::function<bool()>& checkpoint_active) {
  // A message can span several lines; only the text after its last newline decides whether it is a
  // reply, while the prefix checks below read the whole message.
  const auto feed = message.rfind('\n');
  const std::string_view tail =
      feed == std::string::npos ? std::string_view(message) : std::string_view(message).substr(feed + 1);
  // The controller drops its lines in flight with the link; no reply to them
  // comes over a new link, so none may be paired with them.
  const bool link_lost = translated_prefix(message, "log.serial_lost");
  const bool fault_text = starts_with(message, "ALARM:") ||
                          translated_prefix(message, "log.auto_paused_alarm") || link_lost ||
                          translated_prefix(message, "log.tool_change_failed");

  if (tail == "ok") {
    if (!state.sent_commands.empty()) {
      const std::string command = take_oldest(state);
      emit("ack", message + " -> " + command, line);
      unlock_reply(state, command, tail, message, after_operation);
    } else {
      emit("message", message, -1);
    }
  } else if (starts_with(tail, "error:")) {
    if (!state.sent_commands.empty()) {
      const std::string command = take_oldest(state);
      emit("error-reply", message + " -> " + command, line);
      unlock_reply(state, command, tail, message, after_operation);
    } else {
      emit(state.job_active ? "message" : "unsolicited-reply", message, -1);
    }
    // An error reply during a job fails it, unless the checkpoint capture
    // channel is collecting replies of its own.
    if (state.job_active && after_operation && !checkpoint_active()) {
      state.error_text = message;
      state.job_state = JobState::failed;
      state.job_active = false;
      emit("fault", message, -1);
    }
  } else if (message.empty() || starts_with(message, "<")) {
    emit("message", message, -1);
  } else if (starts_with(message, "Grbl") || starts_with(message, "GRBL")) {
    // The firmware restarted: nothing sent before will be answered.
    state.sent_commands.clear();
    if (state.job_active && after_operation) {
      state.job_state = JobState::stopped;
      state.job_active = false;
    }
    emit("startup", message, -1);
  } else if (!fault_text) {
    // A fault text is reported once, by the fault below.
    emit("message", message, -1);
  }

  if (link_lost) state.sent_commands.clear();
  // error_text is set only after the mark, so faults logged before the latest operation leave it
  // alone; the fault event is emitted either way.
  if (fault_text) {
    if (after_operation) {
      state.error_text = message;
      if (state.job_active) {
        state.job_state = JobState::failed;
        state.job_active = false;
      }
    }
    emit("fault", message, -1);
  }
}

}  // namespace

bool translated_prefix(const std::string& text, const char* key) {
  std::string_view prefix = I18n::T(key);
  // For a translation such as "Lost: %s" the prefix is "Lost: "; a text that begins with "%"
  // leaves an empty prefix, which never matches.
  prefix = prefix.substr(0, prefix.find('%'));
  return !prefix.empty() && starts_with(text, prefix);
}

void apply_log_row(LogRowState& state, const ControllerLogEntry& entry, const MachineEmitter& emit,
                   bool after_operation, const std::function<bool()>& checkpoint_active) {
  const auto sent = entry.text.find(kSentMarker);
  const auto received = entry.text.find(kReceivedMarker);
  if (sent == std::string::npos && received == std::string::npos) return;
  // When both markers occur, the earlier one names the direction: "<< a >> b" is the received line
  // "a >> b".
  if (sent != std::string::npos && (received == std::string::npos || sent < received)) {
    sent_line(state, entry.text.substr(sent + kSentMarker.size()), entry.line, emit);
  } else {
    received_line(state, entry.text.substr(received + kReceivedMarker.size()), entry.line, emit,
                  after_operation, checkpoint_active);
  }
}

void apply_log_entries(LogRowState& state, const std::vector<ControllerLogEntry>& entries,
                       std::uint64_t& seen_sequence, std::uint64_t operation_sequence,
                       const MachineEmitter& emit, const std::function<bool()>& checkpoint_active) {
  // upper_bound finds the first entry whose sequence is above seen_sequence; this relies on
  // entries being sorted by sequence.
  const auto first = std::upper_bound(
      entries.begin(), entries.end(), seen_sequence,
      [](std::uint64_t sequence, const ControllerLogEntry& entry) { return sequence < entry.sequence; });
  // Example: seen_sequence 10 and a first new entry of 13 means entries 11 and 12 were missed, so
  // the count is 13 - 10 - 1 = 2. With seen_sequence 0, a first entry of 1 is no gap.
  if (first != entries.end() && first->sequence > seen_sequence + 1) {
    state.sent_commands.clear();
    char count[24];
    const auto end = std::to_chars(count, count + sizeof count, first->sequence - seen_sequence - 1).ptr;
    emit("message",
         "Controller log overflowed: " + std::string(count, end) +
             " entries were not read; replies are no longer matched to earlier lines",
         -1);
  }
  for (auto entry = first; entry != entries.end(); ++entry) {
    apply_log_row(state, *entry, emit, operation_sequence == 0 || entry->sequence > operation_sequence,
                  checkpoint_active);
  }
  // Assigned only after the loop, so it moves only once every new entry has been applied.
  if (!entries.empty()) seen_sequence = entries.back().sequence;
}

}  // namespace plintera::driver
