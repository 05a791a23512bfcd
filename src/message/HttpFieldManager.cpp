// SPDX-License-Identifier: MIT
#include "message/HttpFieldManager.h"

#include "message/CharClass.h"
#include "message/HttpKeywordTable.h"

// Keeps the head of one message as spans into a shared text buffer, with a bit mask telling which
// identifiers have a value. Whole keyword lines are stored by the inline StoreField; pieces of cut
// lines go to StoreFieldPiece, which also gathers them in pendingLine_ until the completing one
// arrives. Lookups go through FindField, which checks the mask before a slot is read. Framing is
// derived from framingReading_ when UpdateFraming is called, so it has to be called again after
// that reading changes. Body calls are handed to body_.
FieldResult CHttpFieldManager::SetField(int32_t id, std::string_view value, uint32_t length, bool append,
                                        bool complete) {
    return StoreField(id, value, length, append, complete);
}

FieldResult CHttpFieldManager::StoreFieldPiece(int32_t id, std::string_view value, uint32_t length, bool append,
                                               bool complete) {
    // Pending-line states are parser bookkeeping, never fields.
    if (id == HTTP_KW_PARTIAL || id == HTTP_KW_OTHER_HEADER) return FIELD_OK;
    QTRACE(FIELD_SET, TraceI32(id), TraceU32(length), TraceU32(append), TraceU32(complete));
    // Identifiers outside the keyword numbering never name a field.
    if (id < 0 || id >= kFieldSlots) return FIELD_OK;
    // One bit per identifier: kFieldSlots must not exceed 64, or this shift is undefined.
    const uint64_t bit = uint64_t{1} << id;
    FieldSpan& span = fieldSpans_[id];
    // A length beyond the end of value just keeps all of it.
    value = value.substr(0, length);
    // Whole keyword lines took the inline path; this is a piece of a cut
    // line, its completing piece, or a line kept without its keyword.
    StoreFieldText(text_, span, (presentFields_ & bit) != 0, value, append, complete);
    if (!complete) {
        if (append) {
            pendingLine_.append(value);
        } else {
            // Assigning drops whatever an earlier line left behind.
            pendingLine_.assign(value);
        }
    } else if (append) {
        pendingLine_.append(value);
        // Pieces " exa" and "mple" are joined untrimmed, so the stored line is the keyword
        // followed by " example".
        if (KeepsLine(id)) StoreCompletedLine(id, pendingLine_);
    }
    presentFields_ |= bit;
    // StoreField handles uncut header lines itself, so a header name completes here only by an
    // append, and completedLine_ was set just above.
    if (complete && IsHeaderNameId(id)) {
        headerLines_.push_back(completedLine_);
    }
    return FIELD_OK;
}

FieldSpan CHttpFieldManager::StoreCString(std::string_view text) {
    const size_t at = text_.size();
    text_.Append(text, std::string_view("", 1));
    // The span leaves out the NUL: "abc" takes four bytes of the buffer but gives a length of 3.
    return MakeSpan(at, text.size());
}

void CHttpFieldManager::GetHeaderLines(std::vector<std::string>& out) const {
    out.clear();
    out.reserve(headerLines_.size());
    for (uint32_t i = 0; i < GetHeaderLineCount(); ++i) out.emplace_back(HeaderLine(i));
}

std::vector<std::string> CHttpFieldManager::HeaderLines() const {
    std::vector<std::string> lines;
    GetHeaderLines(lines);
    return lines;
}

FieldResult CHttpFieldManager::SetNamedField(std::string_view name, std::string_view value, uint32_t length,
                                             bool append, bool complete) {
    QTRACE(FIELD_SET_NAMED, TraceU32(static_cast<uint32_t>(name.size())), TraceU32(length), TraceU32(append),
           TraceU32(complete));
    // The result is FIELD_OK whether or not the value is kept.
    if (keepNamedFields_) namedFields_.Store(name, value.substr(0, length), append, complete);
    return FIELD_OK;
}

uint32_t CHttpFieldManager::GetContentLength() { return contentLength_; }

bool CHttpFieldManager::FindField(int32_t id, std::string_view* value) const {
    // The range test has to come first, since it guards both the shift and the slot. On false,
    // *value is left untouched.
    if (id < 0 || id >= kFieldSlots || (presentFields_ & (uint64_t{1} << id)) == 0) return false;
    *value = FieldValue(id);
    return true;
}

FieldResult CHttpFieldManager::GetField(int32_t id, std::string& out) const {
    std::string_view value;
    if (!FindField(id, &value)) return FIELD_NOT_PRESENT;
    // Copied, so out stays valid when the store changes later.
    out.assign(value);
    return FIELD_OK;
}

std::map<int32_t, std::string> CHttpFieldManager::ListedFields() const {
    std::map<int32_t, std::string> fields;
    for (int32_t id = 0; id < kFieldSlots; ++id) {
        std::string_view value;
        if (FindField(id, &value)) fields.emplace(id, std::string(value));
    }
    return fields;
}

void CHttpFieldManager::SetVersion(uint32_t major, uint32_t minor) {
    // 2.0 becomes 1.1, while 1.0 and 0.9 stay as they are.
    if (major > 1 || (major == 1 && minor > 1)) {
        major = 1;
        minor = 1;
    }
    versionMajor_ = major;
    versionMinor_ = minor;
}

FieldResult CHttpFieldManager::ParseVersion(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Only the first three characters count, so "1.10" reads as 1.1. A rejected text leaves the
    // version unchanged.
    if (text.size() < 3 || !digit(text[0]) || text[1] != '.' || !digit(text[2])) {
        QTRACE(FIELD_VERSION_REJECTED, TraceU32(static_cast<uint32_t>(text.size())));
        return FIELD_REJECTED;
    }
    SetVersion(static_cast<uint32_t>(text[0] - '0'), static_cast<uint32_t>(text[2] - '0'));
    QTRACE(FIELD_VERSION, TraceU32(versionMajor_), TraceU32(versionMinor_));
    return FIELD_OK;
}

bool CHttpFieldManager::IsChunked() const {
    std::string_view codings;
    if (!FindField(HTTP_HDR_TRANSFER_ENCODING, &codings)) return false;
    // A list of codings, in any letter case, with blanks around its commas;
    // what counts is the last one that is not empty.
    auto blank = [](char c) { return IsBlank(static_cast<uint8_t>(c)); };
    std::string_view last;
    // Walks back from the end: for "gzip, chunked, " the first round trims to nothing and the
    // second finds chunked. Each round shortens codings, so the loop ends.
    while (last.empty() && !codings.empty()) {
        const size_t comma = codings.rfind(',');
        last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
        codings = codings.substr(0, comma == std::string_view::npos ? 0 : comma);
        while (!last.empty() && blank(last.front())) last.remove_prefix(1);
        while (!last.empty() && blank(last.back())) last.remove_suffix(1);
    }
    return EqualsFolded(last, "chunked");
}

// Recomputes the framing from scratch, so a later Transfer-Encoding line can turn a length into
// chunked. An anomaly once noted is not withdrawn.
void CHttpFieldManager::UpdateFraming() {
    // Peers that take chunked from anywhere in the codings de-chunk: that
    // reading goes furthest.
    framing_ = framingReading_.Chunked()       ? BODY_FRAMING_CHUNKED
               : framingReading_.contentLength ? BODY_FRAMING_CONTENT_LENGTH
                                               : BODY_FRAMING_NONE;
    if (framingReading_.Ambiguous()) NoteAnomaly(CAUSE_AMBIGUOUS_FRAMING);
}

FieldResult CHttpFieldManager::AllocateBody(const uint32_t* size) {
    // A pointer to 0 asks for zero bytes; only null falls back to the content length.
    return body_.Reserve(size != nullptr ? *size : contentLength_);
}

FieldResult CHttpFieldManager::ReserveBody(const uint32_t* needed) {
    return body_.Reserve(needed != nullptr ? *needed : contentLength_);
}

FieldResult CHttpFieldManager::AppendBody(const uint8_t* data, uint32_t count) { return body_.Append(data, count); }

ContentKind CHttpFieldManager::SniffContentKind(const uint8_t* data, uint32_t count) {
    return body_.Sniff(data, count);
}
