// The rows of the diagnostics' lifted fixture.
#pragma once

#include "runtime/ppu/ppu_context.h"

// Called by func_00020100 and func_00020200 (func_00020000 calls func_00020200).
extern void (*diag_fixture_probe)(PpuContext *ctx);

extern "C" {
void func_00020000(PpuContext *ctx);
void func_00020100(PpuContext *ctx);
void func_00020200(PpuContext *ctx);
}

// Made-up host addresses, ascending, below any mapped code.
constexpr uint64_t DIAG_FAKE_HOST_A = 0x1000;
constexpr uint64_t DIAG_FAKE_HOST_B = 0x2000;     // two rows share it
constexpr uint64_t DIAG_FAKE_HOST_ZERO = 0x3000;  // a row whose guest address is 0
constexpr uint64_t DIAG_FAKE_HOST_C = 0x4000;
constexpr uint32_t DIAG_FAKE_GUEST_A = 0x00400000;
constexpr uint32_t DIAG_FAKE_GUEST_B1 = 0x00400100;
constexpr uint32_t DIAG_FAKE_GUEST_B2 = 0x00400200;
constexpr uint32_t DIAG_FAKE_GUEST_C = 0x00400300;
