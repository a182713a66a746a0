// Loads the game's 64-bit big-endian PowerPC executable into guest memory.
#pragma once

#include <cstdint>
#include <vector>

struct PpuLoadedSegment {
    uint64_t start;
    uint64_t end;  // start + max(filesz, memsz)
};

struct PpuTlsTemplate {
    uint32_t vaddr;
    uint32_t filesz;
    uint32_t memsz;
};

extern std::vector<PpuLoadedSegment> ppu_loaded_segments;
extern PpuTlsTemplate g_ppu_tls_template;

// The entry descriptor (OPD) address, or 0 on failure. Guest memory must be reserved.
uint32_t ppu_load_elf(const char *path);
// The largest end of the loaded segments overlapping [start, end), or start when none does.
uint64_t loaded_segment_end(uint64_t start, uint64_t end);
uint64_t be64_load(const uint8_t *p);
