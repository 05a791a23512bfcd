// The identifiers of every head keyword (methods, the version keyword, header
// names, line ends) and the process-wide table from identifier to keyword text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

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

using HttpKeywordTable = std::map<int32_t, std::string>;

// Built on first use, thread-safe, immutable afterwards.
const HttpKeywordTable& GetHttpKeywordTable();

// The keyword text of an identifier, or the empty string when it has none.
const std::string& KeywordText(int32_t id);
