// The command-line actions that touch no machine (port list, --prepare,
// --compensate) and the file and argument checks the other actions share.
// Stateless; called from main's thread. Every refusal is an exception with a
// fixed message that main reports with exit code 2.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/options.h"

namespace plintera::driver {

// Largest G-code file read_file accepts (256 MiB; exactly this is accepted).
inline constexpr std::uintmax_t kMaxGcodeFileBytes = 268435456;

// The bytes of a G-code file, without a leading UTF-8 byte-order mark.
// Throws std::runtime_error "G-code path is a folder, not a file: <path>",
// "Unable to open G-code file: <path>", "G-code file is unreadable (<reason>):
// <path>" when its size cannot be told (a pipe or a device: "not a regular
// file"), "G-code file exceeds 256 MiB: <path>", "Unable to read the complete
// G-code file: <path>" or, for a file holding a NUL byte, "G-code file is not
// text: byte 0x00 on line <n>: <path>" (lines counted by line feeds, from 1).
std::string read_file(const std::string& path);

// Refuses, before anything opens it, a G-code path that names a folder
// ("G-code path is a folder, not a file: <path>") or anything else that is
// not a regular file ("G-code file is unreadable (not a regular file):
// <path>"): opening a FIFO nobody writes to would wait for good. A path
// that does not exist passes; its open fails.
void check_regular_file(const std::string& path);

// Replaces `path` with `text` as a whole: the old file stays until the new
// bytes are on disk, so a failed write never leaves a partial program behind.
// Throws std::runtime_error "Unable to create output file: <path>" when the
// output cannot be created, "Unable to write the complete output file:
// <path>" when writing or replacing fails.
void write_file(const std::string& path, std::string_view text);

// Throws std::invalid_argument "Output file must differ from the source
// machining body" when both paths name one existing file (hard and symbolic
// links included) or are lexically the same absolute path.
void reject_same_file(const std::string& input, const std::string& output);

// Throws std::invalid_argument "A map output file is required" or "Map output
// must name a file in an existing directory".
void validate_map_output(const std::string& path);

// Throws std::invalid_argument "Scan needs 2 or more rows/columns, at most
// 10000 points, and bounded positive depth/feed/safe height", or the level
// map's own refusal of the grid.
void validate_scan(const LevelScanPlan& plan);

// The actions; output goes to `out`.
void list_ports(std::ostream& out);
void prepare_program(const Options& options, std::ostream& out);
void compensate_program(const Options& options, std::ostream& out);

}  // namespace plintera::driver
