// SPDX-License-Identifier: MIT
// How the test double reports a fault it found in the module (a leak, a bad
// free, a call it cannot take): as a test failure while a GoogleTest test runs;
// elsewhere, as in a fuzz target, on stderr followed by abort(), so that the
// fuzzer keeps the input.
#pragma once

#include <sstream>
#include <string>

namespace quortest {

void ReportFailure(const std::string& message);

// From now on every failed assertion of GoogleTest in this process, as the
// host double's leak checks make outside a test, is printed and aborts: what
// a fuzz target calls once, so that the fuzzer keeps the input.
void AbortOnTestFailures();

// Failure() << "text" << value; reports when the statement ends.
class Failure {
public:
    Failure() = default;
    Failure(const Failure&) = delete;
    Failure& operator=(const Failure&) = delete;
    ~Failure() { ReportFailure(text_.str()); }

    template <typename T>
    Failure& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

private:
    std::ostringstream text_;
};

}  // namespace quortest
