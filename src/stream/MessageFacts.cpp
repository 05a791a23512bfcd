// SPDX-License-Identifier: MIT
#include "stream/MessageFacts.h"

// Gathers views of a transaction's texts for one direction: the start line and the field store
// follow the direction, while method, referer, user agent and location are the same for both.
std::string_view MethodName(const CHttpTransaction* t) {
    if (t == nullptr) return {};
    return t->request.MethodText();
}

MessageFacts FactsOf(const CHttpTransaction& t, StreamDirection direction) {
    const bool request = direction == STREAM_REQUEST;
    return MessageFacts{
        MethodName(&t),        request ? t.request.RequestLine() : t.response.StatusLine(),
        t.request.Referer(),   t.request.UserAgent(),
        t.response.Location(), request ? static_cast<const CHttpFieldManager*>(&t.request) : &t.response};
}
