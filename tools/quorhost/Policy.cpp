// SPDX-License-Identifier: MIT
#include "Policy.h"

#include <openssl/evp.h>
#include <quorhttp/quorhttp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quorhost {
namespace {

using nlohmann::json;

// Turns a JSON policy into an ordered rule list and picks the verdict for one scan from it. Load
// reads the file and hands its text to Parse, which runs Reader over the JSON and replaces the
// policy's rules only once the whole document has been accepted. Evaluate then walks the rules in
// order and asks Matches about each, sharing between them a normalised URL and a body digest that
// are computed at most once per scan. Rule text is put into one letter case at load time, so the
// comparison helpers fold only the scan's side. A rule's scan points form a mask whose bits are
// positions in kScanPointNames, and a point missing from that table has no bit.
uint32_t PointBit(uint32_t point) {
    for (size_t i = 0; i < std::size(kScanPointNames); ++i)
        if (kScanPointNames[i].point == point) return 1U << i;
    return 0;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a byte of 0x80 or above would be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Folds only the haystack, so the needle must already be lower case: an upper-case letter in it
// could never match. Nothing is copied, which matters because this runs for each header line a
// rule looks at.
bool ContainsIgnoringCase(std::string_view haystack, std::string_view lowerNeedle) {
    // Without this, an empty needle in an empty haystack would count as absent, because the search
    // returns begin, which there equals end.
    if (lowerNeedle.empty()) return true;
    auto it = std::search(haystack.begin(), haystack.end(), lowerNeedle.begin(), lowerNeedle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
    return it != haystack.end();
}

// With equal lengths, containing the other string can only mean being equal to it, so the search
// has a single position to try. The second argument must be lower case.
bool EqualIgnoringCase(std::string_view a, std::string_view lowerB) {
    return a.size() == lowerB.size() && ContainsIgnoringCase(a, lowerB);
}

// The mirror of EqualIgnoringCase for methods, which rules keep in upper case; here the second
// argument must already be upper case.
bool EqualToUpper(std::string_view a, std::string_view upperB) {
    return a.size() == upperB.size() && std::equal(a.begin(), a.end(), upperB.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == static_cast<unsigned char>(y);
           });
}

// A URL that NormalizedUrl gives back unchanged: no percent sign, no dot
// segment and no repeated slash in its path. Most URLs are, and telling so
// costs no copy.
bool AlreadyNormal(std::string_view url, size_t pathStart) {
    // A URL without a path has nothing to normalise. NormalizedUrl relies on this answer to return
    // before it uses npos as an offset.
    if (pathStart == std::string_view::npos) return true;
    size_t end = url.find_first_of("?#", pathStart);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view path = url.substr(pathStart, end - pathStart);
    // The test is deliberately coarse: "/.well-known" contains "/." and so counts as not normal,
    // though NormalizedUrl gives it back unchanged. Such a URL costs a copy but not a wrong
    // result.
    return path.find('%') == std::string_view::npos && path.find("//") == std::string_view::npos &&
           path.find("/.") == std::string_view::npos;
}

// Accepts exactly 40 digits in either case and yields 20 bytes, the first pair becoming the first
// byte. For the pair "a9", value goes from 10 to 160 after the shift and then to 169.
std::optional<Sha1> ParseSha1(const std::string& hex) {
    if (hex.size() != 40) return std::nullopt;
    Sha1 out{};
    for (size_t i = 0; i < 20; ++i) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * i + j])));
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return out;
}

// Builds the policy from parsed JSON, failing with a message at the first fault.
class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // Returns false so that a check can record its message and leave in one statement. Callers
    // pass that false straight up, which keeps the message of the innermost fault.
    bool Fail(const std::string& where, const std::string& what) {
        error_ = source_ + ": " + where + ": " + what;
        return false;
    }
    const std::string& error() const { return error_; }

    bool Verdict(const json& value, const std::string& where, int32_t* out) {
        if (value.is_number_integer()) {
            // Taken as 64 bits first so that the range check sees the number before it is
            // narrowed: 2147483648 is refused instead of turning into a negative verdict.
            const auto number = value.get<int64_t>();
            if (number < INT32_MIN || number > INT32_MAX) return Fail(where, "verdict out of the 32-bit range");
            *out = static_cast<int32_t>(number);
            return true;
        }
        if (value.is_string()) {
            const auto name = value.get<std::string>();
            for (const auto& entry : kVerdictNames) {
                if (name == entry.name) {
                    *out = entry.verdict;
                    return true;
                }
            }
            return Fail(where, "unknown verdict \"" + name +
                                   "\" (pass, rewrite-head, replace, block, stop, reset, handled, "
                                   "reset-and-replace, or a number)");
        }
        return Fail(where, "a verdict is a name or a number");
    }

    bool String(const json& value, const std::string& where, std::string* out) {
        if (!value.is_string()) return Fail(where, "expected a string");
        *out = value.get<std::string>();
        return true;
    }

    // Appends to out and stops at the first element that is not a string, so on failure out may
    // hold the elements before it. The index goes into the message, as in
    // "rules[0].replace.headers[2]".
    bool Strings(const json& value, const std::string& where, std::vector<std::string>* out) {
        if (!value.is_array()) return Fail(where, "expected an array of strings");
        for (size_t i = 0; i < value.size(); ++i) {
            std::string text;
            if (!String(value[i], where + "[" + std::to_string(i) + "]", &text)) return false;
            out->push_back(std::move(text));
        }
        return true;
    }

    // A header line the host writes itself must not break the head it is put in.
    bool HeaderLine(const std::string& line, const std::string& where) {
        if (line.find_first_of("\r\n") != std::string::npos) return Fail(where, "a header line holds no line end");
        // The test for a missing colon comes first and also catches an empty line, so front() is
        // never called on an empty string.
        if (line.find(':') == std::string::npos || line.front() == ':')
            return Fail(where, "a header line is \"Name: value\"");
        return true;
    }

    // Gathers the parts in locals and builds the head after the loop, since the length line
    // depends on both headers and body, whichever key comes first. With only the body "denied",
    // the head becomes the default 403 status line followed by "Content-Length: 6", each with its
    // line end.
    bool Replace(const json& value, const std::string& where, Replacement* out) {
        if (!value.is_object()) return Fail(where, "expected an object with status, headers and body");
        std::string status = "HTTP/1.1 403 Forbidden";
        std::vector<std::string> headers;
        std::string body;
        for (const auto& [key, item] : value.items()) {
            const std::string at = where + "." + key;
            if (key == "status") {
                if (!String(item, at, &status)) return false;
                if (status.find_first_of("\r\n") != std::string::npos) return Fail(at, "holds a line end");
            } else if (key == "headers") {
                if (!Strings(item, at, &headers)) return false;
                for (size_t i = 0; i < headers.size(); ++i)
                    if (!HeaderLine(headers[i], at + "[" + std::to_string(i) + "]")) return false;
            } else if (key == "body") {
                if (!String(item, at, &body)) return false;
            } else {
                return Fail(at, "unknown key (status, headers, body)");
            }
        }
        bool hasLength = false;
        // The colon is part of the prefix, so a header whose name merely begins with
        // "content-length" does not count. When the policy gives the header itself, its value is
        // kept as written and no second one is added.
        for (const auto& header : headers) hasLength = hasLength || Lower(header).rfind("content-length:", 0) == 0;
        out->head = status + "\r\n";
        for (const auto& header : headers) out->head += header + "\r\n";
        if (!hasLength) out->head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        out->body = std::move(body);
        return true;
    }

    // Added headers and the new line are checked for line ends because they go into a message head
    // as they stand. Names to remove only serve for comparison, so they are put into lower case
    // instead.
    bool Rewrite(const json& value, const std::string& where, HeadRewrite* out) {
        if (!value.is_object()) return Fail(where, "expected an object with line, add_headers, remove_headers");
        for (const auto& [key, item] : value.items()) {
            const std::string at = where + "." + key;
            if (key == "line") {
                std::string line;
                if (!String(item, at, &line)) return false;
                if (line.find_first_of("\r\n") != std::string::npos) return Fail(at, "holds a line end");
                out->line = std::move(line);
            } else if (key == "add_headers") {
                if (!Strings(item, at, &out->addHeaders)) return false;
                for (size_t i = 0; i < out->addHeaders.size(); ++i)
                    if (!HeaderLine(out->addHeaders[i], at + "[" + std::to_string(i) + "]")) return false;
            } else if (key == "remove_headers") {
                std::vector<std::string> names;
                if (!Strings(item, at, &names)) return false;
                for (auto& name : names) out->removeHeaders.push_back(Lower(name));
            } else {
                return Fail(at, "unknown key (line, add_headers, remove_headers)");
            }
        }
        return true;
    }

    // Takes one name or an array of names and ors their bits into the mask. For "request-head" and
    // "response-head", at positions 0 and 3 of kScanPointNames, the mask becomes 1 | 8 = 9.
    bool Points(const json& value, const std::string& where, uint32_t* mask) {
        std::vector<std::string> names;
        if (value.is_string()) {
            names.push_back(value.get<std::string>());
        } else if (!Strings(value, where, &names)) {
            return false;
        }
        for (const auto& name : names) {
            const auto point = ScanPointFromName(name);
            if (!point)
                return Fail(where, "unknown scan point \"" + name +
                                       "\" (request-head, request-body, response-pre-head, response-head, "
                                       "response-body)");
            *mask |= PointBit(*point);
        }
        return true;
    }

    bool ReadRule(const json& value, size_t index, Rule* rule) {
        const std::string where = "rules[" + std::to_string(index) + "]";
        if (!value.is_object()) return Fail(where, "a rule is an object");
        // A default name counted from 1, while error messages use the index from 0: the rule at
        // rules[0] is called "rule 1" unless its name key replaces this.
        rule->name = "rule " + std::to_string(index + 1);
        for (const auto& [key, item] : value.items()) {
            const std::string at = where + "." + key;
            std::string text;
            if (key == "name") {
                if (!String(item, at, &rule->name)) return false;
            } else if (key == "point") {
                if (!Points(item, at, &rule->pointMask)) return false;
            } else if (key == "url") {
                if (!String(item, at, &text)) return false;
                rule->url = text;
            } else if (key == "url_regex") {
                if (!String(item, at, &text)) return false;
                // URLs are bytes, not UTF-8 text; errors go to the caller, not to standard error.
                RE2::Options options(RE2::Latin1);
                options.set_log_errors(false);
                // Compiled while loading, so a bad pattern is reported with its place in the
                // policy and no scan pays for compiling. RE2 objects cannot be copied; the shared
                // pointer keeps Rule copyable, with copies sharing one compiled pattern.
                auto regex = std::make_shared<const RE2>(text, options);
                if (!regex->ok()) return Fail(at, "bad regular expression: " + regex->error());
                rule->urlRegex = std::move(regex);
            } else if (key == "host") {
                if (!String(item, at, &text)) return false;
                rule->host = Lower(text);
            } else if (key == "method") {
                if (!String(item, at, &text)) return false;
                rule->method = Upper(text);
            } else if (key == "status") {
                // A single status is wrapped into an array of one, so both spellings go through
                // the same range check.
                const json list = item.is_array() ? item : json::array({item});
                for (const auto& status : list) {
                    // The type is tested before get is called, as get throws on a string or an
                    // object. The lower bound also keeps -1, which ScanView uses for no status,
                    // out of the list.
                    if (!status.is_number_integer() || status.get<int64_t>() < 100 || status.get<int64_t>() > 999)
                        return Fail(at, "a status is a number from 100 to 999");
                    rule->statuses.push_back(status.get<int>());
                }
            } else if (key == "header") {
                if (!String(item, at, &text)) return false;
                rule->header = Lower(text);
            } else if (key == "sha1") {
                if (!String(item, at, &text)) return false;
                rule->sha1 = ParseSha1(text);
                if (!rule->sha1) return Fail(at, "a SHA-1 is 40 hexadecimal digits");
            } else if (key == "verdict") {
                int32_t verdict = 0;
                if (!Verdict(item, at, &verdict)) return false;
                rule->verdict = verdict;
            } else if (key == "digest") {
                if (!item.is_boolean()) return Fail(at, "expected true or false");
                rule->digest = item.get<bool>();
            } else if (key == "replace") {
                Replacement replacement;
                if (!Replace(item, at, &replacement)) return false;
                rule->replace = std::move(replacement);
            } else if (key == "rewrite") {
                HeadRewrite rewrite;
                if (!Rewrite(item, at, &rewrite)) return false;
                rule->rewrite = std::move(rewrite);
            } else {
                return Fail(at,
                            "unknown key (name, point, url, url_regex, host, method, status, header, sha1, "
                            "verdict, digest, replace, rewrite)");
            }
        }
        // Conditions that tie keys together wait until the loop is over, because the order in
        // which keys are visited is not the order they depend on each other. A rule with neither
        // part would match without any effect; "digest": false alone counts as neither.
        if (!rule->verdict && !rule->digest) return Fail(where, "a rule needs a verdict, digest: true, or both");
        // An optional without a value compares unequal to any verdict, so a rule that only asks
        // for a digest may carry neither "replace" nor "rewrite".
        const bool replaces = rule->verdict == VERDICT_REPLACE_MESSAGE || rule->verdict == VERDICT_RESET_AND_REPLACE;
        if (replaces && !rule->replace)
            return Fail(where, "verdicts replace and reset-and-replace need a \"replace\" object");
        if (rule->replace && !replaces)
            return Fail(where, "\"replace\" goes only with the verdicts replace and reset-and-replace");
        if (rule->rewrite && rule->verdict != VERDICT_REWRITE_HEAD)
            return Fail(where, "\"rewrite\" goes only with the verdict rewrite-head");
        return true;
    }

    // Writes into the caller's rules and default verdict as it goes, so after a false return they
    // can be half filled; Parse passes locals for that reason. Unknown keys are errors, which
    // makes a misspelt condition fail the load instead of silently widening a rule.
    bool Read(const json& document, std::vector<Rule>* rules, int32_t* defaultVerdict) {
        if (!document.is_object()) return Fail("top level", "a policy is an object with a \"rules\" array");
        bool sawRules = false;
        for (const auto& [key, item] : document.items()) {
            if (key == "rules") {
                if (!item.is_array()) return Fail("rules", "expected an array of rules");
                sawRules = true;
                for (size_t i = 0; i < item.size(); ++i) {
                    Rule rule;
                    if (!ReadRule(item[i], i, &rule)) return false;
                    rules->push_back(std::move(rule));
                }
            } else if (key == "default") {
                if (!Verdict(item, key, defaultVerdict)) return false;
                // Compares the value rather than the name, so these verdicts are refused as a
                // default in numeric form too. Only a rule has a place to hold a replacement.
                if (*defaultVerdict == VERDICT_REPLACE_MESSAGE || *defaultVerdict == VERDICT_RESET_AND_REPLACE)
                    return Fail(key, "the default verdict cannot carry a replacement");
            } else if (key == "comment") {
                // Free text for the reader of the file.
            } else {
                return Fail(key, "unknown key (rules, default, comment)");
            }
        }
        if (!sawRules) return Fail("top level", "a policy needs a \"rules\" array");
        return true;
    }

private:
    std::string source_;
    std::string error_;
};

// A rule's URL conditions, all of them on one form of the URL.
bool UrlMatches(const Rule& rule, std::string_view url) {
    // Both conditions must hold on the same form. If they were tested separately, a rule could
    // match by its substring on the raw URL and by its expression on the normalised one, though
    // neither form satisfies the whole rule.
    if (rule.url && url.find(*rule.url) == std::string_view::npos) return false;
    if (rule.urlRegex && !RE2::PartialMatch(url, *rule.urlRegex)) return false;
    return true;
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~'; }

// Gives -1 for a character that is not a hexadecimal digit; callers must test for it before they
// use the value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where the path of url begins: 0 for origin form, after the authority of an
// absolute URL; npos when it has none (authority form, "*", an absolute URL
// that ends at its authority or its query).
size_t PathStart(std::string_view url) {
    if (!url.empty() && url.front() == '/') return 0;
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::string_view::npos;
    for (size_t i = 0; i < scheme; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (std::isalpha(c) == 0 && (i == 0 || (std::isdigit(c) == 0 && c != '+' && c != '-' && c != '.')))
            return std::string_view::npos;
    }
    const size_t end = url.find_first_of("/?#", scheme + 3);
    return end != std::string_view::npos && url[end] == '/' ? end : std::string_view::npos;
}

}  // namespace

// Works in two passes over the path, first decoding and then resolving segments, and puts the
// untouched prefix and query back around the result. For example, "/a/%2e%2e/b//c/.?q=%61" becomes
// "/b/c/?q=%61".
std::string NormalizedUrl(std::string_view url) {
    const size_t start = PathStart(url);
    if (AlreadyNormal(url, start)) return std::string(url);
    size_t end = url.find_first_of("?#", start);
    if (end == std::string_view::npos) end = url.size();

    // Decoding comes first, as nginx does it: a %2F is a slash and a %2E a dot
    // for what follows.
    std::string decoded;
    decoded.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
        // Both digits must lie before end, so an escape cut off by the end of the path, as in
        // "/a%2", is copied as it is and no digit is borrowed from the query.
        if (url[i] == '%' && i + 2 < end) {
            const int high = HexValue(url[i + 1]);
            const int low = HexValue(url[i + 2]);
            const auto c = static_cast<unsigned char>(high * 16 + low);
            // Other escapes stay encoded. "%25" is among them, which is what limits decoding to
            // one round: "/a%252Fb" keeps its text and does not turn into "/a%2Fb" or "/a/b".
            if (high >= 0 && low >= 0 && (IsUnreserved(c) || c == '/')) {
                decoded += static_cast<char>(c);
                i += 2;
                continue;
            }
        }
        decoded += url[i];
    }

    // Segment by segment: an empty one (a repeated slash) and "." go, ".."
    // takes the one before it; a path that ended in one of them, or in a
    // slash, still ends in a slash.
    std::vector<std::string_view> segments;
    // The segments collected below are views into decoded, so it must not change until out has
    // been built.
    const std::string_view path(decoded);
    bool trailingSlash = false;
    // Starts at 1 because the path begins with a slash. The bound includes path.size() so that a
    // final slash yields one last empty segment: for "/a/", at reaches 3, the segment is empty and
    // trailingSlash is set, while for "/a" the loop ends before that.
    for (size_t at = 1; at <= path.size();) {
        size_t next = path.find('/', at);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view segment = path.substr(at, next - at);
        trailingSlash = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        at = next + 1;
    }
    std::string out(url.substr(0, start));
    for (const std::string_view segment : segments) {
        out += '/';
        out += segment;
    }
    // With no segments left the path is still "/", never empty; otherwise the last segment seen
    // decides, so "/a/b/.." ends as "/a/".
    if (segments.empty() || trailingSlash) out += '/';
    out += url.substr(end);
    return out;
}

const char* ScanPointName(uint32_t point) {
    for (const auto& entry : kScanPointNames)
        if (entry.point == point) return entry.name;
    return nullptr;
}

std::optional<uint32_t> ScanPointFromName(std::string_view name) {
    for (const auto& entry : kScanPointNames)
        if (name == entry.name) return entry.point;
    return std::nullopt;
}

const char* VerdictName(int32_t verdict) {
    for (const auto& entry : kVerdictNames)
        if (entry.verdict == verdict) return entry.name;
    return nullptr;
}

// Checks the pointer first because ScanPointName returns null for a point outside its table, and a
// string must not be built from null.
std::string PointText(uint32_t point) {
    const char* name = ScanPointName(point);
    return name != nullptr ? name : "point " + std::to_string(point);
}

std::string VerdictText(int32_t verdict) {
    const char* name = VerdictName(verdict);
    return name != nullptr ? name : "verdict " + std::to_string(verdict);
}

// The array's 20 bytes are exactly the length of a SHA-1 digest, so the length that EVP_Digest
// reports back is not needed.
Sha1 ComputeSha1(std::string_view bytes) {
    Sha1 digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
    return digest;
}

// Two lower-case digits per byte, high half first, without separators: 0xA9 gives "a9". bytes must
// point to at least count bytes.
std::string HexOf(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

bool Policy::Load(const std::string& path, std::string* error) {
    // Binary mode hands the parser the file's bytes without line-end translation. An empty file
    // opens normally and is then refused by Parse as invalid JSON.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read policy " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Parse(text.str(), path, error);
}

bool Policy::Parse(std::string_view text, const std::string& source, std::string* error) {
    json document;
    try {
        document = json::parse(text.begin(), text.end());
    } catch (const json::parse_error& e) {
        // e.what() carries the line and column of the fault.
        *error = source + ": not valid JSON: " + e.what();
        return false;
    }
    Reader reader(source);
    // Reader fills locals, and the members are assigned only after it succeeds. A policy that
    // fails to load therefore leaves the rules and default already in force untouched.
    std::vector<Rule> rules;
    int32_t defaultVerdict = 0;
    if (!reader.Read(document, &rules, &defaultVerdict)) {
        *error = reader.error();
        return false;
    }
    rules_ = std::move(rules);
    defaultVerdict_ = defaultVerdict;
    return true;
}

// The conditions a rule sets must all hold, and one it leaves out does not restrict it. The cheap
// comparisons come first, so the URL is normalised and the body hashed only for a rule that has
// passed the earlier tests.
bool Policy::Matches(const Rule& rule, const ScanView& view, std::optional<std::string>& normalised,
                     std::optional<Sha1>& bodySha1) const {
    // A point without a name has no bit, so a rule that names points never matches there, while a
    // rule with mask 0 still can.
    if (rule.pointMask != 0 && (rule.pointMask & PointBit(view.point)) == 0) return false;
    // The whole value is compared, not a part of it: a rule for "example.com" does not match a
    // view whose host reads "example.com:8080".
    if (rule.host && !EqualIgnoringCase(view.host, *rule.host)) return false;
    if (rule.method && !EqualToUpper(view.method, *rule.method)) return false;
    if (!rule.statuses.empty() &&
        std::find(rule.statuses.begin(), rule.statuses.end(), view.status) == rule.statuses.end())
        return false;
    // The raw URL is tried first and the normalised one only if that fails. A rule with url
    // "/admin" misses "/%61dmin" as sent, but matches its normalised form "/admin".
    if ((rule.url || rule.urlRegex) && !UrlMatches(rule, view.url)) {
        // The server may resolve the path to what the rule names.
        if (AlreadyNormal(view.url, PathStart(view.url))) return false;
        if (!normalised) normalised = NormalizedUrl(view.url);
        // Where normalising changed nothing, as with "/.well-known", the second match would only
        // repeat the first, so it is skipped.
        if (*normalised == view.url || !UrlMatches(rule, *normalised)) return false;
    }
    if (rule.header) {
        bool found = false;
        // The text may occur anywhere in a line, in the name or the value, and one matching line
        // is enough. Once found is set, the remaining lines are no longer searched.
        for (auto line : view.headerLines) found = found || ContainsIgnoringCase(line, *rule.header);
        if (!found) return false;
    }
    if (rule.sha1) {
        // hasBody tells a scan without a body from one whose body is empty; the latter is hashed
        // and can match the digest of zero bytes.
        if (!view.hasBody) return false;
        if (!bodySha1) bodySha1 = ComputeSha1(view.body);
        if (*bodySha1 != *rule.sha1) return false;
    }
    return true;
}

// The returned rule pointer refers into rules_, so a Decision must not be used after a later
// successful Load or Parse on the same policy, or after the policy is gone.
Decision Policy::Evaluate(const ScanView& view) const {
    Decision decision;
    decision.verdict = defaultVerdict_;
    std::optional<std::string> normalised;
    std::optional<Sha1> bodySha1;
    for (const Rule& rule : rules_) {
        if (!Matches(rule, view, normalised, bodySha1)) continue;
        // Set before the verdict is looked at, so a rule with both parts gives both. A digest
        // request from an earlier rule also stays in force whichever rule decides, but one listed
        // after the deciding rule is not reached.
        if (rule.digest) decision.wantDigest = true;
        if (rule.verdict) {
            decision.verdict = *rule.verdict;
            decision.rule = &rule;
            break;
        }
    }
    return decision;
}

}  // namespace quorhost
