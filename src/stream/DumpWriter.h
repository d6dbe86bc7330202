#pragma once
// A memory dump in the text image format or as Intel HEX. The dump is written beside its
// place and moved there when it is closed (AtomicFileWriter), so a file of that name is
// replaced only by a complete dump. An incomplete one goes to "<name>.partial" instead.
//
// Text: "@" and the start address in upper case, the bytes as two upper-case digits, 16 to a
// line with a blank between them, a blank behind each byte of a last, shorter line, then
// "q". Intel HEX: an extended linear address record first when the start is above 0xFFFF,
// data records of 16 bytes counted from the start, a record ending at each 64 KB page end
// with the next page's extended linear address record behind it, then the end-of-file
// record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/AtomicFileWriter.h"

class Util;

class DumpWriter {
public:
    enum class Format { Text, IntelHex };

    explicit DumpWriter(const Util& util);

    // Drops a dump still open, creates the new one and writes its first line. False when
    // `path` names something other than a regular file or a link (which the dump replaces,
    // never following it) or its folder takes no new file.
    bool open(const std::string& path, Format format, uint32_t startAddress);
    bool isOpen() const;
    Format format() const;  // of the open dump (or the last one)
    // Data bytes free of any answer framing; each call continues where the last stopped.
    // Throws "File to write the file could not be created..." while no dump is open, and
    // "[ERROR_MESSAGE]Writing <path> failed: <reason>" when the system refuses the data
    // (the dump is then dropped).
    void write(const std::vector<uint8_t>& data);
    // The memory read behind the open dump stopped early: `got` of `wanted` bytes arrived.
    void markIncomplete(uint32_t got, uint32_t wanted);
    // The bytes read did not pass the target's CRC check: the dump is not the memory.
    void markUnverified();
    // Writes the end ("q" or the end-of-file record) of a complete dump, moves the dump into
    // place and returns "". An incomplete one (`complete` false or marked) is moved to
    // "<name>.partial" without its end, so every reader refuses it as cut short, a file of
    // the dump's own name stays as it was, and the error line naming the ".partial" file is
    // returned. "" when no dump is open. Throws as write() does.
    std::string close(bool complete);
    // Drops the open dump; an existing file of its name stays as it was.
    void discard();
    uint32_t bytesWritten() const;
    // The checksum field of an Intel HEX line (":" and pairs of digits): two upper-case
    // digits. Throws "Hex Line is not valid, no check sum can be calculated!" for a line of
    // even length.
    std::string checkSumField(const std::string& line) const;

private:
    static constexpr size_t RECORD_BYTES = 16;

    void writeDataRecord(std::string& out);
    void writeExtendedAddressRecord(std::string& out);

    const Util& util;
    AtomicFileWriter file;
    Format dumpFormat = Format::Text;
    bool incomplete = false;
    std::string incompleteReason;  // for the error line; "" says how many bytes were written
    bool unverified = false;       // the bytes did not pass the target's CRC check
    uint32_t written = 0;
    uint16_t page = 0;           // upper 16 bits of the address of the record being built
    uint32_t recordAddress = 0;  // its address field
    std::array<uint8_t, RECORD_BYTES> recordBytes{};  // its data
    size_t recordCount = 0;                           // bytes of it in recordBytes
};
