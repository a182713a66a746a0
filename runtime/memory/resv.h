// Lock-line reservations and the guest store sequence.
//
// SPUs reserve 128-byte lines and PPU code reserves words; any other agent's store into reserved
// memory must make the reservation fail. SpuReservationTable records which lines SPUs ever reserved
// (a filter bitmap), who holds them, and the one global spin lock that every store into such a line
// takes; the SPU runtime guards its own channel state with the same lock.
#pragma once

#include <atomic>
#include <cstdint>

struct PpuContext;
struct SpuContext;

// ---- SPU reservations ---------------------------------------------------------------------------

// The spin lock: an exchange of 1 takes it, inline at every user (the lock-line commands take it
// twice per increment); a taken lock is waited for out of line. An exchange of 0 releases it.
extern std::atomic<uint32_t> spu_resv_lock_word;
void spu_resv_lock_wait();
inline void spu_resv_lock() {
    if (spu_resv_lock_word.exchange(1, std::memory_order_acquire) != 0) [[unlikely]]
        spu_resv_lock_wait();
}
inline void spu_resv_unlock() {
    spu_resv_lock_word.exchange(0, std::memory_order_seq_cst);
}
// Whether an SPU ever reserved the line of a (lock-free; no before the first reservation).
bool spu_resv_is_reserved(uint32_t a);
// Caller holds the lock for the next three.
void spu_resv_hold(SpuContext *ctx, uint32_t a);
void spu_resv_break(uint32_t a);
void spu_resv_break_others(uint32_t a, SpuContext *self);
// These take the lock themselves.
void spu_resv_release_holder(SpuContext *ctx);
void spu_resv_drop_range(uintptr_t low, uintptr_t high);
// Reservations lost so far (for tests and reports).
uint32_t spu_resv_lost_count();

// ---- PPU reservation words ------------------------------------------------------------------------

void ppu_resv_register(PpuContext *ctx);
void ppu_resv_break_word(uint32_t a);
PpuContext *ppu_resv_break_line_others(uint32_t a);

// ---- Guest store sequence ---------------------------------------------------------------------------
// How firmware code stores a value into guest memory: the HLE write watch, then the store (under the
// spin lock with a reservation break when an SPU reserved the line), then, for 4- and 8-byte values
// while PPU_RESV_STORE is set, the PPU reservation words of that word. No null-page guard, no
// write generation: firmware that writes data the renderer reads calls vm_note_host_write.
// Callers check the address with vm_range_ok first.
void guest_store8(uint32_t a, uint8_t v);
void guest_store16(uint32_t a, uint16_t v);
void guest_store32(uint32_t a, uint32_t v);
void guest_store64(uint32_t a, uint64_t v);
// The same for an aligned word another thread of the runner takes with an acquire load: the store
// is a release store (vm_store32_release), so that what this thread wrote before is seen with it.
void guest_store32_release(uint32_t a, uint32_t v);
