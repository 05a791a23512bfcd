#include "message/HttpKeywordTable.h"

#include <array>

namespace {

HttpKeywordTable BuildKeywordTable() {
    return HttpKeywordTable{
        {HTTP_METHOD_HEAD, "HEAD "},
        {HTTP_METHOD_GET, "GET "},
        {HTTP_METHOD_POST, "POST "},
        {HTTP_METHOD_PUT, "PUT "},
        {HTTP_METHOD_DELETE, "DELETE "},
        {HTTP_METHOD_TRACE, "TRACE "},
        {HTTP_METHOD_OPTIONS, "OPTIONS "},
        {HTTP_METHOD_CONNECT, "CONNECT "},
        {HTTP_METHOD_PATCH, "PATCH "},
        {HTTP_KW_VERSION, "HTTP/"},
        {HTTP_HDR_HOST, "Host:"},
        {HTTP_HDR_PROXY_CONNECTION, "Proxy-Connection:"},
        {HTTP_HDR_REFERER, "Referer:"},
        {HTTP_HDR_USER_AGENT, "User-Agent:"},
        {HTTP_HDR_ACCEPT, "Accept:"},
        {HTTP_HDR_ACCEPT_ENCODING, "Accept-Encoding:"},
        {HTTP_HDR_ACCEPT_LANGUAGE, "Accept-Language:"},
        {HTTP_HDR_ACCEPT_CHARSET, "Accept-Charset:"},
        {HTTP_HDR_ACCEPT_RANGES, "Accept-Ranges:"},
        {HTTP_HDR_TRANSFER_ENCODING, "Transfer-Encoding:"},
        {HTTP_HDR_COOKIE, "Cookie:"},
        {HTTP_HDR_SERVER, "Server:"},
        {HTTP_HDR_CONNECTION, "Connection:"},
        {HTTP_HDR_KEEP_ALIVE, "Keep-Alive:"},
        {HTTP_HDR_DATE, "Date:"},
        {HTTP_HDR_LOCATION, "Location:"},
        {HTTP_HDR_LAST_MODIFIED, "Last-Modified:"},
        {HTTP_HDR_ETAG, "ETag:"},
        {HTTP_HDR_CACHE_CONTROL, "Cache-Control:"},
        {HTTP_HDR_VARY, "Vary:"},
        {HTTP_HDR_VIA, "Via:"},
        {HTTP_HDR_CONTENT_LENGTH, "Content-Length:"},
        {HTTP_HDR_CONTENT_TYPE, "Content-Type:"},
        {HTTP_HDR_CONTENT_ENCODING, "Content-Encoding:"},
        {HTTP_HDR_X_FLASH_VERSION, "x-flash-version:"},
        {HTTP_HDR_X_SESSIONCOOKIE, "x-sessioncookie:"},
        {HTTP_HDR_X_POWERED_BY, "X-Powered-By:"},
        {HTTP_HDR_X_VARY_OPTION, "X-Vary-Option:"},
        {HTTP_HDR_X_CACHE, "X-Cache:"},
        {HTTP_HDR_X_CACHE_LOOKUP, "X-Cache-Lookup:"},
        {HTTP_HDR_UPGRADE, "Upgrade:"},
        {HTTP_KW_CRLF, "\r\n"},
        {HTTP_KW_LF, "\n"},
    };
}

constexpr int32_t kIdCount = HTTP_KW_LF + 1;

// Identifier-indexed view of the table, so that the per-line lookups of the
// field managers need no map search.
struct KeywordTextIndex {
    std::array<const std::string*, kIdCount> texts{};
    std::string empty;

    explicit KeywordTextIndex(const HttpKeywordTable& table) {
        for (const auto& [id, text] : table) {
            if (id >= 0 && id < kIdCount) texts[id] = &text;
        }
    }
};

}  // namespace

const HttpKeywordTable& GetHttpKeywordTable() {
    static const HttpKeywordTable table = BuildKeywordTable();
    return table;
}

const std::string& KeywordText(int32_t id) {
    static const KeywordTextIndex index(GetHttpKeywordTable());
    if (id < 0 || id >= kIdCount || index.texts[id] == nullptr) return index.empty;
    return *index.texts[id];
}
