#pragma once

#include <string>
#include <vector>

// The devices a station can give the gang: serial adapters and ports, links to pseudo-terminals
// (a simulated target's), each with its stable names, and the loader's USB HID devices.
class DeviceList {
public:
    struct Serial {
        std::string device;             // the name under the device folder
        std::string target;             // what it links to; "" when not a link
        std::vector<std::string> byId;  // stable names that lead to it
        std::vector<std::string> byPath;
    };

    // Serial devices below `devFolder`: ttyUSB*, ttyACM*, ttyS* that are real ports (the
    // port type under `ttyClassFolder` is not 0), and links whose target is a pseudo-terminal.
    // Sorted by name.
    static std::vector<Serial> serial(const std::string& devFolder = "/dev",
                                      const std::string& ttyClassFolder = "/sys/class/tty");
    // One line a device: its name, then what else leads to it.
    static std::string line(const Serial& device);
    // The loader's USB HID devices, a line each, through hidapi's enumeration.
    static std::vector<std::string> usb();
    // Every line, or one saying that nothing was found.
    static std::string report(const std::vector<Serial>& serial,
                              const std::vector<std::string>& usb);
};
