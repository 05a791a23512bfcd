// SPDX-License-Identifier: MIT
// What the stream processor reports to its owner, and the few wishes of the
// host it must know to read a body: the owner answers, and the processor
// never reaches into the owner's objects.
#pragma once

#include "stream/StreamDirection.h"
#include "stream/StreamStatus.h"

struct CHttpTransaction;

class StreamEvents {
public:
    // After every head phase run, with the transaction whose message it worked
    // on (null only when none could be found or made). The transaction lives
    // until the call returns, at least, and must not be dropped there.
    // STREAM_STOP ends the processor's call: no body after the head, no next
    // message.
    virtual StreamAnswer OnHeadPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) = 0;
    // After every body phase run, the same way.
    virtual StreamAnswer OnBodyPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) = 0;
    // Whether the host wants the digest of the body that begins now.
    virtual bool DigestWanted() const = 0;
    // The body that began is no executable: the host's wish goes.
    virtual void DropDigestWish() = 0;
    // The body runs until the connection closes.
    virtual void BodyRunsToClose() = 0;

protected:
    ~StreamEvents() = default;
};
