// The body phase: finds where a message body ends (Content-Length, chunked
// coding, or the end of the connection), collects it within the configured
// limit and feeds the digest of executable bodies.
#include <algorithm>
#include <cstring>

#include "frame/Trace.h"
#include "message/CharClass.h"
#include "message/NumberReading.h"
#include "session/HttpScanData.h"
#include "stream/HeadParsing.h"
#include "stream/HttpStreamProcessor.h"

namespace {

inline void Consume(ChunkCursor* cursor, uint32_t count) {
    cursor->data += count;
    cursor->length -= count;
}

}  // namespace

// The body phase reaches back into the host's record for two bits only: it
// clears the host's digest wish once a body shows it is no executable, so
// that no bytes are hashed for nothing, and it marks a body read until the
// connection closes.
void CHttpStreamProcessor::DropDigestWishUnlessExecutable(CHttpFieldManager& fields, bool complete) {
    // One stored byte cannot tell, however the body was cut; a body of one
    // byte is no executable.
    const uint32_t length = fields.GetBodyLength();
    if (fields.IsContentKindSniffed() || length == 0 || (length < 2 && !complete)) return;
    if (fields.SniffContentKind(fields.GetBodyData(), fields.GetBodyLength()) == CONTENT_KIND_EXECUTABLE) return;
    if (ScanRecord* record = CurrentRecord()) record->flags &= ~static_cast<uint32_t>(SCAN_FLAG_WANT_DIGEST);
}

uint32_t CHttpStreamProcessor::TakeBodyBytes(CHttpFieldManager& fields, const uint8_t* data, uint32_t count,
                                             bool inspect) {
    if (fields.AppendBody(data, count) != FIELD_OK) {
        QTRACE(STREAM_BODY_NOT_STORED, TraceU32(count), TraceU32(fields.GetBodyLength()));
        return STREAM_ERROR;
    }
    if (inspect) {
        DropDigestWishUnlessExecutable(fields, false);
        // A failed update shows when the digest is finished.
        UpdateBodyDigest(data, count);
    }
    return STREAM_COMPLETE;
}

uint32_t CHttpStreamProcessor::MakeBodyRoom(CHttpFieldManager& fields, uint32_t announced) {
    // Announced sizes are trusted only so far ahead of the bytes.
    const uint32_t room = std::min(announced, kMaxBodyReserve);
    if (fields.ReserveBody(&room) == FIELD_OK) return STREAM_COMPLETE;
    QTRACE(STREAM_BODY_NOT_STORED, TraceU32(room), TraceU32(fields.GetBodyLength()));
    return STREAM_ERROR;
}

uint32_t CHttpStreamProcessor::ProcessChunkedBodyWithin(ChunkCursor* cursor, uint32_t limit) {
    // A chunked body is measured after each call's bytes are stored.
    const uint32_t rc = ProcessChunkedBody(cursor);
    return rc == STREAM_NEED_MORE && cursor->fieldManager->GetBodyLength() > limit ? STREAM_LIMIT : rc;
}

uint32_t CHttpStreamProcessor::ProcessRequestBody(ChunkCursor* cursor) {
    if (cursor == nullptr || cursor->data == nullptr || cursor->fieldManager == nullptr ||
        cursor->fieldManager->GetKind() != HTTP_MESSAGE_REQUEST) {
        return STREAM_INVALID;
    }
    CHttpFieldManager& fields = *cursor->fieldManager;
    const uint32_t limit = Config().maxRequestBodySize;
    switch (fields.GetBodyFraming()) {
        case BODY_FRAMING_CHUNKED:
            return ProcessChunkedBodyWithin(cursor, limit);
        case BODY_FRAMING_CONTENT_LENGTH:
            return ProcessContentLengthBody(cursor, limit, false);
        default:
            fields.SetBodyComplete();
            return STREAM_COMPLETE;
    }
}

uint32_t CHttpStreamProcessor::ProcessResponseBody(ChunkCursor* cursor) {
    if (cursor == nullptr || cursor->data == nullptr || cursor->fieldManager == nullptr ||
        cursor->fieldManager->GetKind() != HTTP_MESSAGE_RESPONSE) {
        return STREAM_INVALID;
    }
    auto& fields = static_cast<CHttpResponseFieldManager&>(*cursor->fieldManager);
    const CHttpHandlerConfig& config = Config();
    const uint32_t limit = config.maxResponseBodySize;
    uint32_t major = 0;
    uint32_t minor = 0;
    fields.GetVersion(major, minor);
    const int32_t framing = fields.GetBodyFraming();
    // Chunked coding is read only for HTTP/1.1 (later versions are stored as
    // 1.1): an HTTP/1.0 peer knows no transfer codings, so its body runs
    // until the connection closes.
    const bool chunked = framing == BODY_FRAMING_CHUNKED && major == 1 && minor == 1;
    const int32_t status = fields.GetStatusCode();
    if (fields.HasNoBody()) {
        // Framing headers would cut the next response out of the stream.
        fields.SetBodyComplete();
        if (!chunked && framing != BODY_FRAMING_CONTENT_LENGTH && (status == 204 || status == 304)) {
            QTRACE(STREAM_NO_BODY, TraceI32(status));
            return STREAM_NO_BODY;
        }
        QTRACE(STREAM_BODILESS_RESPONSE, TraceI32(status), TraceU32(fields.AnswersHead()));
        return STREAM_COMPLETE;
    }
    if (chunked) return ProcessChunkedBodyWithin(cursor, limit);
    if (framing == BODY_FRAMING_CONTENT_LENGTH) return ProcessContentLengthBody(cursor, limit, true);

    // Reading until the connection closes is allowed only for a 200, the one
    // status whose unframed body a host wants scanned; the body never
    // completes, since the host tells the module of no close.
    if (config.partialResponseScan != 0 && config.unframedResponseScan != 0 && status == 200) {
        QTRACE(STREAM_READ_TO_CLOSE, TraceU32(fields.GetBodyLength()));
        if (ScanRecord* record = CurrentRecord()) record->flags |= SCAN_FLAG_READ_TO_CLOSE;
        if (cursor->length == 0) return STREAM_NEED_MORE;
        if (static_cast<uint64_t>(fields.GetBodyLength()) + cursor->length > limit) return STREAM_LIMIT;
        const uint32_t count = cursor->length;
        if (TakeBodyBytes(fields, cursor->data, count, true) != STREAM_COMPLETE) return STREAM_ERROR;
        Consume(cursor, count);
        return STREAM_NEED_MORE;
    }
    QTRACE(STREAM_BODY_UNDETERMINED, TraceI32(status));
    return STREAM_INVALID;
}

uint32_t CHttpStreamProcessor::ProcessContentLengthBody(ChunkCursor* cursor, uint32_t limit, bool response) {
    CHttpFieldManager& fields = *cursor->fieldManager;
    const uint32_t announced = fields.GetContentLength();
    const uint32_t stored = fields.GetBodyLength();
    if (announced == 0) {
        fields.SetBodyComplete();
        return STREAM_COMPLETE;
    }
    if (stored == 0) {
        if (announced > limit) return STREAM_LIMIT;
        if (MakeBodyRoom(fields, announced) != STREAM_COMPLETE) return STREAM_ERROR;
    }
    const uint32_t remaining = announced > stored ? announced - stored : 0;
    const uint32_t count = std::min(cursor->length, remaining);
    // A request body with a length is only stored, never digested.
    if (TakeBodyBytes(fields, cursor->data, count, response) != STREAM_COMPLETE) return STREAM_ERROR;
    Consume(cursor, count);

    const uint32_t length = fields.GetBodyLength();
    if (length < announced) return STREAM_NEED_MORE;
    if (length > announced) {
        QTRACE(STREAM_BODY_OVERRUN, TraceU32(length), TraceU32(announced));
        return STREAM_ERROR;
    }
    fields.SetBodyComplete();
    if (!response) return STREAM_COMPLETE;
    DropDigestWishUnlessExecutable(fields, true);
    return FinishBodyDigest() == SHA1_OK ? STREAM_COMPLETE : STREAM_ERROR;
}

uint32_t CHttpStreamProcessor::ProcessChunkedBody(ChunkCursor* cursor) {
    if (cursor == nullptr || cursor->data == nullptr || cursor->fieldManager == nullptr ||
        cursor->chunkedState == nullptr) {
        return STREAM_ERROR;
    }
    CHttpFieldManager& fields = *cursor->fieldManager;
    ChunkedBodyState& state = *cursor->chunkedState;
    const uint8_t* const end = cursor->data + cursor->length;
    const uint8_t* lineEnd = nullptr;
    uint32_t lineLength = 0;

    while (cursor->data < end) {
        switch (state.phase) {
            case CHUNK_AT_SIZE_LINE:
            case CHUNK_IN_SIZE_LINE: {
                const bool found = FindLineEnd(cursor->data, cursor->length, &lineEnd, &lineLength) == LINE_END_FOUND;
                const uint32_t pieceLength = found ? lineLength : cursor->length;
                const auto* piece = reinterpret_cast<const char*>(cursor->data);
                if (state.phase == CHUNK_AT_SIZE_LINE) state.sizeLine.clear();
                // Reading only the beginning of a longer line could misread
                // the size (leading zeros count for nothing): it is refused.
                if (state.sizeLine.size() + pieceLength > kMaxSizeLine) {
                    QTRACE(STREAM_SIZE_LINE_LIMIT,
                           TraceU32(static_cast<uint32_t>(state.sizeLine.size() + pieceLength)));
                    return STREAM_LIMIT;
                }
                state.sizeLine.append(piece, pieceLength);
                Consume(cursor, found ? Distance(cursor->data, lineEnd + 1) : cursor->length);
                state.phase = found ? CHUNK_IN_DATA : CHUNK_IN_SIZE_LINE;
                if (state.phase == CHUNK_IN_DATA) {
                    TrimSpaceCr(state.sizeLine);
                    state.chunkSize = ReadUnsignedHex(state.sizeLine);
                    QTRACE(STREAM_CHUNK_SIZE, TraceU32(state.chunkSize));
                    if (state.chunkSize != 0) {
                        if (MakeBodyRoom(fields, state.chunkSize) != STREAM_COMPLETE) return STREAM_ERROR;
                    } else {
                        state.phase = CHUNK_AFTER_LAST;
                    }
                }
                break;
            }
            case CHUNK_IN_DATA: {
                const uint32_t rest = state.chunkSize - state.consumed;
                const uint8_t* data = cursor->data;
                if (rest <= cursor->length) {
                    if (TakeBodyBytes(fields, data, rest, true) != STREAM_COMPLETE) return STREAM_ERROR;
                    state.consumed = state.chunkSize;
                    Consume(cursor, rest);
                    // Whatever stands between the data and the next line feed is skipped.
                    if (FindLineEnd(cursor->data, cursor->length, &lineEnd, &lineLength) != LINE_END_FOUND) {
                        Consume(cursor, cursor->length);
                        return STREAM_NEED_MORE;
                    }
                    state.phase = CHUNK_AT_SIZE_LINE;
                    state.consumed = 0;
                    Consume(cursor, Distance(cursor->data, lineEnd + 1));
                } else {
                    const uint32_t count = cursor->length;
                    if (TakeBodyBytes(fields, data, count, true) != STREAM_COMPLETE) return STREAM_ERROR;
                    state.consumed += count;
                    Consume(cursor, count);
                    return STREAM_NEED_MORE;
                }
                break;
            }
            case CHUNK_AFTER_LAST: {
                // Trailer lines up to the empty line, bounded like head lines;
                // nothing of them is kept.
                const auto* lf = static_cast<const uint8_t*>(std::memchr(cursor->data, '\n', cursor->length));
                const uint32_t taken = lf != nullptr ? Distance(cursor->data, lf + 1) : cursor->length;
                for (const uint8_t* p = cursor->data; p < cursor->data + taken && !state.trailerLineText; ++p) {
                    state.trailerLineText = *p != '\r' && *p != '\n';
                }
                state.trailerBytes =
                    taken > 0xFFFFFFFFu - state.trailerBytes ? 0xFFFFFFFFu : state.trailerBytes + taken;
                Consume(cursor, taken);
                if (lf != nullptr && !state.trailerLineText) {
                    fields.SetBodyComplete();
                    DropDigestWishUnlessExecutable(fields, true);
                    return FinishBodyDigest() == SHA1_OK ? STREAM_COMPLETE : STREAM_ERROR;
                }
                if (lf != nullptr) {
                    ++state.trailerLines;
                    state.trailerLineText = false;
                }
                if (state.trailerBytes > kMaxHeadBytes || state.trailerLines > Config().maxHeaderLines) {
                    QTRACE(STREAM_TRAILER_LIMIT, TraceU32(state.trailerBytes), TraceU32(state.trailerLines));
                    return STREAM_LIMIT;
                }
                break;
            }
            default:
                return STREAM_ERROR;
        }
    }
    return STREAM_NEED_MORE;
}
