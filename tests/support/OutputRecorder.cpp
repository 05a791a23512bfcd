// SPDX-License-Identifier: MIT
#include "support/OutputRecorder.h"

#include "support/Failure.h"

namespace quortest {

// Records the calls a session makes to its output callback, so that a test can read them back.
// Callback() and Context() go to the session as a pair; the static Record finds its recorder again
// through the owner pointer stored behind the context bytes. One mutex guards the recorded calls
// and the result to return, but not the context bytes. The recorder must outlive each session that
// holds its context.
OutputRecorder::OutputRecorder() { block_.owner = this; }

SessionOutputCallback OutputRecorder::Callback() const { return &OutputRecorder::Record; }

void* OutputRecorder::Context() { return block_.bytes; }

void OutputRecorder::SetMarkByte(uint8_t value) { block_.bytes[12] = value; }

uint8_t* OutputRecorder::ContextBytes() { return block_.bytes; }

// Applies to later calls; Record returns this value until it is set again.
void OutputRecorder::SetResult(int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
}

std::vector<OutputCall> OutputRecorder::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t OutputRecorder::CallCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
}

// Joins in call order and ignores the more and kind values.
std::string OutputRecorder::Written(uint32_t direction) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string joined;
    for (const auto& call : calls_)
        if (call.direction == direction) joined += call.bytes;
    return joined;
}

void OutputRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

int32_t OutputRecorder::Record(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length,
                               uint32_t more, uint32_t kind) {
    if (outputContext == nullptr) {
        Failure() << "output callback called with a null output context";
        return 0;
    }
    // The cast works because bytes is the first member of ContextBlock, so its address is also the
    // block's address.
    auto* block = reinterpret_cast<ContextBlock*>(outputContext);
    OutputRecorder* self = block->owner;
    if (data == nullptr && length != 0) Failure() << "output callback given null data of length " << length;
    // Copies the bytes, since the caller's buffer need not outlive the call. Null data is recorded
    // as an empty string.
    OutputCall call{outputContext, direction,
                    data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : std::string(), more,
                    kind};
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(std::move(call));
    return self->result_;
}

}  // namespace quortest
