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
    void GetStatusLine(std::string& out) const { out = statusLine_; }
    void GetLocation(std::string& out) const { out = location_; }
    const std::string& StatusLine() const { return statusLine_; }
    const std::string& Location() const { return location_; }

private:
    bool StatusForbidsBody() const { return statusCode_ < 200 || statusCode_ == 204 || statusCode_ == 304; }

    int32_t statusCode_ = 0;
    std::string statusLine_;
    std::string location_;
};
