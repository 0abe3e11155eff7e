/*
 * Checks the controller's message log and its text table. ControllerLog numbers entries from one,
 * keeps only the newest thousand, and prefixes each message with an 11-character time stamp and a
 * direction marker. I18n::T looks a key up and returns its English text, or the key pointer itself
 * when the key is unknown. Tf fills a looked-up text with a single value, and the last test pins
 * down exactly where that value lands.
 */
#include "controller/controller_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "controller/i18n.h"

namespace {

// 1001 entries go in, one more than the capacity, so exactly the first entry is dropped and the
// newest thousand keep their original sequence numbers.
TEST(ControllerLog, NumbersFromOneAndKeepsTheNewestThousand) {
  ControllerLog log;
  // An empty log reports sequence 0, so the first entry's number 1 can never be confused with
  // "nothing logged yet".
  EXPECT_EQ(log.LastSequence(), 0u);
  EXPECT_TRUE(log.Entries().empty());
  log.Add("first", false, -1);
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].sequence, 1u);
  // Together with "first", this makes entries 1 through 1001.
  for (int i = 2; i <= 1001; ++i) log.Add("entry " + std::to_string(i), false, -1);
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1000u);
  // The oldest entry (sequence 1) is evicted, and the survivors are not renumbered: the front is
  // 2, not 1.
  EXPECT_EQ(entries.front().sequence, 2u);
  EXPECT_EQ(entries.back().sequence, 1001u);
  EXPECT_EQ(log.LastSequence(), 1001u);
  // Sequence numbers stay consecutive across the eviction, with no gaps or repeats.
  for (std::size_t i = 1; i < entries.size(); ++i)
    ASSERT_EQ(entries[i].sequence, entries[i - 1].sequence + 1);
  EXPECT_NE(entries.back().text.find("entry 1001"), std::string::npos);
}

// Each entry reads "[HH:MM:SS] " (11 characters), then ">> " for a sent message (true) or "<< "
// for a received one (false), then the message as given; the line argument is stored beside it.
TEST(ControllerLog, StampDirectionAndLine) {
  ControllerLog log;
  log.Add("G1 X5", true, 5);
  log.Add("ok", false, -1);
  log.Add("", false, -1);
  log.Add(" two  blanks \n", true, -1);
  const auto e = log.Entries();
  // Anchored at the start, so every entry must begin with a bracketed two-digit clock time
  // followed by one blank.
  const std::regex stamp(R"(^\[([01]\d|2[0-3]):[0-5]\d:[0-6]\d\] )");
  for (const auto& entry : e) {
    SCOPED_TRACE(entry.text);
    EXPECT_TRUE(std::regex_search(entry.text, stamp));
  }
  // The 11-character stamp is skipped here, as in the rigs' Log(), leaving only the direction
  // marker and the message.
  EXPECT_EQ(e[0].text.substr(11), ">> G1 X5");
  EXPECT_EQ(e[0].line, 5);
  EXPECT_EQ(e[1].text.substr(11), "<< ok");
  EXPECT_EQ(e[1].line, -1);
  // With an empty message, 11 stamp characters plus the 3-character "<< " make 14.
  EXPECT_EQ(e[2].text.size(), 14u);  // stamp and direction only
  EXPECT_EQ(e[2].text.substr(11), "<< ");
  // Leading and trailing blanks and the line feed are kept, so the log does not trim or strip what
  // it is given.
  EXPECT_EQ(e[3].text.substr(11), ">>  two  blanks \n");  // message unchanged
  // Stamp() alone yields the same 11 characters that every entry carries as its prefix.
  EXPECT_EQ(ControllerLog::Stamp().size(), 11u);
}

// The table lists every key with its expected English text, so any edit to a text or key must be
// mirrored here.
TEST(I18n, EveryKeyHasItsEnglishText) {
  struct Row {
    const char* key;
    const char* english;
  } rows[] = {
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
       "The link to the machine was lost before an off switch reached it: the spindle or coolant may still "
       "be "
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
      {"log.start_stream_error",
       "Cannot start: stream is in error state. Stop/reset or reload G-code first."},
      {"log.start_already_running", "Cannot start: job is already running."},
      {"log.start_paused", "Cannot start: job is paused. Use resume instead."},
      {"log.start_waiting_response", "Cannot start: waiting for pending command responses."},
      {"log.start_not_idle", "Cannot start: machine is %s, not Idle."},
      {"log.start_stopped",
       "Cannot start: the machine was reset or restarted after the start was asked for."},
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
  // The row count and I18n::KeyCount() must both be 83, so a key added to the catalogue without a
  // row here, or the reverse, fails.
  ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), 83u);
  EXPECT_EQ(I18n::KeyCount(), 83u);
  std::set<std::string> keys;
  int log_keys = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    // EXPECT_STREQ compares contents, because T returns the catalogue's own pointer rather than
    // the row's literal.
    EXPECT_STREQ(I18n::T(row.key), row.english);
    keys.insert(row.key);
    // rfind with position 0 can only match at the start, so this is a prefix test for "log."; the
    // other 24 keys begin with "diag.".
    if (std::string(row.key).rfind("log.", 0) == 0) ++log_keys;
  }
  // A set of 83 distinct keys proves the table repeats no key, so each row checks its own entry.
  EXPECT_EQ(keys.size(), 83u);
  EXPECT_EQ(log_keys, 59);
}

// A missing key falls back to the key itself, so a caller always gets printable text rather than
// null.
TEST(I18n, UnknownKeyComesBackAsItself) {
  const char* key = "log.no_such_key";
  // EXPECT_EQ on two const char* compares addresses, proving T hands back the very pointer it was
  // given.
  EXPECT_EQ(I18n::T(key), key);                               // the same pointer
  EXPECT_STREQ(I18n::T("LOG.JOG_CANCEL"), "LOG.JOG_CANCEL");  // exact, case-sensitive
}

// A string value replaces only the first "%s" and an integer value only the first "%d", leaving
// other placeholders as they are. When no placeholder of that kind exists, the value is appended,
// so "Jog cancel" with "x" becomes "Jog cancelx" and an unknown key with 12 becomes
// "log.no_such_key12". A value containing "%s %d" is inserted verbatim.
TEST(I18n, PlaceholderRules) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Tf("log.serial_lost", std::string("read failed")), "Serial connection lost: read failed"},
      {Tf("diag.baud_waiting", 9600), "Baudrate 9600 waiting for response..."},
      {Tf("diag.found_devices", -3), "Found -3 devices"},
      {Tf("diag.found_devices", 0), "Found 0 devices"},
      {Tf("log.jog_cancel", std::string("x")), "Jog cancelx"},
      {Tf("log.no_such_key", std::string("v")), "log.no_such_keyv"},
      {Tf("log.no_such_key", 12), "log.no_such_key12"},
      // Only the first placeholder of its own kind is filled.
      {Tf("log.stream_error_line", std::string("text")),
       "Stream stopped on GRBL error at queued line %d: text"},
      {Tf("log.stream_error_line", 7), "Stream stopped on GRBL error at queued line 7: %s"},
      {Tf("diag.summary_port_in_use", std::string("/dev/ttyUSB0")),
       "Port /dev/ttyUSB0 is in use by another program.\nClose Candle, LaserGRBL, etc. and retry."},
      // The value itself is not scanned for placeholders.
      {Tf("log.connection_failed", std::string("%s %d")), "Connection failed: %s %d"},
  };
  // Each case was already formatted when the array was built; the loop only compares, and the
  // trace names the expected text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
