// Shared by the tests of SPU threads, channels, the MFC, atomics, events and raw SPUs: the LV2 table
// with the SPU calls, system calls from a scratch context, guest memory for records and images, and
// the test images imported and started as a game would.
#pragma once

#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_threads.h"
#include "tests/runtime/spu/spu_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace spu_kernel {

// Guest addresses the tests use: records, an argument area, image bytes, data buffers.
constexpr uint32_t REC = 0x00400000;    // small records (ids, causes, statuses)
constexpr uint32_t ARGS = 0x00401000;   // argument blocks, 32 bytes apart
constexpr uint32_t IMAGES = 0x00410000; // image records, 16 bytes apart
constexpr uint32_t ELFS = 0x00420000;   // ELF bytes, 64 KiB apart
constexpr uint32_t DATA = 0x00500000;   // data buffers

inline void boot() {
    ASSERT_TRUE(vm_reserve());
    lv2_build_syscall_table(Lv2SyscallTable);
}

struct Call {
    PpuContext ctx{};
    uint64_t rc = 0;
};

inline Call call(uint32_t n, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0,
                 uint64_t a8 = 0) {
    Call c;
    c.ctx.reservation = PPU_NO_RESERVATION;
    c.ctx.gpr[3] = a3;
    c.ctx.gpr[4] = a4;
    c.ctx.gpr[5] = a5;
    c.ctx.gpr[6] = a6;
    c.ctx.gpr[7] = a7;
    c.ctx.gpr[8] = a8;
    c.ctx.gpr[11] = n;
    c.rc = Lv2SyscallTable[n](&c.ctx);
    return c;
}
inline uint64_t sc(uint32_t n, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0,
                   uint64_t a8 = 0) {
    return call(n, a3, a4, a5, a6, a7, a8).rc;
}
constexpr uint64_t sx(uint32_t code) {
    return lv2_result(code);
}

// An argument value both argument layouts agree on: word 0 of the register is v either way.
constexpr uint64_t arg(uint32_t v) {
    return static_cast<uint64_t>(v) << 32 | v;
}

inline void put_args(uint32_t at, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    vm_poke64(at, a0);
    vm_poke64(at + 8, a1);
    vm_poke64(at + 16, a2);
    vm_poke64(at + 24, a3);
}

// The ELF copied into guest memory and imported by system call 157 into the image record.
inline void import(uint32_t img, uint32_t elf_at, const uint8_t *elf, uint32_t size) {
    std::memcpy(vm_base + elf_at, elf, size);
    ASSERT_EQ(sc(157, img, elf_at), 0u);
}

// A test image's code moved to local-store page `page` (its entry and its one segment's address;
// branches are relative and move with it), where no lifted piece is registered, imported into img
// from ELFS: a thread of it runs only in the interpreter.
inline void import_unlifted(uint32_t img, const uint8_t *elf, uint32_t size, uint8_t page) {
    std::vector<uint8_t> copy(elf, elf + size);
    for (uint32_t at : {24u, 52u + 8u, 52u + 12u}) copy[at + 2] = page;
    import(img, ELFS, copy.data(), size);
}
inline uint32_t group_create(uint32_t threads, int32_t prio = 100) {
    EXPECT_EQ(sc(170, REC, threads, static_cast<uint64_t>(static_cast<int64_t>(prio)), 0), 0u);
    return vm_peek32(REC);
}

inline uint32_t thread_init(uint32_t gid, uint32_t index, uint32_t img, uint32_t args) {
    EXPECT_EQ(sc(172, REC + 4, gid, index, img, 0, args), 0u);
    return vm_peek32(REC + 4);
}

struct Join {
    uint32_t cause;
    int32_t status;
};
inline Join join(uint32_t gid) {
    EXPECT_EQ(sc(178, gid, REC + 8, REC + 12), 0u);
    return {vm_peek32(REC + 8), static_cast<int32_t>(vm_peek32(REC + 12))};
}

// An event queue of the given type (1 PPU, 2 SPU) and key; its id.
inline uint32_t queue_create(uint32_t type, uint64_t key, uint32_t size = 32) {
    const uint32_t attr = REC + 0x100;
    vm_poke32(attr, 2);
    vm_poke32(attr + 4, type);
    vm_poke64(attr + 8, 0);
    EXPECT_EQ(sc(128, REC + 0x40, attr, key, size), 0u);
    return vm_peek32(REC + 0x40);
}

inline Lv2Event receive(uint32_t queue, uint64_t timeout_us = 5000000) {
    Call c = call(130, queue, 0, timeout_us);
    EXPECT_EQ(c.rc, 0u) << "no event on queue " << queue;
    return {c.ctx.gpr[4], c.ctx.gpr[5], c.ctx.gpr[6], c.ctx.gpr[7]};
}

// Polls until pred holds or a few seconds pass; true when it held.
template <typename Pred>
bool eventually(Pred pred, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// A context's status word, as another thread reads it.
inline uint32_t status_of(SpuContext *c) {
    return std::atomic_ref<uint32_t>(c->status).load(std::memory_order_acquire);
}

inline bool thread_running(uint32_t tid) {
    return sc(165, tid, 0) == sx(CELL_ENOSYS);
}

// A context whose local store is exactly 256 KiB on the heap (a copy past its end is a sanitizer
// error), driven through its channels as lifted code drives them.
struct MfcSpu {
    spu_test::CtxPtr ctx = spu_test::new_ctx();
    std::unique_ptr<uint8_t[]> ls{new uint8_t[SPU_LS_SIZE]()};
    MfcSpu() { ctx->ls = ls.get(); }
    ~MfcSpu() {
        spu_resv_release_holder(ctx.get());
        spu_mfc_engine_release(ctx.get());
    }
    SpuContext *operator->() { return ctx.get(); }
    SpuContext *get() { return ctx.get(); }
    void wr(uint32_t ch, uint32_t v) {
        SpuReg r{};
        r._u32[0] = v;
        spu_wrch(ctx.get(), ch, &r);
    }
    uint32_t rd(uint32_t ch) {
        SpuReg r;
        return spu_rdch(&r, ctx.get(), ch)->_u32[0];
    }
    void cmd(uint32_t lsa, uint32_t eah, uint32_t eal, uint32_t size, uint32_t tag, uint32_t command) {
        wr(16, lsa);
        wr(17, eah);
        wr(18, eal);
        wr(19, size);
        wr(20, tag);
        wr(21, command);
    }
    // The tag status of the tags in mask, immediate.
    uint32_t tags(uint32_t mask) {
        wr(22, mask);
        wr(23, 0);
        return rd(24);
    }
    // One lock-line command on the line at ea from LS lsa; its atomic status.
    uint32_t atom(uint32_t command, uint32_t ea, uint32_t lsa = 0x4000) {
        wr(16, lsa);
        wr(18, ea);
        wr(21, command);
        return rd(27);
    }
};

}  // namespace spu_kernel
