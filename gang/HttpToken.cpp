/*
 * Reads, makes and compares the secret that guards the operator page. fromFile takes a file the
 * user names; kept creates one with a random secret on first use and reads the same one on later
 * starts. Both end in the constructor, which derives the cookie's value from the secret, so a
 * request can be checked against either.
 */
#include "HttpToken.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "SerialStore.h"
#include "util/UniqueFd.h"

namespace {

constexpr size_t MAX_TOKEN_BYTES = 4096;
constexpr size_t MIN_KEPT_TOKEN_BYTES = 32;  // a kept token shorter than this was cut
constexpr size_t RANDOM_BYTES = 32;
const char* const COOKIE_SALT = "trelvo-gang operator page:";
const std::string TOKEN_ENDING = ".http-token";
const std::string SERIAL_ENDING = ".serial";

std::string hex(const unsigned char* bytes, size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0xF];
    }
    return text;
}

std::string digest(const std::string& secret) {
    sha256_ctx context;
    sha256_init(&context);
    // The cookie holds a hash and not the token itself, so the token cannot be read back from it.
    // A changed salt makes every cookie handed out before invalid.
    const std::string salted = COOKIE_SALT + secret;
    sha256_update(&context, salted.size(), reinterpret_cast<const uint8_t*>(salted.data()));
    unsigned char out[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof out, out);
    return hex(out, sizeof out);
}

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw std::runtime_error("[ERROR_MESSAGE]The page's token file " + path + " " + why);
}

// The first line of an open token file that only its owner may read.
std::string readSecret(int fd, const std::string& path) {
    struct stat info {};
    // Asks the open descriptor and not the path, so the checks and the reading concern the same
    // file even if the path is replaced in between.
    if (::fstat(fd, &info) != 0) fail(path, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) fail(path, "is not a regular file");
    if (info.st_uid != ::geteuid()) fail(path, "belongs to another user");
    // Any permission for group or others is refused: 0640 leaves 040 under the mask, 0600 leaves
    // nothing.
    if ((info.st_mode & 077) != 0)
        fail(path, "can be read by others; allow only its owner (chmod 600)");
    std::string text;
    char chunk[1024];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, std::string("cannot be read: ") + std::strerror(errno));
        text.append(chunk, static_cast<size_t>(n));
        // Bounds the memory a large file can take. It is no error yet, as the first line may still
        // be short enough.
        if (text.size() > MAX_TOKEN_BYTES) break;
    }
    text = text.substr(0, text.find('\n'));
    // The carriage return is included so that a file with CRLF line ends gives the same token.
    const char* const BLANKS = " \t\r";
    const size_t first = text.find_first_not_of(BLANKS);
    text = first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(BLANKS) + 1 - first);
    if (text.empty()) fail(path, "holds no token on its first line");
    if (text.size() > MAX_TOKEN_BYTES) fail(path, "holds a token longer than 4096 bytes");
    return text;
}

}  // namespace

// The digest is taken from the member, not the moved parameter, so the class must declare secret
// before cookie.
HttpToken::HttpToken(std::string secretIn, std::string pathIn)
    : secret(std::move(secretIn)), cookie(digest(secret)), path(std::move(pathIn)) {}

HttpToken HttpToken::fromFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so readSecret can refuse
    // it as no regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) fail(path, std::string("cannot be opened: ") + std::strerror(errno));
    return HttpToken(readSecret(fd.get(), path), path);
}

HttpToken HttpToken::kept(const std::string& path) {
    // O_EXCL makes the creation succeed for one caller only; with EEXIST the existing file is read
    // instead. Mode 0600 is what readSecret demands on the next start.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        if (errno != EEXIST) fail(path, std::string("cannot be created: ") + std::strerror(errno));
        HttpToken token = fromFile(path);
        if (token.secret.size() < MIN_KEPT_TOKEN_BYTES)
            fail(path, "holds a token cut short; remove the file to make a new one");
        return token;
    }
    unsigned char bytes[RANDOM_BYTES];
    for (size_t got = 0; got < sizeof bytes;) {
        // May return fewer bytes than asked or be interrupted, hence the loop.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlink(path.c_str());
            fail(path, std::string("cannot be made: no random bytes: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    const std::string secret = hex(bytes, sizeof bytes);
    const std::string line = secret + "\n";
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd.get()) != 0) {
        // Saved first, because unlink may change errno.
        const int error = errno;
        ::unlink(path.c_str());
        fail(path, std::string("cannot be written: ") + std::strerror(error));
    }
    return HttpToken(secret, path);
}

std::string HttpToken::defaultPath(const std::string& script) {
    // Named as the serial store beside the same script is.
    std::string path = SerialStore::defaultPath(script);
    // Cuts by length without looking at the ending, so SERIAL_ENDING must match what SerialStore
    // appends: "line.serial" becomes "line.http-token".
    path.resize(path.size() - SERIAL_ENDING.size());
    return path + TOKEN_ENDING;
}

bool HttpToken::matches(const std::string& given) const {
    return equalInConstantTime(secret, given);
}

bool HttpToken::cookieMatches(const std::string& given) const {
    return equalInConstantTime(cookie, given);
}

bool HttpToken::equalInConstantTime(const std::string& expected, const std::string& given) {
    // The loop runs over the expected text only, whatever is given.
    volatile unsigned char difference = expected.size() != given.size();
    // Differences are gathered without leaving early, so the time does not tell how many leading
    // characters were right. For "abc" against "abcd" the loop finds none, but the unequal lengths
    // have already set the flag to 1.
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference = difference | (static_cast<unsigned char>(expected[i]) ^ other);
    }
    return difference == 0;
}
