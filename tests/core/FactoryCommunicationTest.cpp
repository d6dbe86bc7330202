// Which transport each protocol gets.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "comm/UartComm.h"
#include "comm/UsbComm.h"
#include "core/FactoryCommunication.h"
#include "util/Util.h"

namespace {

TEST(FactoryCommunication, SerialProtocolsShareTheUartTransport) {
    Util util;
    for (Protocol protocol : {Protocol::Uart, Protocol::I2c, Protocol::Spi}) {
        SCOPED_TRACE(static_cast<int>(protocol));
        ModeParams mode;
        mode.protocol = protocol;
        const auto comm = FactoryCommunication().set(&mode, &util);
        ASSERT_NE(comm, nullptr);
        auto* uart = dynamic_cast<UartComm*>(comm.get());
        ASSERT_NE(uart, nullptr);
        EXPECT_EQ(uart->retPtrRxBuffer()->size(), UartComm::RX_BUFFER_SIZE);
    }
}

// The layout is needed before a transport exists, so the static layoutOf and the created object
// must agree; otherwise answers would be read at wrong offsets.
TEST(FactoryCommunication, UsbGetsTheHidTransportWithItsOwnLayout) {
    Util util;
    ModeParams mode;
    mode.protocol = Protocol::Usb;
    const auto comm = FactoryCommunication().set(&mode, &util);
    // A null comm also fails here, since a dynamic_cast of a null pointer gives null.
    ASSERT_NE(dynamic_cast<UsbComm*>(comm.get()), nullptr);
    // What MODE hands the stream before the transport exists is what the transport states.
    const AnswerLayout before = FactoryCommunication::layoutOf(Protocol::Usb);
    const AnswerLayout after = comm->retAnswerLayout();
    EXPECT_EQ(before.dataPerPacket, 32);
    EXPECT_EQ(before.dataOffset(), 3);
    EXPECT_EQ(before.checksumBytes, 0);
    EXPECT_EQ(after.dataPerPacket, before.dataPerPacket);
    EXPECT_EQ(after.codeOffset, before.codeOffset);
    EXPECT_FALSE(after.acknowledged);
    // Spi represents the serial side, and no transport is created to ask for its layout.
    const AnswerLayout serial = FactoryCommunication::layoutOf(Protocol::Spi);
    EXPECT_EQ(serial.dataPerPacket, 256);
    EXPECT_EQ(serial.dataOffset(), 4);
    EXPECT_EQ(serial.checksumBytes, 2);
}

}  // namespace
