// SPDX-License-Identifier: MIT
// The SHA-1 of one message's body, when the host asks for it: each message
// has its own, so that bodies of the two directions never mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/Sha1Digest.h"

class MessageDigest {
public:
    // The host's wish, read once from the record held when the body's first
    // bytes arrive: a record built later for another message does not turn
    // it on or off.
    enum Wish : uint8_t { kUnknown, kWanted, kNotWanted };
    Wish wish = kUnknown;

    // Feeds body bytes. Without memory for the context the bytes miss the
    // digest, and Finish fails.
    Sha1Result Update(const uint8_t* data, size_t count);
    // The digest of every byte fed, into Value() on success; the context goes
    // either way, so that an idle connection does not carry it.
    Sha1Result Finish();
    // The body's digest, or null before a Finish that succeeded.
    const uint8_t* Value() const { return done_ ? value_ : nullptr; }

    void Reset() { *this = MessageDigest(); }

private:
    Sha1Digest* Context();

    std::unique_ptr<Sha1Digest> context_;  // while the body is digested
    bool lost_ = false;                    // bytes missed the digest for want of memory
    bool done_ = false;
    uint8_t value_[Sha1Digest::kDigestSize] = {};
};
