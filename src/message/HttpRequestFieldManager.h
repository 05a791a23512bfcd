// The field store of a request: method, target, version, the Host,
// User-Agent and Referer copies, framing and the listed header lines.
#pragma once

#include <string>

#include "message/HttpFieldManager.h"
#include "message/HttpKeywordTable.h"

class CHttpRequestFieldManager : public CHttpFieldManager {
public:
    CHttpRequestFieldManager();
    ~CHttpRequestFieldManager() = default;

    // 0, or 1 for a status line in the request stream.
    int32_t SetField(int32_t id, std::string_view value, uint32_t length, bool append, bool complete) override;

    int32_t ParseRequestLine(int32_t methodId);
    int32_t SetRequestTarget(const std::string& target);
    // Null while the target is empty.
    const char* GetRequestTarget() const { return target_.empty() ? nullptr : target_.c_str(); }
    HttpMethodId GetHttpMethod() const { return method_; }
    void GetRequestLine(std::string& out) const { out = requestLine_; }
    void GetUserAgent(std::string& out) const { out = userAgent_; }
    void GetHost(std::string& out) const { out = host_; }
    void GetReferer(std::string& out) const { out = referer_; }
    const std::string& RequestLine() const { return requestLine_; }
    const std::string& Host() const { return host_; }
    const std::string& UserAgent() const { return userAgent_; }
    const std::string& Referer() const { return referer_; }

private:
    HttpMethodId method_ = HTTP_METHOD_NONE;
    std::string target_;
    std::string requestLine_;
    std::string userAgent_;
    std::string host_;
    std::string referer_;
};
