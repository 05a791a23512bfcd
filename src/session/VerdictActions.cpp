// What a verdict does: the result of the call, the replacement text written
// into the connection in the host's place, and the reset of the connection.
#include <string>

#include "session/HttpScanData.h"
#include "session/HttpSession.h"
#include "trace/Trace.h"

StreamAnswer CHttpSession::ApplyVerdict(uint32_t hostDirection, int32_t verdict) {
    QTRACE(SESSION_APPLY_VERDICT_ENTER, TraceU32(hostDirection), TraceI32(verdict));
    const TraceOnExit exitTrace([this] { QTRACE(SESSION_APPLY_VERDICT_EXIT, TraceI32(callResult_)); });
    switch (verdict) {
        case VERDICT_PASS:
            Raise(QUOR_PASS);
            return STREAM_GO_ON;
        case VERDICT_BLOCK:
            Raise(QUOR_BLOCKED);
            return STREAM_STOP;
        case VERDICT_STOP_INSPECTION:
            QTRACE(SESSION_VERDICT_STOP);
            return StopInspection(CAUSE_VERDICT, StreamDirectionOf(static_cast<int32_t>(hostDirection)));
        case VERDICT_RESET:
            ResetConnection();
            Raise(QUOR_HANDLED);
            return STREAM_STOP;
        case VERDICT_HANDLED:
            Raise(QUOR_HANDLED);
            return STREAM_STOP;
        case VERDICT_RESET_AND_REPLACE:
            // A failed reset changes nothing in the result.
            ResetConnection();
            [[fallthrough]];
        case VERDICT_REWRITE_HEAD:
        case VERDICT_REPLACE_MESSAGE:
            // The replacement is made from the container's items.
            if (scanData_ == nullptr) {
                QTRACE(SESSION_NO_SCAN_DATA, TraceU32(hostDirection));
                Raise(QUOR_PENDING);
                return STREAM_STOP;
            }
            if (verdict == VERDICT_REWRITE_HEAD) {
                WriteHeadText(hostDirection);
            } else {
                WriteMessageText();
            }
            Raise(QUOR_HANDLED);
            return STREAM_STOP;
        default:
            QTRACE(SESSION_UNKNOWN_VERDICT, TraceI32(verdict));
            Raise(QUOR_FAILED);
            return STREAM_GO_ON;
    }
}

// Must be asked before WriteOutput, which calls the pointer unchecked. The byte count serves the
// trace alone.
bool CHttpSession::CanWriteOutput(size_t bytes) const {
    if (outputCallback_ != nullptr) return true;
    QTRACE(SESSION_NO_OUTPUT, TraceU32(static_cast<uint32_t>(bytes)));
    return false;
}

// `more` is 1 while further pieces follow and 0 on the last. A failed call is only traced, so the
// remaining pieces are still sent.
void CHttpSession::WriteOutput(uint32_t hostDirection, const uint8_t* data, size_t length, uint32_t more,
                               uint32_t kind) const {
    const int32_t rc = outputCallback_(outputContext_, hostDirection, data, static_cast<uint32_t>(length), more, kind);
    QTRACE_IF(rc != 0, SESSION_OUTPUT_FAILED, TraceI32(rc));
}

// Items come without line ends here: "HTTP/1.1 200 OK" and "A: b" give "HTTP/1.1 200 OK\r\nA:
// b\r\n\r\n".
void CHttpSession::WriteHeadText(uint32_t hostDirection) {
    std::string text;
    for (const ScanItem* item : scanData_->Items()) {
        if (item->kind == SCAN_ITEM_BODY || item->storage != SCAN_STORAGE_MEMORY) continue;
        if (item->data != nullptr) text.append(static_cast<const char*>(item->data), item->length);
        text.append("\r\n");
    }
    text.append("\r\n");
    QTRACE(SESSION_WRITE_HEAD, TraceU32(hostDirection), TraceU32(static_cast<uint32_t>(text.size())));
    if (!CanWriteOutput(text.size())) return;
    WriteOutput(hostDirection, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, QUOR_OUTPUT_HEAD);
}

// Unlike WriteHeadText, this adds no line break after each item, only the empty line before a body
// or, without one, at the end.
void CHttpSession::WriteMessageText() {
    std::string text;
    bool bodySeen = false;
    for (const ScanItem* item : scanData_->Items()) {
        // Comes before the storage test, so a body held outside memory still ends the head, though
        // its bytes are left out.
        if (item->kind == SCAN_ITEM_BODY) {
            text.append("\r\n");
            bodySeen = true;
        }
        if (item->storage == SCAN_STORAGE_MEMORY && item->data != nullptr) {
            text.append(static_cast<const char*>(item->data), item->length);
        }
    }
    if (!bodySeen) text.append("\r\n");
    if (!CanWriteOutput(text.size())) return;

    // A message always goes to the client. The last piece carries kMaxPiece
    // bytes whenever the text is longer.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t total = text.size();
    size_t position = 0;
    uint32_t pieces = 1;
    while (total - position > kMaxPiece) {
        const size_t remaining = total - position;
        // With a limit K and 2.5K bytes, the pieces are K, 0.5K and the final K. The loop
        // condition keeps the subtraction above zero, so each pass advances.
        const size_t piece = remaining - kMaxPiece < kMaxPiece ? remaining - kMaxPiece : kMaxPiece;
        WriteOutput(QUOR_DIRECTION_RESPONSE, bytes + position, piece, 1, QUOR_OUTPUT_MESSAGE);
        position += piece;
        ++pieces;
    }
    // Never empty, since the text holds at least one line break; a text of up to kMaxPiece bytes
    // goes out in this call alone.
    WriteOutput(QUOR_DIRECTION_RESPONSE, bytes + position, total - position, 0, QUOR_OUTPUT_MESSAGE);
    QTRACE(SESSION_WRITE_MESSAGE, TraceU32(static_cast<uint32_t>(total)), TraceU32(pieces));
}
