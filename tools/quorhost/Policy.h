// SPDX-License-Identifier: MIT
// The host's scan policy: an ordered list of rules read from a JSON file. Each
// scan is matched against the rules in order; the first rule with a verdict
// decides, rules that only ask for a body digest apply and let matching go on.
#pragma once

#include <quorhttp/quorhttp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quorhost {

using Sha1 = std::array<uint8_t, 20>;

// What one scan shows the policy; built by the host from the record and its items.
struct ScanView {
    uint32_t point = 0;
    std::string_view url;
    std::string_view method;  // of the request, also for response scans
    std::string_view host;    // the request's Host value
    int status = -1;          // response scans; -1 when there is none
    std::vector<std::string_view> headerLines;
    bool hasBody = false;
    std::string_view body;
};

// Replacement head and body that a rule makes the host leave in the record
// (verdicts 2 and 105): the head text includes every line end but the empty
// line, which the module adds before the body.
struct Replacement {
    std::string head;
    std::string body;
};

// Changes to the head items for verdict 1.
struct HeadRewrite {
    std::optional<std::string> line;
    std::vector<std::string> removeHeaders;  // names, lower case
    std::vector<std::string> addHeaders;
};

struct Rule {
    std::string name;
    uint32_t pointMask = 0;  // 0: every scan point
    // Each matches the raw URL or its normalised form (NormalizedUrl).
    std::optional<std::string> url;  // a substring
    // RE2's syntax, compiled once: matched anywhere in the URL unless anchored.
    std::shared_ptr<const re2::RE2> urlRegex;
    std::optional<std::string> host;    // lower case
    std::optional<std::string> method;  // upper case
    std::vector<int> statuses;
    std::optional<std::string> header;  // lower case
    std::optional<Sha1> sha1;

    std::optional<int32_t> verdict;
    bool digest = false;
    std::optional<Replacement> replace;
    std::optional<HeadRewrite> rewrite;
};

struct Decision {
    int32_t verdict = 0;
    const Rule* rule = nullptr;  // the rule that gave the verdict, null for the default
    bool wantDigest = false;
};

class Policy {
public:
    // Reads and checks a policy file; on failure returns false and sets error
    // to a message that names the file and the offending place.
    bool Load(const std::string& path, std::string* error);
    // Parses JSON text; source names it in error messages.
    bool Parse(std::string_view text, const std::string& source, std::string* error);

    Decision Evaluate(const ScanView& view) const;

    const std::vector<Rule>& rules() const { return rules_; }
    int32_t defaultVerdict() const { return defaultVerdict_; }

private:
    // normalised: the scan's URL as NormalizedUrl makes it, made the first time a rule needs it.
    bool Matches(const Rule& rule, const ScanView& view, std::optional<std::string>& normalised,
                 std::optional<Sha1>& bodySha1) const;

    std::vector<Rule> rules_;
    int32_t defaultVerdict_ = 0;
};

// The URL with its path as a server resolves it before matching locations:
// percent-encoded unreserved characters (ALPHA, DIGIT, "-", ".", "_", "~")
// and %2F decoded once, dot segments removed (RFC 3986 5.2.4; none climbs
// above the root) and repeated slashes merged. Only the path changes: that
// of an origin-form URL, or what follows the authority of an absolute one;
// the query (and a fragment) stays as it is. A URL without a path comes back
// unchanged.
std::string NormalizedUrl(std::string_view url);

// Scan points and verdicts with the names the policy and the output write,
// in the order the output lists them.
struct ScanPointEntry {
    uint32_t point;
    const char* name;
};
inline constexpr ScanPointEntry kScanPointNames[] = {
    {SCAN_REQUEST_HEAD, "request-head"},           {SCAN_REQUEST_BODY, "request-body"},
    {SCAN_RESPONSE_PRE_HEAD, "response-pre-head"}, {SCAN_RESPONSE_HEAD, "response-head"},
    {SCAN_RESPONSE_BODY, "response-body"},
};
struct VerdictEntry {
    int32_t verdict;
    const char* name;
};
inline constexpr VerdictEntry kVerdictNames[] = {
    {VERDICT_PASS, "pass"},
    {VERDICT_REWRITE_HEAD, "rewrite-head"},
    {VERDICT_REPLACE_MESSAGE, "replace"},
    {VERDICT_BLOCK, "block"},
    {VERDICT_STOP_INSPECTION, "stop"},
    {VERDICT_RESET, "reset"},
    {VERDICT_HANDLED, "handled"},
    {VERDICT_RESET_AND_REPLACE, "reset-and-replace"},
};

const char* ScanPointName(uint32_t point);
std::optional<uint32_t> ScanPointFromName(std::string_view name);
// Short verdict names ("pass", "replace", ...); null for a value without one.
const char* VerdictName(int32_t verdict);
// The names, or "point 9" and "verdict 7" for values without one.
std::string PointText(uint32_t point);
std::string VerdictText(int32_t verdict);
Sha1 ComputeSha1(std::string_view bytes);
std::string HexOf(const uint8_t* bytes, size_t count);

}  // namespace quorhost
