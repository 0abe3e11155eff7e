/*
 * Reads, checks and writes the G-code files for the actions that need no machine, and checks the
 * scan and map-output values the parser hands over. read_file refuses paths that are not regular
 * files before opening them, reads exactly the reported size and refuses NUL bytes. write_file
 * replaces the output whole. prepare_program and compensate_program both refuse an output that
 * names an input, then read, normalize and transform, and write last, so any earlier refusal
 * leaves the output unchanged.
 */
#include "cli/file_actions.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "gcode/level_compensation.h"
#include "gcode/level_map.h"
#include "gcode/prepared_program.h"
#include "gcode/tool_magazine.h"
#include "platform/files.h"
#include "platform/serial_enumerator.h"

namespace plintera::driver {

namespace fs = std::filesystem;

namespace {

// A NUL byte marks a file that is no text at all (an image, an archive, a
// program, text saved as UTF-16): no editor writes one into G-code. The
// refusal names its line instead of showing the file's bytes.
void refuse_binary(const std::string& bytes, const std::string& path) {
  const std::size_t at = bytes.find('\0');
  if (at == std::string::npos) return;
  const auto line = std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  throw std::runtime_error("G-code file is not text: byte 0x00 on line " + std::to_string(line) + ": " +
                           path);
}

// The size of the G-code file at `path`, a regular file (check_regular_file);
// one over the limit is refused as such.
std::uintmax_t checked_size(const std::string& path) {
  std::error_code error;
  // The error_code overload reports failure in `error` instead of throwing, so a size that cannot
  // be told becomes the unreadable message with the system's reason.
  const std::uintmax_t size = fs::file_size(fs::path(path), error);
  if (error) throw std::runtime_error("G-code file is unreadable (" + error.message() + "): " + path);
  if (size > kMaxGcodeFileBytes) throw std::runtime_error("G-code file exceeds 256 MiB: " + path);
  return size;
}

}  // namespace

void check_regular_file(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(fs::path(path), error);
  if (error) return;
  if (fs::is_directory(status)) throw std::runtime_error("G-code path is a folder, not a file: " + path);
  if (!fs::is_regular_file(status))
    throw std::runtime_error("G-code file is unreadable (not a regular file): " + path);
}

std::string read_file(const std::string& path) {
  check_regular_file(path);
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in) throw std::runtime_error("Unable to open G-code file: " + path);
  // The buffer is sized from the reported file size before reading, and the read must fill it
  // exactly. A file that yields fewer bytes than that fails the gcount test.
  std::string bytes(static_cast<std::size_t>(checked_size(path)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in || in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    throw std::runtime_error("Unable to read the complete G-code file: " + path);
  }
  // NUL bytes are sought before the byte-order mark is removed, so the reported line counts from
  // the file's true start. Only the three-byte UTF-8 mark at offset 0 is dropped.
  refuse_binary(bytes, path);
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return bytes;
}

void write_file(const std::string& path, std::string_view text) {
  // The output is a program someone may run on a machine: it is replaced
  // whole or not at all, never left truncated. It keeps the access of the
  // file it replaces (a new one follows the umask), as if written in place.
  std::error_code error;
  // is_directory with an error code returns false for a path that does not exist yet, so only an
  // existing folder is refused here and a new output path goes on to the replace.
  if (fs::is_directory(fs::path(path), error))
    throw std::runtime_error("Unable to create output file: " + path);
  try {
    platform::replace_file_atomically(fs::path(path), text, "Cannot replace file",
                                      platform::FileAccess::shared);
  } catch (const platform::FileReplaceError& e) {
    // Only a failure to create the temporary file counts as "unable to create"; every other
    // failing step of the replace is reported as an incomplete write.
    if (e.step() == platform::ReplaceStep::create_temporary) {
      throw std::runtime_error("Unable to create output file: " + path);
    }
    throw std::runtime_error("Unable to write the complete output file: " + path);
  }
}

void reject_same_file(const std::string& input, const std::string& output) {
  std::error_code error;
  // equivalent yields false for an output that does not exist yet. The lexical comparison below
  // still catches such an output when it names the input, e.g. "job.gcode" and
  // "./out/../job.gcode" from the same directory.
  const bool same_file = fs::equivalent(fs::path(input), fs::path(output), error);
  bool same_path = false;
  if (!same_file) {
    const fs::path a = fs::absolute(fs::path(input), error).lexically_normal();
    const fs::path b = fs::absolute(fs::path(output), error).lexically_normal();
    same_path = a == b;
  }
  if (same_file || same_path)
    throw std::invalid_argument("Output file must differ from the source machining body");
}

void validate_map_output(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("A map output file is required");
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  if (error || !fs::is_directory(absolute.parent_path(), error) || fs::is_directory(absolute, error)) {
    throw std::invalid_argument("Map output must name a file in an existing directory");
  }
}

void validate_scan(const LevelScanPlan& plan) {
  // Checking rows against 10000 divided by columns bounds the product without multiplying. The
  // column test comes first, so the division never sees zero. With 3 columns the bound is 3333
  // rows, which is 9999 points.
  const bool grid = plan.rows >= 2 && plan.rows <= 10000 && plan.columns >= 2 && plan.columns <= 10000 &&
                    plan.rows <= 10000 / plan.columns;
  const bool bounds = std::isfinite(plan.depth) && std::isfinite(plan.feed) &&
                      std::isfinite(plan.safe_height) && plan.depth > 0 && plan.depth <= 1000 &&
                      plan.feed > 0 && plan.feed <= 100000 && plan.safe_height > 0 &&
                      plan.safe_height <= 1000;
  if (!grid || !bounds) {
    throw std::invalid_argument(
        "Scan needs 2 or more rows/columns, at most 10000 points, and bounded positive depth/feed/safe "
        "height");
  }
  const auto rows = static_cast<std::size_t>(plan.rows);
  const auto columns = static_cast<std::size_t>(plan.columns);
  // The zero-filled map is built only so that the LevelMap constructor can refuse the grid's
  // origin and steps with its own message; the object is then discarded.
  LevelMap(rows, columns, plan.min_x, plan.min_y, plan.step_x, plan.step_y,
           std::vector<double>(rows * columns, 0.0));
}

void list_ports(std::ostream& out) {
  const auto ports = serial::list_ports();
  if (ports.empty()) out << "No serial ports found\n";
  for (const auto& port : ports) out << port.port << '\n';
}

void prepare_program(const Options& options, std::ostream& out) {
  reject_same_file(options.file, options.output);
  const std::string body = read_file(options.file);
  normalize_gcode(body, kGrblReceiveWindow);
  std::string composed;
  if (!options.finish.empty()) {
    reject_same_file(options.finish, options.output);
    const std::string finish_body = read_file(options.finish);
    normalize_gcode(finish_body, kGrblReceiveWindow);
    composed = compose_dual(body, finish_body, options.magazine);
  } else if (options.tool_id) {
    composed = compose_selected(body, options.magazine, *options.tool_id);
  } else {
    composed = compose_single(body, options.magazine);
  }
  // The composed text is normalized once more only to count its executable commands for the
  // report; the file written is the composed text itself, not these lines.
  const auto lines = normalize_gcode(composed, kGrblReceiveWindow);
  write_file(options.output, composed);
  out << "Prepared " << options.output << " (" << lines.size()
      << " executable commands); no machine connected\n";
}

void compensate_program(const Options& options, std::ostream& out) {
  reject_same_file(options.file, options.output);
  reject_same_file(options.level_map, options.output);
  const auto lines = normalize_gcode(read_file(options.file), kGrblReceiveWindow);
  const LevelMap map = load_level_map(fs::path(options.level_map));
  const auto result = compensate_linear_gcode(lines, map, options.leveling);
  validate_program(result, kGrblReceiveWindow);
  std::string text = "; Locally leveled Python machining body; compose $KNIFE controls afterwards\n";
  for (const auto& line : result) {
    text += line;
    text += '\n';
  }
  write_file(options.output, text);
  out << "Compensated " << options.output << " (" << result.size()
      << " executable commands); no machine connected\n";
}

}  // namespace plintera::driver
