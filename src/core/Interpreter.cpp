#include "core/Interpreter.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "stream/ScripterStream.h"
#include "target/BslResponseHandler.h"
#include "util/Util.h"

namespace {

constexpr uint16_t SEGMENT_SIZE_32BIT = 4096;
constexpr uint16_t SEGMENT_SIZE_16BIT = 512;
constexpr uint16_t FAST_HEX_DATA_PER_PACKET = 32;
constexpr uint16_t FAST_TXT_DATA_PER_PACKET = 48;
constexpr uint32_t MAX_READ_LENGTH = 0xFFFF;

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
    const AnswerLayout layout = FactoryCommunication::layoutOf(modeParams.protocol);
    stream->setBufferProperties(layout.dataPerPacket, layout.dataOffset(), layout.checksumBytes,
                                segmentSize);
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
    if (!comm->retAnswerLayout().countsDataBytes) {
        // The serial transport awaits one frame, or the acknowledgement alone.
        if (currentCommand.command == Command::CHANGE_BAUD_RATE) numOfResponse = -1;
        else numOfResponse = n != 0 ? 1 : 0;
    }
}

Interpreter::Verdict Interpreter::exchange(bool receive) {
    comm->transmitBuffer(target->retPtrCommandBuffer());
    if (!receive) {
        trace(0, 0);
        return Verdict::Good;
    }
    comm->receiveBuffer(numOfResponse);
    if (currentCommand.command == Command::CHANGE_BAUD_RATE) {
        std::vector<uint8_t> ack{comm->retAck()};
        stream->showVerbose(comm->retPtrTxBuffer(), &ack, 0, 1, verbose);
    } else {
        trace(0, comm->retLastRxBufferIdx());
    }
    comm->processResponse(comm->retAck(), comm->retPtrRxBuffer());
    if (comm->retErrorAck()) return Verdict::AckError;
    if (comm->retErrorStatus()) return Verdict::StatusError;
    return Verdict::Good;
}

void Interpreter::reportError(Verdict verdict) {
    if (verdict == Verdict::AckError) {
        stream->writeLogFile(comm->retErrorAckMessage(), true);
    } else if (verdict == Verdict::StatusError) {
        stream->writeLogFile(comm->retErrorStatusMessage(), true);
    }
}

void Interpreter::getAndTranslateResponse(Verdict verdict) {
    if (currentCommand.command == Command::CHANGE_BAUD_RATE) {
        if (comm->retAck() == 0) {
            stream->writeLogFile("[SUCCESS_MESSAGE]Baud rate change is successful!", true);
        }
        return;
    }
    if (verdict != Verdict::Good) {
        reportError(verdict);
        return;
    }
    stream->writeLogFile(comm->translateResponse(&currentCommand, comm->retPtrRxBuffer(),
                                                 static_cast<uint8_t>(
                                                     comm->retAnswerLayout().dataOffset())),
                         true);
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
    return {comm->retAnswerLayout().packetOffset + firstSecret, packetSize - firstSecret};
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
        // A link without a line rate refuses before anything reaches the target.
        if (!comm->retAnswerLayout().hasLineRate) comm->changeBaudRate(newRate);
    }
    getNumOfResponse();
    target->selectCommand(&currentCommand);
    if (numOfResponse != 0) {
        getAndTranslateResponse(exchange(true));
    } else {
        exchange(false);
    }
    if (baudRateChange) comm->changeBaudRate(newRate);
}

void Interpreter::sendOneBlock(DataBlock* block) {
    target->selectRxCommand(&currentCommand, block);
    getNumOfResponse();
    getAndTranslateResponse(exchange(true));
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
    const AnswerLayout layout = comm->retAnswerLayout();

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
    uint32_t blocksSent = 0;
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
        const Verdict verdict = exchange(true);
        ++blocksSent;
        stream->clearDataBlock();
        // A fast write has no answer, but an acknowledgement, where the link has one, still
        // tells whether the target took the block.
        const bool judged = fast ? layout.acknowledged && verdict == Verdict::AckError
                                 : verdict != Verdict::Good;
        if (judged) {
            reportError(verdict);
            failed = true;
            comm->resetIdxAcc();
            break;
        }
        if (stream->retReadLineStatus() == 3) break;
        comm->resetIdxAcc();
    }
    stream->closeReadFile();

    if (password) {
        // A failure was written by the loop already; an empty file unlocked nothing.
        if (failed) return;
        if (blocksSent == 0) {
            stream->writeLogFile("[ERROR_MESSAGE]Password file " +
                                     util->retParameter(&currentCommand, 0) +
                                     " holds no password; nothing was sent!",
                                 true);
            return;
        }
        getAndTranslateResponse(Verdict::Good);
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
        const Verdict verdict = exchange(true);
        stream->clearDataBlock();
        getAndTranslateResponse(verdict);
        comm->resetIdxAcc();
        if (stream->retReadLineStatus() == 3) break;
    }
    stream->closeReadFile();
}

void Interpreter::executeTxCommand() {
    const AnswerLayout layout = comm->retAnswerLayout();
    const std::string& addressText = util->retParameter(&currentCommand, 0);
    const std::string& lengthText = util->retParameter(&currentCommand, 1);
    const std::string& dumpName = util->retParameter(&currentCommand, 2);
    // Where the read chunk follows the dump's format, it is that of this dump's own name.
    if (layout.readChunkHex != 0 && hasEnding(dumpName, ".hex")) {
        stream->setBufferProperties(layout.readChunkHex, layout.dataOffset(), layout.checksumBytes,
                                    SEGMENT_SIZE_16BIT);
    } else if (layout.readChunkTxt != 0 && hasEnding(dumpName, ".txt")) {
        stream->setBufferProperties(layout.readChunkTxt, layout.dataOffset(), layout.checksumBytes,
                                    SEGMENT_SIZE_16BIT);
    }
    timer.resetTimeCount();
    timer.startUpTimer();
    const uint32_t address = util->convertHexStringToUlong(addressText);
    const uint32_t length = util->convertHexStringToUlong(lengthText);
    const uint32_t perPacket = stream->retNumOfDataPerPacket();
    if (length > MAX_READ_LENGTH) {
        stream->writeLogFile("[ERROR_MESSAGE]Maximum number of bytes to be read is 0xFFFF!", true);
        return;
    }
    stream->initWriteFile(dumpName, addressText, scriptPath);

    // Each answer is judged and its data taken on its own, by the layout of this transport,
    // so an error answer or a short one never reaches the dump as memory.
    std::vector<uint8_t> data;
    data.reserve(length);
    uint32_t chunk = std::min(length, perPacket);
    uint32_t current = address;
    while (data.size() < length) {
        comm->resetIdxAcc();
        target->selectTxCommand(&currentCommand, current, chunk);
        numOfResponse = static_cast<int32_t>(chunk);
        const Verdict verdict = exchange(true);
        if (verdict != Verdict::Good) {
            reportError(verdict);
            break;
        }
        const std::vector<uint8_t>& rx = *comm->retPtrRxBuffer();
        if (rx[layout.codeOffset] != BslResponseHandler::DATA_ANSWER ||
            comm->retBytesRead() != chunk) {
            stream->writeLogFile("[ERROR_MESSAGE]Answer to the memory read at " +
                                     util->convertUlongToString(current, true) +
                                     " does not hold the " + std::to_string(chunk) +
                                     " bytes requested!",
                                 true);
            break;
        }
        const auto first = rx.begin() + layout.dataOffset();
        data.insert(data.end(), first, first + chunk);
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

bool Interpreter::hasEnding(const std::string& name, const std::string& ending) const {
    return name.size() >= ending.size() &&
           util->compareString(name.substr(name.size() - ending.size()), ending);
}
