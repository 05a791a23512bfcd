// SPDX-License-Identifier: MIT
// The policy's URL rules against the path a server resolves: the
// normalisation on its own, then rules of each matching kind on both forms.
#include <gtest/gtest.h>
#include <quorhttp/quorhttp.h>

#include <string>
#include <vector>

#include "Policy.h"

namespace quorhost_test {
namespace {

using quorhost::Decision;
using quorhost::NormalizedUrl;
using quorhost::Policy;
using quorhost::ScanView;

TEST(NormalizedUrlTest, ResolvesThePathOnly) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        // Unchanged: nothing to resolve, or nothing that is a path.
        {"/secret", "/secret"},
        {"/", "/"},
        {"http://h/a/b.html", "http://h/a/b.html"},
        {"http://h", "http://h"},
        {"http://h?x=/../y", "http://h?x=/../y"},
        {"h.test:443", "h.test:443"},
        {"*", "*"},
        {"", ""},
        // Unreserved characters and %2F are decoded, in either case of hex digit.
        {"/%73ecret", "/secret"},
        {"/%53%45%43%52%45%54", "/SECRET"},
        {"/a%2Fb", "/a/b"},
        {"/a%2fb", "/a/b"},
        {"/%7e%2D%5f%2E", "/~-_."},
        // Everything else stays encoded, and decoding is one pass.
        {"/a%20b", "/a%20b"},
        {"/a%3Fb", "/a%3Fb"},
        {"/%252e%252e/secret", "/%252e%252e/secret"},
        {"/%zz%4", "/%zz%4"},
        {"/ab%", "/ab%"},
        // Dot segments, plain and encoded; none climbs above the root.
        {"/a/../secret", "/secret"},
        {"/./secret", "/secret"},
        {"/%2e%2e/secret", "/secret"},
        {"/.%2E/secret", "/secret"},
        {"/a/b/../../../../secret", "/secret"},
        {"/a%2F..%2Fsecret", "/secret"},
        {"/a/b/..", "/a/"},
        {"/a/.", "/a/"},
        {"/..", "/"},
        {"/a/..b/.c", "/a/..b/.c"},
        // Repeated slashes merge; a trailing one stays.
        {"//secret", "/secret"},
        {"/a///b//", "/a/b/"},
        {"/a/%2F/b", "/a/b"},
        // The query and a fragment keep their bytes.
        {"/%73ecret?q=%73ecret/../x", "/secret?q=%73ecret/../x"},
        {"/a/./b#/../c", "/a/b#/../c"},
        // An absolute URL keeps its scheme and authority, its path resolves.
        {"http://h/%73ecret", "http://h/secret"},
        {"http://h:8080//a/../secret?x=%2e", "http://h:8080/secret?x=%2e"},
        {"HTTP://H/./x", "HTTP://H/x"},
        {"http://%2e%2e@h/x", "http://%2e%2e@h/x"},
        // Not a scheme: the text stays as it is.
        {"1http://h/./x", "1http://h/./x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(NormalizedUrl(c.url), c.expected);
    }
}

// Every shape that nginx resolves to /secret meets a rule for /secret, of
// each kind the policy has; the query does not.
TEST(PolicyUrlTest, RulesMatchTheRawOrTheResolvedPath) {
    const std::vector<std::pair<const char*, const char*>> rules = {
        {"substring", R"({"url": "/secret", "verdict": "block"})"},
        {"regex", R"({"url_regex": "^http://h/secret$", "verdict": "block"})"},
        {"regex anchored on the path", R"({"url_regex": "^/secret", "verdict": "block"})"},
    };
    struct Case {
        const char* url;
        bool substring;
        bool regex;
        bool anchoredOnPath;
    };
    const Case cases[] = {
        {"http://h/secret", true, true, false},
        {"http://h/%73ecret", true, true, false},
        {"http://h/a/../secret", true, true, false},
        {"http://h//secret", true, true, false},
        {"http://h/./secret", true, true, false},
        {"http://h/%2e%2e/secret", true, true, false},
        {"http://h/pub%2F..%2Fsecret", true, true, false},
        {"/%73ecret", true, false, true},
        {"/a/../secret", true, false, true},
        {"//secret", true, false, true},
        {"/./secret", true, false, true},
        {"/%2e%2e/secret", true, false, true},
        // Not the path: the query, an encoded character that stays encoded.
        {"http://h/search?q=%73ecret", false, false, false},
        {"http://h/search?q=/a/../secret", true, false, false},
        {"http://h/%2573ecret", false, false, false},
        {"http://h/secre%2574", false, false, false},
        {"http://h/public", false, false, false},
    };
    for (const auto& [kind, rule] : rules) {
        Policy policy;
        std::string error;
        ASSERT_TRUE(policy.Parse(std::string(R"({"rules": [)") + rule + "]}", kind, &error)) << error;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.url);
            ScanView view;
            view.point = SCAN_REQUEST_HEAD;
            view.url = c.url;
            const bool expected = std::string(kind) == "substring" ? c.substring
                                  : std::string(kind) == "regex"   ? c.regex
                                                                   : c.anchoredOnPath;
            const Decision decision = policy.Evaluate(view);
            EXPECT_EQ(decision.verdict, expected ? VERDICT_BLOCK : VERDICT_PASS);
            EXPECT_EQ(decision.rule != nullptr, expected);
        }
    }
}

// url_regex takes RE2's syntax over the URL's bytes: the ECMAScript forms
// policies use read the same, and what RE2 has no form for is refused.
TEST(PolicyRegexTest, MatchesAsPoliciesWriteIt) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {R"(\\.(exe|dll|bin)$)", "/files/setup.exe", true},
        {R"(\\.(exe|dll|bin)$)", "/files/setup.exe?x=1", false},
        {R"(\\.(exe|dll|bin)$)", "/files/SETUP.EXE", false},
        {R"((?i)\\.exe$)", "/files/SETUP.EXE", true},
        {R"(/v\\d{2,3}/)", "/api/v10/items", true},
        {R"(/v\\d{2,3}/)", "/api/v1/items", false},
        {R"([^/]+\\.php$)", "/a/b.php", true},
        {R"(^/admin)", "/x/admin", false},
        {R"(\\xff)", "/caf\xff", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.url);
        Policy policy;
        std::string error;
        ASSERT_TRUE(policy.Parse(
            std::string(R"({"rules": [{"url_regex": ")") + c.pattern + R"(", "verdict": "block"}]})", "policy", &error))
            << error;
        ScanView view;
        view.point = SCAN_REQUEST_HEAD;
        view.url = c.url;
        EXPECT_EQ(policy.Evaluate(view).verdict, c.matches ? VERDICT_BLOCK : VERDICT_PASS);
    }
    for (const char* refused : {R"(()", R"((a)\\1)", R"(x(?=y))", R"(a{2,1})"}) {
        SCOPED_TRACE(refused);
        Policy policy;
        std::string error;
        EXPECT_FALSE(policy.Parse(std::string(R"({"rules": [{"url_regex": ")") + refused + R"(", "verdict": 3}]})",
                                  "policy", &error));
        EXPECT_NE(error.find("policy: rules[0].url_regex: bad regular expression"), std::string::npos) << error;
    }
}

// A rule's URL conditions hold together on one form of the URL, and the
// other conditions still apply.
TEST(PolicyUrlTest, ConditionsHoldOnOneFormTogether) {
    Policy policy;
    std::string error;
    ASSERT_TRUE(policy.Parse(R"({"rules": [
        {"name": "both", "url": "%2e", "url_regex": "/secret$", "verdict": "block"},
        {"name": "post", "url": "/upload", "method": "post", "verdict": "reset"}]})",
                             "rules", &error))
        << error;
    struct Case {
        const char* url;
        const char* method;
        const char* rule;  // null: the default
    };
    const Case cases[] = {
        // "%2e" is in the raw form only, "/secret$" in the resolved one only.
        {"/%2e/%73ecret", "GET", nullptr},
        {"/x%2e/secret", "GET", "both"},
        {"/up%6coad", "POST", "post"},
        {"/up%6coad", "GET", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        ScanView view;
        view.point = SCAN_REQUEST_HEAD;
        view.url = c.url;
        view.method = c.method;
        const Decision decision = policy.Evaluate(view);
        if (c.rule == nullptr) {
            EXPECT_EQ(decision.rule, nullptr);
        } else {
            ASSERT_NE(decision.rule, nullptr);
            EXPECT_EQ(decision.rule->name, c.rule);
        }
    }
}

// Rules are tried in order: the first with a verdict decides, a digest rule
// on the way asks for the digest and lets matching go on, and each
// condition of a rule must hold.
TEST(PolicyEvaluateTest, FirstRuleWithAVerdictDecides) {
    Policy policy;
    std::string error;
    const std::string digest = quorhost::HexOf(quorhost::ComputeSha1("MZ-bad").data(), 20);
    ASSERT_TRUE(policy.Parse(R"({"rules": [
        {"name": "digest", "point": "response-head", "url_regex": "\\.exe$", "digest": true},
        {"name": "known bad", "point": ["response-body"], "sha1": ")" +
                                 digest + R"(", "verdict": "block"},
        {"name": "teapots", "point": ["response-head", "response-body"], "status": [418, 419], "verdict": 104},
        {"name": "host", "host": "ADS.example", "method": "get", "verdict": "reset"},
        {"name": "cookie", "point": "request-head", "header": "cookie: track", "verdict": "stop"},
        {"name": "exe", "url": ".exe", "verdict": "pass"}]})",
                             "rules", &error))
        << error;
    struct Case {
        const char* name;
        uint32_t point;
        const char* url;
        const char* method;
        const char* host;
        int status;
        std::vector<std::string_view> headers;
        const char* body;  // null: none
        const char* rule;  // null: the default
        int32_t verdict;
        bool wantDigest;
    };
    const Case cases[] = {
        {"digest, then a later verdict",
         SCAN_RESPONSE_HEAD,
         "/t.exe",
         "GET",
         "h",
         200,
         {},
         nullptr,
         "exe",
         VERDICT_PASS,
         true},
        {"digest rule at another point",
         SCAN_REQUEST_HEAD,
         "/t.exe",
         "GET",
         "h",
         -1,
         {},
         nullptr,
         "exe",
         VERDICT_PASS,
         false},
        {"body of the known digest",
         SCAN_RESPONSE_BODY,
         "/t",
         "GET",
         "h",
         200,
         {},
         "MZ-bad",
         "known bad",
         VERDICT_BLOCK,
         false},
        {"another body", SCAN_RESPONSE_BODY, "/t", "GET", "h", 200, {}, "MZ-ok", nullptr, VERDICT_PASS, false},
        {"no body to hash", SCAN_RESPONSE_BODY, "/t", "GET", "h", 200, {}, nullptr, nullptr, VERDICT_PASS, false},
        {"status in the list",
         SCAN_RESPONSE_BODY,
         "/t",
         "GET",
         "h",
         419,
         {},
         nullptr,
         "teapots",
         VERDICT_HANDLED,
         false},
        {"host and method in any case",
         SCAN_REQUEST_HEAD,
         "/",
         "GET",
         "ads.EXAMPLE",
         -1,
         {},
         nullptr,
         "host",
         VERDICT_RESET,
         false},
        {"host with another method",
         SCAN_REQUEST_HEAD,
         "/",
         "POST",
         "ads.example",
         -1,
         {},
         nullptr,
         nullptr,
         VERDICT_PASS,
         false},
        {"header substring",
         SCAN_REQUEST_HEAD,
         "/",
         "GET",
         "h",
         -1,
         {"Host: h", "Cookie: Track=1"},
         nullptr,
         "cookie",
         VERDICT_STOP_INSPECTION,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanView view;
        view.point = c.point;
        view.url = c.url;
        view.method = c.method;
        view.host = c.host;
        view.status = c.status;
        view.headerLines = c.headers;
        if (c.body != nullptr) {
            view.hasBody = true;
            view.body = c.body;
        }
        const Decision decision = policy.Evaluate(view);
        EXPECT_EQ(decision.verdict, c.verdict);
        EXPECT_EQ(decision.wantDigest, c.wantDigest);
        if (c.rule == nullptr) {
            EXPECT_EQ(decision.rule, nullptr);
        } else {
            ASSERT_NE(decision.rule, nullptr);
            EXPECT_EQ(decision.rule->name, c.rule);
        }
    }
}

}  // namespace
}  // namespace quorhost_test
