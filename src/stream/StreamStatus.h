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

struct CHttpTransaction;

// (callback context, direction, phase result, host result slot, the
// transaction whose message the phase worked on) -> answer: 0 stops the
// chunk's processing, any other value goes on. The transaction is null only
// when none could be found or made (STREAM_ERROR); it lives until the
// callback returns, at least.
using StreamCallback = int32_t (*)(void* context, uint32_t direction, uint32_t status, int32_t* resultSlot,
                                   CHttpTransaction* transaction);
