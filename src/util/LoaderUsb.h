#pragma once
// How the loader shows itself on the USB bus, for the transport that opens it and the gang
// runner that lists it. Header only.

#include <cstdint>

namespace loader_usb {

inline constexpr uint16_t VENDOR_ID = 0x2047;
inline constexpr uint16_t PRODUCT_ID = 0x0200;

}  // namespace loader_usb
