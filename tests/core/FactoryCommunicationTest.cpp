// Which transport each protocol gets.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "comm/UartComm.h"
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
        EXPECT_NE(dynamic_cast<UartComm*>(comm.get()), nullptr);
        EXPECT_EQ(comm->retPtrRxBuffer()->size(), UartComm::RX_BUFFER_SIZE);
    }
}

TEST(FactoryCommunication, UsbIsRefusedInThisBuild) {
    Util util;
    ModeParams mode;
    mode.protocol = Protocol::Usb;
    try {
        FactoryCommunication().set(&mode, &util);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "[ERROR_MESSAGE]USB HID transport is not available in this build!");
    }
}

}  // namespace
