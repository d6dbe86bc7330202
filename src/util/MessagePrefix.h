#pragma once
// The prefixes that mark a message's kind; the program's console colours by them and the
// gang runner finds error lines by them. Header only, one of the definitions both share.

#include <string>

namespace message_prefix {

inline const std::string SUCCESS = "[SUCCESS_MESSAGE]";      // dropped before it is shown
inline const std::string ERROR = "[ERROR_MESSAGE]";          // shown in red, kept
inline const std::string ACK_ERROR = "[ACK_ERROR_MESSAGE]";  // the target refused; red, kept

// `text` without the error prefix it starts with, as a record or a page shows a message.
inline std::string withoutError(const std::string& text) {
    return text.rfind(ERROR, 0) == 0 ? text.substr(ERROR.size()) : text;
}

}  // namespace message_prefix
