/*
 * Looks up controller and diagnostics messages by key in a fixed table of English texts and fills
 * one placeholder in them. I18n::T scans the table and falls back to the key itself, so an unknown
 * key shows up in the log as its own name rather than failing. Both Tf overloads go through Fill,
 * which calls T and then replaces the first "%s" or "%d" with the caller's value. Nothing is
 * stored between calls; the table is constant.
 */
#include "controller/i18n.h"

#include <cstring>
#include <string_view>

namespace {

// Pairs a lookup key with the text T returns for it. Both members point at string literals, so
// every pointer T hands out from the table stays valid for the whole program.
struct I18nEntry {
  // Matched with strcmp, so exactly and case-sensitively. If two entries shared a key, the one
  // earlier in the table would win, because T returns at the first match.
  const char* key;
  // May hold printf-style placeholders, but they are replaced by plain text search in Fill, never
  // by a formatting call. A "%" in a value is therefore copied as it is.
  const char* english;
};

// The controller's messages. The machine layer recognises several of these
// texts (up to their first placeholder) in the controller log, so a text
// changes only together with its readers.
constexpr I18nEntry kEntries[] = {
    {"log.tool_change_wait", "Tool change: waiting for acknowledgements and stable Idle."},
    {"log.tool_change_sent", "Tool change sent; waiting for physical completion: %s"},
    {"log.tool_change_complete", "Tool change completed; streaming may continue."},
    {"log.tool_change_failed", "Tool change failed; job stopped. Check the machine and reset: %s"},
    {"log.tool_change_resume_blocked", "Cannot resume: tool change is pending or the stream has failed."},
    {"log.command_too_long", "Command exceeds the 127-byte send window."},
    {"log.command_over_line_buffer",
     "Command keeps more than 79 characters without blanks and comments; GRBL 1.1 refuses it (error:11)."},
    {"log.connection_failed", "Connection failed: %s"},
    {"log.serial_close_failed", "Serial close failed: %s"},
    {"log.serial_close_unknown", "Serial close failed: unknown error."},
    {"log.serial_lost", "Serial connection lost: %s"},
    {"log.serial_no_longer_open", "serial port is no longer open"},
    {"log.serial_write_unknown", "unknown serial write error"},
    {"log.serial_io_unknown", "unknown exception in serial I/O thread"},
    {"log.jog_cancel", "Jog cancel"},
    {"log.jog_skipped", "Jog skipped: machine must be idle and command buffers must be clear."},
    {"log.home_skipped", "Home skipped: machine must be Idle/Alarm with no pending commands."},
    {"log.unlock_skipped", "Unlock skipped: machine must be Idle/Alarm with no pending commands."},
    {"log.set_zero_skipped", "Set zero skipped: machine must be idle and command buffers must be clear."},
    {"log.z_probe_skipped", "Z-Probe skipped: machine must be idle and command buffers must be clear."},
    {"log.invalid_probe_settings", "Invalid probe plate thickness or maximum travel."},
    {"log.mdi_skipped", "MDI skipped: machine is busy or command buffers are not clear."},
    {"log.laser_control_skipped",
     "Laser control skipped: machine must be connected and idle with clear command buffers."},
    {"log.spindle_control_skipped",
     "Spindle control skipped: machine must be connected and idle, with laser off and clear command "
     "buffers."},
    {"log.off_switch_lost",
     "The link to the machine was lost before an off switch reached it: the spindle or coolant may still be "
     "on."},
    {"log.override_unsupported",
     "Override command blocked: corresponding GRBL 1.1 realtime override support is not confirmed."},
    {"log.config_export_skipped", "Configuration export skipped: machine is busy or disconnected."},
    {"log.config_export_empty", "GRBL returned no machine configuration entries."},
    {"log.config_export_disconnected", "Device disconnected while reading configuration."},
    {"log.config_export_serial_lost", "Serial connection lost while reading configuration."},
    {"log.config_export_reset", "Configuration read was interrupted by controller reset."},
    {"log.load_skipped", "Load skipped: wait until the machine and command buffers are idle."},
    {"log.open_file_failed", "Failed to open file: %s"},
    {"log.frame_skipped",
     "Frame skipped: machine must be idle, loaded bounds must exist, and command buffers must be clear."},
    {"log.start_not_connected", "Cannot start: machine is not connected."},
    {"log.start_no_gcode", "Cannot start: no G-code loaded."},
    {"log.start_stream_error", "Cannot start: stream is in error state. Stop/reset or reload G-code first."},
    {"log.start_already_running", "Cannot start: job is already running."},
    {"log.start_paused", "Cannot start: job is paused. Use resume instead."},
    {"log.start_waiting_response", "Cannot start: waiting for pending command responses."},
    {"log.start_not_idle", "Cannot start: machine is %s, not Idle."},
    {"log.start_stopped", "Cannot start: the machine was reset or restarted after the start was asked for."},
    {"log.pause_not_running", "Cannot pause: machine is not running."},
    {"log.hold_homing", "Cannot hold: a homing cycle runs to its end; a reset stops it."},
    {"log.resume_not_hold", "Cannot resume: machine is not in Hold/Door state."},
    {"log.stop_no_job", "Cannot stop: no active job or motion to stop."},
    {"log.rx_underflow", "Protocol warning: RX byte counter underflow, reset to 0."},
    {"log.stream_error_line", "Stream stopped on GRBL error at queued line %d: %s"},
    {"log.blocking_command_failed", "Blocking command failed: %s"},
    {"log.response_without_command", "Protocol warning: response without pending command: %s"},
    {"log.auto_paused_alarm", "Auto-paused: Machine is in ALARM state."},
    {"log.probe_disconnected", "Disconnected while Z probing."},
    {"log.probe_serial_lost", "Serial connection lost while Z probing: %s"},
    {"log.probe_cancelled_reset", "Z probing was cancelled by soft reset."},
    {"log.probe_cancelled", "Z probing was cancelled."},
    {"log.probe_rejected", "GRBL rejected a Z probe command: %s"},
    {"log.probe_stopped", "Z probing stopped with %s"},
    {"log.probe_controller_reset", "Controller reset while Z probing."},
    {"log.probe_completed", "Z probing completed."},
    {"diag.step_scan_ports", "Scan serial devices"},
    {"diag.step_check_driver", "Check driver"},
    {"diag.step_test_port", "Test port availability"},
    {"diag.step_handshake", "Communication handshake"},
    {"diag.scanning", "Scanning..."},
    {"diag.hardware_found_no_driver", "Hardware found, driver missing"},
    {"diag.no_board_detected", "No board device detected"},
    {"diag.summary_no_usb",
     "No USB serial device detected. Check that the USB cable is secure, or try another cable."},
    {"diag.found_devices", "Found %d devices"},
    {"diag.checking", "Checking..."},
    {"diag.unknown_chip", "No known chip identified, will test all ports"},
    {"diag.driver_ok", "%s driver OK"},
    {"diag.testing_port", "Testing %s..."},
    {"diag.port_in_use", "%s is in use"},
    {"diag.summary_port_in_use",
     "Port %s is in use by another program.\nClose Candle, LaserGRBL, etc. and retry."},
    {"diag.port_cannot_open", "%s cannot open"},
    {"diag.summary_cannot_open", "Cannot open port %s"},
    {"diag.port_free", "Port free"},
    {"diag.baud_waiting", "Baudrate %d waiting for response..."},
    {"diag.summary_success", "Diagnosis complete: everything is OK, you can connect."},
    {"diag.device_not_responding", "Device not responding"},
    {"diag.summary_connected_no_response",
     "Connected to the device, but the machine is not responding.\nCheck that the machine board is powered "
     "on."},
    {"diag.summary_only_system_ports",
     "Only system serial ports detected, no USB serial device found.\nCheck:\n1. USB cable is secure\n2. "
     "Machine is powered on\n3. Serial driver is installed"},
    {"diag.missing_driver",
     "Physical hardware is connected (%s), but the operating system driver is not installed."},
};

// Replaces only the first occurrence of `placeholder`. For example, "log.serial_lost" with "%s"
// and "timeout" becomes "Serial connection lost: timeout". When the text has no such placeholder,
// including when T fell back to an unknown key, `value` is appended to the end instead. A text
// with both "%d" and "%s", such as "log.stream_error_line", keeps the other marker literally. The
// reserve is exact when there is no placeholder and slightly larger than needed otherwise.
std::string Fill(const char* key, std::string_view placeholder, std::string_view value) {
  const std::string_view text = I18n::T(key);
  const std::size_t at = text.find(placeholder);
  std::string out;
  out.reserve(text.size() + value.size());
  if (at == std::string_view::npos) return out.append(text).append(value);
  return out.append(text.substr(0, at)).append(value).append(text.substr(at + placeholder.size()));
}

}  // namespace

// A linear search of the whole table on each call. `key` must point at a NUL-terminated string,
// since strcmp reads it. On a miss, the caller's own pointer comes back, so that result lives only
// as long as the caller's string.
const char* I18n::T(const char* key) {
  for (const auto& entry : kEntries) {
    if (std::strcmp(entry.key, key) == 0) return entry.english;
  }
  return key;
}

// Computed from the array's size, so it follows edits to the table without a separate count to
// keep in step.
std::size_t I18n::KeyCount() {
  return sizeof(kEntries) / sizeof(kEntries[0]);
}

// Fills the first "%s". For a key whose text has none, the value ends up after the text.
std::string Tf(const char* key, const std::string& value) {
  return Fill(key, "%s", value);
}

// std::to_string gives the value in decimal with a leading "-" for negatives and is not affected
// by locale. For example, "diag.found_devices" with 3 becomes "Found 3 devices".
std::string Tf(const char* key, int value) {
  return Fill(key, "%d", std::to_string(value));
}
