// The second half of a save: from the machine at rest at the cut to the
// checkpoint file on disk, with the safe stop in between.
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>

#include "checkpoint/checkpoint_commands.h"
#include "checkpoint/checkpoint_service_impl.h"
#include "checkpoint/checkpoint_storage.h"
#include "checkpoint/resume_analysis.h"
#include "gcode/fingerprint.h"

namespace plintera::driver {

namespace {

// Truncates toward zero and clamps to the int32 range, so 10.0 s gives 10000 and 3e6 s gives
// 2147483647; a NaN fails the first comparison and yields the minimum.
std::int32_t milliseconds_of(double seconds) {
  const double ms = std::trunc(seconds * 1000.0);
  if (!(ms > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (ms >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(ms);
}

// The controller confirmed its own checkpoint: a clean final reply, no error
// or alarm line, and an "OK" or "[RCP:OK" line.
bool hardware_save_confirmed(const CheckpointChannel& ch) {
  // A failed command is never a confirmation, whatever replies it gathered.
  if (ch.command_failed) return false;
  bool confirmed = false;
  for (const std::string& reply : ch.replies) {
    const std::string line = checkpoint::upper_ascii(reply);
    // Matching runs on an uppercased copy, so "rcp:err" counts too; any error or alarm line
    // refuses the save even when an OK line came before it.
    if (line.find("RCP:ERR") != std::string::npos || line.rfind("ERROR:", 0) == 0 ||
        line.rfind("ALARM:", 0) == 0) {
      return false;
    }
    // "[RCP:OK:1]" confirms, but "OKAY" does not, because plain OK must be the whole line.
    if (line == "OK" || line == "[RCP:OK]" || line.rfind("[RCP:OK:", 0) == 0) confirmed = true;
  }
  return confirmed;
}

// A null settings value reads as an empty object, so every value() call falls back to its default;
// any other non-object still makes value() throw.
const nlohmann::json& object_or_empty(const nlohmann::json& value) {
  static const nlohmann::json empty = nlohmann::json::object();
  return value.is_null() ? empty : value;
}

}  // namespace

// Each option is read with the type plan_save reads it with, so a wrongly typed setting throws
// here; only the save template's characters are checked, with its placeholders still unfilled.
void JavaCheckpointService::Impl::check_settings(const nlohmann::json& settings) {
  const nlohmann::json& options = object_or_empty(settings);
  (void)options.value("approachFeed", 300.0);
  (void)options.value("feedbackErrorThresholdMm", 0.2);
  (void)options.value("safeMachineZ", 0.0);
  (void)options.value("hardwareReadCommand", std::string("$RCP*"));
  (void)options.value("hardwareCoordinateToleranceMm", 0.0);
  (void)options.value("hardwareCommandTimeoutS", 10.0);
  checkpoint::check_hardware_command(options.value("hardwareSaveCommand", std::string("$RCP=SAVE")),
                                     "Hardware save command");
}

void JavaCheckpointService::Impl::prepare_save() {
  phase("capturing_checkpoint");
  // complete_save looks up "activeFileType" with find(), which needs an object, never null.
  if (metadata.is_null()) metadata = nlohmann::json::object();
  // The program and the recovery files are read again, off the loop: the
  // checkpoint records them as they are now that the machine has stopped.
  struct Capture {
    checkpoint::CapturedProgram program;
    nlohmann::json recovery;
  };
  // The capture is shared by both lambdas: the background one fills it, and the completion one
  // hands it to plan_save. The path, checked flag and line are copied in, so the background work
  // reads no member of Impl.
  auto capture = std::make_shared<Capture>();
  capture->recovery = metadata.value("recoveryFiles", nlohmann::json());
  background(
      [capture, path = program_path, checked = checked, line = completed_line] {
        checkpoint::FileIdentities known;
        capture->program = checkpoint::capture_program(path, checked, line, known);
        checkpoint::fingerprint_recovery_files(capture->recovery, known);
      },
      [this, capture] { plan_save(capture->program, capture->recovery); });
}

void JavaCheckpointService::Impl::plan_save(const checkpoint::CapturedProgram& captured,
                                            const nlohmann::json& recovery) {
  file_hash = captured.sha256;
  file_size = captured.size;
  prepared_lines.clear();
  const nlohmann::json& options = object_or_empty(settings);

  const checkpoint::ResumeReplay& replay = captured.replay;
  // Precondition: the cut position was recorded before the save reaches this point.
  const Xyz cut = *cut_wpos;
  const double approach_feed = options.value("approachFeed", 300.0);
  const double threshold = options.value("feedbackErrorThresholdMm", 0.2);
  const double safe_machine_z = options.value("safeMachineZ", 0.0);
  const std::string save_template = options.value("hardwareSaveCommand", std::string("$RCP=SAVE"));
  const std::string read_template = options.value("hardwareReadCommand", std::string("$RCP*"));
  const double tolerance = options.value("hardwareCoordinateToleranceMm", 0.0);
  const double timeout_s = options.value("hardwareCommandTimeoutS", 10.0);
  // Placeholders get six decimals, so "X{x}" with x = 1.5 becomes "X1.500000"; the filled command
  // is the one checked and sent.
  const std::string save_command = checkpoint::format_command(save_template, cut);
  checkpoint::check_hardware_command(save_template, "Hardware save command");
  checkpoint::check_hardware_command(save_command, "Hardware save command");

  nlohmann::json doc = nlohmann::json::object();
  doc["version"] = 1;
  doc["completedLine"] = completed_line;
  doc["originalCompletedLine"] = completed_line;
  // The resume starts one line past the last completed one, e.g. 41 after 40.
  doc["resumeLine"] = completed_line + 1;
  doc["totalPreparedLines"] = static_cast<std::uint64_t>(captured.lines);
  doc["lineNumberMode"] = "prepared_non_empty_commands";
  doc["fileHash"] = file_hash;
  doc["fileSize"] = file_size;
  doc["cutWpos"] = {cut[0], cut[1], cut[2]};
  doc["modalBefore"] = replay.modal;
  doc["originalFileName"] = program_path.string();
  doc["sessionMetadata"] = metadata;
  doc["safeMachineZ"] = safe_machine_z;
  doc["approachFeed"] = approach_feed;
  doc["maxFeedbackErrorMm"] = threshold;
  doc["recoveryFiles"] = recovery;
  // The stored session copy drops "recoveryFiles", which is kept at the top level. Every
  // non-string value is replaced by its JSON text, e.g. 3 becomes "3".
  nlohmann::json& session = doc["sessionMetadata"];
  session.erase("recoveryFiles");
  for (auto& [key, value] : session.items()) {
    if (!value.is_string()) value = value.dump();
  }
  session["hardwareSaveCommand"] = save_template;
  session["hardwareReadCommand"] = read_template;
  session["hardwareCoordinateToleranceMm"] = checkpoint::fixed(tolerance, 6);
  // Stored in milliseconds as text, e.g. 10.0 s as "10000".
  session["hardwareCommandTimeoutMs"] = std::to_string(milliseconds_of(timeout_s));
  session["checkpointFeedbackThresholdMm"] = checkpoint::fixed(threshold, 6);
  session["safeMachineZ"] = checkpoint::fixed(safe_machine_z, 6);
  session["approachFeed"] = checkpoint::fixed(approach_feed, 6);
  doc["createdAt"] = checkpoint::utc_timestamp(std::chrono::system_clock::now());
  const CheckpointChannel ch = io.channel();
  // Machine position and work offset are stored only when the last status report carried them.
  if (const auto mpos = checkpoint::field(ch.last_status, "MPos"))
    doc["mpos"] = {(*mpos)[0], (*mpos)[1], (*mpos)[2]};
  if (const auto wco = checkpoint::field(ch.last_status, "WCO"))
    doc["wco"] = {(*wco)[0], (*wco)[1], (*wco)[2]};
  // The new document replaces any earlier checkpoint; the steps queued below add their fields to
  // it.
  checkpoint = std::move(doc);

  query(
      "$G",
      [this](const CheckpointChannel& reply) {
        nlohmann::json& modal = checkpoint["modalBefore"];
        // The spindle state is copied before parser_modal overwrites the modal state with the
        // controller's answer.
        const nlohmann::json spindle = modal.value("spindle", nlohmann::json());
        checkpoint::parser_modal(modal, reply.replies);
        // The laser went out with the capture's own "M5": the job's spindle
        // state is the program's at the cut, and the resume restores it.
        if (reply.beam_off_written && !spindle.is_null()) modal["spindle"] = spindle;
      },
      false, 10000);
  query(
      "$#",
      [this](const CheckpointChannel& reply) {
        // The raw lines are kept; saved_offsets and reported_tool_offset parse the offsets and the
        // "[TLO:" line from them later.
        nlohmann::json lines = nlohmann::json::array();
        for (const std::string& line : reply.replies) lines.push_back(line);
        checkpoint["controllerParameters"] = std::move(lines);
      },
      false, 10000);
  // The gate resolves the replay with the offsets "$#" reports.
  action([this, place = replay.place] { feedback_gate(place); });
  query(
      save_command,
      [this](const CheckpointChannel& reply) {
        // When the controller does not confirm its own save, the check stays disabled, and
        // complete_save reports the fallback.
        checkpoint["hardwareCoordinateCheckEnabled"] = hardware_save_confirmed(reply);
      },
      true, milliseconds_of(timeout_s));
  action([this] { shutdown_plan(); });
}

void JavaCheckpointService::Impl::feedback_gate(const checkpoint::ResumePlace& place) {
  // An axis the text puts nowhere (never programmed, a probe's end) is not
  // a position of the program and is not compared; each other axis is
  // compared in millimetres of the work coordinates in force.
  const checkpoint::SavedOffsets offsets = checkpoint::saved_offsets(checkpoint);
  const std::array<std::optional<double>, 3> program = checkpoint::program_work_position(place, offsets);
  const Xyz cut = checkpoint::xyz(checkpoint.at("cutWpos"));
  double squares = 0.0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!program[axis]) continue;
    const double error = *program[axis] - cut[axis];
    squares += error * error;
  }
  const double error_mm = std::sqrt(squares);
  // The error is written before the comparison, so a refused save still carries the measured
  // value.
  checkpoint["feedbackErrorMm"] = error_mm;
  if (error_mm > checkpoint.at("maxFeedbackErrorMm").get<double>()) {
    throw std::runtime_error("Checkpoint feedback error exceeds threshold");
  }
  checkpoint["feedbackGatePassed"] = true;
}

void JavaCheckpointService::Impl::shutdown_plan() {
  // The flag is set before the raise is queued, so it records that a safe-Z move is part of this
  // save.
  safe_z_planned = true;
  phase("raising_safe_z");
  queue_safe_z_raise(true);
  action([this] { phase("stopping_outputs"); });
  // Spindle or laser off, then coolant off, before anything is written.
  query("M5", nullptr, false, 10000);
  query("M9", nullptr, false, 10000);
  action([this] { persist_and_complete(); });
}

void JavaCheckpointService::Impl::persist_and_complete() {
  phase("writing_checkpoint");
  // The copies of the job files and the file itself are written off the
  // loop; the checkpoint is taken back as written.
  auto written = std::make_shared<nlohmann::json>(checkpoint);
  background([written, storage = storage_path,
              program = program_path] { checkpoint::persist_checkpoint(*written, storage, program); },
             [this, written] {
               checkpoint = std::move(*written);
               complete_save();
             });
}

void JavaCheckpointService::Impl::complete_save() {
  phase("completed");
  // The file type defaults to "gcode"; a stored value that is not a string makes get() throw.
  const auto type = metadata.find("activeFileType");
  const bool hardware = checkpoint.value("hardwareCoordinateCheckEnabled", false);
  // The fallback flag is always the inverse of the hardware check flag.
  finish("checkpoint_saved", nlohmann::json{{"event", "checkpoint_saved"},
                                            {"completedLine", checkpoint.at("completedLine")},
                                            {"resumeLine", checkpoint.at("resumeLine")},
                                            {"feedbackErrorMm", checkpoint.at("feedbackErrorMm")},
                                            {"fileType", type != metadata.end() ? type->get<std::string>()
                                                                                : std::string("gcode")},
                                            {"hardwareCoordinateCheckEnabled", hardware},
                                            {"hardwareCoordinateFallback", !hardware}});
}

}  // namespace plintera::driver
