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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/controller_log.h"
#include "controller/gcode_parser.h"
#include "controller/grbl_parsers.h"
#include "platform/clock.h"
#include "platform/serial_enumerator.h"
#include "platform/serial_port.h"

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
    // Lists the ports for GetAvailablePorts; null: the system's ports. Must
    // outlive the controller.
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
  // Closes the port and ends everything in flight; never throws.
  void Disconnect();
  bool IsConnected() const;
  // Names of the serial ports present, in the enumerator's order. Takes no
  // lock.
  std::vector<std::string> GetAvailablePorts() const;

  GrblState GetState() const;
  GrblCapabilities GetGrblCapabilities() const;
  std::vector<GCodeCommand> GetQueue() const;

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
  int GetRxBufferFill() const;
  int GetSentLines() const;
  int GetProcessedLines() const;
  double GetElapsedSeconds() const;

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
  bool CanSpindleControl() const;
  bool CanLaserControl() const;
  bool CanJog() const;
  bool CanSendMDICommand() const;
  bool CanHome() const;
  bool CanUnlock() const;
  bool CanJogCancel() const;
  bool CanPauseJob() const;
  bool CanResumeJob() const;
  bool CanStopJob() const;
  bool CanLoadGCode() const;
  bool CanSoftReset() const;

  // Runs one step of the I/O loop on the calling thread (status poll, read,
  // dispatch, send phase) without its sleep; returns false when the step
  // found the controller disconnected. Only for a controller built without
  // its I/O thread.
  bool RunIoStepForTest();

  struct Impl;

 private:
  friend class CncControllerTestPeer;
  std::unique_ptr<Impl> impl_;
};
