#pragma once
// All file and console I/O of a run: script, messages, images in, dumps out,
// custom command files, log file, verbose trace and speed report.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "stream/AtomicFileWriter.h"
#include "stream/Console.h"
#include "util/Records.h"

class Util;

class ScripterStream {
public:
    static constexpr const char* VERSION_LINE = "Trelvo 3.2.1";
    // Longest line taken from any script, image or custom command file; a longer one is
    // refused, so a file without line ends cannot fill the memory.
    static constexpr size_t MAX_LINE_BYTES = size_t{4} << 20;

    ScripterStream(Util* util, bool cliMode);
    ~ScripterStream();
    ScripterStream(const ScripterStream&) = delete;
    ScripterStream& operator=(const ScripterStream&) = delete;

    // Banner, script opening (script mode) and the base path for later file names.
    // Throws "File Scripter is not available..." when the script cannot be opened.
    std::string startScripter(const char* scriptName);
    // The run's start time as taken by startScripter (unset before it).
    boost::posix_time::ptime retStartTime() const;
    bool getLine();
    std::string retStringCommand() const;
    void closeScriptFile();
    bool retCliMode() const;

    // The one message routine: colour by prefix, quiet mode, copy into the log. In strict
    // mode an error line ("[ERROR_MESSAGE]..." or "[ACK_ERROR_MESSAGE]...") is printed and
    // logged and then StrictStop is thrown, once: strict mode is off afterwards, so the
    // entry's own error line cannot throw again. An entry printing a run-ending error that
    // is not a StrictStop should call setStrict(false) first.
    void writeLogFile(const std::string& message, bool indent);
    void setStrict(bool strict);
    // An error line was written (printed and, with a log, logged) in this run.
    bool retErrorLineWritten() const;
    // Error lines written so far.
    unsigned retErrorLineCount() const;
    void setEnQuiet(bool quiet);
    bool getEnQuiet() const;
    void showHeaderFileStatus();

    void setBufferProperties(uint16_t numOfDataPerPacket, uint16_t numOfHeader,
                             uint16_t numberOfCheckSum, uint16_t crcSegmentSize);
    uint16_t retNumOfDataPerPacket() const;
    uint16_t retNumOfHeader() const;
    uint16_t retNumberOfCheckSum() const;
    uint16_t retCrcSegmentSize() const;

    std::string getThePathFile(std::string fileName, std::string basePath) const;

    // Image reading: one block per read call. A read that meets the end of the file
    // before the end record / end mark throws, so a caller's loop never waits.
    void initReadFile(std::string fileName, std::string basePath);
    bool isHexFile() const;
    bool isTxtFile() const;
    void readHexFile();
    void readTxtFile();
    uint32_t retScripterReadStatus() const;
    uint32_t retReadLineStatus() const;
    DataBlock* retDataBlockRead();
    void clearDataBlock();
    void closeReadFile();
    // Parses the fields of one Intel HEX line; `offset` is the byte count already in the block.
    void getHexLineParams(const std::string& line, uint32_t offset);

    // Verification image of the image opened by initReadFile: its contiguous segments, each
    // closed at an address jump, an extended address, the end, or on reaching the CRC segment
    // size, with start, length and CRC-16 as text. Reads the file to its end and closes it.
    // On any error the lists are left empty, never half built.
    void getDataOfProgrammedMemory();
    ProgrammedMemory* retProgrammedMemory();

    // Memory dumps. A dump is written beside its place and moved there when it is closed, so
    // an existing file of that name is replaced only by a whole dump (complete or marked
    // incomplete), never by a partial one. The start address text is read as a number
    // first; the dump's address line is made from the number.
    void initWriteFile(std::string fileName, std::string startAddress, std::string basePath);
    void initWriteFile(std::string fileName, uint32_t startAddress, std::string basePath);
    // Cut the receive buffer into answer packets by the buffer properties, then write the data.
    void writeTxtFile(std::vector<uint8_t>* rxBuffer, uint32_t count);
    void writeHexFile(std::vector<uint8_t>* rxBuffer, uint32_t count);
    // Write data bytes that are already free of any answer framing. Several calls on one
    // dump continue where the last one stopped.
    void writeTxtData(const std::vector<uint8_t>& data);
    void writeHexData(const std::vector<uint8_t>& data);
    // Same as closeWriteFile(true).
    void closeWriteFile();
    // A complete dump gets its end ("q" or the end-of-file record). An incomplete one (or one
    // marked so) is moved into place without it, so every reader refuses it as cut short,
    // and an error line naming it is written after. Throws "[ERROR_MESSAGE]Writing <path>
    // failed: <reason>" when the data cannot be written; nothing then replaces the file.
    void closeWriteFile(bool complete);
    // The memory read behind the open dump stopped early: `got` of `wanted` bytes arrived.
    void markDumpIncomplete(uint32_t got, uint32_t wanted);
    // Drops the open dump; an existing file of its name stays as it was.
    void discardWriteFile();
    uint32_t retBytesWritten() const;
    std::string calcAndConvCheckSumHexLine(const std::string& line);

    // Log file, trace and speed report.
    void initLogTxtFile(bool enable, std::string baseName);
    // Before initLogTxtFile: a tag that is not empty goes into the log's name,
    // <script name without .txt>_<tag>_<date>_<time>.log. A tag with a "/" is refused.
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

    // Custom command file: one packet per file.
    void initReadCustomCommand(std::string fileName, std::string basePath);
    void readCustomCommand();
    std::vector<uint8_t>* retPtrCustomCmdBuffer();

private:
    std::vector<uint8_t> cutAnswerPackets(const std::vector<uint8_t>* rxBuffer,
                                          uint32_t count) const;
    void writeHexDataRecord(std::string& out);
    void writeExtendedAddressRecord(std::string& out);
    void takeHexRecord();
    void getDataOfProgrammedMemoryHexFile();
    void getDataOfProgrammedMemoryTxtFile();
    // Appends the length and CRC of the segment being counted; starts the next count.
    void closeSegment(bool prefixedLength);
    // The number of an "@" token of a text image; throws when it holds none.
    uint32_t addressOfToken(const std::string& token) const;
    void emitBlock();
    std::string timeText() const;
    // Opens a regular file only (a FIFO or device is never opened, so nothing blocks) and
    // steps over a UTF-8 byte-order mark. False when the file cannot be read.
    bool openForReading(std::ifstream& stream, const std::string& path, uint64_t* size,
                        uint64_t* consumed) const;
    // One line without its newline, at most MAX_LINE_BYTES long (else throws, naming `path`).
    // False, with the stream's fail and end-of-file flags set, when nothing was left to read.
    bool readBoundedLine(std::istream& in, std::string& line, const std::string& path,
                         uint64_t* consumed) const;
    bool nextToken(std::string& token);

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
    std::ifstream scriptFile;
    std::string scriptPath;  // the script as opened, for messages about its lines
    std::string currentLine;
    boost::posix_time::ptime startTime;
    std::string headerText;
    std::string filePath;
    std::ifstream dataFile;
    uint64_t dataFileSize = 0;      // bytes of the open image or custom command file
    uint64_t dataFileConsumed = 0;  // bytes of it read so far
    uint32_t segmentByteCount = 0;  // wide enough for a segment that runs past 64 KB
    uint32_t blockAddress = 0;
    DataBlock dataBlockRead;
    uint16_t recordByteCount = 0;
    uint32_t recordAddress = 0;
    uint32_t extendedAddress = 0;
    std::string pendingLine;
    size_t pendingPos = 0;              // text images: how much of pendingLine is used
    std::vector<uint8_t> pendingBytes;  // checked bytes of a long record, not yet handed out
    bool addressSeen = false;           // text images: an address token was read
    uint32_t lineCheckSum = 0;
    std::vector<uint8_t> recordBytes;  // data bytes of the last Intel HEX line parsed, checked
    bool newBlock = true;
    ProgrammedMemory programmedMemory;
    std::vector<uint8_t> customCmdBuffer;
    AtomicFileWriter writeFile;
    bool dumpIsTxt = false;  // the open dump's own format, whatever is opened after it
    bool dumpIncomplete = false;
    uint32_t dumpBytesGot = 0;
    uint32_t dumpBytesWanted = 0;
    uint32_t bytesWritten = 0;
    uint16_t writePage = 0;
    uint32_t writeRecordAddress = 0;
    std::string hexDataLine;
    std::string hexOutLine;
    bool strict = false;
    Console console;
};
