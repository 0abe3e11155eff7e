// The console: commands against a fake machine, the line editor and the
// per-pass key reading.
#include "cli/console.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "cli/cli_fixture.h"
#include "platform/console.h"

namespace plintera::driver {
namespace {

using testing::refusal;

// Records every call as text; `accept` answers the facade's operations.
class FakeMachine final : public ConsoleMachine {
 public:
  // Every recorded facade call returns accept, so setting it false makes dispatch_console meet a
  // refusal from each operation.
  bool accept = true;
  // active() returns this value; dispatch consults it when the controller refuses stop.
  bool is_active = false;
  std::vector<std::string> calls;

  bool active() const override { return is_active; }
  // stop_job returns nothing, so it records without consulting accept.
  void stop_job(TimePoint) override { calls.push_back("stop_job"); }
  bool realtime(unsigned char byte, TimePoint) override {
    return record("realtime " + std::string(1, char(byte)));
  }
  bool home(TimePoint) override { return record("home"); }
  bool unlock(TimePoint) override { return record("unlock"); }
  bool set_spindle(bool on, std::int32_t rpm, TimePoint) override {
    return record("spindle " + std::to_string(on) + " " + std::to_string(rpm));
  }
  bool jog(float x, float y, float z, std::int32_t feed, TimePoint) override {
    std::ostringstream text;
    text << "jog " << x << " " << y << " " << z << " " << feed;
    return record(text.str());
  }
  bool jog_cancel() override { return record("jog_cancel"); }
  bool pause() override { return record("pause"); }
  bool resume(TimePoint) override { return record("resume"); }
  bool stop(TimePoint) override { return record("stop"); }
  bool soft_reset(TimePoint) override { return record("soft_reset"); }
  bool load_program_file(const std::filesystem::path& path) override {
    return record("load [" + path.string() + "]");
  }
  bool start(TimePoint) override { return record("start"); }
  bool mdi(std::string_view line, TimePoint) override { return record("mdi [" + std::string(line) + "]"); }
  // The probe, scan and checkpoint operations always throw std::logic_error, and the tests expect
  // that message back as the console's refusal. scan_level, execute_to_checkpoint and
  // capture_checkpoint first record what the console parsed, so a test can check the arguments
  // before the throw.
  void deploy_probe(TimePoint) override {
    throw std::logic_error("Probe deployment is not an original nano controller operation");
  }
  void retract_probe(TimePoint) override {
    throw std::logic_error("Probe retraction is not an original nano controller operation");
  }
  void scan_level(const LevelScanPlan& plan, TimePoint) override {
    calls.push_back("scan " + std::to_string(plan.rows) + "x" + std::to_string(plan.columns) +
                    (plan.first_contact_zero ? " first" : ""));
    throw std::logic_error("Level scanning is not an original nano controller operation");
  }
  void execute_to_checkpoint(const std::vector<std::string>& lines, std::uint64_t next, TimePoint) override {
    calls.push_back("checkpoint-run " + std::to_string(lines.size()) + " " + std::to_string(next));
    throw std::logic_error("Checkpoint streaming is not an original nano controller operation");
  }
  void capture_checkpoint(const std::string& device, std::optional<std::int32_t> tool, TimePoint) override {
    calls.push_back("capture " + device + " " + (tool ? std::to_string(*tool) : "-"));
    throw std::logic_error("Checkpoint capture is not an original nano controller operation");
  }
  void resume_checkpoint(const Checkpoint&, const std::vector<std::string>&, const std::string&, double,
                         std::int32_t, TimePoint) override {
    throw std::logic_error("Checkpoint resume is not an original nano controller operation");
  }

 private:
  bool record(std::string call) {
    calls.push_back(std::move(call));
    return accept;
  }
};

// Fixture state lasts across run calls within one test. run clears only the call log, so each test
// resets owned, accept and print_status itself.
class Dispatch : public testing::ScratchFolder {
 protected:
  // The refusal message ("" when accepted) and the calls it made.
  std::string run(const std::string& line) {
    machine.calls.clear();
    // refusal catches any std::exception, so when dispatch throws, result keeps the value from the
    // previous line.
    return refusal([&] { result = dispatch_console(line, machine, print_status, owned, out); });
  }

  FakeMachine machine;
  bool print_status = false;
  bool owned = false;
  bool result = true;
  std::ostringstream out;
};

TEST_F(Dispatch, AcceptedCommands) {
  struct Case {
    std::string line;
    std::vector<std::string> calls;
    bool owned;
  };
  // owned is the expected ownership flag after the line. Homing, unlock, spindle, jog, run and
  // command set it; jog-cancel, pause and resume leave it false. The text after "command" keeps
  // its leading blank, and "run" takes the rest of the line as one path.
  const std::vector<Case> cases = {
      {"home", {"home"}, true},
      {"  unlock  ", {"unlock"}, true},
      {"spindle-off", {"spindle 0 0"}, true},
      {"spindle 1000", {"spindle 1 1000"}, true},
      {"spindle 2147483647", {"spindle 1 2147483647"}, true},
      {"jog x 1 200", {"jog 1 0 0 200"}, true},
      {"jog Z -0.5 50", {"jog 0 0 -0.5 50"}, true},
      {"jog-cancel", {"jog_cancel"}, false},
      {"pause", {"pause"}, false},
      {"resume", {"resume"}, false},
      {"run  \"/tmp/my job.gcode\"\t", {"load [/tmp/my job.gcode]", "start"}, true},
      {"run 'a.gcode'", {"load [a.gcode]", "start"}, true},
      {"run a b.gcode", {"load [a b.gcode]", "start"}, true},
      {"command G0 X1", {"mdi [ G0 X1]"}, true},
      {"command", {"mdi []"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    owned = false;
    EXPECT_EQ(run(c.line), "");
    EXPECT_TRUE(result);
    EXPECT_EQ(machine.calls, c.calls);
    EXPECT_EQ(owned, c.owned);
  }
  // Stop and reset clear ownership; a blank line does nothing.
  for (const char* line : {"stop", "reset", "", "   "}) {
    SCOPED_TRACE(line);
    owned = true;
    EXPECT_EQ(run(line), "");
    EXPECT_TRUE(result);
    // stop and reset clear the ownership set just before. The two blank lines leave it true.
    EXPECT_EQ(owned, std::string_view(line).find_first_not_of(' ') != std::string_view::npos ? false : true);
  }
  // status sets print_status and sends the realtime byte '?'.
  EXPECT_EQ(run("status"), "");
  EXPECT_TRUE(print_status);
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"realtime ?"}));
  EXPECT_EQ(run("help"), "");
  EXPECT_EQ(out.str(), console_help());
  // quit and exit return false through result, which ends the console loop.
  EXPECT_EQ(run("quit"), "");
  EXPECT_FALSE(result);
  EXPECT_EQ(run("exit"), "");
  EXPECT_FALSE(result);
}

TEST_F(Dispatch, StopFallsBackToTheControllerWhileActive) {
  // The controller refuses stop while a job is active, so dispatch falls back to stop_job and
  // still drops ownership. When the machine is inactive, the refusal comes back as a message and
  // ownership stays.
  machine.accept = false;
  machine.is_active = true;
  owned = true;
  EXPECT_EQ(run("stop"), "");
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"stop", "stop_job"}));
  EXPECT_FALSE(owned);
  machine.is_active = false;
  owned = true;
  EXPECT_EQ(run("stop"), "Machine control is unavailable in the current state");
  EXPECT_TRUE(owned);
}

TEST_F(Dispatch, RefusedCommands) {
  // Each malformed line is refused while its arguments are parsed, before ownership is taken, so
  // owned must stay false.
  const std::string jog = "Use jog <X|Y|Z> <nonzero mm> <positive integer mm/min>";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"help extra", "Unexpected extra console argument"},
      {"HOME", "Unknown console command; type help"},
      {"jog X 0 200", jog},
      {"jog X 1 0", jog},
      {"jog XY 1 200", jog},
      {"jog X inf 200", jog},
      {"jog X 1", jog},
      {"jog A 1 200", jog},
      {"jog X 1 2.5", "Unexpected extra console argument"},
      {"spindle", "spindle requires an RPM value"},
      {"spindle 0", "Use spindle-off for zero RPM"},
      {"spindle 3000000000", "Spindle RPM exceeds the supported range"},
      {"spindle -5", "Spindle RPM must be an unsigned integer"},
      {"spindle 5 6", "Unexpected extra console argument"},
      {"run ''", "A G-code file path is required"},
      {"run   ", "A G-code file path is required"},
      {"quit now", "Unexpected extra console argument"},
      // Probing is always refused: the console never asks for its arguments.
      {"probe", "Probing is not an original nano controller operation"},
      {"probe 1 2 3 4", "Probing is not an original nano controller operation"},
      {"probe 1 2 3 4 5 second", "Probing is not an original nano controller operation"},
      {"probe 1 2 3 4 5 first extra", "Probing is not an original nano controller operation"},
      {"probe 1 2 3 4 5", "Probing is not an original nano controller operation"},
      {"probe 1 2 3 4 5 first", "Probing is not an original nano controller operation"},
      {"probe-deploy", "Probe deployment is not an original nano controller operation"},
      {"probe-retract x", "Unexpected extra console argument"},
      {"probe-retract", "Probe retraction is not an original nano controller operation"},
      {"scan-level 2 2 0 0 10 10 5 100",
       "Use scan-level rows cols xmin ymin xstep ystep depth feed safe output-map [first]"},
      {"scan-level 101 100 0 0 10 10 5 100 5 m.map",
       "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe "
       "height"},
      {"scan-level 2 2 0 0 10 10 5 100 5 /nonexistent/m.map",
       "Map output must name a file in an existing directory"},
      {"checkpoint-save out.txt", "Use checkpoint-save file device-id [confirmed-tool]"},
      {"checkpoint-save out.txt dev 7", "Confirmed tool must be a firmware tool number from 0 to 6"},
      {"checkpoint-save out.txt dev x", "Confirmed tool must be an unsigned integer"},
      {"resume-checkpoint a b dev 5 1 yes",
       "Use resume-checkpoint checkpoint-file original-file device-id safe-z tool reference-confirmed"},
      {"resume-checkpoint a b dev z 1 reference-confirmed", "Safe restoration Z must be a finite number"},
      {"resume-checkpoint a b dev 5 9 reference-confirmed",
       "Confirmed tool must be a firmware tool number from 0 to 6"},
      {"run-to-checkpoint job.gcode", "Use run-to-checkpoint file next-line"},
      {"run-to-checkpoint job.gcode -1", "Checkpoint next line must be an unsigned integer"},
  };
  // Structured bindings pair each line with the exact message refusal must return.
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    owned = false;
    EXPECT_EQ(run(line), message);
    EXPECT_FALSE(owned);
  }
  // From here the arguments parse but the machine refuses. Each command raises std::logic_error
  // with its own message and leaves ownership unset.
  machine.accept = false;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"home", "Machine control is unavailable in the current state"},
      {"spindle 100", "Spindle control is unavailable in the current state"},
      {"jog y 1 100", "Jog is unavailable in the current machine state"},
      {"jog-cancel", "Jog cancellation requires a connected controller"},
      {"pause", "The current operation cannot be paused"},
      {"resume", "Resume is unavailable in the current machine state"},
      {"run a.gcode", "Program cannot start in the current machine state"},
      {"command $X", "Manual command is unavailable in the current machine state"},
      {"reset", "Machine control is unavailable in the current state"},
  };
  for (const auto& [line, message] : refused) {
    SCOPED_TRACE(line);
    owned = false;
    EXPECT_EQ(refusal<std::logic_error>([&] { dispatch_console(line, machine, print_status, owned, out); }),
              message);
    EXPECT_FALSE(owned);
  }
  // "status" sets the flag before its request is refused.
  print_status = false;
  // A refused status request raises std::runtime_error instead, and print_status is already set by
  // then.
  EXPECT_EQ(
      refusal<std::runtime_error>([&] { dispatch_console("status", machine, print_status, owned, out); }),
      "Unable to request machine status");
  EXPECT_TRUE(print_status);
}

TEST_F(Dispatch, ExtensionCommandsCheckTheirFilesBeforeTheRefusal) {
  // The job has four lines, one of them a comment, so 3 are executable. next-line must lie
  // strictly between 0 and 3: 0 and 3 are refused, and 2 reaches the machine as "checkpoint-run 3
  // 2".
  write(folder_ / "job.gcode", "G0 X1\nG1 X2\n(comment)\nG1 X3\n");
  const std::string job = (folder_ / "job.gcode").string();
  EXPECT_EQ(run("run-to-checkpoint " + job + " 0"),
            "Checkpoint next-line must be greater than zero and less than the executable line count");
  EXPECT_EQ(run("run-to-checkpoint " + job + " 3"),
            "Checkpoint next-line must be greater than zero and less than the executable line count");
  EXPECT_EQ(run("run-to-checkpoint \"" + job + "\" 2"),
            "Checkpoint streaming is not an original nano controller operation");
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"checkpoint-run 3 2"}));
  // An unreadable file is reported before the machine is called.
  EXPECT_EQ(run("run-to-checkpoint missing.gcode 1"), "Unable to open G-code file: missing.gcode");

  // A quoted path keeps its blanks; a backslash takes the next character.
  std::filesystem::create_directory(folder_ / "my maps");
  // The line carries a quoted path with a blank and a doubled backslash. The call reaches
  // scan_level with 2 rows, 3 columns and the first flag, so the path and the folder check were
  // accepted.
  const std::string quoted = "\"" + (folder_ / "my maps").string() + "/a\\\\b.map\"";
  EXPECT_EQ(run("scan-level 2 3 0 0 10 10 5 100 5 " + quoted + " first"),
            "Level scanning is not an original nano controller operation");
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"scan 2x3 first"}));

  EXPECT_EQ(run("checkpoint-save " + (folder_ / "cp.txt").string() + " dev 6"),
            "Checkpoint capture is not an original nano controller operation");
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"capture dev 6"}));
  // Without a tool argument the optional is empty, and the fake records "-".
  EXPECT_EQ(run("checkpoint-save " + (folder_ / "cp.txt").string() + " dev"),
            "Checkpoint capture is not an original nano controller operation");
  EXPECT_EQ(machine.calls, (std::vector<std::string>{"capture dev -"}));

  // A checkpoint file that does not exist is refused with a message beginning "Cannot", and no
  // machine call is made.
  EXPECT_EQ(
      run("resume-checkpoint " + (folder_ / "none.txt").string() + " " + job + " dev 5 1 reference-confirmed")
          .substr(0, 6),
      "Cannot");
  EXPECT_TRUE(machine.calls.empty());
}

// Feeds bytes and collects the echo.
struct Typed {
  std::string echo;
  std::vector<LineEditor::Key> keys;
};
// Feeds one byte at a time, as a terminal delivers them. Bytes that yield Key::none add only echo.
Typed type(LineEditor& editor, const std::string& bytes) {
  Typed typed;
  for (const char byte : bytes) {
    const auto key = editor.feed(static_cast<unsigned char>(byte), typed.echo);
    if (key != LineEditor::Key::none) typed.keys.push_back(key);
  }
  return typed;
}

TEST(LineEditor, EditsEchoesAndSubmits) {
  struct Case {
    std::string bytes;
    std::string echo;
    std::string line;
  };
  // echo is what the terminal shows, and line is what take_line returns. An erase is echoed as
  // backspace, blank, backspace. Bytes that do not form a valid sequence stay in the line without
  // echo, and an erase over them echoes nothing.
  const std::vector<Case> cases = {
      {"home", "home", "home"},
      {"hx\bome", "hx\b \bome", "home"},
      {"hx\x7fome", "hx\b \bome", "home"},
      {"\b\x7f"
       "a",
       "a", "a"},                                       // Backspace on an empty line does nothing
      {"\xC3\xA9t\xC3", "\xC3\xA9t", "\xC3\xA9t\xC3"},  // a sequence is echoed once, when whole
      {"\xF0\x9F\x98\x80\x7f"
       "a",
       "\xF0\x9F\x98\x80\b \ba", "a"},             // one erase for a 4-byte character
      {"a\x1b[A\x1b[1;5Cb\x1bOPc", "abc", "abc"},  // arrows, Ctrl-arrows and F1 dropped whole
      {"a\x1bxb", "axb", "axb"},                   // a lone ESC is dropped
      {"a\tb\x01"
       "c",
       "abc", "abc"},  // other control bytes dropped
      {"a\xFF\xC0\xAF"
       "b",
       "ab",
       "a\xFF\xC0\xAF"
       "b"},  // bad bytes kept unechoed
      {"a\xE2\x82"
       "b",
       "ab",
       "a\xE2\x82"
       "b"},                                 // a cut sequence stays, unechoed
      {"a\xFF\x7f", "a", "a"},               // Backspace of an unechoed byte: no erase
      {"\xED\xA0\x80", "", "\xED\xA0\x80"},  // a surrogate half is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    LineEditor editor;
    const Typed typed = type(editor, c.bytes);
    EXPECT_EQ(typed.echo, c.echo);
    // None of these bytes submit or interrupt, so no key is reported.
    EXPECT_TRUE(typed.keys.empty());
    EXPECT_EQ(editor.take_line(), c.line);
  }
  LineEditor editor;
  // Both carriage return and line feed submit, and byte 3 reports an interrupt.
  const Typed typed = type(editor, "ab\rc\nd\x03");
  EXPECT_EQ(typed.keys, (std::vector<LineEditor::Key>{LineEditor::Key::submit, LineEditor::Key::submit,
                                                      LineEditor::Key::interrupt}));
}

TEST(LineEditor, HoldsAtMost4096Units) {
  // 4095 units plus the 2-unit character would make 4097, so that character is dropped. "b" brings
  // the total to exactly 4096, and "c" no longer fits.
  LineEditor editor;
  Typed typed = type(editor, std::string(4095, 'a') + "\xF0\x9F\x98\x80" + "bc");
  EXPECT_EQ(typed.echo, std::string(4095, 'a') + "b");  // the 2-unit character does not fit, then "b" does
  EXPECT_EQ(editor.take_line(), std::string(4095, 'a') + "b");
  // 4094 plus 2 is exactly 4096, so the character is kept and the following "b" is dropped.
  typed = type(editor, std::string(4094, 'a') + "\xF0\x9F\x98\x80" + "b");
  EXPECT_EQ(editor.take_line(), std::string(4094, 'a') + "\xF0\x9F\x98\x80");
}

// Serves queued chunks over one or more reads, each up to the requested size. An empty queue reads
// zero bytes, and fail makes read throw.
class ScriptedKeys final : public KeySource {
 public:
  std::deque<std::string> chunks;  // one chunk per read
  bool fail = false;
  std::size_t read(unsigned char* buffer, std::size_t size) override {
    if (fail) throw std::runtime_error("Console input is unavailable");
    if (chunks.empty()) return 0;
    std::string& chunk = chunks.front();
    const std::size_t count = std::min(size, chunk.size());
    std::copy_n(chunk.begin(), count, buffer);
    chunk.erase(0, count);
    if (chunk.empty()) chunks.pop_front();
    return count;
  }
};

TEST(ConsoleInput, PromptsReadsAndDispatchesOneLinePerPass) {
  ScriptedKeys keys;
  std::ostringstream out;
  std::ostringstream err;
  ConsoleInput console(keys, out, err);
  std::vector<std::string> lines;
  int after = 0;
  // Records every line it receives, throws for "bad", and returns false for "quit" to end the
  // loop.
  const auto dispatch = [&](std::string_view line) {
    lines.emplace_back(line);
    if (line == "bad") throw std::invalid_argument("Unknown console command; type help");
    return line != "quit";
  };
  const auto after_command = [&] { ++after; };

  keys.chunks = {"sta"};
  // Without a connection the pass reads and echoes keys but prints no prompt and dispatches
  // nothing.
  EXPECT_TRUE(console.pass(false, dispatch, after_command));  // keys are read before the connection
  EXPECT_EQ(out.str(), "sta");
  keys.chunks = {"tus\nbad\n\xC3(\nquit\n"};
  // One pass dispatches only the first completed line and prompts again. The remaining lines stay
  // buffered for later passes.
  EXPECT_TRUE(console.pass(true, dispatch, after_command));
  EXPECT_EQ(out.str(), "sta> tus\n> ");
  EXPECT_EQ(lines, (std::vector<std::string>{"status"}));
  EXPECT_TRUE(console.pass(true, dispatch, after_command));
  EXPECT_EQ(err.str(), "Command rejected: Unknown console command; type help\n");
  EXPECT_TRUE(console.pass(true, dispatch, after_command));
  EXPECT_EQ(err.str(),
            "Command rejected: Unknown console command; type help\n"
            "Command rejected: Unable to decode Unicode command input\n");
  EXPECT_EQ(lines.size(), 2u);  // the undecodable line never reaches dispatch
  // after_command ran after each of the three lines, including the rejected and undecodable ones.
  EXPECT_EQ(after, 3);
  EXPECT_FALSE(console.pass(true, dispatch, after_command));
  EXPECT_EQ(lines.back(), "quit");
  // quit makes pass return false, and after_command is not called for it.
  EXPECT_EQ(after, 3);

  // A failing key source's runtime_error propagates out of pass.
  keys.fail = true;
  EXPECT_EQ(refusal<std::runtime_error>([&] { console.pass(true, dispatch, after_command); }),
            "Console input is unavailable");
}

TEST(ConsoleInput, CtrlCByteSetsTheInterruptFlag) {
  ScriptedKeys keys;
  std::ostringstream out;
  std::ostringstream err;
  ConsoleInput console(keys, out, err);
  platform::InterruptHandler handler;  // clears the flag, restores signals afterwards
  EXPECT_FALSE(platform::interrupted());
  keys.chunks = {"ab\x03"};
  // Byte 3 sets the process-wide interrupted flag instead of reaching dispatch.
  EXPECT_TRUE(console.pass(
      true, [](std::string_view) { return true; }, [] {}));
  EXPECT_TRUE(platform::interrupted());
}

TEST(ConsoleInput, ReadsAtMost256BytesPerPass) {
  ScriptedKeys keys;
  std::ostringstream out;
  std::ostringstream err;
  ConsoleInput console(keys, out, err);
  keys.chunks = {std::string(300, 'a')};
  console.pass(
      false, [](std::string_view) { return true; }, [] {});
  // 300 queued bytes take two passes: 256 are echoed on the first and the remaining 44 on the
  // second.
  EXPECT_EQ(out.str().size(), 256u);
  console.pass(
      false, [](std::string_view) { return true; }, [] {});
  EXPECT_EQ(out.str().size(), 300u);
}

}  // namespace
}  // namespace plintera::driver
