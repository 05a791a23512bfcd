// SPDX-License-Identifier: MIT
#include "ScanHandler.h"

#include <cstring>

namespace quorhost {

namespace {

std::string RecordText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Whether a head just passed lets body bytes follow in its direction, and
// whether they run until the server closes.
bool BodyFollows(const ScanView& view, bool request, bool* untilClose) {
    *untilClose = false;
    if (!request && (view.method == "HEAD" || view.status / 100 == 1 || view.status == 204 || view.status == 304))
        return false;
    for (std::string_view line : view.headerLines) {
        const std::string_view name = HeaderName(line);
        if (SameName(name, "transfer-encoding")) return true;
        if (SameName(name, "content-length")) return HeaderValue(line) != "0";
    }
    // A response without framing runs until the server closes.
    *untilClose = !request;
    return !request;
}

}  // namespace

Result OwnResult(int32_t verdict) {
    switch (verdict) {
        case VERDICT_PASS:
            return {QUOR_PASS, ResultName(QUOR_PASS)};
        case VERDICT_BLOCK:
            return {QUOR_BLOCKED, ResultName(QUOR_BLOCKED)};
        case VERDICT_STOP_INSPECTION:
            return {QUOR_STOP_INSPECTION, "stopped: verdict"};
        case VERDICT_REWRITE_HEAD:
        case VERDICT_REPLACE_MESSAGE:
        case VERDICT_RESET:
        case VERDICT_HANDLED:
        case VERDICT_RESET_AND_REPLACE:
            return {QUOR_HANDLED, ResultName(QUOR_HANDLED)};
        default:
            return {QUOR_FAILED, "invalid"};
    }
}

std::vector<uint64_t> ScanHandler::ForgetRequests() {
    std::vector<uint64_t> forgotten;
    for (const RequestInfo& request : requests_) forgotten.push_back(request.txId);
    requests_.clear();
    return forgotten;
}

ScanHandler::Answer ScanHandler::Scan(HostRecords& records, const Policy& policy, ScanRecord* record,
                                      RecordContents& contents) {
    ScanView& view = contents.view;
    Answer answer;
    answer.request = record->scanPoint == SCAN_REQUEST_HEAD || record->scanPoint == SCAN_REQUEST_BODY;
    answer.head = record->scanPoint == SCAN_REQUEST_HEAD || record->scanPoint == SCAN_RESPONSE_HEAD ||
                  record->scanPoint == SCAN_RESPONSE_PRE_HEAD;

    switch (record->scanPoint) {
        case SCAN_REQUEST_HEAD:
            if (requests_.size() >= maxQueued_) requests_.pop_front();
            lastRequest_ = {std::string(contents.requestMethod), std::string(contents.requestHost), transactions_++};
            requests_.push_back(lastRequest_);
            view.method = lastRequest_.method;
            view.host = lastRequest_.host;
            break;
        case SCAN_REQUEST_BODY:
            // Its response may have come already.
            view.method = lastRequest_.method;
            view.host = lastRequest_.host;
            break;
        case SCAN_RESPONSE_PRE_HEAD:
        case SCAN_RESPONSE_HEAD:
            // A response that answers no request seen (the stream was taken
            // up after its request, or a hole took it) is a transaction of
            // its own, so that the requests after it keep their answers; it
            // keeps the last request's names, for the policy's rules.
            if (!requests_.empty())
                response_ = requests_.front();
            else
                response_ = {lastRequest_.method, lastRequest_.host, transactions_};
            if (record->scanPoint == SCAN_RESPONSE_HEAD) {
                if (!requests_.empty())
                    requests_.pop_front();
                else
                    ++transactions_;
                ++responseHeads_;
            }
            [[fallthrough]];
        default:
            view.method = response_.method;
            view.host = response_.host;
            break;
    }
    if (record->scanPoint == SCAN_RESPONSE_HEAD && view.status >= 0) lastStatus_ = view.status;

    ScanEvent& scan = answer.event;
    scan.txId = answer.request ? lastRequest_.txId : response_.txId;
    scan.point = record->scanPoint;
    scan.direction = record->direction;
    scan.flags = record->flags;
    scan.method = std::string(view.method);
    scan.status = view.status;
    scan.url = std::string(view.url);
    scan.hostname = std::string(view.host);
    scan.protocol = std::string(contents.protocol);
    scan.userAgent = RecordText(record->userAgent, SCAN_USER_AGENT_SIZE);
    scan.referer = RecordText(record->referer, SCAN_URL_SIZE);
    scan.location = RecordText(record->location, SCAN_URL_SIZE);
    scan.headerLines = static_cast<uint32_t>(view.headerLines.size());
    scan.hasBody = view.hasBody;
    scan.bodyLength = view.hasBody ? contents.bodyItem->length : 0;
    if (!IsZero(record->bodyDigest, SCAN_DIGEST_SIZE)) {
        Sha1 digest{};
        std::memcpy(digest.data(), record->bodyDigest, digest.size());
        scan.digest = digest;
        // The digest belongs to this body only while the module kept 0x80 set.
        if (view.hasBody && (record->flags & SCAN_FLAG_WANT_DIGEST) != 0 && !answer.head)
            scan.digestMatches = ComputeSha1(view.body) == digest;
    }

    const Decision decision = policy.Evaluate(view);
    answer.verdict = decision.verdict;
    if (answer.head && decision.verdict == VERDICT_PASS)
        answer.bodyFollows = BodyFollows(view, answer.request, &answer.untilClose);
    if (decision.wantDigest) {
        record->flags |= SCAN_FLAG_WANT_DIGEST;
        scan.askedDigest = true;
    }
    if (decision.rule != nullptr) {
        scan.rule = decision.rule->name;
        if (decision.rule->replace) {
            records.ReplaceMessage(record, *decision.rule->replace);
            expectedOutput_ = decision.rule->replace->head + "\r\n" + decision.rule->replace->body;
        }
        if (decision.verdict == VERDICT_REWRITE_HEAD) {
            if (decision.rule->rewrite) records.RewriteHead(record, *decision.rule->rewrite);
            expectedOutput_ = records.HeadText(record);
        }
    }
    scan.verdict = decision.verdict;
    scan.result = OwnResult(decision.verdict);
    lastVerdict_ = decision.verdict;
    return answer;
}

bool ScanHandler::CheckOutput(HostEngine& engine, uint32_t direction, const uint8_t* data, uint32_t length,
                              uint32_t kind) {
    if (kind != QUOR_OUTPUT_HEAD && kind != QUOR_OUTPUT_MESSAGE)
        engine.Violation("output of kind " + std::to_string(kind));
    if (data == nullptr && length != 0) {
        engine.Violation("output of a null buffer");
        return false;
    }
    if (direction != static_cast<uint32_t>(HostDirection::kToServer) &&
        direction != static_cast<uint32_t>(HostDirection::kToClient)) {
        engine.Violation("output in direction " + std::to_string(direction));
        return false;
    }
    return true;
}

OutputEvent ScanHandler::Output(uint32_t direction, const uint8_t* data, uint32_t length, uint32_t more,
                                uint32_t kind) {
    OutputEvent shown;
    shown.direction = direction;
    shown.length = length;
    shown.more = more;
    shown.kind = kind;
    shown.continued = outputInProgress_;
    if (!shown.continued && length > 0) {
        const std::string_view text(reinterpret_cast<const char*>(data), length);
        shown.firstLine = std::string(text.substr(0, text.find("\r\n")));
    }
    if (length > 0) outputSoFar_.append(reinterpret_cast<const char*>(data), length);
    outputInProgress_ = more != 0;
    if (more == 0) {
        if (expectedOutput_) shown.matchesReplacement = *expectedOutput_ == outputSoFar_;
        expectedOutput_.reset();
        outputSoFar_.clear();
    }
    return shown;
}

ModuleAnomaly AnomalyOf(const ModuleCause& cause, const std::vector<CallEvent>& call, std::optional<uint64_t> lastTx,
                        const EventPlace& place) {
    ModuleAnomaly anomaly;
    anomaly.place = place;
    anomaly.cause = cause.cause;
    anomaly.direction = cause.direction == ModuleCause::kResponse ? 2 : 1;
    anomaly.stopped = cause.kind == ModuleCause::kStopped;
    anomaly.result = {cause.result, cause.result == QUOR_STOP_INSPECTION ? "stopped: " + cause.cause
                                    : cause.result == QUOR_FAILED        ? "invalid: " + cause.cause
                                                                         : ResultName(cause.result)};
    for (auto it = call.rbegin(); it != call.rend() && !anomaly.txId; ++it)
        if (it->kind == CallEvent::kScan && it->scan.direction == anomaly.direction) anomaly.txId = it->scan.txId;
    if (anomaly.stopped && !anomaly.txId) anomaly.txId = lastTx;
    return anomaly;
}

}  // namespace quorhost
