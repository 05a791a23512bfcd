// SPDX-License-Identifier: MIT
// Why the module cut, dropped, refused or stopped something: one name per
// cause, each with the text that the trace channel carries, so that a host
// can tell a tunnel from a sender's trick.
#pragma once

#include <cstdint>

enum StreamCause : uint32_t {
    CAUSE_NONE = 0,
    // Bounds: what was kept is cut, inspection goes on.
    CAUSE_HEAD_TOO_LONG,
    CAUSE_TOO_MANY_HEADER_LINES,
    CAUSE_SIZE_LINE_TOO_LONG,
    CAUSE_BODY_OVER_LIMIT,
    // Bounds that stop the inspection, after the head that crossed them.
    CAUSE_HELD_HEADS_OVER_BUDGET,
    CAUSE_TOO_MANY_OPEN_TRANSACTIONS,
    // Malformed input.
    CAUSE_BAD_LINE,
    CAUSE_LINE_WITHOUT_COLON,
    CAUSE_AMBIGUOUS_FRAMING,
    CAUSE_BAD_CHUNK_SIZE,
    CAUSE_HTTP09,
    // The connection leaves HTTP/1.x.
    CAUSE_TUNNEL,
    CAUSE_UPGRADE,
    CAUSE_HTTP2,
    CAUSE_NOT_HTTP,
    // The host's verdict asked for the stop.
    CAUSE_VERDICT,
    // The host's memory or the module's ran out.
    CAUSE_NO_MEMORY,
};

constexpr const char* ToString(StreamCause cause) {
    switch (cause) {
        case CAUSE_NONE:
            return "none";
        case CAUSE_HEAD_TOO_LONG:
            return "head too long";
        case CAUSE_TOO_MANY_HEADER_LINES:
            return "too many header lines";
        case CAUSE_SIZE_LINE_TOO_LONG:
            return "size line too long";
        case CAUSE_BODY_OVER_LIMIT:
            return "body over limit";
        case CAUSE_HELD_HEADS_OVER_BUDGET:
            return "held heads over budget";
        case CAUSE_TOO_MANY_OPEN_TRANSACTIONS:
            return "too many open transactions";
        case CAUSE_BAD_LINE:
            return "bad line";
        case CAUSE_LINE_WITHOUT_COLON:
            return "line without colon";
        case CAUSE_AMBIGUOUS_FRAMING:
            return "ambiguous framing";
        case CAUSE_BAD_CHUNK_SIZE:
            return "bad chunk size";
        case CAUSE_HTTP09:
            return "HTTP/0.9";
        case CAUSE_TUNNEL:
            return "tunnel";
        case CAUSE_UPGRADE:
            return "upgrade";
        case CAUSE_HTTP2:
            return "HTTP/2";
        case CAUSE_NOT_HTTP:
            return "not HTTP";
        case CAUSE_VERDICT:
            return "verdict";
        case CAUSE_NO_MEMORY:
            return "no memory";
    }
    return "unknown";
}
