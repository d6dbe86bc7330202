// `cmake --install` of this build puts programs, manual pages, examples and README where
// users look for them, and what it installs works: the installed program runs the installed
// example against a simulated target.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/E2eHarness.h"
#include "support/ReadFile.h"

#ifndef TRELVO_CMAKE
#define TRELVO_CMAKE "cmake"
#endif

using e2e::plain;
using e2e::SimTarget;
using e2e::TempDir;

namespace {

struct Shell {
    std::string output;  // standard output and standard error
    int exitStatus = -1;
};

// Paths in these tests are temporary folders and the build folder: no quotes inside them.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

Shell shell(const std::string& command) {
    Shell result;
    FILE* pipe = popen((command + " </dev/null 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string buildDir() {
    const std::string program = TRELVO_BIN;
    return program.substr(0, program.rfind('/'));
}

bool isFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isExecutable(const std::string& path) {
    return isFile(path) && access(path.c_str(), X_OK) == 0;
}

class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        const Shell install = shell(std::string(TRELVO_CMAKE) + " --install " + quoted(buildDir()) +
                                    " --prefix " + quoted(prefix.path()));
        ASSERT_EQ(install.exitStatus, 0) << install.output;
    }

    std::string at(const std::string& relative) const { return prefix.file(relative); }

    TempDir prefix;
};

}  // namespace

TEST_F(Installed, EveryFileLandsInItsPlaceUnchanged) {
    const std::string source = TRELVO_SOURCE_DIR;
    struct Copy {
        const char* installed;  // below the prefix
        const char* original;   // below the source folder
    } copies[] = {
        {"share/man/man1/trelvo.1", "docs/trelvo.1"},
        {"share/man/man1/trelvo-sim.1", "docs/trelvo-sim.1"},
        {"share/man/man1/trelvo-gang.1", "docs/trelvo-gang.1"},
        {"share/doc/trelvo/README.md", "README.md"},
        {"share/doc/trelvo/examples/demo.txt", "examples/demo.txt"},
        {"share/doc/trelvo/examples/firmware.hex", "examples/firmware.hex"},
        {"share/doc/trelvo/examples/flash32.txt", "examples/flash32.txt"},
        {"share/doc/trelvo/examples/app32.hex", "examples/app32.hex"},
        {"share/doc/trelvo/examples/textimage.txt", "examples/textimage.txt"},
        {"share/doc/trelvo/examples/app_image.txt", "examples/app_image.txt"},
        {"share/doc/trelvo/examples/version_cmd.txt", "examples/version_cmd.txt"},
        {"share/doc/trelvo/examples/usb.txt", "examples/usb.txt"},
    };
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy.installed);
        ASSERT_TRUE(isFile(at(copy.installed)));
        const std::string original = readFile(source + "/" + copy.original);
        ASSERT_FALSE(original.empty());
        EXPECT_EQ(readFile(at(copy.installed)), original);
    }
    // Only the examples themselves, not what running them in place leaves behind.
    EXPECT_FALSE(isFile(at("share/doc/trelvo/examples/.gitignore")));

    EXPECT_TRUE(isExecutable(at("bin/trelvo")));
    EXPECT_TRUE(isExecutable(at("bin/trelvo-sim")));
    // Programs that exist in this build are installed too.
    const std::string build = buildDir();
    EXPECT_EQ(isExecutable(at("bin/trelvo-gang")), isExecutable(build + "/trelvo-gang"));
    EXPECT_EQ(isFile(at("lib/trelvo/libtrelvo-hidsim.so")), isFile(build + "/libtrelvo-hidsim.so"));
    // Build helpers stay in the build folder.
    EXPECT_FALSE(isFile(at("bin/trelvo-bench")));
}

TEST_F(Installed, InstalledProgramsTellTheirVersion) {
    for (const std::string program : {"trelvo-sim", "trelvo-gang"}) {
        SCOPED_TRACE(program);
        const Shell version = shell(quoted(at("bin/" + program)) + " --version");
        EXPECT_EQ(version.exitStatus, 0);
        EXPECT_EQ(version.output, program + " " TRELVO_VERSION "\n");
    }
}

TEST_F(Installed, InstalledProgramProgramsTheInstalledExample) {
    const Shell help = shell(quoted(at("bin/trelvo-sim")) + " --help");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.output.rfind("Usage: trelvo-sim", 0), 0u) << help.output;

    // The example names the demo's device; this run's simulated target has its own.
    SimTarget sim("16");
    TempDir work;
    std::string script = readFile(at("share/doc/trelvo/examples/demo.txt"));
    const std::string demoMode = "\nMODE 2xx UART 115200 /dev/ttySIMdemo\n";
    const size_t mode = script.find(demoMode);
    ASSERT_NE(mode, std::string::npos);
    script.replace(mode, demoMode.size(), "\nMODE 2xx UART 115200 " + sim.link() + "\n");
    work.write("demo.txt", script);
    work.write("firmware.hex", readFile(at("share/doc/trelvo/examples/firmware.hex")));

    const Shell run = shell(quoted(at("bin/trelvo")) + " " + quoted(work.file("demo.txt")));
    const std::string out = plain(run.output);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(out.find("\tCRC check match!\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(work.read("readback.txt").rfind("@4400\nA5 4D CA 18", 0), 0u);
}
