// SPDX-License-Identifier: MIT
// What the Transfer-Encoding and Content-Length lines of one head announce,
// line by line, and whether peers could read it in more than one way: such a
// message is framed by the reading that goes furthest, and named.
#pragma once

#include <cstdint>
#include <string_view>

struct FramingReading {
    bool transferEncoding = false;  // a Transfer-Encoding line was seen
    bool chunkedLast = false;       // the last coding of all its lines is chunked
    bool chunkedAnywhere = false;
    bool codingsUnreadable = false;  // an element that is no coding, or chunked twice
    bool contentLength = false;
    bool lengthUnreadable = false;  // anything but digits, or more of them than peers agree on
    bool lengthsDiffer = false;
    bool lengthListed = false;  // a list of values, equal or not
    uint32_t length = 0;        // the longest reading so far

    // The codings of one line, appended to those of the lines before.
    void AddTransferEncoding(std::string_view value);
    // The value of one line; tolerant is the length the message's own
    // reading gives, taken when the value is exact.
    void AddContentLength(std::string_view value, uint32_t tolerant);

    bool Chunked() const { return transferEncoding && chunkedAnywhere; }
    // Some peers read no number from the length at all: a response then
    // runs to the close for them.
    bool LengthUnreadableToSome() const { return contentLength && (lengthUnreadable || lengthListed); }
    bool Ambiguous() const {
        return (transferEncoding && (!chunkedLast || codingsUnreadable)) || lengthUnreadable || lengthsDiffer;
    }
};
