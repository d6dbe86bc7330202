// Opening the serial transport: device errors, the serial settings asked for, the
// line rates in order and the 32-bit start-up probe, over a real pseudo-terminal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/PtyTarget.h"
#include "comm/SeamUartComm.h"
#include "util/Util.h"

using pty_target::PeerThread;
using pty_target::PtyPair;
using Bytes = std::vector<uint8_t>;

namespace {

// Compared whole, so a change to any character of the thrown text fails the give-up test.
const std::string PROBE_FAILED =
    "[ERROR_MESSAGE]Initialization of BSL T32 failed! Exit the scripter!";

// Each test gets its own pseudo-terminal and a 16-bit UART mode at 9600 on its slave side. A test
// adjusts mode first and builds its transport afterwards, and what reaches the line is then
// observed through pty.
class UartCommInit : public ::testing::Test {
protected:
    UartCommInit() {
        mode.family = Family::Flash;
        mode.protocol = Protocol::Uart;
        mode.baudRate = 9600;
        mode.comPort = pty.slavePath();
    }

    PtyPair pty;
    Util util;
    ModeParams mode;
};

TEST_F(UartCommInit, DeviceThatCannotBeOpenedGivesOpenError) {
    mode.comPort = "/dev/ttyTRELVO_NO_SUCH_DEVICE";
    UartComm comm(&mode);
    try {
        comm.init(&mode);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The system's text first, then the device it could not open.
        EXPECT_THAT(error.what(), ::testing::StartsWith("open: "));
        EXPECT_THAT(error.what(), ::testing::EndsWith(": /dev/ttyTRELVO_NO_SUCH_DEVICE"));
    }
    comm.receiveBuffer(1);  // still closed: returns at once
    EXPECT_EQ(comm.retAck(), 0xFF);
}

TEST_F(UartCommInit, ParityIsAskedForOnlyWhenSet) {
    for (bool parity : {false, true}) {
        SCOPED_TRACE(parity);
        mode.parity = parity;
        SeamUartComm comm(&mode);
        comm.init(&mode);
        EXPECT_EQ(comm.retEvenParityRequested(), parity);
    }
}

TEST_F(UartCommInit, RatesAreSetInOrderWithSettlingPauses) {
    struct Case {
        const char* name;
        Family family;
        Protocol protocol;
        uint32_t baudRate;
        std::vector<uint32_t> ratesAtPauses;  // the line rate while each pause runs
    };
    const std::vector<Case> cases{
        {"16-bit UART", Family::Flash, Protocol::Uart, 9600, {9601, 9600}},
        {"G871x UART", Family::G871x, Protocol::Uart, 115200, {115201, 115200}},
        {"16-bit I2C clock", Family::Fram, Protocol::I2c, 100000, {100001, 100000}},
        {"32-bit I2C: no probe", Family::R7xx, Protocol::I2c, 400000, {400000, 400000}},
        {"32-bit SPI: no probe", Family::R7xx, Protocol::Spi, 500000, {500000, 500000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode.family = c.family;
        mode.protocol = c.protocol;
        mode.baudRate = c.baudRate;
        SeamUartComm comm(&mode);
        std::vector<uint32_t> rates;
        comm.onPause = [&](size_t) { rates.push_back(pty.hostRate()); };
        comm.init(&mode);
        EXPECT_EQ(rates, c.ratesAtPauses);
        EXPECT_EQ(comm.pauses, std::vector<uint32_t>(2, ModeParams::DEFAULT_SETTLE_MS));
        EXPECT_TRUE(pty.read(1, 50).empty());  // nothing sent on the line
    }
}

TEST_F(UartCommInit, SettlingPausesTakeTheConnectionsValue) {
    for (const uint32_t settle : {0u, 25u, 5000u}) {
        SCOPED_TRACE(settle);
        mode.settleMs = settle;
        SeamUartComm comm(&mode);
        std::vector<uint32_t> rates;
        comm.onPause = [&](size_t) { rates.push_back(pty.hostRate()); };
        comm.init(&mode);
        EXPECT_EQ(comm.pauses, std::vector<uint32_t>(2, settle));
        EXPECT_EQ(rates, (std::vector<uint32_t>{9601, 9600}));
        // A change of rate that the target was told of keeps its own pause.
        comm.pauses.clear();
        comm.changeBaudRate(19200);
        EXPECT_EQ(comm.pauses, std::vector<uint32_t>{UartComm::RATE_SETTLE_MS});
    }
}

// The production init with its real pauses: the line is watched from the master.
TEST_F(UartCommInit, SixteenBitInitGoesThroughRatePlusOne) {
    const uint32_t before = pty.hostRate();
    ASSERT_NE(before, 9601u);
    std::vector<uint32_t> rates{before};
    Bytes sent;
    PeerThread peer([&](const std::atomic<bool>& stop) {
        while (!stop) {
            const uint32_t rate = pty.hostRate();
            if (rates.back() != rate) {
                rates.push_back(rate);
            }
            const Bytes got = pty.read(1, 2);
            sent.insert(sent.end(), got.begin(), got.end());
        }
    });
    UartComm comm(&mode);
    comm.init(&mode);
    peer.join();
    EXPECT_EQ(rates, (std::vector<uint32_t>{before, 9601, 9600}));
    EXPECT_TRUE(sent.empty());
}

TEST_F(UartCommInit, ThirtyTwoBitInitProbesUntilAccepted) {
    mode.family = Family::R7xx;
    const uint32_t before = pty.hostRate();
    ASSERT_NE(before, 9600u);
    std::vector<uint32_t> rates{before};
    Bytes probes;
    std::vector<uint32_t> ratesAtProbes;
    PeerThread peer([&](const std::atomic<bool>& stop) {
        while (!stop) {
            const uint32_t rate = pty.hostRate();
            if (rates.back() != rate) {
                rates.push_back(rate);
            }
            const Bytes got = pty.read(1, 2);
            if (!got.empty()) {
                probes.push_back(got[0]);
                ratesAtProbes.push_back(pty.hostRate());
                // The first probe is refused, so the transport has to try again.
                pty.write({static_cast<uint8_t>(probes.size() == 1 ? 0x55 : 0x00)});
            }
        }
    });
    UartComm comm(&mode);
    std::string out;
    try {
        out = comm.init(&mode);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    peer.join();
    EXPECT_EQ(rates, (std::vector<uint32_t>{before, 9600}));
    EXPECT_EQ(probes, (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(ratesAtProbes, (std::vector<uint32_t>{9600, 9600}));
    EXPECT_EQ(out, "Initialization of BSL T32 succeed!");
    EXPECT_EQ(comm.retAck(), 0x00);
}

// Ten time-outs in a row: about ten seconds, the one slow probe case.
TEST_F(UartCommInit, ThirtyTwoBitProbeGivesUpAfterTenAttempts) {
    mode.family = Family::R7xx;
    Bytes probes;
    PeerThread peer([&](const std::atomic<bool>& stop) {
        while (!stop) {
            const Bytes got = pty.read(1, 10);
            probes.insert(probes.end(), got.begin(), got.end());
        }
    });
    SeamUartComm comm(&mode);
    try {
        comm.init(&mode);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), PROBE_FAILED);
    }
    peer.join();
    EXPECT_EQ(probes, Bytes(10, 0xFF));
}

TEST_F(UartCommInit, ThirtyTwoBitProbeThatCannotBeWrittenEndsTheRun) {
    mode.family = Family::R7xx;
    SeamUartComm comm(&mode);
    comm.onPause = [&](size_t pause) {
        if (pause == 2) {
            pty.closeMaster();  // hang up just before the probe
        }
    };
    try {
        comm.init(&mode);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Error from writing occurs...");
    }
}

TEST_F(UartCommInit, InitAgainReopensThePort) {
    SeamUartComm comm(&mode);
    comm.init(&mode);
    comm.init(&mode);
    Bytes packet{0x15};
    comm.transmitBuffer(&packet);
    EXPECT_EQ(pty.readFrame(), (Bytes{0x80, 0x01, 0x00, 0x15, 0x64, 0xA3}));
}

}  // namespace
