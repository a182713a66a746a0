// Firmware calls by NID: the main table (value-taking handlers filled from the generated
// registration list), the override table (context-taking handlers modules register at start-up,
// searched first), and the dispatcher that import stubs tail-jump to.
//
// Registration happens on the main thread before any guest code runs; afterwards the tables are read
// without a lock from every guest thread.
#pragma once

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
// Fills the main table from the generated list and warns when it stays empty.
void ppu_hle_init();
// The generated registration list (src/gen/ppu_hle_nids).
void ppu_hle_register_all();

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
