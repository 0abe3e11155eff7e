/*
 * Runs a four-step check of a serial connection to a GRBL board on a worker thread: list the
 * ports, look for a known USB bridge, open a port and wait for a handshake. Start resets the
 * shared DiagResult and launches the thread, and the thread's SetStep and Finish update that
 * result under mutex_. Result() returns a copy of it. Through Options, the port enumeration, port
 * creation, clock and sleep can be replaced.
 */
#include "controller/serial_diagnosis.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include "controller/i18n.h"
#include "platform/serial.h"

namespace {

// Both rates are tried in this order on every port; the port is opened with the first one.
constexpr std::uint32_t kBaudRates[] = {115200, 9600};
constexpr auto kHandshakeWindow = std::chrono::milliseconds(1500);

// USB bridges whose missing driver the diagnosis reports; first match wins.
struct DriverDevice {
  const char* id;
  const char* chip;
};
// Matched against the upper-cased hardware ID; rows are checked in order.
constexpr DriverDevice kDriverDevices[] = {
    {"VID_1A86&PID_7523", "CH340"},       {"VID_1A86&PID_5523", "CH341"},
    {"VID_10C4&PID_EA60", "CP2102"},      {"VID_0403&PID_6001", "FT232"},
    {"VID_2341&PID_0043", "Arduino Uno"}, {"VID_2341&PID_0042", "Arduino Mega"},
};

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Plain substring tests anywhere in the ID, with no case folding.
bool CncDeviceHeuristics::IsKnownCncChipHardwareId(const std::string& hardware_id) {
  return Contains(hardware_id, "1A86") || Contains(hardware_id, "10C4") || Contains(hardware_id, "0403") ||
         Contains(hardware_id, "2341");
}

// When an ID contains several of these substrings, the first test in this order decides the name.
std::string CncDeviceHeuristics::ChipNameFromHardwareId(const std::string& hardware_id) {
  if (Contains(hardware_id, "1A86")) return "CH340";
  if (Contains(hardware_id, "10C4")) return "CP2102";
  if (Contains(hardware_id, "0403")) return "FTDI";
  if (Contains(hardware_id, "2341")) return "Arduino";
  return "Unknown";
}

bool CncDeviceHeuristics::IsGarbledSerialData(const std::string& text) {
  if (text.empty()) return false;
  std::size_t unprintable = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\r' && byte != '\n' && (byte < 32 || byte > 126)) ++unprintable;
  }
  // Integer arithmetic: 3 bad bytes out of 10 gives 30 > 30, which is false, while 4 gives 40 >
  // 30, which is true.
  return unprintable * 10 > text.size() * 3;  // more than 30 %, exactly
}

SerialDiagnosis::SerialDiagnosis() : SerialDiagnosis(Options{}) {}

SerialDiagnosis::SerialDiagnosis(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : plintera::platform::steady_clock()) {}

SerialDiagnosis::~SerialDiagnosis() {
  if (thread_.joinable()) thread_.join();
}

// Calling Start while a run is active does nothing.
void SerialDiagnosis::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result_.running) return;
  }
  // The join happens outside the lock because the worker takes mutex_ in SetStep and Finish.
  // Assigning to a still-joinable std::thread would call std::terminate.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = DiagResult{};
    result_.running = true;
    // SetStep indexes these four entries with at(), so steps 0 to 3 must exist before the thread
    // starts.
    result_.steps.resize(4);
    const char* labels[] = {"diag.step_scan_ports", "diag.step_check_driver", "diag.step_test_port",
                            "diag.step_handshake"};
    for (std::size_t i = 0; i < 4; ++i) result_.steps[i].label = I18n::T(labels[i]);
  }
  try {
    thread_ = std::thread([this] { DiagThread(); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = DiagResult{};
    throw;
  }
}

DiagResult SerialDiagnosis::Result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

std::string SerialDiagnosis::CheckForMissingDriverDevices() const {
  const auto devices =
      options_.enumerator != nullptr ? options_.enumerator->list_usb_devices() : serial::list_usb_devices();
  for (const auto& device : devices) {
    std::string id = device.hardware_id;
    // Upper-casing lets lowercase IDs match the table. The first device whose matching row has no
    // driver decides the message.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const auto& known : kDriverDevices) {
      if (!Contains(id, known.id)) continue;
      if (!device.has_driver) return Tf("diag.missing_driver", std::string(known.chip));
      break;  // the first matching row decides for this device
    }
  }
  return "";
}

void SerialDiagnosis::SetStep(std::size_t index, DiagStep::Status status, const std::string& detail,
                              const std::string& sub_info) {
  std::lock_guard<std::mutex> lock(mutex_);
  DiagStep& step = result_.steps.at(index);
  step.status = status;
  step.detail = detail;
  // An empty sub_info keeps the text set by an earlier call.
  if (!sub_info.empty()) step.subInfo = sub_info;
}

void SerialDiagnosis::Finish(bool success, const std::string& summary, const std::string& port,
                             std::int32_t baud) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_.running = false;
  result_.finished = true;
  result_.success = success;
  result_.summary = summary;
  result_.port = port;
  result_.baudRate = baud;
}

void SerialDiagnosis::Sleep(int ms) {
  // When Options supplies a sleep function, it replaces the real wait, including the 50 ms
  // handshake polls.
  if (options_.sleep) {
    options_.sleep(std::chrono::milliseconds(ms));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void SerialDiagnosis::DiagThread() {
  // Every ending of Run sets the result itself; anything thrown is reported
  // as the summary, and the step at work when it happened fails.
  std::string failure;
  try {
    Run();
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "Unknown error";
  }
  // Port and baud rate keep their reset values, and success stays false.
  std::lock_guard<std::mutex> lock(mutex_);
  result_.summary = failure;
  result_.running = false;
  result_.finished = true;
  for (auto& step : result_.steps) {
    if (step.status == DiagStep::Running) step.status = DiagStep::Failed;
  }
}

void SerialDiagnosis::Run() {
  // 1. Scan.
  SetStep(0, DiagStep::Running, I18n::T("diag.scanning"));
  Sleep(300);
  const auto ports =
      options_.enumerator != nullptr ? options_.enumerator->list_ports() : serial::list_ports();
  // No ports at all: USB devices are checked to tell a missing driver apart from no board being
  // attached.
  if (ports.empty()) {
    const std::string missing = CheckForMissingDriverDevices();
    if (!missing.empty()) {
      SetStep(0, DiagStep::Failed, I18n::T("diag.hardware_found_no_driver"));
      Finish(false, missing, "", 0);
    } else {
      SetStep(0, DiagStep::Failed, I18n::T("diag.no_board_detected"));
      Finish(false, I18n::T("diag.summary_no_usb"), "", 0);
    }
    return;
  }
  std::string names;
  // Joins the port names, for example "COM3, COM4".
  for (const auto& info : ports) names += (names.empty() ? "" : ", ") + info.port;
  SetStep(0, DiagStep::Passed, Tf("diag.found_devices", static_cast<int>(ports.size())), names);
  Sleep(200);

  // 2. Known bridges first, then the other ports, each in list order.
  SetStep(1, DiagStep::Running, I18n::T("diag.checking"));
  Sleep(300);
  std::vector<serial::PortInfo> candidates;
  std::vector<serial::PortInfo> others;
  for (const auto& info : ports) {
    (CncDeviceHeuristics::IsKnownCncChipHardwareId(info.hardware_id) ? candidates : others).push_back(info);
  }
  // Decides which failure summary is used if no candidate answers.
  const bool known_bridge = !candidates.empty();
  if (known_bridge) {
    const std::string chip = CncDeviceHeuristics::ChipNameFromHardwareId(candidates.front().hardware_id);
    SetStep(1, DiagStep::Passed, Tf("diag.driver_ok", chip), candidates.front().port + " - " + chip);
  } else {
    SetStep(1, DiagStep::Passed, I18n::T("diag.unknown_chip"));
  }
  // Known bridges are tested first; ports with unknown hardware follow.
  candidates.insert(candidates.end(), others.begin(), others.end());
  Sleep(200);

  // 3. Test each candidate and shake hands.
  for (const auto& candidate : candidates) {
    SetStep(2, DiagStep::Running, Tf("diag.testing_port", candidate.port));
    std::unique_ptr<serial::SerialPort> port;
    // A port that throws while opening ends the whole diagnosis; the remaining candidates are not
    // tried.
    try {
      port = options_.port_factory ? options_.port_factory() : std::make_unique<serial::Serial>();
      port->setPort(candidate.port);
      port->setBaudrate(kBaudRates[0]);
      port->setTimeout(serial::Timeout::simpleTimeout(100));
      port->open();
    } catch (const std::exception&) {
      SetStep(2, DiagStep::Failed, Tf("diag.port_in_use", candidate.port));
      Finish(false, Tf("diag.summary_port_in_use", candidate.port), "", 0);
      return;
    }
    if (!port->isOpen()) {
      SetStep(2, DiagStep::Failed, Tf("diag.port_cannot_open", candidate.port));
      Finish(false, Tf("diag.summary_cannot_open", candidate.port), "", 0);
      return;
    }
    SetStep(2, DiagStep::Passed, I18n::T("diag.port_free"));
    Sleep(200);

    for (const std::uint32_t baud : kBaudRates) {
      SetStep(3, DiagStep::Running, Tf("diag.baud_waiting", static_cast<int>(baud)));
      port->setBaudrate(baud);
      // Bytes left from an earlier baud rate could otherwise be mistaken for a reply.
      port->flushInput();
      port->flushOutput();
      port->write("\r\n\r\n");
      std::string reply;
      const auto written = clock_.now();
      auto has_banner = [&] { return Contains(reply, "Grbl") || Contains(reply, "GRBL"); };
      // Polls every 50 ms until a banner appears or 1500 ms pass by clock_.
      while (clock_.now() - written < kHandshakeWindow) {
        Sleep(50);
        if (const std::size_t waiting = port->available(); waiting > 0) reply += port->read(waiting);
        if (has_banner()) break;
      }
      bool answered = has_banner();
      if (!answered) {
        // The "?" status query is skipped when the reply looks garbled. A status report starts
        // with "<", so it counts as an answer, as does "ok".
        if (reply.empty() || !CncDeviceHeuristics::IsGarbledSerialData(reply)) {
          port->write("?");
          Sleep(500);
          if (const std::size_t waiting = port->available(); waiting > 0) reply += port->read(waiting);
        }
        answered = Contains(reply, "<") || Contains(reply, "ok");
      }
      // No answer at this rate: the same open port is tried at the next rate.
      if (!answered) continue;

      std::string version = "GRBL";
      // Takes up to 20 bytes from "Grbl ", stopping at the line end. "Grbl 1.1h ['$' for help]"
      // becomes "Grbl 1.1h ['$' for h".
      if (const auto at = reply.find("Grbl "); at != std::string::npos) {
        const auto end = reply.find('\n', at);
        version = reply.substr(
            at, std::min<std::size_t>(end == std::string::npos ? std::string::npos : end - at, 20));
      }
      port->close();
      SetStep(3, DiagStep::Passed, version + "  " + std::to_string(baud));
      Finish(true, I18n::T("diag.summary_success"), candidate.port, static_cast<std::int32_t>(baud));
      return;
    }
    // No rate answered, so the port is closed before the next candidate is tried.
    port->close();
  }

  // Reached only after every candidate was opened and none answered at either rate.
  SetStep(3, DiagStep::Failed, I18n::T("diag.device_not_responding"));
  Finish(false,
         I18n::T(known_bridge ? "diag.summary_connected_no_response" : "diag.summary_only_system_ports"), "",
         0);
}
