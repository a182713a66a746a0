// Guest memory as the network libraries touch it: argument narrowing, bounded text reads, and the
// two kinds of writes their results need (single values through the guest store sequence, records
// and data straight into guest memory). Every pointer and size is checked with net_range first.
#pragma once

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstdint>
#include <cstring>
#include <string>

inline uint32_t net_lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// A 32-bit result as firmware functions leave it in r3 (sign-extended).
inline uint64_t net_r3(uint32_t v) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
}

// Whether [a, a + len) is guest memory the host may touch (a == 0 is not special here).
inline bool net_range(uint32_t a, uint64_t len) {
    return vm_range_ok(a, len);
}

// Bytes from a to the end of the guest window.
inline uint64_t net_window_left(uint32_t a) {
    return 0x100000000ull - a;
}

// The text at a, at most max bytes, stopping at its NUL or the window's end. Answers whether a NUL
// ended it within those bounds. Caller checked a != 0; no guest memory reads as an empty text.
inline bool net_text(uint32_t a, uint64_t max, std::string *out) {
    out->clear();
    if (vm_base == nullptr) return false;
    uint64_t room = net_window_left(a);
    uint64_t n = max < room ? max : room;
    const void *z = std::memchr(vm_base + a, 0, n);
    uint64_t len = z != nullptr ? static_cast<uint64_t>(static_cast<const uint8_t *>(z) - (vm_base + a)) : n;
    out->assign(reinterpret_cast<const char *>(vm_base + a), len);
    return z != nullptr;
}

inline void *net_host(uint32_t a) {
    return vm_base + a;
}

// Plain bulk copies into and out of guest memory (records, data); no hooks run.
inline void net_write_bytes(uint32_t a, const void *src, uint64_t len) {
    if (len != 0) std::memcpy(vm_base + a, src, len);
}
inline void net_read_bytes(uint32_t a, void *dst, uint64_t len) {
    if (len != 0) std::memcpy(dst, vm_base + a, len);
}
