// SPDX-License-Identifier: MIT
// The head phase: cuts a chunk into head lines, recognises each line's
// keyword and hands the line to the direction's field manager. Lines, names
// and keywords cut by the end of a chunk continue with the next one; a header
// line is finished only once the byte after it shows that no folded line
// continues it, so that whole or cut the field manager sees the same lines.
#include <algorithm>
#include <cstring>
#include <string>

#include "message/CharClass.h"
#include "message/KeywordMatcher.h"
#include "message/RequestLineShape.h"
#include "stream/HeadParsing.h"
#include "trace/Trace.h"

namespace {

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

// What a line's pieces are handed as: a listed field, or an unlisted header
// by name.
struct LineTarget {
    int32_t id;
    std::string_view name;
};

// A header line may be continued by a folded line; the start line may not.
bool IsFoldable(int32_t id) { return IsHeaderNameId(id) || id == HTTP_KW_OTHER_HEADER; }

// The framing fields are read a little past the head bound, so that a head
// cut there is still framed as its peer frames it.
constexpr uint32_t kFramingAllowance = 64u << 10;

bool IsFramingId(int32_t id) { return id == HTTP_HDR_CONTENT_LENGTH || id == HTTP_HDR_TRANSFER_ENCODING; }

// Where a byte of the chunk stands in the head.
inline uint64_t HeadPosition(const LineParseState& line, const uint8_t* p) {
    return uint64_t{line.headBase} + static_cast<uint64_t>(p - line.chunkBegin);
}

// What the head bound lets a piece keep: bytes past it are read, not kept.
// A piece is cut by its bytes' places in the head, which no chunk boundary
// moves; the blank or CR a fold or a cut line end stands for goes once the
// head was cut.
std::string_view KeptPart(CHttpFieldManager& fields, const LineParseState& line, int32_t id, std::string_view piece) {
    if (piece.empty()) return piece;
    const auto* at = reinterpret_cast<const uint8_t*>(piece.data());
    const uint64_t bound = kMaxHeadBytes + (IsFramingId(id) ? kFramingAllowance : 0);
    if (at < line.chunkBegin || at >= line.chunkEnd)
        return fields.IsHeadCut() && !IsFramingId(id) ? std::string_view() : piece;
    const uint64_t position = HeadPosition(line, at);
    if (position + piece.size() <= bound) return piece;
    fields.NoteAnomaly(CAUSE_HEAD_TOO_LONG);
    return piece.substr(0, position < bound ? static_cast<size_t>(bound - position) : 0);
}

StreamStatus Hand(CHttpFieldManager& fields, const LineParseState& line, const LineTarget& target,
                  std::string_view piece, bool append, bool complete) {
    piece = KeptPart(fields, line, target.id, piece);
    const auto length = static_cast<uint32_t>(piece.size());
    const int32_t rc = target.id == HTTP_KW_OTHER_HEADER
                           ? fields.SetNamedField(target.name, piece, length, append, complete)
                           : fields.SetField(target.id, piece, length, append, complete);
    if (rc == FIELD_OK) return STREAM_COMPLETE;
    QTRACE(STREAM_HEAD_LINE_REJECTED, TraceI32(target.id), TraceI32(rc));
    return STREAM_ERROR;
}

// A whole header line that ends inside the head bound, with its next byte
// here and no blank, so that no folded line continues it: nothing of what
// KeptPart and EndLine decide applies to it, and it goes to the store at
// once. Nearly every head line is one.
inline bool IsWholeLine(const LineParseState& line, const uint8_t* lf, const uint8_t* end) {
    return end - lf > 1 && !IsBlank(lf[1]) && HeadPosition(line, lf) <= kMaxHeadBytes;
}

inline StreamStatus HandWholeLine(CHttpFieldManager& fields, LineParseState& line, const LineTarget& target,
                                  std::string_view value) {
    const auto length = static_cast<uint32_t>(value.size());
    const int32_t rc = target.id == HTTP_KW_OTHER_HEADER ? fields.SetNamedField(target.name, value, length, false, true)
                                                         : fields.SetField(target.id, value, length, false, true);
    line.lastLineId = target.id;
    line.pendingId = HTTP_KW_NONE;
    line.savedText.clear();
    if (rc == FIELD_OK) return STREAM_COMPLETE;
    QTRACE(STREAM_HEAD_LINE_REJECTED, TraceI32(target.id), TraceI32(rc));
    return STREAM_ERROR;
}

// Blanks between a name and its colon are dropped, as a proxy drops them
// before it forwards the line, so that "Content-Length : 5" is the length the
// peer acts on. The view stays within name.
LineTarget NamedLine(std::string_view name) {
    size_t kept = name.size();
    while (kept > 0 && IsBlank(static_cast<uint8_t>(name[kept - 1]))) --kept;
    if (kept == name.size()) return {HTTP_KW_OTHER_HEADER, name};
    name = name.substr(0, kept);
    QTRACE(STREAM_BLANK_BEFORE_COLON, TraceU32(static_cast<uint32_t>(kept)));
    const std::string keyword = std::string(name) + ':';
    const KeywordNode* resume = nullptr;
    size_t consumed = 0;
    int32_t id = HTTP_KW_NONE;
    if (GetHeaderKeywordMatcher().Match(nullptr, &resume, reinterpret_cast<const uint8_t*>(keyword.data()),
                                        keyword.size(), &consumed, &id) == KEYWORD_MATCHED &&
        consumed == keyword.size() && IsHeaderNameId(id)) {
        return {id, {}};
    }
    return {HTTP_KW_OTHER_HEADER, name};
}

void DropLineWithoutColon(CHttpFieldManager& fields) {
    QTRACE(STREAM_HEAD_BAD_LINE);
    fields.NoteAnomaly(CAUSE_LINE_WITHOUT_COLON);
}

// Text kept for a line that a later chunk finishes: no more than a head
// keeps, whatever the line's length.
void AppendWithin(std::string& text, std::string_view piece) {
    const size_t room = kMaxHeadBytes > text.size() ? kMaxHeadBytes - text.size() : 0;
    text.append(piece.substr(0, room));
}

// The line now waits for the next chunk: what names it must outlive this one.
void KeepPending(LineParseState& line, const LineTarget& target) {
    line.pendingId = target.id;
    if (target.id == HTTP_KW_OTHER_HEADER && target.name.data() != line.savedText.data()) {
        line.savedText.assign(target.name);
    }
}

// The line reached its LF at lf, piece being its last bytes before the LF
// (without a CR), handed with append when earlier pieces of it went before. A
// header line is finished only when the byte after the LF is no blank: a
// blank begins a folded line, which continues the value after one blank; at
// the chunk's end the next chunk decides. pos is where parsing goes on.
// Returns STREAM_COMPLETE (line finished), STREAM_NEED_MORE (chunk used up,
// line pending) or STREAM_ERROR.
StreamStatus EndLine(CHttpFieldManager& fields, LineParseState& line, LineTarget target, std::string_view piece,
                     bool append, const uint8_t* lf, const uint8_t* end, const uint8_t** pos) {
    for (;;) {
        const uint8_t* next = lf + 1;
        if (!IsFoldable(target.id) || (next < end && !IsBlank(*next))) {
            const StreamStatus rc = Hand(fields, line, target, piece, append, true);
            line.lastLineId = target.id;
            line.pendingId = HTTP_KW_NONE;
            // The name a fold kept belongs to this line alone: a keyword cut
            // by the chunk's end must not begin with it.
            line.savedText.clear();
            *pos = next;
            return rc;
        }
        if (const StreamStatus rc = Hand(fields, line, target, piece, append, false); rc != STREAM_COMPLETE) {
            *pos = next;
            return rc;
        }
        KeepPending(line, target);
        target.name = line.savedText;
        if (next == end) {
            line.foldPending = true;
            *pos = end;
            return STREAM_NEED_MORE;
        }
        QTRACE(STREAM_FOLDED_LINE, TraceI32(target.id));
        // Peers that do not unfold read another framing.
        if (IsFramingId(target.id)) fields.NoteAnomaly(CAUSE_AMBIGUOUS_FRAMING);
        if (const StreamStatus rc = Hand(fields, line, target, " ", true, false); rc != STREAM_COMPLETE) return rc;
        const uint8_t* p = next;
        while (p < end && IsBlank(*p)) ++p;
        if (p == end) {
            line.skipBlanks = true;
            *pos = end;
            return STREAM_NEED_MORE;
        }
        uint32_t length = 0;
        if (FindLineEnd(p, Distance(p, end), &lf, &length) != LINE_END_FOUND) {
            const uint32_t rest = HoldBackCr(p, Distance(p, end), line);
            *pos = end;
            const StreamStatus rc = Hand(fields, line, target, Bytes(p, rest), true, false);
            return rc == STREAM_COMPLETE ? STREAM_NEED_MORE : rc;
        }
        piece = Bytes(p, length);
        append = true;
    }
}

}  // namespace

LineKeywordResult MatchLineKeyword(const KeywordMatcher& matcher, const uint8_t* data, uint32_t count,
                                   LineParseState& state, int32_t* id, uint32_t* matched) {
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

StreamStatus ContinuePendingLine(const uint8_t** position, uint32_t count, CHttpFieldManager* fieldManager,
                                 LineParseState* state) {
    if (position == nullptr || *position == nullptr || fieldManager == nullptr || state == nullptr) {
        return STREAM_INVALID;
    }
    if (count == 0) return STREAM_NEED_MORE;
    const uint8_t* p = *position;
    const uint8_t* const end = p + count;
    const uint8_t* lineEnd = nullptr;
    uint32_t lineLength = 0;

    if (state->skipLine) {
        const auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', count));
        *position = lf != nullptr ? lf + 1 : end;
        if (lf == nullptr) return STREAM_NEED_MORE;
        state->skipLine = false;
        return STREAM_COMPLETE;
    }

    bool append = true;
    if (state->nameWithoutColon) {
        // The colon must stand on the name's own line.
        const bool found = FindLineEnd(p, count, &lineEnd, &lineLength) == LINE_END_FOUND;
        const uint8_t* lineStop = found ? lineEnd : end;
        const auto* colon = static_cast<const uint8_t*>(std::memchr(p, ':', Distance(p, lineStop)));
        if (colon == nullptr) {
            if (!found) {
                AppendWithin(state->savedText, Bytes(p, count));
                *position = end;
                return STREAM_NEED_MORE;
            }
            state->savedText.append(reinterpret_cast<const char*>(p), lineLength);
            TrimSpaceCr(state->savedText);
            // Servers skip a line without a colon; so does the head.
            if (!state->savedText.empty()) DropLineWithoutColon(*fieldManager);
            *position = lineEnd + 1;
            state->pendingId = HTTP_KW_NONE;
            return STREAM_COMPLETE;
        }
        state->savedText.append(reinterpret_cast<const char*>(p), Distance(p, colon));
        state->nameWithoutColon = false;
        const LineTarget target = NamedLine(state->savedText);
        state->pendingId = target.id;
        p = colon + 1;
        *position = p;
        if (target.id == HTTP_KW_OTHER_HEADER) {
            state->savedText.resize(target.name.size());
        } else {
            // A listed field's value starts afresh.
            state->savedText.clear();
            if (const StreamStatus rc = Hand(*fieldManager, *state, {target.id, {}}, {}, false, false);
                rc != STREAM_COMPLETE) {
                return rc;
            }
        }
    }

    LineTarget target{state->pendingId, state->savedText};
    if (state->foldPending) {
        state->foldPending = false;
        if (!IsBlank(*p)) {
            const StreamStatus rc = Hand(*fieldManager, *state, target, {}, true, true);
            state->lastLineId = target.id;
            state->pendingId = HTTP_KW_NONE;
            return rc;
        }
        QTRACE(STREAM_FOLDED_LINE, TraceI32(target.id));
        if (IsFramingId(target.id)) fieldManager->NoteAnomaly(CAUSE_AMBIGUOUS_FRAMING);
        if (const StreamStatus rc = Hand(*fieldManager, *state, target, " ", true, false); rc != STREAM_COMPLETE)
            return rc;
        state->skipBlanks = true;
    }
    if (state->skipBlanks) {
        while (p < end && IsBlank(*p)) ++p;
        *position = p;
        if (p == end) return STREAM_NEED_MORE;
        state->skipBlanks = false;
    }
    if (p == end) return STREAM_NEED_MORE;

    const bool found = FindLineEnd(p, Distance(p, end), &lineEnd, &lineLength) == LINE_END_FOUND;
    // A CR held back from the last chunk belongs to the value unless this
    // chunk starts with the LF of its line end.
    if (state->heldCr && !(found && lineEnd == p)) {
        if (const StreamStatus rc = Hand(*fieldManager, *state, target, "\r", append, false); rc != STREAM_COMPLETE)
            return rc;
        append = true;
    }
    state->heldCr = false;
    if (!found) {
        const uint32_t rest = HoldBackCr(p, Distance(p, end), *state);
        *position = end;
        const StreamStatus rc = Hand(*fieldManager, *state, target, Bytes(p, rest), append, false);
        return rc == STREAM_COMPLETE ? STREAM_NEED_MORE : rc;
    }
    return EndLine(*fieldManager, *state, target, Bytes(p, lineLength), append, lineEnd, end, position);
}

namespace {

// A start line that is no method keyword line: a request line read by its
// shape (STREAM_COMPLETE), the HTTP/2 preface (STREAM_LIMIT: the inspection
// stops), or no start line at all (STREAM_BAD_LINE). text is the whole line
// without its line end.
StreamStatus ReadShapedStartLine(CHttpFieldManager& fields, LineParseState& line, std::string_view text) {
    if (text.size() > kMaxHeadBytes) {
        text = text.substr(0, kMaxHeadBytes);
        fields.NoteAnomaly(CAUSE_HEAD_TOO_LONG);
    }
    RequestLineShape shape;
    if (fields.GetKind() == HTTP_MESSAGE_REQUEST && ReadRequestLineShape(text, &shape)) {
        // The HTTP/2 preface: what follows is no HTTP/1 message.
        if (shape.method == "PRI" && shape.target == "*" && shape.version == "2.0") return STREAM_LIMIT;
        // A line cut at the bound lost its version, not its kind.
        if (shape.http09 && fields.IsHeadCut()) shape.http09 = false;
        static_cast<CHttpRequestFieldManager&>(fields).SetStartLine(text, shape, ListedMethodId(shape.method));
        line.lastLineId = LineParseState::kShapedStartLine;
        return STREAM_COMPLETE;
    }
    QTRACE(STREAM_HEAD_BAD_LINE);
    return STREAM_BAD_LINE;
}

// Consumes the rest of a line whose bytes are read, not kept.
void DropLine(const uint8_t** pos, const uint8_t* end, LineParseState& line) {
    const auto* lf = static_cast<const uint8_t*>(std::memchr(*pos, '\n', Distance(*pos, end)));
    line.skipLine = lf == nullptr;
    *pos = lf != nullptr ? lf + 1 : end;
}

}  // namespace

StreamStatus ReadHead(ChunkCursor* cursor, uint32_t maxHeaderLines) {
    if (cursor == nullptr || cursor->data == nullptr || cursor->length == 0 || cursor->fieldManager == nullptr ||
        cursor->lineState == nullptr) {
        return STREAM_INVALID;
    }
    CHttpFieldManager& fields = *cursor->fieldManager;
    LineParseState& line = *cursor->lineState;

    const uint8_t* const begin = cursor->data;
    const uint8_t* const end = begin + cursor->length;
    const uint8_t* pos = begin;
    line.chunkBegin = begin;
    line.chunkEnd = end;
    line.headBase = fields.GetHeadBytes();
    const bool request = fields.GetKind() == HTTP_MESSAGE_REQUEST;

    // Leaves the cursor behind the bytes taken: the body, or the next
    // message after a bad start line, begins there.
    auto finish = [&](StreamStatus rc) {
        fields.AddHeadBytes(Distance(begin, pos));
        cursor->data = pos;
        cursor->length = Distance(pos, end);
        return rc;
    };
    auto completeHead = [&] {
        // The record keeps what the host's bound lets it keep; the head is
        // read to its end all the same.
        if (fields.GetHeaderLineCount() > maxHeaderLines) fields.NoteAnomaly(CAUSE_TOO_MANY_HEADER_LINES);
        QTRACE_IF(fields.IsHeadCut() || fields.HasAnomaly(CAUSE_TOO_MANY_HEADER_LINES), STREAM_HEAD_LIMIT,
                  TraceU32(fields.GetHeadBytes() + Distance(begin, pos)), TraceU32(fields.GetHeaderLineCount()),
                  TraceU32(std::min(fields.GetHeaderLineCount(), maxHeaderLines)));
        fields.SetHeadComplete();
        const StreamStatus rc = finish(STREAM_COMPLETE);
        QTRACE(STREAM_HEAD_COMPLETE, TraceU32(fields.GetHeadBytes()), TraceU32(fields.GetHeaderLineCount()),
               TraceI32(fields.GetBodyFraming()));
        return rc;
    };

    if (line.startLine) {
        const auto* lf = static_cast<const uint8_t*>(std::memchr(pos, '\n', cursor->length));
        AppendWithin(line.savedText, Bytes(pos, lf != nullptr ? Distance(pos, lf) : cursor->length));
        pos = lf != nullptr ? lf + 1 : end;
        if (lf == nullptr) return finish(STREAM_NEED_MORE);
        if (!line.savedText.empty() && line.savedText.back() == '\r') line.savedText.pop_back();
        line.startLine = false;
        const std::string text = std::move(line.savedText);
        line.savedText.clear();
        const StreamStatus read = ReadShapedStartLine(fields, line, text);
        if (read != STREAM_COMPLETE) return finish(read);
        if (fields.IsHttp09()) return completeHead();
    } else if (line.skipLine || (line.pendingId != HTTP_KW_NONE && line.pendingId != HTTP_KW_PARTIAL)) {
        const bool startLine = line.lastLineId == HTTP_KW_NONE;
        const StreamStatus rc = ContinuePendingLine(&pos, cursor->length, &fields, &line);
        // A start line the store refuses (a status line without a code) is
        // none: its message ends there, as a bad line.
        if (rc == STREAM_ERROR && startLine) return finish(STREAM_BAD_LINE);
        if (rc != STREAM_COMPLETE) {
            fields.AddHeadBytes(cursor->length);
            return rc;
        }
        if (fields.IsHttp09()) return completeHead();
    }
    if (line.pendingId != HTTP_KW_PARTIAL) line.Reset();

    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    const uint8_t* lineEnd = nullptr;
    uint32_t lineLength = 0;
    StreamStatus rc = STREAM_COMPLETE;
    while (pos < end && rc == STREAM_COMPLETE) {
        const bool atStart = line.lastLineId == HTTP_KW_NONE;
        // A blank-led line after a header was taken as a fold at that
        // header's end; after the start line it is consumed unread.
        if (!atStart && IsBlank(*pos) && line.pendingId != HTTP_KW_PARTIAL) {
            QTRACE(STREAM_BLANK_LINE_SKIPPED);
            DropLine(&pos, end, line);
            continue;
        }
        int32_t id = HTTP_KW_NONE;
        uint32_t matched = 0;
        const LineKeywordResult keyword = MatchLineKeyword(matcher, pos, Distance(pos, end), line, &id, &matched);
        if (!atStart && line.pendingId != HTTP_KW_PARTIAL) {
            if (keyword == LINE_KEYWORD_MATCHED && IsHeaderNameId(id)) {
                const uint8_t* value = pos + matched;
                if (FindLineEnd(value, Distance(value, end), &lineEnd, &lineLength) == LINE_END_FOUND &&
                    IsWholeLine(line, lineEnd, end)) {
                    pos = lineEnd + 1;
                    rc = HandWholeLine(fields, line, {id, {}}, Bytes(value, lineLength));
                    if (rc == STREAM_COMPLETE && fields.IsHttp09()) return completeHead();
                    continue;
                }
            } else if (keyword == LINE_KEYWORD_NONE &&
                       FindLineEnd(pos, Distance(pos, end), &lineEnd, &lineLength) == LINE_END_FOUND &&
                       IsWholeLine(line, lineEnd, end)) {
                // An unlisted header; a blank before its colon takes the long way.
                const auto* colon = static_cast<const uint8_t*>(std::memchr(pos, ':', Distance(pos, lineEnd)));
                if (colon != nullptr && (colon == pos || !IsBlank(colon[-1]))) {
                    const uint8_t* value = colon + 1;
                    const std::string_view name = Bytes(pos, Distance(pos, colon));
                    const uint32_t valueLength = lineLength - Distance(pos, value);
                    pos = lineEnd + 1;
                    rc = HandWholeLine(fields, line, {HTTP_KW_OTHER_HEADER, name}, Bytes(value, valueLength));
                    continue;
                }
            }
        }
        // A keyword cut by the last chunk left its bytes there: they begin
        // the name when it turns out to be no keyword.
        std::string prefix;
        if (line.pendingId == HTTP_KW_PARTIAL && keyword != LINE_KEYWORD_CUT) {
            line.pendingId = HTTP_KW_NONE;
            prefix.swap(line.savedText);
        }

        if (atStart && keyword != LINE_KEYWORD_CUT &&
            !(keyword == LINE_KEYWORD_MATCHED && (request ? IsMethodId(id) : id == HTTP_KW_VERSION))) {
            // No keyword opens the start line: it is read whole, by its shape.
            if (FindLineEnd(pos, Distance(pos, end), &lineEnd, &lineLength) != LINE_END_FOUND) {
                line.startLine = true;
                line.savedText = std::move(prefix);
                AppendWithin(line.savedText, Bytes(pos, Distance(pos, end)));
                pos = end;
                return finish(STREAM_NEED_MORE);
            }
            const std::string_view here = Bytes(pos, lineLength);
            pos = lineEnd + 1;
            const StreamStatus read = ReadShapedStartLine(fields, line, prefix.empty() ? here : (prefix += here));
            if (read != STREAM_COMPLETE) return finish(read);
            if (fields.IsHttp09()) return completeHead();
            continue;
        }
        if (!atStart && keyword == LINE_KEYWORD_MATCHED && (IsMethodId(id) || id == HTTP_KW_VERSION)) {
            // A message has one start line: another one is no header.
            QTRACE(STREAM_HEAD_LINE_REJECTED, TraceI32(id), TraceI32(FIELD_REJECTED));
            fields.NoteAnomaly(CAUSE_BAD_LINE);
            DropLine(&pos, end, line);
            continue;
        }
        if (!atStart && keyword != LINE_KEYWORD_CUT && id != HTTP_KW_CRLF && id != HTTP_KW_LF &&
            HeadPosition(line, pos) >= kMaxHeadBytes + prefix.size()) {
            // Past the bound a line is read for the framing only, and only
            // once: a second framing line there could say otherwise.
            const bool framing = keyword == LINE_KEYWORD_MATCHED && IsFramingId(id);
            std::string_view present;
            if (!framing || fields.FindField(id, &present)) {
                if (framing) fields.NoteAnomaly(CAUSE_AMBIGUOUS_FRAMING);
                fields.NoteAnomaly(CAUSE_HEAD_TOO_LONG);
                DropLine(&pos, end, line);
                continue;
            }
        }

        if (keyword == LINE_KEYWORD_MATCHED) {
            pos += matched;
            if (id == HTTP_KW_CRLF || id == HTTP_KW_LF) return completeHead();
            if (FindLineEnd(pos, Distance(pos, end), &lineEnd, &lineLength) == LINE_END_FOUND) {
                rc = EndLine(fields, line, {id, {}}, Bytes(pos, lineLength), false, lineEnd, end, &pos);
                if (rc == STREAM_ERROR && atStart) return finish(STREAM_BAD_LINE);
                if (rc == STREAM_COMPLETE && fields.IsHttp09()) return completeHead();
            } else {
                line.pendingId = id;
                const uint32_t rest = HoldBackCr(pos, Distance(pos, end), line);
                rc = Hand(fields, line, {id, {}}, Bytes(pos, rest), false, false);
                pos = end;
            }
        } else if (keyword == LINE_KEYWORD_NONE) {
            // A header whose name is not listed, or some other line; its colon
            // stands on its own line.
            const bool found = FindLineEnd(pos, Distance(pos, end), &lineEnd, &lineLength) == LINE_END_FOUND;
            const uint8_t* lineStop = found ? lineEnd : end;
            const auto* colon = static_cast<const uint8_t*>(std::memchr(pos, ':', Distance(pos, lineStop)));
            if (colon == nullptr && found) {
                prefix.append(Bytes(pos, lineLength));
                std::string_view text = prefix;
                TrimView(text, true);
                // Servers skip a line without a colon; so does the head.
                if (!text.empty()) DropLineWithoutColon(fields);
                pos = lineEnd + 1;
            } else if (colon == nullptr) {
                line.nameWithoutColon = true;
                line.savedText = std::move(prefix);
                AppendWithin(line.savedText, Bytes(pos, Distance(pos, end)));
                line.pendingId = HTTP_KW_OTHER_HEADER;
                pos = end;
            } else {
                std::string_view here = Bytes(pos, Distance(pos, colon));
                if (!prefix.empty()) prefix.append(here);
                std::string_view name = prefix.empty() ? here : std::string_view(prefix);
                name = name.substr(0, kMaxHeadBytes);
                const LineTarget target = NamedLine(name);
                const uint8_t* value = colon + 1;
                if (found) {
                    // lineLength leaves out a CR before the LF; the value is the rest of it.
                    const uint32_t valueLength = lineLength - Distance(pos, value);
                    rc = EndLine(fields, line, target, Bytes(value, valueLength), false, lineEnd, end, &pos);
                } else {
                    KeepPending(line, target);
                    const uint32_t rest = HoldBackCr(value, Distance(value, end), line);
                    rc = Hand(fields, line, {target.id, line.savedText}, Bytes(value, rest), false, false);
                    pos = end;
                }
            }
        } else {
            line.pendingId = HTTP_KW_PARTIAL;
            line.savedText.append(std::move(prefix));
            AppendWithin(line.savedText, Bytes(pos, Distance(pos, end)));
            pos = end;
        }
    }
    fields.AddHeadBytes(Distance(begin, pos));
    if (rc != STREAM_COMPLETE && rc != STREAM_NEED_MORE) return rc;
    return STREAM_NEED_MORE;
}
