#include "stream/ImageFileName.h"

#include <cctype>
#include <stdexcept>

#include "util/DetailedError.h"
#include "util/HexDigits.h"

namespace {

struct Ending {
    const char* text;  // lower case, with its dot
    ImageFormat format;
};

// Endings and the formats they stand for.
constexpr Ending ENDINGS[] = {
    {".hex", ImageFormat::IntelHex}, {".txt", ImageFormat::TextImage},
    {".s19", ImageFormat::SRecord},  {".s28", ImageFormat::SRecord},
    {".s37", ImageFormat::SRecord},  {".srec", ImageFormat::SRecord},
    {".mot", ImageFormat::SRecord},  {".elf", ImageFormat::Elf},
    {".out", ImageFormat::Elf},      {".bin", ImageFormat::Binary},
};

constexpr size_t MAX_ADDRESS_DIGITS = 8;  // 32 bits

// `ending` must be in lower case, since only the name's characters are folded. The cast to
// unsigned char is needed because std::tolower is undefined for negative values.
bool endsWith(const std::string& name, const std::string& ending) {
    if (name.size() < ending.size()) return false;
    for (size_t i = 0; i < ending.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[name.size() - ending.size() + i]);
        if (std::tolower(c) != ending[i]) return false;
    }
    return true;
}

// Leaves `format` untouched when nothing matches, which the constructor relies on. Each ending
// starts at its only dot, so at most one can match and the table's order does not matter.
bool formatOf(const std::string& name, ImageFormat& format) {
    for (const Ending& ending : ENDINGS) {
        if (endsWith(name, ending.text)) {
            format = ending.format;
            return true;
        }
    }
    return false;
}

}  // namespace

ImageFileName::ImageFileName(const std::string& name) : fileName(name) {
    // A name that ends in another format's ending is that format's, "@" or not.
    if (formatOf(name, imageFormat) && imageFormat != ImageFormat::Binary) {
        return;
    }
    const size_t at = name.rfind('@');
    if (at != std::string::npos && endsWith(name.substr(0, at), ".bin")) {
        fileName = name.substr(0, at);
        imageFormat = ImageFormat::Binary;
        std::string digits = name.substr(at + 1);
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.erase(0, 2);
        }
        bool valid = !digits.empty() && digits.size() <= MAX_ADDRESS_DIGITS;
        for (char c : digits) {
            const uint8_t value = hex_digits::value(c);
            valid = valid && value != hex_digits::NOT_A_DIGIT;
            address = (address << 4) | (value & 0xF);
        }
        if (!valid) {
            throw std::runtime_error("[ERROR_MESSAGE]Load address of the binary image " + fileName +
                                     " is not a hexadecimal number of at most 32 bits: " +
                                     name.substr(at + 1) + "; give it as name.bin@ADDR!");
        }
        return;
    }
    if (imageFormat != ImageFormat::Binary) {
        std::string endings;
        for (const Ending& ending : ENDINGS) {
            if (ending.format != ImageFormat::Binary) endings += std::string(ending.text) + " ";
        }
        throw DetailedError("File type is not valid for Trelvo!",
                            {"An image's name ends in " + endings +
                             "(any letter case), or a binary is given as name.bin@ADDR: " + name});
    }
    throw std::runtime_error("[ERROR_MESSAGE]The binary image " + name +
                             " has no load address: give its load address as " +
                             "name.bin@ADDR (hexadecimal), as in " + name + "@0x4400!");
}

const std::string& ImageFileName::file() const { return fileName; }

ImageFormat ImageFileName::format() const { return imageFormat; }

uint32_t ImageFileName::loadAddress() const { return address; }
