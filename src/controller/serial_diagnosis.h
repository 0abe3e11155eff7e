// The serial connection diagnosis: four steps (scan the ports, look for a
// known USB-serial bridge and its driver, test-open a port, GRBL handshake at
// 115200 then 9600 baud) on a thread of its own, published in a DiagResult
// that callers poll. It uses serial port objects of its own and never touches
// a controller's connection: a port the controller holds fails to open like a
// port held by another program (ports are opened exclusively).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_enumerator.h"
#include "platform/serial_port.h"

struct DiagStep {
  enum Status : std::int32_t { Pending = 0, Running = 1, Passed = 2, Failed = 3 };

  Status status = Pending;
  std::string label;
  std::string detail;
  std::string subInfo;  // an update with an empty value keeps the previous one
};

struct DiagResult {
  bool running = false;
  bool finished = false;
  bool success = false;
  std::string summary;
  std::string port;             // the port that answered; empty otherwise
  std::int32_t baudRate = 0;    // the baud rate it answered at; 0 otherwise
  std::vector<DiagStep> steps;  // the four steps; empty before the first diagnosis
};

// Static tests on hardware ids and received bytes.
class CncDeviceHeuristics {
 public:
  // The id names one of the vendors 1A86, 10C4, 0403 or 2341 (case-sensitive).
  static bool IsKnownCncChipHardwareId(const std::string& hardware_id);
  // "CH340", "CP2102", "FTDI", "Arduino" or "Unknown", by vendor.
  static std::string ChipNameFromHardwareId(const std::string& hardware_id);
  // More than 30 % of the bytes are neither CR, LF nor printable ASCII.
  static bool IsGarbledSerialData(const std::string& text);
};

// Runs one diagnosis at a time. Start and Result may be called from any
// thread; the destructor waits for a running diagnosis to end.
class SerialDiagnosis {
 public:
  struct Options {
    serial::SerialPortFactory port_factory;                // empty: a termios serial::Serial
    const serial::SerialEnumerator* enumerator = nullptr;  // null: the system's; must outlive this
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
    const plintera::platform::Clock* clock = nullptr;      // null: the steady clock; must outlive this
  };

  SerialDiagnosis();
  explicit SerialDiagnosis(Options options);
  ~SerialDiagnosis();
  SerialDiagnosis(const SerialDiagnosis&) = delete;
  SerialDiagnosis& operator=(const SerialDiagnosis&) = delete;

  // Starts a diagnosis unless one is running. Throws std::system_error when
  // no thread can be made (the result is then reset, not running).
  void Start();
  // A copy of the result; never waits for the diagnosis itself.
  DiagResult Result() const;
  // The missing-driver message for the first present USB bridge of the
  // driver table that has no driver bound, or "".
  std::string CheckForMissingDriverDevices() const;

 private:
  void DiagThread();
  void Run();
  void SetStep(std::size_t index, DiagStep::Status status, const std::string& detail,
               const std::string& sub_info = "");
  void Finish(bool success, const std::string& summary, const std::string& port, std::int32_t baud);
  void Sleep(int ms);

  Options options_;
  const plintera::platform::Clock& clock_;
  mutable std::mutex mutex_;  // guards result_
  DiagResult result_;
  std::thread thread_;
};
