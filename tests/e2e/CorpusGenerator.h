// SPDX-License-Identifier: MIT
// Generated corpora for the behaviour digests: keep-alive connections of
// browser-like requests and the responses that answer them, pipelined now
// and then, with Content-Length, chunked and read-to-close bodies, interim
// answers and bodiless ones, each direction's bytes cut into chunks in
// varied ways (segments, random cuts, single bytes, cuts around the end of a
// head). Integer arithmetic and the generator's own random numbers only, so
// that a profile gives the same bytes with every compiler and library.
#pragma once

#include <cstdint>

#include "e2e/DigestCorpus.h"

namespace quortest {

struct CorpusProfile {
    const char* name;
    uint64_t seed;
    uint32_t connections;
    uint32_t maxTransactions;  // per connection, at least 1
    uint32_t minHeaderLines;   // extra request header lines past Host
    uint32_t maxHeaderLines;
    uint32_t maxBodyBytes;       // response bodies, log-uniform from 0
    uint32_t chunkedPercent;     // responses in chunked coding
    uint32_t uploadPercent;      // requests with a body
    uint32_t pipelinedPercent;   // flights of several requests sent before any answer
    uint32_t executablePercent;  // response bodies that begin with MZ
};

// Many small transactions over long keep-alive connections: the cost is in
// the heads.
CorpusProfile HeadsProfile();
// Heads and bodies of every framing, uploads, 100-continue, downloads.
CorpusProfile MixedProfile();

DigestCorpus GenerateCorpus(const CorpusProfile& profile);

}  // namespace quortest
