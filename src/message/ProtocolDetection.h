// SPDX-License-Identifier: MIT
// Tells HTTP streams from others by their first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <quorhttp/quorhttp.h>

#include "message/KeywordMatcher.h"

using DetectionKeywordTable = std::map<int32_t, std::string>;

// The methods and the version keyword, with the keyword table's ids and texts.
DetectionKeywordTable BuildDetectionKeywordTable();

// Process-wide matcher over the detection keywords.
const KeywordMatcher& GetDetectionMatcher();

// 0: begins as servers take a request (empty lines and blanks first, any
// method token, a blank or a tab before the target) or with a status line;
// 9: null data, the HTTP/2 preface, or anything else; 11: not known yet
// (including length 0). A 9 names its cause on the trace channel.
ResultCode DetectHttp(const uint8_t* data, size_t length);
