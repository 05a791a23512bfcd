// SPDX-License-Identifier: MIT
#include "message/HttpResponseFieldManager.h"

#include "message/NumberReading.h"
#include "trace/Trace.h"

CHttpResponseFieldManager::CHttpResponseFieldManager() {
    kind_ = HTTP_MESSAGE_RESPONSE;
    // Keeps a response that announced nothing apart from one that announced a length of 0.
    contentLength_ = kNoContentLength;
}

FieldResult CHttpResponseFieldManager::SetField(int32_t id, std::string_view value, uint32_t length, bool append,
                                                bool complete) {
    const FieldResult rc = StoreField(id, value, length, append, complete);
    if (rc != FIELD_OK || !complete) return rc;

    // Whole line, however TCP cut it (see the request store).
    if (id == HTTP_KW_VERSION) {
        statusLine_ = CompletedKeywordLine();
        return ParseStatusLine();
    }
    if (IsMethodId(id)) {
        QTRACE(RESPONSE_REQUEST_LINE, TraceI32(id));
        return FIELD_REJECTED;
    }
    switch (id) {
        case HTTP_HDR_TRANSFER_ENCODING:
            framingReading_.AddTransferEncoding(FieldValue(HTTP_HDR_TRANSFER_ENCODING));
            UpdateResponseFraming();
            QTRACE_IF(framing_ == BODY_FRAMING_CHUNKED, RESPONSE_CHUNKED);
            break;
        case HTTP_HDR_LOCATION:
            location_ = CompletedLineTrimmed();
            break;
        case HTTP_HDR_CONTENT_LENGTH: {
            const std::string_view value = FieldValue(HTTP_HDR_CONTENT_LENGTH);
            framingReading_.AddContentLength(value, ReadTolerantContentLength(value));
            contentLength_ = StatusForbidsBody() ? 0 : framingReading_.length;
            UpdateResponseFraming();
            QTRACE(RESPONSE_CONTENT_LENGTH, TraceU32(contentLength_), TraceI32(framing_));
            break;
        }
        default:
            break;
    }
    return FIELD_OK;
}

void CHttpResponseFieldManager::UpdateResponseFraming() {
    UpdateFraming();
    // A length some clients read no number from leaves them reading to the
    // close, and so do codings that do not end in chunked: the longest
    // reading of all, which holds what the others take.
    const bool codingsToClose = framingReading_.transferEncoding && !framingReading_.chunkedLast;
    if ((framing_ == BODY_FRAMING_CONTENT_LENGTH && framingReading_.LengthUnreadableToSome()) ||
        (framing_ != BODY_FRAMING_NONE && codingsToClose)) {
        framing_ = BODY_FRAMING_NONE;
        NoteAnomaly(CAUSE_AMBIGUOUS_FRAMING);
    }
}

FieldResult CHttpResponseFieldManager::ParseStatusLine() {
    std::string_view stored;
    if (!FindField(HTTP_KW_VERSION, &stored) || stored.empty()) {
        QTRACE(RESPONSE_STATUS_REJECTED, TraceU32(0));
        return FIELD_REJECTED;
    }
    std::string_view value = stored;
    if (ParseVersion(value) != FIELD_OK) {
        QTRACE(RESPONSE_STATUS_REJECTED, TraceU32(static_cast<uint32_t>(value.size())));
        return FIELD_REJECTED;
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Words as a string stream extracts them: runs of non-white-space bytes.
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // A short code right after the version is read as clients read it.
    size_t word = 0;
    while (word < value.size() && !isSpace(value[word])) ++word;
    while (word < value.size() && isSpace(value[word])) ++word;
    size_t wordEnd = word;
    while (wordEnd < value.size() && digit(value[wordEnd])) ++wordEnd;
    if (wordEnd > word && wordEnd - word < 3 && (wordEnd == value.size() || isSpace(value[wordEnd]))) {
        statusCode_ = 0;
        for (size_t d = word; d < wordEnd; ++d) statusCode_ = statusCode_ * 10 + (value[d] - '0');
        statusParsed_ = true;
        if (StatusForbidsBody()) contentLength_ = 0;
        QTRACE(RESPONSE_STATUS, TraceI32(statusCode_));
        return FIELD_OK;
    }
    while (i < value.size()) {
        while (i < value.size() && isSpace(value[i])) ++i;
        const size_t begin = i;
        while (i < value.size() && !isSpace(value[i])) ++i;
        if (i - begin >= 3 && digit(value[begin]) && digit(value[begin + 1]) && digit(value[begin + 2])) {
            statusCode_ = (value[begin] - '0') * 100 + (value[begin + 1] - '0') * 10 + (value[begin + 2] - '0');
            statusParsed_ = true;
            if (StatusForbidsBody()) contentLength_ = 0;
            QTRACE(RESPONSE_STATUS, TraceI32(statusCode_));
            return FIELD_OK;
        }
    }
    // A version with no code still opens a response to clients (a browser
    // assumes 200, llhttp reads 0): its head and body are read as one with
    // code 0, which has a body, rather than its lines as new messages. A
    // code read before stands.
    if (!statusParsed_) statusCode_ = 0;
    statusParsed_ = true;
    NoteAnomaly(CAUSE_BAD_LINE);
    QTRACE(RESPONSE_STATUS, TraceI32(statusCode_));
    return FIELD_OK;
}
