// SPDX-License-Identifier: MIT
#include "HttpLog.h"

#include <magic.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Policy.h"

namespace quorhost {
namespace {

using Json = nlohmann::ordered_json;

// libmagic reads the start of a body; more rarely changes its answer.
constexpr size_t kMagicBytes = 64 * 1024;

// A libmagic cookie is not to be shared between threads: one each.
class MagicCookie {
public:
    MagicCookie() : cookie_(magic_open(MAGIC_NONE)) {
        // A cookie whose database did not load is closed and set to null, which makes Describe
        // return an empty string and keeps the destructor from closing it twice. The null path
        // asks libmagic for its default database.
        if (cookie_ != nullptr && magic_load(cookie_, nullptr) != 0) {
            magic_close(cookie_);
            cookie_ = nullptr;
        }
    }
    ~MagicCookie() {
        if (cookie_ != nullptr) magic_close(cookie_);
    }
    MagicCookie(const MagicCookie&) = delete;
    MagicCookie& operator=(const MagicCookie&) = delete;

    std::string Describe(std::string_view bytes) const {
        if (cookie_ == nullptr || bytes.empty()) return {};
        // The text belongs to the cookie and is overwritten by its next call, so it is copied into
        // the returned string. A null result, libmagic's sign of an error, becomes an empty
        // string.
        const char* text = magic_buffer(cookie_, bytes.data(), std::min(bytes.size(), kMagicBytes));
        return text != nullptr ? text : "";
    }

private:
    magic_t cookie_;
};

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A failed digest gives an empty string, and FileinfoJson then leaves the key out.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    return HexOf(digest, size);
}

std::string RecordText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// A record field that fills its array was cut to fit.
bool Full(const char* field, size_t size) { return strnlen(field, size) >= size - 1; }

std::optional<uint16_t> PortOf(std::string_view digits) {
    // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
    // check. "65535" passes; "70000", "80a" and the empty text after "host:" give no port.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

// "host", "host:port", "[v6]:port": the host without brackets, lower case.
Authority SplitAuthority(std::string_view text) {
    Authority out;
    // Anything up to the last '@' is user information and is dropped before the host is looked
    // for.
    const size_t at = text.rfind('@');
    if (at != std::string_view::npos) text.remove_prefix(at + 1);
    size_t colon = std::string_view::npos;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // For "[::1]:8080" close is 4, so three characters from 1 give "::1", and the colon at 5
        // starts the port. Without a closing bracket the rest is taken as the host and no port is
        // read.
        out.host = std::string(text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
    } else {
        colon = text.rfind(':');
        out.host = std::string(text.substr(0, colon));
    }
    if (colon != std::string_view::npos) out.port = PortOf(text.substr(colon + 1));
    // Plain ASCII folding does not depend on the locale and leaves other bytes alone.
    for (char& c : out.host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

Json HeadersJson(const std::vector<std::string>& lines) {
    // An array of pairs and not an object, so repeated headers and their order survive.
    Json out = Json::array();
    for (const std::string& line : lines)
        out.push_back({{"name", std::string(HeaderName(line))}, {"value", std::string(HeaderValue(line))}});
    return out;
}

// The file name EVE gives a body: the target's path.
std::string FileName(const std::string& target) {
    std::string_view path = target;
    const size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    return std::string(path.substr(0, path.find_first_of("?#")));
}

}  // namespace

std::string Magic(std::string_view bytes) {
    // The database is loaded at a thread's first call and then reused, so calls from several
    // threads need no lock.
    thread_local const MagicCookie cookie;
    return cookie.Describe(bytes);
}

// Texts are copied out of the record, so the facts outlive an edit of its items, which the views
// in contents do not. The headers flag governs the full list alone; the named headers are picked
// out either way.
RecordFacts ReadRecordFacts(const RecordContents& contents, const ScanRecord& record, bool hashes, bool magic,
                            bool headers) {
    RecordFacts facts;
    const ScanView& view = contents.view;
    for (const ScanItem* item = record.itemList; item != nullptr; item = item->next) {
        if (item->kind != SCAN_ITEM_REQUEST_LINE) continue;
        const std::string_view line = ItemText(item);
        const size_t method = line.find_first_not_of(" \t");
        const size_t space = method == std::string_view::npos ? method : line.find_first_of(" \t", method);
        const size_t begin = space == std::string_view::npos ? space : line.find_first_not_of(" \t", space);
        if (begin != std::string_view::npos) {
            // The target runs to the last blank, so it may hold blanks itself: in "GET /a b
            // HTTP/1.1" begin is 4 and end is 8, giving "/a b". In "GET /a" the last blank is at
            // 3, before begin, so the rest of the line is the target.
            const size_t end = line.find_last_of(" \t");
            facts.target = std::string(line.substr(begin, end > begin ? end - begin : std::string_view::npos));
        }
        break;
    }
    // These flags make the first of repeated headers win, and they tell fromField that a header
    // was there even when its value is empty. Content-Type goes by its text instead, so a later
    // line can still fill in for an empty first one.
    bool userAgent = false, referer = false, location = false;
    for (const std::string_view line : view.headerLines) {
        if (headers) facts.headers.emplace_back(line);
        const std::string_view name = HeaderName(line);
        if (SameName(name, "content-type") && facts.contentType.empty()) {
            facts.contentType = std::string(HeaderValue(line));
        } else if (SameName(name, "user-agent") && !userAgent) {
            facts.userAgent = std::string(HeaderValue(line));
            userAgent = true;
        } else if (SameName(name, "referer") && !referer) {
            facts.referer = std::string(HeaderValue(line));
            referer = true;
        } else if (SameName(name, "location") && !location) {
            facts.location = std::string(HeaderValue(line));
            location = true;
        }
    }
    // A line the record did not keep may still have left its value in a field.
    auto fromField = [&facts](bool found, std::string& value, const char* field, size_t size, const char* name) {
        // A value from a header line has priority, because the record's field may hold it cut
        // short.
        if (found || field[0] == '\0') return;
        value = RecordText(field, size);
        // A text of exactly size - 1 characters is reported as cut too: it looks the same as a
        // longer one cut to fit. The names are the keys HttpJson uses, so its "truncated" list
        // points at them.
        if (Full(field, size)) facts.cutFields.push_back(name);
    };
    // A response's record still carries its request's fields.
    if (record.direction == 1) {
        fromField(userAgent, facts.userAgent, record.userAgent, SCAN_USER_AGENT_SIZE, "http_user_agent");
        fromField(referer, facts.referer, record.referer, SCAN_URL_SIZE, "http_refer");
    } else {
        fromField(location, facts.location, record.location, SCAN_URL_SIZE, "redirect");
    }
    // Whether the module kept less of a head or a body than it read, only
    // its cause says (MarkCut): the record's flag covers a text cut to fit its field too.
    const bool bodyScan = record.scanPoint == SCAN_REQUEST_BODY || record.scanPoint == SCAN_RESPONSE_BODY;
    // A record from another scan point gets no body facts, even if it carries a body item.
    if (bodyScan && view.hasBody) {
        BodyFacts body;
        body.direction = record.direction;
        body.size = view.body.size();
        if (magic) body.magic = Magic(view.body);
        if (hashes) {
            const Sha1 sha1 = ComputeSha1(view.body);
            body.sha1 = HexOf(sha1.data(), sha1.size());
            body.sha256 = Sha256Hex(view.body);
        }
        facts.body = std::move(body);
    }
    return facts;
}

// Collects the scans of one transaction under its id and returns the transactions that this scan
// finishes, oldest first. With partialBodies_ set a response body does not finish one, since more
// of it may come; the next response's head does, or a call from outside.
std::vector<HttpTransaction> HttpLog::Add(const ScanEvent& scan, RecordFacts facts, bool bodyFollows) {
    // Without this a late scan would open a second entry for a transaction already given out: once
    // 3 is completed, a scan for 2 is dropped.
    if (lastCompleted_ && scan.txId <= *lastCompleted_) return {};
    std::vector<HttpTransaction> done;
    // The response before this one has ended where this one begins.
    if (partialBodies_ && scan.point == SCAN_RESPONSE_HEAD && scan.txId > 0) done = Complete(scan.txId - 1);
    HttpTransaction& tx = open_[scan.txId];
    tx.txId = scan.txId;
    tx.place = scan.place;
    for (std::string& field : facts.cutFields)
        if (std::find(tx.cutFields.begin(), tx.cutFields.end(), field) == tx.cutFields.end())
            tx.cutFields.push_back(std::move(field));
    if (facts.body) {
        // A body scanned again holds all that came of it so far.
        auto same = std::find_if(tx.bodies.begin(), tx.bodies.end(),
                                 [&](const BodyFacts& body) { return body.direction == facts.body->direction; });
        // With partial bodies the newer scan replaces the older one of its direction; appending
        // would list the same body several times.
        if (partialBodies_ && same != tx.bodies.end())
            *same = *facts.body;
        else
            tx.bodies.push_back(*facts.body);
    }
    bool complete = false;
    switch (scan.point) {
        case SCAN_REQUEST_HEAD:
            tx.sawRequest = true;
            tx.method = scan.method;
            tx.target = std::move(facts.target);
            tx.protocol = scan.protocol;
            tx.host = scan.hostname;
            tx.userAgent = std::move(facts.userAgent);
            tx.referer = std::move(facts.referer);
            tx.requestHeaders = std::move(facts.headers);
            break;
        case SCAN_RESPONSE_HEAD:
            tx.sawResponse = true;
            tx.status = scan.status;
            tx.contentType = std::move(facts.contentType);
            tx.location = std::move(facts.location);
            tx.responseHeaders = std::move(facts.headers);
            // The response names no method: the request it answers does (the host's pairing).
            if (tx.method.empty()) tx.method = scan.method;
            if (tx.host.empty()) tx.host = scan.hostname;
            // A response with no body to follow ends at its head, as no later scan would finish
            // it.
            complete = !bodyFollows;
            break;
        case SCAN_RESPONSE_BODY:
            tx.sawResponse = true;
            // Set from the response body alone, so a request body does not count towards the
            // length.
            if (facts.body) tx.length = facts.body->size;
            complete = !partialBodies_;
            break;
        default:
            break;
    }
    if (complete) {
        // Older transactions still open come out as well, ahead of this one: with 4 and 5 open,
        // finishing 5 returns both. The entry behind tx is erased here, so tx must not be used
        // afterwards.
        std::vector<HttpTransaction> more = Complete(scan.txId);
        std::move(more.begin(), more.end(), std::back_inserter(done));
    }
    return done;
}

std::vector<HttpTransaction> HttpLog::Complete(uint64_t through) {
    std::vector<HttpTransaction> done;
    // This relies on open_ being ordered by id: the loop stops at the first id above through.
    while (!open_.empty() && open_.begin()->first <= through) {
        done.push_back(std::move(open_.begin()->second));
        open_.erase(open_.begin());
    }
    // The mark moves up even when nothing was open, and never down, so Add refuses ids up to
    // through from now on.
    if (!lastCompleted_ || through > *lastCompleted_) lastCompleted_ = through;
    return done;
}

void MarkCut(HttpTransaction& tx, uint32_t direction, const std::string& cause) {
    // The causes are matched word for word; another text leaves the transaction unchanged.
    // Direction 1 marks the request's side.
    if (cause == "head too long" || cause == "too many header lines") {
        (direction == 1 ? tx.requestHeadCut : tx.responseHeadCut) = true;
    } else if (cause == "body over limit") {
        // Searched from the back, because a direction may have several bodies and the cause
        // concerns the latest.
        for (auto body = tx.bodies.rbegin(); body != tx.bodies.rend(); ++body)
            if (body->direction == direction) {
                body->truncated = true;
                break;
            }
    }
}

// The pointer leads into open_ and is valid until Complete or Rest takes the entry out. A
// transaction already given out is not found.
HttpTransaction* HttpLog::Find(uint64_t txId) {
    auto found = open_.find(txId);
    return found != open_.end() ? &found->second : nullptr;
}

// Gives out what is still open, finished or not, in id order. Unlike Complete it leaves
// lastCompleted_ alone, so it does not close these ids to a later Add.
std::vector<HttpTransaction> HttpLog::Rest() {
    std::vector<HttpTransaction> rest;
    for (auto& [id, tx] : open_) rest.push_back(std::move(tx));
    open_.clear();
    return rest;
}

// An absolute target comes first, then the target of a CONNECT, then the Host header, which is the
// precedence HTTP gives them.
Authority AuthorityOf(const std::string& method, const std::string& target, const std::string& hostHeader) {
    const size_t scheme = target.find("://");
    if (scheme != std::string::npos && target.find('/') > scheme) {
        const size_t begin = scheme + 3;
        const size_t end = target.find_first_of("/?#", begin);
        Authority out =
            SplitAuthority(std::string_view(target).substr(begin, end == std::string::npos ? end : end - begin));
        if (!out.host.empty()) return out;
    }
    if (method == "CONNECT" && !target.empty()) return SplitAuthority(target);
    return SplitAuthority(hostHeader);
}

// Most keys appear when their value is known, so a missing key means not seen or empty. The
// ordered type keeps them in the order written here.
Json HttpJson(const HttpTransaction& tx, bool headers) {
    Json http = Json::object();
    const Authority authority = AuthorityOf(tx.method, tx.target, tx.host);
    if (!authority.host.empty()) http["hostname"] = authority.host;
    if (authority.port) http["http_port"] = *authority.port;
    if (tx.sawRequest) http["url"] = tx.target;
    if (!tx.userAgent.empty()) http["http_user_agent"] = tx.userAgent;
    if (!tx.contentType.empty()) http["http_content_type"] = tx.contentType;
    if (!tx.referer.empty()) http["http_refer"] = tx.referer;
    if (!tx.method.empty()) http["http_method"] = tx.method;
    if (!tx.protocol.empty()) http["protocol"] = tx.protocol;
    // A negative status means that none was read from a response.
    if (tx.status >= 0) http["status"] = tx.status;
    if (!tx.location.empty()) http["redirect"] = tx.location;
    // Written in every case, as 0 when no response body was scanned.
    http["length"] = tx.length.value_or(0);
    if (headers) {
        if (tx.sawRequest) http["request_headers"] = HeadersJson(tx.requestHeaders);
        if (tx.sawResponse) http["response_headers"] = HeadersJson(tx.responseHeaders);
    }
    // What the host could not show whole: cut fields, heads the module kept
    // only in part, a side it never saw.
    Json truncated = Json::array();
    for (const std::string& field : tx.cutFields) truncated.push_back(field);
    if (tx.requestHeadCut) truncated.push_back("request_headers");
    if (tx.responseHeadCut) truncated.push_back("response_headers");
    // The list is left out when empty, so its presence alone says that something was cut.
    if (!truncated.empty()) http["truncated"] = std::move(truncated);
    if (!tx.sawRequest) http["request"] = "not seen";
    if (!tx.sawResponse) http["response"] = tx.responseLost ? "lost to a hole" : "not seen";
    return http;
}

Json FileinfoJson(const HttpTransaction& tx, const BodyFacts& body) {
    // Pairs that start with a string make the JSON library build an object here, not an array.
    // "truncated" and "state" come from the same flag and so cannot disagree; MarkCut must have
    // run before this call for them to show a cut.
    Json info{{"filename", FileName(tx.target)},
              {"direction", body.direction == 1 ? "to_server" : "to_client"},
              {"magic", body.magic},
              {"size", body.size},
              {"truncated", body.truncated},
              {"state", body.truncated ? "TRUNCATED" : "CLOSED"},
              {"stored", false},
              {"tx_id", tx.txId}};
    // Hashes that were not asked for are empty and get no key, so an empty string never stands as
    // a digest.
    if (!body.sha1.empty()) info["sha1"] = body.sha1;
    if (!body.sha256.empty()) info["sha256"] = body.sha256;
    return info;
}

}  // namespace quorhost
