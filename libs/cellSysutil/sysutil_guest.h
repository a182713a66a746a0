// Guest memory access shared by the firmware libraries (the system utilities, the media libraries)
// and the host's movie player: every guest pointer and size is checked against the guest window
// before the host touches it, texts are read with a bound, and bulk writes keep SPU reservations
// and the renderer's page generations honest.
#pragma once

#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A non-zero guest address whose len bytes lie inside the guest window.
inline bool su_range_ok(uint32_t a, uint64_t len) { return a != 0 && vm_range_ok(a, len == 0 ? 1 : len); }

// The text at guest address a: at most max bytes, stopping at the first NUL, at the window end or at
// a page the host may not touch.
// False (out emptied) for address 0 or an address outside the window. *terminated (optional) says
// whether a NUL ended it within max bytes.
bool su_read_text(uint32_t a, size_t max, std::string *out, bool *terminated = nullptr);

// Plain copies into guest memory (no store hooks), followed by a page-generation note; SPU
// reservations on touched lines are broken. False, with nothing written, when the range is not
// inside the window or a is 0.
bool su_write_bytes(uint32_t a, const void *data, size_t len);
bool su_zero(uint32_t a, size_t len);
// At most max_chars bytes of text followed by a NUL.
bool su_write_text(uint32_t a, const char *text, size_t max_chars);
// text cut to size - 1 bytes, zeros up to size - 1 and a NUL at size - 1 (size > 0).
bool su_write_text_padded(uint32_t a, const char *text, size_t size);

// Integer results through the guest store sequence; false (nothing stored) for a bad address.
bool su_store32(uint32_t a, uint32_t v);
bool su_store64(uint32_t a, uint64_t v);

// A main-table row: the guest's r3..r10 as values, the result for r3. Rows name the registers
// they read; the others stay unused.
#define SU_ROW_DECL(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
#define SU_ROW(name)                                                                                \
    uint64_t name([[maybe_unused]] uint64_t r3, [[maybe_unused]] uint64_t r4,                       \
                  [[maybe_unused]] uint64_t r5, [[maybe_unused]] uint64_t r6,                       \
                  [[maybe_unused]] uint64_t r7, [[maybe_unused]] uint64_t r8,                       \
                  [[maybe_unused]] uint64_t r9, [[maybe_unused]] uint64_t r10)

// One line on standard output for a library call.
void su_log(const char *line);

// Runs a game callback at once on the calling guest thread with r3..r5 = a, b, c (skipped for
// descriptor 0 or while no guest caller is installed); its result is ignored.
void su_run_finish_callback(uint32_t opd, uint64_t a, uint64_t b, uint64_t c);
