// Out-of-line parts of the fixed-point semantics: the named helpers generated code calls (ppu_sraw,
// and the real symbols of vm_read8 and vm_read64) and the conditional stores of stwcx./stdcx.

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_ops_int.h"

int64_t ppu_sraw(uint32_t *xer, int32_t value, uint32_t count) {
    return ppu_sraw_calc(xer, value, count);
}

// vm.h defines vm_read8 and vm_read64 inline, so a translation unit emits them only where it did
// not inline a call. Generated code may declare them as plain extern functions; taking their
// addresses in a table the compiler must keep makes this object define both symbols.
namespace {
using PpuRead8Fn = uint8_t (*)(uint64_t);
using PpuRead64Fn = uint64_t (*)(uint64_t);
struct PpuOutOfLineLoads {
    PpuRead8Fn read8;
    PpuRead64Fn read64;
};
}  // namespace
[[gnu::used]] static const PpuOutOfLineLoads ppu_out_of_line_loads = {&vm_read8, &vm_read64};

// The conditional store. The reservation is consumed whatever happens. The compare-and-swap works on
// the guest's big-endian image, naturally aligned, at vm_base; a misaligned address fails instead of
// becoming a split-lock operation. Being a store it follows the store rules: under the reservation
// spin lock with an SPU reservation break when an SPU ever reserved the line, and a new page write
// generation after a successful store. Stores the null-page guard or the size limit would refuse go
// to the ordinary store helper, which reports and drops them; they count as done so that guest retry
// loops end.
namespace {

template <typename T>
bool ppu_store_conditional(PpuContext *ctx, uint32_t a, T v) {
    constexpr uint32_t size = sizeof(T);
    bool held = ctx->larx_size == size && ctx->larx_addr == a;
    T expected = static_cast<T>(ctx->larx_value);
    ctx->larx_size = 0;
    if (!held || (a & (size - 1)) != 0 || vm_base == nullptr) return false;
    if (a < 0x1000u || (vm_size_limit != 0 && static_cast<uint64_t>(a) + size > vm_size_limit)) {
        if constexpr (size == 4)
            vm_write32(a, v);
        else
            vm_write64(a, v);
        return true;
    }
    T *word = reinterpret_cast<T *>(vm_base + a);
    T want, put;
    if constexpr (size == 4) {
        want = __builtin_bswap32(expected);
        put = __builtin_bswap32(v);
    } else {
        want = __builtin_bswap64(expected);
        put = __builtin_bswap64(v);
    }
    bool stored;
    if (spu_resv_is_reserved(a)) {
        spu_resv_lock();
        stored = __atomic_compare_exchange_n(word, &want, put, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        if (stored) spu_resv_break(a);
        spu_resv_unlock();
    } else {
        stored = __atomic_compare_exchange_n(word, &want, put, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    if (stored) vm_note_host_write(a, size);
    return stored;
}

}  // namespace

bool ppu_stcx32(PpuContext *ctx, uint32_t a, uint32_t v) {
    return ppu_store_conditional<uint32_t>(ctx, a, v);
}

bool ppu_stcx64(PpuContext *ctx, uint32_t a, uint64_t v) {
    return ppu_store_conditional<uint64_t>(ctx, a, v);
}
