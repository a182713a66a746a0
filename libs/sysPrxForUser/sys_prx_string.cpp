// The string and memory family: the host's string functions on guest memory, with every operand
// bounded to the guest window. Text that runs to the window end without a terminator ends there
// for reads (length, comparisons); an operation whose reads or writes would leave the window is
// refused like a null operand. Writes go through vm_bulk_write.
#include "libs/sysPrxForUser/sys_prx.h"
#include "libs/sysPrxForUser/sys_prx_internal.h"
#include "runtime/memory/guest_text.h"

#include <cstring>

std::mutex g_sysprx_lock;

uint64_t sysprx_text_length(uint32_t a, uint64_t max, bool *terminated) {
    return vm_text_length(a, max, SYSPRX_WINDOW_END, terminated);
}

namespace {

constexpr uint64_t NO_LIMIT = SYSPRX_WINDOW_END;

// Answers as a C int in r3: sign-extended.
uint64_t as_result(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// strncmp with the window end standing for a terminator of either text.
int text_compare(uint32_t a, uint32_t b, uint64_t n) {
    // What each text lets us read: through its terminator, else to the window end or a guard page.
    bool ta = false, tb = false;
    uint64_t ra = vm_text_length(a, n, SYSPRX_WINDOW_END, &ta) + (ta ? 1 : 0);
    uint64_t rb = vm_text_length(b, n, SYSPRX_WINDOW_END, &tb) + (tb ? 1 : 0);
    for (uint64_t i = 0; i < n; ++i) {
        unsigned ca = i < ra ? vm_base[a + i] : 0u;
        unsigned cb = i < rb ? vm_base[b + i] : 0u;
        if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
        if (ca == 0) return 0;
    }
    return 0;
}

// Appends at most max bytes of the text at src to the text at dst (strcat/strncat); false when an
// operand is null, a text runs off the window, or the result would not fit before the window end.
bool text_append(uint32_t dst, uint32_t src, uint64_t max) {
    if (!sysprx_addr_ok(dst) || !sysprx_addr_ok(src)) return false;
    bool dst_end = false;
    uint64_t dst_len = sysprx_text_length(dst, NO_LIMIT, &dst_end);
    if (!dst_end) return false;
    bool src_end = false;
    uint64_t src_len = sysprx_text_length(src, max, &src_end);
    if (!src_end && src_len < max) return false;  // ran into the window end first
    uint32_t at = static_cast<uint32_t>(dst + dst_len);  // below the window end: the text ended there
    if (!vm_range_ok(at, src_len + 1)) return false;
    vm_bulk_write(at, src_len + 1, [&](uint8_t *p) {
        std::memmove(p, vm_base + src, src_len);
        p[src_len] = 0;
    });
    return true;
}

}  // namespace

uint64_t _sys_strlen(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t s = hle_lo32(r3);
    if (!sysprx_addr_ok(s)) return 0;
    return sysprx_text_length(s, NO_LIMIT, nullptr);
}

uint64_t _sys_strncpy(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                      uint64_t) {
    uint32_t dst = hle_lo32(r3), src = hle_lo32(r4), n = hle_lo32(r5);
    if (!sysprx_addr_ok(dst) || !sysprx_addr_ok(src)) return SYSPRX_EFAULT;
    bool src_end = false;
    uint64_t copy = sysprx_text_length(src, n, &src_end);
    if (!src_end && copy < n) return SYSPRX_EFAULT;
    if (!vm_range_ok(dst, n)) return SYSPRX_EFAULT;
    // strncpy's rules: the text, then zeros up to n; no terminator when the text is n or longer.
    vm_bulk_write(dst, n, [&](uint8_t *p) {
        std::memmove(p, vm_base + src, copy);
        std::memset(p + copy, 0, n - copy);
    });
    return 0;
}

uint64_t _sys_strcat(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return text_append(hle_lo32(r3), hle_lo32(r4), NO_LIMIT) ? 0 : SYSPRX_EFAULT;
}

uint64_t _sys_strcmp(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3), b = hle_lo32(r4);
    if (!sysprx_addr_ok(a) || !sysprx_addr_ok(b)) return as_result(-1);
    return as_result(text_compare(a, b, NO_LIMIT));
}

uint64_t _sys_strcpy(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t dst = hle_lo32(r3), src = hle_lo32(r4);
    if (!sysprx_addr_ok(dst) || !sysprx_addr_ok(src)) return dst;
    bool src_end = false;
    uint64_t len = sysprx_text_length(src, NO_LIMIT, &src_end);
    if (!src_end || !vm_range_ok(dst, len + 1)) return dst;
    vm_bulk_write(dst, len + 1, [&](uint8_t *p) { std::memmove(p, vm_base + src, len + 1); });
    return dst;
}

uint64_t _sys_strncat(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                      uint64_t) {
    text_append(hle_lo32(r3), hle_lo32(r4), hle_lo32(r5));
    return hle_lo32(r3);
}

uint64_t _sys_strncmp(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                      uint64_t) {
    uint32_t a = hle_lo32(r3), b = hle_lo32(r4);
    if (!sysprx_addr_ok(a) || !sysprx_addr_ok(b)) return as_result(-1);
    return as_result(text_compare(a, b, hle_lo32(r5)));
}

uint64_t _sys_memset(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
    uint32_t dst = hle_lo32(r3), n = hle_lo32(r5);
    uint8_t byte = static_cast<uint8_t>(r4);
    if (!sysprx_addr_ok(dst) || !vm_range_ok(dst, n)) return dst;
    vm_bulk_write(dst, n, [&](uint8_t *p) { std::memset(p, byte, n); });
    return dst;
}

uint64_t _sys_memcpy(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
    uint32_t dst = hle_lo32(r3), src = hle_lo32(r4), n = hle_lo32(r5);
    if (!sysprx_addr_ok(dst) || !sysprx_addr_ok(src) || !vm_range_ok(dst, n) || !vm_range_ok(src, n))
        return dst;
    // Overlapping ranges are the guest's bug; memmove keeps them from being the host's.
    vm_bulk_write(dst, n, [&](uint8_t *p) { std::memmove(p, vm_base + src, n); });
    return dst;
}

uint64_t _sys_memcmp(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
    uint32_t a = hle_lo32(r3), b = hle_lo32(r4), n = hle_lo32(r5);
    if (!sysprx_addr_ok(a) || !sysprx_addr_ok(b) || !vm_range_ok(a, n) || !vm_range_ok(b, n)) return 0;
    return as_result(std::memcmp(vm_base + a, vm_base + b, n));
}

// The default locale is "C": only the 26 ASCII letters change case; everything else, including
// values outside unsigned char, comes back unchanged.
uint64_t _sys_toupper(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    int c = static_cast<int32_t>(hle_lo32(r3));
    return as_result(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

uint64_t _sys_tolower(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    int c = static_cast<int32_t>(hle_lo32(r3));
    return as_result(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}
