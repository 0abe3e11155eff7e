// One parsed request of an authenticated session: one machine step, then a
// fixed order of gates (session actions, connection type, registration,
// screen lock, connection actions, checkpoint actions and guard, the local
// control set, ownership, the unlock phase), then the machine control
// itself through the operation facade. Every refusal is an exception that
// becomes one "error" answer with the action's row; every request field is
// read through the typed readers and checked before anything reaches the
// machine.
#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "controller/command_builder.h"
#include "controller/gcode_parser.h"
#include "controller/grbl_parsers.h"
#include "controller/machine_configuration.h"
#include "gateway/action_table.h"
#include "gateway/gateway_impl.h"
#include "screen_link/mqtt_machine_gateway.h"

namespace plintera::driver {

namespace {

using Impl = DriverWebSocketGateway::Impl;

// The machine controls the local driver serves.
const std::set<std::string, std::less<>>& controls() {
  static const std::set<std::string, std::less<>> names{"home",
                                                        "unlock",
                                                        "jog",
                                                        "jogToPosition",
                                                        "resetXY",
                                                        "resetZ",
                                                        "spindle",
                                                        "unSpindle",
                                                        "manualCommand",
                                                        "softReset",
                                                        "hold",
                                                        "recover",
                                                        "carve",
                                                        "pause",
                                                        "resume",
                                                        "cancel",
                                                        "jogXYZ",
                                                        "jogCancel",
                                                        "realtimeCommand",
                                                        "feedOverride",
                                                        "spindleOverride",
                                                        "setZero",
                                                        "mdi",
                                                        "laser",
                                                        "unLaser",
                                                        "zProbe",
                                                        "frame",
                                                        "machineConfigRead",
                                                        "machineConfigWrite",
                                                        "machineControlResult"};
  return names;
}

bool is_one_of(std::string_view action, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (action == name) return true;
  }
  return false;
}

// Bounds of what a browser may ask the machine to move. No desktop machine
// travels 100 m, and a distance that needs exponent notation would reach
// the firmware as a text it does not read as a number.
constexpr double kMaxTravelMm = 100'000;
constexpr std::int32_t kMaxFeedMmPerMinute = 100'000;
constexpr std::size_t kMaxSettings = 256;
constexpr std::size_t kReceiveWindow = 127;  // bytes of GRBL's receive buffer

// A distance or size in millimetres: a JSON number or decimal text, within
// the float range and at most kMaxTravelMm either way.
float travel(double value, std::string_view name) {
  const float narrowed = api::motion_float(value);
  if (std::fabs(value) > kMaxTravelMm) throw std::invalid_argument("Invalid " + std::string(name));
  return narrowed;
}

float travel_member(const nlohmann::json& request, std::string_view name, double fallback, bool optional) {
  return travel(api::motion_number(request, name, fallback, optional), name);
}

// A feed rate: a whole number from 1 to kMaxFeedMmPerMinute mm/min. A jog
// with a feed of 0 or less is never sent by the controller, so accepting it
// would report success for nothing done.
std::int32_t feed_member(const nlohmann::json& request, double fallback, bool optional) {
  const std::int32_t feed = api::motion_integer(api::motion_number(request, "feedRate", fallback, optional));
  if (feed < 1 || feed > kMaxFeedMmPerMinute) throw std::invalid_argument("Invalid feedRate");
  return feed;
}

// A jog moves at least one axis. GRBL takes a jog line without an axis word
// ("$J=G91 F600") and does nothing, so accepting one would report success
// for nothing done.
void require_travel(float x, float y, float z) {
  if (x == 0.0f && y == 0.0f && z == 0.0f) throw std::invalid_argument("Jog distance is 0 on every axis");
}

// GRBL takes '?', '!', '~', 0x18 and every byte from 0x80 up out of the
// byte stream wherever they appear. Any other byte sent "as real-time" would
// land in the line buffer between two streamed lines and corrupt the next
// line, so it is refused.
bool grbl_realtime_byte(std::int32_t byte) {
  return byte == 0x18 || byte == '?' || byte == '!' || byte == '~' || (byte >= 0x80 && byte <= 0xFF);
}

// A manual command goes out as one line. A line break would split it into
// several commands, a real-time character inside it would act at once in
// the firmware, and bytes outside printable ASCII are taken as extended
// real-time commands (0xA0 toggles coolant); such text is never sent. The
// controller drops a line that prepares to nothing or does not fit its
// receive window without a word, so those are refused here rather than
// answered as sent.
void require_manual_line(std::string_view command) {
  for (const char c : command) {
    const auto byte = static_cast<unsigned char>(c);
    const bool printable = byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    if (!printable || byte == '?' || byte == '!' || byte == '~') {
      throw std::invalid_argument(
          "Manual command must be one line of printable ASCII without real-time characters");
    }
  }
  const std::string prepared = GCodeParser::PrepareCommand(std::string(command));
  if (prepared.empty()) throw std::invalid_argument("Manual command is empty");
  if (prepared.size() >= kReceiveWindow)
    throw std::invalid_argument("Manual command exceeds the receive window");
}

// How a stop control acts on the machine. GRBL takes its stops off the
// byte stream before any buffer; the driver likewise recognises them before
// any gate, route or mode decides about the request.
enum class Stop {
  kNone,
  kHold,       // "pause", "hold", the realtime "!": the feed hold
  kReset,      // "cancel", "softReset", the realtime 0x18: everything ends
  kJogCancel,  // "jogCancel", the realtime 0x85
};

// The realtime byte a manual or realtime command names, when it names one;
// read without throwing, since the request's own checks come later.
std::optional<unsigned char> named_realtime_byte(const std::string& action, const nlohmann::json& request) {
  if (!request.is_object()) return std::nullopt;
  if (action == "manualCommand" || action == "mdi") {
    const auto command = request.find("command");
    if (command == request.end() || !command->is_string()) return std::nullopt;
    const auto& text = command->get_ref<const std::string&>();
    if (text.size() != 1) return std::nullopt;
    return static_cast<unsigned char>(text[0]);
  }
  if (action == "realtimeCommand") {
    const auto byte = request.find("byte");
    if (byte == request.end() || !byte->is_number_integer()) return std::nullopt;
    const auto value = byte->get<std::int64_t>();
    if (value < 0 || value > 0xFF) return std::nullopt;
    return static_cast<unsigned char>(value);
  }
  return std::nullopt;
}

Stop stop_control(const std::string& action, const nlohmann::json& request) {
  if (action == "pause" || action == "hold") return Stop::kHold;
  if (action == "cancel" || action == "softReset") return Stop::kReset;
  if (action == "jogCancel") return Stop::kJogCancel;
  const auto byte = named_realtime_byte(action, request);
  if (!byte) return Stop::kNone;
  if (*byte == '!') return Stop::kHold;
  if (*byte == 0x18) return Stop::kReset;
  // The manual command reaches its realtime byte only for "!", "?", "~" and 0x18.
  if (*byte == 0x85 && action == "realtimeCommand") return Stop::kJogCancel;
  return Stop::kNone;
}

// The cycle start forms: "resume", the realtime or manual "~".
bool resume_control(const std::string& action, const nlohmann::json& request) {
  if (action == "resume") return true;
  const auto byte = named_realtime_byte(action, request);
  return byte && *byte == '~';
}

// The toolpath work of a scope that a "cancel" may mean instead of the job.
bool toolpath_work_pending(const Impl& impl, const std::string& scope) {
  if (impl.assemblies.count(scope) || impl.toolpath_input_reading(scope)) return true;
  const auto generation = impl.generations.find(scope);
  return generation != impl.generations.end() && generation->second.running;
}

constexpr const char* kSerialMachineWorks =
    "The machine on the serial link is working; change the connection type once it rests";

// The page's off switches of the spindle output and the coolant: unSpindle,
// unLaser, and a typed line that only switches outputs off ("M5", "M9").
bool off_switch(std::string_view action, const nlohmann::json& request) {
  if (action == "unSpindle" || action == "unLaser") return true;
  if (action != "mdi" && action != "manualCommand") return false;
  const auto command = request.find("command");
  return command != request.end() && command->is_string() &&
         CncStreamingPolicy::IsOutputOffLine(GCodeParser::PrepareCommand(command->get<std::string>()));
}

void refuse_unless(bool accepted, const char* message) {
  if (!accepted) throw std::logic_error(message);
}

// Why an off switch of the spindle output was refused: GRBL runs a job, and
// has no spindle stop while it runs (a hold takes one), or `otherwise`.
const char* off_switch_refusal(const Impl& impl, const NanoMachineControls& machine, const char* otherwise,
                               const char* in_job) {
  const JobState job = impl.controller.snapshot().job;
  const bool runs = job == JobState::running || job == JobState::draining;
  return runs && (machine.spindle_enabled() || machine.laser_enabled()) ? in_job : otherwise;
}

// Marks an operation whose progress and result go to `user` from now on;
// forgetting the last published state makes the new operation's states
// reach the user even where they equal the previous operation's.
void start_auxiliary(Impl& impl, const std::string& operation, const std::string& user) {
  impl.auxiliary_users[operation] = user;
  impl.auxiliary_sent.erase(operation);
}

// The machine control of a request that passed every gate; true when it
// answered the client itself.
bool machine_control(Impl& impl, std::uint64_t client, const std::string& action,
                     const nlohmann::json& request, Impl::TimePoint now) {
  Impl::Session& session = impl.sessions.at(client);
  // A carve or frame waiting for its program is overtaken by every control
  // the owner sends meanwhile that asks the machine (see AskedAgain): each
  // control reads and checks its fields first and asks the machine through
  // this, so a request refused for its own fields overtakes nothing.
  const auto machine_asked = [&impl]() -> NanoMachineControls& {
    if (!impl.asked_again) ++impl.machine_requests;
    return impl.machine_controls;
  };
  const NanoMachineControls& machine = impl.machine_controls;

  if (action == "home") {
    refuse_unless(machine_asked().home(now), "Machine cannot home in its current state");
    // The firmware may still refuse (homing disabled: error:5) or fail the
    // cycle: the answer waits for its reply.
    impl.await_home(client, session.user_id);
    return true;
  }

  if (action == "unlock") {
    NanoMachineControls& controls = machine_asked();  // no fields: joining a pending unlock counts too
    const MachineSnapshot& snapshot = impl.controller.snapshot();
    if (impl.controller.unlocking() && impl.pending_unlock && impl.pending_unlock->user == session.user_id) {
      if (snapshot.unlock_phase == 7) throw std::logic_error(snapshot.error);
    } else {
      if (!controls.unlock(now)) {
        if (impl.held_after_refused_line()) throw std::logic_error(Impl::kHeldAfterRefusedLine);
        throw std::logic_error("Machine cannot unlock in its current state");
      }
      if (impl.controller.snapshot().unlock_phase == 7)
        throw std::logic_error(impl.controller.snapshot().error);
      if (!impl.pending_unlock) impl.pending_unlock = Impl::PendingUnlock{session.user_id, {}, 0};
    }
    impl.pending_unlock->clients.insert(client);
    impl.pending_unlock->last_phase = 0;
    impl.update_unlock();
    return true;
  }

  if (action == "jog") {
    const std::string direction = api::text(request, "direction");
    if (direction != "X" && direction != "Y" && direction != "Z") {
      throw std::invalid_argument("Invalid jog direction");
    }
    const auto size = request.find("size");
    if (size == request.end()) throw std::invalid_argument("Missing jog size");
    const float distance = size->is_object() ? travel(api::motion_number(*size, "value", 0, false), "size")
                                             : travel_member(request, "size", 0, false);
    const std::int32_t feed = feed_member(request, 0, false);
    require_travel(distance, 0.0f, 0.0f);
    const float x = direction == "X" ? distance : 0.0f;
    const float y = direction == "Y" ? distance : 0.0f;
    const float z = direction == "Z" ? distance : 0.0f;
    impl.machine_controls.require_whole_steps(x, y, z);
    refuse_unless(machine_asked().jog(x, y, z, feed, now), "Machine cannot jog in its current state");
    return false;
  }

  if (action == "jogXYZ") {
    const float x = travel_member(request, "x", 0, true);
    const float y = travel_member(request, "y", 0, true);
    const float z = travel_member(request, "z", 0, true);
    const std::int32_t feed = feed_member(request, 0, false);
    require_travel(x, y, z);
    impl.machine_controls.require_whole_steps(x, y, z);
    refuse_unless(machine_asked().jog(x, y, z, feed, now), "Machine cannot jog in its current state");
    return false;
  }

  if (action == "jogToPosition") {
    const double x = api::motion_number(request, "x", 0, false);
    const double y = api::motion_number(request, "y", 0, false);
    const std::int32_t feed = feed_member(request, 2000, true);
    const auto work = impl.controller.work_position().value_or(std::array<double, 3>{0, 0, 0});
    const float dx = travel(x - work[0], "x");
    const float dy = travel(y - work[1], "y");
    require_travel(dx, dy, 0.0f);
    impl.machine_controls.require_whole_steps(dx, dy, 0.0f);
    refuse_unless(machine_asked().jog(dx, dy, 0.0f, feed, now), "Machine cannot jog in its current state");
    return false;
  }

  if (action == "jogCancel") {
    refuse_unless(machine_asked().jog_cancel(), "Machine is not connected");
    return false;
  }

  if (action == "resetXY" || action == "resetZ" || action == "setZero") {
    const std::string axis = action == "resetXY"  ? "XY"
                             : action == "resetZ" ? "Z"
                                                  : api::text(request, "axis");
    refuse_unless(NanoMachineControls::valid_zero_axes(axis) && machine_asked().set_zero(axis, now),
                  "Machine cannot set zero in its current state or axis is invalid");
    return false;
  }

  if (action == "spindle") {
    const std::int32_t speed = api::motion_integer(api::motion_number(request, "speed", 10000, true));
    refuse_unless(machine_asked().set_spindle(true, speed, now),
                  "Machine cannot enable the spindle in its current state");
    return false;
  }

  if (action == "unSpindle") {
    refuse_unless(machine_asked().set_spindle(false, 0, now),
                  off_switch_refusal(impl, machine, "Spindle is not enabled",
                                     "Machine runs a job: pause it to switch the spindle off"));
    return false;
  }

  if (action == "laser" || action == "unLaser") {
    const std::int32_t power = api::motion_integer(api::motion_number(request, "power", 10, true));
    const bool on = action == "laser";
    refuse_unless(
        machine_asked().set_laser(on, power, now),
        on ? "Machine cannot control the laser in its current state"
           : off_switch_refusal(impl, machine, "Machine cannot control the laser in its current state",
                                "Machine runs a job: pause it to switch the laser off"));
    return false;
  }

  if (action == "manualCommand" || action == "mdi") {
    const std::string command = api::text(request, "command");
    const auto first = command.size() == 1 ? static_cast<unsigned char>(command[0]) : 0;
    if (first == 0x18 || first == '!' || first == '?' || first == '~') {
      refuse_unless(machine_asked().realtime(first, now), "Machine cannot accept this real-time command");
      if (first == 0x18) impl.interrupt_unlock();
      return false;
    }
    require_manual_line(command);
    refuse_unless(machine_asked().mdi(command, now), "Machine cannot accept this manual command");
    return false;
  }

  if (action == "realtimeCommand" || action == "feedOverride" || action == "spindleOverride") {
    const std::int32_t byte = api::motion_integer(api::number(request, "byte", 0, false));
    const bool in_range = action == "feedOverride"      ? byte >= 0x90 && byte <= 0x94
                          : action == "spindleOverride" ? byte >= 0x99 && byte <= 0x9E
                                                        : grbl_realtime_byte(byte);
    if (!in_range) throw std::invalid_argument("Invalid real-time command byte");
    // In a hold the spindle stop toggles: a second one would turn the
    // spindle of a halted job on again, which only a stop or a new job ends.
    refuse_unless(byte != 0x9E || !impl.job_halted(),
                  "Real-time command is unsupported by the connected firmware or machine state");
    refuse_unless(machine_asked().realtime(static_cast<unsigned char>(byte), now),
                  "Real-time command is unsupported by the connected firmware or machine state");
    if (byte == 0x18) impl.interrupt_unlock();
    return false;
  }

  if (action == "softReset") {
    if (impl.job && impl.job->running) impl.job->final_progress = impl.progress_data(now);
    refuse_unless(machine_asked().soft_reset(now), "Machine is not connected");
    impl.commands.clear();
    impl.interrupt_unlock();
    return false;
  }

  if (action == "zProbe") {
    const float max_travel = travel_member(request, "maxTravel", 0, false);
    const float plate_thickness = travel_member(request, "plateThickness", 0, false);
    // Values no probe runs with are refused before the machine is asked:
    // the last probe's result and calibration stay as they were.
    refuse_unless(CncCommandBuilder::IsValidZProbeSettings(plate_thickness, max_travel) &&
                      machine_asked().z_probe(plate_thickness, max_travel, now),
                  "Machine cannot probe or probe parameters are invalid");
    start_auxiliary(impl, "zProbe", session.user_id);
    return false;
  }

  if (action == "machineConfigRead") {
    refuse_unless(machine_asked().read_configuration(now),
                  "Machine cannot read/write configuration or a setting is invalid");
    start_auxiliary(impl, "configuration", session.user_id);
    return false;
  }

  if (action == "machineConfigWrite") {
    const auto list = request.find("settings");
    if (list == request.end() || !list->is_array() || list->size() > kMaxSettings) {
      throw std::invalid_argument("Expected an array of at most 256 GRBL settings");
    }
    std::vector<GrblMachineSetting> settings;
    settings.reserve(list->size());
    for (const auto& element : *list) {
      const std::int32_t number = api::motion_integer(api::number(element, "number", 0, false));
      // GRBL numbers its settings from 0; "$-1=" is not a setting.
      if (number < 0) throw std::invalid_argument("Invalid number");
      settings.push_back(GrblMachineSetting{number, api::text(element, "value")});
    }
    // Settings that fail validation are refused before the machine is asked:
    // the last configuration result stays as it was.
    std::string invalid;
    refuse_unless(!settings.empty() && ValidateGrblSettings(settings, invalid) &&
                      machine_asked().write_configuration(settings, now),
                  "Machine cannot read/write configuration or a setting is invalid");
    start_auxiliary(impl, "configuration", session.user_id);
    return false;
  }

  if (action == "machineControlResult") {
    nlohmann::json data{{"controls", impl.control_availability()},
                        {"zProbe", Impl::auxiliary_result(machine.probe_result())},
                        {"frame", Impl::auxiliary_result(machine.frame_result())},
                        {"configuration", Impl::auxiliary_result(machine.configuration_result())},
                        {"probeCalibrated", machine.probe_calibrated()},
                        {"laserEnabled", machine.laser_enabled()},
                        {"spindleEnabled", machine.spindle_enabled()},
                        {"feedOverrideSupported", impl.controller.feed_override_supported()},
                        {"spindleOverrideSupported", impl.controller.spindle_override_supported()}};
    impl.send(client, api::response("success", "MACHINE_CONTROL_RESULT", "21100100", std::move(data)));
    return true;
  }

  // "carve", "frame", "pause", "hold", "resume", "recover", "cancel".
  const std::uint64_t requests = impl.machine_requests;
  machine_asked();
  try {
    return impl.job_action(client, action, request, now);
  } catch (...) {
    // A carve, frame or resume refused changes nothing. A stop the owner
    // asked for stays counted even when refused (nothing it could stop ran
    // yet): what waits for its program must not start after it.
    if (!is_one_of(action, {"pause", "hold", "cancel"})) impl.machine_requests = requests;
    throw;
  }
}

// Steps 5 to 19 of the gate order; true when the request was answered.
bool serve(Impl& impl, std::uint64_t client, const std::string& action, const nlohmann::json& request,
           Impl::TimePoint now) {
  Impl::Session& session = impl.sessions.at(client);

  if (is_one_of(action, {"checkDriverVersion", "serials", "diagnoseSerial", "cancelGeneration"})) {
    impl.connection_action(client, action, request, now);
    return true;
  }

  // A stop control of the machine owner counts before anything decides
  // about it: every continuation of an earlier request (a restore, a
  // recovery, a resume, a carve or frame still reading its program) sees
  // it and writes nothing after it, whether the stop is then served,
  // routed elsewhere or refused. Where the owner's machine has work to
  // stop, the stop goes to it in every connection type the page is in.
  const Stop stop = stop_control(action, request);
  const bool owner = !session.user_id.empty() && session.user_id == impl.owner;
  const bool owner_stop = stop != Stop::kNone && owner;
  if (owner_stop) {
    ++impl.machine_requests;
    ++impl.owner_stops;
  }
  // A page in MQTT mode addresses the machine's screen. Where the serial
  // machine only has a spindle, laser or coolant on at rest, a hold or a
  // jog cancel would act on nothing there (a hold would only keep the idle
  // machine from reading the line that switches them off): it goes to the
  // screen as the page meant it. A stop that ends everything goes to the
  // screen too, and switches the serial machine's outputs off with lines on
  // the way, as a disconnect would: it has done what it was asked whatever
  // the screen makes of it, and is answered so (the screen's own success
  // stands; where no screen takes it, it is answered as the serial
  // machine's stop).
  const bool mqtt_page = impl.mqtt && impl.mqtt->connection_type(client) == 3;
  const bool outputs_only = owner_stop && mqtt_page && impl.machine_outputs_only();
  const bool outputs_stopped = outputs_only && stop == Stop::kReset;
  if (outputs_stopped) impl.stop_motion(now, false);
  const bool machine_stop = owner_stop && !outputs_only && impl.machine_work_pending();
  // The owner's "disconnect" from a page in MQTT mode leaves the serial
  // machine while it works, as a stop reaches it: the page's mode must not
  // hide a serial job that runs on.
  const bool machine_disconnect = action == "disconnect" && owner && mqtt_page && impl.machine_work_pending();
  const bool to_machine = machine_stop || machine_disconnect;

  // A page of the machine's owner keeps the serial link while the machine
  // works: in MQTT mode it would show another device's status instead of
  // the job, and its "disconnect" would only leave that device while the job
  // ran on. The page changes its connection type once the machine rests.
  if (impl.mqtt && !impl.owner.empty() && impl.mqtt->enters_mqtt_mode(client, request) == impl.owner &&
      impl.machine_work_pending()) {
    throw std::logic_error(kSerialMachineWorks);
  }

  // The MQTT machine gateway serves the clients in MQTT mode; a request it
  // does not take goes on with the session's connection type as it reports it.
  if (impl.mqtt && !to_machine) {
    const bool taken = outputs_stopped
                           ? impl.mqtt->handle_stop_done_elsewhere(client, request, session.token, now)
                           : impl.mqtt->handle(client, request, session.token, now);
    session.connection_type = impl.mqtt->connection_type(client);
    if (taken) {
      // The MQTT gateway's user id becomes the session's only where it is
      // bound to this session's token as a serial registration binds it.
      if (const std::string user = impl.mqtt->user_id(client); !user.empty() && user != session.user_id) {
        try {
          impl.bind_machine_user(session, user);
        } catch (const std::exception&) {
        }
      }
      if (action == "registerUserInfo") impl.replay_generation(client, session.scope);
      return true;
    }
    // A registration or change to the CNC TCP type is refused without
    // leaving the page in that type: its stop controls stay its own.
    if (impl.mqtt->asked_tcp_mode(client))
      throw std::logic_error("CNC TCP connectionType 2 is not implemented");
  }

  if (!to_machine) {
    // A reset byte the screen's gateway does not serve reached the serial
    // machine alone, which switched its outputs off.
    if (outputs_stopped && session.connection_type == 3) return false;
    if (session.connection_type == 3) throw std::logic_error("Action is unsupported in MQTT mode");
    if (session.connection_type == 2) throw std::logic_error("CNC TCP connectionType 2 is not implemented");
  }

  if (action == "registerUserInfo") {
    try {
      impl.register_user_action(client, request, now);
    } catch (...) {
      // What the MQTT gateway stored of the registration goes with it.
      if (impl.mqtt) {
        impl.mqtt->refused(client);
        session.connection_type = impl.mqtt->connection_type(client);
      }
      throw;
    }
    return true;
  }

  const bool toolpath_pending = toolpath_work_pending(impl, impl.toolpath_scope(client));

  if (impl.screen_transfer) {
    throw std::logic_error("Screen file transfer in progress; machine controls are locked");
  }

  // A cancel means the toolpath work only where nothing moves and nothing
  // asked earlier will move the machine.
  if (action == "cancel" && toolpath_pending &&
      (session.user_id.empty() || !(machine_stop || impl.machine_active()))) {
    impl.connection_action(client, "cancelGeneration", request, now);
    return true;
  }

  if (is_one_of(action, {"changeConnectionType", "connect", "disconnect"})) {
    // A connect or disconnect overtakes a waiting carve; a refused one
    // changed nothing and overtakes nothing.
    const std::uint64_t requests = impl.machine_requests;
    if (action != "changeConnectionType") ++impl.machine_requests;
    try {
      impl.connection_action(client, action, request, now);
    } catch (...) {
      impl.machine_requests = requests;
      throw;
    }
    return true;
  }

  if (is_one_of(action, {"saveCheckpoint", "checkCheckpoint", "recoverCheckpoint", "clearCheckpoint",
                         "restoreCheckpointCoordinates"})) {
    impl.checkpoint_request(client, action, request, now);
    return true;
  }

  // A resume's way back to the cut, or the remainder it waits for, ends at
  // a hold or jog cancel of its owner: the feed hold goes out now, and the
  // machine is reset once it rests, so nothing of the resume runs after it.
  if (owner_stop && (stop == Stop::kHold || stop == Stop::kJogCancel) && impl.resume_entry_pending()) {
    impl.require_owner(client);
    impl.halt_resume_entry(now);
    return false;
  }
  // Any other checkpoint operation (a save's drain, capture, raise, output
  // stop or writing, a coordinate restore) lets the owner's feed hold and jog
  // cancel through at once, as GRBL takes its realtime bytes before any
  // buffer: the operation meets the hold in the next status report and ends
  // through its failure path with the machine held (a jog cancel, which GRBL
  // acts on only while jogging, leaves it going). Of everything else it
  // takes only the stops that reset the machine.
  if (owner_stop && stop != Stop::kReset && impl.checkpoint_active()) {
    impl.require_owner(client);
    impl.hold_checkpoint_operation(stop == Stop::kHold ? '!' : 0x85, now);
    return false;
  }
  // The owner's cycle start releases a hold the operation's failure path
  // waits on, so its output stop reaches the device; every other resume
  // waits for the operation.
  if (impl.checkpoint_active() && resume_control(action, request) && !session.user_id.empty() &&
      session.user_id == impl.owner && impl.resume_checkpoint_operation(now)) {
    return false;
  }
  // In the hold an operation waits out, the owner's off switches act as in
  // any other hold (GRBL's spindle stop and coolant toggles). They change
  // nothing the operation records: the hold ends a save before it records
  // more, and the failure path's own "M5" and "M9" follow the cycle start.
  // Elsewhere the operation switches the outputs off itself.
  const bool held_off_switch = owner && impl.checkpoint_held() && off_switch(action, request);
  if (impl.checkpoint_active() && !held_off_switch && action != "cancel" && action != "softReset" &&
      !(owner_stop && stop == Stop::kReset)) {
    throw std::logic_error("Checkpoint operation is active; wait for completion");
  }

  if (!controls().count(action)) {
    impl.error(client, "OTHER", "20010002",
               "Action is unsupported by the local driver; use its external service if available");
    return true;
  }

  impl.require_owner(client);
  impl.update_unlock();
  return machine_control(impl, client, action, request, now);
}

}  // namespace

bool Impl::stop_request(const nlohmann::json& request) {
  if (!request.is_object()) return false;
  const auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return false;
  return stop_control(action->get_ref<const std::string&>(), request) != Stop::kNone;
}

bool Impl::machine_work_pending() const {
  return machine_active() || checkpoint_reads_pending() || machine_requests_waiting() || job_halted() ||
         machine_shows_work();
}

bool Impl::machine_outputs_only() const {
  if (!machine_shows_work()) return false;
  return !machine_active() && !checkpoint_reads_pending() && !machine_requests_waiting() && !job_halted() &&
         !controller.native()->CanStopMotion() && !controller.report_precedes_state_change();
}

bool Impl::machine_shows_work() const {
  if (controller.native() == nullptr || !controller.connected()) return false;
  // GRBL's reports decide, with what the driver wrote that no report has
  // shown yet: a state that moves or holds (Run, Jog, Home, Hold, Door), a
  // job or line not done, a line answered after the latest report (GRBL
  // answers a report asked for while a line is planned with the state
  // before it runs), or a spindle, laser or coolant on, reported or switched
  // on since by a line, a start-up line or a realtime byte.
  return controller.native()->CanStopJob() || controller.has_manual_operation() ||
         controller.report_precedes_action() || controller.outputs_on();
}

Impl::MachineStamp Impl::machine_stamp() const {
  MachineStamp stamp;
  stamp.stops = controller.native() != nullptr ? controller.stop_generation() : 0;
  stamp.requests = machine_requests;
  stamp.owner_stops = owner_stops;
  return stamp;
}

bool Impl::overtaken(const MachineStamp& asked) const {
  const MachineStamp current = machine_stamp();
  return current.stops != asked.stops || current.requests != asked.requests;
}

bool Impl::stopped_by_owner(const MachineStamp& asked) const {
  return owner_stops != asked.owner_stops;
}

void Impl::dispatch(std::uint64_t client, const nlohmann::json& request, TimePoint now) {
  machine_tick(now);
  const std::string action = api::text(request, "action");
  if (action == "mergeGcodeBatch" || action == "getMergedGcode") {
    batch_action(client, request, action);
    return;
  }
  const api::ActionSpec row = api::spec(action);
  try {
    if (!serve(*this, client, action, request, now)) {
      send(client, api::response("success", row.type, row.success_code, nullptr));
    }
  } catch (const std::exception& e) {
    error(client, row.type, row.error_code, e.what());
  }
}

}  // namespace plintera::driver
