// The single gate from lifted code's `sc` into the emulated kernel: number in r11, arguments from
// r3, result in r3.
#pragma once

#include <cstdint>

struct PpuContext;

void ppu_syscall(PpuContext *ctx);
void ppu_syscall_trace(uint64_t n, PpuContext *ctx, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6);
// The size the mmapper allocation overrides recorded for a memory id (4096..4351), else 0.
uint32_t mmapper_mem_size(uint32_t mem_id);
void mmapper_mem_size_record(uint32_t mem_id, uint32_t size);
