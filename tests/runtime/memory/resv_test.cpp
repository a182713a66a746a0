// Reservations: SPU lines held by contexts on other real threads and broken by the guest store
// sequence and the store helpers, the holder list, and PPU reservation words.
//
// ctest runs every TEST in its own process: the table, the PPU list and the switches start fresh.
#include "runtime/memory/resv.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;

namespace {

// Exercises SPU line reservations and PPU word reservations by putting contexts into the held
// state by hand, storing or calling a break function, then reading back the flags, event bits and
// lost count. SpuThread supplies a holder that really sleeps on another thread, while the StoreRow
// tables push different store functions through one loop. The holder list, the lost count and the
// PPU list outlive a single call, so the exact totals expected here rely on a fresh process. An
// SPU context must leave the holder list before its memory is freed, hence the release calls that
// close the tests.
constexpr uint32_t LINE = 0x10000080;

// A storing thread may change the field while the test reads it; atomic_ref makes that read atomic
// although the field is a plain integer.
uint32_t load_u32(uint32_t &field) { return std::atomic_ref<uint32_t>(field).load(); }

// An SPU on its own host thread: takes a reservation on a line the way the SPU runtime does (under
// the spin lock), then sleeps on its channel condition until an event arrives or it is told to stop.
struct SpuThread {
    std::unique_ptr<SpuContext> box{spu_context_new()};  // contexts are large: on the heap
    SpuContext &ctx = *box;
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    // Not atomic: the thread writes it before it ends, and the tests read it after join().
    bool woke_by_event = false;
    std::thread thread;

    // Returns once the thread holds both its reservation and ch_lock, so a store made right after
    // construction cannot come before the reservation.
    explicit SpuThread(uint32_t line) {
        thread = std::thread([this, line] {
            // The flag, the address and the list entry change under one lock, so a break that
            // holds the same lock never meets a half-made reservation.
            spu_resv_lock();
            ctx.resv_active = 1;
            ctx.resv_ea = line;
            spu_resv_hold(&ctx, line);
            spu_resv_unlock();
            // Locked before ready is set; wait_for gives the lock up as it goes to sleep, so a
            // waker that takes ch_lock cannot slip in between the check and the sleep.
            std::unique_lock<std::mutex> hold(ctx.ch_lock);
            ready.store(true);
            // The 20 seconds keep a failed break from hanging the test. On timeout the predicate's
            // current value is returned, and the stop test afterwards turns a requested stop into
            // false.
            woke_by_event = ctx.ch_cv.wait_for(hold, std::chrono::seconds(20), [this] {
                return (load_u32(ctx.event_status) & SPU_EVENT_LOST_RESERVATION) != 0 || stop.load();
            }) && !stop.load();
        });
        while (!ready.load()) std::this_thread::yield();
    }
    // Ends a thread whose reservation was not broken. stop is set before the wake so the predicate
    // sees it, and the context leaves the list after the join, before the box frees it.
    void finish() {
        stop.store(true);
        spu_wake(&ctx);
        thread.join();
        spu_resv_release_holder(&ctx);
    }
};

using StoreFn = void (*)(uint32_t a, uint64_t v);

// These wrappers give the stores one signature for the tables. The casts keep the low bytes: fw16
// with 0x1122334455667788 stores 0x7788.
void fw8(uint32_t a, uint64_t v) { guest_store8(a, static_cast<uint8_t>(v)); }
void fw16(uint32_t a, uint64_t v) { guest_store16(a, static_cast<uint16_t>(v)); }
void fw32(uint32_t a, uint64_t v) { guest_store32(a, static_cast<uint32_t>(v)); }
void fw64(uint32_t a, uint64_t v) { guest_store64(a, v); }
void hw8(uint32_t a, uint64_t v) { vm_write8(a, v); }
void hw16(uint32_t a, uint64_t v) { vm_write16(a, v); }
void hw32(uint32_t a, uint64_t v) { vm_write32(a, v); }
void hw64(uint32_t a, uint64_t v) { vm_write64(a, v); }

// width is in bytes. breaks is the expected outcome, for an SPU line in one test and for a PPU
// word in another.
struct StoreRow {
    const char *name;
    StoreFn fn;
    uint32_t width;
    uint32_t addr;
    bool breaks;
};

// A width other than 1, 2 or 4 reads eight bytes.
uint64_t peek(uint32_t width, uint32_t a) {
    return width == 1 ? vm_peek8(a) : width == 2 ? vm_peek16(a) : width == 4 ? vm_peek32(a) : vm_peek64(a);
}

// Contexts sit behind pointers so their addresses stay put when the vector grows or is returned;
// the tests register those raw addresses.
std::vector<std::unique_ptr<PpuContext>> make_contexts(int n) {
    std::vector<std::unique_ptr<PpuContext>> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(std::make_unique<PpuContext>());
        v.back()->reservation = PPU_NO_RESERVATION;
    }
    return v;
}

}  // namespace

TEST(SpuResv, NothingIsReservedBeforeTheFirstReservation) {
    for (uint32_t a : {0u, LINE, 0x7FFFFFFFu, 0xFFFFFFFFu}) EXPECT_FALSE(spu_resv_is_reserved(a)) << a;
    spu_resv_lock();
    // A null context is enough to mark the line as reserved, with no holder to break.
    spu_resv_hold(nullptr, LINE);
    spu_resv_unlock();
    // A line is 128 bytes: 0x100000FF is the last byte of this one, while 0x1000007F and
    // 0x10000100 belong to its neighbours.
    EXPECT_TRUE(spu_resv_is_reserved(LINE + 0x7F));
    EXPECT_FALSE(spu_resv_is_reserved(LINE - 1));
    EXPECT_FALSE(spu_resv_is_reserved(LINE + 0x80));
}

// The reservation is held by an SPU context waiting on another host thread; a store into its line,
// by firmware or by lifted code, sets the lost event, clears the flag and wakes the waiter. Only the
// line that holds the store's first byte counts.
TEST(SpuResv, StoresIntoTheLineBreakAReservationHeldOnAnotherThread) {
    ASSERT_TRUE(vm_reserve());
    // Clearing the low seven address bits gives the line: 0x100000FC falls in 0x10000080, but
    // 0x1000007E falls in 0x10000000.
    const StoreRow rows[] = {
        {"guest_store32", fw32, 4, 0x100000FC, true},  {"guest_store32", fw32, 4, 0x10000100, false},
        {"guest_store8", fw8, 1, 0x10000080, true},    {"guest_store16", fw16, 2, 0x1000007E, false},
        {"guest_store64", fw64, 8, 0x100000F8, true},  {"vm_write32", hw32, 4, 0x100000FC, true},
        {"vm_write32", hw32, 4, 0x1000007C, false},    {"vm_write8", hw8, 1, 0x100000FF, true},
        {"vm_write16", hw16, 2, 0x10000080, true},     {"vm_write64", hw64, 8, 0x10000100, false},
        {"vm_write64", hw64, 8, 0x1000007C, false},  // spills into the line; its first byte is not in it
    };
    for (const StoreRow &r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << std::hex << " at 0x" << r.addr);
        SpuThread spu(LINE);
        // The count runs on across rows, so each row compares with its own starting value.
        uint32_t lost0 = spu_resv_lost_count();
        r.fn(r.addr, 0x1122334455667788ull);
        // Width 2 gives 0xFFFF. Width 8 is handled apart because shifting a 64-bit value by 64 is
        // undefined.
        uint64_t mask = r.width == 8 ? ~0ull : (1ull << (8 * r.width)) - 1;
        EXPECT_EQ(peek(r.width, r.addr), 0x1122334455667788ull & mask);
        if (r.breaks) {
            // Joined without setting stop, so the lost event has to end the wait. After the join
            // the context can be read with plain loads.
            spu.thread.join();
            EXPECT_TRUE(spu.woke_by_event);
            EXPECT_EQ(spu.ctx.event_status, SPU_EVENT_LOST_RESERVATION);
            EXPECT_EQ(spu.ctx.resv_active, 0u);
            EXPECT_EQ(spu_resv_lost_count(), lost0 + 1);
            // The bit stays set: the next store still takes the lock, but nothing is left to break.
            EXPECT_TRUE(spu_resv_is_reserved(r.addr));
            r.fn(r.addr, 0);
            EXPECT_EQ(spu_resv_lost_count(), lost0 + 1);
            spu.stop.store(true);
            spu_resv_release_holder(&spu.ctx);
        } else {
            // The thread is still waiting on this context, hence the atomic reads.
            EXPECT_EQ(load_u32(spu.ctx.resv_active), 1u);
            EXPECT_EQ(load_u32(spu.ctx.event_status), 0u);
            EXPECT_EQ(spu_resv_lost_count(), lost0);
            spu.finish();
            EXPECT_FALSE(spu.woke_by_event);
        }
    }
}

TEST(SpuResv, BreakOthersSparesTheCallerAndBreakSparesNobody) {
    std::unique_ptr<SpuContext> a_box(spu_context_new()), b_box(spu_context_new());
    SpuContext &a = *a_box, &b = *b_box;
    spu_resv_lock();
    for (SpuContext *c : {&a, &b}) {
        c->resv_active = 1;
        c->resv_ea = LINE;
        spu_resv_hold(c, LINE);
    }
    // An address in the middle of the line is enough to find holders registered with its start.
    spu_resv_break_others(LINE + 0x40, &a);
    EXPECT_EQ(a.resv_active, 1u);
    EXPECT_EQ(a.event_status, 0u);
    EXPECT_EQ(b.resv_active, 0u);
    EXPECT_EQ(b.event_status, SPU_EVENT_LOST_RESERVATION);

    // Setting the flag is enough to re-arm b: its address and list entry survived the first break.
    b.resv_active = 1;
    spu_resv_break(LINE + 0x7F);
    EXPECT_EQ(a.resv_active, 0u);
    EXPECT_EQ(b.resv_active, 0u);
    EXPECT_EQ(a.event_status, SPU_EVENT_LOST_RESERVATION);
    spu_resv_unlock();
    // One loss from the first break plus two from the second.
    EXPECT_EQ(spu_resv_lost_count(), 3u);
    spu_resv_release_holder(&a);
    spu_resv_release_holder(&b);
}

TEST(SpuResv, HoldingTwiceListsTheContextOnce) {
    std::unique_ptr<SpuContext> a_box(spu_context_new());
    SpuContext &a = *a_box;
    spu_resv_lock();
    spu_resv_hold(&a, LINE);
    spu_resv_hold(&a, LINE);
    spu_resv_unlock();
    spu_resv_release_holder(&a);  // removes the one node
    spu_resv_lock();
    // Made to look reserved again after the release: a leftover second node would let the break
    // find the context, clear the flag and raise the count.
    a.resv_active = 1;
    a.resv_ea = LINE;
    spu_resv_break(LINE);
    spu_resv_unlock();
    EXPECT_EQ(a.resv_active, 1u);
    EXPECT_EQ(spu_resv_lost_count(), 0u);
}

TEST(SpuResv, DropRangeRemovesAndReportsHoldersInsideIt) {
    // Three contexts side by side in one block, so that a host range holds the first two.
    std::unique_ptr<SpuContext[]> block(new SpuContext[3]());
    SpuContext *ctxs = block.get();
    spu_resv_lock();
    for (int i = 0; i < 3; ++i) {
        // Distinct image numbers tell the contexts apart in the log.
        ctxs[i].image = 10 + i;
        spu_resv_hold(&ctxs[i], LINE);
    }
    spu_resv_unlock();
    testing::internal::CaptureStderr();
    // The end is exclusive: the address of the third context closes the range without including
    // it.
    spu_resv_drop_range(reinterpret_cast<uintptr_t>(&ctxs[0]), reinterpret_cast<uintptr_t>(&ctxs[2]));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("(img=10) dropped at thread exit\n"));
    EXPECT_THAT(err, HasSubstr("(img=11) dropped at thread exit\n"));
    EXPECT_THAT(err, testing::Not(HasSubstr("img=12")));
    spu_resv_lock();
    for (int i = 0; i < 3; ++i) {
        // Arms all three alike, so the break shows who is still listed: the dropped two keep their
        // flag and the third loses it.
        ctxs[i].resv_active = 1;
        ctxs[i].resv_ea = LINE;
    }
    spu_resv_break(LINE);
    spu_resv_unlock();
    EXPECT_EQ(ctxs[0].resv_active, 1u);
    EXPECT_EQ(ctxs[1].resv_active, 1u);
    EXPECT_EQ(ctxs[2].resv_active, 0u);
    spu_resv_release_holder(&ctxs[2]);
}

TEST(SpuResv, PutllcWhyLogsEvent1AndEvent200001) {
    setenv("SPU_PUTLLC_WHY", "1", 1);
    std::unique_ptr<SpuContext> a_box(spu_context_new());
    SpuContext &a = *a_box;
    a.image = 3;
    testing::internal::CaptureStderr();
    spu_resv_lock();
    spu_resv_hold(&a, LINE);
    // Each break clears the flag, so it is set again on every pass to make each pass count as one
    // loss.
    for (int i = 0; i < 200001; ++i) {
        a.resv_active = 1;
        // Both this address and the one broken lie inside the line, yet the log prints the line's
        // start, 0x10000080.
        a.resv_ea = LINE + 4;
        spu_resv_break(LINE + 8);
    }
    spu_resv_unlock();
    std::string err = testing::internal::GetCapturedStderr();
    char want1[128], want2[128];
    std::snprintf(want1, sizeof want1, "[resv-lost] 1: line 0x10000080 taken from img=3 ctx=%p\n",
                  static_cast<void *>(&a));
    std::snprintf(want2, sizeof want2, "[resv-lost] 200001: line 0x10000080 taken from img=3 ctx=%p\n",
                  static_cast<void *>(&a));
    // Compares the whole output, so a message for any loss from 2 to 200000 would fail the test.
    EXPECT_EQ(err, std::string(want1) + want2);
    spu_resv_release_holder(&a);
}

TEST(PpuResv, The129thRegistrationIsNotTracked) {
    setenv("PPU_RESV_STORE", "1", 1);
    auto ctxs = make_contexts(129);
    for (auto &c : ctxs) ppu_resv_register(c.get());
    // Index 127 is the 128th registration, the last one tracked. Both contexts reserve the same
    // word, leaving registration order as the difference.
    ctxs[127]->reservation = 0x10000010;
    ctxs[128]->reservation = 0x10000010;
    // The address is rounded down to its word: 0x10000013 becomes 0x10000010.
    ppu_resv_break_word(0x10000013);
    EXPECT_EQ(ctxs[127]->reservation, PPU_NO_RESERVATION);
    EXPECT_EQ(ctxs[128]->reservation, 0x10000010u);
}

TEST(PpuResv, FirmwareStoresClearTheSameAlignedWordOnlyFor4And8Bytes) {
    setenv("PPU_RESV_STORE", "1", 1);
    ASSERT_TRUE(vm_reserve());
    auto ctxs = make_contexts(1);
    PpuContext &c = *ctxs[0];
    ppu_resv_register(&c);
    const StoreRow rows[] = {
        {"guest_store8", fw8, 1, 0x10000010, false},   {"guest_store16", fw16, 2, 0x10000010, false},
        {"guest_store32", fw32, 4, 0x10000010, true},  {"guest_store32", fw32, 4, 0x10000013, true},
        {"guest_store32", fw32, 4, 0x10000014, false}, {"guest_store64", fw64, 8, 0x10000010, true},
        {"guest_store64", fw64, 8, 0x1000000C, false},  // covers the word, but starts at another one
        {"vm_write32", hw32, 4, 0x10000010, false},     // store helpers leave PPU words alone
    };
    for (const StoreRow &r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << std::hex << " at 0x" << r.addr);
        // Set again for every row, since a breaking row clears it.
        c.reservation = 0x10000010;
        r.fn(r.addr, 0xA5A5A5A5A5A5A5A5ull);
        EXPECT_EQ(c.reservation, r.breaks ? PPU_NO_RESERVATION : 0x10000010u);
    }
}

TEST(PpuResv, WithoutTheSwitchFirmwareStoresLeavePpuWords) {
    // The variable could be inherited from the environment that runs the test.
    unsetenv("PPU_RESV_STORE");
    ASSERT_TRUE(vm_reserve());
    auto ctxs = make_contexts(1);
    ppu_resv_register(ctxs[0].get());
    ctxs[0]->reservation = 0x10000010;
    guest_store32(0x10000010, 1);
    guest_store64(0x10000010, 1);
    EXPECT_EQ(ctxs[0]->reservation, 0x10000010u);
}

TEST(PpuResv, LineBreakSparesTheCallingThreadsContext) {
    auto ctxs = make_contexts(3);
    for (auto &c : ctxs) ppu_resv_register(c.get());
    ctxs[0]->reservation = LINE + 0x10;
    ctxs[1]->reservation = LINE + 0x7C;
    ctxs[2]->reservation = LINE + 0x80;  // the next line
    // Names the context that counts as the caller; the call below spares it and returns it.
    g_host_thread.current_context = ctxs[0].get();
    EXPECT_EQ(ppu_resv_break_line_others(LINE + 0x04), ctxs[0].get());
    EXPECT_EQ(ctxs[0]->reservation, LINE + 0x10);
    EXPECT_EQ(ctxs[1]->reservation, PPU_NO_RESERVATION);
    EXPECT_EQ(ctxs[2]->reservation, LINE + 0x80);
    // The contexts are freed when the test returns, so the pointer must not stay behind.
    g_host_thread.current_context = nullptr;
}
