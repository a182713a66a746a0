// sys_spu_image_import: turns an SPU ELF in guest memory into a guest image record whose segment
// table lives in the SPU segment ring, and remembers which ELF each image record came from.
//
// The ELF is guest data: its header fields are read big-endian with bounds checks, table addresses
// are computed in 64 bits and a table entry that would leave guest memory ends the walk; a loadable
// segment whose bytes leave the guest memory the host may touch makes the import a no-op, as a
// source that is not an ELF does. The ring
// wraps before an import whose records could pass its end, so it never writes into the SPU image
// staging area that follows it (the system call's imports take their tables from the same ring). One lock serialises the ring (imports are rare); the registry has its own.
#include "runtime/hle/hle_overrides.h"

#include "runtime/hle/hle_overrides_internal.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_import_lock;
uint32_t g_ring_cursor = HLE_SPU_RING_START;  // guarded by g_import_lock
SpuLastImage g_last_image{};                  // guarded by g_import_lock

struct ImageSource {
    uint32_t image;  // 0 = free pair
    uint32_t elf;
};
std::mutex g_source_lock;
ImageSource g_sources[HLE_SPU_IMAGE_SOURCES];  // guarded by g_source_lock

struct SegmentRecord {
    uint32_t type;
    uint32_t ls;
    uint32_t size;
    uint32_t src;
};

void write_record(uint32_t at, const SegmentRecord &r) {
    vm_write32(at + 0u, r.type);
    vm_write32(at + 4u, r.ls);
    vm_write32(at + 8u, r.size);
    vm_write32(at + 16u, r.src);
    vm_write32(at + 20u, r.src);
}

// The words around r6 that identify the game's job descriptor, for SPU_IMAGE_DIAG.
void scan_descriptor(uint32_t r6) {
    for (int64_t rel = -1024; rel < 1024; rel += 4) {
        int64_t at = static_cast<int64_t>(r6) + rel;
        if (at < 0 || !vm_range_ok(static_cast<uint32_t>(at), 8)) continue;
        uint32_t a = static_cast<uint32_t>(at);
        uint32_t w = vm_peek32(a);
        if (w == 0x0052E1E8u) {
            std::fprintf(stderr, "        descriptor marker 0x0052E1E8 at r6%+d (0x%08X)\n", static_cast<int>(rel), a);
        } else if (w == 0x248u && vm_peek32(a + 4u) == 0x2CB0u && a >= 0x150u) {
            uint32_t d = a - 0x150u;
            std::fprintf(stderr,
                         "        image quad {248,2CB0,80,2CB0} at r6%+d (0x%08X) => descriptor+0x150, descriptor=0x%08X, "
                         "its +0x140=%08X %08X %08X %08X\n",
                         static_cast<int>(rel), a, d, vm_peek32(d + 0x140u), vm_peek32(d + 0x144u),
                         vm_peek32(d + 0x148u), vm_peek32(d + 0x14Cu));
        }
    }
}

}  // namespace

void spu_image_source_record(uint32_t image, uint32_t elf) {
    if (image == 0 || elf == 0) return;
    std::lock_guard<std::mutex> hold(g_source_lock);
    ImageSource *free_pair = nullptr;
    for (ImageSource &p : g_sources) {
        if (p.image == image) {
            p.elf = elf;
            return;
        }
        if (p.image == 0 && free_pair == nullptr) free_pair = &p;
    }
    if (free_pair != nullptr) *free_pair = {image, elf};
}

uint32_t spu_image_source_lookup(uint32_t image) {
    if (image == 0) return 0;
    std::lock_guard<std::mutex> hold(g_source_lock);
    for (const ImageSource &p : g_sources) {
        if (p.image == image) return p.elf;
    }
    return 0;
}

uint32_t hle_spu_ring_alloc(uint32_t count) {
    if (count > HLE_SPU_MAX_SEGMENTS) count = HLE_SPU_MAX_SEGMENTS;
    std::lock_guard<std::mutex> hold(g_import_lock);
    // Wrap first when a full table might not fit: the staging area begins where the ring ends.
    if (static_cast<uint64_t>(g_ring_cursor) + HLE_SPU_SEGMENT_RECORD * HLE_SPU_MAX_SEGMENTS > HLE_SPU_RING_END)
        g_ring_cursor = HLE_SPU_RING_START;
    const uint32_t off = g_ring_cursor;
    const uint32_t next = off + HLE_SPU_SEGMENT_RECORD * count;
    g_ring_cursor = next >= HLE_SPU_RING_END ? HLE_SPU_RING_START : next;
    return off;
}

bool hle_spu_segment_source_ok(uint32_t elf, uint32_t offset, uint32_t filesz) {
    const uint64_t at = static_cast<uint64_t>(elf) + offset;
    return at <= 0xFFFFFFFFull && vm_range_ok(static_cast<uint32_t>(at), filesz);
}

SpuLastImage spu_last_imported_image() {
    std::lock_guard<std::mutex> hold(g_import_lock);
    return g_last_image;
}

void hle_sys_spu_image_import(PpuContext *ctx) {
    uint32_t img = hle_lo32(ctx->gpr[3]);
    uint32_t src = hle_lo32(ctx->gpr[4]);
    uint32_t r5 = hle_lo32(ctx->gpr[5]);
    uint32_t r6 = hle_lo32(ctx->gpr[6]);
    std::fprintf(stderr, "[HLE] _sys_spu_image_import(img=0x%08X src=0x%08X r5=0x%08X r6=0x%08X)\n", img, src, r5, r6);
    if (vm_base == nullptr || src == 0 || img == 0) {
        ctx->gpr[3] = 0;
        return;
    }
    // A source whose 52-byte header does not fit in guest memory is no ELF either.
    if (!vm_range_ok(src, 52) || vm_peek32(src) != 0x7F454C46u) {
        std::fprintf(stderr, "[HLE] _sys_spu_image_import: src not an ELF -> no-op\n");
        std::fflush(stderr);
        ctx->gpr[3] = 0;
        return;
    }
    uint32_t machine = vm_peek16(src + 18u);
    uint32_t entry = vm_peek32(src + 24u);
    uint32_t phoff = vm_peek32(src + 28u);
    uint32_t phentsize = vm_peek16(src + 42u);
    if (phentsize == 0) phentsize = 32;
    uint32_t phnum = vm_peek16(src + 44u);

    SegmentRecord recs[HLE_SPU_MAX_SEGMENTS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < phnum && count < HLE_SPU_MAX_SEGMENTS; i++) {
        uint64_t ph64 = static_cast<uint64_t>(src) + phoff + static_cast<uint64_t>(i) * phentsize;
        if (ph64 > 0xFFFFFFFFull || !vm_range_ok(static_cast<uint32_t>(ph64), 24)) break;
        uint32_t ph = static_cast<uint32_t>(ph64);
        if (vm_peek32(ph) != 1) continue;
        uint32_t offset = vm_peek32(ph + 4u);
        uint32_t vaddr = vm_peek32(ph + 8u);
        uint32_t filesz = vm_peek32(ph + 16u);
        uint32_t memsz = vm_peek32(ph + 20u);
        if (!hle_spu_segment_source_ok(src, offset, filesz)) {
            std::fprintf(stderr,
                         "[HLE] _sys_spu_image_import: segment %u (offset 0x%X, 0x%X bytes) outside guest memory -> "
                         "no-op\n",
                         i, offset, filesz);
            std::fflush(stderr);
            ctx->gpr[3] = 0;
            return;
        }
        uint32_t at = count;
        recs[count++] = {1, vaddr, filesz, src + offset};
        if (filesz < memsz && at + 1 < HLE_SPU_MAX_SEGMENTS) recs[count++] = {2, vaddr + filesz, memsz - filesz, 0};
    }

    const uint32_t off = hle_spu_ring_alloc(count);
    for (uint32_t k = 0; k < count; k++) write_record(off + HLE_SPU_SEGMENT_RECORD * k, recs[k]);
    if (count > 0) {
        std::lock_guard<std::mutex> hold(g_import_lock);
        g_last_image = {recs[0].src, recs[0].ls, recs[count - 1].ls - recs[0].ls};
    }

    spu_image_source_record(img, src);
    spu_raw_image_import(src, entry);
    vm_write32(img + 0u, 0);
    vm_write32(img + 4u, entry);
    vm_write32(img + 8u, count > 0 ? off : 0);
    vm_write32(img + 12u, count);

    std::fprintf(stderr, "[HLE] _sys_spu_image_import -> entry=0x%05X nsegs=%d machine=%u (SPU=23)\n", entry,
                 static_cast<int>(count), machine);
    if (std::getenv("SPU_IMAGE_DIAG") != nullptr) {
        for (uint32_t k = 0; k < count; k++) {
            uint32_t srcw = recs[k].src;
            std::fprintf(stderr, "        seg[%d] type=%u ls=0x%05X size=%u src=0x%08X%08X\n", static_cast<int>(k),
                         recs[k].type, recs[k].ls, recs[k].size, srcw, srcw);
        }
        if (r6 >= 1 && r6 <= 0xCFFFFFFFu) scan_descriptor(r6);
    }
    std::fflush(stderr);
    ctx->gpr[3] = 0;
}
