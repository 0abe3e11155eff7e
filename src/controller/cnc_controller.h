// CncController drives one GRBL 1.1 machine over one serial port.
//
// The object owns the port and a serial I/O thread that lives from
// construction to destruction: it polls the status, reads and dispatches the
// firmware's lines and streams queued lines inside GRBL's 127-byte receive
// window. All state sits behind one non-recursive state mutex; every public
// operation takes it for its whole run (serial writes included) and returns
// copies. IsConnected reads an atomic flag without it. Serial failures never
// reach callers as exceptions: they mark the controller disconnected and are
// logged. The owner must not call operations concurrently with destruction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller_log.h"
#include "controller/gcode_parser.h"
#include "controller/grbl_parsers.h"
#include "controller/machine_configuration.h"
#include "controller/program_lines.h"
#include "controller/serial_diagnosis.h"
#include "controller/tool_change_barrier.h"
#include "platform/clock.h"
#include "platform/serial_enumerator.h"
#include "platform/serial_port.h"

// The Z probe's progress: state 0 idle, 1 running, 2 completed, 3 failed;
// the text of the last completion or failure; the values of the last
// accepted probe (mm).
struct ZProbeResult {
  std::int32_t state = 0;
  std::string message;
  float plate_thickness = 0.0f;
  float max_travel = 0.0f;
};

// One status report recorded by the checkpoint capture channel, with the
// status sequence number it raised.
struct CheckpointStatusLine {
  std::uint64_t sequence = 0;
  std::string line;
};

// A consistent copy of the checkpoint capture channel, taken in one hold of
// the state mutex; it owns its texts and lists and stays valid afterwards.
struct CheckpointChannel {
  bool active = false;
  bool connected = false;    // connected flag set and port open
  bool interrupted = false;  // the machine's rest was broken, or the stream is halted
  // A reset went out, the firmware restarted or the link closed since the
  // mode began: the channel writes nothing more.
  bool stopped = false;
  bool nothing_in_flight = false;  // no written line awaits its reply
  // The mode wrote its own "M5" behind the job's lines (laser mode): the
  // parser state read after it shows M5 instead of the job's spindle state.
  bool beam_off_written = false;
  bool all_lines_sent = false;  // begun during a job whose lines were all sent
  std::int32_t sent_lines = 0;
  std::int32_t processed_lines = 0;
  std::int32_t total_lines = 0;
  std::uint64_t status_sequence = 0;  // status reports since the last job start
  std::string last_status;
  std::vector<CheckpointStatusLine> statuses;  // recorded while active, oldest first, at most 64
  plintera::platform::TimePoint last_status_time{};
  bool command_finished = false;
  bool command_failed = false;       // the final reply was not exactly "ok"
  std::vector<std::string> replies;  // the command's reply lines, the final one last
};

// One program line sent with a motion word in front of its own text, for a
// job started part-way through (CncController::StartJobAtLine): the line
// moves in the motion an earlier line selected, which the machine no longer
// holds. Only the bytes written change; the kept text (GetQueue,
// GetProgramText) stays as loaded.
struct MotionRestatement {
  std::int32_t index = -1;  // counted from 0 like the start line; -1: none
  std::string motion;       // "G1", "G2" or "G3"
};

class CncController {
 public:
  struct Options {
    // Makes the controller's one serial port object (not opened); empty: a
    // termios serial::Serial.
    serial::SerialPortFactory port_factory;
    // Clock of the I/O thread (status poll, job times); null: the process's
    // steady clock. Must outlive the controller.
    const plintera::platform::Clock* clock = nullptr;
    // False: no I/O thread; a test drives the loop with RunIoStepForTest.
    bool start_io_thread = true;
    // Lists the ports for GetAvailablePorts and the diagnosis (ports and USB
    // devices); null: the system's. Must outlive the controller.
    const serial::SerialEnumerator* enumerator = nullptr;
  };

  CncController();
  explicit CncController(Options options);
  ~CncController();
  CncController(const CncController&) = delete;
  CncController& operator=(const CncController&) = delete;

  // Opens `port` at `baud` and wakes the firmware with "\r\n\r\n". Resets the
  // job flags, queues and parsed state; a loaded program stays. False (and a
  // log entry when the open threw) when the port cannot be opened.
  bool Connect(const std::string& port, int baud);
  // Ends everything in flight and closes the port; never throws, never
  // waits. The machine is disconnected for every caller at once, and with
  // the I/O thread running the port goes only once the release is over
  // (IsReleasing): the undo of what the firmware's start-up lines did after
  // the driver's last reset, or else the release check, which asks GRBL for
  // its state and resets only what moves, switches outputs off at rest with
  // "M5" and "M9", and in a hold at rest sends the stops GRBL takes there.
  void Disconnect();
  bool IsConnected() const;
  // A Disconnect left the port to the undo or the release check, still under
  // way. The check ends within 1 s on the controller's clock (a reset it
  // ends with hands the port to the undo, within the undo's own bound), and
  // at once when the link fails or the port closes under it.
  bool IsReleasing() const;
  // The undo of what the start-up lines did after the driver's last reset
  // runs: it stops a move they start and switches off what they switch on.
  bool IsUndoingStartupLines() const;
  // Names of the serial ports present, in the enumerator's order. Takes no
  // lock.
  std::vector<std::string> GetAvailablePorts() const;

  GrblState GetState() const;
  // Counts the stops the machine saw: every reset byte written, every
  // firmware restart, every opening, closing or loss of the link. Each drops
  // what was queued; a caller whose operation takes several calls reads the
  // count when it begins and hands it to the calls that take it, which then
  // refuse once a stop came in between.
  std::uint64_t GetStopGeneration() const;
  GrblCapabilities GetGrblCapabilities() const;
  // Status reports parsed so far: a caller that read the count before a
  // state read knows whether that state came from a report parsed after
  // some earlier moment.
  std::uint64_t GetStatusReportCount() const;
  // True while a line that may move the machine or switch an output on
  // (CncStreamingPolicy::EffectOf) is queued or unanswered, or took effect
  // (as did "~" or the safety door byte) after the status request that the
  // latest report answers was written: GRBL answers a request it took while
  // a line was planned with the state before the line runs, before or after
  // its reply. Reports answer the requests in the order written.
  bool LastReportPrecedesAction() const;
  // LastReportPrecedesAction, or a realtime byte that changes GRBL's state
  // ("!", "~", the jog cancel, the safety door) was written after the request
  // the latest report answers: that report may show the state before it.
  bool LastReportPrecedesStateChange() const;
  // The spindle (laser) or the coolant may be on: a report since the last
  // answered M5/M9/M2/M30 shows it, or a line, a start-up line or a realtime
  // byte ("~", 0xA0, 0xA1, 0x9E) may have switched it on since, and no report
  // asked for after it (for a byte) or answered switching-off line cleared it.
  bool OutputsMayBeOn() const;
  // The machine's one spindle output as the status reports show it: on when
  // the latest report's speed is above zero or its accessories hold S or C
  // (GRBL reports both whoever switched the output on: the driver's action,
  // a typed line, a stored start-up line, a cycle start or a spindle stop
  // override restoring it), off again from the reply to an M5, M2 or M30 on
  // until a report shows it on. LaserShownOn: the output shown on turns
  // counter-clockwise (A:C, M4), the laser's direction; SpindleShownOn: it
  // is on otherwise. The two never hold together.
  bool SpindleShownOn() const;
  bool LaserShownOn() const;
  // The latest report carrying the accessories ("Ov:") shows `output` ('F'
  // flood, 'M' mist) on and was asked for after the latest coolant toggle
  // written took effect, and no line that switched the coolant was answered
  // since (its reply is GRBL's word on it): a toggle sent on it switches
  // that coolant off.
  bool CoolantShownOn(char output) const;
  // GRBL's laser mode ($32) is known off on this connection: the spindle
  // stop toggle (0x9E) stops a spindle in a hold. In laser mode GRBL puts
  // the laser out in every hold by itself, and the toggle lights it again.
  bool LaserModeKnownOff() const;
  // The latest report carrying the speed shows the spindle (laser) turning,
  // was asked for after every spindle stop toggle (0x9E) and cycle start
  // written took effect, and no M5, M2 or M30 was answered since: a toggle
  // sent on it stops that spindle. One asked for before may show a spindle
  // the toggle since stopped, which another toggle would start again.
  bool SpindleShownTurning() const;
  // A release left GRBL in a hold at rest (the owner's own hold, or the hold
  // of a dwell in the stored start-up lines); true once, then cleared.
  bool TakeReleasedInHold();
  // GRBL rests in the hold the driver took in place of a reset while its
  // stored start-up lines ran (a reset would run them again), with what it
  // showed on switched off: only a resume takes it on, running them to
  // their end.
  bool HoldsStoredLines() const;
  // The job is halted in the feed hold the driver wrote after a line the
  // firmware refused: true from that write on (before GRBL reports the hold
  // or comes to rest in it) while the machine stays in a hold, until a stop
  // (a reset, a restart, a disconnect), an alarm or the next program load.
  // Only a stop frees the machine then: the halted stream takes no resume.
  bool HeldAfterRefusedLine() const;
  // The next Disconnect closes the port at once, without the release check
  // (the caller made sure the machine is idle with its outputs off, and
  // needs the port now).
  void LetGoAtNextDisconnect();
  // Switches the spindle (laser) and the coolant off with "M5" and "M9",
  // written at once past the queue, without a reset: a reset would make the
  // firmware run its stored start-up lines. For a machine at rest about to
  // be released: the firmware runs them once it reads them, also after the
  // port is closed. False, and nothing written, when not connected, the
  // receive window has no room for them, or the machine is in alarm or check
  // mode, where the lines switch nothing off.
  bool SwitchOutputsOff();
  // True while the connection's start-up queries ("$I" for the firmware,
  // "$$" for the units its reports use) wait to be written or for their
  // replies, and in the moment between the first Idle report and their
  // queuing. Nothing moves meanwhile: the queries go out only to an idle
  // machine with nothing pending (the units read also to one in Alarm),
  // and everything that moves waits for them. Reports are taken in
  // millimetres from the units read's reply on.
  bool StartupQueryPending() const;
  // The units the firmware reports in ($13) are known on this connection:
  // from then on the state's positions come in millimetres once a report
  // was read (GrblState::lengths_known, wco_known).
  bool ReportUnitsKnown() const;
  // Steps per millimetre of X, Y and Z ($100-$102) as the firmware printed
  // them in its settings or took them in a setting line on this connection;
  // 0 for an axis whose setting is not known (before the settings are read,
  // after "$RST=$" or "$RST=*").
  std::array<double, 3> GetStepsPerMm() const;
  std::vector<GCodeCommand> GetQueue() const;
  // The loaded program's kept texts, shared without a copy: they never
  // change, so the holder may read them on any thread.
  std::shared_ptr<const ProgramText> GetProgramText() const;

  // What a polling caller needs of the job queue without copying it: the
  // queue's size, the sent and processed counts and the first failed line
  // with its reply, all read at one moment. Cost independent of the queue's
  // length except once after the line statuses were reset.
  struct JobSummary {
    std::size_t queue_size = 0;
    int sent_lines = 0;
    int processed_lines = 0;
    int first_error_index = -1;  // -1: no line failed
    std::string first_error_reply;
  };
  JobSummary GetJobSummary() const;
  // The index of the first loaded program line that holds any byte of
  // `bytes`, its text in `text`; -1 when none does. Reads the program where
  // it lies: no copy of the queue.
  std::int64_t FindProgramLineWithAnyOf(std::string_view bytes, std::string& text) const;
  int GetRxBufferFill() const;
  int GetSentLines() const;
  int GetProcessedLines() const;
  double GetElapsedSeconds() const;

  // --- program jobs and realtime control ---------------------------------
  // Loads a program file (a byte path) into the job queue: every kept line
  // prepared, checked against the receive window and refused when it holds
  // a byte GRBL would act on (the first such line is marked "Error" and the
  // stream halts), bounds and the cumulative run-time estimate filled in.
  // The file is read and estimated without the state mutex held; refused
  // (logged) while a job, a capture or anything pending is in the way.
  void LoadGCode(const std::string& path);
  // A program file read, checked and estimated as LoadGCode does it, not yet
  // loaded. Made by ReadGCode on any thread (it touches no controller) and
  // loaded once by LoadGCode with the same refusals as a file; `path` then
  // only names the program in the log.
  struct ReadProgram;
  static std::shared_ptr<ReadProgram> ReadGCode(const std::string& path);
  void LoadGCode(const std::string& path, std::shared_ptr<ReadProgram> program);
  // The index of the line at which loading `program` may halt (the first it
  // can never send, else the first over the firmware's line buffer); -1 when
  // none.
  static std::int32_t HaltingLine(const ReadProgram& program);
  // Refusals are logged; StartJobAtLine refuses silently with false. Lines
  // before `line` count as done. With `begun_under` (a GetStopGeneration
  // value read when the start was asked for) a start is refused once a stop
  // came since: the job would run on a machine someone stopped.
  void StartJob(std::optional<std::uint64_t> begun_under = std::nullopt);
  // Refused, besides, when the restated line is before `line` or beyond the
  // program, names another word, or would not fit the firmware's line
  // buffer or receive window.
  // `restated`: see MotionRestatement.
  bool StartJobAtLine(int line, std::optional<std::uint64_t> begun_under = std::nullopt,
                      const MotionRestatement& restated = MotionRestatement());
  // True once per completed job, with its duration in `seconds`.
  bool ConsumeJobCompletion(double& seconds);
  void PauseJob();
  void ResumeJob();
  void StopJob();    // writes the soft-reset byte; ends everything in flight
  void SoftReset();  // StopJob without its precondition
  void JogCancel();
  // One realtime byte, gated: 0x18 is SoftReset, "~" is refused while the
  // stream is halted or a tool change blocks it, and resumes a paused job
  // exactly as ResumeJob (outside the capture mode); "!" is refused during
  // a homing cycle, which GRBL does not hold; feed and spindle override
  // bytes go out only once the firmware's support for them is confirmed.
  // False when the byte was not written (refused, or the port failed), so
  // that a caller never reports a byte as sent that the firmware never saw;
  // true also for the "~" of a job paused between lines, which resumes it
  // without a byte as ResumeJob does.
  bool SendRealtimeCmd(unsigned char byte);
  // Estimated seconds left of the loaded program after the answered lines;
  // never negative, 0 without a program.
  double GetEstimatedRemainingSeconds() const;
  // The program's XY extent; the values are written only when it has one.
  bool GetBoundingBox(float& min_x, float& max_x, float& min_y, float& max_y) const;

  // --- checkpoint capture channel ------------------------------------------
  // The exclusive capture mode: while active the controller sends no line of
  // its own (unless the job had already sent all its lines), records every
  // status report and captures the replies of the one checkpoint command in
  // flight. Refusals are plain false results. Once a stop came (see
  // GetStopGeneration) the mode sends nothing more until it is ended.
  bool BeginCheckpoint(bool during_job);
  // Writes one line (1 to 126 printable ASCII bytes, no realtime byte) at
  // once; false when it cannot be sent now or the write failed (the failure
  // then marks the controller disconnected and the channel interrupted).
  bool SendCheckpointCommand(const std::string& line);
  CheckpointChannel GetCheckpointChannel() const;
  void EndCheckpoint();

  std::vector<ControllerLogEntry> GetLogEntries() const;
  std::uint64_t GetLastLogSequence() const;
  // With detailed logging, every "?" poll byte and every status report is
  // logged too.
  void SetDetailedLoggingEnabled(bool enabled);

  // Availability: whether each operation may start now. Each answer is
  // consistent with one moment of the state; the operations check again.
  bool CanSetZero() const;
  bool CanZProbe() const;
  bool CanMachineConfiguration() const;
  bool CanStartJob() const;
  bool CanFrame() const;
  // Switching on: refused while the spindle output is on, by the driver's
  // own action or as the reports show it (SpindleShownOn, LaserShownOn).
  bool CanSpindleControl() const;
  // Refused while the spindle (not the laser) is on, the same way.
  bool CanLaserControl() const;
  // SetLaserEnabled(false) is taken: as CanLaserControl, or after a halted
  // job (which cannot resume) once the machine is Idle with nothing pending.
  bool CanLaserOff() const;
  // The reports show an output on, or a line may have switched one on, and
  // the machine rests where a line that only switches outputs off runs at
  // once: Idle, nothing pending, no job streaming and none paused that could
  // resume. SetSpindleEnabled(false) (for the one spindle output, laser
  // included) and SendMDICommand of such a line are taken then, and
  // SetLaserEnabled(false) unless the output on is the spindle's.
  bool CanSwitchOutputsOff() const;
  bool CanJog() const;
  bool CanSendMDICommand() const;
  // SendMDICommand(line) passes its rule: as CanSendMDICommand, or, after a
  // halted job once the machine is Idle with nothing pending, a line that
  // only switches outputs off (CncStreamingPolicy::IsOutputOffLine).
  bool CanSendMDILine(const std::string& line) const;
  bool CanHome() const;
  bool CanUnlock() const;
  bool CanJogCancel() const;
  // A job runs, or the machine runs a cycle or a jog (PauseJob cancels a
  // jog). A homing cycle cannot be held.
  bool CanPauseJob() const;
  bool CanResumeJob() const;
  // Refused only where nothing moves and nothing is on: besides a job, a
  // pending line and a moving or held state, an output the reports show on
  // or a line may have switched on (OutputsMayBeOn), or an action not yet
  // shown by a report (LastReportPrecedesAction), keeps it available.
  bool CanStopJob() const;
  // CanStopJob for what the reports and the driver's own state show moving
  // or held alone: a job (running, paused or halted), a pending line, Run,
  // Hold, Door, Home or Jog. Where only outputs are on, a machine about to
  // be released gets lines that switch them off rather than a reset, which
  // would run the stored start-up lines.
  bool CanStopMotion() const;
  bool CanLoadGCode() const;
  bool CanSoftReset() const;

  // The serial connection diagnosis (serial_diagnosis.h): runs on a thread
  // of its own with its own port object and lock, never the state mutex.
  // StartDiagnosis is ignored while one runs; destruction waits for it.
  void StartDiagnosis();
  DiagResult GetDiagResult() const;
  std::string CheckForMissingDriverDevices() const;

  // Manual operations. Each checks its availability rule under the state
  // mutex and queues its lines for the I/O thread; a refusal only writes its
  // message to the log (Frame and SetSpindleEnabled also return false).
  // Jog: relative move on the motion queue; refused for a non-finite
  // distance or a feed <= 0.
  void Jog(float x, float y, float z, int feed);
  void Home();
  void Unlock();
  // `axes` is one of "ALL", "XY", "X", "Y", "Z"; any other text is refused.
  void SetZero(const std::string& axes);
  // The eight-line touch-plate probe; values that are not finite and above
  // 0 fail the probe result without queuing anything.
  void ZProbe(float plate_thickness, float max_travel);
  // Traces the loaded program's XY bounds with six rapid lines.
  bool Frame();
  // One manual line; refused unless it prepares to one printable line that
  // fits the receive window.
  void SendMDICommand(const std::string& line);
  // Off: the driver's own spindle as before; a spindle output only the
  // reports show on (SpindleShownOn, LaserShownOn) gets "M5" where
  // CanSwitchOutputsOff holds, else false (logged).
  bool SetSpindleEnabled(bool enabled, int rpm);
  void SetLaserEnabled(bool enabled, int power);
  ZProbeResult GetZProbeResult() const;
  // Frame state: 0 idle, 1 running, 2 completed, 3 failed.
  int GetFrameResult() const;
  bool HasZProbeCalibration() const;
  bool IsSpindleEnabled() const;
  bool IsLaserEnabled() const;

  // Tool-change gate: state, prepared tool-change line and failure message.
  ToolChangeStatus GetToolChangeStatus() const;

  // Machine configuration: a "$$" read into an exportable text, or validated
  // setting writes, both line by line through the blocking queue; progress
  // and outcome in GetMachineConfigurationResult.
  void RequestMachineConfiguration();
  void WriteMachineConfiguration(const std::vector<GrblMachineSetting>& settings);
  MachineConfigurationResult GetMachineConfigurationResult() const;

  // Runs one step of the I/O loop on the calling thread (status poll, read,
  // dispatch, send phase) without its sleep; returns false when the step
  // found the controller disconnected. Only for a controller built without
  // its I/O thread.
  bool RunIoStepForTest();

  struct Impl;

 private:
  friend class CncControllerTestPeer;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<SerialDiagnosis> diagnosis_;
};
