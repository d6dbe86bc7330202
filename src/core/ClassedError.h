#pragma once
// A run-ending error that says what it is about. The class is given where the failure arises
// (the call that reads a file, the one that reaches the link) and travels with the message and
// the lines that say more, up to the events.

#include <exception>
#include <string>
#include <vector>

#include "core/Outcome.h"
#include "core/RunInterrupted.h"
#include "util/DetailedError.h"
#include "util/UsageError.h"

class ClassedError : public DetailedError {
public:
    ClassedError(ErrorClass errorClass, const std::string& message,
                 std::vector<std::string> details = {});
    ~ClassedError() override;

    ErrorClass errorClass() const;

    // What `error` is about: a classed error's own class; an interruption none; a serial
    // device's system error the link; anything else a parameter or option the program refuses.
    static ErrorClass of(const std::exception& error);

    // Runs `work`; an error it throws without a class of its own leaves as one of `errorClass`,
    // with its message and lines. Interruptions and usage errors leave as they are.
    template <typename Work>
    static auto within(ErrorClass errorClass, Work&& work) -> decltype(work()) {
        try {
            return work();
        } catch (const ClassedError&) {
            throw;
        } catch (const RunInterrupted&) {
            throw;
        } catch (const UsageError&) {
            throw;
        } catch (const std::exception& error) {
            throw ClassedError(errorClass, error.what(), DetailedError::detailsOf(error));
        }
    }

private:
    ErrorClass cls;
};
