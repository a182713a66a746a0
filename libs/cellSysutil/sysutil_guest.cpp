/*
 * Moves texts, bytes and integers between the host and guest memory, and passes log lines and
 * finish callbacks on. The memory helpers test the guest range first and return false before
 * touching guest memory, so a failed write leaves nothing half done. Writes of variable length go
 * through one vm_bulk_write, integers through the guest store functions.
 */
#include "libs/cellSysutil/sysutil_guest.h"

#include "runtime/memory/bulk_write.h"
#include "runtime/memory/guest_text.h"
#include "runtime/ppu/guest_call.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

bool su_read_text(uint32_t a, size_t max, std::string *out, bool *terminated) {
    out->clear();
    if (terminated != nullptr) *terminated = false;
    if (!su_range_ok(a, 1)) return false;
    // A vm_size_limit of 0 means the whole 32-bit space, 4 GiB.
    uint64_t limit = vm_size_limit != 0 ? vm_size_limit : 0x100000000ull;
    bool ended = false;
    uint64_t len = vm_text_length(a, max, limit, &ended);
    out->assign(reinterpret_cast<const char *>(vm_base + a), static_cast<size_t>(len));
    if (terminated != nullptr) *terminated = ended;
    return true;
}

bool su_write_bytes(uint32_t a, const void *data, size_t len) {
    if (!su_range_ok(a, len)) return false;
    vm_bulk_write(a, len, [&](uint8_t *p) { std::memcpy(p, data, len); });
    return true;
}

bool su_zero(uint32_t a, size_t len) {
    if (!su_range_ok(a, len)) return false;
    vm_bulk_write(a, len, [&](uint8_t *p) { std::memset(p, 0, len); });
    return true;
}

bool su_write_text(uint32_t a, const char *text, size_t max_chars) {
    size_t n = strnlen(text, max_chars);
    // The range includes the NUL, so n + 1 bytes must fit.
    if (!su_range_ok(a, n + 1)) return false;
    vm_bulk_write(a, n + 1, [&](uint8_t *p) {
        std::memcpy(p, text, n);
        p[n] = 0;
    });
    return true;
}

bool su_write_text_padded(uint32_t a, const char *text, size_t size) {
    if (size == 0 || !su_range_ok(a, size)) return false;
    // One byte is held back for the NUL: with size 8 and a longer text, 7 bytes are copied and the
    // memset writes 1 zero.
    size_t n = strnlen(text, size - 1);
    vm_bulk_write(a, size, [&](uint8_t *p) {
        std::memcpy(p, text, n);
        std::memset(p + n, 0, size - n);
    });
    return true;
}

bool su_store32(uint32_t a, uint32_t v) {
    if (!su_range_ok(a, 4)) return false;
    guest_store32(a, v);
    return true;
}

bool su_store64(uint32_t a, uint64_t v) {
    if (!su_range_ok(a, 8)) return false;
    guest_store64(a, v);
    return true;
}

void su_log(const char *line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
}

void su_run_finish_callback(uint32_t opd, uint64_t a, uint64_t b, uint64_t c) {
    // Read once, so the null test and the call use the same pointer.
    GuestCallHook hook = guest_call_hook;
    if (opd != 0 && hook != nullptr) hook(opd, a, b, c, 0, 0, 0, 0, 0);
}
