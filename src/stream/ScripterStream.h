#pragma once
// All file and console I/O of a run, behind one front: the script, the banner and the file
// names are its own; messages, log, trace, speed report and progress go to the Console,
// images are read by an ImageReader (and summed up by the VerificationImage), dumps are
// written by the DumpWriter, custom command files read by the CustomCommandReader.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "stream/Console.h"
#include "stream/DumpWriter.h"
#include "stream/ImageReader.h"
#include "stream/LineSource.h"
#include "stream/VerificationImage.h"
#include "util/Records.h"

class ImageFileName;
class Util;

class ScripterStream {
public:
    static constexpr const char* VERSION_LINE = "Trelvo 3.2.1";

    ScripterStream(Util* util, bool cliMode);
    ~ScripterStream();
    ScripterStream(const ScripterStream&) = delete;
    ScripterStream& operator=(const ScripterStream&) = delete;

    // Banner, script opening (script mode) and the base path for later file names.
    // Throws "File Scripter is not available..." when the script cannot be opened (its path and
    // the system's reason after it), and UsageError when the prompt's input ends before a name.
    std::string startScripter(const char* scriptName);
    // The run's start time as taken by startScripter (unset before it).
    boost::posix_time::ptime retStartTime() const;
    bool getLine();
    std::string retStringCommand() const;
    void closeScriptFile();
    bool retCliMode() const;

    // The one message routine: colour by prefix, quiet mode, copy into the log. It only
    // prints: what an error line means for the run is for the caller to decide.
    void writeLogFile(const std::string& message, bool indent);
    // A message that ends the run, through the same routine, as an error line whatever its
    // prefix: red, shown in quiet mode, counted. Its text stays as it is.
    void writeErrorLine(const std::string& message, bool indent);
    // A line that says more about the error line before it: shown and logged as that line is
    // (also when quiet), not counted as an error line of its own.
    void writeErrorDetail(const std::string& message, bool indent);
    // The log's failure line after it was shown (Console::takeShownLogFailure), once.
    std::string takeLogFailure();
    // Text as it is, on the console alone (Console::writeUnlogged).
    void writeUnlogged(const std::string& text);
    // An error line was written (printed and, with a log, logged) in this run.
    bool retErrorLineWritten() const;
    // Error lines written so far.
    unsigned retErrorLineCount() const;
    void setEnQuiet(bool quiet);
    bool getEnQuiet() const;
    // Colour escapes on the console from here on, or none (the run chooses by its settings).
    void setColour(bool wanted);
    void showHeaderFileStatus();

    void setBufferProperties(uint16_t numOfDataPerPacket, uint16_t numOfHeader,
                             uint16_t numberOfCheckSum, uint16_t crcSegmentSize);
    uint16_t retNumOfDataPerPacket() const;
    uint16_t retNumOfHeader() const;
    uint16_t retNumberOfCheckSum() const;
    uint16_t retCrcSegmentSize() const;

    std::string getThePathFile(std::string fileName, std::string basePath) const;

    // Image reading. initReadFile prints "Read Txt File  : <path>" and opens the image by
    // its name's ending (ImageFileName: .hex, .txt, the S-record, ELF and "name.bin@ADDR"
    // binary endings, letter case aside); it throws when the name has none of them, a binary
    // has no valid load address or the file cannot be read. The packet size of the open
    // image follows setBufferProperties. A dump this run wrote under a name tag is read
    // from where it went. `told` false leaves the "Read Txt File" line out (an image read a
    // second time in one command).
    void initReadFile(std::string fileName, std::string basePath, bool told = true);
    // The path of the image opened by initReadFile, without a binary's "@ADDR"; empty while
    // none is open.
    std::string retImagePath() const;
    // Data bytes of the image opened by initReadFile, the total for a write's progress: those
    // of its verification image when that is the one held, else counted by a second, silent
    // pass over the file that leaves the open reader as it is. For an image its reader
    // refuses, the bytes before the refusal; 0 while none is open.
    uint64_t retImageDataBytes() const;
    // A progress line would be drawn (standard error a terminal, quiet mode off).
    bool retProgressShown() const;
    // The open image's reader: one block per next(). Throws while no image was opened.
    ImageReader& imageReader();
    // The open image is read by records (Intel HEX or another format that is not a text
    // image), and so takes Intel HEX's packet sizes.
    bool isHexFile() const;
    bool isTxtFile() const;
    void closeReadFile();
    // The same reading through status codes: after each read the status is 1, with the
    // next block in retDataBlockRead(), or with an empty block once the image is complete;
    // the line status is 3 when no block follows. clearDataBlock() sets the status back to 0.
    // Both read calls read by the open image's own format.
    void readHexFile();
    void readTxtFile();
    uint32_t retScripterReadStatus() const;
    uint32_t retReadLineStatus() const;
    DataBlock* retDataBlockRead();
    void clearDataBlock();
    // Decodes one Intel HEX line (throwing as the reader does) and sets the line status by
    // its type: 1 extended linear address, 2 data, 3 end of file. `offset` is not used.
    void getHexLineParams(const std::string& line, uint32_t offset);

    // Verification image of the image opened by initReadFile: its contiguous segments, each
    // closed at an address jump, an extended address, the end, or on reaching the CRC segment
    // size, with start, length and CRC-16 as text. Reads the file to its end and closes it.
    // On any error the lists are left empty, never half built.
    void getDataOfProgrammedMemory();
    ProgrammedMemory* retProgrammedMemory();
    // The verification image held is that of the image initReadFile opened last.
    bool retVerificationOfOpenImage() const;
    // Takes `memory` as the verification image of the image `fileName` names, as a check
    // before the run built it, instead of reading the file again; prints the line of that
    // reading as initReadFile does.
    void useProgrammedMemory(const ProgrammedMemory& memory, const std::string& fileName,
                             const std::string& basePath);

    // Memory dumps (DumpWriter), in the format of the dump's name (.txt or .hex, letter case
    // aside). A dump is written beside its place and moved there when it is closed, so an
    // existing file of that name is replaced only by a complete dump; an incomplete one goes
    // to "<path>.partial". With a log name tag (setLogNameTag), the tag joins the dump's name
    // before its ending, as in the log's name: "rb.txt" is written as "rb_<tag>.txt", so the
    // devices of a gang run keep apart. Prints "Write Txt File : <path>" with the path written;
    // throws when the name has neither ending or the file cannot be created. The start
    // address text is read as a number first; the dump's address line is made from the number.
    void initWriteFile(std::string fileName, std::string startAddress, std::string basePath);
    void initWriteFile(std::string fileName, uint32_t startAddress, std::string basePath);
    // Refuses a dump's name without either ending, as initWriteFile does.
    void checkDumpName(const std::string& fileName) const;
    // Data bytes that are already free of any answer framing, by the open dump's own format.
    // Several calls on one dump continue where the last one stopped.
    void writeDumpData(const std::vector<uint8_t>& data);
    // The same for the callers that name a format: both write by the open dump's own.
    void writeTxtData(const std::vector<uint8_t>& data);
    void writeHexData(const std::vector<uint8_t>& data);
    // Cut the receive buffer into answer packets by the buffer properties, then write the data.
    void writeTxtFile(std::vector<uint8_t>* rxBuffer, uint32_t count);
    void writeHexFile(std::vector<uint8_t>* rxBuffer, uint32_t count);
    // Closes the dump as closeWriteFile() does, but returns the error line of an incomplete
    // dump ("" when complete or when none is open) instead of writing it.
    std::string closeDumpFile();
    // Same as closeWriteFile(true).
    void closeWriteFile();
    // A complete dump gets its end ("q" or the end-of-file record) and replaces the file of its
    // name. An incomplete one (or one marked so) goes to "<path>.partial" without it, so every
    // reader refuses it as cut short, the file of its own name stays as it was, and an error
    // line naming the ".partial" file is written after. Throws "[ERROR_MESSAGE]Writing <path>
    // failed: <reason>" when the data cannot be written; nothing then replaces the file.
    void closeWriteFile(bool complete);
    // The memory read behind the open dump stopped early: `got` of `wanted` bytes arrived.
    void markDumpIncomplete(uint32_t got, uint32_t wanted);
    // The bytes of the open dump did not pass the target's CRC check.
    void markDumpUnverified();
    // Drops the open dump; an existing file of its name stays as it was.
    void discardWriteFile();
    uint32_t retBytesWritten() const;
    std::string calcAndConvCheckSumHexLine(const std::string& line);

    // Log file, trace and speed report.
    void initLogTxtFile(bool enable, std::string baseName);
    // Before initLogTxtFile: a tag that is not empty goes into the log's name,
    // <script name without .txt>_<tag>_<date>_<time>.log, and into every later dump's name
    // (initWriteFile). A tag with a "/" is refused.
    void setLogNameTag(std::string tag);
    // The log file's name as opened; empty while no log was opened.
    std::string retLogFilePath() const;
    void closeLogFile();
    // Sent bytes in [maskFrom, maskFrom + maskCount) are shown as "[**] " (secrets).
    void showVerbose(std::vector<uint8_t>* txBuffer, std::vector<uint8_t>* rxBuffer,
                     uint32_t rxStart, uint32_t rxCount, bool enabled, uint32_t maskFrom = 0,
                     uint32_t maskCount = 0);
    void writeVerbose(std::vector<uint8_t>* buffer, uint32_t start, uint32_t count,
                      uint8_t direction, uint32_t maskFrom = 0, uint32_t maskCount = 0);
    void calcTransSpeed(double seconds, uint32_t bytes, bool isRead);

    // Progress of a transfer on standard error, drawn only when it is a terminal and quiet
    // mode is off; never logged. Every message clears it first.
    void progressStart(const std::string& what, uint64_t total);
    void progressUpdate(uint64_t done);
    void progressEnd();
    // Size of the open image (or custom command) file and how many of its bytes were read.
    uint64_t retReadFileSize() const;
    uint64_t retReadFilePosition() const;

    // Custom command file: one packet per file. initReadCustomCommand prints "Read Txt File
    // for custom command  : <path>" and opens it; it throws for a name without ".txt" and a
    // file that cannot be read.
    void initReadCustomCommand(std::string fileName, std::string basePath);
    // Reads the whole command (CustomCommandReader) and prints "Maximum buffer size  for
    // custom command reached!" when it was cut at the packet size; throws as the reader
    // does. The command is read once: later calls give the same bytes.
    std::vector<uint8_t> readCustomCommandPacket();
    // The same through the status calls: status 1 and line status 3 once read.
    void readCustomCommand();

    // Checks of the inputs before a run: the same reading and refusals as initReadFile and
    // the blocks after it (and, for an image, its verification image, built in the same
    // reading with `segmentSize`, 0 for the stream's), or initReadCustomCommand and
    // readCustomCommandPacket, silently and leaving the open files alone. For a password file
    // the refusals do not quote it. `visit` (when given) sees every block as the run would
    // send it, and may refuse it. An image's verification image comes back (none for a
    // password file).
    ProgrammedMemory checkImageFile(const std::string& fileName, const std::string& basePath,
                                    bool password,
                                    const std::function<void(const DataBlock&)>& visit = {},
                                    uint16_t segmentSize = 0) const;
    void checkCustomCommandFile(const std::string& fileName, const std::string& basePath) const;
    // The path a command's file name stands for (for a dump of this run, the one written).
    std::string resolvedPath(const std::string& fileName, const std::string& basePath) const;
    // Every line of the script at `scriptPath` as getLine() would give it, from its start; the
    // script being run stays where it is.
    void forEachScriptLine(const std::string& scriptPath,
                           const std::function<void(const std::string&)>& visit) const;

    std::vector<uint8_t>* retPtrCustomCmdBuffer();

private:
    void readBlock();
    std::vector<uint8_t> cutAnswerPackets(const std::vector<uint8_t>* rxBuffer,
                                          uint32_t count) const;
    std::string timeText() const;
    // The image at `path` by the format its name gives; throws when it cannot be read.
    std::unique_ptr<ImageReader> openImage(const ImageFileName& image, const std::string& path,
                                           uint64_t* size) const;
    // A dump this run wrote under its device's tag is read back by the name the script gave.
    std::string dumpOrFile(const std::string& path) const;
    // Which image a name stands for: its path and a binary's load address.
    std::string keyOf(const ImageFileName& image, const std::string& basePath) const;

    uint32_t readLineStatus = 0;
    uint32_t scripterReadStatus = 0;
    bool hexFile = false;
    bool txtFile = false;
    Util* util;
    uint16_t numOfDataPerPacket = 256;
    uint16_t numOfHeader = 4;
    uint16_t numberOfCheckSum = 2;
    uint16_t crcSegmentSize = 512;
    bool cliMode;
    std::unique_ptr<LineSource> scriptLines;
    std::string currentLine;
    boost::posix_time::ptime startTime;
    std::string headerText;
    std::string filePath;
    std::unique_ptr<ImageReader> reader;
    std::string imagePath;                           // of the open image
    uint32_t imageLoadAddress = 0;                   // of the open image, when it is a binary
    std::string imageKey;                            // of the open image (keyOf)
    std::string verificationKey;  // of the image the verification image holds; "" for none
    std::map<std::string, std::string> taggedDumps;  // name given -> path written
    std::unique_ptr<LineSource> customLines;
    uint64_t dataFileSize = 0;  // bytes of the open image or custom command file
    DataBlock dataBlockRead;
    VerificationImage verification;
    std::vector<uint8_t> customCmdBuffer;
    bool customRead = false;  // the open custom command file was read
    DumpWriter dump;
    Console console;
};
