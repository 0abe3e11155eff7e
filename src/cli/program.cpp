#include "cli/program.h"

#include <exception>

#include "cli/file_actions.h"

namespace plintera::driver {

namespace {

int dispatch(const Options& options, std::ostream& out, std::ostream& err) {
  switch (options.mode) {
    case Mode::serve:
      err << "Serve mode is not in this build yet\n";
      return 2;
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

int run_program(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  try {
    check_text_arguments(arguments);
    const Options options = parse_options(arguments);
    return dispatch(options, out, err);
  } catch (const std::exception& e) {
    out.flush();
    err << e.what() << "\nRun --help for usage.\n";
    err.flush();
    return 2;
  }
}

}  // namespace plintera::driver
