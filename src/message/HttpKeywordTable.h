// SPDX-License-Identifier: MIT
// The identifiers of every head keyword (methods, the version keyword, header
// names, line ends) and the process-wide table from identifier to keyword text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// One numbering for everything a head line can begin with. The values are
// fixed: other components branch on the ranges (2..10 methods, 12 version,
// 13..43 header names, 46/47 line ends).
enum HttpHeaderId : int32_t {
    HTTP_KW_NONE = 0,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_GET = 3,
    HTTP_METHOD_POST = 4,
    HTTP_METHOD_PUT = 5,
    HTTP_METHOD_DELETE = 6,
    HTTP_METHOD_TRACE = 7,
    HTTP_METHOD_OPTIONS = 8,
    HTTP_METHOD_CONNECT = 9,
    HTTP_METHOD_PATCH = 10,
    HTTP_KW_VERSION = 12,
    HTTP_HDR_HOST = 13,
    HTTP_HDR_PROXY_CONNECTION = 14,
    HTTP_HDR_REFERER = 15,
    HTTP_HDR_USER_AGENT = 16,
    HTTP_HDR_ACCEPT = 17,
    HTTP_HDR_ACCEPT_ENCODING = 18,
    HTTP_HDR_ACCEPT_LANGUAGE = 19,
    HTTP_HDR_ACCEPT_CHARSET = 20,
    HTTP_HDR_ACCEPT_RANGES = 21,
    HTTP_HDR_TRANSFER_ENCODING = 22,
    HTTP_HDR_COOKIE = 23,
    HTTP_HDR_SERVER = 24,
    HTTP_HDR_CONNECTION = 25,
    HTTP_HDR_KEEP_ALIVE = 26,
    HTTP_HDR_DATE = 27,
    HTTP_HDR_LOCATION = 28,
    HTTP_HDR_LAST_MODIFIED = 29,
    HTTP_HDR_ETAG = 30,
    HTTP_HDR_CACHE_CONTROL = 31,
    HTTP_HDR_VARY = 32,
    HTTP_HDR_VIA = 33,
    HTTP_HDR_CONTENT_LENGTH = 34,
    HTTP_HDR_CONTENT_TYPE = 35,
    HTTP_HDR_CONTENT_ENCODING = 36,
    HTTP_HDR_X_FLASH_VERSION = 37,
    HTTP_HDR_X_SESSIONCOOKIE = 38,
    HTTP_HDR_X_POWERED_BY = 39,
    HTTP_HDR_X_VARY_OPTION = 40,
    HTTP_HDR_X_CACHE = 41,
    HTTP_HDR_X_CACHE_LOOKUP = 42,
    HTTP_HDR_UPGRADE = 43,
    // Pending-line states of the head parser; no keyword has them.
    HTTP_KW_PARTIAL = 44,
    HTTP_KW_OTHER_HEADER = 45,
    HTTP_KW_CRLF = 46,
    HTTP_KW_LF = 47,
};

// Methods are a sub-range of the same numbering.
using HttpMethodId = int32_t;
constexpr HttpMethodId HTTP_METHOD_NONE = 0;

constexpr bool IsMethodId(int32_t id) { return id >= HTTP_METHOD_HEAD && id <= HTTP_METHOD_PATCH; }
constexpr bool IsHeaderNameId(int32_t id) { return id >= HTTP_HDR_HOST && id <= HTTP_HDR_UPGRADE; }

// The keyword text of every identifier that has one, indexed by identifier:
// the one source of the keyword table.
constexpr int32_t kKeywordIdCount = HTTP_KW_LF + 1;
constexpr std::array<std::string_view, kKeywordIdCount> MakeKeywordTexts() {
    std::array<std::string_view, kKeywordIdCount> texts{};
    texts[HTTP_METHOD_HEAD] = "HEAD ";
    texts[HTTP_METHOD_GET] = "GET ";
    texts[HTTP_METHOD_POST] = "POST ";
    texts[HTTP_METHOD_PUT] = "PUT ";
    texts[HTTP_METHOD_DELETE] = "DELETE ";
    texts[HTTP_METHOD_TRACE] = "TRACE ";
    texts[HTTP_METHOD_OPTIONS] = "OPTIONS ";
    texts[HTTP_METHOD_CONNECT] = "CONNECT ";
    texts[HTTP_METHOD_PATCH] = "PATCH ";
    texts[HTTP_KW_VERSION] = "HTTP/";
    texts[HTTP_HDR_HOST] = "Host:";
    texts[HTTP_HDR_PROXY_CONNECTION] = "Proxy-Connection:";
    texts[HTTP_HDR_REFERER] = "Referer:";
    texts[HTTP_HDR_USER_AGENT] = "User-Agent:";
    texts[HTTP_HDR_ACCEPT] = "Accept:";
    texts[HTTP_HDR_ACCEPT_ENCODING] = "Accept-Encoding:";
    texts[HTTP_HDR_ACCEPT_LANGUAGE] = "Accept-Language:";
    texts[HTTP_HDR_ACCEPT_CHARSET] = "Accept-Charset:";
    texts[HTTP_HDR_ACCEPT_RANGES] = "Accept-Ranges:";
    texts[HTTP_HDR_TRANSFER_ENCODING] = "Transfer-Encoding:";
    texts[HTTP_HDR_COOKIE] = "Cookie:";
    texts[HTTP_HDR_SERVER] = "Server:";
    texts[HTTP_HDR_CONNECTION] = "Connection:";
    texts[HTTP_HDR_KEEP_ALIVE] = "Keep-Alive:";
    texts[HTTP_HDR_DATE] = "Date:";
    texts[HTTP_HDR_LOCATION] = "Location:";
    texts[HTTP_HDR_LAST_MODIFIED] = "Last-Modified:";
    texts[HTTP_HDR_ETAG] = "ETag:";
    texts[HTTP_HDR_CACHE_CONTROL] = "Cache-Control:";
    texts[HTTP_HDR_VARY] = "Vary:";
    texts[HTTP_HDR_VIA] = "Via:";
    texts[HTTP_HDR_CONTENT_LENGTH] = "Content-Length:";
    texts[HTTP_HDR_CONTENT_TYPE] = "Content-Type:";
    texts[HTTP_HDR_CONTENT_ENCODING] = "Content-Encoding:";
    texts[HTTP_HDR_X_FLASH_VERSION] = "x-flash-version:";
    texts[HTTP_HDR_X_SESSIONCOOKIE] = "x-sessioncookie:";
    texts[HTTP_HDR_X_POWERED_BY] = "X-Powered-By:";
    texts[HTTP_HDR_X_VARY_OPTION] = "X-Vary-Option:";
    texts[HTTP_HDR_X_CACHE] = "X-Cache:";
    texts[HTTP_HDR_X_CACHE_LOOKUP] = "X-Cache-Lookup:";
    texts[HTTP_HDR_UPGRADE] = "Upgrade:";
    texts[HTTP_KW_CRLF] = "\r\n";
    texts[HTTP_KW_LF] = "\n";
    return texts;
}
inline constexpr std::array<std::string_view, kKeywordIdCount> kKeywordTexts = MakeKeywordTexts();

// The keyword text of an identifier, empty when it has none; no lookup.
constexpr std::string_view KeywordView(int32_t id) {
    return id >= 0 && id < kKeywordIdCount ? kKeywordTexts[id] : std::string_view();
}

// The listed method a method token names, in any letter case;
// HTTP_METHOD_NONE for an extension method.
HttpMethodId ListedMethodId(std::string_view token);

using HttpKeywordTable = std::map<int32_t, std::string>;

// Built on first use, thread-safe, immutable afterwards.
const HttpKeywordTable& GetHttpKeywordTable();

// The keyword text of an identifier, or the empty string when it has none.
const std::string& KeywordText(int32_t id);
