#include "core/CommandRunner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/FileDigest.h"
#include "core/InterruptWatch.h"
#include "core/RunEvents.h"
#include "stream/ImageReader.h"
#include "stream/ScripterStream.h"
#include "comm/UartComm.h"
#include "target/BslResponseHandler.h"
#include "util/Crc16.h"
#include "util/HexDigits.h"
#include "util/QuotedInputError.h"
#include "util/Util.h"

namespace {

constexpr uint16_t SEGMENT_SIZE_16BIT = 512;
constexpr uint16_t FAST_HEX_DATA_PER_PACKET = 32;
constexpr uint16_t FAST_TXT_DATA_PER_PACKET = 48;
constexpr uint32_t ADDRESS_24_MAX = 0xFFFFFF;    // the highest address three bytes carry
constexpr uint32_t DELAY_SLICE_MS = 50;          // how soon a DELAY notices an interrupt
constexpr uint8_t STATUS_LOCKED = 0x04;          // the loader is locked
constexpr uint8_t STATUS_WRONG_PASSWORD = 0x05;  // the password was wrong

bool hasEnding(Util& util, const std::string& name, const std::string& ending) {
    return name.size() >= ending.size() &&
           util.compareString(name.substr(name.size() - ending.size()), ending);
}

// What a run-ending error in the enclosed work would be about; the phase before comes back
// afterwards, unless the work ended in an error that still has to be told.
class Phase {
public:
    Phase(RunContext& context, ErrorClass phase)
        : context(context), saved(context.phase), exceptions(std::uncaught_exceptions()) {
        context.phase = phase;
    }
    ~Phase() {
        if (std::uncaught_exceptions() == exceptions) context.phase = saved;
    }
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;

private:
    RunContext& context;
    ErrorClass saved;
    int exceptions;
};

// Makes `packet` the command being executed while it lives: the packets a line sends of its
// own (unit data, the check of a read); the line is the command again afterwards.
class AsCommand {
public:
    AsCommand(CommandParams*& current, CommandParams& packet)
        : current(current), lineCommand(current) {
        current = &packet;
    }
    ~AsCommand() { current = lineCommand; }
    AsCommand(const AsCommand&) = delete;
    AsCommand& operator=(const AsCommand&) = delete;
    const CommandParams& line() const { return *lineCommand; }

private:
    CommandParams*& current;
    CommandParams* const lineCommand;
};

bool isPassword(Command command) {
    return command == Command::RX_PASSWORD || command == Command::RX_PASSWORD_32;
}

}  // namespace

CommandRunner::CommandRunner(CommInterface& comm, TargetInterface& target, ScripterStream& stream,
                             Util& util, const ModeParams& mode, RunContext& context)
    : comm(comm), target(target), stream(stream), util(util), mode(mode), context(context) {}

Outcome CommandRunner::execute(CommandParams& command) {
    current = &command;
    result = Outcome::done();
    holdHalt = false;
    context.phase = ErrorClass::Usage;  // until the command reads a file or reaches the link
    try {
        run();
    } catch (const Halt&) {
        // Nothing half done stays behind: an open dump never replaces an older file.
        stream.progressEnd();
        stream.closeReadFile();
        stream.discardWriteFile();
        result.kind = Outcome::Kind::Stop;
    }
    return result;
}

void CommandRunner::run() {
    checkFileNameIsLast(*current, util);
    comm.resetIdxAcc();
    const Command command = current->command;
    if (command == Command::RX_UNIT_DATA) {
        executeUnitData();
    } else if (util.isPcCommand(command)) {
        executePcCommand();
    } else if (util.isRxCommand(command)) {
        executeRxCommand();
    } else if (util.isTxCommand(command)) {
        executeTxCommand();
    } else {
        executeOtherCommand();
    }
}

void CommandRunner::fail(const std::string& line, ErrorClass errorClass,
                         const std::vector<std::string>& details) {
    stream.writeLogFile(line, true);
    for (const std::string& detail : details) stream.writeErrorDetail(detail, true);
    if (result.kind == Outcome::Kind::Done) {
        result.kind = Outcome::Kind::Failed;
        result.error = line;
        result.errorClass = errorClass;
    }
    if (context.stopAtFirstError && !holdHalt) throw Halt();
}

void CommandRunner::report(const std::string& text, ErrorClass errorClass) {
    const bool error = util.compareString(text.substr(0, 15), "[ERROR_MESSAGE]") ||
                       util.compareString(text.substr(0, 19), "[ACK_ERROR_MESSAGE]");
    if (error) {
        fail(text, errorClass);
    } else {
        stream.writeLogFile(text, true);
    }
}

ErrorClass CommandRunner::classOf(Verdict verdict) const {
    if (verdict == Verdict::AckError) {
        // No acknowledgement at all, or no report: the link, not the loader, failed.
        const bool none =
            !comm.retAnswerLayout().acknowledged || answer.ack == BslResponseHandler::NO_ACK;
        return none ? ErrorClass::Link : ErrorClass::Refused;
    }
    if (!answer.fault.empty() || !answer.whole) return ErrorClass::Link;
    if (answer.code == BslResponseHandler::MESSAGE_ANSWER && !answer.data.empty()) {
        const uint8_t status = answer.data[0];
        return status == STATUS_LOCKED || status == STATUS_WRONG_PASSWORD ? ErrorClass::Access
                                                                          : ErrorClass::Refused;
    }
    return ErrorClass::Link;  // no answer the loader would send
}

Outcome CommandRunner::eraseSegments(const ProgrammedMemory& image, Command command,
                                     uint32_t segmentSize, CommandParams& current) {
    for (const ProgrammedMemory::Segment& segment : image.segments) {
        if (segment.length == 0) continue;  // an empty entry touches no memory
        // Every segment the entry reaches, also when it runs past one segment.
        const uint64_t end = uint64_t{segment.start} + segment.length;
        for (uint64_t at = segment.start - segment.start % segmentSize; at < end;
             at += segmentSize) {
            // The entry's own start as the image gives it; the segments after it prefixed.
            const std::string text =
                at <= segment.start
                    ? util.convertUlongToString(segment.start, false)
                    : util.convertUlongToString(static_cast<uint32_t>(at), true);
            current.command = command;
            current.params = {text};
            context.activity = util.commandWord(command) + " " + text;
            stream.writeLogFile(context.activity, false);
            const Outcome outcome = execute(current);
            if (!outcome.ok()) return outcome;
        }
    }
    return Outcome::done();
}

Outcome CommandRunner::verifyImage(const ProgrammedMemory& image, CommandParams& current) {
    for (const ProgrammedMemory::Segment& segment : image.segments) {
        // An empty entry holds no byte of the image: nothing to compare.
        if (segment.length == 0) continue;
        // Three address bytes cannot reach an entry above them; only the 32-bit family has
        // the wider command, and only those entries take it, so the others send what they did.
        const bool wide = mode.family == Family::R7xx && segment.start > ADDRESS_24_MAX;
        current.command = wide ? Command::CRC_CHECK_32 : Command::CRC_CHECK;
        current.params = {util.convertUlongToString(segment.start, true),
                          util.convertUlongToString(segment.length, true),
                          util.convertUlongToString(segment.crc, true)};
        // A segment whose exchange failed was not verified, whatever an earlier one said.
        const Outcome outcome = execute(current);
        if (!outcome.ok()) return outcome;
    }
    return Outcome::done();
}

std::optional<size_t> CommandRunner::fileIndexOf(Command command) {
    switch (command) {
        case Command::RX_DATA_BLOCK:
        case Command::RX_DATA_BLOCK_FAST:
        case Command::RX_DATA_BLOCK_32:
        case Command::RX_SECURE_DATA_BLOCK:
        case Command::RX_PASSWORD:
        case Command::RX_PASSWORD_32:
        case Command::CUSTOM_COMMAND:
            return 0;
        case Command::TX_DATA_BLOCK:
        case Command::TX_DATA_BLOCK_32:
            return 2;
        default:
            return std::nullopt;
    }
}

void CommandRunner::checkFileNameIsLast(const CommandParams& command, const Util& util) {
    const std::optional<size_t> fileIndex = fileIndexOf(command.command);
    if (!fileIndex) return;
    const auto& params = command.params;
    // The line was split at a dash or comma inside the name: the pieces would name
    // another file, so none of them is used.
    if (params.size() > *fileIndex + 1) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util.commandWord(command.command) +
                                 ": file name " + params[*fileIndex] + " is followed by " +
                                 params[*fileIndex + 1] +
                                 "; file names cannot hold blanks, dashes or commas!");
    }
}

void CommandRunner::getNumOfResponse() {
    const uint8_t n = target.retNumOfResponse(current);
    numOfResponse = n;
    if (!comm.retAnswerLayout().countsDataBytes) {
        // The serial transport awaits one frame, or the acknowledgement alone.
        if (current->command == Command::CHANGE_BAUD_RATE) {
            numOfResponse = -1;
        } else {
            numOfResponse = n != 0 ? 1 : 0;
        }
    }
}

Verdict CommandRunner::exchange(bool receive, const std::function<void()>& meanwhile) {
    InterruptWatch::throwIfPending(context.activity);
    const Phase onTheLink(context, ErrorClass::Link);
    comm.transmitBuffer(target.retPtrCommandBuffer());
    if (!receive) {
        trace(0, 0);
        return Verdict::Good;
    }
    if (meanwhile) meanwhile();
    comm.receiveBuffer(numOfResponse);
    if (current->command == Command::CHANGE_BAUD_RATE) {
        std::vector<uint8_t> ack{comm.retAck()};
        stream.showVerbose(comm.retPtrTxBuffer(), &ack, 0, 1, context.verbose);
    } else {
        trace(0, comm.retLastRxBufferIdx());
    }
    answer = comm.retAnswer();
    return comm.judgeAnswer(answer);
}

std::vector<std::string> CommandRunner::silenceDetail() const {
    if (!answer.silent) return {};
    return {"Nothing came from the target within " + std::to_string(UartComm::ANSWER_TIMEOUT_MS) +
            " ms: check the device, the line rate, and that the target runs its loader."};
}

void CommandRunner::reportError(Verdict verdict) {
    if (verdict == Verdict::AckError) {
        fail(comm.retErrorAckMessage(), classOf(verdict), silenceDetail());
    } else if (verdict == Verdict::StatusError) {
        fail(comm.retErrorStatusMessage(), classOf(verdict));
    }
}

void CommandRunner::getAndTranslateResponse(Verdict verdict) {
    if (current->command == Command::CHANGE_BAUD_RATE) {
        // A refusal or a missing acknowledgement is said, not passed over.
        if (comm.retAck() == 0) {
            stream.writeLogFile("[SUCCESS_MESSAGE]Baud rate change is successful!", true);
        } else {
            fail(comm.retErrorAckMessage(), classOf(Verdict::AckError), silenceDetail());
        }
        return;
    }
    if (verdict != Verdict::Good) {
        reportError(verdict);
        return;
    }
    const bool crc =
        current->command == Command::CRC_CHECK || current->command == Command::CRC_CHECK_32;
    if (crc && answer.data.size() >= 2) {
        result.crcCalculated = answer.data[0] + 256u * answer.data[1];
    }
    // Only a CRC answer can say "does not match"; the erase answers say "failed".
    report(comm.translateResponse(current, &answer.data, 0),
           crc ? ErrorClass::Verify : ErrorClass::Refused);
}

std::pair<uint32_t, uint32_t> CommandRunner::secretRange() const {
    uint32_t firstSecret = 0;  // position in the packet
    switch (current->command) {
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
    const auto packetSize = static_cast<uint32_t>(target.retPtrCommandBuffer()->size());
    if (packetSize <= firstSecret) return {0, 0};
    // The frame's checksum behind the packet is computed from the secret and would give it
    // away as well: everything from the first secret byte to the frame's end is hidden.
    const uint32_t from = comm.retAnswerLayout().packetOffset + firstSecret;
    const auto frameSize = static_cast<uint32_t>(comm.retPtrTxBuffer()->size());
    return {from, frameSize > from ? frameSize - from : 0};
}

void CommandRunner::trace(uint32_t rxStart, uint32_t rxCount) {
    const auto secret = secretRange();
    stream.showVerbose(comm.retPtrTxBuffer(), comm.retPtrRxBuffer(), rxStart, rxCount,
                       context.verbose, secret.first, secret.second);
}

void CommandRunner::executePcCommand() {
    if (current->command == Command::VERBOSE) {
        context.verbose = !context.verbose;
        stream.writeLogFile(
            context.verbose ? "Verbose mode is now on!" : "Verbose mode is now off!", true);
        return;
    }
    const std::string& text = util.retParameter(current, 0);
    const uint32_t milliseconds = util.convertNumParameter(current, 0);
    // In slices, so an interrupt does not wait for a long delay to pass.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
        InterruptWatch::throwIfPending(context.activity);
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(DELAY_SLICE_MS)));
    }
    stream.writeLogFile("Delay " + text + " ms", true);
}

void CommandRunner::executeOtherCommand() {
    const bool baudRateChange = current->command == Command::CHANGE_BAUD_RATE;
    uint32_t newRate = 0;
    if (baudRateChange) {
        newRate = util.convertNumParameter(current, 0);
        // A link without a line rate refuses before anything reaches the target.
        if (!comm.retAnswerLayout().hasLineRate) comm.changeBaudRate(newRate);
    }
    getNumOfResponse();
    const bool crc =
        current->command == Command::CRC_CHECK || current->command == Command::CRC_CHECK_32;
    try {
        target.selectCommand(current);
        // The builder has checked it: only three parameters name an expected CRC.
        if (crc && current->params.size() == 3) {
            result.crcExpected = util.convertHexStringToUlong(current->params[2]);
        }
    } catch (const QuotedInputError& error) {
        // The words of a factory reset are a password: a refusal does not quote them.
        if (current->command == Command::FACTORY_RESET) throw std::runtime_error(error.masked());
        throw;
    }
    if (numOfResponse != 0) {
        getAndTranslateResponse(exchange(true));
    } else {
        exchange(false);
    }
    // Only a target that took the new rate is followed to it; otherwise the link stays up.
    if (baudRateChange && comm.retAck() == 0) comm.changeBaudRate(newRate);
}

void CommandRunner::sendOneBlock(DataBlock* block) {
    target.selectRxCommand(current, block);
    getNumOfResponse();
    getAndTranslateResponse(exchange(true));
}

void CommandRunner::executeRxCommand() {
    comm.resetBytesWritten();
    const Command command = current->command;
    if (command == Command::JTAG_LOCK) {
        if (mode.family != Family::Flash && mode.family != Family::Fram) {
            fail(JTAG_FAMILY_REFUSAL, ErrorClass::Usage);
        } else {
            // Command-line mode prepared it, maybe with the password signature.
            if (!stream.retCliMode()) util.initJtagLockSignature(mode);
            sendOneBlock(util.retPtrJtagLockSignature());
        }
    } else if (command == Command::JTAG_PASSWORD) {
        if (util.retPtrJtagLockPassword()->data.empty()) {
            throw std::runtime_error(NO_JTAG_PASSWORD);
        }
        sendOneBlock(util.retPtrJtagLockPassword());
    } else if (isPassword(command) && current->params.empty()) {
        sendOneBlock(util.ptrDefaultPass());
    } else if (command == Command::CUSTOM_COMMAND) {
        sendCustomCommandFile();
    } else {
        sendImageFile();
    }
    comm.resetIdxAcc();
}

void CommandRunner::sendImageFile() {
    const Command command = current->command;
    const bool fast = command == Command::RX_DATA_BLOCK_FAST;
    const AnswerLayout layout = comm.retAnswerLayout();

    timer.resetTimeCount();
    timer.startUpTimer();
    const Phase reading(context, ErrorClass::Input);
    stream.initReadFile(util.retParameter(current, 0), context.scriptPath);
    if (fast) {
        // The fast packet size lasts; the answer layout stays that of the transport in use.
        const uint16_t perPacket =
            stream.isHexFile() ? FAST_HEX_DATA_PER_PACKET : FAST_TXT_DATA_PER_PACKET;
        stream.setBufferProperties(perPacket, stream.retNumOfHeader(), stream.retNumberOfCheckSum(),
                                   SEGMENT_SIZE_16BIT);
    }

    bool failed = false;
    uint32_t blocksSent = 0;
    ImageReader& reader = stream.imageReader();
    // The progress counts data bytes, so a whole image ends at its total; the count is a
    // second pass over the file, made only where someone watches.
    const bool watched = stream.retProgressShown() || context.events->enabled();
    const uint64_t total = watched ? stream.retImageDataBytes() : 0;
    uint64_t sent = 0;
    announceImage(reader.format(), total);
    DataBlock block;
    // A password file's refusals never quote what it holds.
    const auto nextBlock = [&](DataBlock& into) {
        try {
            return reader.next(into);
        } catch (const QuotedInputError& error) {
            if (isPassword(command)) throw std::runtime_error(error.masked());
            throw;
        }
    };
    // The next block is read while this one's answer is on the way; what it refuses is told
    // only once that answer was judged, as if it had been read afterwards.
    DataBlock ahead;
    bool haveAhead = false;
    std::exception_ptr aheadFailure;
    stream.progressStart(util.commandWord(command), total);
    for (bool more = nextBlock(block); more; more = haveAhead) {
        {
            const Phase building(context, ErrorClass::Usage);
            target.selectRxCommand(current, &block);
        }
        getNumOfResponse();
        const Verdict verdict = exchange(true, [&] {
            try {
                haveAhead = nextBlock(ahead);
            } catch (...) {
                haveAhead = false;
                aheadFailure = std::current_exception();
            }
        });
        ++blocksSent;
        sent += block.data.size();
        stream.progressUpdate(sent);
        context.events->progress(sent, total);
        // A fast write has no answer, but an acknowledgement, where the link has one, still
        // tells whether the target took the block.
        const bool judged =
            fast ? layout.acknowledged && verdict == Verdict::AckError : verdict != Verdict::Good;
        if (judged) {
            reportError(verdict);
            failed = true;
            comm.resetIdxAcc();
            break;  // the block read ahead is never sent, and what it refused never told
        }
        comm.resetIdxAcc();
        if (aheadFailure) std::rethrow_exception(aheadFailure);
        std::swap(block, ahead);
    }
    stream.progressEnd();
    stream.closeReadFile();

    if (isPassword(command)) {
        // A failure was written by the loop already; an empty file unlocked nothing.
        if (failed) return;
        if (blocksSent == 0) {
            fail("[ERROR_MESSAGE]Password file " + util.retParameter(current, 0) +
                     " holds no password; nothing was sent!",
                 ErrorClass::Input);
            return;
        }
        getAndTranslateResponse(Verdict::Good);
        return;
    }
    lastTransferTime = timer.returnTimeCount();
    result.bytes = comm.retBytesWritten();
    // A refused transfer is no transfer to time: its error line says what happened.
    if (!failed) stream.calcTransSpeed(lastTransferTime, comm.retBytesWritten(), false);
}

void CommandRunner::announceImage(ImageFormat format, uint64_t bytes) {
    // A password file is no image, and nothing of it goes into the events.
    if (!context.events->imagesWanted() || isPassword(current->command)) return;
    std::string path = stream.retImagePath();  // a binary's name without its "@ADDR"
    // An absolute name comes back with a doubled leading slash.
    while (path.compare(0, 2, "//") == 0) path.erase(0, 1);
    context.events->image(path, ImageParser::formatName(format), bytes, FileDigest::sha256Of(path));
}

std::string CommandRunner::unitDataRefusal(const CommandParams& command, bool haveUnitData,
                                           Family family) {
    if (!command.params.empty()) {
        return "[ERROR_MESSAGE]RX_UNIT_DATA takes no parameters; the unit data comes from "
               "TRELVO_UNIT_DATA!";
    }
    if (!haveUnitData) {
        return "[ERROR_MESSAGE]RX_UNIT_DATA: this run has no unit data; give it as "
               "TRELVO_UNIT_DATA=ADDR:HEX[,ADDR:HEX...]!";
    }
    if (family == Family::Crypto) {
        return "[ERROR_MESSAGE]RX_UNIT_DATA: the crypto loader takes encrypted images only; unit "
               "data cannot be written to it!";
    }
    return "";
}

void CommandRunner::executeUnitData() {
    const std::string refusal = unitDataRefusal(*current, !context.unitData.empty(), mode.family);
    if (!current->params.empty()) throw std::runtime_error(refusal);
    if (!refusal.empty()) {
        fail(refusal, ErrorClass::Usage);
        return;
    }
    CommandParams packet;
    const AsCommand own(current, packet);
    const bool wide = mode.family == Family::R7xx;
    const uint32_t perPacket = std::max<uint32_t>(1, stream.retNumOfDataPerPacket());
    comm.resetBytesWritten();
    for (const DataBlock& run : context.unitData) {
        std::string bytes;
        for (uint8_t byte : run.data) {
            if (!bytes.empty()) bytes += ' ';
            bytes += hex_digits::UPPER[byte >> 4];
            bytes += hex_digits::UPPER[byte & 0xF];
        }
        const std::string address = util.convertUlongToString(run.startAddress, true);
        stream.writeLogFile("Unit data at " + address + ": " + bytes, true);
        packet.command = wide ? Command::RX_DATA_BLOCK_32 : Command::RX_DATA_BLOCK;
        packet.params.clear();
        for (size_t at = 0; at < run.data.size(); at += perPacket) {
            DataBlock block;
            block.startAddress = run.startAddress + static_cast<uint32_t>(at);
            const size_t count = std::min<size_t>(perPacket, run.data.size() - at);
            block.data.assign(run.data.begin() + at, run.data.begin() + at + count);
            {
                const Phase building(context, ErrorClass::Usage);
                target.selectRxCommand(current, &block);
            }
            getNumOfResponse();
            const Verdict verdict = exchange(true);
            comm.resetIdxAcc();
            if (verdict != Verdict::Good) {
                reportError(verdict);
                return;
            }
        }
        packet.command = wide ? Command::CRC_CHECK_32 : Command::CRC_CHECK;
        packet.params = {address,
                         util.convertUlongToString(static_cast<uint32_t>(run.data.size()), true),
                         util.convertUlongToString(Crc16::of(run.data), true)};
        executeOtherCommand();
        comm.resetIdxAcc();
        if (!result.ok()) return;
    }
    result.bytes = comm.retBytesWritten();
}

bool CommandRunner::readMatchesTarget(uint32_t address, const std::vector<uint8_t>& data) {
    const uint16_t read = Crc16::of(data);
    CommandParams check;
    check.command = mode.family == Family::R7xx ? Command::CRC_CHECK_32 : Command::CRC_CHECK;
    check.params = {util.convertUlongToString(address, true),
                    util.convertUlongToString(static_cast<uint32_t>(data.size()), true)};
    const AsCommand own(current, check);
    const std::string word = util.commandWord(own.line().command);
    getNumOfResponse();
    target.selectCommand(current);
    comm.resetIdxAcc();
    const Verdict verdict = exchange(true);
    comm.resetIdxAcc();
    if (verdict != Verdict::Good) {
        reportError(verdict);
        return false;
    }
    const std::string range = util.convertUlongToString(address, true) + " to " +
                              util.convertUlongToString(
                                  address + static_cast<uint32_t>(data.size()) - 1, true);
    if (!answer.whole || answer.data.size() < 2) {
        fail("[ERROR_MESSAGE]" + word + ": the target gave no CRC to check the bytes read from " +
                 range + "!",
             ErrorClass::Link);
        return false;
    }
    const uint16_t calculated = static_cast<uint16_t>(answer.data[0] + 256u * answer.data[1]);
    if (calculated == read) return true;
    fail("[ERROR_MESSAGE]" + word + ": the bytes read from " + range +
             " do not match the target's memory: CRC " + util.convertUlongToString(read, true) +
             " of the bytes read, " + util.convertUlongToString(calculated, true) +
             " calculated by the target!",
         ErrorClass::Link);
    return false;
}

void CommandRunner::sendCustomCommandFile() {
    std::vector<uint8_t> packet;
    {
        const Phase reading(context, ErrorClass::Input);
        stream.initReadCustomCommand(util.retParameter(current, 0), context.scriptPath);
        packet = stream.readCustomCommandPacket();
        stream.closeReadFile();
    }
    target.selectCustomCommand(current, &packet);
    getNumOfResponse();
    getAndTranslateResponse(exchange(true));
    comm.resetIdxAcc();
}

void CommandRunner::executeTxCommand() {
    const AnswerLayout layout = comm.retAnswerLayout();
    const std::string& dumpName = util.retParameter(current, 2);
    // Where the read chunk follows the dump's format, it is that of this dump's own name.
    if (layout.readChunkHex != 0 && hasEnding(util, dumpName, ".hex")) {
        stream.setBufferProperties(layout.readChunkHex, layout.dataOffset(), layout.checksumBytes,
                                   SEGMENT_SIZE_16BIT);
    } else if (layout.readChunkTxt != 0 && hasEnding(util, dumpName, ".txt")) {
        stream.setBufferProperties(layout.readChunkTxt, layout.dataOffset(), layout.checksumBytes,
                                   SEGMENT_SIZE_16BIT);
    }
    timer.resetTimeCount();
    timer.startUpTimer();
    const uint32_t address = util.convertHexParameter(current, 0);
    const uint32_t length = util.convertHexParameter(current, 1);
    const uint32_t perPacket = stream.retNumOfDataPerPacket();
    if (length > MAX_READ_LENGTH) {
        fail(MAX_READ_LENGTH_TEXT, ErrorClass::Usage);
        return;
    }
    // The builder refuses a range its packets cannot carry, to its last byte, before the
    // dump is opened, so a refused read leaves no file behind.
    checkReadRange(*current, address, length, target, util);
    {
        const Phase writing(context, ErrorClass::Input);
        stream.initWriteFile(dumpName, address, context.scriptPath);
    }
    result.file = dumpName;

    // Each answer is judged and its data taken on its own, by the layout of this transport,
    // so an error answer or a short one never reaches the dump as memory. A strict stop waits
    // until what arrived is in its ".partial" file.
    holdHalt = true;
    std::vector<uint8_t> data;
    data.reserve(length);
    uint32_t chunk = std::min(length, perPacket);
    uint32_t at = address;
    stream.progressStart(util.commandWord(current->command), length);
    while (data.size() < length) {
        comm.resetIdxAcc();
        target.selectTxCommand(current, at, chunk);
        numOfResponse = static_cast<int32_t>(chunk);
        const Verdict verdict = exchange(true);
        if (verdict != Verdict::Good) {
            reportError(verdict);
            break;
        }
        if (!answer.whole || answer.code != BslResponseHandler::DATA_ANSWER ||
            answer.data.size() != chunk) {
            fail("[ERROR_MESSAGE]Answer to the memory read at " +
                     util.convertUlongToString(at, true) + " does not hold the " +
                     std::to_string(chunk) + " bytes requested!",
                 ErrorClass::Link);
            break;
        }
        data.insert(data.end(), answer.data.begin(), answer.data.end());
        stream.progressUpdate(data.size());
        context.events->progress(data.size(), length);
        at += chunk;
        chunk = std::min(perPacket, length - static_cast<uint32_t>(data.size()));
    }
    comm.resetIdxAcc();
    stream.progressEnd();

    // A read that stopped early is written without its end, so no reader takes it for whole;
    // the same for bytes that may have been damaged on the way.
    bool whole = data.size() == length;
    if (!whole) {
        stream.markDumpIncomplete(static_cast<uint32_t>(data.size()), length);
    } else if (length > 0 && !layout.answersChecked && !readMatchesTarget(address, data)) {
        stream.markDumpUnverified();
        whole = false;
    }
    result.bytes = data.size();
    result.complete = whole;
    std::string incomplete;
    {
        const Phase writing(context, ErrorClass::Input);
        stream.writeDumpData(data);
        incomplete = stream.closeDumpFile();
    }
    holdHalt = false;
    if (!incomplete.empty()) fail(incomplete, ErrorClass::Link);
    if (!result.ok()) {
        if (context.stopAtFirstError) throw Halt();
        return;  // a read cut short is no transfer to time
    }
    lastTransferTime = timer.returnTimeCount();
    stream.calcTransSpeed(lastTransferTime, static_cast<uint32_t>(data.size()), true);
}

void CommandRunner::checkReadRange(const CommandParams& command, uint32_t address,
                                   uint32_t length, TargetInterface& target, const Util& util) {
    if (length == 0) return;
    if (static_cast<uint64_t>(address) + length - 1 > 0xFFFFFFFFull) {
        throw std::runtime_error("[ERROR_MESSAGE]" + util.commandWord(command.command) +
                                 ": the read runs past address 0xFFFFFFFF!");
    }
    CommandParams copy = command;
    target.selectTxCommand(&copy, address, length);
}
