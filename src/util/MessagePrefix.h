#pragma once
// The prefixes that mark a message's kind; the program's console colours by them and the
// gang runner finds error lines by them. Header only, so a tool without the util library
// can use the same texts.

#include <string>

namespace message_prefix {

inline const std::string SUCCESS = "[SUCCESS_MESSAGE]";      // dropped before it is shown
inline const std::string ERROR = "[ERROR_MESSAGE]";          // shown in red, kept
inline const std::string ACK_ERROR = "[ACK_ERROR_MESSAGE]";  // the target refused; red, kept

}  // namespace message_prefix
