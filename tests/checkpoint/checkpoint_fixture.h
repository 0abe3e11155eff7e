// Shared pieces of the checkpoint tests: job files on disk, a checkpoint
// document that matches them, and a fake controller channel.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gcode/fingerprint.h"
#include "support/temp_folder.h"

namespace plintera::driver::testing {

namespace fs = std::filesystem;

// A small resumable program and its prepared lines.
inline constexpr const char* kJob = "G21\nG90\nG0 X1 Y2\nG1 Z-1 F300 S12000 M3\nG1 X5 Y6\nG1 X7 Y8\n";

inline void write_file(const fs::path& path, const std::string& bytes) {
  plintera::testing::TempFolder::write(path, bytes);
}

inline std::string read_file(const fs::path& path) {
  return plintera::testing::TempFolder::read(path);
}

// A checkpoint of `job` (already on disk) with one recovery file, the job
// itself, as a stored file would hold it.
inline nlohmann::json checkpoint_of(const fs::path& job) {
  const std::string bytes = read_file(job);
  const std::string sha = fingerprint_job(bytes);
  nlohmann::json c = {
      {"approachFeed", 300.0},
      {"completedLine", 4},
      {"originalCompletedLine", 4},
      {"resumeLine", 5},
      {"totalPreparedLines", 6},
      {"fileHash", sha},
      {"fileSize", bytes.size()},
      {"originalFileName", job.string()},
      {"cutWpos", {1.0, 2.0, -1.0}},
      {"safeStopWpos", {1.0, 2.0, 3.8}},
      {"maxFeedbackErrorMm", 0.2},
      {"hardwareCoordinateCheckEnabled", false},
      {"modalBefore",
       {{"units", "G21"},
        {"distanceMode", "G90"},
        {"workCoord", "G54"},
        {"plane", "G17"},
        {"feedMode", "G94"},
        {"spindle", "M3"},
        {"spindleSpeed", 12000.0},
        {"coolant", "M9"},
        {"feed", 300.0}}},
      {"controllerParameters",
       {"[G54:0.000,0.000,0.000]", "[G55:0.000,0.000,0.000]", "[G56:0.000,0.000,0.000]",
        "[G57:0.000,0.000,0.000]", "[G58:0.000,0.000,0.000]", "[G59:0.000,0.000,0.000]",
        "[G28:0.000,0.000,0.000]", "[G30:0.000,0.000,0.000]", "[G92:0.000,0.000,0.000]", "[TLO:0.000]",
        "[PRB:0.000,0.000,0.000:0]", "ok"}},
      {"sessionMetadata", {{"activeFileType", "gcode"}}},
      {"recoveryFiles",
       {{{"fileHash", sha}, {"fileSize", bytes.size()}, {"fileType", "gcode"}, {"path", job.string()}}}},
  };
  return c;
}

}  // namespace plintera::driver::testing
