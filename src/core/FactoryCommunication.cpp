#include "core/FactoryCommunication.h"

#include <stdexcept>

#include "comm/UartComm.h"
#include "comm/UsbComm.h"

std::unique_ptr<CommInterface> FactoryCommunication::set(ModeParams* mode, Util* /*util*/) const {
    switch (mode->protocol) {
        case Protocol::Uart:
        case Protocol::I2c:
        case Protocol::Spi:
            // I2C and SPI targets are reached through the same serial device and frame.
            return std::make_unique<UartComm>(mode);
        case Protocol::Usb:
            return std::make_unique<UsbComm>(mode);
    }
    throw std::runtime_error("[ERROR_MESSAGE]Unknown communication protocol!");
}

AnswerLayout FactoryCommunication::layoutOf(Protocol protocol) {
    return protocol == Protocol::Usb ? UsbComm::layout() : UartComm::layout();
}
