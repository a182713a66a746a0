// The RSX control area at GCM_CONTROL_BASE (runtime/memory/vm.h) that the game, cellGcmSys and the
// command walker share: the offsets of its words and tables, the local memory window, the context
// handles of the two memory locations, the loads and stores of its words, and the guest writes of
// the whole front end.
//
// Threads: any. A word is one aligned 32-bit value: a store goes through the guest store sequence
// as a release store, a load has acquire order.
#pragma once

#include "runtime/memory/vm.h"

#include <cstdint>

// Offsets in the RSX control area at GCM_CONTROL_BASE (runtime/memory/vm.h).
constexpr uint32_t GCM_PUT_OFFSET = 0x2000u;
constexpr uint32_t GCM_GET_OFFSET = 0x2004u;
constexpr uint32_t GCM_REF_OFFSET = 0x2008u;
constexpr uint32_t GCM_WRAP_CALLBACK_OFFSET = 0x2F00u;
constexpr uint32_t GCM_OFFSET_TABLE_EA_TO_IO = 0x3000u;
constexpr uint32_t GCM_OFFSET_TABLE_IO_TO_EA = 0x5000u;
// Guest-visible big-endian copies of the host tables the getters hand out.
constexpr uint32_t GCM_DISPLAY_INFO_OFFSET = 0x7000u;  // 8 x 16 bytes
constexpr uint32_t GCM_TILE_INFO_OFFSET = 0x7100u;     // 15 x 36 bytes
constexpr uint32_t GCM_ZCULL_INFO_OFFSET = 0x7400u;    // 8 x 48 bytes
constexpr uint32_t GCM_REPORT_AREA_OFFSET = 0x100000u; // 65,536 x {u64 time, u32 value, u32 0}

constexpr uint32_t GCM_LOCAL_ADDRESS = 0xC0000000u;
constexpr uint32_t GCM_LOCAL_SIZE = 0x10000000u;
// The context handles of the two memory locations.
constexpr uint32_t GCM_CONTEXT_LOCAL = 0xFEED0000u;
constexpr uint32_t GCM_CONTEXT_MAIN = 0xFEED0001u;

// Words of the control area, stored through the guest store sequence with release order and loaded
// with acquire order (nothing, or 0, before guest memory exists, as in host-only tests).
void gcm_control_store(uint32_t offset, uint32_t value);
uint32_t gcm_control_load(uint32_t offset);

// The guest store of a big-endian u32 for all of the front end: the write watch, the SPU
// reservation lock and break for a reserved line, the store, the PPU reservation break. No null-page
// or size-limit check and no page write generation (bulk writers note their writes themselves).
void gcm_vm_write32(uint32_t addr, uint32_t value);

// Host code writing len bytes of src (zeros when src is null; the ranges may overlap) directly at
// guest address dst: under the SPU reservation lock, breaking each reserved line it touches, when
// any is reserved; then a new write generation for every touched page. The caller checks the range.
void gcm_guest_copy(uint32_t dst, const void *src, uint32_t len);
