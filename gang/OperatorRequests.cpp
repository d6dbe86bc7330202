/*
 * Turns one request to the operator page into a reply for the server to send. handle() checks the
 * Host header, matches the path without its query, and passes slot and stop commands to control()
 * and requests for a unit's file to unitFile(). Commands need the token, either as a bearer header
 * or through the cookie that a POST to /api/session sets; the page, state, events and files are
 * answered without it. For state and events the body stays empty and the reply's kind tells the
 * server what to do. Errors are JSON objects with an error text.
 */
#include "OperatorRequests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "HttpToken.h"
#include "OperatorPage.h"
#include "StationControl.h"
#include "util/UniqueFd.h"
#include "UnitFiles.h"

namespace {

constexpr unsigned OK = 200, NO_CONTENT = 204, FORBIDDEN = 403, NOT_FOUND = 404, NOT_ALLOWED = 405,
                   SERVER_ERROR = 500;
constexpr long COOKIE_SECONDS = 30L * 24 * 3600;
// The largest number accepted, 999999999, fits in 32 bits, so std::stoul cannot go out of range
// and the cast to unsigned in unitFile() loses nothing.
constexpr size_t LARGEST_NUMBER_DIGITS = 9;
const std::string BEARER = "Bearer ";
const std::string TEXT = "text/plain; charset=utf-8";

HttpReply reply(unsigned status, const std::string& contentType, std::string body) {
    HttpReply r;
    r.status = status;
    r.contentType = contentType;
    r.body = std::move(body);
    return r;
}

HttpReply problem(unsigned status, const std::string& why) {
    return reply(status, "application/json", nlohmann::json{{"error", why}}.dump());
}

HttpReply noContent() { return reply(NO_CONTENT, "", ""); }

// "12" of "/api/slots/12/pause"; false unless the text is digits only.
bool number(const std::string& text, size_t& value) {
    if (text.empty() || text.size() > LARGEST_NUMBER_DIGITS ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoul(text);
    return true;
}

// The segments of "/api/slots/3/pause": api, slots, 3, pause.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 1;
    // With <=, a trailing slash yields an empty last segment: "/api/stop/" gives api, stop and "",
    // three parts, which control() does not take for a stop.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Walks the pairs between semicolons and returns the value of the first whose name matches
// exactly, "" when there is none. With the name "id", "a=1; id=xyz" gives "xyz", while "id2=xyz"
// does not match, since "=" must follow the name at once.
std::string cookieValue(const std::string& header, const std::string& name) {
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? "" : pair.substr(first);
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
            pair[name.size()] == '=') {
            std::string value = pair.substr(name.size() + 1);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            return value;
        }
        at = end + 1;
    }
    return "";
}

// The text must be longer than the ending, so a text that is nothing but ".log" does not count.
bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() > ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// True for empty text too, so loopbackHost() accepts a colon with no port after it.
bool allDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A Host header that names this host's loopback: localhost, 127.0.0.0/8 or [::1], with or
// without a port. None at all is let through: every browser sends one.
bool loopbackHost(const std::string& host) {
    if (host.empty()) return true;
    std::string name = host;
    std::string port;
    // An IPv6 address has colons of its own, so it comes in brackets: "[::1]:8080" splits into
    // "::1" and ":8080". Nothing but a port may follow the closing bracket.
    if (name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string::npos) return false;
        port = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!port.empty() && (port.front() != ':' || !allDigits(port.substr(1)))) return false;
        in6_addr address{};
        return inet_pton(AF_INET6, name.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
    }
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        if (!allDigits(name.substr(colon + 1))) return false;
        name.erase(colon);
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "localhost" || name == "localhost.") return true;
    in_addr address{};
    return inet_pton(AF_INET, name.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

OperatorRequests::OperatorRequests(const HttpToken& tokenIn, StationControl& controlIn,
                                   const UnitFiles& filesIn, std::string cookieNameIn,
                                   bool loopbackOnlyIn)
    : token(tokenIn),
      controlFlags(controlIn),
      files(filesIn),
      cookieName(std::move(cookieNameIn)),
      loopbackOnly(loopbackOnlyIn) {}

const std::vector<std::pair<std::string, std::string>>& OperatorRequests::commonHeaders() {
    // This policy binds the page's own files as well: inline scripts and inline styles are
    // blocked, and requests may go to this origin only. Images may also be data: URIs.
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    };
    return headers;
}

// A bearer header decides alone: when its token is wrong, a valid cookie does not help. The cookie
// counts only when no such header was sent.
bool OperatorRequests::authorized(const HttpRequest& request) const {
    if (request.authorization.rfind(BEARER, 0) == 0)
        return token.matches(request.authorization.substr(BEARER.size()));
    const std::string cookie = cookieValue(request.cookie, cookieName);
    return !cookie.empty() && token.cookieMatches(cookie);
}

HttpReply OperatorRequests::handle(const HttpRequest& request) const {
    // Comes before the paths are looked at, so even the page's static files are refused under a
    // foreign host name.
    if (loopbackOnly && !loopbackHost(request.host)) {
        return problem(FORBIDDEN, "this station's page answers on its loopback address only");
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    const bool get = request.method == "GET", post = request.method == "POST";
    // The answer is already built when the method is checked, so an expression that changes
    // something must not be passed here. That is why control() is called after a check of its own.
    const auto only = [&](bool allowed, HttpReply answer) {
        return allowed ? answer : problem(NOT_ALLOWED, "method not allowed on " + path);
    };
    if (path == "/") return only(get, reply(OK, "text/html; charset=utf-8", OperatorPage::html()));
    if (path == "/app.css")
        return only(get, reply(OK, "text/css; charset=utf-8", OperatorPage::css()));
    if (path == "/app.js")
        return only(get, reply(OK, "text/javascript; charset=utf-8", OperatorPage::script()));
    if (path == "/api/state") {
        HttpReply state = reply(OK, "application/json", "");
        state.kind = HttpReply::Kind::State;
        return only(get, state);
    }
    if (path == "/api/events") {
        HttpReply events = reply(OK, "text/event-stream", "");
        events.kind = HttpReply::Kind::Events;
        return only(get, events);
    }
    if (path == "/api/session") {
        // Tells the page whether its controls would be accepted. It has to ask, because its
        // scripts cannot read an HttpOnly cookie.
        if (get) {
            return reply(OK, "application/json",
                         nlohmann::json{{"controls", authorized(request)}}.dump());
        }
        if (post) {
            // Line ends after the token are dropped, so one sent from a text file with a closing
            // newline still matches.
            std::string given = request.body;
            while (!given.empty() && (given.back() == '\n' || given.back() == '\r'))
                given.pop_back();
            if (!token.matches(given)) return problem(FORBIDDEN, "wrong token");
            HttpReply in = noContent();
            // SameSite=Strict keeps the browser from sending the cookie with requests that other
            // sites start. authorized() later checks the value with cookieMatches(). It lasts
            // 2592000 seconds, 30 days.
            in.headers.push_back(
                {"Set-Cookie", cookieName + "=" + token.cookieValue() + "; Path=/; Max-Age=" +
                                   std::to_string(COOKIE_SECONDS) + "; HttpOnly; SameSite=Strict"});
            return in;
        }
        if (request.method == "DELETE") {
            HttpReply out = noContent();
            // A browser replaces a cookie only when name and path agree, so both must stay the
            // same as in the POST above; Max-Age=0 then removes it.
            out.headers.push_back(
                {"Set-Cookie", cookieName + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"});
            return out;
        }
        return problem(NOT_ALLOWED, "method not allowed on " + path);
    }
    const std::vector<std::string> parts = segments(path);
    if (parts.size() >= 2 && parts[0] == "api" && (parts[1] == "slots" || parts[1] == "stop")) {
        if (!post) return problem(NOT_ALLOWED, "method not allowed on " + path);
        return control(request, path);
    }
    // Exactly four parts, because unitFile() reads parts[2] and parts[3] without checking the
    // count.
    if (parts.size() == 4 && parts[0] == "api" && parts[1] == "units")
        return only(get, unitFile(path));
    return problem(NOT_FOUND, "no such page");
}

HttpReply OperatorRequests::control(const HttpRequest& request, const std::string& path) const {
    const std::vector<std::string> parts = segments(path);
    size_t slot = 0;
    const bool stop = parts.size() == 2 && parts[1] == "stop";
    // The count comes first, so parts[2] and parts[3] exist when they are read; number() fills in
    // the slot along the way. A path of another shape gets 404 with or without the token.
    const bool slotControl = parts.size() == 4 && number(parts[2], slot) &&
                             (parts[3] == "pause" || parts[3] == "resume");
    if (!stop && !slotControl) return problem(NOT_FOUND, "no such page");
    // Checked before anything else is said about the slot.
    if (!authorized(request)) return problem(FORBIDDEN, "the controls need the station's token");
    if (stop) {
        controlFlags.stopAfterRunning();
        return noContent();
    }
    const bool done = parts[3] == "pause" ? controlFlags.pause(slot) : controlFlags.resume(slot);
    return done ? noContent() : problem(NOT_FOUND, "no such slot");
}

// The request supplies just a unit number and the word log or output; the file's path comes from
// files.find(), not from the request.
HttpReply OperatorRequests::unitFile(const std::string& path) const {
    const std::vector<std::string> parts = segments(path);
    size_t unit = 0;
    const bool known = number(parts[2], unit) && (parts[3] == "log" || parts[3] == "output");
    const auto file =
        known ? files.find(static_cast<unsigned>(unit),
                           parts[3] == "log" ? UnitFiles::Kind::Log : UnitFiles::Kind::Output)
              : std::nullopt;
    if (!file) return problem(NOT_FOUND, "no such file among this run's units");
    // Only what the runs write: a log or a console output, as a regular file.
    if (!endsWith(*file, ".log") && !endsWith(*file, ".out"))
        return problem(NOT_FOUND, "no such file among this run's units");
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The fstat below then turns both away,
    // and because it looks at the open descriptor, the file checked is the file read.
    UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return problem(NOT_FOUND, "the unit's file is gone");
    std::string text;
    const off_t size = info.st_size;
    off_t from = 0;
    // Keeps the last 4 MiB (4194304 bytes). A file of 5242880 bytes is read from offset 1048576,
    // and the text opens by saying that this many bytes are left out.
    if (size > static_cast<off_t>(LARGEST_FILE_BYTES)) {
        from = size - static_cast<off_t>(LARGEST_FILE_BYTES);
        text = "[the first " + std::to_string(from) + " bytes are not shown]\n";
    }
    if (::lseek(fd.get(), from, SEEK_SET) < 0) return problem(SERVER_ERROR, "cannot read the file");
    char chunk[65536];
    // The size limit ends the loop even when a running unit keeps adding to its log; the extra 128
    // bytes leave room for the opening note. A read interrupted by a signal is tried again.
    for (ssize_t n; text.size() < LARGEST_FILE_BYTES + 128 &&
                    (n = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return problem(SERVER_ERROR, "cannot read the file");
        text.append(chunk, static_cast<size_t>(n));
    }
    HttpReply served = reply(OK, TEXT, std::move(text));
    // Shown as text, never as a page of its own.
    served.headers.push_back({"Content-Security-Policy", "sandbox; default-src 'none'"});
    return served;
}
