#pragma once

#include <string>

// Where the operator's page is served: a numeric address (IPv4, or IPv6 in brackets) and a
// port; port 0 takes any free one.
struct HttpEndpoint {
    std::string address = "127.0.0.1";
    unsigned short port = 0;
    bool loopback = true;  // reachable from this host only (127.0.0.0/8, ::1)

    // "ADDR:PORT", ":PORT" or "PORT" (then 127.0.0.1); "localhost" stands for 127.0.0.1.
    // Throws std::runtime_error with the user's message.
    static HttpEndpoint parse(const std::string& text);
    // http://127.0.0.1:8080/ for the port actually bound.
    std::string url(unsigned short boundPort) const;
};
