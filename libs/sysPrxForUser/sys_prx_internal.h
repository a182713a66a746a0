// Shared pieces of the sysPrxForUser handlers: the library lock and bounded guest text reads (the
// bulk write, vm_bulk_write, lives in runtime/memory/bulk_write.h).
#pragma once

#include "runtime/hle/hle.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/memory/vm.h"

#include <cstdint>
#include <mutex>
#include <string>

constexpr uint64_t SYSPRX_WINDOW_END = 0x100000000ull;

// Guards the once words and the heap's free lists, cursor and records. Nothing ever waits for a
// guest event while holding it.
extern std::mutex g_sysprx_lock;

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
