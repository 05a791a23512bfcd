// SPDX-License-Identifier: MIT
// One request with its response, and the per-direction state that a head line
// or a chunked body keeps across chunk boundaries.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "message/HttpRequestFieldManager.h"
#include "message/HttpResponseFieldManager.h"
#include "stream/ChunkedBodyState.h"
#include "stream/LineParseState.h"
#include "stream/MessageDigest.h"
#include "stream/StreamDirection.h"

struct CHttpTransaction {
    CHttpRequestFieldManager request;
    CHttpResponseFieldManager response;
    LineParseState requestLineState;
    LineParseState responseLineState;
    ChunkedBodyState requestChunkedState;
    ChunkedBodyState responseChunkedState;
    // Unique per table for its life: tells two transactions apart after one
    // was dropped and its memory reused.
    uint64_t serial = 0;
    // When the session saw the request head complete (100 ns since 1601), for
    // the records of the response that answers it; 0 before.
    uint64_t requestTime = 0;
    // Beyond what the connection keeps: dropped once its request is read.
    bool unpaired = false;
    MessageDigest requestDigest;
    MessageDigest responseDigest;

    MessageDigest& Digest(StreamDirection direction) { return direction == 0 ? requestDigest : responseDigest; }
    const MessageDigest& Digest(StreamDirection direction) const {
        return direction == 0 ? requestDigest : responseDigest;
    }

    // An interim (1xx) response was read: the final one starts afresh.
    void ResetResponse();
    // A bad start line ended the request: the next line begins another.
    void ResetRequest();

    CHttpFieldManager& Message(StreamDirection direction) {
        return direction == 0 ? static_cast<CHttpFieldManager&>(request) : response;
    }
};

namespace transaction_detail {

// The stores have no reset of their own; building one anew cannot fail.
template <class Fields>
void Renew(Fields& fields, LineParseState& line, ChunkedBodyState& chunked, MessageDigest& digest) {
    fields.Fields::~Fields();
    new (&fields) Fields();
    line.Reset();
    line.lastLineId = HTTP_KW_NONE;
    chunked.Reset();
    digest.Reset();
}

}  // namespace transaction_detail

inline void CHttpTransaction::ResetResponse() {
    transaction_detail::Renew(response, responseLineState, responseChunkedState, responseDigest);
}

inline void CHttpTransaction::ResetRequest() {
    transaction_detail::Renew(request, requestLineState, requestChunkedState, requestDigest);
}
