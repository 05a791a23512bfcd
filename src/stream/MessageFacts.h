// SPDX-License-Identifier: MIT
// What a scan record tells of one message of a transaction, read in place;
// the views last while the transaction does.
#pragma once

#include <cstdint>
#include <string_view>

#include "stream/HttpTransaction.h"
#include "stream/StreamDirection.h"

class CHttpFieldManager;

struct MessageFacts {
    std::string_view method;     // of the request, without its space; empty when there is none
    std::string_view startLine;  // the request line or the status line
    std::string_view referer;
    std::string_view userAgent;
    std::string_view location;
    const CHttpFieldManager* fields;  // the message's own store, for its header lines
};

MessageFacts FactsOf(const CHttpTransaction& t, StreamDirection direction);
// The method of t's request as sent, without a copy; empty for null.
std::string_view MethodName(const CHttpTransaction* t);
// The digest of the body of t's message in the direction, else null: a
// digest belongs to its message alone.
inline const uint8_t* DigestOf(const CHttpTransaction* t, StreamDirection direction) {
    return t != nullptr ? t->Digest(direction).Value() : nullptr;
}
