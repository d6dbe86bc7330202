#pragma once
// Runs one command on the connection of the last MODE: builds its packets, exchanges them,
// judges each answer and reports it. Owns the transfer loops (image, custom command, memory
// read, segment erase before a write, CRC verification of an image). Every executor returns an
// Outcome; what follows a failure is the caller's to decide.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comm/CommInterface.h"
#include "core/Outcome.h"
#include "core/RunContext.h"
#include "core/SegmentPlan.h"
#include "core/Timer.h"
#include "stream/ImageRecord.h"
#include "target/BslResponseHandler.h"
#include "target/TargetInterface.h"
#include "util/Records.h"

class ImageReader;
class ScripterStream;
class Util;

class CommandRunner {
public:
    // Borrows them all; the interpreter makes a new runner for every connection, and with it
    // the decoder of the connection's answers.
    CommandRunner(CommInterface& comm, TargetInterface& target, ScripterStream& stream, Util& util,
                  const ModeParams& mode, RunContext& context);
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // One command, as a script line or a command-line step gives it. An error line makes the
    // outcome Failed, with its class and that line; the runner never ends the run itself.
    // Refusals that end the run (a parameter the builder cannot take, a file that cannot be
    // read, a transport failure) are thrown, as ClassedError where the class is not usage.
    Outcome execute(const CommandParams& command);

    // Erases every segment the image's entries reach, entry by entry, with `command`
    // (ERASE_SEGMENT or ERASE_SEGMENT_32); stops at the first that fails.
    Outcome eraseSegments(const ProgrammedMemory& image, Command command, uint32_t segmentSize);
    // Checks every entry of the image by CRC_CHECK; stops at the first that does not match.
    // `failed` (when given) receives the segment that failed.
    Outcome verifyImage(const ProgrammedMemory& image,
                        ProgrammedMemory::Segment* failed = nullptr);

    double retLastTransferTime() const { return lastTransferTime; }

    // Where a file command names its file among its parameters; nullopt for other commands.
    static std::optional<size_t> fileIndexOf(Command command);
    // Refuses a file command whose name was cut at a separator, before anything is opened.
    static void checkFileNameIsLast(const CommandParams& command, const Util& util);
    // Why RX_UNIT_DATA cannot run with these parameters, unit data and family; "" when it can.
    static std::string unitDataRefusal(const CommandParams& command, bool haveUnitData,
                                       Family family);
    // Refuses a read its packets cannot carry (past 0xFFFFFFFF, beyond the builder's address
    // range to its last byte).
    static void checkReadRange(const CommandParams& command, uint32_t address, uint32_t length,
                               TargetInterface& target, const Util& util);

    static constexpr uint32_t MAX_READ_LENGTH = 0xFFFF;
    static constexpr const char* MAX_READ_LENGTH_TEXT =
        "[ERROR_MESSAGE]Maximum number of bytes to be read is 0xFFFF!";
    static constexpr const char* JTAG_FAMILY_REFUSAL =
        "[ERROR_MESSAGE]This feature only applicable for Flash and Fram devices!";
    static constexpr const char* NO_JTAG_PASSWORD =
        "[ERROR_MESSAGE]No JTAG lock password is prepared; JTAG_PASSWORD sends nothing!";
    // The families whose memory takes no segment erase (FRAM), on a segment erase or a write of
    // the changed segments.
    static constexpr const char* NO_SEGMENT_ERASE =
        "[ERROR_MESSAGE]Erase segment is not applicable for FRAM devices!";
    static bool takesSegmentErase(Family family) {
        return family != Family::Fram && family != Family::Crypto;
    }
    // The family's own data block, CRC check and segment erase: the 32-bit forms on R7xx.
    static Command dataBlockCommandOf(Family family);
    static Command crcCheckCommandOf(Family family);
    static Command eraseSegmentCommandOf(Family family);

private:
    // One exchange as the runner saw it: the answer and how it was judged.
    struct Reply {
        Answer answer;
        AnswerJudgement judgement;
    };

    void run();
    // Writes an error line and the lines that say more about it; the first one is the
    // command's outcome.
    void fail(const std::string& line, ErrorClass errorClass,
              const std::vector<std::string>& details = {});
    // After an acknowledgement error: what to check when nothing came at all.
    std::vector<std::string> silenceDetail(const Answer& answer) const;
    // Writes a result text: an error line through fail(), anything else as it is.
    void report(const std::string& text, ErrorClass errorClass);
    // Why the loader or the link refused the answer.
    ErrorClass classOf(Verdict verdict, const Answer& answer) const;

    // What the answer to the current command is awaited as.
    Expected expectedAnswer() const;
    // What lets a block's frame go out ahead: an answer judged good, and no interrupt.
    static CommInterface::GoesOn answerGoesOn();
    // Sends the packet the builder holds, runs `meanwhile` while the answer is on its way,
    // waits for what `expected` names and judges it. Shows the trace unless `traced` is false
    // (the caller shows it later); writes nothing else.
    Reply exchange(const Expected& expected, const std::function<void()>& meanwhile = {},
                   bool traced = true);
    // Writes the error line of a refused answer; nothing for a good one.
    void reportError(const Reply& reply);
    // Writes the error line, or the text of a good answer.
    void getAndTranslateResponse(const Reply& reply);
    // Where in the frame sent the secret bytes of the current packet lie, with every byte
    // computed from them (the frame's checksum).
    std::pair<uint32_t, uint32_t> secretRange(const Answer& answer) const;
    void trace(const Answer& answer);

    void executePcCommand();
    void executeOtherCommand();
    void executeRxCommand();
    void executeTxCommand();
    void sendOneBlock(DataBlock* block);
    void sendImageFile();
    // Opens the image of the current command; its progress total (0 when nobody watches).
    uint64_t openImage(bool fast);
    // What a loop of blocks came to.
    struct Blocks {
        uint32_t sent = 0;      // blocks sent
        uint64_t accepted = 0;  // their data bytes the target took
        Reply last;             // the last one's
    };
    // Sends the blocks `next` hands out (false when there are no more) until one is refused;
    // false then. The next block is read while the answer to one is on its way.
    bool sendBlocks(const std::function<bool(DataBlock&)>& next, bool fast, uint64_t total,
                    Blocks& blocks);
    // RX_DATA_BLOCK_CHANGED: each segment of the image checked by CRC, then only the segments
    // the target does not hold erased (unless blank) and written.
    void sendChangedSegments();
    // Its verification image: the one the run holds of it, or one read now.
    ProgrammedMemory changedSegmentsImage(const std::string& name);
    // The plan's segment erases, each counted; false after an error line.
    bool eraseChangedSegments(const SegmentPlan& plan, Outcome::Segments& counts);
    // The plan's entries written from the image read again, the entries the target took whole
    // counted; false after an error line.
    bool writeChangedSegments(const std::string& name, const ProgrammedMemory& image,
                              const SegmentPlan& plan, Outcome::Segments& counts);
    // Asks the target's CRC of each entry of `image` (and of its halves where that can still
    // tell); false after an error line.
    bool findChanged(const ProgrammedMemory& image, std::vector<SegmentPlan::Found>& found);
    // The target's CRC-16 of `length` bytes from `address`, by the family's CRC command; nullopt
    // after an error line. `what` names the range in the line of an answer without a CRC.
    std::optional<uint16_t> targetCrc(uint32_t address, uint32_t length, const std::string& what);
    void sendCustomCommandFile();
    // The memory read of the current command into `data`, chunk by chunk, until a chunk fails.
    void readChunks(uint32_t address, uint32_t length, std::vector<uint8_t>& data);
    // Over a link whose answers carry no checksum: the family's CRC check of the range read
    // agrees with the bytes; otherwise an error line names the range and false comes back.
    bool readMatchesTarget(uint32_t address, const std::vector<uint8_t>& data);
    // RX_UNIT_DATA: each run of the unit data by data-block packets, then checked by CRC.
    void executeUnitData();
    // With events: the open image's event, with its data bytes and SHA-256.
    void announceImage(ImageFormat format, uint64_t bytes);

    CommInterface& comm;
    TargetInterface& target;
    ScripterStream& stream;
    Util& util;
    const ModeParams& mode;
    RunContext& context;
    const AnswerLayout layout;  // of the link, fixed for its life
    BslResponseHandler decoder;
    CommandParams* current = nullptr;  // the command being executed
    Timer timer;
    double lastTransferTime = 0.0;
    Outcome result;        // of the command being executed
    uint32_t written = 0;  // data bytes the command's packets carried
};
