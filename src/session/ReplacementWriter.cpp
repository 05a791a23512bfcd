// SPDX-License-Identifier: MIT
#include "session/ReplacementWriter.h"

#include <string>

#include "trace/Trace.h"

bool ReplacementWriter::CanWrite(size_t bytes) const {
    if (output_ != nullptr) return true;
    QTRACE(SESSION_NO_OUTPUT, TraceU32(static_cast<uint32_t>(bytes)));
    return false;
}

void ReplacementWriter::Write(uint32_t hostDirection, const uint8_t* data, size_t length, uint32_t more,
                              uint32_t kind) const {
    const int32_t rc = output_(context_, hostDirection, data, static_cast<uint32_t>(length), more, kind);
    QTRACE_IF(rc != 0, SESSION_OUTPUT_FAILED, TraceI32(rc));
}

void ReplacementWriter::WriteHead(const std::vector<ScanItem*>& items, uint32_t hostDirection) const {
    std::string text;
    for (const ScanItem* item : items) {
        if (item->kind == SCAN_ITEM_BODY || item->storage != SCAN_STORAGE_MEMORY) continue;
        if (item->data != nullptr) text.append(static_cast<const char*>(item->data), item->length);
        text.append("\r\n");
    }
    text.append("\r\n");
    QTRACE(SESSION_WRITE_HEAD, TraceU32(hostDirection), TraceU32(static_cast<uint32_t>(text.size())));
    if (!CanWrite(text.size())) return;
    Write(hostDirection, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, QUOR_OUTPUT_HEAD);
}

void ReplacementWriter::WriteMessage(const std::vector<ScanItem*>& items) const {
    std::string text;
    bool bodySeen = false;
    for (const ScanItem* item : items) {
        if (item->kind == SCAN_ITEM_BODY) {
            text.append("\r\n");
            bodySeen = true;
        }
        if (item->storage == SCAN_STORAGE_MEMORY && item->data != nullptr) {
            text.append(static_cast<const char*>(item->data), item->length);
        }
    }
    if (!bodySeen) text.append("\r\n");
    if (!CanWrite(text.size())) return;

    // A message always goes to the client. The last piece carries kMaxPiece
    // bytes whenever the text is longer.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t total = text.size();
    size_t position = 0;
    uint32_t pieces = 1;
    while (total - position > kMaxPiece) {
        const size_t remaining = total - position;
        const size_t piece = remaining - kMaxPiece < kMaxPiece ? remaining - kMaxPiece : kMaxPiece;
        Write(QUOR_DIRECTION_RESPONSE, bytes + position, piece, 1, QUOR_OUTPUT_MESSAGE);
        position += piece;
        ++pieces;
    }
    Write(QUOR_DIRECTION_RESPONSE, bytes + position, total - position, 0, QUOR_OUTPUT_MESSAGE);
    QTRACE(SESSION_WRITE_MESSAGE, TraceU32(static_cast<uint32_t>(total)), TraceU32(pieces));
}
