// The two operations that bring a machine back to a saved checkpoint: the
// restore of its work coordinates and the entry move back to the cut.
#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include "checkpoint/checkpoint_commands.h"
#include "checkpoint/checkpoint_service_impl.h"
#include "checkpoint/checkpoint_storage.h"
#include "checkpoint/resume_analysis.h"
#include "controller/grbl_parsers.h"

namespace plintera::driver {

namespace {

constexpr std::int32_t kMoveTimeoutMs = 20000;

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Offsets closer than the commands' 0.001 mm are the same.
bool differs(double a, double b) {
  return std::fabs(a - b) >= 0.0005;
}

struct EarlierEntry {
  std::string system;          // the resume line's work coordinate system
  checkpoint::Xyz position{};  // the entry point in its work coordinates, mm
  checkpoint::EntryFrameChange change;
};

// The entry to a line before the saved one: the machine position and the
// offsets the program text gives before it, resolved with the offsets the
// machine reported at the save. The restore made the position read the
// safe-stop position with the offsets of the save; the change sets those of
// the resume line where they differ. Throws std::runtime_error naming the
// line that leaves a part of them unknown.
EarlierEntry earlier_entry(const nlohmann::json& checkpoint, const checkpoint::ResumePlace& at_line,
                           const checkpoint::ResumePlace& at_saved, std::uint64_t resume_line) {
  const checkpoint::SavedOffsets offsets = checkpoint::saved_offsets(checkpoint);
  const checkpoint::Xyz cut = checkpoint::xyz(checkpoint.at("cutWpos"));
  const checkpoint::Xyz stop = checkpoint::xyz(checkpoint.at("safeStopWpos"));
  const auto refuse = [resume_line](const std::string& why) {
    throw std::runtime_error("Cannot resume at line " + std::to_string(resume_line) + ": " + why);
  };
  checkpoint::Xyz saved_offset{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::optional<double> offset = offsets.work_offset(axis);
    if (!offset) refuse("the checkpoint holds no work offsets reported by the machine");
    saved_offset[axis] = *offset;
  }
  checkpoint::Xyz cut_machine{};
  for (std::size_t axis = 0; axis < 3; ++axis) cut_machine[axis] = cut[axis] + saved_offset[axis];
  const checkpoint::ResumeFrame frame =
      checkpoint::resume_frame(at_line, at_saved, resume_line, offsets, cut_machine);
  static constexpr const char* kSystems[] = {"G54", "G55", "G56", "G57", "G58", "G59"};
  if (!offsets.systems[frame.system]) {
    refuse(std::string("the checkpoint holds no ") + kSystems[frame.system] +
           " offset reported by the machine");
  }
  const checkpoint::Xyz& system = *offsets.systems[frame.system];
  EarlierEntry out;
  out.system = kSystems[frame.system];
  if (differs(frame.tool, *offsets.tool)) out.change.tool = frame.tool;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double tool = axis == 2 ? frame.tool : 0.0;
    out.position[axis] = frame.machine[axis] - system[axis] - frame.g92[axis] - tool;
    // At the safe height the machine stands at the safe-stop position of
    // the save; G92 makes it read there what it reads with this offset.
    if (differs(frame.g92[axis], (*offsets.g92)[axis])) {
      out.change.g92[axis] = stop[axis] + saved_offset[axis] - system[axis] - tool - frame.g92[axis];
    }
    // The job's word reaches its step only through the offsets it moved
    // with, which an offset the entry sets again is not.
    const bool offsets_set = out.change.g92[axis] || (axis == 2 && out.change.tool);
    if (!offsets_set) out.change.words[axis] = checkpoint::job_word(at_line, axis);
  }
  return out;
}

// The motion the resumed lines move in when they name none, and the word
// the first of them (line `moves_in_motion`, 0: none) is sent with. G0 and
// G80 the entry selects again by their word alone, and leaves selected. A
// line that moves in G1, G2 or G3 is sent with that word in front: GRBL
// selects G2 and G3 only by moving along an arc, and a laser in M3 that
// waits at rest in G1 is lit (the entry of a laser job waits in G0). A
// resume whose lines move in a motion nothing tells is refused: the one the
// job started in (`earlier`), or one a checkpoint written before the motion
// was recorded lacks; so is one whose lines probe in G38.x, which GRBL
// selects only by probing. A motion other than G0, G1 and G80 is dropped
// from `modal`: the entry then leaves its own.
std::string check_motion(nlohmann::json& modal, std::uint64_t moves_in_motion, std::uint64_t resume_line,
                         bool earlier) {
  const auto found = modal.find("motion");
  const std::string motion = found != modal.end() && found->is_string() ? found->get<std::string>() : "";
  if (motion == "G0" || motion == "G80") return {};
  if (motion == "G1") return moves_in_motion != 0 ? motion : std::string();
  if (moves_in_motion == 0 || motion == "G2" || motion == "G3") {
    if (found != modal.end()) modal.erase(found);
    return moves_in_motion != 0 ? motion : std::string();
  }
  const std::string why =
      motion.empty()
          ? (earlier ? "moves in the motion mode the job started in, which is not in the program"
                     : "moves in a motion mode the checkpoint does not record")
          : "probes in the " + motion + " mode of an earlier line, which GRBL cannot select without probing";
  throw std::runtime_error("Cannot resume at line " + std::to_string(resume_line) + ": line " +
                           std::to_string(moves_in_motion) + " " + why);
}

}  // namespace

std::shared_ptr<const JavaCheckpointService::RestorePlan> JavaCheckpointService::plan_restore(
    nlohmann::json checkpoint, bool hardware_check_requested) {
  checkpoint::validate_checkpoint_files(checkpoint);

  // Everything the steps need is read before the controller is touched, so
  // a malformed checkpoint never leaves an operation open.
  auto plan = std::make_shared<RestorePlan>();
  plan->commands = checkpoint::restore_coordinate_commands(checkpoint);
  plan->stop = checkpoint::xyz(checkpoint.at("safeStopWpos"));
  plan->inches = checkpoint::program_in_inches(checkpoint);
  plan->units = checkpoint.at("modalBefore").at("units").get<std::string>();
  plan->limit = checkpoint.value("maxFeedbackErrorMm", 0.2);
  const bool enabled = checkpoint.value("hardwareCoordinateCheckEnabled", false);
  if (hardware_check_requested && enabled) {
    const auto found = checkpoint.find("sessionMetadata");
    const nlohmann::json session = found != checkpoint.end() ? *found : nlohmann::json::object();
    const std::string command_template = session.is_object()
                                             ? session.value("hardwareReadCommand", std::string("$RCP*"))
                                             : std::string("$RCP*");
    plan->cut = checkpoint::xyz(checkpoint.at("cutWpos"));
    const double timeout = checkpoint::setting_number(
        session, "hardwareCommandTimeoutMs",
        checkpoint::setting_number(session, "hardwareCommandTimeoutS", 10.0) * 1000.0);
    const double truncated = std::trunc(timeout);
    plan->read_timeout = truncated >= 2147483647.0 ? 2147483647
                         : truncated <= 0.0        ? 0
                                                   : static_cast<std::int32_t>(truncated);
    plan->read_command = checkpoint::format_command(command_template, plan->cut);
    checkpoint::check_hardware_command(command_template, "Hardware read command");
    checkpoint::check_hardware_command(*plan->read_command, "Hardware read command");
  }
  plan->checkpoint = std::move(checkpoint);
  return plan;
}

void JavaCheckpointService::restore(nlohmann::json checkpoint, nlohmann::json settings,
                                    bool hardware_check_requested, TimePoint now) {
  if (impl_->active) throw std::runtime_error("Checkpoint operation is active");
  restore(*plan_restore(std::move(checkpoint), hardware_check_requested), std::move(settings), now);
}

void JavaCheckpointService::restore(const RestorePlan& plan, nlohmann::json settings, TimePoint now) {
  Impl& s = *impl_;
  if (s.active) throw std::runtime_error("Checkpoint operation is active");
  const std::optional<std::string>& read_command = plan.read_command;
  const std::int32_t read_timeout = plan.read_timeout;
  const checkpoint::Xyz cut = plan.cut;
  const checkpoint::Xyz stop = plan.stop;
  const bool inches = plan.inches;
  const std::string units = plan.units;
  const double limit = plan.limit;
  const std::vector<std::string>& commands = plan.commands;

  if (!s.io.begin || !s.io.begin(false)) {
    throw std::runtime_error("Machine must be idle to restore checkpoint coordinates");
  }
  s.start_operation(now);
  s.checkpoint = plan.checkpoint;
  s.settings = std::move(settings);

  if (read_command) {
    s.query(
        *read_command,
        [&s, cut](const CheckpointChannel& reply) {
          if (!reply.command_finished) throw std::runtime_error("Timeout reading hardware checkpoint");
          bool verified = false;
          if (!reply.command_failed) {
            for (const std::string& line : reply.replies) {
              const auto position = checkpoint::hardware_position(line);
              if (!position) continue;
              double tolerance = checkpoint::setting_number(s.checkpoint.at("sessionMetadata"),
                                                            "hardwareCoordinateToleranceMm", 0.0);
              if (tolerance < 0) tolerance = 0;
              for (std::size_t axis = 0; axis < 3; ++axis) {
                if (std::fabs((*position)[axis] - cut[axis]) > tolerance) {
                  throw std::runtime_error("Hardware checkpoint coordinate mismatch");
                }
              }
              verified = true;
              break;
            }
          }
          s.checkpoint["hardwareCoordinateVerified"] = verified;
        },
        true, read_timeout);
  }
  for (const std::string& command : commands) s.query(command, nullptr, false, kMoveTimeoutMs);

  const auto complete = [&s] {
    const bool requested = s.checkpoint.value("hardwareCoordinateCheckEnabled", false);
    const bool verified = s.checkpoint.value("hardwareCoordinateVerified", false);
    return nlohmann::json{{"coordinatesRestored", true},
                          {"coordinateFeedbackErrorMm", 0.0},
                          {"hardwareCoordinateCheckRequested", requested},
                          {"hardwareCoordinateVerified", verified},
                          {"hardwareCoordinateFallback", requested && !verified}};
  };
  const auto check = [&s, stop, limit, inches, units, complete](const checkpoint::Xyz& rest) {
    const double distance = std::hypot(std::hypot(rest[0] - stop[0], rest[1] - stop[1]), rest[2] - stop[2]);
    if (distance > limit) throw std::runtime_error("Restored coordinate feedback mismatch");
    nlohmann::json payload = complete();
    payload["coordinateFeedbackErrorMm"] = distance;
    if (!inches) {
      s.finish("coordinates_restored", std::move(payload));
      return;
    }
    // The coordinates were set in millimetres; the job continues in its own
    // units.
    s.query(units, nullptr, false, kMoveTimeoutMs);
    s.action([&s, payload] { s.finish("coordinates_restored", payload); });
  };
  // The offsets GRBL holds stay where the machine already reads the
  // safe-stop position with them (no restart since the save, or one that
  // cleared a G92 the job never set): the job's words then reach the steps
  // they reached in the job. G92 sets the other axes only.
  s.idle([&s, stop, check] {
    const auto offset = checkpoint::safe_stop_offset_command(stop, *s.idle_position);
    if (!offset) {
      check(*s.idle_position);
      return;
    }
    s.query(*offset, nullptr, false, kMoveTimeoutMs);
    s.idle([&s, check] { check(*s.idle_position); });
  });
}

std::shared_ptr<const JavaCheckpointService::EntryPlan> JavaCheckpointService::plan_entry(
    const nlohmann::json& checkpoint, int resume_line) {
  checkpoint::validate_checkpoint_files(checkpoint);
  // One pass over the job: its lines are counted and, for a resume before
  // the saved line, those before the saved line replayed without keeping
  // them; the replay as it stood at the resume line is kept aside.
  const std::filesystem::path program(checkpoint.at("originalFileName").get<std::string>());
  const int saved_line = checkpoint.at("resumeLine").get<int>();
  const bool earlier = resume_line >= 1 && resume_line < saved_line;
  const std::size_t before_line = earlier ? static_cast<std::size_t>(resume_line - 1) : 0;
  const std::size_t before_saved_line = earlier ? static_cast<std::size_t>(saved_line - 1) : 0;
  std::size_t count = 0;
  checkpoint::ResumeReplayer replayer;
  std::optional<checkpoint::ResumeReplayer> at_line;
  std::exception_ptr replay_failure;
  // The first line from the resume line on that moves in the modal motion
  // before any line selects one: the motion the entry must leave selected.
  std::uint64_t moves_in_motion = 0;
  std::string moving_line;
  bool motion_selected = false;
  checkpoint::analyze_resume_file(program, [&](std::string_view line) {
    if (earlier && count == before_line) at_line = replayer;
    if (resume_line >= 1 && count + 1 >= static_cast<std::size_t>(resume_line) && moves_in_motion == 0 &&
        !motion_selected) {
      const checkpoint::MotionUse use = checkpoint::motion_use(line);
      motion_selected = use == checkpoint::MotionUse::selects;
      if (use == checkpoint::MotionUse::moves) {
        moves_in_motion = count + 1;
        moving_line = line;
      }
    }
    if (count++ >= before_saved_line || replay_failure) return;
    try {
      replayer.feed(line);
    } catch (const std::exception&) {
      replay_failure = std::current_exception();
    }
  });
  if (resume_line < 1 || resume_line > saved_line || static_cast<std::size_t>(resume_line) > count) {
    throw std::runtime_error("Resume line outside safe checkpoint range");
  }
  nlohmann::json modal = checkpoint.at("modalBefore");
  checkpoint::Xyz point = checkpoint::xyz(checkpoint.at("cutWpos"));
  std::optional<checkpoint::EntryFrameChange> change;
  if (earlier) {
    if (replay_failure) std::rethrow_exception(replay_failure);
    // The lines from the resume line on run with the state the program set
    // up before it, not with the one it had at the saved line.
    const checkpoint::ResumeReplay replay = at_line->result();
    const checkpoint::ResumeReplay saved_replay = replayer.result();
    checkpoint::ResumeEntryState state = checkpoint::resume_entry_state(replay, saved_replay.set, modal);
    const EarlierEntry entry =
        earlier_entry(checkpoint, replay.place, saved_replay.place, static_cast<std::uint64_t>(resume_line));
    modal = std::move(state.modal);
    modal["workCoord"] = entry.system;
    point = entry.position;
    change = entry.change;
  }
  const std::string restated =
      check_motion(modal, moves_in_motion, static_cast<std::uint64_t>(resume_line), earlier);
  auto plan = std::make_shared<EntryPlan>();
  if (!restated.empty()) {
    if (GrblLineRules::KeptCharacters(restated + " " + moving_line) > GrblLineRules::kMaxKeptCharacters) {
      throw std::runtime_error(
          "Cannot resume at line " + std::to_string(resume_line) + ": line " +
          std::to_string(moves_in_motion) + " moves in the " + restated +
          " mode of an earlier line, and with its motion word it exceeds GRBL's line buffer");
    }
    plan->restated_line = moves_in_motion;
    plan->restated_motion = restated;
  }
  const checkpoint::EntryFrameChange* frame = change ? &*change : nullptr;
  plan->commands = checkpoint::resume_entry_commands(checkpoint, modal, point, frame);
  const std::string spindle = modal.at("spindle").get<std::string>();
  if (spindle == "M3" || spindle == "M4") {
    plan->reads_laser_mode = true;
    plan->laser_commands = checkpoint::resume_entry_commands(checkpoint, modal, point, frame, true);
  }
  plan->inches = modal.at("units").get<std::string>() == "G20";
  return plan;
}

void JavaCheckpointService::entry(nlohmann::json checkpoint, int resume_line, TimePoint now) {
  if (impl_->active) throw std::runtime_error("Checkpoint operation is active");
  entry(*plan_entry(checkpoint, resume_line), now);
}

namespace {

void queue_entry_steps(JavaCheckpointService::Impl& s, const std::vector<std::string>& commands,
                       bool inches) {
  for (const std::string& command : commands) {
    s.query(command, nullptr, false, kMoveTimeoutMs);
    if (starts_with(command, "G0") || starts_with(command, "G1") || starts_with(command, "G53"))
      s.idle(nullptr);
  }
  // The moves ran in millimetres; the resumed lines run in the job's units.
  if (inches) s.query("G20", nullptr, false, kMoveTimeoutMs);
  s.action([&s] { s.finish("entry_ready", nlohmann::json::object()); });
}

// GRBL prints its laser mode among its settings as "$32=1".
bool reports_laser_mode(const CheckpointChannel& reply) {
  return std::any_of(reply.replies.begin(), reply.replies.end(), [](const std::string& line) {
    std::string compact;
    for (const char c : line) {
      if (static_cast<unsigned char>(c) > ' ') compact += c;
    }
    return compact == "$32=1";
  });
}

}  // namespace

void JavaCheckpointService::entry(const EntryPlan& plan, TimePoint now) {
  Impl& s = *impl_;
  if (s.active) throw std::runtime_error("Checkpoint operation is active");
  if (!s.io.begin || !s.io.begin(false)) throw std::runtime_error("Machine must be idle before resume");
  s.start_operation(now);
  if (!plan.reads_laser_mode) {
    queue_entry_steps(s, plan.commands, plan.inches);
    return;
  }
  // Which commands switch the spindle on safely depends on the laser mode,
  // read before anything moves.
  auto laser = std::make_shared<bool>(false);
  s.query(
      "$$", [laser](const CheckpointChannel& reply) { *laser = reports_laser_mode(reply); }, false,
      kMoveTimeoutMs);
  s.action([&s, laser, plan] {
    if (!*laser) {
      queue_entry_steps(s, plan.commands, plan.inches);
      return;
    }
    queue_entry_steps(s, plan.laser_commands, plan.inches);
  });
}

}  // namespace plintera::driver
