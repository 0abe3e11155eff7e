// Which serial ports and USB devices are present. The controller and the
// connection diagnosis take a SerialEnumerator so tests can replace it; the
// sysfs implementation reads a tree given by its root, so tests can fake one.
// Enumerators hold no state besides their root and are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace serial {

// A serial port the system offers. `port` opens with serial::Serial;
// `hardware_id` is upper case, "USB\VID_1A86&PID_7523\<SERIAL>" for a USB
// bridge with a serial number, "USB\VID_1A86&PID_7523" without one, and empty
// for a port that is not on USB.
struct PortInfo {
  std::string port;
  std::string description;
  std::string hardware_id;
};

// A present USB device: `hardware_id` is "USB\VID_xxxx&PID_yyyy" (upper case
// hex); `has_driver` says whether a driver is bound to one of its interfaces.
struct UsbDeviceInfo {
  std::string hardware_id;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool has_driver = false;
};

class SerialEnumerator {
 public:
  virtual ~SerialEnumerator() = default;
  // Ports with a device behind them, in natural name order (ttyACM0,
  // ttyUSB2, ttyUSB10). Pseudo-terminals and virtual consoles never appear.
  virtual std::vector<PortInfo> list_ports() const = 0;
  // Present USB devices in natural name order.
  virtual std::vector<UsbDeviceInfo> list_usb_devices() const = 0;
};

// Reads <root>/class/tty and <root>/bus/usb/devices. A missing or unreadable
// tree gives empty lists, never an exception.
class SysfsSerialEnumerator final : public SerialEnumerator {
 public:
  explicit SysfsSerialEnumerator(std::filesystem::path sysfs_root = "/sys");
  std::vector<PortInfo> list_ports() const override;
  std::vector<UsbDeviceInfo> list_usb_devices() const override;

 private:
  std::filesystem::path root_;
};

// The system's ports and USB devices (a SysfsSerialEnumerator over /sys).
std::vector<PortInfo> list_ports();
std::vector<UsbDeviceInfo> list_usb_devices();

}  // namespace serial
