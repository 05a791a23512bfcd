// SPDX-License-Identifier: MIT
#include "message/HttpRequestFieldManager.h"

#include "message/CharClass.h"
#include "message/NumberReading.h"
#include "trace/Trace.h"

CHttpRequestFieldManager::CHttpRequestFieldManager() {
    kind_ = HTTP_MESSAGE_REQUEST;
    // Zero stands for a request that announces no length; the response store starts from a
    // separate marker instead.
    contentLength_ = 0;
}

FieldResult CHttpRequestFieldManager::SetField(int32_t id, std::string_view value, uint32_t length, bool append,
                                               bool complete) {
    const FieldResult rc = StoreField(id, value, length, append, complete);
    if (rc != FIELD_OK || !complete) return rc;

    // Interpret the whole line, however TCP cut it, so that a split cannot
    // hide a value from the scan records.
    if (IsMethodId(id)) {
        QTRACE(REQUEST_METHOD, TraceI32(id), TraceStr(KeywordText(id)));
        requestLine_ = CompletedKeywordLine();
        if (ParseRequestLine(id) != FIELD_OK && method_ == HTTP_METHOD_NONE) {
            // HTTP/0.9: the method and one target, nothing after them.
            RequestLineShape shape;
            const std::string_view line = Text(requestLine_);
            if (!IsHeadCut() && ReadRequestLineShape(line, &shape) && shape.http09) {
                target_ = StoreCString(shape.target);
                SetHttp09();
                NoteAnomaly(CAUSE_HTTP09);
            }
        }
        method_ = id;
        return FIELD_OK;
    }
    switch (id) {
        case HTTP_KW_VERSION:
            QTRACE(REQUEST_STATUS_LINE);
            return FIELD_REJECTED;
        case HTTP_HDR_TRANSFER_ENCODING:
            framingReading_.AddTransferEncoding(FieldValue(HTTP_HDR_TRANSFER_ENCODING));
            UpdateFraming();
            QTRACE_IF(framing_ == BODY_FRAMING_CHUNKED, REQUEST_CHUNKED);
            break;
        case HTTP_HDR_CONTENT_LENGTH: {
            // A HEAD request's body is read like any other: servers do.
            const std::string_view value = FieldValue(HTTP_HDR_CONTENT_LENGTH);
            framingReading_.AddContentLength(value, ReadUnsignedDecimal(value));
            contentLength_ = framingReading_.length;
            UpdateFraming();
            QTRACE(REQUEST_CONTENT_LENGTH, TraceU32(contentLength_), TraceI32(framing_));
            break;
        }
        case HTTP_HDR_HOST:
            host_ = CompletedLineTrimmed();
            break;
        case HTTP_HDR_USER_AGENT:
            userAgent_ = CompletedLineTrimmed();
            break;
        case HTTP_HDR_REFERER:
            referer_ = CompletedLineTrimmed();
            break;
        default:
            break;
    }
    return FIELD_OK;
}

FieldResult CHttpRequestFieldManager::ParseRequestLine(int32_t methodId) {
    std::string_view stored;
    if (!FindField(methodId, &stored)) return FIELD_REJECTED;
    std::string_view value = stored;
    if (value.size() < 6) {
        QTRACE(REQUEST_LINE_REJECTED, TraceU32(static_cast<uint32_t>(value.size())));
        return FIELD_REJECTED;
    }
    // The last " HTTP/" of the line, in any letter case.
    static constexpr std::string_view kMarker = " http/";
    size_t pos = std::string::npos;
    for (size_t p = value.size() - kMarker.size() + 1; p-- > 0;) {
        if (EqualsFolded(value.substr(p, kMarker.size()), kMarker)) {
            pos = p;
            break;
        }
    }
    if (pos == std::string::npos || ParseVersion(std::string_view(value).substr(pos + 6)) != FIELD_OK) {
        QTRACE(REQUEST_LINE_REJECTED, TraceU32(static_cast<uint32_t>(value.size())));
        return FIELD_REJECTED;
    }
    std::string_view target = value.substr(0, pos);
    while (!target.empty() && target.front() == ' ') target.remove_prefix(1);
    while (!target.empty() && target.back() == ' ') target.remove_suffix(1);
    QTRACE(REQUEST_LINE_PARSED, TraceU32(static_cast<uint32_t>(target.size())), TraceU32(versionMajor_),
           TraceU32(versionMinor_));
    target_ = StoreCString(target);
    return FIELD_OK;
}

void CHttpRequestFieldManager::SetStartLine(std::string_view line, const RequestLineShape& shape, HttpMethodId id) {
    const size_t at = text_.size();
    text_.Append(line, std::string_view("", 1));
    requestLine_ = MakeSpan(at, line.size());
    methodText_ = MakeSpan(at + static_cast<size_t>(shape.method.data() - line.data()), shape.method.size());
    method_ = id;
    if (shape.http09) {
        SetHttp09();
        NoteAnomaly(CAUSE_HTTP09);
    } else {
        ParseVersion(shape.version);
    }
    target_ = StoreCString(shape.target);
    QTRACE(REQUEST_LINE_PARSED, TraceU32(static_cast<uint32_t>(shape.target.size())), TraceU32(versionMajor_),
           TraceU32(versionMinor_));
}

std::string_view CHttpRequestFieldManager::MethodText() const {
    if (methodText_.length != 0) return Text(methodText_);
    std::string_view name = KeywordView(method_);
    TrimView(name, true);
    return name;
}
