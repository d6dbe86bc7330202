#pragma once
// An error whose message quotes what the user wrote: a number, a byte, a line. Where that text
// is a secret (a password, a factory-reset word), the caller shows the masked form instead.

#include <stdexcept>
#include <string>

class QuotedInputError : public std::runtime_error {
public:
    // The message is `head` followed by `quoted`.
    QuotedInputError(const std::string& head, const std::string& quoted)
        : std::runtime_error(head + quoted), head(head) {}

    // The message with the quoted text replaced by the mask of the trace.
    std::string masked() const { return head + "[**]"; }

private:
    std::string head;
};
