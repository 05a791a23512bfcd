// SPDX-License-Identifier: MIT
#include "support/Sha1.h"

#if QUORTEST_OPENSSL
#include <openssl/sha.h>
#endif

namespace quortest {

// Turns bytes and numbers into hex text and, where OpenSSL is built in, computes SHA-1 and SHA-256
// digests for comparison. Without OpenSSL the digest functions still link but return nullopt or an
// empty string, so callers have to test for that before comparing.
std::string HexOf(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Builds the text from the lowest digit up, inserting each in front: 0x1F gives "f", then "1f".
// The loop body runs once even for zero, which gives "0".
std::string HexNumber(uint64_t value, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return text;
}

std::optional<Sha1Bytes> ReferenceSha1(std::string_view bytes) {
#if QUORTEST_OPENSSL
    Sha1Bytes digest{};
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
#else
    (void)bytes;
    return std::nullopt;
#endif
}

std::string Sha1Hex(std::string_view bytes) {
    // ReferenceSha1 alone decides whether a digest exists; its nullopt becomes the empty string
    // here.
    const std::optional<Sha1Bytes> digest = ReferenceSha1(bytes);
    return digest ? HexOf(*digest) : std::string();
}

std::string Sha256Hex(std::string_view bytes) {
#if QUORTEST_OPENSSL
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return HexOf(digest, sizeof digest);
#else
    (void)bytes;
    return {};
#endif
}

}  // namespace quortest
