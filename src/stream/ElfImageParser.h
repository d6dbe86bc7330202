#pragma once
// An ELF executable (32- or 64-bit, either byte order), its headers decoded through libelf:
// the file bytes of every loadable segment (PT_LOAD with file bytes) at its physical address,
// segments in address order. Bytes a segment only reserves (memory size beyond the file size)
// are not written. Handed out in records of RECORD_BYTES, as a toolchain's Intel HEX of the
// same memory holds them. Only the headers and a chunk of segment bytes are held at a time, so
// an image of any size streams through in constant memory.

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
    static constexpr size_t CHUNK_BYTES = size_t{1} << 16;         // segment bytes read at a time

    // `in` must allow seeking (a file); `name` names the input in messages.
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
    // The header fields that say where the program headers are, whatever the class.
    struct HeaderFields {
        uint64_t phoff;
        uint64_t shoff;
        uint32_t phnum;
        uint32_t shnum;
        uint32_t phentsize;
    };
    void load();
    // The input's size into fileSize; refuses one that cannot seek or is too large.
    void measure();
    // The identification and file header; sets `wide` and `encoding`.
    HeaderFields readHeader();
    // The program headers to read, counted as libelf counts them; refuses a table cut short or
    // of another entry size than its class's.
    size_t programHeaderCount(const HeaderFields& header);
    // Every loadable segment with file bytes of the `count` program headers, into `segments`.
    void readSegments(const HeaderFields& header, size_t count);
    // A program header's segment, when it is loadable and has file bytes; refuses one the file
    // does not hold whole or that lies above 32-bit addresses.
    void addSegment(uint32_t type, uint64_t offset, uint64_t address, uint64_t size);
    // Reads `count` bytes at `offset` of the file into `into`; the number read.
    size_t readAt(uint64_t offset, void* into, size_t count);
    // Refills `chunk` from the current segment at `segmentTaken`.
    void fillChunk();
    [[noreturn]] void refuse(const std::string& what) const;

    std::unique_ptr<std::istream> in;
    std::string name;
    uint64_t fileBytes = 0;         // read from the input
    uint64_t fileSize = 0;          // measured when the headers are read
    bool wide = false;              // ELFCLASS64
    unsigned encoding = 0;          // EI_DATA
    std::vector<Segment> segments;  // in address order
    size_t segment = 0;             // the one being handed out
    uint64_t segmentTaken = 0;      // of its bytes, already queued
    std::vector<uint8_t> chunk;     // its bytes from segmentTaken on, read ahead
    size_t chunkUsed = 0;           // of `chunk`, already queued
    PagedRecords pending;
    bool loaded = false;
    bool ended = false;
};
