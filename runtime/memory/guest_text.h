// Guest text scanned for its terminator page by page: a text that runs into a page the host may not
// touch (a thread stack's guard page) or to the end of the window stops there, unterminated,
// instead of the scan faulting the host.
#pragma once

#include "runtime/memory/vm.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// How many bytes from a on, up to len, the host may read and write: the range stops at the first page
// it may not touch (a guard page) or at the end of guest memory.
inline uint64_t vm_accessible_prefix(uint32_t a, uint64_t len) {
    uint64_t at = a, end = a + len;
    while (at < end) {
        uint64_t n = std::min<uint64_t>(end, (at | ((1ull << VM_BLOCK_SHIFT) - 1)) + 1) - at;
        if (at > 0xFFFFFFFFull || !vm_range_ok(static_cast<uint32_t>(at), n)) break;
        at += n;
    }
    return at - a;
}

// Length of the text at a, reading at most max bytes and nothing at or above window_end (at most
// 2^32). *terminated, when given, tells whether a zero byte ended it.
inline uint64_t vm_text_length(uint32_t a, uint64_t max, uint64_t window_end, bool *terminated) {
    uint64_t end = a < window_end ? (max < window_end - a ? a + max : window_end) : a;
    uint64_t at = a;
    bool ended = false;
    while (at < end) {
        uint64_t n = std::min<uint64_t>(end, (at | ((1ull << VM_BLOCK_SHIFT) - 1)) + 1) - at;
        if (!vm_range_ok(static_cast<uint32_t>(at), n)) break;
        const void *z = std::memchr(vm_base + at, 0, static_cast<size_t>(n));
        if (z != nullptr) {
            at = static_cast<uint64_t>(static_cast<const uint8_t *>(z) - vm_base);
            ended = true;
            break;
        }
        at += n;
    }
    if (terminated != nullptr) *terminated = ended;
    return at - a;
}
