#include "support/Sha1.h"

#include <memory>

#include "support/ModuleLoader.h"

namespace quortest {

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
    using Sha1Fn = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);
    // Looked up once: the fuzz targets ask for every input.
    static const Sha1Fn sha1 = []() -> Sha1Fn {
#ifndef _WIN32
        for (const char* name : {"libcrypto.so.3", "libcrypto.so"}) {
            static std::unique_ptr<LoadedModule> crypto;
            crypto = std::make_unique<LoadedModule>(name);
            if (void* symbol = crypto->Symbol("SHA1"); symbol != nullptr)
                return reinterpret_cast<Sha1Fn>(reinterpret_cast<void (*)()>(symbol));
        }
#endif
        return nullptr;
    }();
    if (sha1 == nullptr) return std::nullopt;
    Sha1Bytes digest{};
    sha1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::string Sha1Hex(std::string_view bytes) {
    const std::optional<Sha1Bytes> digest = ReferenceSha1(bytes);
    return digest ? HexOf(*digest) : std::string();
}

}  // namespace quortest
