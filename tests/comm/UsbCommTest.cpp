// The USB transport unchanged, against the hidapi stand-in linked in front of hidapi; the test
// plays the device on the stand-in's socket and checks every byte that crosses it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "UsbReport.h"
#include "comm/UsbComm.h"
#include "target/BslResponseHandler.h"
#include "support/SimLauncher.h"
#include "util/Util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// It also bounds how long the destructor waits for an idle device thread, and how soon a queued
// unprompted report goes out.
constexpr int POLL_SLICE_MS = 20;  // how often the device looks at its stop flag

// The HID device on a Unix socket: answers each report with the next queued reply.
class FakeDevice {
public:
    // The name is unique, so devices in tests running side by side do not meet on one socket file.
    FakeDevice() : path("/tmp/" + support::uniqueName("trelvo-usbcomm-") + ".sock") {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and at most size - 1 characters are copied, so the path
        // stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // SOCK_SEQPACKET keeps message boundaries: one send is one report for the receiver. On a
        // stream socket two reports could arrive joined together.
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener < 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
        // Started last, when the socket is already listening, so a host can connect as soon as the
        // constructor returns.
        server = std::thread([this] { serve(); });
    }
    // The order matters: the thread polls the listener until it sees the flag, so it is joined
    // before the descriptor is closed. Closing does not remove the socket file, hence the unlink.
    ~FakeDevice() {
        stopping = true;
        server.join();
        ::close(listener);
        unlink(path.c_str());
    }

    // The reply to the next report: sent after `delay`; an empty reply sends nothing.
    void reply(Bytes report, std::chrono::milliseconds delay = 0ms) {
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back({std::move(report), delay});
    }
    // A report nobody asked for, sent as soon as a host is connected.
    void unprompted(Bytes report) { reply(std::move(report), -1ms); }

    // Returns a copy made under the lock, so the caller can inspect it while the device thread
    // goes on recording.
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }

    const std::string path;

private:
    // One queue carries three kinds of entry: a negative delay marks an unprompted report, an
    // empty report means silence, and anything else is an answer sent after its delay.
    struct Reply {
        Bytes report;
        std::chrono::milliseconds delay;
    };

    // Returns true once fd has data, a connection or a hang-up to handle, and false when the
    // device is stopping. Each slice that passes without an event is used to send unprompted
    // reports.
    bool waitReadable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stopping) {
            if (poll(&p, 1, POLL_SLICE_MS) > 0) return true;
            sendUnprompted(fd);
        }
        return false;
    }
    void sendUnprompted(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        // Stops at the first ordinary reply, so the queue order is kept. The listener is excluded
        // because it has no peer to send to; reports queued before a connection wait for one.
        while (fd != listener && !replies.empty() && replies.front().delay < 0ms) {
            // MSG_NOSIGNAL makes a send to a host that has hung up return an error instead of
            // killing the test process with SIGPIPE.
            send(fd, replies.front().report.data(), replies.front().report.size(), MSG_NOSIGNAL);
            replies.pop_front();
        }
    }

    // Serves one host at a time: greet, answer until it hangs up, then wait for the next. A test
    // can therefore open the device several times, provided that the earlier connection is closed
    // first.
    void serve() {
        while (waitReadable(listener)) {
            const int host = accept(listener, nullptr, nullptr);
            if (host < 0) continue;
            // The greeting goes out before any report is read, without a terminating zero.
            send(host, sim::UsbReport::GREETING_READY, std::strlen(sim::UsbReport::GREETING_READY),
                 MSG_NOSIGNAL);
            while (waitReadable(host)) {
                uint8_t buffer[256];
                const ssize_t n = recv(host, buffer, sizeof buffer, 0);
                if (n <= 0) break;  // hid_close
                Reply next;
                {
                    // The lock ends with this block, before the delay, so a test can queue replies
                    // or read the record while the device stalls. The report is recorded before
                    // its answer is sent, so a host that has the answer will find its report in
                    // received().
                    std::lock_guard<std::mutex> lock(mutex);
                    got.emplace_back(buffer, buffer + n);
                    if (!replies.empty()) {
                        next = replies.front();
                        replies.pop_front();
                    }
                }
                std::this_thread::sleep_for(next.delay);
                if (!next.report.empty())
                    send(host, next.report.data(), next.report.size(), MSG_NOSIGNAL);
            }
            ::close(host);
        }
    }

    int listener = -1;
    // Atomic because the destructor sets it while the device thread reads it without the mutex.
    std::atomic<bool> stopping{false};
    // Guards replies and got, which the test and the device thread both use.
    std::mutex mutex;
    std::deque<Reply> replies;
    std::vector<Bytes> got;
    // Declared last, so the members that the thread uses are initialised before it and destroyed
    // after it.
    std::thread server;
};

class UsbCommTest : public ::testing::Test {
protected:
    void SetUp() override {
        mode.family = Family::Flash;
        mode.protocol = Protocol::Usb;
        // The environment belongs to the whole process, so both variables are set to a known state
        // here and cleared again in TearDown.
        setenv("TRELVO_HIDSIM_SOCKET", device.path.c_str(), 1);
        unsetenv("TRELVO_HIDSIM_FAULT");
    }
    void TearDown() override {
        // Hanging up first ends the device's inner loop before the device itself is destroyed.
        comm.close();
        unsetenv("TRELVO_HIDSIM_SOCKET");
        unsetenv("TRELVO_HIDSIM_FAULT");
    }

    // One packet out, one answer of `expected` data bytes in.
    void exchange(const Bytes& packet, int expected) {
        Bytes copy = packet;
        comm.transmitBuffer(&copy);
        comm.receiveBuffer(expected);
    }
    // The answer the transport took, as the decoder judges it.
    AnswerJudgement judged() {
        return BslResponseHandler::judge(comm.retAnswer(), comm.retAnswerLayout());
    }
    Bytes rxAt(size_t offset, size_t count) {
        const auto& rx = *comm.retPtrRxBuffer();
        return Bytes(rx.begin() + offset, rx.begin() + offset + count);
    }

    FakeDevice device;
    Util util;
    ModeParams mode;
    UsbComm comm{&mode};
};

TEST_F(UsbCommTest, ReportsOutAndStatusAnswerIn) {
    comm.init(&mode);
    device.reply({0x3F, 0x02, 0x3B, 0x00});
    exchange({0x15}, 1);  // MASS_ERASE
    ASSERT_EQ(device.received().size(), 1u);
    EXPECT_EQ(device.received()[0], (Bytes{0x3F, 0x01, 0x15}));  // unpadded
    EXPECT_EQ(*comm.retPtrTxBuffer(), (Bytes{0x3F, 0x01, 0x15}));
    EXPECT_EQ(comm.retLastRxBufferIdx(), 4u);
    EXPECT_EQ(comm.retBytesRead(), 1u);
    EXPECT_EQ(rxAt(0, 4), (Bytes{0x3F, 0x02, 0x3B, 0x00}));
    EXPECT_EQ(judged().verdict, Verdict::Good);
    const Answer answer = comm.retAnswer();
    EXPECT_EQ(answer.ack, 0xFF);  // no acknowledgement on this link
    EXPECT_EQ(answer.reportId, 0x3F);
    EXPECT_TRUE(answer.whole);
    EXPECT_EQ(answer.code, 0x3B);
    EXPECT_EQ(answer.data, Bytes{0x00});
    EXPECT_EQ(answer.fault, "");
}

// The one call over USB: the report goes out, `meanwhile` runs, the answer of the data bytes
// asked for comes back with what was sent and read; the acknowledgement alone reads nothing.
TEST_F(UsbCommTest, OneExchangeSendsWaitsAndHandsBackTheAnswer) {
    comm.init(&mode);
    for (int round = 0; round < 2; ++round) {  // each starts at the buffer's start
        SCOPED_TRACE(round);
        bool ranMeanwhile = false;
        device.reply({0x3F, 0x03, 0x3A, 0x12, static_cast<uint8_t>(0x34 + round)});
        const Answer answer =
            comm.exchange({0x16, 0x00, 0x44, 0x00, 0x10, 0x00}, Expected::answer(2),
                          [&] { ranMeanwhile = true; });
        EXPECT_TRUE(ranMeanwhile);
        EXPECT_EQ(answer.sent, (Bytes{0x3F, 0x06, 0x16, 0x00, 0x44, 0x00, 0x10, 0x00}));
        EXPECT_EQ(answer.received,
                  (Bytes{0x3F, 0x03, 0x3A, 0x12, static_cast<uint8_t>(0x34 + round)}));
        EXPECT_TRUE(answer.whole);
        EXPECT_EQ(answer.data, (Bytes{0x12, static_cast<uint8_t>(0x34 + round)}));
        EXPECT_EQ(answer.written, 2u);
        EXPECT_EQ(answer.read, 2u);
    }
    for (const Expected& quiet : {Expected::acknowledgement(), Expected::nothing()}) {
        device.reply({});
        const Answer answer = comm.exchange({0x17, 0x00, 0x44, 0x00}, quiet, {});
        EXPECT_EQ(answer.sent, (Bytes{0x3F, 0x04, 0x17, 0x00, 0x44, 0x00}));
        EXPECT_TRUE(answer.received.empty());
        EXPECT_FALSE(answer.whole);
        EXPECT_EQ(answer.fault, "");  // nothing was asked for, so nothing failed
    }
    // The device takes the last reports on its own thread.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (device.received().size() < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(device.received().size(), 4u);
}

TEST_F(UsbCommTest, ChunksLandBehindEachOther) {
    comm.init(&mode);
    for (uint8_t chunk = 0; chunk < 3; ++chunk) {
        // The length byte counts the code and the data, 1 + 32 = 33. With the id and the length
        // byte itself the report is 35 bytes.
        Bytes answer{0x3F, 33, 0x3A};  // id, length, data answer
        answer.resize(3 + 32, static_cast<uint8_t>(0xA0 + chunk));
        device.reply(answer);
        // The second packet byte moves with the chunk: 0x00, 0x20, 0x40.
        exchange({0x18, static_cast<uint8_t>(32 * chunk), 0x44, 0x00, 0x20, 0x00},
                 32);  // TX_DATA_BLOCK
        SCOPED_TRACE(chunk);
        const Answer got = comm.retAnswer();  // this chunk's, from where it was stored
        EXPECT_TRUE(got.whole);
        EXPECT_EQ(got.code, 0x3A);
        EXPECT_EQ(got.data, Bytes(32, static_cast<uint8_t>(0xA0 + chunk)));
    }
    // There is no resetIdxAcc between the chunks, so both counters add up: 3 * 35 = 105 bytes
    // stored and 3 * 32 = 96 data bytes.
    EXPECT_EQ(comm.retLastRxBufferIdx(), 105u);
    EXPECT_EQ(comm.retBytesRead(), 96u);
    for (size_t chunk = 0; chunk < 3; ++chunk) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(rxAt(35 * chunk, 4), (Bytes{0x3F, 33, 0x3A, static_cast<uint8_t>(0xA0 + chunk)}));
    }
    EXPECT_EQ(device.received()[2], (Bytes{0x3F, 0x06, 0x18, 0x40, 0x44, 0x00, 0x20, 0x00}));
}

TEST_F(UsbCommTest, NoAnswerAskedReadsNothingAndStaleReportsAreDropped) {
    comm.init(&mode);
    // This entry is used up by the SET_PC report, so the answer queued later is paired with the
    // version command.
    device.reply({});  // SET_PC: the device says nothing
    exchange({0x17, 0x00, 0x44, 0x00}, 0);
    device.unprompted({0x3F, 0x02, 0x3B, 0x07});  // stray report, waiting before the next write
    // Several poll slices long, so the stray report is already waiting at the host when the next
    // calls run.
    std::this_thread::sleep_for(100ms);
    // Asking for zero bytes must leave the waiting report out of the buffer; the counters and the
    // first four bytes stay zero.
    comm.receiveBuffer(0);
    EXPECT_FALSE(comm.retAnswer().whole);
    EXPECT_EQ(comm.retAnswer().fault, "");  // nothing was asked for, so nothing failed
    EXPECT_EQ(comm.retLastRxBufferIdx(), 0u);
    EXPECT_EQ(comm.retBytesRead(), 0u);
    EXPECT_EQ(rxAt(0, 4), (Bytes{0, 0, 0, 0}));
    device.reply({0x3F, 0x05, 0x3A, 0x00, 0x05, 0x08, 0x0A});
    exchange({0x19}, 4);  // TX_BSL_VERSION gets its own answer, not the stray one
    // Had the stray report been taken, its 0x02, 0x3B and 0x07 would stand here. The proper answer
    // has length 5, the code plus four data bytes, and so stores 7 bytes.
    EXPECT_EQ(rxAt(0, 7), (Bytes{0x3F, 0x05, 0x3A, 0x00, 0x05, 0x08, 0x0A}));
    EXPECT_EQ(comm.retLastRxBufferIdx(), 7u);
}

TEST_F(UsbCommTest, StandInFailuresEndTheRunWithTheirMessages) {
    struct Case {
        const char* fault;  // TRELVO_HIDSIM_FAULT
        bool socket;        // TRELVO_HIDSIM_SOCKET set
        const char* message;
    } cases[] = {
        {"init", true, "HID init failed"},
        {"open", true, "Unable to open the HID device"},
        {"", false, "Unable to open the HID device"},
        {"write", true, "[ERROR_MESSAGE]Data is not completely transmitted!"},
        {"read", true, "[ERROR_MESSAGE]Data is not completely received!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        setenv("TRELVO_HIDSIM_FAULT", c.fault, 1);
        if (!c.socket) unsetenv("TRELVO_HIDSIM_SOCKET");
        UsbComm usb(&mode);
        try {
            usb.init(&mode);
            device.reply({0x3F, 0x02, 0x3B, 0x00});
            Bytes packet{0x15};
            usb.transmitBuffer(&packet);
            usb.receiveBuffer(1);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        usb.close();
        setenv("TRELVO_HIDSIM_SOCKET", device.path.c_str(), 1);
    }
}

TEST_F(UsbCommTest, TimeOutsAreFailedExchangesAndLateReportsAreNotTakenForAnswers) {
    comm.init(&mode);
    setenv("TRELVO_HIDSIM_FAULT", "timeout", 1);
    device.reply({0x3F, 0x02, 0x3B, 0x00});
    exchange({0x15}, 1);
    EXPECT_EQ(comm.retLastRxBufferIdx(), 0u);
    EXPECT_EQ(comm.retBytesRead(), 0u);
    EXPECT_FALSE(comm.retAnswer().whole);
    EXPECT_EQ(comm.retAnswer().fault, UsbComm::NO_ANSWER);
    // The fresh buffer's first byte is no report id; the time-out is what is said.
    const AnswerJudgement timedOut = judged();
    EXPECT_EQ(timedOut.verdict, Verdict::StatusError);
    EXPECT_EQ(timedOut.ackMessage, "");
    EXPECT_EQ(timedOut.statusMessage, UsbComm::NO_ANSWER);
    unsetenv("TRELVO_HIDSIM_FAULT");

    // The target stalls 2500 ms before answering: missed, then dropped before the next exchange.
    device.reply({0x3F, 0x02, 0x3B, 0x05}, 2500ms);
    exchange({0x15}, 1);
    EXPECT_EQ(judged().verdict, Verdict::StatusError);
    device.reply({0x3F, 0x02, 0x3B, 0x00});
    exchange({0x15}, 1);
    EXPECT_EQ(judged().verdict, Verdict::Good) << judged().statusMessage;
    EXPECT_EQ(rxAt(0, 4), (Bytes{0x3F, 0x02, 0x3B, 0x00}));
}

TEST_F(UsbCommTest, ReportsThatAreNotTheAnswerAskedForAreFailedExchanges) {
    struct Case {
        const char* name;
        Bytes report;  // what the device sends
        int expected;  // data bytes asked for
    } cases[] = {
        {"length says more than came", {0x3F, 0x05, 0x3A, 0x01}, 4},
        {"data answer shorter than asked", {0x3F, 0x03, 0x3A, 0x01, 0x02}, 4},
        {"message answer with two status bytes", {0x3F, 0x03, 0x3B, 0x00, 0x00}, 1},
        {"head alone", {0x3F, 0x01}, 1},
    };
    comm.init(&mode);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        comm.resetIdxAcc();
        device.reply(c.report);
        exchange({0x15}, c.expected);
        EXPECT_EQ(comm.retLastRxBufferIdx(), 0u);
        EXPECT_EQ(comm.retBytesRead(), 0u);
        const Answer answer = comm.retAnswer();
        EXPECT_FALSE(answer.whole);
        EXPECT_EQ(answer.fault, UsbComm::BAD_REPORT);
        EXPECT_EQ(judged().statusMessage, UsbComm::BAD_REPORT);
    }
}

// A device sends every report at its full size; the read returns as many bytes as it asks for.
Bytes padded(Bytes report) {
    // The zeros fill the report up to REPORT_MAX, so its size no longer tells where the answer
    // ends; the length byte has to.
    report.resize(sim::UsbReport::REPORT_MAX, 0x00);
    return report;
}

TEST_F(UsbCommTest, PaddedReportsAreJudgedByTheirLengthByte) {
    const Bytes locked{0x3F, 0x02, 0x3B, 0x04};
    struct Case {
        const char* name;
        Bytes packet;
        int expected;            // data bytes asked for
        Bytes report;            // what the device sends, before padding
        bool whole;              // the answer counts as received
        const char* statusText;  // what the decoder then says
    } cases[] = {
        {"locked CRC_CHECK",
         {0x16, 0x00, 0x44, 0x00, 0x00, 0x01},
         2,
         locked,
         true,
         "[ERROR_MESSAGE]BSL is locked!"},
        {"locked TX_DATA_BLOCK",
         {0x18, 0x00, 0x44, 0x00, 0x20, 0x00},
         32,
         locked,
         true,
         "[ERROR_MESSAGE]BSL is locked!"},
        {"locked TX_BSL_VERSION", {0x19}, 4, locked, true, "[ERROR_MESSAGE]BSL is locked!"},
        {"version", {0x19}, 4, {0x3F, 0x05, 0x3A, 0x00, 0x05, 0x08, 0x0A}, true, ""},
        {"status", {0x15}, 1, {0x3F, 0x02, 0x3B, 0x00}, true, ""},
        // The length byte announces more than the read could hold.
        {"length beyond the read",
         {0x19},
         4,
         {0x3F, 0x09, 0x3A, 0x00, 0x05, 0x08, 0x0A},
         false,
         UsbComm::BAD_REPORT},
        {"data answer shorter than asked",
         {0x19},
         4,
         {0x3F, 0x03, 0x3A, 0x00, 0x05},
         false,
         UsbComm::BAD_REPORT},
        {"length zero", {0x15}, 1, {0x3F, 0x00, 0x3B, 0x00}, false, UsbComm::BAD_REPORT},
    };
    comm.init(&mode);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        comm.resetIdxAcc();
        device.reply(padded(c.report));
        exchange(c.packet, c.expected);
        const Answer answer = comm.retAnswer();
        EXPECT_EQ(answer.whole, c.whole);
        EXPECT_EQ(comm.retLastRxBufferIdx(), c.whole ? c.expected + 3u : 0u);
        const AnswerJudgement judgement = judged();
        EXPECT_EQ(judgement.ackMessage, "");
        EXPECT_EQ(judgement.statusMessage, c.statusText);
        EXPECT_EQ(judgement.verdict, *c.statusText ? Verdict::StatusError : Verdict::Good);
    }
}

// buildReport is called without an object, so this test needs neither the device nor the fixture.
TEST(UsbCommReport, APacketLongerThanTheLengthByteCanSayIsRefused) {
    const std::vector<uint8_t> longest(255, 0x5A);
    const std::vector<uint8_t> report = UsbComm::buildReport(longest);
    // 255 packet bytes plus id and length make 257. The assertion stops the test before report[1]
    // is read from a vector of the wrong size.
    ASSERT_EQ(report.size(), 257u);
    EXPECT_EQ(report[1], 0xFF);
    try {
        // A length of 256 does not fit in the single length byte; cut to eight bits it would read
        // as 0, hence the exception.
        UsbComm::buildReport(std::vector<uint8_t>(256, 0x5A));
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "[ERROR_MESSAGE]A packet of 256 bytes does not fit in one USB report!");
    }
}

TEST_F(UsbCommTest, ChangeBaudRateIsRefused) {
    // Called without init: the refusal depends neither on an open device nor on the rate, not even
    // for 0.
    for (uint32_t rate : {9600u, 115200u, 0u}) {
        SCOPED_TRACE(rate);
        try {
            comm.changeBaudRate(rate);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(
                error.what(),
                "[ERROR_MESSAGE]Change Baud Rate is not applicable for USB communication!");
        }
    }
}

}  // namespace
