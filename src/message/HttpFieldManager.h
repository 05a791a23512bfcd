// SPDX-License-Identifier: MIT
// Everything learned about one HTTP message: version, header fields, framing,
// the collected body and the flags that follow it through head and body.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "message/BodyBuffer.h"
#include "message/FieldResult.h"
#include "message/FieldText.h"
#include "message/FramingReading.h"
#include "message/HttpKeywordTable.h"
#include "message/InlineVector.h"
#include "message/NamedFieldTable.h"
#include "message/StreamCause.h"
#include "trace/Trace.h"

enum HttpMessageKind : int32_t {
    HTTP_MESSAGE_NONE = 0,
    HTTP_MESSAGE_REQUEST = 1,
    HTTP_MESSAGE_RESPONSE = 2,
};

enum HttpBodyFraming : int32_t {
    BODY_FRAMING_NONE = 0,
    BODY_FRAMING_CONTENT_LENGTH = 1,
    BODY_FRAMING_CHUNKED = 2,
};

// Never used on its own and never destroyed through a base pointer: the
// transaction holds the concrete request and response stores.
class CHttpFieldManager {
public:
    // Head lines arrive whole (append false, complete true) or in pieces: a
    // first call with append false and complete false, then appends, the last
    // with complete true. Only the completing call trims and interprets.
    virtual FieldResult SetField(int32_t id, std::string_view value, uint32_t length, bool append, bool complete);
    virtual FieldResult SetNamedField(std::string_view name, std::string_view value, uint32_t length, bool append,
                                      bool complete);
    virtual uint32_t GetContentLength();

    FieldResult GetField(int32_t id, std::string& out) const;
    // The stored value of a listed field; false when it has none. The view
    // lasts until the next SetField.
    bool FindField(int32_t id, std::string_view* value) const;
    // Copies of the stored fields, in identifier and name order (diagnostics, tests).
    std::map<int32_t, std::string> ListedFields() const;
    // Unlisted headers' values: nothing on the scan path reads them, so they
    // are kept only once KeepNamedFields asked for them (diagnostics, tests).
    // Their lines are read, bounded and cut all the same.
    std::map<std::string, std::string> NamedFields() const { return namedFields_.Snapshot(); }
    void KeepNamedFields() { keepNamedFields_ = true; }
    HttpMessageKind GetKind() const { return kind_; }

    void SetVersion(uint32_t major, uint32_t minor);
    void GetVersion(uint32_t& major, uint32_t& minor) const {
        major = versionMajor_;
        minor = versionMinor_;
    }
    // Digit, point, digit at the start of text; versions above 1.1 become 1.1.
    FieldResult ParseVersion(std::string_view text);

    // The last of the Transfer-Encoding codings is chunked.
    bool IsChunked() const;

    void SetHeadComplete() { headComplete_ = true; }
    bool IsHeadComplete() const { return headComplete_; }
    void SetBodyComplete() { bodyComplete_ = true; }
    bool IsBodyComplete() const { return bodyComplete_; }

    // size null means the content length.
    FieldResult AllocateBody(const uint32_t* size);
    FieldResult ReserveBody(const uint32_t* needed);
    FieldResult AppendBody(const uint8_t* data, uint32_t count);
    // The body collected in a block of the host's: see BodyBuffer::ReserveIn
    // and TakeHostBlock.
    FieldResult ReserveBodyIn(const BodyMemory& memory, uint32_t size) { return body_.ReserveIn(memory, size); }
    uint8_t* TakeHostBody() { return body_.TakeHostBlock(); }
    FieldResult GrowBodyTo(uint32_t capacity) { return body_.GrowTo(capacity); }
    bool IsBodyInHostMemory() const { return body_.InHostMemory(); }
    void ObserveBody(const uint8_t* data, uint32_t count) { body_.Observe(data, count); }
    // Body bytes taken, kept or not, and the first two of them.
    uint64_t GetBodyTaken() const { return body_.Taken(); }
    const uint8_t* FirstBodyBytes() const { return body_.FirstBytes(); }
    const uint8_t* GetBodyData() const { return body_.Data(); }
    uint32_t GetBodyLength() const { return body_.Length(); }
    uint32_t GetBodyCapacity() const { return body_.Capacity(); }

    void GetHeaderLines(std::vector<std::string>& out) const;
    std::vector<std::string> HeaderLines() const;
    uint32_t GetHeaderLineCount() const { return static_cast<uint32_t>(headerLines_.size()); }
    // Line i of the header line list, 0 <= i < GetHeaderLineCount(); the view
    // lasts until the next change of the store.
    std::string_view HeaderLine(uint32_t i) const { return SpanText(text_, headerLines_[i]); }
    HttpBodyFraming GetBodyFraming() const { return framing_; }
    const FramingReading& Framing() const { return framingReading_; }

    // What the stream met in this message that a host may want named.
    void NoteAnomaly(StreamCause cause) { anomalies_ |= uint32_t{1} << cause; }
    bool HasAnomaly(StreamCause cause) const { return (anomalies_ & (uint32_t{1} << cause)) != 0; }
    // The anomalies noted since the last call, as bits 1 << StreamCause.
    uint32_t TakeNewAnomalies() {
        const uint32_t fresh = anomalies_ & ~reportedAnomalies_;
        reportedAnomalies_ = anomalies_;
        return fresh;
    }
    // Text of the head, or bytes of the body, were left out at a bound: the
    // message was read to its end all the same.
    bool IsHeadCut() const { return HasAnomaly(CAUSE_HEAD_TOO_LONG); }
    bool IsBodyCut() const { return HasAnomaly(CAUSE_BODY_OVER_LIMIT); }
    // A request line without a version: the message is that line alone, and
    // so is the answer, a body without a head that runs to the close.
    void SetHttp09() { http09_ = true; }
    bool IsHttp09() const { return http09_; }

    ContentKind SniffContentKind(const uint8_t* data, uint32_t count);
    bool IsContentKindSniffed() const { return body_.IsSniffed(); }

    // Bytes of head text taken so far, against the bound on one message head.
    uint32_t GetHeadBytes() const { return headBytes_; }
    void AddHeadBytes(uint32_t count) {
        headBytes_ = count > 0xFFFFFFFFu - headBytes_ ? 0xFFFFFFFFu : headBytes_ + count;
    }

protected:
    CHttpFieldManager() = default;
    ~CHttpFieldManager() = default;
    CHttpFieldManager(const CHttpFieldManager&) = delete;
    CHttpFieldManager& operator=(const CHttpFieldManager&) = delete;

    // The value of the keyword line that the last completing SetField call
    // finished, however many pieces it came in, with spaces trimmed; and the
    // keyword with the whole line, as stored. Spans of text_.
    FieldSpan CompletedLineTrimmed() const { return TrimmedSpan(text_, completedValue_, false); }
    FieldSpan CompletedKeywordLine() const { return completedLine_; }
    std::string_view Text(FieldSpan span) const { return SpanText(text_, span); }
    // Stores a copy of text followed by a NUL, for the texts handed on as C strings.
    FieldSpan StoreCString(std::string_view text);
    // The framing that the Transfer-Encoding and Content-Length seen so far
    // give: chunked wins over a length; a reading peers could take otherwise
    // is named.
    void UpdateFraming();
    FramingReading framingReading_;

    HttpMessageKind kind_ = HTTP_MESSAGE_NONE;
    uint32_t versionMajor_ = 0;
    uint32_t versionMinor_ = 0;
    // Every byte the store keeps of a head (listed values, keyword lines,
    // unlisted names and values) is in this one buffer, addressed by spans: a
    // whole keyword line is copied once, and its value is a span inside it.
    TextBuffer text_;
    // Listed values by identifier; the mask says which identifiers have one,
    // and a slot is read only then, so the slots start uninitialised.
    static constexpr int32_t kFieldSlots = HTTP_KW_LF + 1;
    std::array<FieldSpan, kFieldSlots> fieldSpans_;
    uint64_t presentFields_ = 0;
    std::string_view FieldValue(int32_t id) const { return SpanText(text_, fieldSpans_[id]); }
    NamedFieldTable namedFields_{text_};
    uint32_t contentLength_ = 0;
    bool headComplete_ = false;
    bool bodyComplete_ = false;
    BodyBuffer body_;
    // The header line list, keyword and line, in arrival order.
    static constexpr size_t kTypicalHeaderLines = 24;
    InlineVector<FieldSpan, kTypicalHeaderLines> headerLines_;
    FieldSpan completedLine_{};
    FieldSpan completedValue_{};
    HttpBodyFraming framing_ = BODY_FRAMING_NONE;
    // The pieces so far of a listed line cut by chunk ends.
    std::string pendingLine_;
    uint32_t headBytes_ = 0;
    uint32_t anomalies_ = 0;
    uint32_t reportedAnomalies_ = 0;
    bool http09_ = false;
    bool keepNamedFields_ = false;

    // The work of SetField, inline so that the overrides run it without a
    // call: a whole keyword line, nearly every line of a head, is stored here
    // and everything else in StoreFieldPiece.
    [[gnu::always_inline]] FieldResult StoreField(int32_t id, std::string_view value, uint32_t length, bool append,
                                                  bool complete) {
        if (!complete || append || !KeepsLine(id)) return StoreFieldPiece(id, value, length, append, complete);
        QTRACE(FIELD_SET, TraceI32(id), TraceU32(length), TraceU32(append), TraceU32(complete));
        // A whole line is copied once; its value is the trimmed part of the copy.
        StoreCompletedLine(id, value.substr(0, length));
        fieldSpans_[id] = TrimmedSpan(text_, completedValue_, true);
        presentFields_ |= uint64_t{1} << id;
        if (IsHeaderNameId(id)) headerLines_.push_back(completedLine_);
        return FIELD_OK;
    }

private:
    // The lines kept whole with their keyword: request and status lines, and
    // the listed header lines.
    static constexpr bool KeepsLine(int32_t id) {
        return IsMethodId(id) || id == HTTP_KW_VERSION || IsHeaderNameId(id);
    }
    FieldResult StoreFieldPiece(int32_t id, std::string_view value, uint32_t length, bool append, bool complete);
    // Appends keyword + line as the completed keyword line.
    void StoreCompletedLine(int32_t id, std::string_view line) {
        const std::string_view keyword = KeywordView(id);
        const size_t at = text_.size();
        text_.Append(keyword, line);
        completedLine_ = MakeSpan(at, keyword.size() + line.size());
        completedValue_ = MakeSpan(at + keyword.size(), line.size());
    }
};
