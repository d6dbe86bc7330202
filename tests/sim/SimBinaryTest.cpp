// Runs the real trelvo-sim on a pseudo-terminal and talks to it as the program would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FrameParser.h"
#include "UsbReport.h"
#include "support/Process.h"

namespace {

using sim::Bytes;
using namespace std::chrono_literals;

constexpr int WAIT_CAP_MS = 5000;  // upper bound for any single wait; a healthy run needs far less

const Bytes MASS_ERASE{0x80, 0x01, 0x00, 0x15, 0x64, 0xA3};
const Bytes MASS_ERASE_REPLY{0x00,                                       // acknowledgement
                             0x80, 0x02, 0x00, 0x3B, 0x00, 0x60, 0xC4};  // status 0x00

std::string uniquePath(const std::string& prefix, const std::string& tag) {
    return prefix + std::to_string(getpid()) + tag;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Files a test creates, removed however it ends.
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles() {
        for (const auto& p : paths) {
            unlink(p.c_str());
        }
    }
};

// One trelvo-sim process, stopped with SIGTERM at the latest when the test ends.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args) : process(options(args)) {}
    ~SimProcess() { process.stop(SIGTERM, std::chrono::milliseconds(WAIT_CAP_MS)); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The first line on standard output, or "" when none came.
    std::string firstLine() { return process.readLine(Stream::Out, WAIT_CAP); }
    std::string errorText() { return process.readLine(Stream::Err, WAIT_CAP); }

    // SIGTERM, then the exit status (-1 when it did not exit normally).
    int stop() { return codeOf(process.stop(SIGTERM, WAIT_CAP)); }
    int wait() { return codeOf(process.wait(WAIT_CAP)); }

private:
    using Stream = support::Process::Stream;
    static constexpr std::chrono::milliseconds WAIT_CAP{WAIT_CAP_MS};

    static support::Process::Options options(const std::vector<std::string>& args) {
        support::Process::Options options;
        options.command = {TRELVO_SIM_BIN};
        options.command.insert(options.command.end(), args.begin(), args.end());
        options.out = support::Process::Sink::pipe();
        options.err = support::Process::Sink::pipe();
        return options;
    }
    static int codeOf(const std::optional<support::Process::Status>& ended) {
        return ended && ended->exited() ? ended->code : -1;
    }

    support::Process process;
};

// The host end: the device opened as a serial port, raw, at a chosen rate.
class Host {
public:
    Host(const std::string& path, speed_t speed) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
            return;
        }
        setSpeed(speed);
    }
    ~Host() {
        if (fd >= 0) {
            close(fd);
        }
    }

    void setSpeed(speed_t speed) {
        struct termios t {};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd, TCSANOW, &t);
    }

    void send(const Bytes& bytes) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Up to `count` bytes; fewer when the line stays quiet for the wait cap.
    Bytes receive(size_t count) {
        Bytes got;
        struct pollfd p {
            fd, POLLIN, 0
        };
        while (got.size() < count && poll(&p, 1, WAIT_CAP_MS) > 0) {
            uint8_t buffer[512];
            const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

private:
    int fd = -1;
};

// A host on the USB socket, speaking in whole reports as the hidapi stand-in does.
class UsbHost {
public:
    explicit UsbHost(const std::string& path) {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
        }
    }
    ~UsbHost() { close(); }

    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    void send(const Bytes& report) {
        ASSERT_EQ(::send(fd, report.data(), report.size(), 0), ssize_t(report.size()));
    }

    // The next message as text or bytes; "" / empty after the wait cap or when the simulator
    // closed.
    std::string greeting() {
        const Bytes got = receive();
        return std::string(got.begin(), got.end());
    }
    Bytes receive(int waitMs = WAIT_CAP_MS) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        uint8_t buffer[256];
        if (poll(&p, 1, waitMs) <= 0) {
            return {};
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }
    // True when the simulator has closed its end.
    bool closedByPeer() {
        struct pollfd p {
            fd, POLLIN, 0
        };
        uint8_t byte = 0;
        return poll(&p, 1, WAIT_CAP_MS) > 0 && recv(fd, &byte, 1, 0) == 0;
    }

private:
    int fd = -1;
};

// Waits until the file holds `text`; gives up after the wait cap.
bool waitForText(const std::string& path, const std::string& text) {
    for (int waited = 0; waited < WAIT_CAP_MS; waited += 10) {
        if (slurp(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(SimBinary, MassEraseOverTheTerminalAndLinkRemovedOnStop) {
    const std::string link = uniquePath("/dev/ttySIMsimtest", "a");
    SimProcess sim({"--family", "16", "--link", link});
    ASSERT_EQ(sim.firstLine(), "trelvo-sim: ready on " + link) << sim.errorText();
    {
        Host host(link, B9600);
        host.send(MASS_ERASE);
        EXPECT_EQ(host.receive(MASS_ERASE_REPLY.size()), MASS_ERASE_REPLY);
    }
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(exists(link));
}

TEST(SimBinary, LoadsServesRecordsSavesAndFollowsRateChange) {
    const std::string link = uniquePath("/dev/ttySIMsimtest", "b");
    const std::string image = uniquePath("/tmp/simtest", "-in.hex");
    const std::string saved = uniquePath("/tmp/simtest", "-out.hex");
    const std::string record = uniquePath("/tmp/simtest", "-record.txt");
    const TempFiles cleanup{{image, saved, record}};
    {
        std::ofstream(image)
            << ":020000042000DA\n:041000001122334442\n:00000001FF\n";  // 11 22 33 44 at 0x20001000
    }
    SimProcess sim(
        {"--family", "32", "--link", link, "--load", image, "--save", saved, "--record", record});
    ASSERT_EQ(sim.firstLine(), "trelvo-sim: ready on " + link) << sim.errorText();
    {
        Host host(link, B9600);
        host.send({0xFF});  // start-up probe
        EXPECT_EQ(host.receive(1), Bytes{0x00});
        Bytes password(257, 0xFF);
        password[0] = 0x21;  // RX_PASSWORD_32 with the default 256 bytes of 0xFF
        host.send(sim::FrameParser::encode(password));
        EXPECT_EQ(host.receive(8), MASS_ERASE_REPLY);  // same bytes: ack, status 0x00
    }
    {
        // Reopened: the terminal and the unlocked state are still there.
        Host host(link, B9600);
        host.send(sim::FrameParser::encode(
            {0x28, 0x00, 0x10, 0x00, 0x20, 0x04, 0x00}));  // TX_DATA_BLOCK_32, 4
        EXPECT_EQ(host.receive(1 + 10),
                  concat({0x00}, sim::FrameParser::encode({0x3A, 0x11, 0x22, 0x33, 0x44})));
        host.send(sim::FrameParser::encode(
            {0x20, 0x00, 0x44, 0x00, 0x00, 0xAB, 0xCD}));  // write at 0x4400
        EXPECT_EQ(host.receive(8), MASS_ERASE_REPLY);
        host.send(sim::FrameParser::encode({0x52, 0x06}));  // CHANGE_BAUD_RATE 115200
        EXPECT_EQ(host.receive(1), Bytes{0x00});
        host.setSpeed(B115200);
        host.send({0x80, 0x01, 0x00, 0x19, 0xE8, 0x62});  // TX_BSL_VERSION at the new rate
        EXPECT_EQ(host.receive(1 + 16).size(), 17u);
    }
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(slurp(saved),
              ":02440000ABCD42\n"
              ":020000042000DA\n"
              ":041000001122334442\n"
              ":00000001FF\n");
    const std::string events = slurp(record);
    EXPECT_NE(events.find("frame 9600 FF\nack 00\n"), std::string::npos) << events;
    EXPECT_NE(events.find("ack 00\nline 115200\n"), std::string::npos) << events;
    EXPECT_NE(events.find("frame 115200 80 01 00 19 E8 62\nack 00\nanswer 80 0B 00 3A"),
              std::string::npos)
        << events;
}

TEST(SimBinary, InputAtAnotherRateIsNotHeard) {
    const std::string link = uniquePath("/dev/ttySIMsimtest", "c");
    const std::string record = uniquePath("/tmp/simtest", "-rate.txt");
    const TempFiles cleanup{{record}};
    SimProcess sim({"--family", "16", "--link", link, "--rate", "9600", "--record", record});
    ASSERT_EQ(sim.firstLine(), "trelvo-sim: ready on " + link) << sim.errorText();
    Host host(link, B19200);
    host.send(MASS_ERASE);
    ASSERT_TRUE(waitForText(record, "frame 19200 80 01 00 15 64 A3\n"));
    host.setSpeed(B9600);
    host.send(MASS_ERASE);
    // Had the first frame been answered, its acknowledgement would come first here.
    EXPECT_EQ(host.receive(MASS_ERASE_REPLY.size()), MASS_ERASE_REPLY);
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimBinary, AnswerPendingWhenTheHostClosesIsNotHandedToTheNextHost) {
    const std::string link = uniquePath("/dev/ttySIMsimtest", "d");
    SimProcess sim({"--family", "16", "--link", link, "--fault", "cmd=0x15:delay=200"});
    ASSERT_EQ(sim.firstLine(), "trelvo-sim: ready on " + link) << sim.errorText();
    {
        Host host(link, B9600);
        host.send(MASS_ERASE);
        EXPECT_EQ(host.receive(1), Bytes{0x00});
    }  // closed while the answer is held back
    Host host(link, B9600);
    host.send({0x80, 0x01, 0x00, 0x1A, 0x8B, 0x52});  // TX_BUFFER_SIZE
    // The held-back MASS_ERASE answer would come first if it had survived the close.
    EXPECT_EQ(host.receive(9), (Bytes{0x00,  // acknowledgement
                                      0x80, 0x03, 0x00, 0x3A, 0x04, 0x01, 0x1D, 0x12}));  // 260
    EXPECT_EQ(sim.stop(), 0);
}

// An answer report as a device sends it: zeros up to the full report size.
Bytes padded(Bytes report) {
    report.resize(sim::UsbReport::REPORT_MAX, 0x00);
    return report;
}

TEST(SimBinary, UsbServesOneHostAtATimeAndRemovesTheSocketOnStop) {
    const std::string socketPath = uniquePath("/tmp/simtest-usb", "a.sock");
    const std::string record = uniquePath("/tmp/simtest", "-usb-record.txt");
    const TempFiles cleanup{{record}};
    SimProcess sim({"--family", "16", "--usb", socketPath, "--record", record});
    ASSERT_EQ(sim.firstLine(), "trelvo-sim: ready on " + socketPath) << sim.errorText();
    {
        UsbHost first(socketPath);
        EXPECT_EQ(first.greeting(), sim::UsbReport::GREETING_READY);
        UsbHost second(socketPath);
        EXPECT_EQ(second.greeting(), sim::UsbReport::GREETING_BUSY);
        EXPECT_TRUE(second.closedByPeer());
        first.send({0x3F, 0x01, 0x15});  // MASS_ERASE
        EXPECT_EQ(first.receive(), padded({0x3F, 0x02, 0x3B, 0x00}));
    }
    UsbHost next(socketPath);  // served once the first has gone
    EXPECT_EQ(next.greeting(), sim::UsbReport::GREETING_READY);
    next.send({0x3F, 0x01, 0x19});  // TX_BSL_VERSION
    EXPECT_EQ(next.receive(), padded({0x3F, 0x05, 0x3A, 0x00, 0x05, 0x08, 0x0A}));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(exists(socketPath));
    EXPECT_EQ(slurp(record),
              "frame 0 3F 01 15\n"
              "answer 3F 02 3B 00\n"
              "frame 0 3F 01 19\n"
              "answer 3F 05 3A 00 05 08 0A\n");
}

TEST(SimBinary, UsbReportsSentBeforeACloseAreCarriedOutButTheirAnswersLost) {
    const std::string socketPath = uniquePath("/tmp/simtest-usb", "b.sock");
    const std::string saved = uniquePath("/tmp/simtest", "-usb-out.hex");
    const TempFiles cleanup{{saved}};
    // Unpadded: each answer arrives as long as its content.
    SimProcess sim({"--family", "16", "--usb", socketPath, "--usb-unpadded", "--save", saved,
                    "--fault", "cmd=0x15:delay=300"});
    ASSERT_EQ(sim.firstLine(), "trelvo-sim: ready on " + socketPath) << sim.errorText();
    {
        UsbHost host(socketPath);
        ASSERT_EQ(host.greeting(), sim::UsbReport::GREETING_READY);
        Bytes password{0x3F, 33, 0x11};
        password.resize(2 + 33, 0xFF);
        host.send(password);
        EXPECT_EQ(host.receive(), (Bytes{0x3F, 0x02, 0x3B, 0x00}));
        host.send({0x3F, 0x01, 0x15});  // MASS_ERASE, answer held back
        host.send({0x3F, 0x06, 0x1B, 0x00, 0x44, 0x00, 0xAB, 0xCD});  // FAST write queued behind it
    }  // closed before the answer is out
    UsbHost host(socketPath);
    ASSERT_EQ(host.greeting(), sim::UsbReport::GREETING_READY);
    host.send({0x3F, 0x01, 0x1A});  // TX_BUFFER_SIZE
    // The held-back MASS_ERASE answer would come first if it had survived the close.
    EXPECT_EQ(host.receive(), (Bytes{0x3F, 0x03, 0x3A, 0x04, 0x01}));
    host.close();
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(slurp(saved), ":02440000ABCD42\n:00000001FF\n");
}

TEST(SimBinary, ExistingPathIsLeftAlone) {
    const std::string path = uniquePath("/dev/ttySIMsimtest", "busy");
    const TempFiles cleanup{{path}};
    std::ofstream(path) << "someone else's";
    SimProcess sim({"--family", "16", "--link", path});
    EXPECT_EQ(sim.firstLine(), "");
    EXPECT_NE(sim.errorText().find("already exists"), std::string::npos);
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_EQ(slurp(path), "someone else's");

    SimProcess usb({"--family", "16", "--usb", path});
    EXPECT_EQ(usb.firstLine(), "");
    EXPECT_NE(usb.errorText().find("already exists"), std::string::npos);
    EXPECT_EQ(usb.wait(), 1);
    EXPECT_EQ(slurp(path), "someone else's");
}

TEST(SimBinary, BadCommandLineExitsWithTwo) {
    SimProcess sim({"--family", "16", "--link", "/dev/ttySIMunused", "--fault", "frame=1:explode"});
    EXPECT_NE(sim.errorText().find("unknown fault 'explode'"), std::string::npos);
    EXPECT_EQ(sim.wait(), 2);
    EXPECT_FALSE(exists("/dev/ttySIMunused"));
}

}  // namespace
