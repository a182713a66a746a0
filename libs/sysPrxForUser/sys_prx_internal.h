// Shared pieces of the sysPrxForUser handlers: the library lock, bounded guest text reads and the
// bulk write that keeps SPU reservations and the renderer's page generations honest.
#pragma once

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstdint>
#include <mutex>
#include <string>

constexpr uint64_t SYSPRX_WINDOW_END = 0x100000000ull;

// Guards the once words and the heap's free lists, cursor and records. Nothing ever waits for a
// guest event while holding it.
extern std::mutex g_sysprx_lock;

inline uint32_t sysprx_lo32(uint64_t v) { return static_cast<uint32_t>(v); }

// A guest address the host may read at all: non-zero, with guest memory present.
inline bool sysprx_addr_ok(uint32_t a) { return a != 0 && vm_base != nullptr; }

// Bytes from a to the end of the guest window.
inline uint64_t sysprx_window_left(uint32_t a) { return SYSPRX_WINDOW_END - a; }

// Length of the text at guest address a, reading at most max bytes and never past the window end.
// *terminated tells whether a zero byte ended it inside that bound. Caller checked sysprx_addr_ok.
uint64_t sysprx_text_length(uint32_t a, uint64_t max, bool *terminated);

// Formats the guest text at fmt with slot_count 64-bit argument slots into out, placing at most
// n - 1 characters (a null format places none). Answers the number of characters placed.
uint64_t sysprx_format(uint32_t fmt, const uint64_t *slot_values, uint32_t slot_count, uint64_t n,
                       std::string *out);

// Runs write(host pointer) to change [a, a + len) of guest memory in bulk. When an SPU ever reserved
// a line of the range, the write happens under the reservation lock and every such line's
// reservations are broken afterwards (as the store sequence does for one value); the touched pages
// then get new write generations. Caller checked the range with vm_range_ok.
template <class Write>
void sysprx_bulk_write(uint32_t a, uint64_t len, Write &&write) {
    if (len == 0) return;
    uint64_t end = static_cast<uint64_t>(a) + len;
    bool reserved = false;
    for (uint64_t line = a & ~0x7Full; line < end; line += 128) {
        if (spu_resv_is_reserved(static_cast<uint32_t>(line))) {
            reserved = true;
            break;
        }
    }
    if (reserved) {
        spu_resv_lock();
        write(vm_base + a);
        for (uint64_t line = a & ~0x7Full; line < end; line += 128) {
            if (spu_resv_is_reserved(static_cast<uint32_t>(line)))
                spu_resv_break(static_cast<uint32_t>(line));
        }
        spu_resv_unlock();
    } else {
        write(vm_base + a);
    }
    vm_note_host_write(a, len > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(len));
}
