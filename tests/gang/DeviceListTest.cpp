/*
 * Feeds DeviceList a scratch folder that plays the system's device folder, filled with symbolic
 * links. Each Pty supplies a real terminal for the links to point at. What DeviceList::serial
 * finds goes through DeviceList::line one by one and through DeviceList::report as a whole; a
 * second test covers the empty result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DeviceList.h"
#include "GangScratch.h"
#include "util/UniqueFd.h"

namespace {

// A pseudo-terminal's slave side, as a simulated target publishes it.
class Pty {
public:
    // `name` stays empty when a step fails, which the test checks before it makes links. ptsname
    // returns a static buffer, so the copy into `name` is needed: the second Pty would overwrite
    // the first one's text.
    Pty() : master(posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master.valid() && grantpt(master.get()) == 0 && unlockpt(master.get()) == 0)
            name = ptsname(master.get());
    }
    // Must outlive the lookup: once the master is closed, the slave's path goes away.
    UniqueFd master;
    std::string name;
};

// The scratch folder's own path, without a trailing slash.
std::string folder(const GangScratch& dir) {
    const std::string any = dir.file("x");
    return any.substr(0, any.size() - 2);
}

TEST(DeviceList, LinksToPseudoTerminalsWithTheirStableNames) {
    GangScratch dev;
    const Pty first, second;
    ASSERT_FALSE(first.name.empty());
    ASSERT_FALSE(second.name.empty());
    ASSERT_EQ(mkdir(dev.file("serial").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dev.file("serial/by-id").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dev.file("serial/by-path").c_str(), 0755), 0);
    struct Link {
        std::string name, target;
    };
    // ttySIMb is made before ttySIMa, while the expected lines have ttySIMa first: the order of
    // creation must not show.
    const Link links[] = {
        {"ttySIMb", second.name},
        {"ttySIMa", first.name},
        {"serial/by-id/usb-Loader_A-if00", first.name},
        {"serial/by-path/pci-0:1.1-port0", first.name},
        {"serial/by-path/pci-0:1.2-port0", dev.file("ttySIMb")},  // through another link
        {"ttyNULL", "/dev/null"},                                 // a device, not a terminal
        {"ttyGONE", dev.file("nothing")},
    };
    for (const auto& link : links)
        ASSERT_EQ(symlink(link.target.c_str(), dev.file(link.name).c_str()), 0) << link.name;
    dev.write("ttyUSB7", "");  // a plain file is no adapter
    // The second folder was never made; the links must be found without it.
    const auto found = DeviceList::serial(folder(dev), dev.file("no-sys"));
    std::vector<std::string> lines;
    for (const auto& device : found) lines.push_back(DeviceList::line(device));
    EXPECT_EQ(lines, std::vector<std::string>({
                         dev.file("ttySIMa") + "  pseudo-terminal " + first.name + "  by-id " +
                             dev.file("serial/by-id/usb-Loader_A-if00") + "  by-path " +
                             dev.file("serial/by-path/pci-0:1.1-port0"),
                         dev.file("ttySIMb") + "  pseudo-terminal " + second.name + "  by-path " +
                             dev.file("serial/by-path/pci-0:1.2-port0"),
                     }));
    // The console's report: a line each, the name to give first.
    EXPECT_EQ(DeviceList::report(found, {"usb-hid 2047:0200  path 1-2:1.0"}),
              lines[0] + "\n" + lines[1] + "\nusb-hid 2047:0200  path 1-2:1.0\n");
    for (const auto& link : links) unlink(dev.file(link.name).c_str());
    // rmdir takes only empty folders, so the links go first, then the subfolders, and their parent
    // last.
    for (const char* sub : {"serial/by-id", "serial/by-path", "serial"})
        rmdir(dev.file(sub).c_str());
}

TEST(DeviceList, NothingFoundIsSaidPlainly) {
    GangScratch dev;
    EXPECT_TRUE(DeviceList::serial(folder(dev), folder(dev)).empty());
    EXPECT_EQ(DeviceList::report({}, {}),
              "[ERROR_MESSAGE]No serial device and no USB HID device of the loader found\n");
}

}  // namespace
