// The SPU runtime's hooks before the SPU runtime exists: no raw SPU is ever created, so the register
// windows are plain memory, and the SPU system calls stay unhandled.
#include "runtime/spu/spu_hooks.h"

#include <cstdio>

void spu_wake(SpuContext *ctx) {
    if (ctx == nullptr) return;
    std::lock_guard<std::mutex> hold(ctx->channel_lock);
    ctx->channel_cond.notify_all();
}

int spu_raw_mmio_read(uint32_t, uint32_t *) {
    return 0;
}

void spu_raw_mmio_write(uint32_t, uint32_t, uint32_t) {}

void sys_raw_spu_install(Lv2SyscallHandler *) {}
void spu_install_syscalls(Lv2SyscallHandler *) {}

// SPU images are staged and imported by the SPU runtime; until it exists the calls report ENOSYS.
uint64_t sys_spu_image_open(PpuContext *) {
    return lv2_result(CELL_ENOSYS);
}

uint64_t sys_spu_image_import(PpuContext *) {
    return lv2_result(CELL_ENOSYS);
}

// No raw SPU exists, so no thread is ever an interrupt-tag handler.
int intr_thread_is_bound(uint64_t) {
    return 0;
}

int intr_wait_tag(uint64_t) {
    return 0;
}

int spu_interp_frame_rerun(uint32_t, uint32_t) {
    return 0;
}

// No lifted SPU images exist yet, so there is nothing to match the ELF against.
void spu_raw_image_import(uint32_t, uint32_t) {}

namespace {

uint32_t elf_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint32_t elf_be16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

}  // namespace

// The header fields are untrusted: table entries that do not lie wholly inside the available bytes
// are skipped, and every end is computed in 64 bits.
uint64_t spu_elf_extent(const uint8_t *image, uint64_t avail) {
    constexpr uint64_t ELF32_HEADER = 52;
    constexpr uint64_t ELF32_PHDR = 32;
    constexpr uint64_t ELF32_SHDR = 40;
    constexpr uint32_t SHT_NOBITS = 8;
    if (image == nullptr || avail < ELF32_HEADER) return 0;
    if (image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F') return 0;
    if (image[4] != 1 || image[5] != 2) return 0;  // ELFCLASS32, big-endian
    uint64_t extent = 0;
    uint64_t phoff = elf_be32(image + 28);
    uint64_t phentsize = elf_be16(image + 42);
    uint64_t phnum = elf_be16(image + 44);
    if (phentsize >= ELF32_PHDR) {
        for (uint64_t i = 0; i < phnum; i++) {
            uint64_t at = phoff + i * phentsize;
            if (at + ELF32_PHDR > avail) break;
            uint64_t end = static_cast<uint64_t>(elf_be32(image + at + 4)) + elf_be32(image + at + 16);
            if (end > extent) extent = end;
        }
    }
    uint64_t shoff = elf_be32(image + 32);
    uint64_t shentsize = elf_be16(image + 46);
    uint64_t shnum = elf_be16(image + 48);
    if (shentsize >= ELF32_SHDR) {
        for (uint64_t i = 0; i < shnum; i++) {
            uint64_t at = shoff + i * shentsize;
            if (at + ELF32_SHDR > avail) break;
            if (elf_be32(image + at + 4) == SHT_NOBITS) continue;
            uint64_t end = static_cast<uint64_t>(elf_be32(image + at + 16)) + elf_be32(image + at + 20);
            if (end > extent) extent = end;
        }
    }
    return extent < avail ? extent : avail;
}

void spu_workload_dispatch_async(const uint8_t *, uint64_t, uint32_t) {
    std::fprintf(stderr, "[spu_workload] async dispatch MISS\n");
}
