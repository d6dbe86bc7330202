#pragma once

#include <string>
#include <utility>
#include <vector>

class HttpToken;
class StationControl;
class UnitFiles;

// One request to the operator page, as far as the page reads it.
struct HttpRequest {
    std::string method;
    std::string target;         // path and query, as sent
    std::string cookie;         // the Cookie header, "" when none
    std::string authorization;  // the Authorization header, "" when none
    std::string body;
    std::string host;  // the Host header, "" when none
};

struct HttpReply {
    enum class Kind {
        Whole,   // status, headers and body as given
        State,   // the body is the station's latest state, filled in by the server
        Events,  // the request becomes the stream of state changes
    };
    Kind kind = Kind::Whole;
    unsigned status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the common ones
};

// The page's documented paths and nothing else; controls need the token. Any thread may call
// handle(): it reads the control's flags, the units' files and the token only.
class OperatorRequests {
public:
    static constexpr size_t LARGEST_FILE_BYTES = 4 << 20;  // a longer log is served by its end

    // `cookieName` should be unique to the station's port, so two stations on one host keep
    // their cookies apart. A page served on loopback (`loopbackOnly`) answers only requests
    // addressed to a loopback name or address: another site's name that a DNS answer pointed
    // here must not read the station (DNS rebinding).
    OperatorRequests(const HttpToken& token, StationControl& control, const UnitFiles& files,
                     std::string cookieName, bool loopbackOnly = true);

    HttpReply handle(const HttpRequest& request) const;

    // Headers sent with every reply: no caching, no sniffing, no framing, scripts only from
    // the page's own files.
    static const std::vector<std::pair<std::string, std::string>>& commonHeaders();

private:
    bool authorized(const HttpRequest& request) const;
    HttpReply control(const HttpRequest& request, const std::string& path) const;
    HttpReply unitFile(const std::string& path) const;

    const HttpToken& token;
    StationControl& controlFlags;
    const UnitFiles& files;
    std::string cookieName;
    bool loopbackOnly;
};
