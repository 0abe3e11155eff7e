/*
 * Runs one invocation: the arguments are checked as text, parsed into Options, and dispatch runs
 * the selected action. Any std::exception from those steps goes to `err` with a usage hint and
 * gives exit code 2.
 */
#include "cli/program.h"

#include <exception>

#include "cli/file_actions.h"
#include "platform/console.h"

namespace plintera::driver {

namespace {

// Local actions (help, version, list_ports, prepare, compensate) return 0 here; the machine modes
// fall through to run_machine, whose code is returned.
int dispatch(const Options& options, std::ostream& out, std::ostream& err, const ServeFunction& serve) {
  switch (options.mode) {
    case Mode::serve: {
      // run_program's default leaves `serve` empty, so serve mode then exits 2.
      if (!serve) {
        err << "Serve mode is not in this build yet\n";
        return 2;
      }
      // SIGINT and SIGTERM end the service in order; it then returns 0.
      platform::InterruptHandler interrupt_handler;
      return serve(
          std::string(kDriverVersion), [] { return platform::interrupted(); }, options.timeout);
    }
    case Mode::help:
      out << help_text();
      return 0;
    case Mode::version:
      out << "plintera-driver " << kDriverVersion << '\n';
      return 0;
    case Mode::list_ports:
      list_ports(out);
      return 0;
    case Mode::prepare:
      prepare_program(options, out);
      return 0;
    case Mode::compensate:
      compensate_program(options, out);
      return 0;
    case Mode::console:
    case Mode::status:
    case Mode::command:
    case Mode::run:
    case Mode::scan_level:
      break;
  }
  return run_machine(options);
}

}  // namespace

int run_program(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                const ServeFunction& serve) {
  try {
    // Text is checked before parsing, so a bad encoding is reported ahead of any option error.
    check_text_arguments(arguments);
    const Options options = parse_options(arguments);
    return dispatch(options, out, err, serve);
  } catch (const std::exception& e) {
    // Flushing `out` first keeps earlier output ahead of the error text.
    out.flush();
    err << e.what() << "\nRun --help for usage.\n";
    err.flush();
    return 2;
  }
}

}  // namespace plintera::driver
