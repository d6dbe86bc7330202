#pragma once
// How many bytes a wait for the serial device's input waits for: the terminal's VMIN, with no
// inter-byte timer. A poll then wakes once the terminal has gathered that many, so a paced
// answer costs one wake-up per part (acknowledgement, header, body) instead of one per byte.
// A non-blocking read still returns whatever is there. Kept apart from every user of
// <termios.h>, as the termios2 requests are.

#include <cstddef>
#include <cstdint>
#include <memory>

class ReadMinimum {
public:
    static constexpr size_t MOST = 255;  // VMIN is one byte
    // While a wait takes more than this many bytes, one read hands out at most this many (the
    // terminal layer's part of a read), so a longer read is made with the wait at most this.
    static constexpr size_t WHOLE_READ_MOST = 64;

    ReadMinimum();
    ~ReadMinimum();
    ReadMinimum(const ReadMinimum&) = delete;
    ReadMinimum& operator=(const ReadMinimum&) = delete;

    // Takes the settings of the open device `fd` as they are now and makes a wait take one
    // byte. Called again after anything else changed them (the line rate), since a change here
    // writes back the settings as last taken. False when the device refused.
    bool load(int fd);
    // Waits take `count` bytes (1 to MOST) from now on: one request when it changes, none when
    // it is already so. False when the device refused or none was loaded.
    bool set(size_t count);
    // Forgets the device (closed).
    void clear();
    // What waits take now; 0 when not known.
    size_t value() const { return current; }

private:
    struct Settings;
    std::unique_ptr<Settings> settings;
    int fd = -1;
    size_t current = 0;  // 0: not known
};
