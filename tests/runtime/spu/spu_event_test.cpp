// SPU threads and the PPU side through events: sends, throws and event-flag sets through the
// interrupt mailbox, receives through stop 0x110, notifications, the connect and bind calls, mailbox
// and signal writes (also before a thread has a context), and local-store access with its checks.
#include "tests/runtime/spu/spu_kernel_util.h"

#include "runtime/spu/spu_interp.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace spu_kernel;
using spu_test::CtxPtr;

constexpr uint64_t SPU_SOURCE = 0xFFFFFFFF53505501ull;

void wr(SpuContext *c, uint32_t ch, uint32_t v) {
    SpuReg r{};
    r._u32[0] = v;
    spu_wrch(c, ch, &r);
}

// The events image's mode-0 thread: each report is an event on its port-1 queue.
TEST(SpuEvents, MailboxEchoSignalsNotificationsAndPortChoice) {
    boot();
    import(IMAGES, ELFS, spu_test_events_elf, spu_test_events_elf_size);
    const uint32_t q1 = queue_create(1, 0x100), q2 = queue_create(1, 0x200);
    const uint32_t gid = group_create(1);
    put_args(ARGS, arg(0));
    const uint32_t tid = thread_init(gid, 0, IMAGES, ARGS);
    EXPECT_EQ(sc(191, tid, q1, 1, 1), 0u);                      // port 1 -> q1, the default queue too
    EXPECT_EQ(sc(251, gid, q2, 0x2, REC + 0x80), 0u);           // port 1 of the group
    EXPECT_EQ(vm_base[REC + 0x80], 1);
    EXPECT_EQ(sc(251, gid, q2, 0xA, REC + 0x80), 0u);           // port 1 is taken: port 3
    EXPECT_EQ(vm_base[REC + 0x80], 3);
    EXPECT_EQ(sc(251, gid, q2, 0x2, REC + 0x80), sx(0x80010015u)) << "every requested port taken";
    EXPECT_EQ(sc(251, gid, q2, 0, REC + 0x80), sx(CELL_EINVAL));
    EXPECT_EQ(sc(251, gid, q2, 0x10, 0), sx(CELL_EFAULT));
    EXPECT_EQ(sc(251, 0x1777, q2, 0x10, REC), sx(CELL_ESRCH));
    EXPECT_EQ(sc(187, tid, 2), 0u);  // signal 2 ORs, signal 1 queues
    ASSERT_EQ(sc(173, gid), 0u);
    EXPECT_EQ(sc(190, tid, 0x77), 0u);
    auto report = [&](uint32_t code, uint64_t data3) {
        const Lv2Event e = receive(q1);
        EXPECT_EQ(e.source, SPU_SOURCE);
        EXPECT_EQ(e.data1, tid);
        EXPECT_EQ(e.data2, 1ull << 32 | code);
        EXPECT_EQ(e.data3, data3) << "report 0x" << std::hex << code;
    };
    report(0x123, 0x77);
    report(0x124, 0);  // the reply to the first send
    // The thread waits for signal 1: four mailbox words go in, the fifth is refused after 250 ms.
    for (uint32_t k = 1; k <= 4; ++k) EXPECT_EQ(sc(190, tid, k * 10), 0u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sc(190, tid, 50), sx(CELL_EBUSY));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
    EXPECT_EQ(sc(184, tid, 1, 0x1), 0u);
    EXPECT_EQ(sc(184, tid, 1, 0x2), 0u);
    EXPECT_EQ(sc(184, tid, 0, 0x10), 0u);
    EXPECT_EQ(sc(184, tid, 0, 0x20), 0u);
    report(0x125, 100);
    report(0x126, 0x3);   // OR mode: one word
    report(0x127, 0x20);  // overwrite mode: the second word queued
    report(0x128, 0x10);
    const Lv2Event n = receive(q1);
    EXPECT_EQ(n.source, static_cast<uint64_t>(tid) << 32 | 2);
    EXPECT_EQ(n.data1, 0x90000001u);
    const Lv2Event p3 = receive(q2);
    EXPECT_EQ(p3.data2, 3ull << 32 | 0x42);
    EXPECT_EQ(p3.data3, 0x77u);
    EXPECT_EQ(join(gid).cause, 2u);
    EXPECT_EQ(sc(184, tid, 2, 1), sx(CELL_EINVAL));
    EXPECT_EQ(sc(184, 0x2FFF, 0, 1), sx(CELL_ESRCH));
}

// The receive thread: a port send reaches it through its bound SPU queue.
TEST(SpuEvents, AStop0x110ReceivesWhatAPortSends) {
    boot();
    import(IMAGES, ELFS, spu_test_events_elf, spu_test_events_elf_size);
    const uint32_t qs = queue_create(2, 0x300);
    const uint32_t gid = group_create(1);
    const uint32_t result = DATA + 0x1000;
    put_args(ARGS, arg(1), arg(0x55), arg(result));
    const uint32_t tid = thread_init(gid, 0, IMAGES, ARGS);
    EXPECT_EQ(sc(193, tid, qs, 0x55), 0u);
    EXPECT_EQ(sc(193, tid, qs, 0x56), sx(CELL_EBUSY)) << "the queue is bound";
    EXPECT_EQ(sc(134, REC + 0x90, 1, 0xABC), 0u);
    const uint32_t port = vm_peek32(REC + 0x90);
    EXPECT_EQ(sc(136, port, qs), 0u);
    ASSERT_EQ(sc(173, gid), 0u);
    EXPECT_TRUE(eventually([&] { return thread_running(tid); }));
    EXPECT_EQ(sc(138, port, 0x1111, 0x2222, 0x3333), 0u);
    EXPECT_EQ(join(gid).cause, 2u);
    const uint32_t want[4] = {0, 0x1111, 0x2222, 0x3333};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(vm_peek32(result + 16 * k), want[k]);
}

TEST(SpuEvents, BindingsAndConnections) {
    boot();
    import(IMAGES, ELFS, spu_test_events_elf, spu_test_events_elf_size);
    const uint32_t gid = group_create(1);
    const uint32_t tid = thread_init(gid, 0, IMAGES, 0);
    const uint32_t ppu_q = queue_create(1, 0x400);
    EXPECT_EQ(sc(193, tid, ppu_q, 1), sx(CELL_EINVAL)) << "not an SPU queue";
    EXPECT_EQ(sc(193, tid, 129, 1), sx(CELL_ESRCH));
    EXPECT_EQ(sc(193, 0x2FFF, ppu_q, 1), sx(CELL_ESRCH));
    uint32_t qs[9];
    for (uint32_t k = 0; k < 9; ++k) qs[k] = queue_create(2, 0x500 + k);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(sc(193, tid, qs[k], 0x10 + k), 0u);
    EXPECT_EQ(sc(193, tid, qs[8], 0x10), sx(CELL_EBUSY)) << "the same key";
    EXPECT_EQ(sc(193, tid, qs[8], 0x99), sx(CELL_EAGAIN)) << "a ninth binding";
    EXPECT_EQ(sc(194, tid, 0x13), 0u);
    EXPECT_EQ(sc(194, tid, 0x13), sx(CELL_ESRCH));
    EXPECT_EQ(sc(193, tid, qs[8], 0x99), 0u);
    EXPECT_EQ(sc(191, 0x2FFF, ppu_q, 1, 1), 0u) << "an unknown thread is only reported";
    EXPECT_EQ(sc(185, 0x1777, ppu_q), sx(CELL_ESRCH));
    EXPECT_EQ(sc(185, gid, ppu_q), 0u);
    EXPECT_EQ(sc(186, gid), 0u);
    EXPECT_EQ(sc(186, 0x1777), 0u);
}

// The hooks on a context of a group, driven directly.
TEST(SpuEvents, HookAnswersThroughTheInboundMailbox) {
    boot();
    import(IMAGES, ELFS, spu_test_events_elf, spu_test_events_elf_size);
    const uint32_t gid = group_create(1);
    const uint32_t tid = thread_init(gid, 0, IMAGES, 0);
    CtxPtr c = spu_test::new_ctx();
    c->thread_id = tid;
    c->group_id = gid;
    auto reply = [&] { return spu_mbox_count(&c->in_mbox) != 0 ? spu_mbox_pop(&c->in_mbox) : 0xDEADu; };
    // An event-flag set: code 0x80 answers, 0xC0 does not; bit numbers above 63 are refused.
    const uint32_t fattr = REC + 0x100;
    vm_poke32(fattr, 2);
    vm_poke32(fattr + 4, 1);
    ASSERT_EQ(sc(82, REC + 0x40, fattr, 0), 0u);
    const uint32_t flag = vm_peek32(REC + 0x40);
    wr(c.get(), 28, flag);
    wr(c.get(), 30, 0x80000005);
    EXPECT_EQ(reply(), 0u);
    EXPECT_EQ(sc(139, flag, REC + 0x48), 0u);
    EXPECT_EQ(vm_peek64(REC + 0x48), 1ull << 5);
    wr(c.get(), 28, flag);
    wr(c.get(), 30, 0x80000040);
    EXPECT_EQ(reply(), CELL_EINVAL) << "bit 64";
    wr(c.get(), 28, flag);
    wr(c.get(), 30, 0xC0000040);
    EXPECT_EQ(reply(), 0xDEADu) << "code 0xC0 answers nothing";
    wr(c.get(), 30, 0x80000001);
    EXPECT_EQ(reply(), CELL_EINVAL) << "no flag id in the outbound mailbox";
    // A send with no queue connected waits 200 ms, then answers 0x80010016; a throw never answers.
    wr(c.get(), 28, 1);
    const auto t0 = std::chrono::steady_clock::now();
    wr(c.get(), 30, 0x05000001);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
    EXPECT_EQ(reply(), 0x80010016u);
    wr(c.get(), 28, 1);
    wr(c.get(), 30, 0x45000001);
    EXPECT_EQ(reply(), 0xDEADu);
    wr(c.get(), 30, 0x05000001);
    EXPECT_EQ(reply(), CELL_EINVAL) << "an empty outbound mailbox";
    // Stop 0x110 with an empty outbound mailbox, and with a key nobody bound.
    spu_store_status_code(c.get(), SPU_STATUS_STOPPED, 0x110);
    EXPECT_EQ(spu_thread_stop_hook(c.get()), 1);
    EXPECT_EQ(c->status, SPU_STATUS_RUNNING);
    EXPECT_EQ(c->in_reply.count, 1u);
    EXPECT_EQ(c->in_reply.values[0], CELL_EINVAL);
    wr(c.get(), 28, 0x999);
    spu_store_status_code(c.get(), SPU_STATUS_STOPPED, 0x110);
    c->in_reply = SpuInReply{};
    EXPECT_EQ(spu_thread_stop_hook(c.get()), 1);
    EXPECT_EQ(c->in_reply.values[0], CELL_EINVAL);
    spu_store_status_code(c.get(), SPU_STATUS_STOPPED, 0x101);
    EXPECT_EQ(spu_thread_stop_hook(c.get()), 0) << "other stops are not the hook's";
    spu_resv_release_holder(c.get());
}

TEST(SpuEvents, LocalStoreAccessAndSignalsBeforeAContextExists) {
    boot();
    import(IMAGES, ELFS, spu_test_exit_elf, spu_test_exit_elf_size);
    const uint32_t gid = group_create(1);
    put_args(ARGS, arg(3));  // poll the mailbox count
    const uint32_t tid = thread_init(gid, 0, IMAGES, ARGS);
    const uint64_t big = 0xFFFFFFFFFFFFFFF8ull;
    const struct {
        uint64_t addr, size;
        uint64_t rc;
    } writes[] = {
        {0x3FFFC, 4, 0}, {0x3FFFD, 4, sx(CELL_EINVAL)}, {0x100, 3, sx(CELL_EINVAL)}, {0x100, 8, 0},
        {big, 16, sx(CELL_EINVAL)}, {0x10, big, sx(CELL_EINVAL)}, {0x40000, 1, sx(CELL_EINVAL)},
    };
    for (const auto &w : writes) {
        EXPECT_EQ(sc(181, tid, w.addr, 0x1122334455667788ull, w.size), w.rc) << w.addr << "+" << w.size;
        EXPECT_EQ(sc(182, tid, w.addr, REC + 0x20, w.size), w.rc) << w.addr << "+" << w.size;
    }
    EXPECT_EQ(sc(182, tid, 0x100, REC + 0x20, 8), 0u);
    EXPECT_EQ(vm_peek64(REC + 0x20), 0x1122334455667788ull);
    EXPECT_EQ(sc(182, tid, 0x3FFFC, REC + 0x20, 4), 0u);
    EXPECT_EQ(vm_peek64(REC + 0x20), 0x55667788ull);
    EXPECT_EQ(sc(182, tid, 0x100, 0xFFFFFFFC, 8), sx(CELL_EFAULT)) << "the out-address first";
    EXPECT_EQ(sc(182, tid, 0x100, 0, 8), sx(CELL_ESRCH));
    EXPECT_EQ(sc(181, 0x2FFF, 0, 0, 4), sx(CELL_ESRCH));
    // A signal written before the thread has a context is kept and is in its signal register once
    // the start built one; a mailbox word then ends the thread's poll.
    EXPECT_EQ(sc(184, tid, 0, 0xAB), 0u);
    ASSERT_EQ(sc(173, gid), 0u);
    SpuThreadSlot *slot = spu_slot_find(tid);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(eventually([&] { return thread_running(tid); }));
    {
        std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
        ASSERT_NE(slot->ctx, nullptr);
        EXPECT_EQ(spu_mbox_count(&slot->ctx->signal1), 1u);
        EXPECT_EQ(slot->ctx->signal1.front, 0xABu);
    }
    EXPECT_EQ(sc(190, tid, 5), 0u);
    EXPECT_EQ(join(gid).status, 0);
    EXPECT_EQ(sc(165, tid, REC), 0u);
    EXPECT_EQ(vm_peek32(REC), 5u);
}

// Mailbox writes reach a live job context, never a second run beside it.
TEST(SpuEvents, MailboxWritesReachALiveJobContext) {
    boot();
    setenv("RD_SPU_INTERP", "1", 1);
    setenv("RD_SPU_INTERP_ASYNC", "1", 1);
    // The exit image's code moved to 0x8B00 has no pieces.
    ASSERT_NO_FATAL_FAILURE(import_unlifted(IMAGES, spu_test_exit_elf, spu_test_exit_elf_size, 0x8B));
    const uint32_t gid = group_create(1);
    put_args(ARGS, arg(2));  // wait for a mailbox word
    const uint32_t tid = thread_init(gid, 0, IMAGES, ARGS);
    ASSERT_EQ(sc(173, gid), 0u);
    SpuThreadSlot *slot = spu_slot_find(tid);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
        return slot->published != nullptr;
    }));
    testing::internal::CaptureStderr();
    EXPECT_EQ(sc(190, tid, 0x31), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("-> live worker"), std::string::npos) << log;
    EXPECT_EQ(log.find("re-running worker"), std::string::npos) << log;
    EXPECT_EQ(join(gid).cause, 2u);
    EXPECT_EQ(sc(165, tid, REC), 0u);
    EXPECT_EQ(vm_peek32(REC), 0x102u);
    unsetenv("RD_SPU_INTERP_ASYNC");
    unsetenv("RD_SPU_INTERP");
}

// The data1 words of the events from one source left in a queue, in order (a short timed receive
// ends the count).
std::vector<uint64_t> drain(uint32_t queue, uint64_t source) {
    std::vector<uint64_t> got;
    for (;;) {
        Call c = call(130, queue, 0, 1000);
        if (c.rc != 0) break;
        if (c.ctx.gpr[4] == source) got.push_back(c.ctx.gpr[5]);
    }
    return got;
}

// A staged event goes only to a program that receives from its queue: a program at its stop 0x110
// over and over, on a thread of its own, whose key is bound to one queue, takes none of the events a
// PPU thread sends to another queue (every one of them is in that queue, in order), and of those sent
// to its own queue each reaches one receiver: the program or the queue.
TEST(SpuEvents, AStagedEventGoesOnlyToAProgramThatReceivesFromItsQueue) {
    boot();
    import(IMAGES, ELFS, spu_test_events_elf, spu_test_events_elf_size);
    const uint32_t mine = queue_create(2, 0x600), other = queue_create(1, 0x700, 64);
    const uint32_t gid = group_create(1);
    const uint32_t tid = thread_init(gid, 0, IMAGES, 0);
    ASSERT_EQ(sc(193, tid, mine, 1), 0u);  // the flow program's stop 0x110 names key 1
    uint32_t ports[2];
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(sc(134, REC + 0x90, 1, 0xA00 + k), 0u);
        ports[k] = vm_peek32(REC + 0x90);
        ASSERT_EQ(sc(136, ports[k], k == 0 ? other : mine), 0u);
    }
    std::atomic<bool> stop{false};
    std::vector<uint64_t> taken;
    std::thread program([&] {
        CtxPtr f = spu_test::flow_ctx();
        f->image = -1;
        f->thread_id = tid;
        while (!stop.load()) {
            if (spu_interp_run(f.get(), spu_test_flow_sym_s110, 0) == 0x111u)
                taken.push_back(f->regs[5]._u32[0]);
            else
                spu_mbox_pop(&f->out_mbox);  // the key of a stop nothing answered
        }
    });
    constexpr uint32_t SENDS = 1000;
    std::vector<uint64_t> sent;
    for (uint32_t i = 0; i < SENDS; ++i) {
        ASSERT_EQ(sc(138, ports[0], 0x1000 + i, 2, 3), 0u);
        sent.push_back(0x1000 + i);
        if (i % 64 == 63) {
            EXPECT_EQ(drain(other, 0xA00), std::vector<uint64_t>(sent.end() - 64, sent.end()));
        }
    }
    EXPECT_EQ(drain(other, 0xA00), std::vector<uint64_t>(sent.end() - SENDS % 64, sent.end()));
    std::vector<uint64_t> queued;
    for (uint32_t i = 0; i < SENDS; ++i) {
        ASSERT_EQ(sc(138, ports[1], 0x5000 + i, 2, 3), 0u);
        if (i % 16 == 15)
            for (uint64_t d : drain(mine, 0xA01)) queued.push_back(d);
    }
    for (uint64_t d : drain(mine, 0xA01)) queued.push_back(d);
    stop = true;
    program.join();
    for (uint64_t d : taken) EXPECT_GE(d, 0x5000u) << "taken from a queue the program does not receive from";
    std::vector<uint64_t> all = taken;
    all.insert(all.end(), queued.begin(), queued.end());
    std::sort(all.begin(), all.end());
    std::vector<uint64_t> want;
    for (uint32_t i = 0; i < SENDS; ++i) want.push_back(0x5000 + i);
    EXPECT_EQ(all, want) << taken.size() << " taken by the program, " << queued.size() << " queued";
}

// Which staged event a program's stop 0x110 takes: its own thread's send's before an older one of
// another thread, and none of a queue it does not receive from; an event left after a re-run stays
// for its queue's program until the next send to that queue replaces it, or the queue goes.
TEST(SpuEvents, AStopTakesItsOwnSendsEventFirstAndALeftOneWhileItsQueueLasts) {
    boot();
    import(IMAGES, ELFS, spu_test_events_elf, spu_test_events_elf_size);
    const uint32_t qa = queue_create(2, 0x900), qb = queue_create(2, 0x901);
    const uint32_t gid = group_create(1);
    const uint32_t tid = thread_init(gid, 0, IMAGES, 0);
    ASSERT_EQ(sc(193, tid, qa, 1), 0u);  // the flow program's stop 0x110 names key 1
    CtxPtr f = spu_test::flow_ctx();
    f->image = -1;
    f->thread_id = tid;
    auto stop_takes = [&]() -> uint32_t {  // data1 of the event the stop took, 0 for none
        if (spu_interp_run(f.get(), spu_test_flow_sym_s110, 0) == 0x111u) return f->regs[5]._u32[0];
        spu_mbox_pop(&f->out_mbox);
        return 0;
    };
    uint32_t theirs = 0, of_qb = 0;
    std::thread([&] {
        theirs = spu_staged_event_stage(qa, spu_queue_generation_now(qa), 0xA1, 0, 0);
        of_qb = spu_staged_event_stage(qb, spu_queue_generation_now(qb), 0xB1, 0, 0);
    }).join();
    const uint32_t mine = spu_staged_event_stage(qa, spu_queue_generation_now(qa), 0xC1, 0, 0);
    EXPECT_EQ(stop_takes(), 0xC1u) << "its own send's, though the other is older";
    EXPECT_EQ(stop_takes(), 0xA1u);
    EXPECT_EQ(stop_takes(), 0u) << "qb's event is another program's";
    EXPECT_FALSE(spu_staged_event_withdraw(mine));
    EXPECT_FALSE(spu_staged_event_withdraw(theirs));
    EXPECT_TRUE(spu_staged_event_withdraw(of_qb));
    // A left event: a send to another queue leaves it, the next send to its queue replaces it.
    spu_staged_event_leave(spu_staged_event_stage(qa, spu_queue_generation_now(qa), 0xD1, 0, 0));
    EXPECT_TRUE(spu_staged_event_withdraw(spu_staged_event_stage(qb, spu_queue_generation_now(qb), 0xE1, 0, 0)));
    const uint32_t next = spu_staged_event_stage(qa, spu_queue_generation_now(qa), 0xD2, 0, 0);
    EXPECT_EQ(stop_takes(), 0xD2u);
    EXPECT_EQ(stop_takes(), 0u) << "the left event was replaced";
    EXPECT_FALSE(spu_staged_event_withdraw(next));
    spu_staged_event_leave(spu_staged_event_stage(qa, spu_queue_generation_now(qa), 0xD3, 0, 0));
    EXPECT_EQ(stop_takes(), 0xD3u) << "a left event is its queue's program's";
    // A destroyed queue's left event goes with it: a new queue of its id does not deliver it.
    spu_staged_event_leave(spu_staged_event_stage(qa, spu_queue_generation_now(qa), 0xF1, 0, 0));
    ASSERT_EQ(sc(129, qa), 0u);
    ASSERT_EQ(queue_create(2, 0x902), qa);
    EXPECT_EQ(stop_takes(), 0u);
}

// Two PPU threads sending to one interpreted program's port at once: every send re-runs the program
// (or meets its live run), every event is received by it once, none is queued or left.
TEST(SpuEvents, ConcurrentSendsToAnInterpretedProgramEachReachIt) {
    boot();
    setenv("RD_SPU_INTERP", "1", 1);
    ASSERT_NO_FATAL_FAILURE(import_unlifted(IMAGES, spu_test_events_elf, spu_test_events_elf_size, 0x8E));
    const uint32_t qs = queue_create(2, 0x800);
    const uint32_t gid = group_create(1);
    const uint32_t result = DATA + 0x2000;
    put_args(ARGS, arg(1), arg(0x55), arg(result));
    const uint32_t tid = thread_init(gid, 0, IMAGES, ARGS);
    ASSERT_EQ(sc(193, tid, qs, 0x55), 0u);
    ASSERT_EQ(sc(191, tid, qs, 1, 1), 0u);  // the queue whose sends re-run the thread's program
    ASSERT_EQ(sc(134, REC + 0x90, 1, 0xABC), 0u);
    const uint32_t port = vm_peek32(REC + 0x90);
    ASSERT_EQ(sc(136, port, qs), 0u);
    constexpr uint32_t SENDS = 100;
    testing::internal::CaptureStderr();
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (uint32_t t = 0; t < 2; ++t)
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < SENDS; ++i)
                if (sc(138, port, 0x10000 * (t + 1) + i, 0x22, 0x33) != 0) failed.fetch_add(1);
        });
    for (auto &s : senders) s.join();
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("RD_SPU_INTERP");
    EXPECT_EQ(failed.load(), 0);
    auto count = [&](const char *what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // A run that took an event stores it and stops with 0x102; one that found none ends at its 0x110.
    EXPECT_EQ(count("done (stop=0x102"), 2 * SENDS);
    EXPECT_EQ(count("done (stop=0x110"), 0u);
    // (The runs' own exit words reach the queue as notifications.)
    EXPECT_EQ(drain(qs, 0xABC), std::vector<uint64_t>{}) << "queued, where the program never reads";
    const uint32_t last = vm_peek32(result + 16);
    EXPECT_TRUE((last & 0xFFFF) < SENDS && (last >> 16 == 1 || last >> 16 == 2)) << std::hex << last;
    for (const SpuStagedEvent &e : spu_staged_events) EXPECT_EQ(e.flag.load(), 0u) << "an event left staged";
}

// A queue destroyed while SPU threads stay connected and bound to it, and a new queue made under its
// id for another thread's program: an event sent to the new queue re-runs and reaches that program,
// not the old one (an interpreted program's re-run and staged event, and a lifted program's receive
// at its stop 0x110, which finds its queue gone and leaves the event in the new one).
TEST(SpuEvents, AThreadLeftOnADestroyedQueueTakesNothingOfANewQueueOfItsId) {
    boot();
    setenv("RD_SPU_INTERP", "1", 1);
    ASSERT_NO_FATAL_FAILURE(import_unlifted(IMAGES, spu_test_events_elf, spu_test_events_elf_size, 0x8E));
    const uint32_t old_q = queue_create(2, 0xA10);
    const uint32_t results[2] = {DATA + 0x3000, DATA + 0x3100};
    std::memset(vm_base + DATA + 0x3000, 0, 0x200);
    uint32_t tids[2];
    auto program = [&](int k, uint32_t queue) {
        put_args(ARGS + 32 * k, arg(1), arg(0x55), arg(results[k]));
        tids[k] = thread_init(group_create(1), 0, IMAGES, ARGS + 32 * k);
        ASSERT_EQ(sc(193, tids[k], queue, 0x55), 0u);
        ASSERT_EQ(sc(191, tids[k], queue, 1, 1), 0u);  // the queue whose sends re-run the program
    };
    program(0, old_q);
    ASSERT_EQ(sc(129, old_q), 0u);
    const uint32_t new_q = queue_create(2, 0xA11);
    ASSERT_EQ(new_q, old_q) << "the test needs the id given out again";
    program(1, new_q);
    ASSERT_EQ(sc(134, REC + 0x90, 1, 0xABC), 0u);
    const uint32_t port = vm_peek32(REC + 0x90);
    ASSERT_EQ(sc(136, port, new_q), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sc(138, port, 0x1111, 0x2222, 0x3333), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("RD_SPU_INTERP");
    char line[64];
    for (int k = 0; k < 2; ++k) {
        std::snprintf(line, sizeof line, "[SPU-FRAME] tid=0x%X q=", tids[k]);
        EXPECT_EQ(log.find(line) != std::string::npos, k == 1) << log;
    }
    const uint32_t want[4] = {0, 0x1111, 0x2222, 0x3333};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(vm_peek32(results[1] + 16 * k), want[k]) << "the new queue's program, word " << k;
        EXPECT_EQ(vm_peek32(results[0] + 16 * k), 0u) << "the old queue's program, word " << k;
    }
    // A staged event of the new queue is the new thread's program's to take, not the old one's.
    CtxPtr ctxs[2] = {spu_test::new_ctx(), spu_test::new_ctx()};
    const uint32_t ticket = spu_staged_event_stage(new_q, spu_queue_generation_now(new_q), 0x5555, 0, 0);
    for (int k = 0; k < 2; ++k) {
        ctxs[k]->thread_id = tids[k];
        wr(ctxs[k].get(), 28, 0x55);
        uint32_t queues[2], generations[2], words[3];
        spu_thread_receive_queues(ctxs[k].get(), queues, generations);
        EXPECT_EQ(spu_staged_event_take(queues, generations, words), k == 1) << "thread " << k;
    }
    EXPECT_FALSE(spu_staged_event_withdraw(ticket)) << "the new thread took it";
    // The old thread's receive at its stop 0x110 answers as for a queue that went away.
    SpuContext *c = ctxs[0].get();
    spu_store_status_code(c, SPU_STATUS_STOPPED, 0x110);
    ASSERT_EQ(evt_queue_push(new_q, 0xFEED, 0x4444, 0, 0), 0);
    EXPECT_EQ(spu_thread_stop_hook(c), 1);
    EXPECT_EQ(c->in_reply.count, 1u);
    EXPECT_EQ(c->in_reply.values[0], CELL_ESRCH);
    EXPECT_EQ(drain(new_q, 0xFEED), std::vector<uint64_t>{0x4444}) << "the event stays in the new queue";
    // Connected again, and bound again once its old binding is undone (a binding names its queue by
    // id: the old one holds the id still), the old thread receives from the new queue.
    ASSERT_EQ(sc(191, tids[0], new_q, 1, 1), 0u);
    EXPECT_EQ(sc(193, tids[0], new_q, 0x56), sx(CELL_EBUSY));
    ASSERT_EQ(sc(194, tids[0], 0x55), 0u);
    ASSERT_EQ(sc(193, tids[0], new_q, 0x56), 0u);
    wr(c, 28, 0x56);
    uint32_t queues[2], generations[2];
    spu_thread_receive_queues(c, queues, generations);
    EXPECT_EQ(queues[0], new_q);
    EXPECT_EQ(generations[0], spu_queue_generation_now(new_q)) << "the default queue is the new one";
    EXPECT_EQ(queues[1], new_q);
    EXPECT_EQ(generations[1], spu_queue_generation_now(new_q));
    for (CtxPtr &k : ctxs) spu_resv_release_holder(k.get());
}

}  // namespace
