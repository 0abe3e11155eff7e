// The machine session of the command line (--status, --command, --run and
// the interactive console): output helpers and the console's commands bound
// to the session's machine controller and operation facade. Main thread only.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

#include "machine/machine_controller.h"
#include "machine/machine_types.h"
#include "machine/nano_machine_controls.h"

namespace plintera::driver {

// The status line (when there is one), the "Job " line and, with an error,
// the "Error: " line.
void print_snapshot(const MachineSnapshot& snapshot, std::ostream& out);

// Takes every pending event out of `controller`: "[kind] text" for each,
// except status events, which print the current snapshot once while
// `print_status` is set (and clear it), as soon as the snapshot is the
// machine's own report rather than the connection's placeholder.
// `observe`, when set, sees every drained event (status events included)
// before it is printed.
void print_events(MachineController& controller, bool& print_status, std::ostream& out,
                  const std::function<void(const MachineEvent&)>& observe = {});

// dispatch_console (console.h) over the session's controller and facade;
// "help" prints to standard output. `jogged`, when given, is set once a jog
// was handed to the controller.
bool dispatch_console(std::string_view line, MachineController& controller, NanoMachineControls& controls,
                      bool& print_status, bool& owned, bool* jogged = nullptr);

}  // namespace plintera::driver
