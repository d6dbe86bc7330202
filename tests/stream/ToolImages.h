#pragma once
// Image files made by the tools that make them in practice, at test time in a folder of their
// own: srec_cat (S-records and binaries from an Intel HEX image), as/clang and ld/ld.lld (ELF
// executables from sections placed by a linker script). Written apart from the program's code.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "stream/HexRecords.h"
#include "support/Process.h"

namespace tool_images {

// Contiguous bytes at an address; a memory picture is a list of them in address order.
struct Run {
    uint32_t address;
    std::vector<uint8_t> bytes;
};
using Picture = std::vector<Run>;

// A temporary folder, removed with everything in it.
class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelvo-img-XXXXXX");
        if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream out(file(name), std::ios::binary);
        out << content;
        return file(name);
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        return write(name, std::string(bytes.begin(), bytes.end()));
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string dir;
};

// The program's path as found on the PATH; "" when it is not there.
inline std::string toolPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path == nullptr ? "" : path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

inline bool toolFound(const std::string& name) { return !toolPath(name).empty(); }

// Runs a tool; "" when it exited with 0, else what it said.
inline std::string runTool(const std::vector<std::string>& command) {
    support::Process::Options options;
    options.command = command;
    options.command[0] = toolPath(command[0]);
    if (options.command[0].empty()) return command[0] + " is not installed";
    options.out = support::Process::Sink::pipe();
    options.err = support::Process::Sink::pipe();
    support::Process process(options);
    const auto status = process.wait(std::chrono::seconds(60));
    if (status && status->exited() && status->code == 0) return "";
    std::string what = command[0] + " failed: " + process.out() + process.err();
    return what;
}

// An Intel HEX image of `picture` as objcopy writes one: records of 16 bytes, an extended
// linear address record before the bytes of every 64 KB page but the first.
inline std::string intelHex(const Picture& picture) {
    std::string text;
    uint32_t page = 0;
    for (const Run& run : picture) {
        for (size_t pos = 0; pos < run.bytes.size();) {
            const uint32_t address = run.address + static_cast<uint32_t>(pos);
            if (address >> 16 != page) {
                page = address >> 16;
                text += hex_records::record(4, 0, {uint8_t(page >> 8), uint8_t(page)});
            }
            size_t n = std::min<size_t>(16, run.bytes.size() - pos);
            n = std::min<size_t>(n, 0x10000 - (address & 0xFFFF));
            text += hex_records::record(0, address & 0xFFFF, hex_records::part(run.bytes, pos, n));
            pos += n;
        }
    }
    return text + hex_records::END;
}

// srec_cat from the Intel HEX file `hex` to `out` in the output format `format` (its words,
// e.g. {"-motorola", "-address-length=3"}), 16 data bytes a record.
inline std::string srecCat(const std::string& hex, const std::string& out,
                           const std::vector<std::string>& input,
                           const std::vector<std::string>& format) {
    std::vector<std::string> command = {"srec_cat", hex, "-intel"};
    command.insert(command.end(), input.begin(), input.end());
    command.push_back("-o");
    command.push_back(out);
    command.insert(command.end(), format.begin(), format.end());
    if (format[0] != "-binary") command.push_back("-obs=16");
    return runTool(command);
}

// How an ELF fixture is made: the assembler's command (the source file follows it) and the
// linker's (the script, the object and "-o" and the output follow it).
struct ElfStyle {
    const char* title;
    std::vector<std::string> assemble;
    std::vector<std::string> link;
};

inline const std::vector<ElfStyle>& elfStyles() {
    static const std::vector<ElfStyle> styles = {
        {"32-bit little-endian (as, ld)", {"as", "--32"}, {"ld", "-m", "elf_i386"}},
        {"64-bit little-endian (as, ld)", {"as", "--64"}, {"ld", "-m", "elf_x86_64"}},
        {"32-bit big-endian (clang, ld.lld)",
         {"clang", "--target=powerpc-linux-gnu", "-c"},
         {"ld.lld"}},
        {"64-bit big-endian (clang, ld.lld)",
         {"clang", "--target=aarch64_be-linux-gnu", "-c"},
         {"ld.lld"}},
    };
    return styles;
}

// One section per run, each in a loadable segment of its own at the run's address as its
// physical address; `virtualOffset` moves the virtual addresses away from them (a section
// copied from flash to RAM at start-up), `physicalOffset` the physical ones. `reserved`
// bytes of .bss follow the last run in its segment: memory the segment takes, not file bytes.
// Returns "" or the tool's complaint; the executable is `folder.file(name)`.
inline std::string linkElf(const Folder& folder, const std::string& name, const Picture& picture,
                           const ElfStyle& style, uint64_t virtualOffset = 0,
                           const std::vector<std::string>& linkOptions = {},
                           uint64_t physicalOffset = 0, size_t reserved = 0) {
    std::string source;
    std::string phdrs;
    std::string sections;
    for (size_t i = 0; i < picture.size(); ++i) {
        const std::string n = std::to_string(i);
        const std::string bytes = folder.write(name + ".run" + n, picture[i].bytes);
        source += ".section .run" + n + ",\"aw\"\n.incbin \"" + bytes + "\"\n";
        phdrs += "  seg" + n + " PT_LOAD;\n";
        std::ostringstream line;
        line << std::hex << "  .run" << n << " 0x" << picture[i].address + virtualOffset
             << " : AT(0x" << picture[i].address + physicalOffset << ") { *(.run" << n << ") } :seg"
             << n << "\n";
        sections += line.str();
    }
    if (reserved != 0 && !picture.empty()) {
        source += ".section .bss,\"aw\",@nobits\n.skip " + std::to_string(reserved) + "\n";
        sections += "  .bss : { *(.bss) } :seg" + std::to_string(picture.size() - 1) + "\n";
    }
    const std::string script =
        folder.write(name + ".ld", "PHDRS {\n" + phdrs + "}\nSECTIONS {\n" + sections +
                                       "  /DISCARD/ : { *(.note*) }\n}\n");
    const std::string asmFile = folder.write(name + ".s", source);
    const std::string object = folder.file(name + ".o");
    std::vector<std::string> assemble = style.assemble;
    assemble.insert(assemble.end(), {asmFile, "-o", object});
    std::string complaint = runTool(assemble);
    if (!complaint.empty()) return complaint;
    std::vector<std::string> link = style.link;
    link.insert(link.end(), linkOptions.begin(), linkOptions.end());
    link.insert(link.end(), {"-T", script, object, "-o", folder.file(name)});
    return runTool(link);
}

// The tools an ELF style needs, the first one missing, or "".
inline std::string missingTool(const ElfStyle& style) {
    if (!toolFound(style.assemble[0])) return style.assemble[0];
    if (!toolFound(style.link[0])) return style.link[0];
    return "";
}

}  // namespace tool_images
