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
    int32_t SetField(int32_t id, std::string_view value, uint32_t length, bool append, bool complete) override;

    int32_t ParseStatusLine();
    int32_t GetStatusCode() const { return statusCode_; }
    void GetStatusLine(std::string& out) const { out.assign(StatusLine()); }
    void GetLocation(std::string& out) const { out.assign(Location()); }
    // In place; the views last until the next change of the store.
    std::string_view StatusLine() const { return Text(statusLine_); }
    std::string_view Location() const { return Text(location_); }

private:
    bool StatusForbidsBody() const { return statusCode_ < 200 || statusCode_ == 204 || statusCode_ == 304; }

    int32_t statusCode_ = 0;
    FieldSpan statusLine_{};
    FieldSpan location_{};
};
