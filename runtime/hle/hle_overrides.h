// The runtime's own HLE override rows (TLS, system time, lightweight mutexes, spinlocks, thread and
// mmapper entry points, offline network answers, the SPU image import), which the runner registers
// with the libraries' rows once at start-up before cellFs and the LV2 table, so that they shadow
// later rows of the same NIDs; and the two small guest allocators other subsystems use.
#pragma once

#include <cstdint>

struct PpuContext;

// The runtime's rows registered by name (TLS, system time, lightweight mutexes and conditions,
// spinlocks, thread and mmapper entry points), in their fixed order. Main thread, at start-up.
void hle_register_named_overrides();

// The guest bump allocator: [0x0F800000, 0x0FE00000), never frees; 0 once it is spent (printed
// once). Locked: any thread may call it.
constexpr uint32_t GUEST_BUMP_START = 0x0F800000u;
constexpr uint32_t GUEST_BUMP_END = 0x0FE00000u;
uint32_t guest_bump_alloc(uint32_t size, uint32_t alignment);
// vm_write32, in the shape the GCM context setup takes.
void guest_store32_callback(uint32_t addr, uint32_t value);

// The SPU image registry: image record address -> the ELF it was imported from (32 pairs).
void spu_image_source_record(uint32_t image, uint32_t elf);
uint32_t spu_image_source_lookup(uint32_t image);
// Room for count (at most 32) 24-byte segment records in the SPU segment ring, which every image
// import (the firmware function and the system call) takes its tables from: the guest address. The
// ring wraps before a table of 32 records could pass its end.
uint32_t hle_spu_ring_alloc(uint32_t count);
// Whether a loadable segment's file bytes (filesz bytes at elf + offset, summed without wrapping)
// lie in guest memory the host may touch; both image imports refuse an ELF with a segment that
// fails this before they record anything, since a thread start later copies those bytes.
bool hle_spu_segment_source_ok(uint32_t elf, uint32_t offset, uint32_t filesz);
// The last imported SPU image, read by the SPU DMA.
struct SpuLastImage {
    uint32_t source;    // guest address of its first segment's bytes
    uint32_t ls_addr;   // LS address of its first segment
    uint32_t span;      // LS address of its last segment record minus the first's
};
SpuLastImage spu_last_imported_image();
