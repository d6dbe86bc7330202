/*
 * Splits the text of --http into address and port, checks both, and builds the page's URL. The
 * address is stored in the library's own notation without brackets, so url adds them again for
 * IPv6.
 */
#include "HttpEndpoint.h"

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace {

constexpr unsigned long MAX_PORT = 65535;

[[noreturn]] void refuse(const std::string& text, const std::string& why) {
    throw std::runtime_error("[ERROR_MESSAGE]--http needs ADDR:PORT such as 127.0.0.1:8080, not '" +
                             text + "': " + why);
}

}  // namespace

HttpEndpoint HttpEndpoint::parse(const std::string& text) {
    HttpEndpoint endpoint;
    std::string address, port;
    // The last colon separates the port, so "[::1]:8080" gives "[::1]" and "8080".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        port = text;
    } else {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // At most five digits reach std::stoul, which therefore cannot overflow; 65536 is refused by
    // the comparison.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > MAX_PORT)
        refuse(text, "the port is a number from 0 to 65535");
    endpoint.port = static_cast<unsigned short>(std::stoul(port));
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        // Without brackets, "::1:8080" could be an address alone or one with a port.
        refuse(text, "an IPv6 address goes in brackets, [::1]:8080");
    }
    if (address.empty() || address == "localhost") address = "127.0.0.1";
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    if (error) refuse(text, "the address is not a numeric IPv4 or IPv6 address");
    endpoint.address = parsed.to_string();
    endpoint.loopback = parsed.is_loopback();
    return endpoint;
}

std::string HttpEndpoint::url(unsigned short boundPort) const {
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(boundPort) + "/";
}
