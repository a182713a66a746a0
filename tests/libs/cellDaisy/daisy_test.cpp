// cellDaisy pipes: attribute limits (depth, entry size, the ring cap), FIFO order with wrap-around,
// all 32 slots, handles that name nothing, attributes changed behind the initialiser's back, the
// log lines, and a destroy racing pushes on other threads.
#include "libs/cellDaisy/cell_daisy.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises cellDaisy pipes from attribute to destroy: an attribute record fixes entry size and
// depth, create takes a slot and writes its number into a guest pipe object, and push, pop and the
// counts find the pipe through that object. Thin wrappers hide the eight-argument calls and cut
// results to 32 bits. The tests cover limits, FIFO order, slot reuse, bad handles and addresses,
// log output and a race between destroy and use. Attributes, pipe objects, counts and entries each
// have their own guest area.
constexpr uint32_t ATTR = 0x10020000u;
constexpr uint32_t PIPES = 0x10021000u;  // pipe objects, 16 bytes apart
constexpr uint32_t OUT = 0x10022000u;
constexpr uint32_t DATA = 0x10030000u;

uint32_t rc32(uint64_t v) { return static_cast<uint32_t>(v); }

// Size and depth stay 64 bits wide so that a test can pass values that would look valid once
// truncated.
uint32_t attr_init(uint32_t a, uint64_t size, uint64_t depth, uint32_t word0 = 0) {
    return rc32(cellDaisyPipeAttributeInitialize_hle(a, word0, size, depth, 0, 0, 0, 0));
}
uint32_t create(uint32_t pipe, uint32_t attr) { return rc32(cellDaisyCreatePipe_hle(0, pipe, attr, 0, 0, 0, 0, 0)); }
uint32_t destroy(uint32_t pipe) { return rc32(cellDaisyDestroyPipe_hle(pipe, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t push(uint32_t pipe, uint32_t src) { return rc32(cellDaisyPipePush_hle(pipe, src, 0, 0, 0, 0, 0, 0)); }
uint32_t pop(uint32_t pipe, uint32_t dst) { return rc32(cellDaisyPipePop_hle(pipe, dst, 0, 0, 0, 0, 0, 0)); }
uint32_t count(uint32_t pipe) {
    // Poisons the output first, so a call that writes nothing cannot pass off an older count as
    // its own.
    vm_poke32(OUT, 0xDEADBEEFu);
    EXPECT_EQ(rc32(cellDaisyPipeGetCount_hle(pipe, OUT, 0, 0, 0, 0, 0, 0)), 0u);
    return vm_peek32(OUT);
}
uint32_t free_count(uint32_t pipe) {
    vm_poke32(OUT, 0xDEADBEEFu);
    EXPECT_EQ(rc32(cellDaisyPipeGetFreeCount_hle(pipe, OUT, 0, 0, 0, 0, 0, 0)), 0u);
    return vm_peek32(OUT);
}
// Reads a word in host byte order, which is how the attribute fields are stored; pipe handles are
// big-endian and go through vm_peek32.
uint32_t host32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return v;
}

// A pipe of that shape in the object at PIPES + 16 * n.
uint32_t make_pipe(uint32_t n, uint32_t size, uint32_t depth) {
    EXPECT_EQ(attr_init(ATTR, size, depth), 0u);
    // ATTR is rewritten for each pipe, while every n gets its own object.
    uint32_t p = PIPES + 16 * n;
    EXPECT_EQ(create(p, ATTR), 0u);
    return p;
}

class DaisyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        // Covers all the guest areas up to 0x10040000. Pipe slots are not released here, so a test
        // that expects slot 0 needs it to be free when it starts.
        std::memset(vm_base + ATTR, 0, 0x20000);
    }
};

TEST_F(DaisyTest, AttributeLimits) {
    struct Case {
        uint32_t attr;
        uint64_t size, depth;
        uint32_t rc;
    };
    // Depth may run from 1 to 256 and the size may not be 0. The product is capped too: at depth
    // 256 the largest entry is DAISY_MAX_PIPE_BYTES / 256, and one byte more is refused.
    const Case cases[] = {
        {ATTR, 16, 256, 0},
        {ATTR, 16, 1, 0},
        {ATTR, 16, 257, CELL_DAISY_ERROR_INVAL},
        {ATTR, 16, 0, CELL_DAISY_ERROR_INVAL},
        {ATTR, 0, 4, CELL_DAISY_ERROR_INVAL},
        {ATTR, DAISY_MAX_PIPE_BYTES / 256, 256, 0},
        {ATTR, DAISY_MAX_PIPE_BYTES / 256 + 1, 256, CELL_DAISY_ERROR_INVAL},
        {ATTR, 0x100000010ull, 1, CELL_DAISY_ERROR_INVAL},  // would be 16 in 32 bits
        {0, 16, 4, CELL_DAISY_ERROR_INVAL},
        {0xFFFFFFF0u, 16, 4, CELL_DAISY_ERROR_INVAL},      // 32 bytes do not fit
    };
    for (const Case &c : cases) {
        // Garbage in all 32 bytes lets the zero check below prove that the initialiser clears the
        // tail as well.
        std::memset(vm_base + ATTR, 0xAB, 32);
        EXPECT_EQ(attr_init(c.attr, c.size, c.depth, 7), c.rc) << c.size << " x " << c.depth;
        if (c.rc != 0) continue;
        EXPECT_EQ(host32(ATTR), 7u);
        EXPECT_EQ(host32(ATTR + 4), c.size);
        EXPECT_EQ(host32(ATTR + 8), c.depth);
        for (uint32_t off = 12; off < 32; off++) EXPECT_EQ(vm_peek8(ATTR + off), 0u) << off;
    }
}

TEST_F(DaisyTest, DepthTwoPipeFillsDrainsAndWraps) {
    uint32_t p = make_pipe(0, 8, 2);
    EXPECT_EQ(vm_peek32(p), 0u) << "slot 0, big-endian";
    EXPECT_EQ(pop(p, DATA), CELL_DAISY_ERROR_EMPTY);
    EXPECT_EQ(free_count(p), 2u);
    for (uint64_t v = 1; v <= 2; v++) {
        vm_poke64(DATA, v);
        EXPECT_EQ(push(p, DATA), 0u);
    }
    // Both entries of a depth 2 ring are usable; no slot is kept empty to tell full from empty.
    EXPECT_EQ(push(p, DATA), CELL_DAISY_ERROR_FULL);
    EXPECT_EQ(count(p), 2u);
    EXPECT_EQ(pop(p, DATA + 8), 0u);
    EXPECT_EQ(vm_peek64(DATA + 8), 1u);
    vm_poke64(DATA, 3);
    EXPECT_EQ(push(p, DATA), 0u) << "the write index wraps to 0";
    // The reads cross the wrap: 2 comes from index 1, then 3 from index 0.
    for (uint64_t want = 2; want <= 3; want++) {
        EXPECT_EQ(pop(p, DATA + 8), 0u);
        EXPECT_EQ(vm_peek64(DATA + 8), want);
    }
    EXPECT_EQ(pop(p, DATA + 8), CELL_DAISY_ERROR_EMPTY);
    EXPECT_EQ(free_count(p), 2u);
}

TEST_F(DaisyTest, EverySlotWorksAndTheThirtyThirdCreateFails) {
    uint32_t pipes[DAISY_PIPE_COUNT];
    for (uint32_t n = 0; n < DAISY_PIPE_COUNT; n++) {
        pipes[n] = make_pipe(n, 4, 1 + n % 3);
        EXPECT_EQ(vm_peek32(pipes[n]), n);
    }
    // Object 40 lies beyond the 32 already in use, so the failed create cannot disturb a live
    // handle.
    EXPECT_EQ(create(PIPES + 16 * 40, ATTR), CELL_DAISY_ERROR_NOMEM);
    for (uint32_t n = 0; n < DAISY_PIPE_COUNT; n++) {
        vm_poke32(DATA, 0x1000 + n);
        EXPECT_EQ(push(pipes[n], DATA), 0u) << n;
    }
    // Pops in the opposite order to the pushes, so entries kept in one shared queue would come out
    // under the wrong pipe. The decrement in the condition makes the unsigned index run from 31
    // down to 0.
    for (uint32_t n = DAISY_PIPE_COUNT; n-- > 0;) {
        EXPECT_EQ(pop(pipes[n], DATA + 4), 0u) << n;
        EXPECT_EQ(vm_peek32(DATA + 4), 0x1000 + n) << "pipes keep their own entries";
    }
    // A destroyed slot is the next one taken, and its old handle names nothing any more.
    EXPECT_EQ(destroy(pipes[5]), 0u);
    EXPECT_EQ(destroy(pipes[5]), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(push(pipes[5], DATA), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(destroy(pipes[9]), 0u);
    // Slots 5 and 9 are both free here, and 5 is taken although 9 was released last.
    uint32_t again = make_pipe(40, 4, 1);
    EXPECT_EQ(vm_peek32(again), 5u);
}

TEST_F(DaisyTest, HandlesAndAddressesThatNameNothing) {
    uint32_t p = make_pipe(0, 16, 4);
    // 1 and 31 are in range but hold no pipe, 32 is the first number past the table, and
    // 0x01000000 is 1 with its bytes reversed.
    const uint32_t bad_handles[] = {1u, 31u, 32u, 0xFFFFFFFFu, 0x01000000u};
    uint32_t obj = PIPES + 0x100;
    for (uint32_t h : bad_handles) {
        vm_poke32(obj, h);
        EXPECT_EQ(push(obj, DATA), CELL_DAISY_ERROR_INVAL) << h;
        EXPECT_EQ(pop(obj, DATA), CELL_DAISY_ERROR_INVAL) << h;
        EXPECT_EQ(destroy(obj), CELL_DAISY_ERROR_INVAL) << h;
        EXPECT_EQ(rc32(cellDaisyPipeGetCount_hle(obj, OUT, 0, 0, 0, 0, 0, 0)), CELL_DAISY_ERROR_INVAL);
    }
    // A null object, and one whose four-byte handle would run past the end of guest memory.
    const uint32_t bad_objects[] = {0u, 0xFFFFFFFEu};
    for (uint32_t o : bad_objects) {
        EXPECT_EQ(push(o, DATA), CELL_DAISY_ERROR_INVAL);
        EXPECT_EQ(destroy(o), CELL_DAISY_ERROR_INVAL);
        EXPECT_EQ(rc32(cellDaisyPipeGetFreeCount_hle(o, OUT, 0, 0, 0, 0, 0, 0)), CELL_DAISY_ERROR_INVAL);
    }
    // Second arguments: 0, or an entry that runs past the end of guest memory.
    EXPECT_EQ(push(p, 0), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(pop(p, 0), CELL_DAISY_ERROR_INVAL);
    // Entries are 16 bytes here and only 8 fit between this address and 2^32.
    EXPECT_EQ(push(p, 0xFFFFFFF8u), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(rc32(cellDaisyPipeGetCount_hle(p, 0, 0, 0, 0, 0, 0, 0)), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(rc32(cellDaisyPipeGetCount_hle(p, 0xFFFFFFFEu, 0, 0, 0, 0, 0, 0)), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(count(p), 0u);
    EXPECT_EQ(push(p, DATA), 0u);
    EXPECT_EQ(pop(p, 0xFFFFFFF8u), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(count(p), 1u) << "a refused pop takes nothing";
}

TEST_F(DaisyTest, CreateChecksTheAttributeAgain) {
    struct Case {
        uint32_t size, depth;
    };
    // What a guest could have written over an attribute after its initialiser.
    const Case cases[] = {{0, 4}, {16, 0}, {16, 257}, {0x10000000u, 256}, {0xFFFFFFFFu, 1}};
    for (const Case &c : cases) {
        ASSERT_EQ(attr_init(ATTR, 16, 4), 0u);
        // Writes straight over the stored fields, bypassing the initialiser's checks. For
        // 0x10000000 x 256 the product is 2^36, whose low 32 bits are zero, so the cap has to be
        // tested without 32-bit wrap-around.
        std::memcpy(vm_base + ATTR + 4, &c.size, 4);
        std::memcpy(vm_base + ATTR + 8, &c.depth, 4);
        // A marker that must survive, since a refused create may not write a handle.
        vm_poke32(PIPES, 0xAAAAAAAAu);
        EXPECT_EQ(create(PIPES, ATTR), CELL_DAISY_ERROR_INVAL) << c.size << " x " << c.depth;
        EXPECT_EQ(vm_peek32(PIPES), 0xAAAAAAAAu);
    }
    ASSERT_EQ(attr_init(ATTR, 16, 4), 0u);
    EXPECT_EQ(create(0, ATTR), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(create(PIPES, 0), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(create(PIPES, 0xFFFFFFF8u), CELL_DAISY_ERROR_INVAL);
    // None of the refusals used a slot.
    EXPECT_EQ(create(PIPES, ATTR), 0u);
    EXPECT_EQ(vm_peek32(PIPES), 0u);
}

TEST_F(DaisyTest, LogLines) {
    testing::internal::CaptureStdout();
    uint32_t p = make_pipe(0, 12, 3);
    // A null attribute is still logged, with both values as 0, before the call is refused.
    EXPECT_EQ(create(PIPES + 16, 0), CELL_DAISY_ERROR_INVAL);
    EXPECT_EQ(destroy(p), 0u);
    // Pushes out buffered text before the capture is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[cellDaisy] CreatePipe(entrySize=12, depth=3)\n"
              "[cellDaisy] CreatePipe(entrySize=0, depth=0)\n"
              "[cellDaisy] DestroyPipe(0)\n");
}

TEST_F(DaisyTest, DestroyWhilePushingNeverFreesARingInUse) {
    // Pushers and poppers hammer the handle of slot 0 while another thread destroys and recreates
    // it; under the sanitizers a copy into a freed ring would be reported.
    constexpr int ROUNDS = 2000;
    uint32_t p = make_pipe(0, 256, 8);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++) {
        ts.emplace_back([&, t] {
            // Each thread has its own buffer, 0x1000 apart and larger than the 256-byte entry.
            uint32_t buf = DATA + 0x1000 * t;
            while (!stop) {
                uint32_t rc = t == 2 ? pop(p, buf) : push(p, buf);
                // CELL_DAISY_ERROR_INVAL is expected whenever a call lands between destroy and
                // create; full and empty depend on timing. Any other status counts as a failure.
                if (rc != 0 && rc != CELL_DAISY_ERROR_INVAL && rc != CELL_DAISY_ERROR_FULL &&
                    rc != CELL_DAISY_ERROR_EMPTY)
                    bad++;
            }
        });
    }
    uint32_t attr = ATTR + 0x100;
    ASSERT_EQ(attr_init(attr, 256, 8), 0u);
    for (int i = 0; i < ROUNDS; i++) {
        ASSERT_EQ(destroy(p), 0u);
        // Recreates into the same object, so the running threads pick up the new pipe through the
        // handle they keep using.
        ASSERT_EQ(create(p, attr), 0u);
    }
    // The workers loop until this is set, so it has to come before the joins.
    stop = true;
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0u);
    // The last pipe may still hold entries pushed after it was created, but never more than its
    // depth of 8.
    EXPECT_LE(count(p), 8u);
}

}  // namespace
