#include "core/CommandRunner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "comm/BslComm.h"
#include "core/ClassedError.h"
#include "core/FileDigest.h"
#include "core/InterruptWatch.h"
#include "core/RunEvents.h"
#include "core/SegmentPieces.h"
#include "stream/ImageReader.h"
#include "stream/ScripterStream.h"
#include "util/AnswerFrame.h"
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

bool isCrcCheck(Command command) {
    return command == Command::CRC_CHECK || command == Command::CRC_CHECK_32;
}

// What reading or writing a file throws is about the run's input.
template <typename Work>
auto onFiles(Work&& work) -> decltype(work()) {
    return ClassedError::within(ErrorClass::Input, std::forward<Work>(work));
}

}  // namespace

CommandRunner::CommandRunner(CommInterface& comm, TargetInterface& target, ScripterStream& stream,
                             Util& util, const ModeParams& mode, RunContext& context)
    : comm(comm),
      target(target),
      stream(stream),
      util(util),
      mode(mode),
      context(context),
      layout(comm.retAnswerLayout()),
      decoder(&util, layout) {}

Outcome CommandRunner::execute(const CommandParams& command) {
    CommandParams own = command;
    current = &own;
    result = Outcome::done();
    written = 0;
    run();
    current = nullptr;
    return result;
}

void CommandRunner::run() {
    checkFileNameIsLast(*current, util);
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
        // What the command already found (bytes, file, CRCs) stays with its failure.
        result.kind = Outcome::Kind::Failed;
        result.error = line;
        result.errorClass = errorClass;
    }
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

ErrorClass CommandRunner::classOf(Verdict verdict, const Answer& answer) const {
    if (verdict == Verdict::AckError) {
        // No acknowledgement at all, or no report: the link, not the loader, failed.
        const bool none = !layout.acknowledged || answer.ack == AnswerFrame::NO_ACK;
        return none ? ErrorClass::Link : ErrorClass::Refused;
    }
    if (!answer.fault.empty() || !answer.whole) return ErrorClass::Link;
    if (answer.code == AnswerFrame::MESSAGE_ANSWER && !answer.data.empty()) {
        const uint8_t status = answer.data[0];
        return status == STATUS_LOCKED || status == STATUS_WRONG_PASSWORD ? ErrorClass::Access
                                                                          : ErrorClass::Refused;
    }
    return ErrorClass::Link;  // no answer the loader would send
}

Outcome CommandRunner::eraseSegments(const ProgrammedMemory& image, Command command,
                                     uint32_t segmentSize) {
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
            CommandParams erase;
            erase.command = command;
            erase.params = {text};
            context.activity = util.commandWord(command) + " " + text;
            stream.writeLogFile(context.activity, false);
            const Outcome outcome = execute(erase);
            if (!outcome.ok()) return outcome;
        }
    }
    return Outcome::done();
}

Outcome CommandRunner::verifyImage(const ProgrammedMemory& image,
                                   ProgrammedMemory::Segment* failed) {
    for (const ProgrammedMemory::Segment& segment : image.segments) {
        // An empty entry holds no byte of the image: nothing to compare.
        if (segment.length == 0) continue;
        // Three address bytes cannot reach an entry above them; only the 32-bit family has
        // the wider command, and only those entries take it, so the others send what they did.
        const bool wide = mode.family == Family::R7xx && segment.start > ADDRESS_24_MAX;
        CommandParams check;
        check.command = wide ? Command::CRC_CHECK_32 : Command::CRC_CHECK;
        check.params = {util.convertUlongToString(segment.start, true),
                        util.convertUlongToString(segment.length, true),
                        util.convertUlongToString(segment.crc, true)};
        // A segment whose exchange failed was not verified, whatever an earlier one said.
        const Outcome outcome = execute(check);
        if (!outcome.ok()) {
            if (failed != nullptr) *failed = segment;
            return outcome;
        }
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
        case Command::RX_DATA_BLOCK_CHANGED:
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

CommInterface::GoesOn CommandRunner::answerGoesOn() {
    return [](uint8_t code, const uint8_t* data, size_t size) {
        return InterruptWatch::pending() == 0 && BslResponseHandler::statusGood(code, data, size);
    };
}

Expected CommandRunner::expectedAnswer() const {
    // The serial link hears the new rate's acknowledgement alone.
    if (current->command == Command::CHANGE_BAUD_RATE) return Expected::acknowledgement();
    const uint8_t dataBytes = target.retNumOfResponse(current);
    return dataBytes != 0 ? Expected::answer(dataBytes) : Expected::acknowledgement();
}

CommandRunner::Reply CommandRunner::exchange(const Expected& expected,
                                             const std::function<void()>& meanwhile,
                                             bool traced) {
    // An exchange whose packet went out ahead has begun: the interrupt was looked at then.
    if (!comm.sentAhead()) InterruptWatch::throwIfPending(context.activity);
    Reply reply;
    reply.answer = ClassedError::within(ErrorClass::Link, [&] {
        return comm.exchange(*target.retPtrCommandBuffer(), expected, meanwhile);
    });
    written += reply.answer.written;
    if (traced) trace(reply.answer);
    if (expected.wait != Expected::Wait::Nothing) {
        reply.judgement = BslResponseHandler::judge(reply.answer, layout);
    }
    return reply;
}

std::vector<std::string> CommandRunner::silenceDetail(const Answer& answer) const {
    if (!answer.silent) return {};
    return {"Nothing came from the target within " + std::to_string(BslComm::ANSWER_TIMEOUT_MS) +
            " ms: check the device, the line rate, and that the target runs its loader."};
}

void CommandRunner::reportError(const Reply& reply) {
    if (reply.judgement.verdict == Verdict::AckError) {
        fail(reply.judgement.ackMessage, classOf(Verdict::AckError, reply.answer),
             silenceDetail(reply.answer));
    } else if (reply.judgement.verdict == Verdict::StatusError) {
        fail(reply.judgement.statusMessage, classOf(Verdict::StatusError, reply.answer));
    }
}

void CommandRunner::getAndTranslateResponse(const Reply& reply) {
    if (current->command == Command::CHANGE_BAUD_RATE) {
        // A refusal or a missing acknowledgement is said, not passed over.
        if (reply.answer.ack == 0) {
            stream.writeLogFile("[SUCCESS_MESSAGE]Baud rate change is successful!", true);
        } else {
            fail(reply.judgement.ackMessage, classOf(Verdict::AckError, reply.answer),
                 silenceDetail(reply.answer));
        }
        return;
    }
    if (reply.judgement.verdict != Verdict::Good) {
        reportError(reply);
        return;
    }
    const bool crc = isCrcCheck(current->command);
    std::vector<uint8_t> data = reply.answer.data;
    if (crc && data.size() >= 2) result.crcCalculated = data[0] + 256u * data[1];
    // Only a CRC answer can say "does not match"; the erase answers say "failed".
    report(decoder.translateResponse(current, &data, 0),
           crc ? ErrorClass::Verify : ErrorClass::Refused);
}

std::pair<uint32_t, uint32_t> CommandRunner::secretRange(const Answer& answer) const {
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
    const uint32_t from = layout.packetOffset + firstSecret;
    const auto frameSize = static_cast<uint32_t>(answer.sent.size());
    return {from, frameSize > from ? frameSize - from : 0};
}

void CommandRunner::trace(const Answer& answer) {
    if (!context.verbose) return;
    std::vector<uint8_t> sent = answer.sent;
    if (current->command == Command::CHANGE_BAUD_RATE) {
        // What came back is the acknowledgement alone.
        std::vector<uint8_t> ack{answer.ack};
        stream.showVerbose(&sent, &ack, 0, 1, context.verbose);
        return;
    }
    std::vector<uint8_t> received = answer.received;
    const auto secret = secretRange(answer);
    stream.showVerbose(&sent, &received, 0, static_cast<uint32_t>(received.size()),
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
        if (!layout.hasLineRate) comm.changeBaudRate(newRate);
    }
    try {
        target.selectCommand(current);
        // The builder has checked it: only three parameters name an expected CRC.
        if (isCrcCheck(current->command) && current->params.size() == 3) {
            result.crcExpected = util.convertHexStringToUlong(current->params[2]);
        }
    } catch (const QuotedInputError& error) {
        // The words of a factory reset are a password: a refusal does not quote them.
        if (current->command == Command::FACTORY_RESET) throw std::runtime_error(error.masked());
        throw;
    }
    const bool answered = baudRateChange || target.retNumOfResponse(current) != 0;
    if (!answered) {
        exchange(Expected::nothing());
        return;
    }
    const Reply reply = exchange(expectedAnswer());
    getAndTranslateResponse(reply);
    // Only a target that took the new rate is followed to it; otherwise the link stays up.
    if (baudRateChange && reply.answer.ack == 0) comm.changeBaudRate(newRate);
}

void CommandRunner::sendOneBlock(DataBlock* block) {
    target.selectRxCommand(current, block);
    getAndTranslateResponse(exchange(expectedAnswer()));
}

void CommandRunner::executeRxCommand() {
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
    } else if (command == Command::RX_DATA_BLOCK_CHANGED) {
        sendChangedSegments();
    } else {
        sendImageFile();
    }
}

uint64_t CommandRunner::openImage(bool fast) {
    return onFiles([&] {
        stream.initReadFile(util.retParameter(current, 0), context.scriptPath);
        if (fast) {
            // The fast packet size lasts; the answer layout stays that of the transport in use.
            const uint16_t perPacket =
                stream.isHexFile() ? FAST_HEX_DATA_PER_PACKET : FAST_TXT_DATA_PER_PACKET;
            stream.setBufferProperties(perPacket, stream.retNumOfHeader(),
                                       stream.retNumberOfCheckSum(), SEGMENT_SIZE_16BIT);
        }
        // The progress counts data bytes, so a whole image ends at its total; the count is a
        // second pass over the file, made only where someone watches.
        const bool watched = stream.retProgressShown() || context.events->enabled();
        const uint64_t total = watched ? stream.retImageDataBytes() : 0;
        announceImage(stream.imageReader().format(), total);
        return total;
    });
}

bool CommandRunner::sendBlocks(const std::function<bool(DataBlock&)>& next, bool fast,
                               uint64_t total, Blocks& blocks) {
    const auto nextBlock = [&](DataBlock& into) { return onFiles([&] { return next(into); }); };
    // A password's packet stays the builder's until its exchange is traced: its trace masks
    // what the packet holds.
    const bool aheadBuilt = !isPassword(current->command);
    const bool watched = total != 0 || context.events->enabled();
    // Between an answer and the next frame only the answer is judged: the next block is read,
    // built and framed while the answer is on its way, it goes out as soon as the answer is in
    // and good, and a block's trace and progress are shown once the next is out (or the loop
    // ends).
    DataBlock block;
    DataBlock ahead;
    bool haveAhead = false;
    bool built = false;  // the builder holds the packet of `block`
    std::exception_ptr aheadFailure;
    uint64_t sent = 0;
    bool untold = false;  // blocks.last is not shown yet
    const CommInterface::GoesOn goesOn = answerGoesOn();
    const auto tell = [&] {
        if (!untold) return;
        untold = false;
        trace(blocks.last.answer);
        if (!watched) return;
        stream.progressUpdate(sent);
        context.events->progress(sent, total);
    };
    for (bool more = nextBlock(block); more; more = haveAhead) {
        if (!built) target.selectRxCommand(current, &block);
        Reply reply;
        try {
            reply = exchange(
                expectedAnswer(),
                [&] {
                    tell();
                    try {
                        haveAhead = nextBlock(ahead);
                        built = haveAhead && aheadBuilt;
                        if (built) {
                            target.selectRxCommand(current, &ahead);
                            comm.prepareNext(*target.retPtrCommandBuffer(), goesOn);
                        }
                    } catch (...) {
                        haveAhead = false;
                        built = false;
                        aheadFailure = std::current_exception();
                    }
                },
                false);
        } catch (...) {
            tell();
            throw;
        }
        blocks.last = std::move(reply);
        untold = true;
        ++blocks.sent;
        sent += block.data.size();
        // A fast write has no answer, but an acknowledgement, where the link has one, still
        // tells whether the target took the block.
        const Verdict verdict = blocks.last.judgement.verdict;
        const bool refused =
            fast ? layout.acknowledged && verdict == Verdict::AckError : verdict != Verdict::Good;
        if (refused) {
            tell();
            reportError(blocks.last);
            return false;  // the block read ahead is never sent, and what it refused never told
        }
        blocks.accepted += block.data.size();
        if (aheadFailure) {
            tell();
            std::rethrow_exception(aheadFailure);
        }
        std::swap(block, ahead);
    }
    tell();
    return true;
}

void CommandRunner::sendImageFile() {
    const Command command = current->command;
    const bool fast = command == Command::RX_DATA_BLOCK_FAST;
    timer.resetTimeCount();
    timer.startUpTimer();
    const uint64_t total = openImage(fast);
    ImageReader& reader = stream.imageReader();
    // A password file's refusals never quote what it holds.
    const auto next = [&](DataBlock& into) {
        try {
            return reader.next(into);
        } catch (const QuotedInputError& error) {
            if (isPassword(command)) throw std::runtime_error(error.masked());
            throw;
        }
    };
    Blocks blocks;
    stream.progressStart(util.commandWord(command), total);
    const bool sent = sendBlocks(next, fast, total, blocks);
    stream.progressEnd();
    stream.closeReadFile();

    if (isPassword(command)) {
        // A failure was written by the loop already; an empty file unlocked nothing.
        if (!sent) return;
        if (blocks.sent == 0) {
            fail("[ERROR_MESSAGE]Password file " + util.retParameter(current, 0) +
                     " holds no password; nothing was sent!",
                 ErrorClass::Input);
            return;
        }
        getAndTranslateResponse(blocks.last);  // judged good by the loop
        return;
    }
    lastTransferTime = timer.returnTimeCount();
    result.bytes = written;
    // A refused transfer is no transfer to time: its error line says what happened.
    if (sent) stream.calcTransSpeed(lastTransferTime, written, false);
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
    const uint32_t perPacket = std::max<uint32_t>(1, stream.retNumOfDataPerPacket());
    for (const DataBlock& run : context.unitData) {
        std::string bytes;
        for (uint8_t byte : run.data) {
            if (!bytes.empty()) bytes += ' ';
            bytes += hex_digits::UPPER[byte >> 4];
            bytes += hex_digits::UPPER[byte & 0xF];
        }
        const std::string address = util.convertUlongToString(run.startAddress, true);
        stream.writeLogFile("Unit data at " + address + ": " + bytes, true);
        packet.command = dataBlockCommandOf(mode.family);
        packet.params.clear();
        for (size_t at = 0; at < run.data.size(); at += perPacket) {
            DataBlock block;
            block.startAddress = run.startAddress + static_cast<uint32_t>(at);
            const size_t count = std::min<size_t>(perPacket, run.data.size() - at);
            block.data.assign(run.data.begin() + at, run.data.begin() + at + count);
            target.selectRxCommand(current, &block);
            const Reply reply = exchange(expectedAnswer());
            if (reply.judgement.verdict != Verdict::Good) {
                reportError(reply);
                return;
            }
        }
        packet.command = crcCheckCommandOf(mode.family);
        packet.params = {address,
                         util.convertUlongToString(static_cast<uint32_t>(run.data.size()), true),
                         util.convertUlongToString(Crc16::of(run.data), true)};
        executeOtherCommand();
        if (!result.ok()) return;
    }
    result.bytes = written;
}

bool CommandRunner::readMatchesTarget(uint32_t address, const std::vector<uint8_t>& data) {
    const uint16_t read = Crc16::of(data);
    const auto length = static_cast<uint32_t>(data.size());
    const std::string range = util.convertUlongToString(address, true) + " to " +
                              util.convertUlongToString(address + length - 1, true);
    const std::optional<uint16_t> calculated =
        targetCrc(address, length, "to check the bytes read from " + range);
    if (!calculated) return false;
    if (*calculated == read) return true;
    fail("[ERROR_MESSAGE]" + util.commandWord(current->command) + ": the bytes read from " +
             range + " do not match the target's memory: CRC " +
             util.convertUlongToString(read, true) + " of the bytes read, " +
             util.convertUlongToString(*calculated, true) + " calculated by the target!",
         ErrorClass::Link);
    return false;
}

std::optional<uint16_t> CommandRunner::targetCrc(uint32_t address, uint32_t length,
                                                 const std::string& what) {
    CommandParams check;
    check.command = crcCheckCommandOf(mode.family);
    check.params = {util.convertUlongToString(address, true),
                    util.convertUlongToString(length, true)};
    const AsCommand own(current, check);
    target.selectCommand(current);
    const Reply reply = exchange(expectedAnswer());
    if (reply.judgement.verdict != Verdict::Good) {
        reportError(reply);
        return std::nullopt;
    }
    const Answer& answer = reply.answer;
    if (!answer.whole || answer.data.size() < 2) {
        fail("[ERROR_MESSAGE]" + util.commandWord(own.line().command) +
                 ": the target gave no CRC " + what + "!",
             ErrorClass::Link);
        return std::nullopt;
    }
    return static_cast<uint16_t>(answer.data[0] + 256u * answer.data[1]);
}

Command CommandRunner::dataBlockCommandOf(Family family) {
    return family == Family::R7xx ? Command::RX_DATA_BLOCK_32 : Command::RX_DATA_BLOCK;
}

Command CommandRunner::crcCheckCommandOf(Family family) {
    return family == Family::R7xx ? Command::CRC_CHECK_32 : Command::CRC_CHECK;
}

Command CommandRunner::eraseSegmentCommandOf(Family family) {
    return family == Family::R7xx ? Command::ERASE_SEGMENT_32 : Command::ERASE_SEGMENT;
}

bool CommandRunner::findChanged(const ProgrammedMemory& image,
                                std::vector<SegmentPlan::Found>& found) {
    found.assign(image.segments.size(), SegmentPlan::Found::Same);
    for (size_t i = 0; i < image.segments.size(); ++i) {
        const ProgrammedMemory::Segment& segment = image.segments[i];
        if (segment.length == 0) continue;  // holds no byte
        const uint32_t half = segment.length / 2;
        const auto rangeOf = [&](uint32_t from, uint32_t count) {
            return "of " + util.convertUlongToString(from, true) + " to " +
                   util.convertUlongToString(from + count - 1, true);
        };
        const std::optional<uint16_t> whole =
            targetCrc(segment.start, segment.length, rangeOf(segment.start, segment.length));
        if (!whole) return false;
        SegmentPlan::Sums sums = SegmentPlan::wholeOnly(*whole);
        if (SegmentPlan::worthHalves(segment, *whole)) {
            const std::optional<uint16_t> first =
                targetCrc(segment.start, half, rangeOf(segment.start, half));
            if (!first) return false;
            const std::optional<uint16_t> second = targetCrc(
                segment.start + half, segment.length - half,
                rangeOf(segment.start + half, segment.length - half));
            if (!second) return false;
            sums = {*whole, *first, *second};
        } else if (SegmentPlan::halvesNeeded(segment.length)) {
            found[i] = SegmentPlan::Found::Differs;  // the whole range alone tells
            continue;
        }
        found[i] = SegmentPlan::judge(segment, sums);
    }
    return true;
}

void CommandRunner::sendChangedSegments() {
    if (!takesSegmentErase(mode.family)) {
        fail(NO_SEGMENT_ERASE, ErrorClass::Usage);
        return;
    }
    timer.resetTimeCount();
    timer.startUpTimer();
    const std::string& name = util.retParameter(current, 0);
    const ProgrammedMemory image = changedSegmentsImage(name);
    // Counted as they happen, so a failed step still says what was done.
    Outcome::Segments& counts = result.segments.emplace();
    std::vector<SegmentPlan::Found> found;
    if (!findChanged(image, found)) return;
    const SegmentPlan plan(image, found, stream.retCrcSegmentSize());
    counts.skipped = plan.skippedCount();
    if (!eraseChangedSegments(plan, counts)) return;
    if (!writeChangedSegments(name, image, plan, counts)) return;
    lastTransferTime = timer.returnTimeCount();
    stream.writeLogFile("[SUCCESS_MESSAGE]" + std::to_string(counts.skipped) +
                            " segments skipped, " + std::to_string(counts.erased) + " erased, " +
                            std::to_string(counts.written) + " written; " +
                            std::to_string(written) + " bytes sent",
                        true);
    stream.calcTransSpeed(lastTransferTime, written, false);
}

ProgrammedMemory CommandRunner::changedSegmentsImage(const std::string& name) {
    // The verification image the run holds of this image (command-line mode's, read before the
    // erase step), or one read now; the write's own reading checks that it is still the image.
    return onFiles([&] {
        stream.initReadFile(name, context.scriptPath);
        if (!stream.retVerificationOfOpenImage()) stream.getDataOfProgrammedMemory();
        stream.closeReadFile();
        return *stream.retProgrammedMemory();
    });
}

bool CommandRunner::eraseChangedSegments(const SegmentPlan& plan, Outcome::Segments& counts) {
    CommandParams packet;
    const AsCommand own(current, packet);
    packet.command = eraseSegmentCommandOf(mode.family);
    for (const uint32_t start : plan.erases()) {
        packet.params = {util.convertUlongToString(start, true)};
        target.selectCommand(current);
        const Reply reply = exchange(expectedAnswer());
        if (reply.judgement.verdict != Verdict::Good) {
            reportError(reply);
            return false;
        }
        ++counts.erased;
    }
    return true;
}

bool CommandRunner::writeChangedSegments(const std::string& name, const ProgrammedMemory& image,
                                         const SegmentPlan& plan, Outcome::Segments& counts) {
    // The whole image is read again, also when nothing is written: it must still be the image
    // the checks were made for.
    const std::string path = onFiles([&] {
        stream.initReadFile(name, context.scriptPath, false);
        uint64_t imageBytes = 0;
        for (const ProgrammedMemory::Segment& segment : image.segments) {
            imageBytes += segment.length;
        }
        announceImage(stream.imageReader().format(), imageBytes);
        return stream.retImagePath();
    });
    SegmentPieces pieces(image, plan.written(), path);
    ImageReader& reader = stream.imageReader();
    std::vector<DataBlock> waiting;
    size_t nextWaiting = 0;
    const auto next = [&](DataBlock& into) {
        while (nextWaiting == waiting.size()) {
            waiting.clear();
            nextWaiting = 0;
            DataBlock block;
            if (!reader.next(block)) {
                pieces.finish();
                return false;
            }
            pieces.take(block, waiting);
        }
        into = std::move(waiting[nextWaiting++]);
        return true;
    };
    CommandParams packet;
    const AsCommand own(current, packet);
    packet.command = dataBlockCommandOf(mode.family);
    written = 0;  // the data the blocks carry, not the checks' and erases' fields
    Blocks blocks;
    stream.progressStart(util.commandWord(own.line().command), plan.bytesToWrite());
    const bool sent = sendBlocks(next, false, plan.bytesToWrite(), blocks);
    stream.progressEnd();
    stream.closeReadFile();
    result.bytes = written;
    // The entries the target took whole: they are sent in order.
    uint64_t accepted = blocks.accepted;
    for (size_t i = 0; i < image.segments.size(); ++i) {
        if (!plan.written()[i]) continue;
        if (accepted < image.segments[i].length) break;
        accepted -= image.segments[i].length;
        ++counts.written;
    }
    return sent;
}

void CommandRunner::sendCustomCommandFile() {
    const std::vector<uint8_t> packet = onFiles([&] {
        stream.initReadCustomCommand(util.retParameter(current, 0), context.scriptPath);
        std::vector<uint8_t> bytes = stream.readCustomCommandPacket();
        stream.closeReadFile();
        return bytes;
    });
    std::vector<uint8_t> bytes = packet;
    target.selectCustomCommand(current, &bytes);
    getAndTranslateResponse(exchange(expectedAnswer()));
}

void CommandRunner::readChunks(uint32_t address, uint32_t length, std::vector<uint8_t>& data) {
    // Each answer is judged and its data taken on its own, by the layout of this transport,
    // so an error answer or a short one never reaches the dump as memory.
    const uint32_t perPacket = stream.retNumOfDataPerPacket();
    uint32_t chunk = std::min(length, perPacket);
    uint32_t at = address;
    bool built = false;  // the builder holds the packet of this chunk
    while (data.size() < length) {
        if (!built) target.selectTxCommand(current, at, chunk);
        built = false;
        // The next chunk's packet is built and framed while this answer is on its way, and goes
        // out as soon as the answer is in and holds this chunk whole.
        const uint32_t nextChunk =
            std::min(perPacket, length - static_cast<uint32_t>(data.size()) - chunk);
        const CommInterface::GoesOn whole = [chunk](uint8_t code, const uint8_t*, size_t size) {
            return InterruptWatch::pending() == 0 && code == AnswerFrame::DATA_ANSWER &&
                   size == chunk;
        };
        const Reply reply = exchange(Expected::answer(chunk), [&] {
            if (nextChunk == 0) return;
            try {
                target.selectTxCommand(current, at + chunk, nextChunk);
                comm.prepareNext(*target.retPtrCommandBuffer(), whole);
                built = true;
            } catch (const std::exception&) {
                built = false;  // built again in its turn, where its refusal is said
            }
        });
        if (reply.judgement.verdict != Verdict::Good) {
            reportError(reply);
            return;
        }
        const Answer& answer = reply.answer;
        if (!answer.whole || answer.code != AnswerFrame::DATA_ANSWER ||
            answer.data.size() != chunk) {
            fail("[ERROR_MESSAGE]Answer to the memory read at " +
                     util.convertUlongToString(at, true) + " does not hold the " +
                     std::to_string(chunk) + " bytes requested!",
                 ErrorClass::Link);
            return;
        }
        data.insert(data.end(), answer.data.begin(), answer.data.end());
        stream.progressUpdate(data.size());
        context.events->progress(data.size(), length);
        at += chunk;
        chunk = std::min(perPacket, length - static_cast<uint32_t>(data.size()));
    }
}

void CommandRunner::executeTxCommand() {
    const std::string& dumpName = util.retParameter(current, 2);
    // Where the read chunk follows the dump's format, it is that of this dump's own name.
    if (layout.readChunkHex != 0 && util.hasEnding(dumpName, ".hex")) {
        stream.setBufferProperties(layout.readChunkHex, layout.dataOffset(), layout.checksumBytes,
                                   SEGMENT_SIZE_16BIT);
    } else if (layout.readChunkTxt != 0 && util.hasEnding(dumpName, ".txt")) {
        stream.setBufferProperties(layout.readChunkTxt, layout.dataOffset(), layout.checksumBytes,
                                   SEGMENT_SIZE_16BIT);
    }
    timer.resetTimeCount();
    timer.startUpTimer();
    const uint32_t address = util.convertHexParameter(current, 0);
    const uint32_t length = util.convertHexParameter(current, 1);
    if (length > MAX_READ_LENGTH) {
        fail(MAX_READ_LENGTH_TEXT, ErrorClass::Usage);
        return;
    }
    // The builder refuses a range its packets cannot carry, to its last byte, before the
    // dump is opened, so a refused read leaves no file behind.
    checkReadRange(*current, address, length, target, util);
    onFiles([&] { stream.initWriteFile(dumpName, address, context.scriptPath); });
    result.file = dumpName;

    std::vector<uint8_t> data;
    data.reserve(length);
    stream.progressStart(util.commandWord(current->command), length);
    readChunks(address, length, data);
    stream.progressEnd();

    // A read that stopped early is written without its end, so no reader takes it for whole;
    // the same for bytes that may have been damaged on the way. What arrived is kept.
    bool whole = data.size() == length;
    if (!whole) {
        stream.markDumpIncomplete(static_cast<uint32_t>(data.size()), length);
    } else if (length > 0 && !layout.answersChecked && !readMatchesTarget(address, data)) {
        stream.markDumpUnverified();
        whole = false;
    }
    result.bytes = data.size();
    result.complete = whole;
    const std::string incomplete = onFiles([&] {
        stream.writeDumpData(data);
        return stream.closeDumpFile();
    });
    if (!incomplete.empty()) fail(incomplete, ErrorClass::Link);
    if (!result.ok()) return;  // a read cut short is no transfer to time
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
