// The contract between lifted PPU code and the runner: the register file every lifted function
// works on, the shape of a lifted function, the rows that publish them, and the per-host-thread
// state that lifted code and the runtime share. Generated sources include this header.
#pragma once

#include <cstddef>
#include <cstdint>

// The complete register file of one guest thread. Field order and alignment are part of the
// contract with generated code; runtime-private fields may only follow `reservation`.
struct alignas(16) PpuContext {
    uint64_t gpr[32];      // r0..r31
    uint64_t fpr[32];      // f0..f31: bit images of host IEEE-754 doubles
    uint8_t vr[32][16];    // v0..v31: 16-byte images in guest byte order
    uint32_t cr;           // CR0 in the top nibble; LT 8, GT 4, EQ 2, SO 1 per field
    uint64_t lr;
    uint64_t ctr;
    uint32_t xer;          // SO 0x80000000, OV 0x40000000, CA 0x20000000
    uint32_t fpscr;
    uint32_t vscr;         // NJ 0x00010000, SAT 0x00000001
    uint64_t cia;          // where the context began (see guest_call.h); never touched by lifted code
    uint64_t tid;          // guest thread id
    uint64_t reservation;  // a reserved guest address below 2^32, or PPU_NO_RESERVATION
    // Runtime-private from here on; generated code uses none of it.
    uint64_t larx_value;   // what the last lwarx/ldarx read (host order), for the conditional store
    uint32_t larx_addr;    // guest address of that load
    uint32_t larx_size;    // 0: no load reservation; else 4 or 8
    uint32_t vrsave;       // SPR 256, a plain software register
};

static_assert(offsetof(PpuContext, fpr) == 0x100);
static_assert(offsetof(PpuContext, vr) == 0x200);
static_assert(offsetof(PpuContext, cr) == 0x400);
static_assert(offsetof(PpuContext, lr) == 0x408);
static_assert(offsetof(PpuContext, ctr) == 0x410);
static_assert(offsetof(PpuContext, xer) == 0x418);
static_assert(offsetof(PpuContext, fpscr) == 0x41C);
static_assert(offsetof(PpuContext, vscr) == 0x420);
static_assert(offsetof(PpuContext, cia) == 0x428);
static_assert(offsetof(PpuContext, tid) == 0x430);
static_assert(offsetof(PpuContext, reservation) == 0x438);

constexpr uint64_t PPU_NO_RESERVATION = 0x100000000ull;

constexpr uint32_t PPU_XER_SO = 0x80000000u;
constexpr uint32_t PPU_XER_OV = 0x40000000u;
constexpr uint32_t PPU_XER_CA = 0x20000000u;
constexpr uint32_t PPU_VSCR_NJ = 0x00010000u;
constexpr uint32_t PPU_VSCR_SAT = 0x00000001u;

// A lifted function: stands for one guest function entry, named "func_%08X" after it.
using PpuFn = void (*)(PpuContext *ctx);

// One row of the generated function table.
struct GeneratedFunctionRow {
    uint64_t guest_addr;   // zero-extended, a multiple of 4
    uint64_t host_fn;      // PpuFn
    uint64_t name;         // const char *: "func_%08X"
};

// Published by the generated sources (or by the empty table when a build has none): the rows, then
// one all-zero row; the count excludes the terminating row. Consumers use the count, never the order.
extern "C" const GeneratedFunctionRow ppu_generated_functions[];
extern "C" const uint64_t ppu_generated_function_count;

struct FiberRecord;
struct SpuContext;
using SpuFn = void (*)(SpuContext *ctx);

struct HostSpinPair {
    uint32_t last_addr;
    uint32_t count;
};

// Per host thread that runs guest code; zero when the thread starts and touched only by its thread.
struct HostThreadState {
    PpuContext *current_context;  // the register file guest code on this thread works on
    int32_t call_depth;           // nesting of indirect calls; a call proceeds only below 4001
    HostSpinPair spin8, spin16, spin32, spin64;  // spin detectors of the load slow paths
    PpuFn pending_call;           // tail-call continuation; drained by every caller of lifted code
    uint32_t guard_busy;          // write-guard handler re-entry flag
    uint32_t callback_stack_top;  // guest stack for guest calls without a current context
    uint32_t guest_tls_pointer;   // r13 for such calls
    FiberRecord *current_fiber;   // the cellFiberPpu fiber this thread runs, or null
    SpuFn spu_pending_call;       // the same continuation slot for lifted SPU code
    uint32_t sysutil_draining;    // set while cellSysutilCheckCallback runs the deferred calls
};

// __thread rather than thread_local: the record is trivial, so no per-access initialisation check is
// needed (lifted code touches it at every call), and GCC's UBSan misreports members of extern
// thread_local records as null accesses.
extern __thread HostThreadState g_host_thread;

// Runs every continuation lifted code left in pending_call, with the same context. Every caller of
// lifted code does this after each call, so tail-call chains run at constant host stack depth.
inline void ppu_drain_pending(PpuContext *ctx) {
    while (PpuFn next = g_host_thread.pending_call) {
        g_host_thread.pending_call = nullptr;
        next(ctx);
    }
}

// Thrown to leave guest code when a guest thread ends (sys_ppu_thread_exit and the like). It is not a
// std::exception on purpose: nothing may catch it by accident. It is caught only where a host thread
// entered guest code (ppu_run, the thread entry, fiber entries); any catch (...) on the way rethrows.
// Frames between the throw and the catch must not be noexcept.
struct PpuThreadExit {
    uint64_t exit_value;
};
