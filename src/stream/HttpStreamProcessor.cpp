// SPDX-License-Identifier: MIT
#include "stream/HttpStreamProcessor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "message/ProtocolDetection.h"
#include "trace/Trace.h"

// Takes one chunk at a time and cuts it into HTTP messages, pairing each with a transaction from
// the table and telling the owner how every head and body phase went. ProcessChunk loops over the
// chunk, and ProcessMessage takes one message through its head and then its body, moving the
// shared cursor forward. Messages cut by a chunk's end go on from state kept in their transaction.
// Three flags outlast a chunk and are tested before parsing: one for a connection that left HTTP,
// one for a stopped inspection, one for an undecided tunnel. DropIfDone frees finished
// transactions, so a reference to one may dangle afterwards.
CHttpStreamProcessor::CHttpStreamProcessor() = default;

CHttpStreamProcessor::~CHttpStreamProcessor() { events_ = nullptr; }

// The pointer is borrowed and read anew on each call, so the configuration must outlive its use
// here; without one, a shared default object answers.
const CHttpHandlerConfig& CHttpStreamProcessor::Config() const {
    static const CHttpHandlerConfig defaults;
    return config_ != nullptr ? *config_ : defaults;
}

StreamAnswer CHttpStreamProcessor::ReportHead(StreamDirection direction, StreamStatus status,
                                              CHttpTransaction* transaction) {
    if (events_ == nullptr) return STREAM_GO_ON;
    return events_->OnHeadPhase(direction, status, transaction);
}

StreamAnswer CHttpStreamProcessor::ReportBody(StreamDirection direction, StreamStatus status,
                                              CHttpTransaction* transaction) {
    if (events_ == nullptr) return STREAM_GO_ON;
    return events_->OnBodyPhase(direction, status, transaction);
}

namespace {

CHttpFieldManager& Side(CHttpTransaction& t, StreamDirection direction) { return t.Message(direction); }

// A head cut by the end of a chunk has bytes but is not complete, so completeness alone would miss
// it and its next bytes could be taken for empty lines.
bool HasBegun(const CHttpFieldManager& fields) { return fields.IsHeadComplete() || fields.GetHeadBytes() != 0; }

// Empty lines before a start line are no part of a message.
void SkipEmptyLines(ChunkCursor* cursor) {
    // With "\r\n\r\nGET" in the cursor, four bytes are skipped and "GET" is left. A lone CR or LF
    // counts too, in any mix.
    uint32_t skipped = 0;
    while (skipped < cursor->length && (cursor->data[skipped] == '\r' || cursor->data[skipped] == '\n')) ++skipped;
    if (skipped == 0) return;
    QTRACE(STREAM_EMPTY_LINES, TraceU32(skipped));
    cursor->data += skipped;
    cursor->length -= skipped;
}

// A server cannot take the connection out of HTTP alone: the switch needs a
// request that asked for it.
bool Upgrades(const CHttpTransaction& t) {
    std::string_view upgrade;
    return t.response.GetStatusCode() == 101 && t.request.FindField(HTTP_HDR_UPGRADE, &upgrade) && !upgrade.empty();
}

// A 200 to a CONNECT opens the tunnel; a 407 does not, and its body is read like that of any other
// response.
bool OpensTunnel(const CHttpTransaction& t) {
    const int32_t status = t.response.GetStatusCode();
    return status >= 200 && status < 300 && t.request.GetHttpMethod() == HTTP_METHOD_CONNECT;
}

}  // namespace

StreamStatus CHttpStreamProcessor::ProcessChunk(const uint8_t* data, uint32_t length, int32_t streamKey,
                                                StreamDirection direction, uint32_t scheme) {
    QTRACE(STREAM_CHUNK_ENTER, TraceI32(streamKey), TraceU32(direction), TraceU32(length));
    if (data == nullptr || length == 0) {
        QTRACE(STREAM_CHUNK_EMPTY, TraceU32(length));
        return STREAM_INVALID;
    }
    // The session feeds no chunk of a connection that left HTTP.
    if (leftHttp_) return STREAM_INVALID;
    // A bound that stopped the inspection holds whatever arrives after it.
    if (stopped_) return STREAM_LIMIT;
    if (tunnelPending_) {
        std::string held;
        switch (EnterTunnel(data, length, direction, &held)) {
            case TUNNEL_LEFT:
                return STREAM_INVALID;
            case TUNNEL_UNDECIDED:
                return STREAM_NEED_MORE;
            case TUNNEL_HTTP:
                // The held bytes already include this chunk, so they replace it rather than
                // precede it. EnterTunnel cleared tunnelPending_, so the nested call goes straight
                // to parsing, and held lives in this frame until that call returns.
                return ProcessChunk(reinterpret_cast<const uint8_t*>(held.data()), static_cast<uint32_t>(held.size()),
                                    streamKey, direction, scheme);
        }
    }
    // Kept for BuildUrl, which has no scheme parameter.
    scheme_ = scheme;
    // The three null parts are set by ProcessMessage for each message, since they belong to the
    // transaction and direction in hand.
    ChunkCursor cursor{data, length, nullptr, nullptr, nullptr};
    StreamStatus status = STREAM_NEED_MORE;
    while (cursor.length > 0) {
        // Looked up again on every turn, because ProcessMessage may have deleted the transaction
        // of the turn before.
        CHttpTransaction* t = transactions_.FindOpen(streamKey, direction);
        // Only a message that has not begun may lose leading empty lines; inside a head an empty
        // line ends it, and inside a body CR and LF are content. A chunk of nothing but empty
        // lines creates no transaction and leaves status as it was.
        if (t == nullptr || !HasBegun(Side(*t, direction))) {
            SkipEmptyLines(&cursor);
            if (cursor.length == 0) break;
        }
        if (t == nullptr) {
            CHttpTransactionTable::Node* node = nullptr;
            if (const TableResult rc = transactions_.CreateTransaction(streamKey, &node); rc != TABLE_OK) {
                QTRACE(STREAM_CHUNK_NO_TRANSACTION, TraceI32(streamKey), TraceU32(direction), TraceI32(rc));
                // The rest of the chunk goes unexamined, which must not read as
                // a pass: too many open messages stop the inspection like any
                // other bound, a failed allocation fails the chunk.
                const StreamStatus failure = rc == TABLE_FULL ? STREAM_LIMIT : STREAM_ERROR;
                // Only the full table stops the connection for good. After a failed allocation the
                // next chunk is tried again.
                if (rc == TABLE_FULL) Stop(CAUSE_TOO_MANY_OPEN_TRANSACTIONS);
                // No transaction exists at this point, so an owner must be ready for a null one.
                ReportHead(direction, failure, nullptr);
                return failure;
            }
            t = &node->transaction;
        }
        bool next = false;
        status = ProcessMessage(*t, streamKey, direction, &cursor, &next);
        if (!next) break;
        QTRACE_IF(cursor.length != 0, STREAM_NEXT_MESSAGE, TraceU32(direction), TraceU32(cursor.length));
    }
    QTRACE(STREAM_CHUNK_EXIT, TraceU32(status));
    return status;
}

// Works on one message and leaves next false unless the caller may go on in the same chunk. The
// transaction may be deleted by the time this returns, so the caller must not touch it again.
StreamStatus CHttpStreamProcessor::ProcessMessage(CHttpTransaction& transaction, int32_t streamKey,
                                                  StreamDirection direction, ChunkCursor* cursor, bool* next) {
    const bool request = direction == STREAM_REQUEST;
    CHttpFieldManager* fieldManager = &Side(transaction, direction);
    cursor->fieldManager = fieldManager;
    cursor->lineState = request ? &transaction.requestLineState : &transaction.responseLineState;
    cursor->chunkedState = request ? &transaction.requestChunkedState : &transaction.responseChunkedState;
    *next = false;

    if (!request && !fieldManager->IsHeadComplete() && transaction.request.IsHttp09() &&
        fieldManager->GetHeadBytes() == 0) {
        // The answer to an HTTP/0.9 request has no head: its bytes are the body.
        transaction.response.SetHttp09Response();
    }
    if (!fieldManager->IsHeadComplete()) {
        const uint32_t before = fieldManager->GetHeadBytes();
        const StreamStatus head = ParseHead(cursor);
        // Only the growth is added, as a head can take several calls: one of 900 bytes cut after
        // 600 adds 600 and then 300. Wherever a head is thrown away, its full count is taken off
        // again.
        heldHeadBytes_ += fieldManager->GetHeadBytes() - before;
        QTRACE(STREAM_HEAD_PHASE, TraceU32(direction), TraceU32(head), TraceU32(fieldManager->GetHeadBytes()));
        if (head == STREAM_BAD_LINE) {
            // The message ends with its bad start line; the next line begins
            // another one.
            heldHeadBytes_ -= fieldManager->GetHeadBytes();
            // The subtraction above has to come first, since the reset builds an empty store and
            // the byte count is lost with it. The store is rebuilt at the same address, so the
            // pointers in the cursor still hold.
            if (request) {
                transaction.ResetRequest();
            } else {
                transaction.ResetResponse();
            }
            const StreamAnswer answer = ReportHead(direction, head, &transaction);
            *next = answer != STREAM_STOP && cursor->length != 0;
            return head;
        }
        if (head == STREAM_COMPLETE && !request) {
            if (transaction.response.IsInterim()) {
                // Not scanned: the final response answers the same request.
                QTRACE(STREAM_INTERIM_RESPONSE, TraceI32(transaction.response.GetStatusCode()));
                // The same transaction stays open for the final response, so only the interim
                // head's bytes and state are dropped.
                heldHeadBytes_ -= transaction.response.GetHeadBytes();
                transaction.ResetResponse();
                SkipEmptyLines(cursor);
                // When a 100 and the final 200 share a chunk, the loop goes on and the owner hears
                // nothing of the 100. With no bytes left, it is told that more is needed.
                if (cursor->length != 0) {
                    *next = true;
                    return head;
                }
                ReportHead(direction, STREAM_NEED_MORE, &transaction);
                return STREAM_NEED_MORE;
            }
            // Must be set before the body phase: the answer to HEAD may carry a Content-Length
            // though no body follows, and the next response would otherwise be swallowed as that
            // body.
            if (transaction.request.GetHttpMethod() == HTTP_METHOD_HEAD) transaction.response.SetAnswersHead();
        }
        if (head == STREAM_COMPLETE && request) {
            // Requests that pile up without answers beyond what the
            // connection keeps are scanned like any other, then let go once
            // read: their answers pair with no request.
            const StreamCause bound =
                heldHeadBytes_ > kMaxHeldHeadBytes ? CAUSE_HELD_HEADS_OVER_BUDGET
                : transactions_.CountFor(streamKey) > CHttpTransactionTable::kMaxTransactionsPerKey
                    ? CAUSE_TOO_MANY_OPEN_TRANSACTIONS
                    : CAUSE_NONE;
            // The count includes this transaction. With a bound of N, the table still admits
            // number N + 1, which is marked here and dropped once its request is read, so the
            // count falls back to N and the next request finds room. If both bounds are passed,
            // the byte budget is the cause noted.
            if (bound != CAUSE_NONE) {
                QTRACE(STREAM_HEAD_BUDGET,
                       TraceU32(static_cast<uint32_t>(std::min<uint64_t>(heldHeadBytes_, 0xFFFFFFFFu))),
                       TraceU32(kMaxHeldHeadBytes));
                transaction.unpaired = true;
                fieldManager->NoteAnomaly(bound);
            }
        }
        // Reported after the marks above are set, so the owner sees them with the finished head.
        const StreamAnswer answer = ReportHead(direction, head, &transaction);
        if (head != STREAM_COMPLETE) return head;
        if (!request && Upgrades(transaction)) {
            QTRACE(STREAM_TUNNEL, TraceI32(transaction.response.GetStatusCode()),
                   TraceI32(transaction.request.GetHttpMethod()));
            // Next stays false, so the rest of the chunk is not parsed as HTTP.
            LeaveHttp(CAUSE_UPGRADE);
            return head;
        }
        if (!request && OpensTunnel(transaction)) {
            QTRACE(STREAM_TUNNEL, TraceI32(transaction.response.GetStatusCode()),
                   TraceI32(transaction.request.GetHttpMethod()));
            // What the client sends first decides: HTTP inside the tunnel is
            // inspected like any other, a client that already sent requests
            // after the CONNECT speaks HTTP, and a server that speaks first
            // does not.
            // A CONNECT whose own request is still open has no request after it.
            const CHttpTransaction* open = transactions_.FindOpen(streamKey, STREAM_REQUEST);
            const bool clientSpeaks = open != nullptr && open != &transaction && HasBegun(open->request);
            // The tunnel's bytes are no body of this response. Left open, it would be found again
            // for the next response inside the tunnel.
            transaction.response.SetBodyComplete();
            DropIfDone(transaction, streamKey);
            tunnelPending_ = !clientSpeaks;
            // Bytes behind the 2xx head in the same chunk mean that the server spoke first.
            // LeaveHttp also clears tunnelPending_, so the line below sees the final state.
            if (tunnelPending_ && cursor->length != 0) LeaveHttp(CAUSE_TUNNEL);
            // With HTTP inside, what follows in the chunk is the next response.
            *next = !leftHttp_ && answer != STREAM_STOP;
            return head;
        }
        if (answer == STREAM_STOP) return head;
    }
    BodyReader reader = Body(transaction.Digest(direction));
    const StreamStatus body = request ? reader.ReadRequestBody(cursor) : reader.ReadResponseBody(cursor);
    QTRACE(STREAM_BODY_PHASE, TraceU32(direction), TraceU32(body));
    QTRACE_IF(body == STREAM_COMPLETE, STREAM_BODY_COMPLETE, TraceU32(direction),
              TraceU32(fieldManager->GetBodyLength()));
    const StreamAnswer answer = ReportBody(direction, body, &transaction);
    // A message without a body is as finished as one whose body was read; any other status leaves
    // the transaction open for the next chunk or the owner.
    if (body != STREAM_COMPLETE && body != STREAM_NO_BODY) return body;
    // Comes after the report, because the owner is handed the transaction that may be deleted
    // here.
    DropIfDone(transaction, streamKey);
    *next = answer != STREAM_STOP;
    return body;
}

void CHttpStreamProcessor::Stop(StreamCause cause) {
    stopped_ = true;
    stopCause_ = cause;
}

// Shares stopCause_ with Stop, so the later call's cause is the one kept. The swap gives back the
// held bytes' memory, which clear() need not do.
void CHttpStreamProcessor::LeaveHttp(StreamCause cause) {
    leftHttp_ = true;
    tunnelPending_ = false;
    std::string().swap(tunnelStart_);
    stopCause_ = cause;
}

// Callable at any time: with no decision pending it answers from the state alone. Null data counts
// as a refusal and ends HTTP, and held is written only for TUNNEL_HTTP.
CHttpStreamProcessor::TunnelDecision CHttpStreamProcessor::EnterTunnel(const uint8_t* data, uint32_t length,
                                                                       StreamDirection direction, std::string* held) {
    if (!tunnelPending_) return leftHttp_ ? TUNNEL_LEFT : TUNNEL_HTTP;
    // A server that speaks first inside the tunnel speaks no HTTP.
    if (direction != STREAM_REQUEST || data == nullptr) {
        LeaveHttp(CAUSE_TUNNEL);
        return TUNNEL_LEFT;
    }
    // Detection judges the whole start each time: a chunk of 3 bytes followed by one of 10 is
    // judged as 13.
    tunnelStart_.append(reinterpret_cast<const char*>(data), length);
    switch (DetectHttp(reinterpret_cast<const uint8_t*>(tunnelStart_.data()), tunnelStart_.size())) {
        case QUOR_NEED_MORE_DATA:
            return TUNNEL_UNDECIDED;
        case QUOR_OK:
            QTRACE(STREAM_TUNNEL_HTTP, TraceU32(static_cast<uint32_t>(tunnelStart_.size())));
            tunnelPending_ = false;
            held->swap(tunnelStart_);
            tunnelStart_.clear();
            return TUNNEL_HTTP;
        default:
            LeaveHttp(CAUSE_TUNNEL);
            return TUNNEL_LEFT;
    }
}

// Called when either side finishes, since a response may complete while its request is still being
// sent. The transaction then waits for the request's end.
void CHttpStreamProcessor::DropIfDone(CHttpTransaction& transaction, int32_t streamKey) {
    const bool responseDone = transaction.response.IsBodyComplete();
    const bool unasked = !HasBegun(transaction.request);
    // An unpaired request goes without its answer, but not once a response has begun to fill the
    // transaction.
    const bool letGo = transaction.unpaired && transaction.request.IsBodyComplete() && !HasBegun(transaction.response);
    if (!letGo && (!responseDone || !(transaction.request.IsBodyComplete() || unasked))) return;
    // Read before Remove, which deletes the transaction. The widening keeps the sum of two 32-bit
    // counts from wrapping.
    heldHeadBytes_ -= uint64_t{transaction.request.GetHeadBytes()} + transaction.response.GetHeadBytes();
    transactions_.Remove(streamKey, &transaction);
}

StreamStatus CHttpStreamProcessor::ParseHead(ChunkCursor* cursor) {
    const StreamStatus rc = ReadHead(cursor, Config().maxHeaderLines);
    // Makes the limit last: later chunks get STREAM_LIMIT without being parsed.
    if (rc == STREAM_LIMIT) Stop(CAUSE_HTTP2);
    return rc;
}

void CHttpStreamProcessor::BuildUrl(const CHttpTransaction* t, std::string& out) const {
    // Read in place: no copies.
    const char* targetText = t != nullptr ? t->request.GetRequestTarget() : nullptr;
    const std::string_view target = targetText != nullptr ? targetText : "";
    const std::string_view scheme = scheme_ == 1 ? "https://" : "http://";
    enum UrlForm : uint32_t { URL_ORIGIN = 1, URL_AUTHORITY = 2, URL_AS_SENT = 3 };
    const UrlForm form = ((!target.empty() && target[0] == '/') || target == "*")              ? URL_ORIGIN
                         : (t != nullptr && t->request.GetHttpMethod() == HTTP_METHOD_CONNECT) ? URL_AUTHORITY
                                                                                               : URL_AS_SENT;
    // t cannot be null here: a null t has an empty target and takes the last branch, which leaves
    // out empty.
    if (form == URL_ORIGIN) {
        out.assign(scheme).append(t->request.Host());
        if (target != "*") out.append(target);
    } else if (form == URL_AUTHORITY) {
        out.assign(scheme).append(target);
    } else {
        out.assign(target);
    }
    QTRACE(STREAM_BUILD_URL, TraceU32(scheme_ == 1 ? 1 : 0), TraceU32(form),
           TraceU32(static_cast<uint32_t>(out.size())));
}
