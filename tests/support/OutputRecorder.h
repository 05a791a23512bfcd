// SPDX-License-Identifier: MIT
// A SessionOutputCallback that records what a session writes into its connection.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quortest {

struct OutputCall {
    void* outputContext;
    uint32_t direction;
    std::string bytes;
    uint32_t more;
    uint32_t kind;
};

class OutputRecorder {
public:
    OutputRecorder();
    OutputRecorder(const OutputRecorder&) = delete;
    OutputRecorder& operator=(const OutputRecorder&) = delete;

    // The pair to give QuorCreateCtx.
    SessionOutputCallback Callback() const;
    void* Context();

    // The module reads the byte at offset 12 of the output context (HTTPS marking).
    void SetMarkByte(uint8_t value);
    uint8_t* ContextBytes();
    void SetResult(int32_t result);

    std::vector<OutputCall> Calls() const;
    size_t CallCount() const;
    // Everything written in one direction, pieces joined.
    std::string Written(uint32_t direction) const;
    void Clear();

private:
    static int32_t Record(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length, uint32_t more,
                          uint32_t kind);

    struct ContextBlock {
        alignas(16) uint8_t bytes[64];
        OutputRecorder* owner;
    };

    ContextBlock block_{};
    mutable std::mutex mutex_;
    std::vector<OutputCall> calls_;
    int32_t result_ = 0;
};

}  // namespace quortest
