// SPDX-License-Identifier: MIT
// Digests and numbers as tests show and check them: hex text, and a SHA-1
// computed apart from the module's own, to check the module's against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quortest {

using Sha1Bytes = std::array<uint8_t, 20>;

// Lower-case hex, two digits a byte.
std::string HexOf(const uint8_t* bytes, size_t size);
// A number in hex without leading zeros, as a chunk size line writes it.
std::string HexNumber(uint64_t value, bool upper = false);
inline std::string HexOf(const Sha1Bytes& digest) { return HexOf(digest.data(), digest.size()); }

// OpenSSL's SHA-1, the reference for the module's digests; nullopt where the
// tree has no OpenSSL (the Windows builds).
std::optional<Sha1Bytes> ReferenceSha1(std::string_view bytes);

// The hex of ReferenceSha1; empty where there is no OpenSSL.
std::string Sha1Hex(std::string_view bytes);
// OpenSSL's SHA-256 in hex; empty where there is none.
std::string Sha256Hex(std::string_view bytes);

}  // namespace quortest
