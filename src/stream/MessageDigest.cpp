// SPDX-License-Identifier: MIT
#include "stream/MessageDigest.h"

#include <new>

// Digests a message body through a SHA-1 context made on first use and freed at the finish, which
// keeps only the value.
Sha1Digest* MessageDigest::Context() {
    if (!context_) {
        // Without memory the digest fails like any other digest failure.
        context_.reset(new (std::nothrow) Sha1Digest);
        if (context_) Sha1Reset(context_.get());
    }
    return context_.get();
}

Sha1Result MessageDigest::Update(const uint8_t* data, size_t count) {
    Sha1Digest* context = Context();
    if (context == nullptr) {
        lost_ = true;
        return SHA1_NULL;
    }
    return Sha1Update(context, data, count);
}

Sha1Result MessageDigest::Finish() {
    // Context() makes a fresh context when no byte was fed, so an empty body still gets a digest;
    // lost bytes rule that out.
    Sha1Digest* context = lost_ ? nullptr : Context();
    const Sha1Result rc = context != nullptr ? Sha1Finish(context, value_) : SHA1_NULL;
    done_ = rc == SHA1_OK;
    context_.reset();
    lost_ = false;
    return rc;
}
