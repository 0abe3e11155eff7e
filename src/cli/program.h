// The program's entry below main: converts and parses the arguments, runs
// the one action they select and maps its outcome to the exit code (0, 1, 2
// or 130). Every failure that reaches it is written to `err` followed by
// "Run --help for usage." and gives 2. Main thread only.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace plintera::driver {

// `arguments` are the raw arguments after the program name.
int run_program(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// The machine session of --status, --command, --run, --scan-level and the
// interactive console; returns 0, 1 or 130, or throws before the session
// began (exit code 2).
int run_machine(const Options& options);

}  // namespace plintera::driver
