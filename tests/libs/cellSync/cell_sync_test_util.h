// Shared pieces of the cellSync tests: fresh guest memory, calls with fewer arguments, big-endian
// peeks, and an SPU reservation held the way the SPU runtime holds one.
#pragma once

#include "libs/cellSync/cell_sync.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace cell_sync_test {

constexpr uint32_t MEM = 0x10040000u;  // scratch guest memory, 256 KiB
constexpr uint32_t MEM_SIZE = 0x40000u;

using Handler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t);

inline uint32_t call(Handler h, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0,
                     uint64_t e = 0) {
    uint64_t r = h(a, b, c, d, e, 0, 0, 0);
    EXPECT_EQ(r >> 32, 0u) << "results fill r3 as a 32-bit code";
    return static_cast<uint32_t>(r);
}

// An acquire load: the library's words change by compare-and-swap on the other threads of a test.
inline uint32_t be32(uint32_t a) { return vm_load32_acquire(a); }
inline uint64_t be64(uint32_t a) { return vm_peek64(a); }

// Fresh guest memory for each test; ctest runs each TEST in its own process, so the side tables
// are fresh too.
class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, MEM_SIZE);
        std::memset(vm_base + 0xFFFF0000u, 0, 0x10000);
    }
};

// An SPU reservation on one line, held by a context no thread waits on.
struct HeldLine {
    SpuContext &ctx = *spu_context_new();  // contexts are large: on the heap
    explicit HeldLine(uint32_t line) {
        spu_resv_lock();
        ctx.resv_active = 1;
        ctx.resv_ea = line;
        spu_resv_hold(&ctx, line);
        spu_resv_unlock();
    }
    ~HeldLine() {
        spu_resv_release_holder(&ctx);
        spu_context_delete(&ctx);
    }
    HeldLine(const HeldLine &) = delete;
    HeldLine &operator=(const HeldLine &) = delete;
    bool lost() const {
        return ctx.resv_active == 0 && (ctx.event_status & SPU_EVENT_LOST_RESERVATION) != 0;
    }
};

}  // namespace cell_sync_test
