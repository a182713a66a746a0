// Firmware calls by NID: the main table (value-taking handlers filled from the generated
// registration list), the override table (context-taking handlers modules register at start-up,
// searched first), and the dispatcher that import stubs tail-jump to.
//
// Registration happens on the main thread before any guest code runs; afterwards the tables are read
// without a lock from every guest thread.
#pragma once

#include <atomic>
#include <cstdint>

struct PpuContext;

// The low word of a guest register: the 32-bit value or guest address a firmware argument carries.
inline uint32_t hle_lo32(uint64_t v) { return static_cast<uint32_t>(v); }

// r3..r10 in, the value for r3 out.
using HleMainHandler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t);
// Reads its arguments from the context and writes r3 (and any other register) itself.
using HleOverrideHandler = void (*)(PpuContext *ctx);

struct HleMainEntry {
    uint32_t nid;
    const char *name;
    HleMainHandler handler;  // null: not built yet; the NID then counts as unresolved
};

struct HleOverrideEntry {
    uint32_t nid;
    HleOverrideHandler handler;
    const char *name;
};

constexpr uint32_t HLE_MAIN_CAPACITY = 4096;
constexpr uint32_t HLE_OVERRIDE_CAPACITY = 256;

// SHA-1 of the name followed by the platform's 16-byte suffix; the first four digest bytes read as a
// little-endian u32.
uint32_t nid_from_name(const char *name);

void ppu_hle_register(uint32_t nid, const char *name, HleMainHandler handler);
void ppu_hle_override(uint32_t nid, const char *name, HleOverrideHandler handler);
uint32_t ppu_hle_main_count();
// After the generated registration list ran (ppu_hle_init, src/gen/ppu_hle_nids): the warning when
// the main table stayed empty.
void ppu_hle_warn_if_empty();

// What the dispatcher and the sleep calls need of the firmware above them, filled by cellGcmSys when
// it initialises and at registration: the game's pending vblank, flip and user handlers, run on the
// calling thread at every firmware call and sleep (null: none pend), and the count of references the
// command front end published into REF, which the lightweight mutexes' hold reports quote (null: 0).
struct HleHooks {
    std::atomic<int (*)()> run_pending_handlers;
    std::atomic<int64_t (*)()> ref_publish_count;
};
extern HleHooks hle_hooks;

inline void hle_run_pending_handlers() {
    if (auto f = hle_hooks.run_pending_handlers.load(std::memory_order_acquire)) f();
}

// Serves one firmware call on the calling thread; r2 is restored and spilled to r1 + 40 on every
// path, also when the handler leaves by an exception.
void ppu_hle_dispatch(uint32_t nid, PpuContext *ctx);

// Handlers that need no work: nothing at all, or r3 := 0.
void ppu_hle_nop(PpuContext *ctx);
void ppu_hle_return_ok(PpuContext *ctx);
uint64_t ppu_hle_main_return_zero(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t);

// Read-only views for tests and reports.
const HleMainEntry *ppu_hle_main_rows();
uint32_t ppu_hle_override_count();
const HleOverrideEntry *ppu_hle_override_rows();
