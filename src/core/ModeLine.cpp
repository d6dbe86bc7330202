#include "core/ModeLine.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "util/DetailedError.h"
#include "util/Util.h"

namespace {

struct RateRule {
    const char* name;
    const char* fallbackText;
};

RateRule rateRule(Protocol protocol) {
    switch (protocol) {
        case Protocol::I2c:
            return {"I2C clock", "100kHz"};
        case Protocol::Spi:
            return {"SPI clock", "125kHz"};
        default:
            return {"UART rate", "9600baud"};
    }
}

std::string joined(const std::vector<uint32_t>& values) {
    std::string text;
    for (uint32_t value : values) text += (text.empty() ? "" : ", ") + std::to_string(value);
    return text;
}

}  // namespace

ModeLine::ModeLine(const std::vector<std::string>& tokens, Util& util) : util(util) {
    for (const std::string& token : tokens) {
        bool named = false;
        if (const std::optional<Family> family = util.familyOf(token)) {
            named = true;
            // CRYPTO is also the crypto family's word; it names the family only when no
            // other family word is given, otherwise it is the crypto option alone.
            if (*family == Family::Crypto) {
                cryptoWordSeen = true;
            } else {
                read.family = *family;
                familySeen = true;
            }
        }
        if (const std::optional<Protocol> protocol = util.protocolOf(token)) {
            named = true;
            read.protocol = *protocol;
            protocolSeen = true;
        }
        if (util.checkExistence(token, "/dev/tty", 8)) {
            named = true;
            read.comPort = token;
            portSeen = true;
        }
        const auto leadingNumber = static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 10));
        if (util.checkExistence(token, util.ptrUartBaudRateVector())) {
            rateValue = leadingNumber;
            uartSeen = true;
        }
        if (util.checkExistence(token, util.ptrI2cBaudRateVector())) {
            rateValue = leadingNumber;
            i2cSeen = true;
        }
        if (util.checkExistence(token, util.ptrSpiBaudRateVector())) {
            rateValue = leadingNumber;
            spiSeen = true;
        }
        if (util.compareString(token, "CRYPTO")) read.crypto = true;
        if (util.compareString(token, "PARITY")) read.parity = true;
        // A token that begins with a digit and names nothing else was meant for a rate.
        if (!named && !token.empty() && std::isdigit(static_cast<unsigned char>(token[0]))) {
            lastRateToken = token;
        }
    }
    if (!familySeen && cryptoWordSeen) {
        read.family = Family::Crypto;
        familySeen = true;
    }
}

ModeParams ModeLine::settle(ModeParams mode, const std::string& deviceOverride,
                            const std::function<void(const std::string&)>& note,
                            const std::function<void(const std::string&)>& announce) const {
    mode.crypto = read.crypto;
    mode.parity = read.parity;
    if (!familySeen) {
        throw DetailedError("\tFamily of the target device is not identified!",
                            familyWordsDetail());
    }
    mode.family = read.family;
    if (protocolSeen) {
        mode.protocol = read.protocol;
    } else {
        if (note) note("\tProtocol is set to the default: UART");
        mode.protocol = Protocol::Uart;
    }
    if (portSeen) mode.comPort = read.comPort;
    mode.family = util.generalizeFamily(mode.family);
    if (!util.combinationFamilyProtocol(mode.family, mode.protocol)) {
        throw std::runtime_error(
            "\tThe communication protocol chosen is not available for the chosen Family!");
    }
    if (mode.crypto) {
        if (mode.family == Family::Fram || mode.family == Family::Crypto) {
            mode.family = Family::Crypto;
        } else {
            throw std::runtime_error(
                "[ERROR_MESSAGE]CryptoBSL is not applicable except for FRAM devices!");
        }
    }
    std::vector<std::string> rateNotes;
    mode.baudRate =
        util.checkBaudRate(mode.protocol, rateValue, uartSeen, i2cSeen, spiSeen, rateNotes);
    if (announce) {
        for (const std::string& line : rateNotes) announce(line);
    }
    bool port = portSeen;
    if (!deviceOverride.empty()) {
        if (mode.protocol == Protocol::Usb) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]TRELVO_DEVICE names a serial device; a MODE line for USB cannot "
                "be sent to it!");
        }
        // Any name of the device will do (a station names its slots by /dev/serial/by-path/...),
        // but not a file or folder; a missing one is left to the port's own "open" error.
        struct stat info {};
        if (::stat(deviceOverride.c_str(), &info) == 0 && !S_ISCHR(info.st_mode)) {
            throw std::runtime_error("[ERROR_MESSAGE]TRELVO_DEVICE names no character device: " +
                                     deviceOverride);
        }
        mode.comPort = deviceOverride;
        port = true;
    }
    if (!port && mode.protocol != Protocol::Usb) {
        throw DetailedError("\tPlease define the COM PORT!", comPortDetail());
    }
    return mode;
}

bool ModeLine::rateSeen(Protocol protocol) const {
    switch (protocol) {
        case Protocol::Uart:
            return uartSeen;
        case Protocol::I2c:
            return i2cSeen;
        case Protocol::Spi:
            return spiSeen;
        case Protocol::Usb:
            break;
    }
    return true;  // USB takes no rate: none is refused
}

std::string ModeLine::refusedRate(Protocol protocol) const {
    return rateSeen(protocol) ? std::string() : lastRateToken;
}

std::string ModeLine::refusedRateWarning(Protocol protocol) const {
    const RateRule rule = rateRule(protocol);
    const std::vector<uint32_t>* taken = protocol == Protocol::I2c ? util.ptrI2cBaudRateVector()
                                         : protocol == Protocol::Spi
                                             ? util.ptrSpiBaudRateVector()
                                             : util.ptrUartBaudRateVector();
    return std::string("Warning: ") + refusedRate(protocol) + " is not a " + rule.name + " (" +
           joined(*taken) + "); the line runs at the default " + rule.fallbackText + ".";
}

std::string ModeLine::refusedRateError(Protocol protocol) const {
    const RateRule rule = rateRule(protocol);
    return "[ERROR_MESSAGE]MODE: " + refusedRate(protocol) + " is not a " + rule.name +
           "; the line would run at the default " + rule.fallbackText + "!";
}

std::vector<std::string> ModeLine::familyWordsDetail() const {
    std::string words;
    for (const std::string& word : *util.ptrFamilyVector()) {
        words += (words.empty() ? "" : ", ") + word;
    }
    return {"The family is one of the words " + words + "."};
}

std::vector<std::string> ModeLine::comPortDetail() {
    return {"The MODE line takes the serial device by a /dev/tty... name, such as /dev/ttyUSB0;"
            " give any other name of it (/dev/serial/by-id/...) as TRELVO_DEVICE=PATH."};
}
