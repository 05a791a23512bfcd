// SPDX-License-Identifier: MIT
// Shared by the field store tests: stores whose protected state a test may
// read or fake, whole snapshots of that state, and the head parser's calling
// pattern for lines that arrive whole or in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "message/HttpFieldManager.h"
#include "message/HttpKeywordTable.h"
#include "message/HttpRequestFieldManager.h"
#include "message/HttpResponseFieldManager.h"

namespace messagetest {

// The base store has no public constructor.
// The probes keep the unlisted headers' values, which they compare.
class FieldProbe : public CHttpFieldManager {
public:
    FieldProbe() { KeepNamedFields(); }
    using CHttpFieldManager::contentLength_;
};

class RequestProbe : public CHttpRequestFieldManager {
public:
    RequestProbe() { KeepNamedFields(); }
};

class ResponseProbe : public CHttpResponseFieldManager {
public:
    ResponseProbe() { KeepNamedFields(); }
};

// One head line as the head parser hands it over: the keyword's identifier
// and the rest of the line without its line end, or (id kNamed) an unlisted
// header's name and the text after its colon.
constexpr int32_t kNamed = HTTP_KW_OTHER_HEADER;

struct HeadLine {
    int32_t id;
    std::string value;
    std::string name = {};
};

// Feeds one line whole: a single call with append false and complete true.
int32_t FeedWhole(CHttpFieldManager& store, const HeadLine& line);

// Feeds one line in pieces: the first call with append false and complete
// false, the middle ones with append true, the last with complete true.
// Returns the result of the completing call; the others must give 0.
int32_t FeedPieces(CHttpFieldManager& store, const HeadLine& line, const std::vector<std::string_view>& pieces);

// Every line whole; the results, one per line.
std::vector<int32_t> FeedHead(CHttpFieldManager& store, const std::vector<HeadLine>& lines);

// Calls fn with every cut of value into two pieces (empty first or last
// piece included), every cut into three pieces, and one piece per byte.
void ForEverySplit(std::string_view value, const std::function<void(const std::vector<std::string_view>&)>& fn);

// Everything a request store lets the rest of the module see.
struct RequestSnapshot {
    int32_t method = 0;
    std::string target;  // empty when GetRequestTarget gives null
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string requestLine;
    std::string host;
    std::string userAgent;
    std::string referer;
    uint32_t contentLength = 0;
    int32_t framing = 0;
    std::vector<std::string> headerLines;
    std::map<int32_t, std::string> fields;
    std::map<std::string, std::string> namedFields;

    bool operator==(const RequestSnapshot&) const = default;
};

struct ResponseSnapshot {
    int32_t statusCode = 0;
    std::string statusLine;
    std::string location;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t contentLength = 0;
    int32_t framing = 0;
    std::vector<std::string> headerLines;
    std::map<int32_t, std::string> fields;
    std::map<std::string, std::string> namedFields;

    bool operator==(const ResponseSnapshot&) const = default;
};

RequestSnapshot Snapshot(RequestProbe& request);
ResponseSnapshot Snapshot(ResponseProbe& response);

// Readable failure output: bytes escaped, every member named.
std::string Escaped(std::string_view text);
void PrintTo(const RequestSnapshot& s, std::ostream* os);
void PrintTo(const ResponseSnapshot& s, std::ostream* os);

}  // namespace messagetest
