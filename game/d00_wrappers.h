// The cellFs wrappers that show the game its archive pair through the overlay and the portrait
// bridge: D00.BIN as the rewritten index, D00.ARC as the real archive followed by the overlay's
// virtual region, with recoloured portraits patched into reads of the real part. Every call about
// another file, or a descriptor above 255, goes to the plain handler with the same context.
//
// Threads: guest threads call them at once. The descriptor table has its own lock, held only to
// read or write an entry; the bridge's lock is held through a patch (so an entry loads once).
#pragma once

#include <cstdint>

struct PpuContext;

void d00_cellFsOpen(PpuContext *ctx);
void d00_cellFsClose(PpuContext *ctx);
void d00_cellFsRead(PpuContext *ctx);
void d00_cellFsLseek(PpuContext *ctx);
void d00_cellFsStat(PpuContext *ctx);
void d00_cellFsFstat(PpuContext *ctx);
void d00_cellFsAioRead(PpuContext *ctx);

// 1 for a last path component "d00.bin", 2 for "d00.arc" (any case), else 0.
uint32_t d00_file_kind(const char *path);
// Copies the bridge's recoloured bytes into a buffer just read from the real D00.ARC at archive
// offset a; true when any byte was replaced.
bool d00_bridge_patch_read(uint64_t a, uint8_t *buffer, uint64_t len);
// Forgets every descriptor's kind and position (tests).
void d00_fd_table_reset();
