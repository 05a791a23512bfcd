// SPDX-License-Identifier: MIT
// Connections to replay through the exports for the behaviour digests: the
// benchmarks' generated corpora, those of e2e/CorpusGenerator.h, and a small
// hand-written set of paths that none of those reaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quortest {

// A 64-bit FNV-1a over little-endian words with an xorshift after each word,
// so that differences in the top bits of two words cannot cancel. Portable:
// the same input bytes give the same value on every platform.
class DigestHash {
public:
    void Word(uint64_t value) {
        state_ = (state_ ^ value) * kPrime;
        state_ ^= state_ >> 29;
    }
    void Signed(int64_t value) { Word(static_cast<uint64_t>(value)); }
    // Length first, so that adjacent byte strings cannot trade bytes.
    void Bytes(const void* data, size_t length);
    void Text(std::string_view text) { Bytes(text.data(), text.size()); }
    uint64_t value() const { return state_; }

private:
    static constexpr uint64_t kPrime = 0x100000001b3ULL;
    uint64_t state_ = 0xcbf29ce484222325ULL;
};

std::string Hex64(uint64_t value);

struct DigestChunk {
    int32_t direction;  // as QuorScanData takes it: 1 request stream, any other value the response stream
    uint32_t length;
    size_t offset;  // into DigestCorpus::bytes
};

struct DigestConnection {
    std::vector<DigestChunk> chunks;
};

struct DigestCorpus {
    std::string name;
    std::string bytes;  // every chunk's bytes
    std::vector<DigestConnection> connections;
    uint64_t payloadBytes = 0;
    uint64_t chunkCount = 0;

    const uint8_t* Data(const DigestChunk& chunk) const {
        return reinterpret_cast<const uint8_t*>(bytes.data()) + chunk.offset;
    }
    // Of the connections, their chunks' directions, lengths and bytes: two
    // corpora with the same fingerprint feed the module the same calls.
    uint64_t Fingerprint() const;
};

// The benchmarks' corpora (bench/StreamCorpus.h).
DigestCorpus HeadHeavyCorpus();
DigestCorpus BodyHeavyCorpus();

// Framing, limits and parser paths that the generated corpora never take:
// executable bodies, HEAD, 204/304, unframed and HTTP/1.0 responses, bad and
// oversized heads, long texts, a key with too many transactions, odd chunks.
DigestCorpus EdgeCorpus();

// A path the host can open: under wine a Unix path becomes one on drive Z:.
std::string HostPath(const std::string& path);

}  // namespace quortest
