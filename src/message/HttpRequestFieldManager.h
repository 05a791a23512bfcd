// SPDX-License-Identifier: MIT
// The field store of a request: method, target, version, the Host,
// User-Agent and Referer copies, framing and the listed header lines.
#pragma once

#include <string>

#include "message/HttpFieldManager.h"
#include "message/HttpKeywordTable.h"
#include "message/RequestLineShape.h"

class CHttpRequestFieldManager : public CHttpFieldManager {
public:
    CHttpRequestFieldManager();
    ~CHttpRequestFieldManager() = default;

    // 0, or 1 for a status line in the request stream.
    FieldResult SetField(int32_t id, std::string_view value, uint32_t length, bool append, bool complete) override;

    FieldResult ParseRequestLine(int32_t methodId);
    // A request line read by its shape (an extension method, a tab, leading
    // blanks): the line as sent, its method, target and version. id is the
    // listed method the token names, or HTTP_METHOD_NONE.
    void SetStartLine(std::string_view line, const RequestLineShape& shape, HttpMethodId id);
    // The method as sent; the listed keyword's name for a keyword line.
    std::string_view MethodText() const;
    // Null while the target is empty; the text lasts until the next change of
    // the store.
    const char* GetRequestTarget() const { return target_.length == 0 ? nullptr : Text(target_).data(); }
    HttpMethodId GetHttpMethod() const { return method_; }
    void GetRequestLine(std::string& out) const { out.assign(RequestLine()); }
    void GetUserAgent(std::string& out) const { out.assign(UserAgent()); }
    void GetHost(std::string& out) const { out.assign(Host()); }
    void GetReferer(std::string& out) const { out.assign(Referer()); }
    // In place; the views last until the next change of the store.
    std::string_view RequestLine() const { return Text(requestLine_); }
    std::string_view Host() const { return Text(host_); }
    std::string_view UserAgent() const { return Text(userAgent_); }
    std::string_view Referer() const { return Text(referer_); }

private:
    HttpMethodId method_ = HTTP_METHOD_NONE;
    // Spans of the store's text; the target is followed by a NUL.
    FieldSpan target_{};
    FieldSpan methodText_{};
    FieldSpan requestLine_{};
    FieldSpan userAgent_{};
    FieldSpan host_{};
    FieldSpan referer_{};
};
