// SPDX-License-Identifier: MIT
// Results of the stream processor's phases, also reported to its owner.
#pragma once

#include <cstdint>

enum StreamStatus : uint32_t {
    STREAM_COMPLETE = 0,   // head: complete; body: message complete
    STREAM_ERROR = 1,      // no transaction, digest failure
    STREAM_NEED_MORE = 2,  // the chunk is used up
    STREAM_BAD_LINE = 3,   // a start line that is none: its message ends there
    STREAM_LIMIT = 4,      // the inspection stops (the HTTP/2 preface, a hard bound): the cause says why
    STREAM_INVALID = 7,    // bad argument or message kind; body length undeterminable
    STREAM_NO_BODY = 9,    // 204 or 304 without framing: the response is complete
};

// What the owner answers a reported phase.
enum StreamAnswer : int32_t {
    STREAM_STOP = 0,   // nothing more of this chunk: not the body after a head, not the next message
    STREAM_GO_ON = 1,  // on with the body, or with the next message of the chunk
};

constexpr const char* ToString(StreamStatus status) {
    switch (status) {
        case STREAM_COMPLETE:
            return "complete";
        case STREAM_ERROR:
            return "error";
        case STREAM_NEED_MORE:
            return "need more";
        case STREAM_BAD_LINE:
            return "bad line";
        case STREAM_LIMIT:
            return "stopped";
        case STREAM_INVALID:
            return "invalid";
        case STREAM_NO_BODY:
            return "no body";
    }
    return "unknown";
}
