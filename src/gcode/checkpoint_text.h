// The resume record of a job stopped at a drained, stable-Idle boundary, and
// its integrity-checked text file ("PLINTERA_CHECKPOINT 1" ... "SHA256 <digest>").
// Checkpoint is a plain value; the functions are stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plintera::driver {

// A default-constructed record is the freshly made one: version 1, frame G54,
// motion G1, clockwise, everything else zero, false or empty.
struct Checkpoint {
  int version = 1;
  std::string job;          // fingerprint of the exact job bytes
  std::string device;       // 1 to 128 printable bytes
  std::uint64_t next = 0;   // first line not executed
  std::uint64_t total = 0;  // prepared lines of the job
  std::array<double, 3> work{};
  std::array<double, 3> machine{};
  std::array<double, 3> offset{};  // machine - work
  std::vector<double> aux;         // auxiliary machine axes, at most 3
  std::string frame = "G54";
  std::string motion = "G1";
  double feed = 0.0;
  double speed = 0.0;
  int tool = 0;
  bool spindle = false;
  bool clockwise = true;
  bool coolant = false;
  bool mist = false;
  bool confirm_tool = false;  // the job holds tool-magazine lines
  bool stable = false;

  bool operator==(const Checkpoint&) const = default;
};

// Throws std::invalid_argument "Invalid checkpoint or missing drained
// stable-Idle boundary" or "Checkpoint work/machine coordinates and offset are
// inconsistent".
void validate_checkpoint(const Checkpoint& checkpoint);

// Validates and returns the file text, trailer included.
std::string encode_checkpoint(const Checkpoint& checkpoint);
// Throws std::invalid_argument with the first failed check's message.
Checkpoint decode_checkpoint(std::string_view text);
// Encodes and replaces `path` atomically (std::system_error "Cannot replace
// checkpoint"); on failure the old file stays and no temporary is left.
void save_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint);
// Reads at most 16,384 bytes and decodes them.
Checkpoint load_checkpoint(const std::filesystem::path& path);

}  // namespace plintera::driver
