#include "stream/ElfImageParser.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "util/HexDigits.h"

namespace {

constexpr uint64_t ADDRESS_END = uint64_t{1} << 32;  // first address beyond 32 bits

struct ElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
};

}  // namespace

ElfImageParser::ElfImageParser(std::unique_ptr<std::istream> in, std::string name)
    : in(std::move(in)), name(std::move(name)) {}

void ElfImageParser::refuse(const std::string& what) const {
    throw std::runtime_error("[ERROR_MESSAGE]ELF image " + name + ": " + what + "!");
}

void ElfImageParser::load() {
    loaded = true;
    if (in != nullptr) {
        std::streambuf* buffer = in->rdbuf();
        char chunk[1 << 16];
        for (;;) {
            const std::streamsize got = buffer->sgetn(chunk, sizeof chunk);
            if (got <= 0) break;
            if (file.size() + static_cast<uint64_t>(got) > MAX_FILE_BYTES) {
                file.clear();
                refuse("larger than " + std::to_string(MAX_FILE_BYTES) + " bytes");
            }
            file.insert(file.end(), chunk, chunk + got);
            fileBytes = file.size();
        }
        in.reset();
    }
    if (elf_version(EV_CURRENT) == EV_NONE) {
        refuse(std::string("libelf cannot be used: ") + elf_errmsg(-1));
    }
    std::unique_ptr<Elf, ElfEnd> elf(elf_memory(file.data(), file.size()));
    if (elf == nullptr || elf_kind(elf.get()) != ELF_K_ELF) {
        refuse("not an ELF file");
    }
    GElf_Ehdr header;
    if (gelf_getehdr(elf.get(), &header) == nullptr) {
        refuse(std::string("its header cannot be read: ") + elf_errmsg(-1));
    }
    size_t count = 0;
    if (elf_getphdrnum(elf.get(), &count) != 0) {
        refuse(std::string("its program headers cannot be read: ") + elf_errmsg(-1));
    }
    // libelf steps through the table by the class's own size: any other size would shift
    // every header after the first, and a segment could be lost without a word.
    const size_t entrySize =
        gelf_getclass(elf.get()) == ELFCLASS32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
    if (count > 0 && header.e_phentsize != entrySize) {
        refuse("its program headers are " + std::to_string(header.e_phentsize) +
               " bytes each (e_phentsize), not the " + std::to_string(entrySize) +
               " of its class");
    }
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr program;
        if (gelf_getphdr(elf.get(), static_cast<int>(i), &program) == nullptr) {
            refuse("program header " + std::to_string(i) + " cannot be read (file cut short?)");
        }
        if (program.p_type != PT_LOAD || program.p_filesz == 0) continue;
        if (program.p_offset > file.size() || program.p_filesz > file.size() - program.p_offset) {
            refuse("the file ends inside the segment at " + hex_digits::prefixed(program.p_paddr) +
                   " (file cut short)");
        }
        if (program.p_paddr >= ADDRESS_END || program.p_filesz > ADDRESS_END - program.p_paddr) {
            refuse("the segment at " + hex_digits::prefixed(program.p_paddr) + " of " +
                   hex_digits::prefixed(program.p_filesz) + " bytes lies above 32-bit addresses");
        }
        segments.push_back({program.p_paddr, program.p_offset, program.p_filesz});
    }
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

bool ElfImageParser::next(ImageRecord& record) {
    for (;;) {
        if (pending.pop(record)) {
            return true;
        }
        if (ended) {
            return false;
        }
        if (!loaded) {
            try {
                load();
            } catch (...) {
                ended = true;
                segments.clear();
                file.clear();
                throw;
            }
        }
        if (segment == segments.size()) {
            ended = true;
            file.clear();
            file.shrink_to_fit();
            return false;
        }
        const Segment& current = segments[segment];
        const uint64_t count = std::min<uint64_t>(RECORD_BYTES, current.size - segmentTaken);
        const auto* data =
            reinterpret_cast<const uint8_t*>(file.data() + current.offset + segmentTaken);
        pending.push(static_cast<uint32_t>(current.address + segmentTaken), data,
                     static_cast<size_t>(count));
        segmentTaken += count;
        if (segmentTaken == current.size) {
            ++segment;
            segmentTaken = 0;
        }
    }
}

ImageFormat ElfImageParser::format() const { return ImageFormat::Elf; }

uint64_t ElfImageParser::bytesConsumed() const { return fileBytes; }

void ElfImageParser::close() {
    in.reset();
    ended = true;
}
