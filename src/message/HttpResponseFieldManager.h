// SPDX-License-Identifier: MIT
// The field store of a response: status code and line, Location, and the
// tolerant Content-Length reading with the statuses that carry no body.
#pragma once

#include <string>

#include "message/HttpFieldManager.h"
#include "message/HttpKeywordTable.h"

class CHttpResponseFieldManager : public CHttpFieldManager {
public:
    // No length announced yet.
    static constexpr uint32_t kNoContentLength = 0xFFFFFFFFu;

    CHttpResponseFieldManager();
    ~CHttpResponseFieldManager() = default;

    // 0; 1 for a request line in the response stream or a bad status line.
    FieldResult SetField(int32_t id, std::string_view value, uint32_t length, bool append, bool complete) override;

    FieldResult ParseStatusLine();
    int32_t GetStatusCode() const { return statusCode_; }
    void GetStatusLine(std::string& out) const { out.assign(StatusLine()); }
    void GetLocation(std::string& out) const { out.assign(Location()); }
    // In place; the views last until the next change of the store.
    std::string_view StatusLine() const { return Text(statusLine_); }
    std::string_view Location() const { return Text(location_); }

    // 100 to 199 but 101: a final response to the same request follows.
    bool IsInterim() const { return statusCode_ >= 100 && statusCode_ < 200 && statusCode_ != 101; }
    // The answer to an HTTP/0.9 request: no head, a body to the close, read
    // as an unframed 200.
    void SetHttp09Response() {
        SetHttp09();
        statusCode_ = 200;
        SetHeadComplete();
    }
    // The request it answers was HEAD, known once its head is complete.
    void SetAnswersHead() { answersHead_ = true; }
    bool AnswersHead() const { return answersHead_; }
    // No body follows the head, whatever the framing headers say: a 1xx, 204
    // or 304 status, or the answer to a HEAD.
    bool HasNoBody() const {
        return answersHead_ || (statusCode_ >= 100 && statusCode_ < 200) || statusCode_ == 204 || statusCode_ == 304;
    }

private:
    void UpdateResponseFraming();
    // Before any status line, a length counts for nothing; a code below 100
    // has a body as clients read it.
    bool StatusForbidsBody() const {
        return !statusParsed_ || (statusCode_ >= 100 && statusCode_ < 200) || statusCode_ == 204 || statusCode_ == 304;
    }

    int32_t statusCode_ = 0;
    bool statusParsed_ = false;
    bool answersHead_ = false;
    FieldSpan statusLine_{};
    FieldSpan location_{};
};
