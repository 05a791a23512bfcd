// SPDX-License-Identifier: MIT
// Writes into the connection in the host's place, through the output callback
// the host gave the session: a head made again from the record's items, or a
// whole message made of them.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class ReplacementWriter {
public:
    // A message goes out in pieces of at most this many bytes.
    static constexpr uint32_t kMaxPiece = 31576;

    // A null output writes nothing, ever.
    void Bind(SessionOutputCallback output, void* context) {
        output_ = output;
        context_ = context;
    }
    const void* Context() const { return context_; }

    // The head items, each line ended, then the empty line, in hostDirection.
    void WriteHead(const std::vector<ScanItem*>& items, uint32_t hostDirection) const;
    // Every item as the response to the client: the head lines, the empty
    // line, then the body.
    void WriteMessage(const std::vector<ScanItem*>& items) const;

private:
    // The one way out to the host's output callback; CanWrite first.
    bool CanWrite(size_t bytes) const;
    void Write(uint32_t hostDirection, const uint8_t* data, size_t length, uint32_t more, uint32_t kind) const;

    SessionOutputCallback output_ = nullptr;
    void* context_ = nullptr;
};
