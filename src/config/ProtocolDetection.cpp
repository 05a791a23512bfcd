/*
 * Decides from a stream's first bytes whether it is HTTP, using a matcher built from a small part
 * of the keyword table. DetectHttp fetches that shared matcher and turns its result into a host
 * status code.
 */
#include "config/ProtocolDetection.h"

#include <quorhttp/quorhttp.h>

#include "message/HttpKeywordTable.h"

DetectionKeywordTable BuildDetectionKeywordTable() {
    DetectionKeywordTable table;
    for (int32_t id :
         {HTTP_METHOD_HEAD, HTTP_METHOD_GET, HTTP_METHOD_POST, HTTP_METHOD_PUT, HTTP_METHOD_DELETE, HTTP_METHOD_TRACE,
          HTTP_METHOD_OPTIONS, HTTP_METHOD_CONNECT, HTTP_METHOD_PATCH, HTTP_KW_VERSION}) {
        table.emplace(id, KeywordText(id));
    }
    return table;
}

const KeywordMatcher& GetDetectionMatcher() {
    // A failed build leaves the static uninitialised, so the next call tries again.
    struct Built {
        KeywordMatcher matcher;
        Built() { BuildMatcherFromTable(matcher, BuildDetectionKeywordTable()); }
    };
    static const Built built;
    return built.matcher;
}

int32_t DetectHttp(const uint8_t* data, size_t length) {
    // Tested before matching, which would read data[0] when length is not 0.
    if (data == nullptr) return QUOR_NOT_HTTP;
    size_t consumed = 0;
    int32_t id = 0;
    // No resume slot is passed, so after QUOR_NEED_MORE_DATA the caller must present the stream
    // from its first byte again.
    switch (GetDetectionMatcher().Match(nullptr, nullptr, data, length, &consumed, &id)) {
        case KEYWORD_MATCHED:
            return QUOR_OK;
        case KEYWORD_PARTIAL:
            return QUOR_NEED_MORE_DATA;
        default:
            return QUOR_NOT_HTTP;
    }
}
