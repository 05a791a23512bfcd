// SPDX-License-Identifier: MIT
// The body phase: finds where a message body ends (Content-Length, chunked
// coding, or the end of the connection), collects it within the configured
// limit and feeds the digest of executable bodies.
#include <algorithm>
#include <cstring>

#include "message/CharClass.h"
#include "message/NumberReading.h"
#include "stream/HeadParsing.h"
#include "stream/HttpStreamProcessor.h"
#include "trace/Trace.h"

namespace {

inline void Consume(ChunkCursor* cursor, uint32_t count) {
    cursor->data += count;
    cursor->length -= count;
}

}  // namespace

void BodyReader::DropDigestWishUnlessExecutable(CHttpFieldManager& fields, bool complete) {
    // One byte cannot tell, however the body was cut; a body of one byte is
    // no executable. The first bytes are seen whether or not they are kept.
    const uint64_t taken = fields.GetBodyTaken();
    if (fields.IsContentKindSniffed() || taken == 0 || (taken < 2 && !complete)) return;
    if (fields.SniffContentKind(fields.FirstBodyBytes(), taken < 2 ? 1 : 2) == CONTENT_KIND_EXECUTABLE) return;
    digest_.wish = MessageDigest::kNotWanted;
    if (events_ != nullptr) events_->DropDigestWish();
}

void BodyReader::TakeBodyBytes(CHttpFieldManager& fields, const uint8_t* data, uint32_t count, bool inspect,
                               uint32_t limit) {
    fields.ObserveBody(data, count);
    // The limit bounds what is kept: the rest is framed, digested and read.
    // A body the store lost for want of memory keeps nothing more, and is
    // read to its end all the same: its scan fails rather than passing
    // bytes that are not the body's.
    const uint32_t stored = fields.GetBodyLength();
    const uint32_t room = fields.HasAnomaly(CAUSE_NO_MEMORY) ? 0 : stored < limit ? limit - stored : 0;
    const uint32_t keep = std::min(count, room);
    if (keep < count && !fields.IsBodyCut() && !fields.HasAnomaly(CAUSE_NO_MEMORY)) {
        QTRACE(STREAM_BODY_CUT, TraceU32(limit));
        fields.NoteAnomaly(CAUSE_BODY_OVER_LIMIT);
    }
    if (keep != 0 && fields.AppendBody(data, keep) != FIELD_OK) {
        QTRACE(STREAM_BODY_NOT_STORED, TraceU32(keep), TraceU32(fields.GetBodyLength()));
        fields.NoteAnomaly(CAUSE_NO_MEMORY);
    }
    if (inspect) {
        DropDigestWishUnlessExecutable(fields, false);
        // A failed update shows when the digest is finished.
        if (DigestWanted()) digest_.Update(data, count);
    }
}

void BodyReader::MakeBodyRoom(CHttpFieldManager& fields, uint32_t announced, uint32_t limit) {
    // Announced sizes are trusted only so far ahead of the bytes, and never
    // beyond what the limit keeps.
    const uint32_t stored = fields.GetBodyLength();
    const uint32_t room = std::min({announced, kMaxBodyReserve, stored < limit ? limit - stored : 0u});
    if (room == 0 || fields.HasAnomaly(CAUSE_NO_MEMORY) || fields.ReserveBody(&room) == FIELD_OK) return;
    QTRACE(STREAM_BODY_NOT_STORED, TraceU32(room), TraceU32(fields.GetBodyLength()));
    fields.NoteAnomaly(CAUSE_NO_MEMORY);
}

void BodyReader::MakeAnnouncedBodyRoom(CHttpFieldManager& fields, uint32_t announced, uint32_t limit, uint32_t count) {
    const uint32_t whole = std::min(announced, limit);
    const uint32_t stored = fields.GetBodyLength();
    if (fields.HasAnomaly(CAUSE_NO_MEMORY) || whole == 0) return;
    if (fields.GetBodyTaken() == 0 && fields.GetBodyCapacity() == 0 &&
        (!memory_.Usable() || fields.ReserveBodyIn(memory_, std::min(whole, kMaxBodyReserve)) != FIELD_OK)) {
        MakeBodyRoom(fields, announced, limit);
        return;
    }
    // What the limit keeps of the next bytes must fit; growing to the whole
    // length cannot fail the body: without it the buffer grows as any does.
    const uint32_t kept = std::min(count, stored < whole ? whole - stored : 0u);
    if (fields.IsBodyInHostMemory() && kept > fields.GetBodyCapacity() - stored) fields.GrowBodyTo(whole);
}

StreamStatus BodyReader::ReadRequestBody(ChunkCursor* cursor) {
    if (cursor == nullptr || cursor->data == nullptr || cursor->fieldManager == nullptr ||
        cursor->fieldManager->GetKind() != HTTP_MESSAGE_REQUEST) {
        return STREAM_INVALID;
    }
    CHttpFieldManager& fields = *cursor->fieldManager;
    const uint32_t limit = config_.maxRequestBodySize;
    switch (fields.GetBodyFraming()) {
        case BODY_FRAMING_CHUNKED:
            return ReadChunkedBody(cursor, limit);
        case BODY_FRAMING_CONTENT_LENGTH:
            return ReadContentLengthBody(cursor, limit);
        default:
            fields.SetBodyComplete();
            return STREAM_COMPLETE;
    }
}

StreamStatus BodyReader::ReadResponseBody(ChunkCursor* cursor) {
    if (cursor == nullptr || cursor->data == nullptr || cursor->fieldManager == nullptr ||
        cursor->fieldManager->GetKind() != HTTP_MESSAGE_RESPONSE) {
        return STREAM_INVALID;
    }
    auto& fields = static_cast<CHttpResponseFieldManager&>(*cursor->fieldManager);
    const CHttpHandlerConfig& config = config_;
    const uint32_t limit = config.maxResponseBodySize;
    const int32_t framing = fields.GetBodyFraming();
    // Chunked coding is read whatever the version: clients de-chunk an
    // HTTP/1.0 response that announces it, so its body is what they take.
    const bool chunked = framing == BODY_FRAMING_CHUNKED;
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
    if (chunked) return ReadChunkedBody(cursor, limit);
    if (framing == BODY_FRAMING_CONTENT_LENGTH) return ReadContentLengthBody(cursor, limit);

    // A response without framing runs until the connection closes, whatever
    // its status: clients take it so. The host's two switches allow the
    // reading; the body never completes, since the host tells of no close.
    if (config.ReadsUnframedResponses()) {
        QTRACE(STREAM_READ_TO_CLOSE, TraceU32(fields.GetBodyLength()));
        if (events_ != nullptr) events_->BodyRunsToClose();
        if (cursor->length == 0) return STREAM_NEED_MORE;
        const uint32_t count = cursor->length;
        TakeBodyBytes(fields, cursor->data, count, true, limit);
        Consume(cursor, count);
        return STREAM_NEED_MORE;
    }
    QTRACE(STREAM_BODY_UNDETERMINED, TraceI32(status));
    return STREAM_INVALID;
}

StreamStatus BodyReader::ReadContentLengthBody(ChunkCursor* cursor, uint32_t limit) {
    CHttpFieldManager& fields = *cursor->fieldManager;
    const uint32_t announced = fields.GetContentLength();
    const uint64_t taken = fields.GetBodyTaken();
    if (announced == 0) {
        fields.SetBodyComplete();
        return STREAM_COMPLETE;
    }
    const uint64_t remaining = announced > taken ? announced - taken : 0;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(cursor->length, remaining));
    MakeAnnouncedBodyRoom(fields, announced, limit, count);
    // Digested in either direction: a body cut at the limit is known by its
    // digest over every byte.
    TakeBodyBytes(fields, cursor->data, count, true, limit);
    Consume(cursor, count);

    if (fields.GetBodyTaken() < announced) return STREAM_NEED_MORE;
    return CompleteBody(fields);
}

StreamStatus BodyReader::ReadChunkedBody(ChunkCursor* cursor, uint32_t limit) {
    if (cursor == nullptr || cursor->data == nullptr || cursor->fieldManager == nullptr ||
        cursor->chunkedState == nullptr) {
        return STREAM_ERROR;
    }
    CHttpFieldManager& fields = *cursor->fieldManager;
    ChunkedBodyState& state = *cursor->chunkedState;
    // A length that peers may read instead of the chunks: the body runs to
    // whichever reading ends later, and what is kept is the bytes as sent,
    // which hold what either reading takes.
    const FramingReading& reading = fields.Framing();
    const uint64_t rawExtent = fields.HasAnomaly(CAUSE_AMBIGUOUS_FRAMING) && reading.contentLength ? reading.length : 0;
    const uint8_t* const begin = cursor->data;
    const StreamStatus rc = DecodeChunks(cursor, limit, rawExtent);
    const uint32_t taken = Distance(begin, cursor->data);
    state.raw += taken;
    if (rawExtent != 0 && taken != 0) TakeBodyBytes(fields, begin, taken, true, limit);
    if (rc != STREAM_COMPLETE) return rc;
    return CompleteBody(fields);
}

StreamStatus BodyReader::DecodeChunks(ChunkCursor* cursor, uint32_t limit, uint64_t rawExtent) {
    CHttpFieldManager& fields = *cursor->fieldManager;
    ChunkedBodyState& state = *cursor->chunkedState;
    const uint8_t* const end = cursor->data + cursor->length;
    const uint8_t* lineEnd = nullptr;
    uint32_t lineLength = 0;
    const uint8_t* const begin = cursor->data;
    const bool keepData = rawExtent == 0;
    auto rawSoFar = [&] { return state.raw + static_cast<uint64_t>(cursor->data - begin); };
    auto take = [&](const uint8_t* data, uint32_t count) {
        if (keepData) TakeBodyBytes(fields, data, count, true, limit);
    };

    while (cursor->data < end) {
        switch (state.phase) {
            case CHUNK_AT_SIZE_LINE:
            case CHUNK_IN_SIZE_LINE: {
                const bool found = FindLineEnd(cursor->data, cursor->length, &lineEnd, &lineLength) == LINE_END_FOUND;
                const uint32_t pieceLength = found ? lineLength : cursor->length;
                if (state.phase == CHUNK_AT_SIZE_LINE) state.size.Reset();
                // Read as it arrives: a size line of any length costs nothing kept.
                state.size.Feed(std::string_view(reinterpret_cast<const char*>(cursor->data), pieceLength));
                Consume(cursor, found ? Distance(cursor->data, lineEnd + 1) : cursor->length);
                state.phase = found ? CHUNK_IN_DATA : CHUNK_IN_SIZE_LINE;
                if (state.phase == CHUNK_IN_DATA) {
                    if (state.size.LineBytes() > kMaxSizeLine && !fields.HasAnomaly(CAUSE_SIZE_LINE_TOO_LONG)) {
                        QTRACE(
                            STREAM_SIZE_LINE_LIMIT,
                            TraceU32(static_cast<uint32_t>(std::min<uint64_t>(state.size.LineBytes(), 0xFFFFFFFFu))));
                        fields.NoteAnomaly(CAUSE_SIZE_LINE_TOO_LONG);
                    }
                    // Read as most peers read it, and named: others read it otherwise.
                    if (!state.size.Conforms()) fields.NoteAnomaly(CAUSE_BAD_CHUNK_SIZE);
                    state.chunkSize = state.size.Value();
                    QTRACE(STREAM_CHUNK_SIZE, TraceU32(state.chunkSize));
                    if (state.chunkSize != 0) {
                        if (keepData) MakeBodyRoom(fields, state.chunkSize, limit);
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
                    take(data, rest);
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
                    take(data, count);
                    state.consumed += count;
                    Consume(cursor, count);
                    return STREAM_NEED_MORE;
                }
                break;
            }
            case CHUNK_AFTER_LAST: {
                // Trailer lines up to the empty line: read, nothing of them kept.
                const auto* lf = static_cast<const uint8_t*>(std::memchr(cursor->data, '\n', cursor->length));
                const uint32_t taken = lf != nullptr ? Distance(cursor->data, lf + 1) : cursor->length;
                for (const uint8_t* p = cursor->data; p < cursor->data + taken && !state.trailerLineText; ++p) {
                    state.trailerLineText = *p != '\r' && *p != '\n';
                }
                Consume(cursor, taken);
                if (lf != nullptr && !state.trailerLineText) {
                    if (rawSoFar() >= rawExtent) return STREAM_COMPLETE;
                    state.phase = CHUNK_RAW_TAIL;
                    break;
                }
                if (lf != nullptr) state.trailerLineText = false;
                break;
            }
            case CHUNK_RAW_TAIL: {
                Consume(cursor, static_cast<uint32_t>(std::min<uint64_t>(cursor->length, rawExtent - rawSoFar())));
                if (rawSoFar() >= rawExtent) return STREAM_COMPLETE;
                break;
            }
            default:
                return STREAM_ERROR;
        }
    }
    return STREAM_NEED_MORE;
}

bool BodyReader::DigestWanted() {
    if (digest_.wish == MessageDigest::kUnknown) {
        const bool wanted = events_ != nullptr && events_->DigestWanted();
        digest_.wish = wanted ? MessageDigest::kWanted : MessageDigest::kNotWanted;
    }
    return digest_.wish == MessageDigest::kWanted;
}

StreamStatus BodyReader::CompleteBody(CHttpFieldManager& fields) {
    fields.SetBodyComplete();
    DropDigestWishUnlessExecutable(fields, true);
    if (!DigestWanted()) return STREAM_COMPLETE;
    const Sha1Result rc = digest_.Finish();
    if (rc != SHA1_OK) {
        QTRACE(STREAM_DIGEST_FAILED, TraceI32(rc));
        return STREAM_ERROR;
    }
    QTRACE(STREAM_DIGEST_STORED);
    return STREAM_COMPLETE;
}
