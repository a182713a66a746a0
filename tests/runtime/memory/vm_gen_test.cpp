// The page write generation contract (vm.h) on real threads: scripted interleavings of snapshots,
// stores and host writes run on two and on eight threads, a reader that must observe every store
// made after its snapshot, monotonic words under racing stores and snapshots, and the cost rule
// (repeated stores to a page between snapshots write nothing shared).
//
// ctest runs every TEST in its own process; each scripted run uses pages of its own.
#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void reserve() {
    ASSERT_TRUE(vm_reserve());
    vm_fast_read = 1;
    vm_size_limit = 0;
}

uint64_t page_word(uint32_t page) { return vm_page_gen[page].load(std::memory_order_acquire); }

// ---- Scripted interleavings ------------------------------------------------------------------------
// A row is a sequence of steps, each done by one role; a step starts only after the previous one
// finished (release/acquire on a step counter), so every step happens after the ones before it,
// whichever threads ran them. Roles map onto the run's threads; threads without a role store into
// pages of their own and take snapshots of their own the whole time, as other guest threads and
// another reader would.

enum Act {
    SNAP,         // snapshot k := vm_gen_snapshot()
    STORE8,       // vm_write8 into page
    STORE32,      // vm_write32 into page
    STORE64,      // vm_write64 into page
    STORE_CROSS,  // vm_write32 straddling page and page + 1
    HOST_WRITE,   // vm_note_host_write over pages [page, page + count)
    NULL_STORE,   // a store into the null page (dropped)
    NEWER,        // expect page > snapshot k
    NOT_NEWER,    // expect page <= snapshot k
    LOWER_FIRST,  // expect page < page + 1 (the lower page got its generation first)
};

struct Step {
    int role;
    Act act;
    uint32_t page = 0;  // page number within the run's range
    int snap = 0;       // snapshot index for SNAP, NEWER, NOT_NEWER; page count for HOST_WRITE
};

struct Row {
    const char *name;
    std::vector<Step> steps;
};

constexpr int ROLES = 3;  // R reads, W and X write (X also reads in one row)
constexpr int R = 0, W = 1, X = 2;

const Row kRows[] = {
    {"a store after a snapshot leaves the page newer", {{R, SNAP, 0, 0}, {W, STORE32, 0}, {R, NEWER, 0, 0}}},
    {"a store before a snapshot leaves the page not newer",
     {{W, STORE32, 0}, {R, SNAP, 0, 0}, {R, NOT_NEWER, 0, 0}}},
    {"repeated stores skip, and the next snapshot re-arms the page",
     {{R, SNAP, 0, 0},
      {W, STORE32, 0},
      {W, STORE32, 0},
      {W, STORE8, 0},
      {R, SNAP, 0, 1},
      {R, NOT_NEWER, 0, 1},
      {W, STORE32, 0},
      {R, NEWER, 0, 1}}},
    {"another thread's store after a snapshot that saw the page",
     {{R, SNAP, 0, 0}, {W, STORE32, 0}, {R, SNAP, 0, 1}, {X, STORE32, 0}, {R, NEWER, 0, 1}}},
    {"a second reader's newer snapshot",
     {{R, SNAP, 0, 0}, {X, SNAP, 0, 1}, {W, STORE32, 0}, {R, NEWER, 0, 0}, {X, NEWER, 0, 1}}},
    {"an older reader's value after another reader published a newer one",
     {{W, STORE32, 0}, {R, SNAP, 0, 0}, {W, STORE32, 0}, {X, SNAP, 0, 1}, {W, STORE32, 0}, {R, NEWER, 0, 0},
      {X, NEWER, 0, 1}}},
    {"a page already newer than every snapshot, then a snapshot",
     {{W, STORE32, 0}, {W, STORE32, 0}, {R, SNAP, 0, 0}, {W, STORE64, 0}, {R, NEWER, 0, 0}}},
    {"host writes after a snapshot, one page and three",
     {{R, SNAP, 0, 0},
      {W, HOST_WRITE, 0, 1},
      {R, NEWER, 0, 0},
      {R, NOT_NEWER, 1, 0},
      {R, SNAP, 0, 1},
      {X, HOST_WRITE, 0, 3},
      {R, NEWER, 0, 1},
      {R, NEWER, 1, 1},
      {R, NEWER, 2, 1},
      {R, NOT_NEWER, 3, 1}}},
    {"a straddling store bumps both pages, the lower first",
     {{R, SNAP, 0, 0}, {W, STORE_CROSS, 4}, {R, NEWER, 4, 0}, {R, NEWER, 5, 0}, {R, LOWER_FIRST, 4}}},
    {"a dropped store changes no page", {{R, SNAP, 0, 0}, {W, NULL_STORE}, {R, NOT_NEWER, 0xFFFFFFFFu, 0}}},
    {"other widths after a snapshot",
     {{R, SNAP, 0, 0}, {W, STORE8, 0}, {R, NEWER, 0, 0}, {R, SNAP, 0, 1}, {W, STORE64, 0}, {R, NEWER, 0, 1}}},
};

constexpr uint32_t NULL_PAGE = 0xFFFFFFFFu;  // NOT_NEWER with this page checks the null page

struct Run {
    const Row *row;
    uint32_t first_page;  // the run's pages
    std::atomic<size_t> step{0};
    std::atomic<bool> done{false};
    uint64_t snaps[4] = {};
    std::mutex fail_lock;
    std::vector<std::string> failures;

    uint32_t page(uint32_t p) const { return p == NULL_PAGE ? 0 : first_page + p; }
    uint32_t addr(uint32_t p) const { return page(p) << 12; }

    void fail(size_t i, const char *what, uint64_t word, uint64_t snap) {
        char text[200];
        std::snprintf(text, sizeof text, "step %zu: %s (page word %llu, snapshot %llu)", i, what,
                      static_cast<unsigned long long>(word), static_cast<unsigned long long>(snap));
        std::lock_guard<std::mutex> hold(fail_lock);
        failures.push_back(text);
    }

    void perform(size_t i, const Step &s) {
        uint32_t value = static_cast<uint32_t>(i + 1);
        switch (s.act) {
        case SNAP: snaps[s.snap] = vm_gen_snapshot(); break;
        case STORE8: vm_write8(addr(s.page) + 0x11, value); break;
        case STORE32: vm_write32(addr(s.page) + 0x20, value); break;
        case STORE64: vm_write64(addr(s.page) + 0x40, value); break;
        case STORE_CROSS: vm_write32(addr(s.page) + 0xFFE, value); break;
        case HOST_WRITE:
            vm_poke32(addr(s.page), value);
            vm_note_host_write(addr(s.page), static_cast<uint32_t>(s.snap) * 0x1000u);
            break;
        case NULL_STORE: vm_write32(0x10, value); break;
        case NEWER:
            if (!(page_word(page(s.page)) > snaps[s.snap])) fail(i, "page not newer", page_word(page(s.page)), snaps[s.snap]);
            break;
        case NOT_NEWER:
            if (page_word(page(s.page)) > snaps[s.snap]) fail(i, "page newer", page_word(page(s.page)), snaps[s.snap]);
            break;
        case LOWER_FIRST:
            if (!(page_word(page(s.page)) < page_word(page(s.page) + 1)))
                fail(i, "upper page not newer than lower", page_word(page(s.page)), page_word(page(s.page) + 1));
            break;
        }
    }
};

// Runs one row on `threads` threads; spare threads store into pages of their own (from noise_page)
// and take snapshots until the row is done.
std::vector<std::string> run_row(const Row &row, int threads, uint32_t first_page, uint32_t noise_page) {
    Run run;
    run.row = &row;
    run.first_page = first_page;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&run, &row, t, threads, noise_page] {
            bool has_role = false;
            for (const Step &s : row.steps) has_role |= s.role % threads == t;
            if (!has_role || t >= ROLES) {
                // Noise: the thread's own pages, and a snapshot now and then.
                uint32_t base = (noise_page + static_cast<uint32_t>(t) * 4) << 12;
                for (uint32_t n = 0; !run.done.load(std::memory_order_acquire); ++n) {
                    vm_write32(base + ((n * 0x40) & 0x3FFF), n);
                    if ((n & 63) == 0) vm_gen_snapshot();
                    if ((n & 255) == 0) std::this_thread::yield();
                }
                return;
            }
            for (size_t i = 0; i < row.steps.size(); ++i) {
                if (row.steps[i].role % threads != t) continue;
                while (run.step.load(std::memory_order_acquire) != i) std::this_thread::yield();
                run.perform(i, row.steps[i]);
                run.step.store(i + 1, std::memory_order_release);
            }
            // The last role's thread ends the noise once every step has run.
            while (run.step.load(std::memory_order_acquire) != row.steps.size()) std::this_thread::yield();
            run.done.store(true, std::memory_order_release);
        });
    }
    for (auto &th : pool) th.join();
    return run.failures;
}

}  // namespace

TEST(VmGenContract, ScriptedInterleavingsOnTwoAndEightThreads) {
    reserve();
    uint32_t next_page = 0x40000;  // guest 0x40000000 on: pages no other step touches
    for (int threads : {2, 8}) {
        for (const Row &row : kRows) {
            SCOPED_TRACE(testing::Message() << threads << " threads: " << row.name);
            std::vector<std::string> failures = run_row(row, threads, next_page, next_page + 16);
            next_page += 64;
            for (const std::string &f : failures) ADD_FAILURE() << f;
        }
    }
}

// The reader's loop: take a snapshot, let the writers store, then wait until every written page is
// newer than the snapshot and check that the bytes are there. Each writer stores into a page of its
// own three times a round (the first store after the snapshot pays, the others skip) and once into a
// page all writers share. A store the reader failed to notice shows as a wait that never ends.
TEST(VmGenContract, ReaderObservesEveryStoreMadeAfterItsSnapshot) {
    reserve();
    constexpr uint32_t ROUNDS = 400;
    const auto patience = std::chrono::seconds(20);
    for (int writers : {1, 7}) {
        SCOPED_TRACE(testing::Message() << writers + 1 << " threads");
        const uint32_t own_base = writers == 1 ? 0x50000000u : 0x51000000u;
        const uint32_t shared = own_base + 0x100000u;
        std::atomic<uint32_t> round{0};
        std::atomic<int> stored{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (int w = 0; w < writers; ++w) {
            pool.emplace_back([&, w] {
                uint32_t own = own_base + static_cast<uint32_t>(w) * 0x1000u;
                for (uint32_t seen = 0; seen < ROUNDS;) {
                    uint32_t r = round.load(std::memory_order_acquire);
                    if (stop.load(std::memory_order_relaxed)) return;
                    if (r == seen) {
                        std::this_thread::yield();
                        continue;
                    }
                    seen = r;
                    vm_write32(own + 0x100, r);
                    vm_write32(own + 0x104, r);
                    vm_write32(own + 0x100, r);
                    vm_write32(shared + 4 * static_cast<uint32_t>(w), r);
                    stored.fetch_add(1, std::memory_order_release);
                }
            });
        }
        uint32_t missed = 0, wrong = 0;
        for (uint32_t r = 1; r <= ROUNDS && missed == 0 && wrong == 0; ++r) {
            stored.store(0, std::memory_order_relaxed);
            uint64_t s = vm_gen_snapshot();
            round.store(r, std::memory_order_release);
            auto deadline = std::chrono::steady_clock::now() + patience;
            for (int w = 0; w < writers && missed == 0; ++w) {
                uint32_t own = own_base + static_cast<uint32_t>(w) * 0x1000u;
                // No other synchronisation: the generation alone must show the change and its bytes.
                while (page_word(own >> 12) <= s) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        ++missed;
                        break;
                    }
                    std::this_thread::yield();
                }
                if (missed == 0 && vm_peek32(own + 0x100) != r) ++wrong;
            }
            while (missed == 0 && stored.load(std::memory_order_acquire) != writers) {
                if (std::chrono::steady_clock::now() > deadline) ++missed;
                std::this_thread::yield();
            }
            if (missed == 0 && page_word(shared >> 12) <= s) ++missed;
            for (int w = 0; w < writers && missed == 0; ++w)
                if (vm_peek32(shared + 4 * static_cast<uint32_t>(w)) != r) ++wrong;
            if (missed != 0 || wrong != 0) ADD_FAILURE() << "round " << r;
        }
        stop.store(true);
        round.store(ROUNDS, std::memory_order_release);
        for (auto &t : pool) t.join();
        EXPECT_EQ(missed, 0u);
        EXPECT_EQ(wrong, 0u);
    }
}

// Writers hammer two pages (with straddling stores) while readers take snapshots and read the page
// words: nothing ever moves back, and after the writers stop, one more store still gets noticed.
TEST(VmGenContract, NothingMovesBackUnderRacingStoresAndSnapshots) {
    reserve();
    constexpr int WRITERS = 4;
    constexpr int STORES = 40000;
    const uint32_t base = 0x30000000;
    const uint32_t page = base >> 12;
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            uint64_t last_page = 0, last_upper = 0, last_snap = 0;
            while (!done.load(std::memory_order_acquire)) {
                uint64_t s = vm_gen_snapshot();
                uint64_t p = page_word(page), q = page_word(page + 1);
                if (p < last_page || q < last_upper || s < last_snap) backwards.fetch_add(1);
                last_page = p;
                last_upper = q;
                last_snap = s;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < STORES; ++i) {
                uint32_t a = (i & 1) ? base + 0xFFE : base + 16 * w;
                vm_write32(a, static_cast<uint32_t>(i));
            }
        });
    }
    for (auto &t : writers) t.join();
    done.store(true, std::memory_order_release);
    for (auto &t : readers) t.join();
    EXPECT_EQ(backwards.load(), 0);
    uint64_t s = vm_gen_snapshot();
    EXPECT_LE(page_word(page), s);
    EXPECT_LE(page_word(page + 1), s);
    vm_write32(base + 0xFFE, 1);
    EXPECT_GT(page_word(page), s);
    EXPECT_GT(page_word(page + 1), s);
}

// Between two snapshots a page pays for one generation however often it is written, by stores or
// host writes, on one thread or on eight: the second snapshot is the first plus the pages written.
TEST(VmGenContract, StoresBetweenSnapshotsTakeOneGenerationPerPage) {
    reserve();
    const uint32_t a = 0x32000000;
    uint64_t s0 = vm_gen_snapshot();
    for (uint32_t i = 0; i < 1000; ++i) {
        vm_write32(a + 4 * (i & 255), i);
        vm_write8(a + 3, static_cast<uint8_t>(i));
        vm_write64(a + 8, i);
    }
    vm_note_host_write(a + 0x10, 0x20);
    EXPECT_GT(page_word(a >> 12), s0);
    EXPECT_EQ(vm_gen_snapshot(), s0 + 1);

    constexpr uint32_t THREADS = 8;
    uint64_t s1 = vm_gen_snapshot();
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < THREADS; ++t) {
        pool.emplace_back([t] {
            uint32_t own = 0x33000000u + t * 0x10000u;
            for (uint32_t i = 0; i < 20000; ++i) vm_write32(own + ((4 * i) & 0xFFF), i);
        });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(vm_gen_snapshot(), s1 + THREADS);
    for (uint32_t t = 0; t < THREADS; ++t) EXPECT_GT(page_word((0x33000000u + t * 0x10000u) >> 12), s1) << t;
}

namespace {

// A marked page's key stays 0 for good: a store into it always takes the full path (PUT doorbell,
// SPU reservation breaks, raw-SPU registers), even while other threads bump its generation.
TEST(VmGenContract, AMarkedPageNeverOffersTheShortPath) {
    reserve();
    constexpr uint32_t ADDR = 0x0EFE0000u;  // a page no other test of this program uses
    const uint32_t page = ADDR >> 12;
    vm_page_mark_special(page, VM_PAGE_SPU_LINE);
    std::atomic<bool> stop{false};
    std::vector<std::thread> bumpers;
    for (int t = 0; t < 3; ++t)
        bumpers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                vm_gen_snapshot();
                vm_note_host_write(ADDR, 4);
            }
        });
    uint64_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until && seen == 0)
        for (int i = 0; i < 4096 && seen == 0; ++i) seen = vm_page_store_key[page].load(std::memory_order_relaxed);
    stop.store(true);
    for (std::thread &b : bumpers) b.join();
    EXPECT_EQ(seen, 0u) << "the key of a marked page rose";
    EXPECT_FALSE(vm_store_is_short<4>(ADDR));
}

}  // namespace
