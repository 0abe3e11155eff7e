#include "platform/serial_enumerator.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

namespace serial {

namespace fs = std::filesystem;

namespace {

// Names compare with digit runs taken as numbers, so ttyUSB2 < ttyUSB10.
bool natural_less(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      std::size_t zi = i;
      std::size_t zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      if (ei - zi != ej - zj) return ei - zi < ej - zj;
      const int order = a.compare(zi, ei - zi, b, zj, ej - zj);
      if (order != 0) return order < 0;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

// Entry names of a folder in natural order; empty when it cannot be read.
std::vector<std::string> sorted_entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), natural_less);
  return names;
}

// A sysfs attribute without its trailing line feed and blanks; empty when
// missing. Attributes are short; more than 4 KiB is not read.
std::string read_attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.pop_back();
  return text;
}

std::optional<std::uint16_t> read_hex_id(const fs::path& file) {
  const std::string text = read_attribute(file);
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string usb_id(std::uint16_t vendor, std::uint16_t product) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "USB\\VID_0000&PID_0000";
  for (int k = 0; k < 4; ++k) {
    id[8 + 3 - k] = kHex[(vendor >> (4 * k)) & 0xF];
    id[17 + 3 - k] = kHex[(product >> (4 * k)) & 0xF];
  }
  return id;
}

// A device's serial number as one upper-case id segment: bytes that are not
// printable ASCII, blanks and backslashes (the segment separator) become '_'.
std::string serial_segment(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') {
      c = '_';
    } else {
      c = static_cast<char>(std::toupper(byte));
    }
  }
  return out;
}

struct UsbDevice {
  fs::path folder;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};

std::optional<UsbDevice> usb_device_at(const fs::path& folder) {
  const auto vendor = read_hex_id(folder / "idVendor");
  const auto product = read_hex_id(folder / "idProduct");
  if (!vendor || !product) return std::nullopt;
  return UsbDevice{folder, *vendor, *product};
}

// The USB device a port sits on: the nearest ancestor of the port's device
// folder (itself included) that carries idVendor, not above root. Unreadable
// ids there mean no USB device, never the hub further up.
std::optional<UsbDevice> usb_device_above(fs::path folder, const fs::path& root) {
  while (!folder.empty() && folder != root && folder != folder.root_path()) {
    if (present(folder / "idVendor")) return usb_device_at(folder);
    folder = folder.parent_path();
  }
  return std::nullopt;
}

std::string describe(const UsbDevice& device, const std::string& fallback) {
  const std::string product = read_attribute(device.folder / "product");
  const std::string manufacturer = read_attribute(device.folder / "manufacturer");
  if (product.empty() && manufacturer.empty()) return fallback;
  if (manufacturer.empty()) return product;
  if (product.empty()) return manufacturer;
  return product + " (" + manufacturer + ")";
}

}  // namespace

SysfsSerialEnumerator::SysfsSerialEnumerator(fs::path sysfs_root) : root_(std::move(sysfs_root)) {}

std::vector<PortInfo> SysfsSerialEnumerator::list_ports() const {
  std::vector<PortInfo> ports;
  std::error_code ec;
  const fs::path root = fs::canonical(root_, ec);
  if (ec) return ports;
  const fs::path tty = root / "class" / "tty";
  for (const std::string& name : sorted_entries(tty)) {
    const fs::path entry = tty / name;
    // Only ports with hardware behind them: consoles, ptmx and
    // pseudo-terminals have no device link.
    const fs::path device_folder = fs::canonical(entry / "device", ec);
    if (ec) continue;
    // An 8250 line reserved without a UART answers type 0 (unknown port).
    if (present(entry / "type") && read_attribute(entry / "type") == "0") continue;
    PortInfo info{"/dev/" + name, name, ""};
    if (const auto usb = usb_device_above(device_folder, root)) {
      info.description = describe(*usb, name);
      info.hardware_id = usb_id(usb->vendor, usb->product);
      const std::string serial_number = read_attribute(usb->folder / "serial");
      if (!serial_number.empty()) info.hardware_id += "\\" + serial_segment(serial_number);
    }
    ports.push_back(std::move(info));
  }
  return ports;
}

std::vector<UsbDeviceInfo> SysfsSerialEnumerator::list_usb_devices() const {
  std::vector<UsbDeviceInfo> devices;
  const fs::path bus = root_ / "bus" / "usb" / "devices";
  for (const std::string& name : sorted_entries(bus)) {
    if (name.find(':') != std::string::npos) continue;  // an interface, not a device
    std::error_code ec;
    const fs::path folder = fs::canonical(bus / name, ec);
    if (ec) continue;
    const auto device = usb_device_at(folder);
    if (!device) continue;
    UsbDeviceInfo info{usb_id(device->vendor, device->product), device->vendor, device->product, false};
    // Interface folders ("1-2:1.0") are the children whose names hold a colon.
    for (const std::string& child : sorted_entries(folder)) {
      if (child.find(':') != std::string::npos && present(folder / child / "driver")) {
        info.has_driver = true;
        break;
      }
    }
    devices.push_back(std::move(info));
  }
  return devices;
}

std::vector<PortInfo> list_ports() {
  return SysfsSerialEnumerator().list_ports();
}

std::vector<UsbDeviceInfo> list_usb_devices() {
  return SysfsSerialEnumerator().list_usb_devices();
}

}  // namespace serial
