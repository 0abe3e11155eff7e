/*
 * Tests a serial enumerator that reads sysfs, using a throwaway tree of real folders, attribute
 * files and relative symlinks under /tmp. FakeSysfs builds the tree in its constructor and deletes
 * it in its destructor. Its helpers add USB devices with one interface, and tty class entries
 * whose device link points at a usb-serial port folder, at the interface itself (ACM), at a
 * platform device, or at nothing. The fixture's SetUp builds one shared machine for every test.
 * The tests then check which ports and USB devices are listed, their order, descriptions and ids,
 * how odd attribute values are handled, and what happens when the root is missing.
 */
#include "platform/serial_enumerator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A sysfs tree shaped like the kernel's: device folders under devices/, the
// tty class and the USB bus as relative symlinks into it.
class FakeSysfs {
 public:
  FakeSysfs() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/plintera-sysfs-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "class/tty");
    fs::create_directories(root_ / "bus/usb/devices");
    fs::create_directories(root_ / "bus/usb/drivers");
  }
  // remove_all deletes symlinks as entries and does not follow them, so only the tree under root_
  // is removed.
  ~FakeSysfs() { fs::remove_all(root_); }
  // A copy would run a second destructor that removes the same tree.
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  const fs::path& root() const { return root_; }

  // Paths are relative to root_; the value gets a trailing newline, as kernel attribute files
  // have.
  void attribute(const fs::path& folder, const std::string& name, const std::string& value) {
    fs::create_directories(root_ / folder);
    std::ofstream(root_ / folder / name) << value << "\n";
  }

  void link(const fs::path& link, const fs::path& target) {
    fs::create_directories((root_ / link).parent_path());
    fs::create_directories(root_ / target);
    // The target folder is created first, and the link is relative to the link's own folder. For
    // example, class/tty/ttyS0 gets the link ../../devices/pnp0/00:04/tty/ttyS0, so it resolves
    // inside this root.
    fs::create_directory_symlink(fs::relative(root_ / target, (root_ / link).parent_path()), root_ / link);
  }

  // A USB device at devices/<hub>/<name> with ids and optional strings; its
  // interface <name>:1.0 bound to `driver` unless that is empty.
  fs::path usb_device(const std::string& name, const std::string& vendor, const std::string& product,
                      const std::string& driver,
                      const std::vector<std::pair<std::string, std::string>>& strings = {}) {
    const fs::path folder = fs::path("devices/pci0000:00/0000:00:14.0/usb1") / name;
    attribute(folder, "idVendor", vendor);
    attribute(folder, "idProduct", product);
    for (const auto& [key, value] : strings) attribute(folder, key, value);
    const fs::path interface = folder / (name + ":1.0");
    attribute(interface, "bInterfaceNumber", "00");
    // Without a driver link the enumerator is expected to report has_driver false, as for the FTDI
    // device below.
    if (!driver.empty()) link(interface / "driver", "bus/usb/drivers/" + driver);
    link("bus/usb/devices/" + name, folder);
    link("bus/usb/devices/" + name + ":1.0", interface);
    return folder;
  }

  // A usb-serial port: the tty's device is the port folder below the interface.
  void usb_serial_tty(const fs::path& usb_folder, const std::string& tty) {
    // The interface name comes from the device folder, so 1-2 gives 1-2/1-2:1.0/ttyUSB10 as the
    // port folder.
    const fs::path interface = usb_folder / (usb_folder.filename().string() + ":1.0");
    const fs::path port = interface / tty;
    const fs::path class_folder = port / "tty" / tty;
    link(class_folder / "device", port);
    link("class/tty/" + tty, class_folder);
  }

  // A CDC ACM port: the tty's device is the interface itself.
  void acm_tty(const fs::path& usb_folder, const std::string& tty) {
    const fs::path interface = usb_folder / (usb_folder.filename().string() + ":1.0");
    const fs::path class_folder = interface / "tty" / tty;
    link(class_folder / "device", interface);
    link("class/tty/" + tty, class_folder);
  }

  // An on-board UART line; `type` 0 is a reserved line without a UART.
  void uart_tty(const std::string& device, const std::string& tty, const std::string& type) {
    // The type attribute sits in the class folder; ttyS1 and ttyS2 share the serial8250 device.
    const fs::path class_folder = fs::path("devices") / device / "tty" / tty;
    attribute(class_folder, "type", type);
    link(class_folder / "device", fs::path("devices") / device);
    link("class/tty/" + tty, class_folder);
  }

  // A virtual terminal: no device link.
  void virtual_tty(const std::string& tty) {
    // Only a dev attribute is written, so these entries have no device to resolve.
    attribute(fs::path("devices/virtual/tty") / tty, "dev", "4:1");
    link("class/tty/" + tty, fs::path("devices/virtual/tty") / tty);
  }

 private:
  fs::path root_;
};

class SerialEnumeratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root hub usb1 (1d6b:0002) has a hub-bound interface and no tty, so it appears only in the
    // USB device list.
    sysfs_.attribute("devices/pci0000:00/0000:00:14.0/usb1", "idVendor", "1d6b");
    sysfs_.attribute("devices/pci0000:00/0000:00:14.0/usb1", "idProduct", "0002");
    sysfs_.link("devices/pci0000:00/0000:00:14.0/usb1/1-0:1.0/driver", "bus/usb/drivers/hub");
    sysfs_.link("bus/usb/devices/usb1", "devices/pci0000:00/0000:00:14.0/usb1");

    // There is no serial string here, so this port's hardware id ends after the PID segment.
    const fs::path ch340 = sysfs_.usb_device("1-2", "1a86", "7523", "ch341", {{"product", "USB Serial"}});
    sysfs_.usb_serial_tty(ch340, "ttyUSB10");
    const fs::path cp2102 = sysfs_.usb_device("1-5", "10c4", "ea60", "cp210x",
                                              {{"product", "CP2102 USB to UART Bridge Controller"},
                                               {"manufacturer", "Silicon Labs"},
                                               {"serial", "0001"}});
    sysfs_.usb_serial_tty(cp2102, "ttyUSB2");
    const fs::path uno =
        sysfs_.usb_device("1-10", "2341", "0043", "cdc_acm",
                          {{"manufacturer", "Arduino (www.arduino.cc)"}, {"serial", "85735313932351c0e1a1"}});
    sysfs_.acm_tty(uno, "ttyACM0");
    // An FTDI bridge without a driver: present on the bus, no port.
    sysfs_.usb_device("1-4", "0403", "6001", "", {{"product", "FT232R USB UART"}, {"serial", "a1 b\\2"}});

    // Type 4 is listed as a port; the two type-0 lines that follow are expected to be left out.
    sysfs_.uart_tty("pnp0/00:04", "ttyS0", "4");
    sysfs_.uart_tty("platform/serial8250", "ttyS1", "0");
    sysfs_.uart_tty("platform/serial8250", "ttyS2", "0");
    // Virtual terminals have no device link and must not appear among the ports.
    sysfs_.virtual_tty("tty0");
    sysfs_.virtual_tty("console");
    sysfs_.virtual_tty("ptmx");
  }

  FakeSysfs sysfs_;
};

// Natural order puts ttyUSB2 before ttyUSB10. A description is product plus "(manufacturer)" when
// both exist, the manufacturer alone without a product, and the tty name when there is neither.
// Ids and serials are upper-cased.
TEST_F(SerialEnumeratorTest, ListsPortsWithHardwareBehindThemInNaturalOrder) {
  const serial::SysfsSerialEnumerator enumerator(sysfs_.root());
  const std::vector<serial::PortInfo> ports = enumerator.list_ports();
  const std::vector<serial::PortInfo> expected = {
      {"/dev/ttyACM0", "Arduino (www.arduino.cc)", "USB\\VID_2341&PID_0043\\85735313932351C0E1A1"},
      {"/dev/ttyS0", "ttyS0", ""},
      {"/dev/ttyUSB2", "CP2102 USB to UART Bridge Controller (Silicon Labs)", "USB\\VID_10C4&PID_EA60\\0001"},
      {"/dev/ttyUSB10", "USB Serial", "USB\\VID_1A86&PID_7523"},
  };
  ASSERT_EQ(ports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].port);
    EXPECT_EQ(ports[i].port, expected[i].port);
    EXPECT_EQ(ports[i].description, expected[i].description);
    EXPECT_EQ(ports[i].hardware_id, expected[i].hardware_id);
  }
}

// The expected order is 1-2, 1-4, 1-5, 1-10, usb1. Only the unbound FTDI device has has_driver
// false.
TEST_F(SerialEnumeratorTest, ListsUsbDevicesWithIdsAndWhetherADriverIsBound) {
  const serial::SysfsSerialEnumerator enumerator(sysfs_.root());
  const std::vector<serial::UsbDeviceInfo> devices = enumerator.list_usb_devices();
  struct Expected {
    std::string hardware_id;
    std::uint16_t vendor;
    std::uint16_t product;
    bool has_driver;
  };
  const std::vector<Expected> expected = {
      {"USB\\VID_1A86&PID_7523", 0x1A86, 0x7523, true}, {"USB\\VID_0403&PID_6001", 0x0403, 0x6001, false},
      {"USB\\VID_10C4&PID_EA60", 0x10C4, 0xEA60, true}, {"USB\\VID_2341&PID_0043", 0x2341, 0x0043, true},
      {"USB\\VID_1D6B&PID_0002", 0x1D6B, 0x0002, true},
  };
  ASSERT_EQ(devices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].hardware_id);
    EXPECT_EQ(devices[i].hardware_id, expected[i].hardware_id);
    EXPECT_EQ(devices[i].vendor_id, expected[i].vendor);
    EXPECT_EQ(devices[i].product_id, expected[i].product);
    EXPECT_EQ(devices[i].has_driver, expected[i].has_driver);
  }
}

TEST_F(SerialEnumeratorTest, OddAttributesNeitherBreakNorLeakIntoIds) {
  // A serial number with a blank and a backslash stays one id segment.
  const fs::path ftdi = "devices/pci0000:00/0000:00:14.0/usb1/1-4";
  // Binding a driver gives the FTDI device a tty; its serial "a1 b\2" should come out as A1_B_2.
  sysfs_.link(ftdi / "1-4:1.0/driver", "bus/usb/drivers/ftdi_sio");
  sysfs_.usb_serial_tty(ftdi, "ttyUSB3");
  // A device whose ids are not hex: neither a USB device nor a USB port.
  const fs::path odd = sysfs_.usb_device("1-6", "zz", "7523", "ch341");
  sysfs_.usb_serial_tty(odd, "ttyUSB4");

  const serial::SysfsSerialEnumerator enumerator(sysfs_.root());
  const std::vector<serial::PortInfo> ports = enumerator.list_ports();
  // Sorted, the ports are ttyACM0, ttyS0, ttyUSB2, ttyUSB3, ttyUSB4, ttyUSB10, so indices 3 and 4
  // are the two new ones.
  ASSERT_EQ(ports.size(), 6u);
  EXPECT_EQ(ports[3].port, "/dev/ttyUSB3");
  EXPECT_EQ(ports[3].hardware_id, "USB\\VID_0403&PID_6001\\A1_B_2");
  EXPECT_EQ(ports[3].description, "FT232R USB UART");
  EXPECT_EQ(ports[4].port, "/dev/ttyUSB4");
  EXPECT_EQ(ports[4].hardware_id, "");
  // With no usable USB parent, the description falls back to the tty name.
  EXPECT_EQ(ports[4].description, "ttyUSB4");
  EXPECT_EQ(enumerator.list_usb_devices().size(), 5u);
}

// A root that does not exist yields empty lists, and neither call throws.
TEST(SerialEnumeratorMissingTreeTest, GivesEmptyLists) {
  const serial::SysfsSerialEnumerator enumerator("/nonexistent/plintera-sysfs");
  EXPECT_TRUE(enumerator.list_ports().empty());
  EXPECT_TRUE(enumerator.list_usb_devices().empty());
}

}  // namespace
