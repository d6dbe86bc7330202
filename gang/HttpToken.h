#pragma once

#include <string>

// The secret that unlocks the operator page's controls. The browser keeps a digest of it in a
// cookie; other tools send it as "Authorization: Bearer TOKEN". Every comparison takes the same
// time whatever the text compared, so no answer tells how much of a guess was right.
class HttpToken {
public:
    // The first line of `path`, blanks at both ends removed. The file must be the user's own,
    // readable by no one else. Throws std::runtime_error with the user's message.
    static HttpToken fromFile(const std::string& path);
    // The token kept at `path` (made with 32 random bytes, mode 0600, when there is none), so a
    // browser's cookie stays good over restarts of the station. Throws std::runtime_error.
    static HttpToken kept(const std::string& path);
    // Beside the script, named after it: job.txt gives job.http-token.
    static std::string defaultPath(const std::string& script);

    bool matches(const std::string& given) const;
    bool cookieMatches(const std::string& given) const;
    // The cookie's value: the SHA-256 of the secret, in hex, never the secret itself.
    const std::string& cookieValue() const { return cookie; }
    const std::string& file() const { return path; }

    static bool equalInConstantTime(const std::string& expected, const std::string& given);

private:
    HttpToken(std::string secret, std::string path);

    std::string secret;
    std::string cookie;
    std::string path;
};
