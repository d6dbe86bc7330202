#pragma once
// An ELF executable (32- or 64-bit, either byte order), read through libelf: the file bytes
// of every loadable segment (PT_LOAD with file bytes) at its physical address, segments in
// address order. Bytes a segment only reserves (memory size beyond the file size) are not
// written. Handed out in records of RECORD_BYTES, as a toolchain's Intel HEX of the same
// memory holds them. The file is read whole at the first record.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "stream/ImageParser.h"
#include "stream/PagedRecords.h"

class ElfImageParser : public ImageParser {
public:
    static constexpr size_t RECORD_BYTES = 16;
    static constexpr uint64_t MAX_FILE_BYTES = uint64_t{1} << 30;  // larger files are refused

    // `name` names the input in messages.
    ElfImageParser(std::unique_ptr<std::istream> in, std::string name);

    // Throws for a file that is not ELF or is cut short, one whose program headers are not
    // its class's size, one with no loadable segment, with segments that overlap, and with
    // one that lies above the 32-bit address range.
    bool next(ImageRecord& record) override;
    ImageFormat format() const override;
    uint64_t bytesConsumed() const override;
    void close() override;

private:
    struct Segment {
        uint64_t address;  // p_paddr
        uint64_t offset;   // p_offset
        uint64_t size;     // p_filesz
    };
    void load();
    [[noreturn]] void refuse(const std::string& what) const;

    std::unique_ptr<std::istream> in;
    std::string name;
    std::vector<char> file;
    uint64_t fileBytes = 0;         // read from the input
    std::vector<Segment> segments;  // in address order
    size_t segment = 0;             // the one being handed out
    uint64_t segmentTaken = 0;      // of its bytes, already queued
    PagedRecords pending;
    bool loaded = false;
    bool ended = false;
};
