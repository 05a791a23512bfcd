// SPDX-License-Identifier: MIT
#include "FieldProbes.h"

#include <cstdio>
#include <type_traits>

#include <gtest/gtest.h>

namespace messagetest {

namespace {

int32_t Feed(CHttpFieldManager& store, const HeadLine& line, std::string_view piece, bool append, bool complete) {
    const auto length = static_cast<uint32_t>(piece.size());
    // Only lines with id kNamed use their name; for any other id the name is ignored.
    if (line.id == kNamed) return store.SetNamedField(line.name, piece, length, append, complete);
    return store.SetField(line.id, piece, length, append, complete);
}

template <class T>
void PrintList(std::ostream* os, const char* name, const std::vector<T>& list) {
    *os << "\n  " << name << ":";
    for (const auto& entry : list) *os << " \"" << Escaped(entry) << "\"";
}

template <class K>
void PrintMap(std::ostream* os, const char* name, const std::map<K, std::string>& map) {
    *os << "\n  " << name << ":";
    for (const auto& [key, value] : map) {
        // Decided at compile time because Escaped takes text: with integer keys the first branch
        // would not compile under an ordinary if.
        if constexpr (std::is_same_v<K, std::string>) {
            *os << " \"" << Escaped(key) << "\"=\"" << Escaped(value) << "\"";
        } else {
            *os << " " << key << "=\"" << Escaped(value) << "\"";
        }
    }
}

}  // namespace

int32_t FeedWhole(CHttpFieldManager& store, const HeadLine& line) { return Feed(store, line, line.value, false, true); }

// A single piece goes in with append false and complete true, exactly like FeedWhole. An empty
// list never touches the store and returns 0.
int32_t FeedPieces(CHttpFieldManager& store, const HeadLine& line, const std::vector<std::string_view>& pieces) {
    int32_t rc = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        // append depends on the position, not on what was stored so far: {"", "ab"} sends the
        // empty piece with append false, then "ab" with append true.
        rc = Feed(store, line, pieces[i], i != 0, last);
        if (!last) {
            EXPECT_EQ(rc, 0) << "an incomplete piece is only stored";
        }
    }
    return rc;
}

// Feeding goes on after a nonzero result, so results[i] always belongs to lines[i].
std::vector<int32_t> FeedHead(CHttpFieldManager& store, const std::vector<HeadLine>& lines) {
    std::vector<int32_t> results;
    for (const auto& line : lines) results.push_back(FeedWhole(store, line));
    return results;
}

// The pieces are views into value, so fn must not keep them longer than its storage lives. A value
// of 2 bytes gives 3 cuts in two, 6 cuts in three and 1 cut per byte: 10 calls.
void ForEverySplit(std::string_view value, const std::function<void(const std::vector<std::string_view>&)>& fn) {
    const size_t n = value.size();
    for (size_t i = 0; i <= n; ++i) fn({value.substr(0, i), value.substr(i)});
    for (size_t i = 0; i <= n; ++i) {
        for (size_t j = i; j <= n; ++j) fn({value.substr(0, i), value.substr(i, j - i), value.substr(j)});
    }
    // One byte would give a single piece, which is no cut, and an empty value would give an empty
    // list.
    if (n > 1) {
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < n; ++i) bytes.push_back(value.substr(i, 1));
        fn(bytes);
    }
}

RequestSnapshot Snapshot(RequestProbe& request) {
    RequestSnapshot s;
    s.method = request.GetHttpMethod();
    const char* target = request.GetRequestTarget();
    // Building a std::string from a null pointer is undefined, so null is replaced first.
    s.target = target != nullptr ? target : "";
    request.GetVersion(s.major, s.minor);
    request.GetRequestLine(s.requestLine);
    request.GetHost(s.host);
    request.GetUserAgent(s.userAgent);
    request.GetReferer(s.referer);
    s.contentLength = request.GetContentLength();
    s.framing = request.GetBodyFraming();
    request.GetHeaderLines(s.headerLines);
    s.fields = request.ListedFields();
    s.namedFields = request.NamedFields();
    return s;
}

ResponseSnapshot Snapshot(ResponseProbe& response) {
    ResponseSnapshot s;
    s.statusCode = response.GetStatusCode();
    response.GetStatusLine(s.statusLine);
    response.GetLocation(s.location);
    response.GetVersion(s.major, s.minor);
    s.contentLength = response.GetContentLength();
    s.framing = response.GetBodyFraming();
    response.GetHeaderLines(s.headerLines);
    s.fields = response.ListedFields();
    s.namedFields = response.NamedFields();
    return s;
}

// The backslash is escaped too, so the four typed characters \x0D print as \\x0D and cannot be
// mistaken for the single byte 0D.
std::string Escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\\' || b == '"') {
            out += '\\';
            out += c;
        } else if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            // Four characters such as \x0D plus the terminating null.
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

// Must stay in the namespace of the snapshot type: GoogleTest finds it by argument-dependent
// lookup.
void PrintTo(const RequestSnapshot& s, std::ostream* os) {
    *os << "{method " << s.method << ", target \"" << Escaped(s.target) << "\", version " << s.major << "." << s.minor
        << ", requestLine \"" << Escaped(s.requestLine) << "\", host \"" << Escaped(s.host) << "\", userAgent \""
        << Escaped(s.userAgent) << "\", referer \"" << Escaped(s.referer) << "\", contentLength " << s.contentLength
        << ", framing " << s.framing;
    PrintList(os, "headerLines", s.headerLines);
    PrintMap(os, "fields", s.fields);
    PrintMap(os, "namedFields", s.namedFields);
    *os << "}";
}

void PrintTo(const ResponseSnapshot& s, std::ostream* os) {
    *os << "{statusCode " << s.statusCode << ", statusLine \"" << Escaped(s.statusLine) << "\", location \""
        << Escaped(s.location) << "\", version " << s.major << "." << s.minor << ", contentLength " << s.contentLength
        << ", framing " << s.framing;
    PrintList(os, "headerLines", s.headerLines);
    PrintMap(os, "fields", s.fields);
    PrintMap(os, "namedFields", s.namedFields);
    *os << "}";
}

}  // namespace messagetest
