// SPDX-License-Identifier: MIT
// EVE's view of a replayed connection: one http event per transaction, made
// from the scans of its request and response once the response is complete,
// a fileinfo event per body, and the flow event with the connection's packet
// and byte counts. What the events carry of a record is read before the
// policy's verdict can change it.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "HostRecords.h"
#include "Report.h"

namespace quorhost {

// One body as EVE's fileinfo shows it.
struct BodyFacts {
    uint32_t direction = 0;  // the record's: 1 request, 2 response
    uint64_t size = 0;       // bytes the record kept
    std::string magic;       // libmagic's description of its first bytes
    std::string sha1;        // hex, when asked for
    std::string sha256;
    bool truncated = false;  // the module kept less than the message carried (its cause said so)
};

// What an http event takes of one record beyond its scan event.
struct RecordFacts {
    std::string target;  // of the request line, as sent
    std::vector<std::string> headers;
    std::string contentType;
    std::string userAgent;  // whole from the header line, else the record's field
    std::string referer;
    std::string location;
    std::vector<std::string> cutFields;  // of those, the ones known only cut: "http_user_agent"
    std::optional<BodyFacts> body;
};

// hashes: the body's SHA-1 and SHA-256 as well; magic: libmagic's description
// of the body; headers: the header lines kept too (for request_headers and
// response_headers), a copy each.
RecordFacts ReadRecordFacts(const RecordContents& contents, const ScanRecord& record, bool hashes, bool magic = true,
                            bool headers = true);

struct HttpTransaction {
    EventPlace place;  // of the scan that completed it
    uint64_t txId = 0;
    bool sawRequest = false;
    bool sawResponse = false;
    bool responseLost = false;  // a hole took it: the stream went on at a later response
    std::string method;
    std::string target;
    std::string protocol;
    std::string host;  // the request's Host value
    std::string userAgent;
    std::string referer;
    int status = -1;
    std::string contentType;
    std::string location;
    std::optional<uint64_t> length;  // of the response body the record kept
    std::vector<std::string> requestHeaders;
    std::vector<std::string> responseHeaders;
    bool requestHeadCut = false;
    bool responseHeadCut = false;
    std::vector<std::string> cutFields;
    std::vector<BodyFacts> bodies;
};

// The transactions of one connection as its scans come.
class HttpLog {
public:
    // With partial response scans a body is scanned again as it grows: a
    // transaction is complete only when the next response begins.
    void PartialBodies(bool partial) { partialBodies_ = partial; }
    // After the scan's own event; bodyFollows: a head that passed lets a body
    // follow. Returns the transactions this scan completed.
    std::vector<HttpTransaction> Add(const ScanEvent& scan, RecordFacts facts, bool bodyFollows);
    // An open transaction, null when there is none.
    HttpTransaction* Find(uint64_t txId);
    // At the end of the connection: those still open, in their order.
    std::vector<HttpTransaction> Rest();
    // The host knows the response of txId ended: it and those before it are complete.
    std::vector<HttpTransaction> CompleteThrough(uint64_t txId) { return Complete(txId); }

private:
    std::vector<HttpTransaction> Complete(uint64_t through);

    std::map<uint64_t, HttpTransaction> open_;
    bool partialBodies_ = false;
    std::optional<uint64_t> lastCompleted_;  // responses complete in order: a later scan of one is not a new one
};

// The module kept less of a head or a body of direction than it read, as its cause says.
void MarkCut(HttpTransaction& tx, uint32_t direction, const std::string& cause);

// What EVE's flow event counts of one connection.
struct FlowCounts {
    uint64_t packets[2] = {0, 0};  // to the server, to the client (in Replay, by libtins' sides until reported)
    uint64_t bytes[2] = {0, 0};    // of the frames as sent
    std::vector<uint16_t> vlans;   // the first packet's 802.1Q tags, outer first
    int64_t firstUs = 0;           // since the capture's first packet
    int64_t lastUs = 0;
};

// hostname and http_port as servers take them: from an absolute-form (or
// CONNECT's authority-form) target first, else from Host.
struct Authority {
    std::string host;
    std::optional<uint16_t> port;
};
Authority AuthorityOf(const std::string& method, const std::string& target, const std::string& hostHeader);

// EVE's http object; headers: with request_headers and response_headers.
nlohmann::ordered_json HttpJson(const HttpTransaction& tx, bool headers);
// libmagic's description of what a body begins with; empty for nothing.
std::string Magic(std::string_view bytes);
nlohmann::ordered_json FileinfoJson(const HttpTransaction& tx, const BodyFacts& body);

}  // namespace quorhost
