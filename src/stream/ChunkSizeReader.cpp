// SPDX-License-Identifier: MIT
#include "stream/ChunkSizeReader.h"

#include "message/CharClass.h"

void ChunkSizeReader::AddDigit(int digit) {
    if (overflow_) return;
    value_ = value_ * 16 + static_cast<uint64_t>(digit);
    if (value_ > 0xFFFFFFFFull) overflow_ = true;
}

void ChunkSizeReader::TakeDigit(int digit) {
    if (digit < 0) {
        phase_ = kDone;
        return;
    }
    AddDigit(digit);
    phase_ = kDigits;
}

void ChunkSizeReader::Feed(std::string_view bytes) {
    lineBytes_ += bytes.size();
    for (const char byte : bytes) {
        const auto c = static_cast<uint8_t>(byte);
        if (!inExtension_) Check(c);
        if (phase_ != kDone) {
            Read(c);
        } else if (inExtension_) {
            return;
        }
    }
}

void ChunkSizeReader::Check(uint8_t c) {
    if (!afterDigits_ && HexValue(c) >= 0) {
        digits_ = true;
    } else if (c == ';') {
        inExtension_ = true;
        conforming_ = conforming_ && digits_;
    } else if (digits_ && (c == ' ' || c == '\t' || c == '\r')) {
        afterDigits_ = true;
    } else {
        conforming_ = false;
    }
}

void ChunkSizeReader::Read(uint8_t c) {
    const int digit = HexValue(c);
    switch (phase_) {
        case kLead:
            if (IsSpace(c)) break;
            if (c == '+' || c == '-') {
                negative_ = c == '-';
                phase_ = kAfterSign;
                break;
            }
            [[fallthrough]];
        case kAfterSign:
            if (c == '0') {
                phase_ = kAfterZero;
            } else {
                TakeDigit(digit);
            }
            break;
        case kAfterZero:
            // "0x" is a prefix only when a digit follows it.
            if (c == 'x' || c == 'X') {
                phase_ = kAfterPrefix;
            } else {
                TakeDigit(digit);
            }
            break;
        case kAfterPrefix:
        case kDigits:
            TakeDigit(digit);
            break;
        case kDone:
            return;
    }
}

uint32_t ChunkSizeReader::Value() const {
    if (overflow_) return 0xFFFFFFFFu;
    const auto value = static_cast<uint32_t>(value_);
    return negative_ ? 0u - value : value;
}
