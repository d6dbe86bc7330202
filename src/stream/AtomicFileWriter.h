#pragma once
// A file written beside its final place and moved there only when it is committed, so a
// file of that name is replaced whole or not at all.

#include <cstddef>
#include <string>

class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();  // discards a file that was not committed
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates the temporary file in the folder of `path`. False when `path` names something
    // other than a regular file or a link (a folder, a device, a FIFO) or the folder takes no
    // new file. A link at `path` is replaced by the file, never followed.
    bool open(const std::string& path);
    bool isOpen() const;
    const std::string& path() const;  // as given to open

    // Both throw "[ERROR_MESSAGE]Writing <path> failed: <reason>" when the system refuses the
    // data; the temporary file is then removed and the writer is closed.
    void write(const std::string& text);
    // Writes what is buffered, closes the file and moves it into place.
    void commit();
    // The same, but moves it to `otherPath` (a link there replaced) instead; the file of the
    // opened name stays as it was. Messages then name `otherPath`.
    void commitAs(const std::string& otherPath);

    // Removes the temporary file; an existing file of the final name stays as it was.
    void discard();

private:
    void flushBuffer();
    void commitTo(const std::string& target);
    [[noreturn]] void fail(int error);

    static constexpr size_t BUFFER_BYTES = size_t{64} << 10;  // written in pieces of this size

    int fd = -1;
    std::string shownPath;  // as the caller named it, for messages
    std::string finalPath;  // where the file is moved to
    std::string tempPath;
    std::string buffer;
};
