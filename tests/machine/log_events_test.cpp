/*
 * Tests how apply_log_row and apply_log_entries turn controller log entries into emitted (kind,
 * text, value) events and changes to a LogRowState. Sent rows ("[time] >> text") wait in
 * sent_commands, and each received row whose last line is a reply pairs with the oldest waiting
 * line. The `after` flag, or a sequence mark when reading a whole log, decides whether a row may
 * change job state. The fixture records every emitter call and counts how often the
 * capture-channel callback is read. apply_log_entries also advances a read cursor and reports a
 * gap in sequence numbers.
 */
#include "machine/log_events.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace plintera::driver {
namespace {

// One recorded emitter call; the defaulted equality lets EXPECT_EQ compare whole event vectors.
struct Emitted {
  std::string kind;
  std::string text;
  std::int32_t value;
  bool operator==(const Emitted&) const = default;
};

// Lets gtest print a mismatched event as (kind, "text", value) instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Emitted& e) {
  return out << "(" << e.kind << ", \"" << e.text << "\", " << e.value << ")";
}

// Builds a sent row with the timestamp prefix and the ">>" marker; `line` becomes the value of the
// "tx" event, so -1 marks a line outside a program.
ControllerLogEntry sent(std::uint64_t sequence, const std::string& text, std::int32_t line = -1) {
  return {sequence, "[10:00:00] >> " + text, line};
}
// Builds a received row with the "<<" marker; received rows never carry a program line.
ControllerLogEntry received(std::uint64_t sequence, const std::string& text) {
  return {sequence, "[10:00:00] << " + text, -1};
}

class LogRows : public ::testing::Test {
 protected:
  // Applies one row; `after` defaults to true, which treats the row as past the mark. The callback
  // counts its reads so a test can prove the capture channel was never consulted.
  void row(const ControllerLogEntry& entry, bool after = true) {
    apply_log_row(state, entry, emit, after, [this] {
      ++channel_reads;
      return channel_active;
    });
  }
  // Reads a whole log from the cursor `seen`. In ReadTakesNewEntriesAndHonoursTheMark, a mark of 3
  // leaves entry 3 without job changes while entry 4 fails the job.
  void read(const std::vector<ControllerLogEntry>& entries, std::uint64_t mark = 0) {
    apply_log_entries(state, entries, seen, mark, emit, [this] { return channel_active; });
  }
  // Puts the state in the shape of a started job, which the fault and banner paths check before
  // failing or stopping it.
  void running_job() {
    state.job_active = true;
    state.job_state = JobState::running;
  }

  LogRowState state;
  std::vector<Emitted> events;
  // Records each call so tests can compare the full event sequence;
  // EmitterFailurePassesThroughKeepingEarlierChanges swaps it for one that throws.
  MachineEmitter emit = [this](std::string_view kind, std::string_view text, std::int32_t value) {
    events.push_back({std::string(kind), std::string(text), value});
  };
  // Value the capture-channel callback returns; only rows after the mark read it.
  bool channel_active = false;
  int channel_reads = 0;
  std::uint64_t seen = 0;
};

// Realtime bytes and their named forms emit nothing and never wait for a reply, so the later "ok"
// pairs with "$H" and not with "?".
TEST_F(LogRows, RealtimeBytesNeitherEmitNorWait) {
  for (const char* text : {"?", "!", "~", "Ctrl+X", "Jog cancel"}) row(sent(1, text));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(state.sent_commands.empty());
  row(sent(2, "$H"));
  row(received(3, "ok"));
  // An ack's text is the reply, " -> ", and the command it answers.
  EXPECT_EQ(events, (std::vector<Emitted>{{"tx", "$H", -1}, {"ack", "ok -> $H", -1}}));
}

// Replies are matched first in, first out: the three "ok" rows answer the three sent lines in the
// order they were sent.
TEST_F(LogRows, RepliesPairWithLinesInOrder) {
  row(sent(1, "G1 X1", 7));
  row(sent(2, "G1 X2", 8));
  row(sent(3, ""));  // an empty line waits like any other
  row(received(4, "ok"));
  row(received(5, "ok"));
  row(received(6, "ok"));
  EXPECT_EQ(events, (std::vector<Emitted>{{"tx", "G1 X1", 7},
                                          {"tx", "G1 X2", 8},
                                          {"tx", "", -1},
                                          {"ack", "ok -> G1 X1", -1},
                                          {"ack", "ok -> G1 X2", -1},
                                          {"ack", "ok -> ", -1}}));
}

// A multi-line reply arrives as one received row; its final "ok" makes the whole text an ack
// naming "$I".
TEST_F(LogRows, MultiLineReplyNamesItsCommand) {
  row(sent(1, "$I"));
  row(received(2, "[VER:1.1h.20190825:]\n[OPT:V,15,128]\nok"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (Emitted{"ack", "[VER:1.1h.20190825:]\n[OPT:V,15,128]\nok -> $I", -1}));
  events.clear();
  // Only the last line decides: "ok" inside a longer text is not a reply.
  row(received(3, "ok\nsomething"));
  EXPECT_EQ(events, (std::vector<Emitted>{{"message", "ok\nsomething", -1}}));
}

// With nothing waiting, "ok" is only a message and an error is an "unsolicited-reply". During a
// running job the same error is emitted as a message and then a fault, fails the job and records
// its text.
TEST_F(LogRows, RepliesWithNothingWaiting) {
  row(received(1, "ok"));
  row(received(2, "error:20"));
  EXPECT_EQ(events, (std::vector<Emitted>{{"message", "ok", -1}, {"unsolicited-reply", "error:20", -1}}));
  events.clear();
  running_job();
  row(received(3, "error:20"));
  EXPECT_EQ(events, (std::vector<Emitted>{{"message", "error:20", -1}, {"fault", "error:20", -1}}));
  EXPECT_EQ(state.job_state, JobState::failed);
  EXPECT_FALSE(state.job_active);
  EXPECT_EQ(state.error_text, "error:20");
}

// An error reply during a job emits "error-reply" and then "fault" and fails the job. When the
// capture channel reports active, only the "error-reply" is emitted and the job keeps running with
// no error text.
TEST_F(LogRows, ErrorReplyDuringJobFailsUnlessCaptureChannelActive) {
  running_job();
  row(sent(1, "G1 X9", 3));
  row(received(2, "error:33"));
  EXPECT_EQ(events,
            (std::vector<Emitted>{
                {"tx", "G1 X9", 3}, {"error-reply", "error:33 -> G1 X9", -1}, {"fault", "error:33", -1}}));
  EXPECT_EQ(state.job_state, JobState::failed);

  events.clear();
  // Resets the state so no line is left waiting from the first half.
  state = LogRowState{};
  running_job();
  channel_active = true;
  row(sent(3, "G1 X9", 3));
  row(received(4, "error:33"));
  EXPECT_EQ(events, (std::vector<Emitted>{{"tx", "G1 X9", 3}, {"error-reply", "error:33 -> G1 X9", -1}}));
  EXPECT_EQ(state.job_state, JobState::running);
  EXPECT_TRUE(state.job_active);
  EXPECT_TRUE(state.error_text.empty());
}

// Before the mark the error still pairs with its line, but the job stays running and the capture
// channel is never read (0 reads).
TEST_F(LogRows, ErrorReplyBeforeTheMarkChangesNoJobState) {
  running_job();
  row(sent(1, "G1 X9"), false);
  row(received(2, "error:33"), false);
  EXPECT_EQ(events.back(), (Emitted{"error-reply", "error:33 -> G1 X9", -1}));
  EXPECT_EQ(state.job_state, JobState::running);
  EXPECT_EQ(channel_reads, 0);
}

// Each case starts with one waiting line so the test can see which texts clear the queue. "Grbl"
// and "GRBL" count as a start-up banner and lowercase "grbl" does not. Fault texts emit only the
// fault event, not a message as well.
TEST_F(LogRows, ReceivedLinesThatAreNoReplies) {
  struct Case {
    std::string message;
    std::vector<Emitted> expected;
  };
  const Case cases[] = {
      {"", {{"message", "", -1}}},
      {"<Idle|MPos:0.000,0.000,0.000|FS:0,0>", {{"message", "<Idle|MPos:0.000,0.000,0.000|FS:0,0>", -1}}},
      {"Grbl 1.1h ['$' for help]", {{"startup", "Grbl 1.1h ['$' for help]", -1}}},
      {"GRBL 1.1f", {{"startup", "GRBL 1.1f", -1}}},
      {"grbl 1.1h", {{"message", "grbl 1.1h", -1}}},
      {"[MSG:Caution: Unlocked]", {{"message", "[MSG:Caution: Unlocked]", -1}}},
      // A fault text is reported once, as the fault.
      {"ALARM:1", {{"fault", "ALARM:1", -1}}},
      {"Serial connection lost: read failed", {{"fault", "Serial connection lost: read failed", -1}}},
      {"Auto-paused: Machine is in ALARM state.", {{"fault", "Auto-paused: Machine is in ALARM state.", -1}}},
      {"Tool change failed; job stopped. Check the machine and reset: timeout",
       {{"fault", "Tool change failed; job stopped. Check the machine and reset: timeout", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    events.clear();
    state = LogRowState{};
    state.sent_commands.push_back("G0 X1");
    row(received(1, c.message));
    EXPECT_EQ(events, c.expected);
    // A banner and a lost link both forget the lines waiting for a reply.
    const bool forgets =
        c.expected.front().kind == "startup" || c.message.rfind("Serial connection lost: ", 0) == 0;
    EXPECT_EQ(state.sent_commands.size(), forgets ? 0u : 1u);
  }
}

// A fault before the mark is still emitted but leaves the job running and the error text empty.
// After the mark it fails the job and takes the text.
TEST_F(LogRows, FaultTextsAfterAndBeforeTheMark) {
  running_job();
  row(received(1, "ALARM:2"), false);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(state.job_state, JobState::running);
  EXPECT_TRUE(state.error_text.empty());
  row(received(2, "ALARM:2"));
  EXPECT_EQ(state.job_state, JobState::failed);
  EXPECT_FALSE(state.job_active);
  EXPECT_EQ(state.error_text, "ALARM:2");
  // Without a job the error text is still taken.
  state = LogRowState{};
  row(received(3, "Serial connection lost: gone"));
  EXPECT_EQ(state.job_state, JobState::idle);
  EXPECT_EQ(state.error_text, "Serial connection lost: gone");
}

// A reply that ends in "ok" but holds an alarm line gives the ack for "$H" first and then a fault
// carrying the whole text.
TEST_F(LogRows, MultiLineReplyWithAlarmGivesAckThenFault) {
  row(sent(1, "$H"));
  row(received(2, "ALARM:9\nok"));
  EXPECT_EQ(events, (std::vector<Emitted>{
                        {"tx", "$H", -1}, {"ack", "ALARM:9\nok -> $H", -1}, {"fault", "ALARM:9\nok", -1}}));
}

// A banner clears the waiting lines even before the mark, but moves a running job to stopped (not
// failed) only after it.
TEST_F(LogRows, BannerStopsAJobOnlyAfterTheMark) {
  running_job();
  row(sent(1, "G1 X1", 0));
  row(received(2, "Grbl 1.1h ['$' for help]"), false);
  EXPECT_TRUE(state.sent_commands.empty());
  EXPECT_EQ(state.job_state, JobState::running);
  row(received(3, "Grbl 1.1h ['$' for help]"));
  EXPECT_EQ(state.job_state, JobState::stopped);
  EXPECT_FALSE(state.job_active);
}

// Each case sends "$X" while an unlock is pending. After the mark, "ok" clears the pending flag
// and keeps the old error text, while "error:9" clears it and replaces the text. Before the mark,
// neither changes.
TEST_F(LogRows, UnlockReplies) {
  struct Case {
    std::string reply;
    bool after;
    bool pending_after;
    std::string error;
  };
  const Case cases[] = {
      {"ok", true, false, "kept"},
      {"error:9", true, false, "error:9"},
      {"ok", false, true, "kept"},
      {"error:9", false, true, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + (c.after ? " after" : " before"));
    state = LogRowState{};
    state.unlock_pending = true;
    state.error_text = "kept";
    row(sent(1, "$X"), c.after);
    row(received(2, c.reply), c.after);
    EXPECT_EQ(state.unlock_pending, c.pending_after);
    EXPECT_EQ(state.error_text, c.error);
  }
  // A reply to another line leaves the unlock pending.
  state = LogRowState{};
  state.unlock_pending = true;
  row(sent(1, "$H"));
  row(received(2, "ok"));
  EXPECT_TRUE(state.unlock_pending);
}

// The marker right after the timestamp sets the direction, and the rest of the text, arrows
// included, is kept as is; a row with no marker emits nothing.
TEST_F(LogRows, MarkersDecideTheDirection) {
  row({1, "[10:00:00] << reply >> with arrow", -1});
  row({2, "no marker at all", -1});
  row({3, "[10:00:00] >> G0 << X", -1});
  EXPECT_EQ(events, (std::vector<Emitted>{{"message", "reply >> with arrow", -1}, {"tx", "G0 << X", -1}}));
}

// The waiting queue holds at most kMaxSentCommands lines and drops the oldest: after
// kMaxSentCommands + 5 sends, "G0 X0" to "G0 X4" are gone and "G0 X5" is first.
TEST_F(LogRows, WaitingLinesAreBounded) {
  for (std::uint64_t i = 0; i < kMaxSentCommands + 5; ++i) row(sent(i + 1, "G0 X" + std::to_string(i)));
  EXPECT_EQ(state.sent_commands.size(), kMaxSentCommands);
  EXPECT_EQ(state.sent_commands.front(), "G0 X5");
}

// With seen = 1, entry 1 ("$H") is skipped, so the "ok" of entry 2 finds nothing waiting and is
// only a message. The cursor ends at the highest sequence read, 4. Rereading the same log emits
// nothing, and an empty read leaves the cursor unchanged.
TEST_F(LogRows, ReadTakesNewEntriesAndHonoursTheMark) {
  std::vector<ControllerLogEntry> log = {sent(1, "$H"), received(2, "ok"), received(3, "ALARM:1"),
                                         received(4, "ALARM:2")};
  seen = 1;
  running_job();
  read(log, 3);
  EXPECT_EQ(seen, 4u);
  // Entry 1 was read before; 2 acks nothing; 3 is before the mark; 4 fails the job.
  EXPECT_EQ(events, (std::vector<Emitted>{
                        {"message", "ok", -1}, {"fault", "ALARM:1", -1}, {"fault", "ALARM:2", -1}}));
  EXPECT_EQ(state.error_text, "ALARM:2");
  events.clear();
  read(log);
  EXPECT_TRUE(events.empty());
  read({});
  EXPECT_EQ(seen, 4u);
}

// After entries 1 and 2, the next sequence 1503 means 1503 - 2 - 1 = 1500 entries were missed. The
// overflow message comes first and the waiting lines are dropped, so only the later "G1 X3" gets
// an ack.
TEST_F(LogRows, SequenceGapForgetsWaitingLines) {
  read({sent(1, "G1 X1"), sent(2, "G1 X2")});
  events.clear();
  // Entries 3 to 1,502 dropped out of the controller's log unread; the "ok"
  // of 1,503 must not be taken for a reply to "G1 X1".
  read({received(1503, "ok"), sent(1504, "G1 X3"), received(1505, "ok")});
  EXPECT_EQ(events,
            (std::vector<Emitted>{
                {"message",
                 "Controller log overflowed: 1500 entries were not read; replies are no longer matched to "
                 "earlier lines",
                 -1},
                {"message", "ok", -1},
                {"tx", "G1 X3", -1},
                {"ack", "ok -> G1 X3", -1}}));
  EXPECT_EQ(seen, 1505u);
}

// The emitter throws on "fault", and the exception reaches the caller. The job was already marked
// failed before the fault was emitted, and that change stays.
TEST_F(LogRows, EmitterFailurePassesThroughKeepingEarlierChanges) {
  emit = [this](std::string_view kind, std::string_view, std::int32_t) {
    if (kind == "fault") throw std::runtime_error("observer");
    events.push_back({std::string(kind), "", 0});
  };
  running_job();
  EXPECT_THROW(row(received(1, "ALARM:1")), std::runtime_error);
  EXPECT_EQ(state.job_state, JobState::failed);
}

// The text must match the key's text up to its placeholder, case included; a text that stops
// before the placeholder fails.
TEST(TranslatedPrefix, ComparesUpToThePlaceholder) {
  EXPECT_TRUE(translated_prefix("Cannot start: machine is Alarm, not Idle.", "log.start_not_idle"));
  EXPECT_FALSE(translated_prefix("Cannot start: machine", "log.start_not_idle"));
  EXPECT_TRUE(translated_prefix("Cannot start: no G-code loaded.", "log.start_no_gcode"));
  EXPECT_FALSE(translated_prefix("cannot start: no G-code loaded.", "log.start_no_gcode"));
}

}  // namespace
}  // namespace plintera::driver
