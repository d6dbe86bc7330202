/*
 * Finds the devices by reading the device folder and by asking hidapi, and turns them into lines
 * of text. serial() works in two passes: it first picks entries by file type and name, then
 * attaches the links under serial/by-id and serial/by-path that resolve to the same file. usb() is
 * independent of it and returns finished lines. report() joins both results, using line() for the
 * serial ones. Nothing is kept between calls, so each call looks at the system afresh.
 */
#include "DeviceList.h"

#include <dirent.h>
#include <hidapi/hidapi.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>

#include "util/LoaderUsb.h"

namespace {

// Unix 98 pseudo-terminal slaves.
constexpr unsigned PTY_MAJOR_FIRST = 136;
// Both ends count: serial() drops a link only when its major is below 136 or above 143.
constexpr unsigned PTY_MAJOR_LAST = 143;

// A folder that cannot be opened gives an empty list, so a system without the by-id folder simply
// yields no stable names. Sorting is needed because readdir promises no order.
std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") found.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Gives "" when the path leads nowhere. With a null buffer realpath allocates the result, so it
// has to be freed here after copying.
std::string realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return "";
    std::string text = resolved;
    std::free(resolved);
    return text;
}

bool startsWith(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

// stat follows links, so `info` describes what a link leads to, not the link itself.
bool isCharDevice(const std::string& path, struct stat& info) {
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// A ttyS* name exists for every possible port; only those with hardware have a type.
bool realPort(const std::string& ttyClassFolder, const std::string& name) {
    std::ifstream in(ttyClassFolder + "/" + name + "/type");
    int type = 0;
    // A missing file or one without a number fails the extraction and counts as no port.
    return in >> type && type != 0;
}

// Characters outside ASCII become '?', one for each wchar_t; null gives "".
std::string narrow(const wchar_t* text) {
    if (!text) return "";
    std::string out;
    for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

}  // namespace

std::vector<DeviceList::Serial> DeviceList::serial(const std::string& devFolder,
                                                   const std::string& ttyClassFolder) {
    std::vector<Serial> found;
    for (const auto& name : names(devFolder)) {
        const std::string path = devFolder + "/" + name;
        struct stat info {};
        struct stat own {};
        // lstat looks at the entry itself, which is how a link is told from a device node.
        if (!isCharDevice(path, info) || ::lstat(path.c_str(), &own) != 0) continue;
        Serial device;
        device.device = path;
        if (S_ISLNK(own.st_mode)) {
            // A link to /dev/pts/3 has major 136 and is kept; a link to a USB adapter is skipped
            // here, as the adapter is listed under its own name.
            const unsigned major = ::major(info.st_rdev);
            if (major < PTY_MAJOR_FIRST || major > PTY_MAJOR_LAST) continue;
            device.target = realPath(path);
        } else if (!(startsWith(name, "ttyUSB") || startsWith(name, "ttyACM") ||
                     (startsWith(name, "ttyS") && realPort(ttyClassFolder, name)))) {
            continue;
        }
        found.push_back(device);
    }
    for (auto& device : found) {
        // Both sides are resolved before comparing, because the stable names are links themselves.
        const std::string target = realPath(device.device);
        for (const auto& [kind, into] :
             {std::make_pair("by-id", &device.byId), std::make_pair("by-path", &device.byPath)}) {
            const std::string folder = devFolder + "/serial/" + kind;
            for (const auto& name : names(folder)) {
                if (realPath(folder + "/" + name) == target) into->push_back(folder + "/" + name);
            }
        }
    }
    return found;
}

std::string DeviceList::line(const Serial& device) {
    std::string text = device.device;
    if (!device.target.empty()) text += "  pseudo-terminal " + device.target;
    for (const auto& name : device.byId) text += "  by-id " + name;
    for (const auto& name : device.byPath) text += "  by-path " + name;
    return text;
}

std::vector<std::string> DeviceList::usb() {
    std::vector<std::string> lines;
    // A failed start of hidapi looks the same to the caller as finding no device.
    if (hid_init() != 0) return lines;
    hid_device_info* all = hid_enumerate(loader_usb::VENDOR_ID, loader_usb::PRODUCT_ID);
    for (const hid_device_info* at = all; at; at = at->next) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", at->vendor_id, at->product_id);
        std::string text = std::string("usb-hid ") + ids + "  path " + (at->path ? at->path : "");
        const std::string serialNumber = narrow(at->serial_number);
        if (!serialNumber.empty()) text += "  serial " + serialNumber;
        const std::string product = narrow(at->product_string);
        if (!product.empty()) text += "  product " + product;
        lines.push_back(text);
    }
    // The texts were copied into `lines` above; the list and its strings are gone after this.
    hid_free_enumeration(all);
    hid_exit();
    return lines;
}

std::string DeviceList::report(const std::vector<Serial>& serial,
                               const std::vector<std::string>& usb) {
    // One kind of device is enough for a normal report.
    if (serial.empty() && usb.empty())
        return "[ERROR_MESSAGE]No serial device and no USB HID device of the loader found\n";
    std::string text;
    for (const auto& device : serial) text += line(device) + "\n";
    for (const auto& device : usb) text += device + "\n";
    return text;
}
