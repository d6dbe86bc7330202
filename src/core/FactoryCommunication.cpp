#include "core/FactoryCommunication.h"

#include <stdexcept>

#include "comm/UartComm.h"

std::unique_ptr<CommInterface> FactoryCommunication::set(ModeParams* mode, Util* util) const {
    switch (mode->protocol) {
        case Protocol::Uart:
        case Protocol::I2c:
        case Protocol::Spi:
            // I2C and SPI targets are reached through the same serial device and frame.
            return std::make_unique<UartComm>(mode, util);
        case Protocol::Usb:
            break;
    }
    throw std::runtime_error("[ERROR_MESSAGE]USB HID transport is not available in this build!");
}

AnswerLayout FactoryCommunication::layoutOf(Protocol) {
    return UartComm::layout();  // the only transport so far
}
