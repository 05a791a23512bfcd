// SPDX-License-Identifier: MIT
// A connection's two directions as the stream layer numbers them, and the
// one conversion each way to the host's numbering (QUOR_DIRECTION_*): the two
// numberings meet in the session, and nowhere else is a raw 0, 1 or 2 a
// direction.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstdint>

enum StreamDirection : uint32_t {
    STREAM_REQUEST = 0,   // client to server
    STREAM_RESPONSE = 1,  // server to client
};

// Host direction 1 is the request stream; every other value the response stream.
constexpr StreamDirection StreamDirectionOf(int32_t hostDirection) {
    return hostDirection == QUOR_DIRECTION_REQUEST ? STREAM_REQUEST : STREAM_RESPONSE;
}

constexpr uint32_t HostDirectionOf(uint32_t streamDirection) {
    return streamDirection == STREAM_REQUEST ? QUOR_DIRECTION_REQUEST : QUOR_DIRECTION_RESPONSE;
}
