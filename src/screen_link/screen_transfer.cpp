#include "screen_link/screen_transfer.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/serial.h"

namespace plintera::driver {

namespace {

// One read hands over at most this many bytes.
constexpr std::size_t kMaxRead = 4096;

// The whole task file. A path that is not a regular file (a folder, a FIFO
// that would block the open) counts as unreadable.
std::string read_task_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw std::runtime_error("Cannot read selected G-code");
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("Cannot read selected G-code");
  const std::streamoff size = in.tellg();
  if (size < 1) throw std::runtime_error("Cannot read selected G-code");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), size);
  if (!in || in.gcount() != size) throw std::runtime_error("Incomplete G-code task file");
  return bytes;
}

// Closes the port when the task ends, whichever way it ends.
struct PortCloser {
  serial::SerialPort& port;
  ~PortCloser() { port.close(); }
};

}  // namespace

std::string transfer_screen_task(const std::string& port, const std::filesystem::path& file,
                                 const std::shared_ptr<const std::string>& content, bool compress,
                                 const ScreenProgress& progress) {
  return transfer_screen_task_on(port, file, content, compress, progress,
                                 [] { return std::make_unique<serial::Serial>(); });
}

std::string transfer_screen_task_on(const std::string& port, const std::filesystem::path& file,
                                    const std::shared_ptr<const std::string>& content, bool compress,
                                    const ScreenProgress& progress,
                                    const serial::SerialPortFactory& make_port) {
  // The file is read and closed before the port name is looked at, and both
  // are judged before anything is opened.
  std::string file_bytes;
  if (!content) file_bytes = read_task_file(file);
  const std::string_view bytes = content ? std::string_view(*content) : std::string_view(file_bytes);
  plintera::platform::check_serial_device_path(port);

  const std::unique_ptr<serial::SerialPort> serial_port = make_port();
  serial_port->setPort(port);
  serial_port->setBaudrate(static_cast<std::uint32_t>(kScreenNormalBaud));
  serial_port->setTimeout(serial::Timeout{serial::Timeout::kMax, 100, 0, 100, 0});
  serial_port->open();
  const PortCloser closer{*serial_port};

  ScreenDownloadPort callables;
  callables.write = [&serial_port](std::string_view data) {
    if (serial_port->write(std::string(data)) < data.size()) {
      throw std::runtime_error("Incomplete screen serial write");
    }
  };
  callables.read = [&serial_port](std::int32_t timeout_ms) {
    const std::size_t waiting = serial_port->available();
    if (waiting > 0) return serial_port->read(std::min(waiting, kMaxRead));
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return std::string();
  };
  callables.set_baud = [&serial_port](std::int32_t baud) {
    serial_port->setBaudrate(static_cast<std::uint32_t>(baud));
  };
  return download_screen_file(std::move(callables), file.filename().string(), bytes, compress, progress);
}

}  // namespace plintera::driver
