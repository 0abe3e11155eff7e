// The program's entry below main: converts and parses the arguments, runs
// the one action they select and maps its outcome to the exit code (0, 1, 2
// or 130). Every failure that reaches it is written to `err` followed by
// "Run --help for usage." and gives 2. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace plintera::driver {

// Serve mode: (version, stop predicate, optional run-time limit) -> exit
// code; failures are thrown. The service lives in a later folder, so the
// program's entry hands it in.
using ServeFunction =
    std::function<int(const std::string&, const std::function<bool()>&, std::optional<std::chrono::seconds>)>;

// `arguments` are the raw arguments after the program name. Without `serve`
// the serve mode is refused as not part of the build.
int run_program(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                const ServeFunction& serve = {});

// The machine session of --status, --command, --run, --scan-level and the
// interactive console; returns 0, 1 or 130, or throws before the session
// began (exit code 2).
int run_machine(const Options& options);

}  // namespace plintera::driver
