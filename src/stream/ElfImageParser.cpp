#include "stream/ElfImageParser.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "util/HexDigits.h"

namespace {

constexpr uint64_t ADDRESS_END = uint64_t{1} << 32;  // first address beyond 32 bits
constexpr size_t HEADERS_AT_A_TIME = 1024;           // program headers read in one go

// One structure of `type` in the file's form (`encoding` is its EI_DATA) translated by libelf
// to the host's form of the file's class, `Narrow` (32-bit) or `Wide` (64-bit), and handed to
// `use`; false when libelf cannot translate it.
template <class Narrow, class Wide, class Use>
bool decode(bool wide, Elf_Type type, const unsigned char* file, unsigned encoding, Use use) {
    const auto translate = [&](auto& host) {
        Elf_Data source{};
        source.d_buf = const_cast<unsigned char*>(file);
        source.d_type = type;
        source.d_version = EV_CURRENT;
        source.d_size = wide ? elf64_fsize(type, 1, EV_CURRENT) : elf32_fsize(type, 1, EV_CURRENT);
        Elf_Data target{};
        target.d_buf = &host;
        target.d_type = type;
        target.d_version = EV_CURRENT;
        target.d_size = sizeof host;
        const bool done = (wide ? elf64_xlatetom(&target, &source, encoding)
                                : elf32_xlatetom(&target, &source, encoding)) != nullptr;
        if (done) use(host);
        return done;
    };
    if (wide) {
        Wide host;
        return translate(host);
    }
    Narrow host;
    return translate(host);
}

template <class Phdr>
GElf_Phdr widened(const Phdr& program) {
    GElf_Phdr wide{};
    wide.p_type = program.p_type;
    wide.p_offset = program.p_offset;
    wide.p_paddr = program.p_paddr;
    wide.p_filesz = program.p_filesz;
    return wide;
}

// The fields of the first section header that stand in for the file header's counts.
struct FirstSection {
    uint64_t size = 0;  // sh_size: the number of sections when e_shnum is 0
    uint64_t info = 0;  // sh_info: the number of program headers when e_phnum is PN_XNUM
};

}  // namespace

ElfImageParser::ElfImageParser(std::unique_ptr<std::istream> in, std::string name)
    : in(std::move(in)), name(std::move(name)) {}

void ElfImageParser::refuse(const std::string& what) const {
    throw std::runtime_error("[ERROR_MESSAGE]ELF image " + name + ": " + what + "!");
}

size_t ElfImageParser::readAt(uint64_t offset, void* into, size_t count) {
    if (in == nullptr) return 0;
    std::streambuf* buffer = in->rdbuf();
    const auto at = static_cast<std::streamoff>(offset);
    if (buffer->pubseekpos(at, std::ios::in) != std::streampos(at)) return 0;
    const std::streamsize got =
        buffer->sgetn(static_cast<char*>(into), static_cast<std::streamsize>(count));
    if (got <= 0) return 0;
    fileBytes += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
}

void ElfImageParser::load() {
    loaded = true;
    if (elf_version(EV_CURRENT) == EV_NONE) {
        refuse(std::string("libelf cannot be used: ") + elf_errmsg(-1));
    }
    measure();
    const HeaderFields header = readHeader();
    readSegments(header, programHeaderCount(header));
    if (segments.empty()) {
        refuse("it has no loadable segment (PT_LOAD with file bytes) to write");
    }
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.address < b.address; });
    for (size_t i = 1; i < segments.size(); ++i) {
        const Segment& before = segments[i - 1];
        if (before.address + before.size > segments[i].address) {
            refuse("the segments at " + hex_digits::prefixed(before.address) + " and " +
                   hex_digits::prefixed(segments[i].address) + " overlap");
        }
    }
}

void ElfImageParser::measure() {
    if (in != nullptr) {
        const std::streampos end = in->rdbuf()->pubseekoff(0, std::ios::end, std::ios::in);
        if (end == std::streampos(-1)) refuse("it cannot be read: the input allows no seeking");
        fileSize = static_cast<uint64_t>(std::streamoff(end));
    }
    if (fileSize > MAX_FILE_BYTES) {
        refuse("larger than " + std::to_string(MAX_FILE_BYTES) + " bytes");
    }
}

ElfImageParser::HeaderFields ElfImageParser::readHeader() {
    // What libelf takes for an ELF file: its identification, then a whole header.
    unsigned char ident[EI_NIDENT] = {};
    if (fileSize < EI_NIDENT || readAt(0, ident, EI_NIDENT) != EI_NIDENT ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) ||
        (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) ||
        ident[EI_VERSION] != EV_CURRENT) {
        refuse("not an ELF file");
    }
    wide = ident[EI_CLASS] == ELFCLASS64;
    encoding = ident[EI_DATA];
    const size_t headerSize =
        wide ? elf64_fsize(ELF_T_EHDR, 1, EV_CURRENT) : elf32_fsize(ELF_T_EHDR, 1, EV_CURRENT);
    unsigned char headerFile[sizeof(Elf64_Ehdr)];
    if (fileSize < headerSize || readAt(0, headerFile, headerSize) != headerSize) {
        refuse("not an ELF file");
    }
    HeaderFields header{};
    if (!decode<Elf32_Ehdr, Elf64_Ehdr>(
            wide, ELF_T_EHDR, headerFile, encoding, [&](const auto& host) {
                header = {host.e_phoff, host.e_shoff, host.e_phnum, host.e_shnum, host.e_phentsize};
            })) {
        refuse(std::string("its header cannot be read: ") + elf_errmsg(-1));
    }
    return header;
}

size_t ElfImageParser::programHeaderCount(const HeaderFields& header) {
    const size_t entrySize = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    // The counts as libelf takes them: e_shnum 0 with a section table means sh_size sections,
    // e_phnum PN_XNUM means sh_info program headers, both of the first section header, which
    // only counts for the program headers when the file holds the whole section table.
    const size_t sectionEntry = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    FirstSection first;
    bool haveFirst = false;
    if (header.shoff < fileSize && fileSize - header.shoff >= sectionEntry) {
        unsigned char file[sizeof(Elf64_Shdr)];
        haveFirst =
            readAt(header.shoff, file, sectionEntry) == sectionEntry &&
            decode<Elf32_Shdr, Elf64_Shdr>(wide, ELF_T_SHDR, file, encoding, [&](const auto& host) {
                first.size = host.sh_size;
                first.info = host.sh_info;
            });
    }
    uint64_t sections = header.shnum;
    if (sections == 0 && header.shoff != 0 && haveFirst) sections = first.size;
    if (sections > UINT32_MAX) refuse("not an ELF file");
    size_t fullCount = header.phoff == 0 ? 0 : header.phnum;
    if (fullCount == PN_XNUM && haveFirst && sections > 0 &&
        sections <= (fileSize - header.shoff) / sectionEntry) {
        fullCount = static_cast<size_t>(first.info);
    }
    if (header.phoff != 0 && header.phoff >= fileSize) {
        refuse("its program headers cannot be read: invalid data");
    }
    // As libelf counted them: a header the file holds only in part does not count, and a table
    // cut short is refused at its first header (unless not one whole header is left).
    const size_t count =
        fullCount == 0 ? 0 : std::min<uint64_t>(fullCount, (fileSize - header.phoff) / entrySize);
    // Stepping through the table by the class's own size, any other size would shift every
    // header after the first, and a segment could be lost without a word.
    if (count > 0 && header.phentsize != entrySize) {
        refuse("its program headers are " + std::to_string(header.phentsize) +
               " bytes each (e_phentsize), not the " + std::to_string(entrySize) + " of its class");
    }
    if (count > 0 && (fileSize - header.phoff) / entrySize < fullCount) {
        refuse("program header 0 cannot be read (file cut short?)");
    }
    return count;
}

void ElfImageParser::readSegments(const HeaderFields& header, size_t count) {
    const size_t entrySize = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    std::vector<unsigned char> table;
    for (size_t from = 0; from < count; from += HEADERS_AT_A_TIME) {
        const size_t n = std::min(HEADERS_AT_A_TIME, count - from);
        table.resize(n * entrySize);
        if (readAt(header.phoff + from * entrySize, table.data(), table.size()) != table.size()) {
            refuse("program header " + std::to_string(from) + " cannot be read (file cut short?)");
        }
        for (size_t i = 0; i < n; ++i) {
            GElf_Phdr program{};
            if (!decode<Elf32_Phdr, Elf64_Phdr>(
                    wide, ELF_T_PHDR, table.data() + i * entrySize, encoding,
                    [&](const auto& host) { program = widened(host); })) {
                refuse("program header " + std::to_string(from + i) +
                       " cannot be read (file cut short?)");
            }
            addSegment(program.p_type, program.p_offset, program.p_paddr, program.p_filesz);
        }
    }
}

void ElfImageParser::addSegment(uint32_t type, uint64_t offset, uint64_t address, uint64_t size) {
    if (type != PT_LOAD || size == 0) return;
    if (offset > fileSize || size > fileSize - offset) {
        refuse("the file ends inside the segment at " + hex_digits::prefixed(address) +
               " (file cut short)");
    }
    if (address >= ADDRESS_END || size > ADDRESS_END - address) {
        refuse("the segment at " + hex_digits::prefixed(address) + " of " +
               hex_digits::prefixed(size) + " bytes lies above 32-bit addresses");
    }
    segments.push_back({address, offset, size});
}

void ElfImageParser::fillChunk() {
    const Segment& current = segments[segment];
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(CHUNK_BYTES, current.size - segmentTaken));
    chunk.resize(want);
    chunkUsed = 0;
    // The file was measured at the start: one that shrank since is cut short all the same.
    if (readAt(current.offset + segmentTaken, chunk.data(), want) != want) {
        chunk.clear();
        refuse("the file ends inside the segment at " + hex_digits::prefixed(current.address) +
               " (file cut short)");
    }
}

bool ElfImageParser::next(ImageRecord& record) {
    for (;;) {
        if (pending.pop(record)) {
            return true;
        }
        if (ended) {
            return false;
        }
        try {
            if (!loaded) load();
            if (segment == segments.size()) {
                ended = true;
                in.reset();
                chunk = {};
                return false;
            }
            if (chunkUsed == chunk.size()) fillChunk();
        } catch (...) {
            ended = true;
            segments.clear();
            in.reset();
            throw;
        }
        const Segment& current = segments[segment];
        const size_t count = std::min(RECORD_BYTES, chunk.size() - chunkUsed);
        pending.push(static_cast<uint32_t>(current.address + segmentTaken),
                     chunk.data() + chunkUsed, count);
        chunkUsed += count;
        segmentTaken += count;
        if (segmentTaken == current.size) {
            ++segment;
            segmentTaken = 0;
            chunk.clear();
            chunkUsed = 0;
        }
    }
}

ImageFormat ElfImageParser::format() const { return ImageFormat::Elf; }

uint64_t ElfImageParser::bytesConsumed() const { return fileBytes; }

void ElfImageParser::close() {
    in.reset();
    ended = true;
}
