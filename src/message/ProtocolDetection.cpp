// SPDX-License-Identifier: MIT
#include "message/ProtocolDetection.h"

#include <quorhttp/quorhttp.h>

#include "message/CharClass.h"
#include "message/HttpKeywordTable.h"
#include "message/RequestLineShape.h"
#include "message/StreamCause.h"
#include "trace/Trace.h"

DetectionKeywordTable BuildDetectionKeywordTable() {
    DetectionKeywordTable table;
    for (int32_t id :
         {HTTP_METHOD_HEAD, HTTP_METHOD_GET, HTTP_METHOD_POST, HTTP_METHOD_PUT, HTTP_METHOD_DELETE, HTTP_METHOD_TRACE,
          HTTP_METHOD_OPTIONS, HTTP_METHOD_CONNECT, HTTP_METHOD_PATCH, HTTP_KW_VERSION}) {
        table.emplace(id, KeywordText(id));
    }
    return table;
}

const KeywordMatcher& GetDetectionMatcher() { return BuiltMatcher<&BuildDetectionKeywordTable>(); }

namespace {

// The client's first bytes on an HTTP/2 connection with prior knowledge.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kHttp2RequestLine = 14;  // "PRI * HTTP/2.0"

bool IsListedMethod(std::string_view token) { return ListedMethodId(token) != HTTP_METHOD_NONE; }

ResultCode NotSupported(StreamCause cause) {
    QTRACE(HANDLER_NOT_SUPPORTED, TraceStr(ToString(cause)));
    return QUOR_NOT_HTTP;
}

}  // namespace

ResultCode DetectHttp(const uint8_t* data, size_t length) {
    if (data == nullptr) return NotSupported(CAUSE_NOT_HTTP);
    const std::string_view bytes(reinterpret_cast<const char*>(data), length);
    // The fast path: a listed method with its blank, or a status line.
    size_t consumed = 0;
    int32_t id = 0;
    if (GetDetectionMatcher().Match(nullptr, nullptr, data, length, &consumed, &id) == KEYWORD_MATCHED) {
        return QUOR_OK;
    }
    const std::string_view preface = kHttp2Preface.substr(0, kHttp2RequestLine);
    if (bytes.substr(0, preface.size()) == preface.substr(0, std::min(bytes.size(), preface.size()))) {
        if (bytes.size() >= preface.size()) return NotSupported(CAUSE_HTTP2);
        return QUOR_NEED_MORE_DATA;
    }
    // A status line after empty lines is no stream's start: only requests
    // may be preceded by them.
    if (bytes.size() < 5 && EqualsFolded(bytes, std::string("http/").substr(0, bytes.size()))) {
        return QUOR_NEED_MORE_DATA;
    }
    // Any method token, after empty lines and blanks, with a blank or a tab
    // before its target, as servers take requests.
    switch (LooksLikeRequestStart(bytes, &IsListedMethod)) {
        case REQUEST_START_YES:
            return QUOR_OK;
        case REQUEST_START_MORE:
            return QUOR_NEED_MORE_DATA;
        default:
            return NotSupported(CAUSE_NOT_HTTP);
    }
}
