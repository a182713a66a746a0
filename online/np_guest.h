// Guest memory as the NP libraries touch it: a pointer counts only when it is not null and the
// whole record lies in guest memory; single result words go through the guest store sequence,
// records are plain bytes; texts are read bounded.
#pragma once

#include "online/net_guest.h"

#include <cstdint>
#include <cstring>
#include <string>

inline uint32_t np_lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// A guest pointer to len bytes the host may use: not null and inside guest memory.
inline bool np_ptr(uint32_t a, uint64_t len) {
    return a != 0 && net_range(a, len);
}

// An optional guest pointer is fine when null or a whole record in guest memory; anything else is
// the caller's error, answered before the call changes anything.
inline bool np_opt_ok(uint32_t a, uint64_t len) {
    return a == 0 || net_range(a, len);
}

inline void np_store16(uint32_t a, uint16_t v) {
    guest_store16(a, v);
}
inline void np_store32(uint32_t a, uint32_t v) {
    guest_store32(a, v);
}
inline void np_store64(uint32_t a, uint64_t v) {
    guest_store64(a, v);
}

// A 32-bit result word when the pointer is not null (optional outputs, checked with np_opt_ok).
inline void np_store32_opt(uint32_t a, uint32_t v) {
    if (np_ptr(a, 4)) guest_store32(a, v);
}

inline void np_write(uint32_t a, const void *src, uint64_t len) {
    net_write_bytes(a, src, len);
}
inline void np_read(uint32_t a, void *dst, uint64_t len) {
    net_read_bytes(a, dst, len);
}
inline void np_zero(uint32_t a, uint64_t len) {
    if (len != 0) std::memset(vm_base + a, 0, len);
}

// The guest text at a, at most max bytes (cut at its NUL, at max, or at the end of guest memory).
// Empty for null or an address outside guest memory.
inline std::string np_text(uint32_t a, uint64_t max) {
    std::string s;
    if (a != 0 && net_range(a, 1)) net_text(a, max, &s);
    return s;
}

// A big-endian field of a host buffer.
inline uint16_t np_be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t np_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline uint64_t np_be64(const uint8_t *p) {
    return static_cast<uint64_t>(np_be32(p)) << 32 | np_be32(p + 4);
}
inline void np_put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void np_put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void np_put64(uint8_t *p, uint64_t v) {
    np_put32(p, static_cast<uint32_t>(v >> 32));
    np_put32(p + 4, static_cast<uint32_t>(v));
}

// The result word of a firmware call in r3 (sign-extended).
inline uint64_t np_r3(uint32_t v) {
    return net_r3(v);
}
