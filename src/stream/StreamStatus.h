// Results of the stream processor's phases, also handed to its callbacks.
#pragma once

#include <cstdint>

enum StreamStatus : uint32_t {
    STREAM_COMPLETE = 0,   // head: complete; body: message complete
    STREAM_ERROR = 1,      // no transaction, rejected head line, digest failure
    STREAM_NEED_MORE = 2,  // the chunk is used up
    STREAM_BAD_LINE = 3,   // a head line without a colon that is not blank
    STREAM_LIMIT = 4,      // header lines, head bytes or body size above the maximum
    STREAM_INVALID = 7,    // bad argument or message kind; body length undeterminable
    STREAM_NO_BODY = 9,    // 204 or 304 without framing: the response is complete
};

// What a stream callback answers the processor.
enum StreamAnswer : int32_t {
    STREAM_STOP = 0,   // nothing more of this chunk: not the body after a head, not the next message
    STREAM_GO_ON = 1,  // on with the body, or with the next message of the chunk
};
