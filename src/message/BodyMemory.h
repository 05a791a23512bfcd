// SPDX-License-Identifier: MIT
// Memory of the host's in which a body of announced length is collected, so
// that the collected block itself becomes the body item the host scans.
#pragma once

#include <cstddef>

struct BodyMemory {
    void* (*allocate)(size_t bytes) = nullptr;
    void (*release)(void* block) = nullptr;

    bool Usable() const { return allocate != nullptr && release != nullptr; }
};
