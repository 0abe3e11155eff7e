// The screen transfer task: sends one job file to the machine's screen
// controller over the machine's serial port and returns the name the screen
// saved it under. The gateway runs it on a background thread after it has
// closed its own connection to the same port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/serial_port.h"
#include "screen_link/screen_download.h"

namespace plintera::driver {

// Obtains the file's bytes (`content` when set, else the file at `file`),
// checks the port name against the device-path rule, opens the port
// exclusively at 115200 8N1 without flow control (100 ms read and write
// time-outs), and runs download_screen_file with the file's last path
// component as the name. The port is closed when the task returns or throws,
// and from the speed switch on it is left at 115200.
// Throws, before any port is opened: std::runtime_error "Cannot read selected
// G-code" (no content given and the file cannot be opened, sized or is
// empty) and "Incomplete G-code task file"; std::invalid_argument "Serial
// port must be a device path, such as /dev/ttyUSB0" (or, for a block device,
// what it is; check_serial_device_path). Then std::runtime_error
// "Incomplete screen serial write" for a short write; the serial port's and
// download_screen_file's exceptions pass through unchanged.
std::string transfer_screen_task(const std::string& port, const std::filesystem::path& file,
                                 const std::shared_ptr<const std::string>& content, bool compress,
                                 const ScreenProgress& progress);

// The same over a port made by `make_port` (tests hand in a scripted port).
// A name of its own keeps transfer_screen_task a single function, so it
// binds to a std::function without a cast.
std::string transfer_screen_task_on(const std::string& port, const std::filesystem::path& file,
                                    const std::shared_ptr<const std::string>& content, bool compress,
                                    const ScreenProgress& progress,
                                    const serial::SerialPortFactory& make_port);

}  // namespace plintera::driver
