// SPDX-License-Identifier: MIT
// Results of the field store and its body buffer.
#pragma once

#include <cstdint>

enum FieldResult : int32_t {
    FIELD_OK = 0,
    FIELD_REJECTED = 1,  // rejected line, failed parse, nothing to allocate
    FIELD_NO_MEMORY = 5,
    FIELD_NOT_PRESENT = 8,
};
