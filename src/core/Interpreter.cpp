#include "core/Interpreter.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "stream/ScripterStream.h"
#include "target/BslResponseHandler.h"
#include "util/Util.h"

namespace {

constexpr uint16_t SERIAL_DATA_PER_PACKET = 256;
constexpr uint16_t SERIAL_HEADER = 4;  // 0x80, two length bytes, response code
constexpr uint16_t SERIAL_CHECKSUM = 2;
constexpr uint16_t USB_DATA_PER_PACKET = 32;
constexpr uint16_t USB_HEADER = 3;  // report id, length, response code
constexpr uint16_t USB_CHECKSUM = 0;
constexpr uint16_t SEGMENT_SIZE_32BIT = 4096;
constexpr uint16_t SEGMENT_SIZE_16BIT = 512;
constexpr uint16_t FAST_HEX_DATA_PER_PACKET = 32;
constexpr uint16_t FAST_TXT_DATA_PER_PACKET = 48;
constexpr uint32_t MAX_READ_LENGTH = 0xFFFF;
constexpr uint32_t SERIAL_FRAME_HEAD = 3;  // bytes in front of the packet in a UART frame
constexpr uint32_t USB_REPORT_HEAD = 2;    // bytes in front of the packet in a HID report

}  // namespace

Interpreter::Interpreter(int argc, char** argv, Util* util, ScripterStream* stream)
    : util(util), stream(stream) {
    // Without an argument the stream asks for the script's name.
    scriptPath = stream->startScripter(argc > 1 ? argv[1] : nullptr);
    if (stream->retCliMode()) {
        mainControllerCli(argc, argv);
    } else {
        mainControllerScript();
    }
}

Interpreter::~Interpreter() {
    comm.reset();
    target.reset();
}

bool Interpreter::mainControllerCli(int, char**) {
    throw std::runtime_error(
        "[ERROR_MESSAGE]Command-line mode is not available in this build; run a script whose "
        "name ends in .txt!");
}

std::string Interpreter::echoText(const std::string& line) const {
    // The words of a factory reset are a password: never echo them.
    const auto words = util->getTokens(line);
    if (words.size() < 2 || util->isUnexecutedLine(line) ||
        !util->compareString(words[0], util->commandWord(Command::FACTORY_RESET))) {
        return line;
    }
    std::string masked = words[0];
    for (size_t i = 1; i < words.size(); ++i) masked += " ********";
    return masked;
}

void Interpreter::mainControllerScript() {
    while (stream->getLine()) {
        const std::string line = stream->retStringCommand();
        stream->writeLogFile(echoText(line), false);
        if (util->isUnexecutedLine(line)) continue;
        if (util->getTokens(line).empty()) continue;  // only separators, e.g. a lone "\r"

        matchCommand(line);
        // Saturates instead of wrapping, so a very long script never looks like a new start.
        if (commandCount < 2) ++commandCount;

        if (commandCount == 1) {
            if (currentCommand.command == Command::LOG) {
                logEnabled = true;
                commandCount = 0;
                stream->initLogTxtFile(logEnabled, scriptPath);
                continue;
            }
            if (currentCommand.command == Command::MODE) {
                openConnection();
                continue;
            }
            throw std::runtime_error(
                "Please configure the MODE command before starting the other commands!");
        }
        if (currentCommand.command == Command::MODE) {
            comm->close();
            openConnection();
            continue;
        }
        executeCommand(currentCommand);
    }
    stream->closeScriptFile();
    if (comm) comm->close();
}

void Interpreter::openConnection() {
    interpretMode(&currentCommand.params);
    callFactory();
    comm->init(&modeParams);
}

void Interpreter::matchCommand(const std::string& line) {
    tokens = util->getTokens(line);
    if (tokens.size() > MAX_TOKENS_PER_LINE) {
        throw std::runtime_error("[ERROR_MESSAGE]A script line holds more than 255 tokens!");
    }
    if (tokens.empty() || !util->checkExistence(tokens[0], util->ptrCommandsVector())) {
        throw std::runtime_error("Command is invalid!");
    }
    currentCommand.command = static_cast<Command>(util->retNumToEnum());
    currentCommand.params.assign(tokens.begin() + 1, tokens.end());
}

void Interpreter::interpretMode(std::vector<std::string>* modeTokens) {
    modeParams.crypto = false;
    modeParams.parity = false;
    bool familySeen = false, cryptoWordSeen = false, protocolSeen = false, portSeen = false;
    bool uartSeen = false, i2cSeen = false, spiSeen = false;
    uint32_t rateValue = 0;
    const auto cryptoIndex = static_cast<uint8_t>(Family::Crypto);

    for (const std::string& token : *modeTokens) {
        if (util->checkExistence(token, util->ptrFamilyVector())) {
            // CRYPTO is also the crypto family's word; it names the family only when no
            // other family word is given, otherwise it is the crypto option alone.
            if (util->retNumToEnum() == cryptoIndex) {
                cryptoWordSeen = true;
            } else {
                modeParams.family = static_cast<Family>(util->retNumToEnum());
                familySeen = true;
            }
        }
        if (util->checkExistence(token, util->ptrProtocolVector())) {
            modeParams.protocol = static_cast<Protocol>(util->retNumToEnum());
            protocolSeen = true;
        }
        if (util->checkExistence(token, "/dev/tty", 8)) {
            modeParams.comPort = token;
            portSeen = true;
        }
        const auto leadingNumber = static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 10));
        if (util->checkExistence(token, util->ptrUartBaudRateVector())) {
            rateValue = leadingNumber;
            uartSeen = true;
        }
        if (util->checkExistence(token, util->ptrI2cBaudRateVector())) {
            rateValue = leadingNumber;
            i2cSeen = true;
        }
        if (util->checkExistence(token, util->ptrSpiBaudRateVector())) {
            rateValue = leadingNumber;
            spiSeen = true;
        }
        if (util->compareString(token, "CRYPTO")) modeParams.crypto = true;
        if (util->compareString(token, "PARITY")) modeParams.parity = true;
    }
    if (!familySeen && cryptoWordSeen) {
        modeParams.family = Family::Crypto;
        familySeen = true;
    }

    if (!familySeen) throw std::runtime_error("\tFamily of the target device is not identified!");
    if (!protocolSeen) {
        stream->writeLogFile("\tProtocol is set to the default: UART", false);
        modeParams.protocol = Protocol::Uart;
    }
    modeParams.family = util->generalizeFamily(modeParams.family);
    if (!util->combinationFamilyProtocol(modeParams.family, modeParams.protocol)) {
        throw std::runtime_error(
            "\tThe communication protocol chosen is not available for the chosen Family!");
    }
    if (modeParams.crypto) {
        if (modeParams.family == Family::Fram || modeParams.family == Family::Crypto) {
            modeParams.family = Family::Crypto;
        } else {
            throw std::runtime_error(
                "[ERROR_MESSAGE]CryptoBSL is not applicable except for FRAM devices!");
        }
    }
    modeParams.baudRate =
        util->checkBaudRate(modeParams.protocol, rateValue, uartSeen, i2cSeen, spiSeen);
    if (!portSeen && modeParams.protocol != Protocol::Usb) {
        throw std::runtime_error("\tPlease define the COM PORT!");
    }

    uint16_t passwordLength = 32;
    if (modeParams.family == Family::R7xx) passwordLength = 256;
    else if (modeParams.family == Family::G871x) passwordLength = 16;
    util->initDefaultPassword(passwordLength);

    const uint16_t segmentSize =
        modeParams.family == Family::R7xx ? SEGMENT_SIZE_32BIT : SEGMENT_SIZE_16BIT;
    if (modeParams.protocol == Protocol::Usb) {
        stream->setBufferProperties(USB_DATA_PER_PACKET, USB_HEADER, USB_CHECKSUM, segmentSize);
    } else {
        stream->setBufferProperties(SERIAL_DATA_PER_PACKET, SERIAL_HEADER, SERIAL_CHECKSUM,
                                    segmentSize);
    }
}

void Interpreter::callFactory() {
    target = targetFactory.set(&modeParams, util);
    comm.reset();  // the old port is closed before the new transport exists
    comm = commFactory.set(&modeParams, util);
}

void Interpreter::executeCommand(CommandParams) {
    comm->resetIdxAcc();
    if (util->isPcCommand(currentCommand.command)) {
        executePcCommand();
    } else if (util->isRxCommand(currentCommand.command)) {
        executeRxCommand();
    } else if (util->isTxCommand(currentCommand.command)) {
        executeTxCommand();
    } else {
        executeOtherCommand();
    }
}

void Interpreter::getNumOfResponse() {
    const uint8_t n = target->retNumOfResponse(&currentCommand);
    numOfResponse = n;
    if (modeParams.protocol != Protocol::Usb) {
        if (currentCommand.command == Command::CHANGE_BAUD_RATE) numOfResponse = -1;
        else numOfResponse = n != 0 ? 1 : 0;
    }
}

void Interpreter::getAndTranslateResponse() {
    comm->processResponse(comm->retAck(), comm->retPtrRxBuffer());
    if (currentCommand.command == Command::CHANGE_BAUD_RATE) {
        if (comm->retAck() == 0) {
            stream->writeLogFile("[SUCCESS_MESSAGE]Baud rate change is successful!", true);
        }
        return;
    }
    if (comm->retErrorAck()) {
        stream->writeLogFile(comm->retErrorAckMessage(), true);
    } else if (comm->retErrorStatus()) {
        stream->writeLogFile(comm->retErrorStatusMessage(), true);
    } else {
        const uint8_t start = modeParams.protocol == Protocol::Usb ? 3 : 4;
        stream->writeLogFile(
            comm->translateResponse(&currentCommand, comm->retPtrRxBuffer(), start), true);
    }
}

std::pair<uint32_t, uint32_t> Interpreter::secretRange() const {
    uint32_t firstSecret = 0;  // position in the packet
    switch (currentCommand.command) {
    case Command::RX_PASSWORD:
    case Command::RX_PASSWORD_32:
    case Command::FACTORY_RESET:
        firstSecret = 1;  // everything after the command code
        break;
    case Command::JTAG_PASSWORD:
        firstSecret = 4;  // the data behind code and three address bytes
        break;
    default:
        return {0, 0};
    }
    const auto packetSize = static_cast<uint32_t>(target->retPtrCommandBuffer()->size());
    if (packetSize <= firstSecret) return {0, 0};
    const uint32_t head = modeParams.protocol == Protocol::Usb ? USB_REPORT_HEAD : SERIAL_FRAME_HEAD;
    return {head + firstSecret, packetSize - firstSecret};
}

void Interpreter::trace(uint32_t rxStart, uint32_t rxCount) {
    const auto secret = secretRange();
    stream->showVerbose(comm->retPtrTxBuffer(), comm->retPtrRxBuffer(), rxStart, rxCount, verbose,
                        secret.first, secret.second);
}

void Interpreter::executePcCommand() {
    if (currentCommand.command == Command::VERBOSE) {
        verbose = !verbose;
        stream->writeLogFile(verbose ? "Verbose mode is now on!" : "Verbose mode is now off!", true);
        return;
    }
    const std::string& text = util->retParameter(&currentCommand, 0);
    const uint32_t milliseconds = util->convertNumStringToUlong(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    stream->writeLogFile("Delay " + text + " ms", true);
}

void Interpreter::executeOtherCommand() {
    const bool baudRateChange = currentCommand.command == Command::CHANGE_BAUD_RATE;
    uint32_t newRate = 0;
    if (baudRateChange) {
        newRate = util->convertNumStringToUlong(util->retParameter(&currentCommand, 0));
    }
    getNumOfResponse();
    target->selectCommand(&currentCommand);
    comm->transmitBuffer(target->retPtrCommandBuffer());
    if (numOfResponse != 0) {
        comm->receiveBuffer(numOfResponse);
        if (baudRateChange) {
            std::vector<uint8_t> ack{comm->retAck()};
            stream->showVerbose(comm->retPtrTxBuffer(), &ack, 0, 1, verbose);
        } else {
            trace(0, comm->retLastRxBufferIdx());
        }
        getAndTranslateResponse();
    } else {
        trace(0, 0);
    }
    if (baudRateChange) comm->changeBaudRate(newRate);
}

void Interpreter::sendOneBlock(DataBlock* block) {
    target->selectRxCommand(&currentCommand, block);
    getNumOfResponse();
    comm->transmitBuffer(target->retPtrCommandBuffer());
    comm->receiveBuffer(numOfResponse);
    trace(0, comm->retLastRxBufferIdx());
    getAndTranslateResponse();
}

void Interpreter::executeRxCommand() {
    comm->resetBytesWritten();
    const Command command = currentCommand.command;
    const bool password = command == Command::RX_PASSWORD || command == Command::RX_PASSWORD_32;

    if (command == Command::JTAG_LOCK) {
        if (modeParams.family != Family::Flash && modeParams.family != Family::Fram) {
            stream->writeLogFile(
                "[ERROR_MESSAGE]This feature only applicable for Flash and Fram devices!", true);
        } else {
            util->initJtagLockSignature(modeParams);
            sendOneBlock(util->retPtrJtagLockSignature());
        }
    } else if (command == Command::JTAG_PASSWORD) {
        if (util->retPtrJtagLockPassword()->data.empty()) {
            throw std::runtime_error(
                "[ERROR_MESSAGE]No JTAG lock password is prepared; JTAG_PASSWORD sends nothing!");
        }
        sendOneBlock(util->retPtrJtagLockPassword());
    } else if (password && currentCommand.params.empty()) {
        sendOneBlock(util->ptrDefaultPass());
    } else if (command == Command::CUSTOM_COMMAND) {
        sendCustomCommandFile();
    } else {
        sendImageFile();
    }
    comm->resetIdxAcc();
}

void Interpreter::sendImageFile() {
    const Command command = currentCommand.command;
    const bool password = command == Command::RX_PASSWORD || command == Command::RX_PASSWORD_32;
    const bool fast = command == Command::RX_DATA_BLOCK_FAST;

    timer.resetTimeCount();
    timer.startUpTimer();
    stream->initReadFile(util->retParameter(&currentCommand, 0), scriptPath);
    if (fast) {
        // The fast packet size lasts; the answer layout stays that of the transport in use.
        const uint16_t perPacket =
            stream->isHexFile() ? FAST_HEX_DATA_PER_PACKET : FAST_TXT_DATA_PER_PACKET;
        stream->setBufferProperties(perPacket, stream->retNumOfHeader(),
                                    stream->retNumberOfCheckSum(), SEGMENT_SIZE_16BIT);
    }

    bool failed = false;
    while (stream->retScripterReadStatus() == 0) {
        if (stream->isTxtFile()) stream->readTxtFile();
        else stream->readHexFile();
        DataBlock* block = stream->retDataBlockRead();
        if (stream->retScripterReadStatus() != 1 || block->data.empty()) {
            comm->resetIdxAcc();
            continue;
        }
        target->selectRxCommand(&currentCommand, block);
        getNumOfResponse();
        comm->transmitBuffer(target->retPtrCommandBuffer());
        comm->receiveBuffer(numOfResponse);
        stream->clearDataBlock();
        trace(0, comm->retLastRxBufferIdx());
        // A fast write has no answer frame, but over the serial line its acknowledgement
        // still tells whether the target took the block.
        const bool judgeAck = !fast || modeParams.protocol != Protocol::Usb;
        if (judgeAck) {
            comm->processResponse(comm->retAck(), comm->retPtrRxBuffer());
            if (comm->retErrorAck()) {
                stream->writeLogFile(comm->retErrorAckMessage(), true);
                failed = true;
            } else if (!fast && comm->retErrorStatus()) {
                stream->writeLogFile(comm->retErrorStatusMessage(), true);
                failed = true;
            }
            if (failed) {
                comm->resetIdxAcc();
                break;
            }
        }
        if (stream->retReadLineStatus() == 3) break;
        comm->resetIdxAcc();
    }
    stream->closeReadFile();

    if (password) {
        // A failure was written by the loop already.
        if (!failed) getAndTranslateResponse();
        return;
    }
    lastTransferTime = timer.returnTimeCount();
    stream->calcTransSpeed(lastTransferTime, comm->retBytesWritten(), false);
}

void Interpreter::sendCustomCommandFile() {
    stream->initReadCustomCommand(util->retParameter(&currentCommand, 0), scriptPath);
    while (stream->retScripterReadStatus() == 0) {
        stream->readCustomCommand();
        if (stream->retScripterReadStatus() != 1) continue;
        target->selectCustomCommand(&currentCommand, stream->retPtrCustomCmdBuffer());
        getNumOfResponse();
        comm->transmitBuffer(target->retPtrCommandBuffer());
        comm->receiveBuffer(numOfResponse);
        stream->clearDataBlock();
        trace(0, comm->retLastRxBufferIdx());
        getAndTranslateResponse();
        comm->resetIdxAcc();
        if (stream->retReadLineStatus() == 3) break;
    }
    stream->closeReadFile();
}

void Interpreter::executeTxCommand() {
    const bool usb = modeParams.protocol == Protocol::Usb;
    if (usb) {
        if (stream->isHexFile()) stream->setBufferProperties(32, 3, 0, 512);
        else if (stream->isTxtFile()) stream->setBufferProperties(48, 3, 0, 512);
    }
    timer.resetTimeCount();
    timer.startUpTimer();
    const std::string& addressText = util->retParameter(&currentCommand, 0);
    const uint32_t address = util->convertHexStringToUlong(addressText);
    const uint32_t length = util->convertHexStringToUlong(util->retParameter(&currentCommand, 1));
    const std::string& dumpName = util->retParameter(&currentCommand, 2);
    const uint32_t perPacket = stream->retNumOfDataPerPacket();
    if (length > MAX_READ_LENGTH) {
        stream->writeLogFile("[ERROR_MESSAGE]Maximum number of bytes to be read is 0xFFFF!", true);
        return;
    }
    stream->initWriteFile(dumpName, addressText, scriptPath);

    // Each answer is judged and its data taken on its own, by the layout of this transport,
    // so an error answer or a short one never reaches the dump as memory.
    const uint32_t head = usb ? USB_HEADER : SERIAL_HEADER;
    std::vector<uint8_t> data;
    data.reserve(length);
    uint32_t chunk = std::min(length, perPacket);
    uint32_t current = address;
    while (data.size() < length) {
        comm->resetIdxAcc();
        target->selectTxCommand(&currentCommand, current, chunk);
        comm->transmitBuffer(target->retPtrCommandBuffer());
        comm->receiveBuffer(static_cast<int>(chunk));
        trace(0, comm->retLastRxBufferIdx());
        comm->processResponse(comm->retAck(), comm->retPtrRxBuffer());
        if (comm->retErrorAck()) {
            stream->writeLogFile(comm->retErrorAckMessage(), true);
            break;
        }
        if (comm->retErrorStatus()) {
            stream->writeLogFile(comm->retErrorStatusMessage(), true);
            break;
        }
        const std::vector<uint8_t>& rx = *comm->retPtrRxBuffer();
        if (rx[head - 1] != BslResponseHandler::DATA_ANSWER || comm->retBytesRead() != chunk) {
            stream->writeLogFile("[ERROR_MESSAGE]Answer to the memory read at " +
                                     util->convertUlongToString(current, true) +
                                     " does not hold the " + std::to_string(chunk) +
                                     " bytes requested!",
                                 true);
            break;
        }
        data.insert(data.end(), rx.begin() + head, rx.begin() + head + chunk);
        current += chunk;
        chunk = std::min(perPacket, length - static_cast<uint32_t>(data.size()));
    }
    comm->resetIdxAcc();

    if (stream->isTxtFile()) stream->writeTxtData(data);
    else stream->writeHexData(data);
    stream->closeWriteFile();
    lastTransferTime = timer.returnTimeCount();
    stream->calcTransSpeed(lastTransferTime, static_cast<uint32_t>(data.size()), true);
}
