// Tells HTTP streams from others by their first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "config/KeywordMatcher.h"

using DetectionKeywordTable = std::map<int32_t, std::string>;

// The methods and the version keyword, with the keyword table's ids and texts.
DetectionKeywordTable BuildDetectionKeywordTable();

// Process-wide matcher over the detection keywords.
const KeywordMatcher& GetDetectionMatcher();

// 0: begins with a detection keyword; 9: null data or cannot begin one;
// 11: the data ends inside a keyword (including length 0).
int32_t DetectHttp(const uint8_t* data, size_t length);
