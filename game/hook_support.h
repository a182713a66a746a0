// What every hook of the game shares: the game's TOC, the windows of guest addresses a hook
// follows, the installation of a hook in front of the lifted function at its address, and running
// that function from inside the hook.
//
// A hook stands in the function table at a guest function's address; it runs the lifted function
// that was registered there before it (the original). Calls of lifted code leave tail-call
// continuations in pending_call: a hook drains after every call of lifted code that is not its last
// act, so later work sees the finished function; a call that is its last act is drained by the
// hook's own caller.
#pragma once

#include "runtime/hle/hle.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"

#include <cstdint>

constexpr uint64_t GAME_TOC = 0x6BF858;

inline bool toc_ok(const PpuContext *ctx) { return ctx->gpr[2] == GAME_TOC; }
// Addresses the pointer and prompt hooks follow.
inline bool pointer_usable(uint32_t a) { return a >= 0x10000u && a <= 0x3FFFFFFFu; }
// Addresses the recolour and behaviour hooks follow.
inline bool guest_usable(uint32_t a) { return a >= 0x10000u && a <= 0xEFFFFFFFu; }

// The lifted function a hook at ADDR stands in front of (one per address, so that hooks of one
// family differ only in it).
template <uint32_t ADDR>
struct HookOriginal {
    static inline PpuFn fn = nullptr;
};

// Takes the function registered at addr as the original and registers hook there; false (nothing
// registered) when the address has no function. Installing a second time keeps the first original.
inline bool hook_install(uint32_t addr, PpuFn hook, PpuFn *original) {
    PpuFn found = ppu_func_lookup(addr);
    if (found != hook) *original = found;
    if (*original == nullptr) return false;
    ppu_func_register(addr, hook);
    return true;
}

template <uint32_t ADDR>
bool hook_install(PpuFn hook) {
    return hook_install(ADDR, hook, &HookOriginal<ADDR>::fn);
}

// The original, run in the middle of a hook: finished (continuations drained) when this returns.
inline void hook_run_mid(PpuFn fn, PpuContext *ctx) {
    if (fn == nullptr) return;
    fn(ctx);
    ppu_drain_pending(ctx);
}

// The original as the hook's last act; the hook's caller drains.
inline void hook_run_last(PpuFn fn, PpuContext *ctx) {
    if (fn != nullptr) fn(ctx);
}

template <uint32_t ADDR>
void hook_mid(PpuContext *ctx) {
    hook_run_mid(HookOriginal<ADDR>::fn, ctx);
}

template <uint32_t ADDR>
void hook_last(PpuContext *ctx) {
    hook_run_last(HookOriginal<ADDR>::fn, ctx);
}

// Guest floats are stored as their bit patterns.
inline float bits_float(uint32_t b) {
    float f;
    __builtin_memcpy(&f, &b, 4);
    return f;
}
inline uint32_t float_bits(float f) {
    uint32_t b;
    __builtin_memcpy(&b, &f, 4);
    return b;
}
