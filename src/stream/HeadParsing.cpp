// The head phase: cuts a chunk into head lines, recognises each line's
// keyword and hands the line to the direction's field manager. Lines, names
// and keywords cut by the end of a chunk continue with the next one.
#include <cstring>
#include <string>

#include "config/KeywordMatcher.h"
#include "frame/Trace.h"
#include "stream/HttpStreamProcessor.h"

namespace {

inline uint32_t Distance(const uint8_t* from, const uint8_t* to) { return static_cast<uint32_t>(to - from); }

inline std::string_view Bytes(const uint8_t* data, uint32_t count) {
    return std::string_view(reinterpret_cast<const char*>(data), count);
}

// The length of a pending piece that the field manager gets now: a CR at the
// chunk's end waits for the next chunk, so that a line cut between CR and LF
// ends up as the same line as when it arrives whole.
inline uint32_t HoldBackCr(const uint8_t* data, uint32_t count, LineParseState& state) {
    state.heldCr = count > 0 && data[count - 1] == '\r';
    return state.heldCr ? count - 1 : count;
}

uint32_t RefuseHead(const CHttpFieldManager& fields, uint32_t maxHeaderLines) {
    QTRACE(STREAM_HEAD_LIMIT, TraceU32(fields.GetHeadBytes()), TraceU32(fields.GetHeaderLineCount()),
           TraceU32(maxHeaderLines));
    return STREAM_LIMIT;
}

}  // namespace

int32_t MatchLineKeyword(const KeywordMatcher& matcher, const uint8_t* data, uint32_t count, LineParseState& state,
                         int32_t* id, uint32_t* matched) {
    if (data == nullptr || count == 0 || id == nullptr || matched == nullptr) return LINE_KEYWORD_INVALID;
    size_t consumed = 0;
    const KeywordNode* start = state.resumePoint;
    const int32_t rc = matcher.Match(start, &state.resumePoint, data, count, &consumed, id);
    if (rc == KEYWORD_PARTIAL) return LINE_KEYWORD_CUT;
    state.resumePoint = nullptr;
    if (rc == KEYWORD_MATCHED) {
        *matched = static_cast<uint32_t>(consumed);
        return LINE_KEYWORD_MATCHED;
    }
    return LINE_KEYWORD_NONE;
}

int32_t ContinuePendingLine(const uint8_t** position, uint32_t count, CHttpFieldManager* fieldManager,
                            LineParseState* state) {
    if (position == nullptr || *position == nullptr || fieldManager == nullptr || state == nullptr) return 7;
    if (count == 0) return STREAM_NEED_MORE;
    const uint8_t* p = *position;
    const uint8_t* const end = p + count;
    const uint8_t* lineEnd = nullptr;
    uint32_t lineLength = 0;

    if (state->nameWithoutColon) {
        const auto* colon = static_cast<const uint8_t*>(std::memchr(p, ':', Distance(p, end)));
        if (colon != nullptr) {
            state->savedText.append(reinterpret_cast<const char*>(p), Distance(p, colon));
            state->nameWithoutColon = false;
            p = colon + 1;
            *position = p;
        } else if (FindLineEnd(p, Distance(p, end), &lineEnd, &lineLength) != 0) {
            state->savedText.append(reinterpret_cast<const char*>(p), Distance(p, end));
            *position = end;
            return STREAM_NEED_MORE;
        } else {
            state->savedText.append(reinterpret_cast<const char*>(p), lineLength);
            TrimSpaceCr(state->savedText);
            if (!state->savedText.empty()) return STREAM_BAD_LINE;
            *position = lineEnd + 1;
            return STREAM_COMPLETE;
        }
    }

    const bool found = FindLineEnd(p, Distance(p, end), &lineEnd, &lineLength) == 0;
    auto hand = [&](std::string_view piece, bool complete) {
        if (state->pendingId == HTTP_KW_OTHER_HEADER) {
            fieldManager->SetNamedField(state->savedText, piece, static_cast<uint32_t>(piece.size()), true, complete);
        } else {
            fieldManager->SetField(state->pendingId, piece, static_cast<uint32_t>(piece.size()), true, complete);
        }
    };
    // A CR held back from the last chunk belongs to the value unless this
    // chunk starts with the LF of its line end.
    if (state->heldCr && !(found && lineEnd == p)) hand("\r", false);
    state->heldCr = false;
    const std::string_view piece = found ? Bytes(p, lineLength) : Bytes(p, HoldBackCr(p, Distance(p, end), *state));
    hand(piece, found);
    if (!found) {
        *position = end;
        return STREAM_NEED_MORE;
    }
    *position = lineEnd + 1;
    state->pendingId = HTTP_KW_NONE;
    return STREAM_COMPLETE;
}

uint32_t CHttpStreamProcessor::ParseHead(ChunkCursor* cursor) {
    if (cursor == nullptr || cursor->data == nullptr || cursor->length == 0 || cursor->fieldManager == nullptr ||
        cursor->lineState == nullptr) {
        return STREAM_INVALID;
    }
    CHttpFieldManager& fields = *cursor->fieldManager;
    LineParseState& line = *cursor->lineState;
    // A head already over the bound stays refused, so that a peer cannot keep
    // growing it after the limit was reported.
    if (fields.GetHeadBytes() > kMaxHeadBytes) return RefuseHead(fields, Config().maxHeaderLines);

    const uint8_t* const begin = cursor->data;
    const uint8_t* const end = begin + cursor->length;
    const uint8_t* pos = begin;

    if (line.pendingId != HTTP_KW_NONE && line.pendingId != HTTP_KW_PARTIAL) {
        const int32_t rc = ContinuePendingLine(&pos, cursor->length, &fields, &line);
        if (rc != STREAM_COMPLETE) {
            fields.AddHeadBytes(cursor->length);
            if (rc == STREAM_NEED_MORE && fields.GetHeadBytes() > kMaxHeadBytes) {
                return RefuseHead(fields, Config().maxHeaderLines);
            }
            QTRACE_IF(rc == STREAM_BAD_LINE, STREAM_HEAD_BAD_LINE);
            return static_cast<uint32_t>(rc);
        }
    }
    if (line.pendingId != HTTP_KW_PARTIAL) line.Reset();

    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    const uint8_t* lineEnd = nullptr;
    uint32_t lineLength = 0;
    while (pos < end) {
        int32_t id = HTTP_KW_NONE;
        uint32_t matched = 0;
        const int32_t keyword = MatchLineKeyword(matcher, pos, Distance(pos, end), line, &id, &matched);
        if (line.pendingId == HTTP_KW_PARTIAL && keyword != LINE_KEYWORD_CUT) line.pendingId = HTTP_KW_NONE;

        int32_t rc = FIELD_OK;
        if (keyword == LINE_KEYWORD_MATCHED) {
            pos += matched;
            if (id == HTTP_KW_CRLF || id == HTTP_KW_LF) {
                fields.AddHeadBytes(Distance(begin, pos));
                cursor->data = pos;
                cursor->length = Distance(pos, end);
                fields.SetHeadComplete();
                QTRACE(STREAM_HEAD_COMPLETE, TraceU32(fields.GetHeadBytes()), TraceU32(fields.GetHeaderLineCount()),
                       TraceI32(fields.GetBodyFraming()));
                return STREAM_COMPLETE;
            }
            if (FindLineEnd(pos, Distance(pos, end), &lineEnd, &lineLength) == 0) {
                rc = fields.SetField(id, Bytes(pos, lineLength), lineLength, false, true);
                pos = lineEnd + 1;
            } else {
                line.pendingId = id;
                const uint32_t rest = HoldBackCr(pos, Distance(pos, end), line);
                rc = fields.SetField(id, Bytes(pos, rest), rest, false, false);
                pos = end;
            }
        } else if (keyword == LINE_KEYWORD_NONE) {
            // A header whose name is not listed, or some other line; the colon
            // is searched beyond the current line.
            line.nameWithoutColon = false;
            const auto* colon = static_cast<const uint8_t*>(std::memchr(pos, ':', Distance(pos, end)));
            if (colon == nullptr) {
                line.nameWithoutColon = true;
                line.savedText.assign(reinterpret_cast<const char*>(pos), Distance(pos, end));
                line.pendingId = HTTP_KW_OTHER_HEADER;
                pos = end;
            } else {
                const std::string_view name(reinterpret_cast<const char*>(pos), Distance(pos, colon));
                const uint8_t* value = colon + 1;
                if (FindLineEnd(value, Distance(value, end), &lineEnd, &lineLength) == 0) {
                    rc = fields.SetNamedField(name, Bytes(value, lineLength), lineLength, false, true);
                    pos = lineEnd + 1;
                } else {
                    line.pendingId = HTTP_KW_OTHER_HEADER;
                    line.savedText.assign(name);
                    const uint32_t rest = HoldBackCr(value, Distance(value, end), line);
                    rc = fields.SetNamedField(name, Bytes(value, rest), rest, false, false);
                    pos = end;
                }
            }
        } else {
            line.pendingId = HTTP_KW_PARTIAL;
            pos = end;
        }
        if (rc != FIELD_OK) {
            if (rc == STREAM_NEED_MORE) break;
            QTRACE(STREAM_HEAD_LINE_REJECTED, TraceI32(id), TraceI32(rc));
            fields.AddHeadBytes(Distance(begin, pos));
            return static_cast<uint32_t>(rc);
        }
    }

    fields.AddHeadBytes(Distance(begin, pos));
    if (fields.GetHeadBytes() > kMaxHeadBytes) return RefuseHead(fields, Config().maxHeaderLines);
    if (fields.GetHeaderLineCount() > Config().maxHeaderLines) return RefuseHead(fields, Config().maxHeaderLines);
    return STREAM_NEED_MORE;
}
