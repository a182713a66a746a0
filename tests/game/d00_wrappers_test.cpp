// The archive wrappers on real files through the real plain cellFs handlers: the kinds of opened
// files, reads and seeks of the rewritten index and of the overlay's slots, the seek from the end,
// stat records, the portrait bridge's recoloured bytes (loaded once by many threads), AIO with a
// guest callback, and hostile calls answered as the plain handler answers them on a loose file.
#include "game/d00_overlay.h"
#include "game/d00_wrappers.h"
#include "game/game_data.h"
#include "game/hue_shift.h"
#include "libs/cellFs/cellfs.h"
#include "runner/startup/startup.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"
#include "tests/game/game_test_util.h"
#include "tests/libs/cellFs/cellfs_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t K_EAGAIN = 0x80010001u;
constexpr uint32_t K_ENOENT = 0x80010006u;
// Slot k of the overlay covers the archive positions from BASE + k * SPAN, so slot 1 begins at
// 0x72400000.
constexpr uint64_t BASE = 0x72000000ull;
constexpr uint64_t SPAN = 0x400000ull;

// vfs_root is a bare pointer into this string, so the string has to outlive the fixture object.
// SetUp takes c_str() again after each assignment because assigning may move the characters.
std::string g_root;

// The result depends only on the kind, so the bytes hashed in SetUp and the bytes put into the
// placeholder archive are the same.
std::vector<uint8_t> stock_texture(uint32_t kind) { return pattern_bytes(PORTRAIT_KIND_SIZE[kind], 900 + kind); }

// A three-texture portrait archive named for 56 WA whose textures are the stock placeholders.
std::vector<uint8_t> placeholder_par() {
    return build_par({{"quor1_56_WA.gtf", 0xA8, stock_texture(0)},
                      {"t1", 0xA8, stock_texture(1)},
                      {"t2", 0xA8, stock_texture(2)}});
}

// Opens the archive through the wrappers and compares it with copies of the same bytes under names
// the wrappers do not claim. The overlay, the bridge and the game data are process-wide, so SetUp
// fills them for each test and TearDown empties them.
class Wrappers : public testing::Test {
protected:
    TempDir tmp;
    std::string usrdir, mods;
    PaaImage img;
    uint32_t portrait_row = 0;  // the bridge entry's row

    void SetUp() override {
        game_test_guest_memory();
        g_root = tmp.path;
        vfs_root = g_root.c_str();
        vfs_cache_clear();
        // Host descriptors can be reused from one test to the next, so marks left by an earlier
        // test must not turn a new descriptor into an archive one.
        d00_fd_table_reset();
        unsetenv("PS3_MOD_SOLLUX_DIR");
        GameData g{};
        // These hashes are what lets a texture be recognised as a stock placeholder, so they are
        // set before the bridge is built. The temporary vector lives until the end of the
        // statement, so its pointer is valid while the hash is taken.
        g.stock_kind0 = {true, fnv1a64(stock_texture(0).data(), PORTRAIT_KIND_SIZE[0])};
        g.stock_kind1 = {true, fnv1a64(stock_texture(1).data(), PORTRAIT_KIND_SIZE[1])};
        g.stock_kind2 = {true, fnv1a64(stock_texture(2).data(), PORTRAIT_KIND_SIZE[2])};
        game_data_set(g);

        std::vector<PaaEntry> e;
        for (uint32_t i = 0; i < 4020; i++) e.push_back({"e" + std::to_string(i), pattern_bytes(16, i)});
        // Row 10 is the WI portrait from which the recoloured picture for row 12 is made; its
        // texture k comes from seed 100 + k. Row 11 lies directly ahead of row 12, so a read that
        // starts a little early touches it as well.
        e[10] = {"texture/quorlin/56_WI.bin", build_portrait_par("src", 100)};
        e[11] = {"texture/quorlin/50_WA.bin", build_portrait_par("src", 200)};
        e[12] = {"texture/quorlin/56_WA.bin", placeholder_par()};
        portrait_row = 12;
        img = build_paa(e);
        usrdir = tmp.path + "/PS3_GAME/USRDIR";
        write_paa(usrdir, img);
        // Unpatched copies of the archive and the index. They serve as the reference for what the
        // plain handlers answer.
        write_host_file(usrdir + "/loose.bin", img.arc);
        write_host_file(usrdir + "/loose_index.bin", img.bin);
        mods = tmp.path + "/mods/sollux";
        make_host_dir(mods);
        // 812 becomes slot 1 and gets 0x1000 bytes for reads from its middle. The other slots hold
        // only 0x30 bytes, so that a read can run off their end.
        for (uint32_t n : {811u, 812u, 813u, 814u, 815u, 816u, 4016u})
            write_host_file(mods + "/" + std::to_string(n) + ".bin", pattern_bytes(n == 812 ? 0x1000 : 0x30, n));
        // The capture only keeps the messages of the two builds out of the test output.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sollux_overlay_init_for_test());
        ASSERT_TRUE(d00_portrait_bridge_build(tmp.path.c_str()));
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        d00_overlay_clear(&g_d00_overlay);
        d00_portrait_bridge_clear();
        game_data_set(GameData{});
    }
    bool sollux_overlay_init_for_test() {
        // Builds straight into the global overlay, which is the one the wrappers consult, with
        // both paths given instead of searched for.
        return d00_overlay_build(usrdir + "/D00.BIN", mods, &g_d00_overlay, true);
    }

    uint32_t open(OverrideFn fn, const std::string &name, uint32_t *fd) {
        guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/" + name);
        // The marker is written first, so a handler that fails to store a descriptor does not
        // leave an earlier one to be mistaken for it.
        vm_poke32(G_OUT, 0xFFFFFFFFu);
        uint32_t r = call(fn, {G_PATH, 0, G_OUT});
        *fd = vm_peek32(G_OUT);
        return r;
    }
    uint32_t read(OverrideFn fn, uint64_t fd, uint32_t buf, uint64_t size, uint64_t *count) {
        // A count of zero is a meaningful answer at the end of a file. The marker makes sure that
        // such a zero was really written by the handler.
        vm_poke64(G_OUT2, 0xAAAAAAAAAAAAAAAAull);
        uint32_t r = call(fn, {fd, buf, size, G_OUT2});
        *count = vm_peek64(G_OUT2);
        return r;
    }
    // Whence 0, 1 and 2 count from the start, the current position and the end. A negative
    // distance travels as its two's complement in the 64-bit argument.
    uint32_t seek(OverrideFn fn, uint64_t fd, int64_t off, uint32_t whence, uint64_t *pos) {
        vm_poke64(G_OUT2, 0xAAAAAAAAAAAAAAAAull);
        uint32_t r = call(fn, {fd, static_cast<uint64_t>(off), whence, G_OUT2});
        *pos = vm_peek64(G_OUT2);
        return r;
    }
    // Slots are in numeric order, so k = 0 is 811.bin, k = 1 is 812.bin and k = 6 is 4016.bin.
    const std::vector<uint8_t> &slot(uint32_t k) { return g_d00_overlay.slots[k]; }
    // The bridge entry of the placeholder portrait.
    D00PortraitEntry &portrait_entry() {
        for (D00PortraitEntry &e : g_d00_bridge.entries)
            if (e.offset == img.offsets[portrait_row]) return e;
        // Reached only when no offset matches, and it needs a non-empty list. SetUp asserts that
        // the bridge was built.
        return g_d00_bridge.entries.front();
    }
};

// Kind 1 is the index, 2 the archive and 0 everything else. Case is ignored and both slashes
// separate components, but the last component must match as a whole. With a trailing slash that
// component is empty, which gives 0.
TEST(D00Kind, FromTheLastComponent) {
    struct Row {
        const char *path;
        uint32_t kind;
    };
    const Row rows[] = {{"/dev_bdvd/PS3_GAME/USRDIR/d00.Bin", 1}, {"D00.ARC", 2},       {"a\\b\\D00.arc", 2},
                        {"/x/D00.ARC.bak", 0},                 {"/x/xd00.arc", 0},    {"/d00.bin/", 0},
                        {"", 0}};
    for (const Row &r : rows) EXPECT_EQ(d00_file_kind(r.path), r.kind) << r.path;
    EXPECT_EQ(d00_file_kind(nullptr), 0u);
    EXPECT_EQ(nid_from_name("cellFsAioRead"), 0xC1C507E7u);
}

TEST_F(Wrappers, RegisteredAheadOfThePlainRows) {
    // The table may already hold rows from elsewhere, so positions are counted from its length
    // before the call.
    uint32_t before = ppu_hle_override_count();
    cellfs_register();
    const HleOverrideEntry *rows = ppu_hle_override_rows();
    ASSERT_GE(ppu_hle_override_count(), before + 7);
    // The first seven new rows must be the wrappers, from open at before to AIO read at before +
    // 6. Any plain row for the same function has to come after them.
    EXPECT_EQ(rows[before].handler, d00_cellFsOpen);
    EXPECT_EQ(rows[before + 6].handler, d00_cellFsAioRead);
    EXPECT_EQ(rows[before + 6].nid, 0xC1C507E7u);
    for (uint32_t i = before + 7; i < ppu_hle_override_count(); i++) {
        if (rows[i].nid == nid_from_name("cellFsRead")) {
            EXPECT_EQ(rows[i].handler, cellfs_read);
        }
    }
}

TEST_F(Wrappers, IndexReadsAreTheRewrittenImage) {
    uint32_t fd = 0;
    ASSERT_EQ(open(d00_cellFsOpen, "d00.Bin", &fd), 0u);
    const std::vector<uint8_t> &want = g_d00_overlay.index_image;
    ASSERT_NE(want, img.bin);
    std::vector<uint8_t> got;
    uint64_t n = 1;
    // n starts at 1 only to enter the loop. The rows and offsets alone take 80432 bytes, so this
    // needs more than 80 reads, and it ends on a read that succeeds with a count of 0.
    while (n != 0) {
        ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 1000, &n), 0u);
        std::vector<uint8_t> part = guest_bytes(G_BUF, n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, want);
    uint64_t pos = 0;
    ASSERT_EQ(seek(d00_cellFsLseek, fd, -16, 2, &pos), 0u);
    EXPECT_EQ(pos, want.size() - 16);
    // The position is 16 bytes before the end, so this target is far below zero. The seek succeeds
    // and stops at 0 instead of failing.
    ASSERT_EQ(seek(d00_cellFsLseek, fd, -1000000, 1, &pos), 0u);
    EXPECT_EQ(pos, 0u);
    // The index's stat, even once the file itself is gone.
    std::filesystem::remove(usrdir + "/D00.BIN");
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/D00.BIN");
    // The record is 52 bytes, and filling it with 0xEE shows that fields expected to be zero were
    // really written.
    std::memset(vm_base + G_OUT, 0xEE, 52);
    ASSERT_EQ(call(d00_cellFsStat, {G_PATH, G_OUT}), 0u);
    // 0x81B6 is octal 100666: a regular file that everyone may read and write.
    EXPECT_EQ(vm_peek32(G_OUT), 0x81B6u);
    EXPECT_EQ(vm_peek32(G_OUT + 4), 0u);
    EXPECT_EQ(vm_peek64(G_OUT + 12), 0u);
    EXPECT_EQ(vm_peek64(G_OUT + 36), want.size());
    EXPECT_EQ(vm_peek64(G_OUT + 44), 512u);
    std::memset(vm_base + G_OUT, 0xEE, 52);
    ASSERT_EQ(call(d00_cellFsFstat, {fd, G_OUT}), 0u);
    EXPECT_EQ(vm_peek64(G_OUT + 36), want.size());
    EXPECT_EQ(call(cellfs_stat, {G_PATH, G_OUT}), K_ENOENT);
}

TEST_F(Wrappers, SlotReadsNeverTouchTheHostFile) {
    uint32_t fd = 0;
    ASSERT_EQ(open(d00_cellFsOpen, "D00.ARC", &fd), 0u);
    uint64_t n = 0, pos = 0;
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 8, &n), 0u);  // the host stream moves to 8
    // 0x72400010, which is byte 0x10 of slot 1.
    ASSERT_EQ(seek(d00_cellFsLseek, fd, static_cast<int64_t>(BASE + SPAN + 0x10), 0, &pos), 0u);
    EXPECT_EQ(pos, BASE + SPAN + 0x10);
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 0x20, &n), 0u);
    ASSERT_EQ(n, 0x20u);
    EXPECT_EQ(guest_bytes(G_BUF, 0x20), std::vector<uint8_t>(slot(1).begin() + 0x10, slot(1).begin() + 0x30));
    // Shorter slots end short; a read never runs from one slot into the next.
    ASSERT_EQ(seek(d00_cellFsLseek, fd, static_cast<int64_t>(BASE + 0x28), 0, &pos), 0u);
    // Slot 0 holds 0x30 bytes, so 8 remain from 0x28. The rest of the request is not filled from
    // slot 1, although the virtual range goes on.
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 0x100, &n), 0u);
    EXPECT_EQ(n, 8u);
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 0x100, &n), 0u);
    EXPECT_EQ(n, 0u);
    // There are slots 0 to 6, so this position lies beyond the last one. The seek is still
    // accepted, and it is the read that reports nothing there.
    ASSERT_EQ(seek(d00_cellFsLseek, fd, static_cast<int64_t>(BASE + 9 * SPAN), 0, &pos), 0u);
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 0x100, &n), 0u);
    EXPECT_EQ(n, 0u);
    // The host stream stayed where the real read left it.
    CellFsStreamRef *ref = cellfs_stream_acquire(fd);
    ASSERT_NE(ref, nullptr);
    // Only the first read went to the file. The slot seeks and reads kept their position
    // elsewhere, so the stream still stands at 8.
    EXPECT_EQ(ftello(ref->file), 8);
    cellfs_stream_release(ref);
}

TEST_F(Wrappers, SeeksFromTheEndUseTheVirtualSize) {
    uint32_t fd = 0;
    ASSERT_EQ(open(d00_cellFsOpen, "D00.ARC", &fd), 0u);
    uint64_t pos = 0, n = 0;
    ASSERT_EQ(seek(d00_cellFsLseek, fd, 0, 2, &pos), 0u);
    EXPECT_EQ(pos, g_d00_overlay.virtual_size);
    // A target from the end that lands in the real part is that position in the real file, not
    // the same distance from the real file's end.
    int64_t back = -static_cast<int64_t>(g_d00_overlay.virtual_size - 100);
    ASSERT_EQ(seek(d00_cellFsLseek, fd, back, 2, &pos), 0u);
    EXPECT_EQ(pos, 100u);
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 16, &n), 0u);
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(guest_bytes(G_BUF, 16), std::vector<uint8_t>(img.arc.begin() + 100, img.arc.begin() + 116));
    // From a slot position back by a relative seek into the real part.
    ASSERT_EQ(seek(d00_cellFsLseek, fd, static_cast<int64_t>(BASE + 4), 0, &pos), 0u);
    // The distance is taken from the slot position: BASE + 4 - (BASE + 4 - 200) = 200. Had the
    // host stream's own position been used, the result would differ.
    ASSERT_EQ(seek(d00_cellFsLseek, fd, -static_cast<int64_t>(BASE + 4 - 200), 1, &pos), 0u);
    EXPECT_EQ(pos, 200u);
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 4, &n), 0u);
    EXPECT_EQ(guest_bytes(G_BUF, 4), std::vector<uint8_t>(img.arc.begin() + 200, img.arc.begin() + 204));
    // The stat records say the virtual size.
    guest_string(G_PATH, "/dev_bdvd/PS3_GAME/USRDIR/D00.ARC");
    ASSERT_EQ(call(d00_cellFsStat, {G_PATH, G_OUT}), 0u);
    EXPECT_EQ(vm_peek64(G_OUT + 36), g_d00_overlay.virtual_size);
    ASSERT_EQ(call(d00_cellFsFstat, {fd, G_OUT}), 0u);
    EXPECT_EQ(vm_peek64(G_OUT + 36), g_d00_overlay.virtual_size);
}

// Reads a range that begins 64 bytes before the placeholder portrait and ends 64 bytes after it,
// so a single read mixes archive bytes with served ones.
TEST_F(Wrappers, BridgeRecoloursTheOverlapOnly) {
    uint32_t fd = 0;
    ASSERT_EQ(open(d00_cellFsOpen, "D00.ARC", &fd), 0u);
    uint64_t start = img.offsets[portrait_row];
    std::vector<uint8_t> par = placeholder_par();
    // What the bridge serves: the placeholders replaced by 56's WI portrait shifted to WA.
    std::vector<uint8_t> want_par = par;
    // Only the texels are exchanged. The container's headers and names stay those of the
    // placeholder, so the size and layout do not change.
    for (uint32_t k = 0; k < 3; k++) {
        std::vector<uint8_t> t = pattern_bytes(PORTRAIT_KIND_SIZE[k], 100 + k);
        colour_pairs_hue_shift(t.data(), t.size(), 0);
        std::memcpy(par_texels(want_par, k), t.data(), t.size());
    }
    // Without this check the test could pass with a bridge that replaces nothing.
    ASSERT_NE(want_par, par);
    uint64_t pos = 0, n = 0;
    uint64_t from = start - 64;
    ASSERT_EQ(seek(d00_cellFsLseek, fd, static_cast<int64_t>(from), 0, &pos), 0u);
    uint64_t len = 64 + par.size() + 64;
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, len, &n), 0u);
    ASSERT_EQ(n, len);
    // The expected bytes start as the archive's own, and then only the part from 64 on is
    // overwritten with the recoloured portrait. The margins must therefore come through unchanged.
    std::vector<uint8_t> want(img.arc.begin() + from, img.arc.begin() + from + len);
    std::memcpy(want.data() + 64, want_par.data(), want_par.size());
    EXPECT_EQ(guest_bytes(G_BUF, len), want);
    // State 2 marks an entry whose data is ready and served in place of the archive's bytes.
    EXPECT_EQ(portrait_entry().state, 2);
    // The entry before it was overlapped too: loaded (nothing to recolour there), not served.
    EXPECT_EQ(g_d00_bridge.loads, 2u);
    // The plain handler of the same range sees the archive's own bytes.
    uint32_t loose = 0;
    // This goes through the wrapper too. The name gives kind 0, so the same functions pass the
    // calls on to the plain handlers.
    ASSERT_EQ(open(d00_cellFsOpen, "loose.bin", &loose), 0u);
    ASSERT_EQ(seek(d00_cellFsLseek, loose, static_cast<int64_t>(from), 0, &pos), 0u);
    ASSERT_EQ(read(d00_cellFsRead, loose, G_BUF, len, &n), 0u);
    EXPECT_EQ(guest_bytes(G_BUF, len), std::vector<uint8_t>(img.arc.begin() + from, img.arc.begin() + from + len));
}

TEST_F(Wrappers, ThreadsOnOneBridgeEntryLoadItOnce) {
    uint64_t start = img.offsets[portrait_row];
    constexpr int N = 8;
    std::vector<uint32_t> fds(N);
    // Each thread has its own descriptor, because the seek and the read that follows it would
    // otherwise race over one shared position.
    for (int i = 0; i < N; i++) ASSERT_EQ(open(d00_cellFsOpen, "D00.ARC", &fds[i]), 0u);
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; i++) {
        threads.emplace_back([&, i] {
            while (go.load() == 0) std::this_thread::yield();
            // Buffers are 0x40000 apart and result cells 16 bytes apart, so no two threads write
            // to the same guest memory. The read's count overwrites the seek's position in the
            // same cell.
            uint32_t buf = G_BUF + static_cast<uint32_t>(i) * 0x40000u;
            uint32_t out = G_OUT + 0x100u + 16u * i;
            call(d00_cellFsLseek, {fds[i], start + 100 * i, 0, out});
            call(d00_cellFsRead, {fds[i], buf, 0x1000, out});
        });
    }
    // The threads spin until this store, so that they reach the unloaded entry as close together
    // as possible.
    go.store(1);
    for (std::thread &t : threads) t.join();
    // One thread loads and the others must wait for its result instead of loading again or reading
    // half-finished data.
    EXPECT_EQ(g_d00_bridge.loads, 1u);
    ASSERT_EQ(portrait_entry().state, 2);
    for (int i = 0; i < N; i++) {
        uint32_t buf = G_BUF + static_cast<uint32_t>(i) * 0x40000u;
        // Reading the entry without a lock is fine here because all threads have been joined.
        const std::vector<uint8_t> &served = portrait_entry().data;
        EXPECT_EQ(guest_bytes(buf, 0x1000), std::vector<uint8_t>(served.begin() + 100 * i, served.begin() + 100 * i + 0x1000)) << i;
    }
}

// The callback is a plain function without a context argument, so its results have to go through
// globals.
uint64_t g_aio[4];
int g_aio_calls;

// Guest arguments arrive from register 3 on: here the request address, the error, the request id
// and the byte count. Register 3 also carries the return value.
void aio_done(PpuContext *ctx) {
    for (int i = 0; i < 4; i++) g_aio[i] = ctx->gpr[3 + i];
    g_aio_calls++;
    ctx->gpr[3] = 0;
}

TEST_F(Wrappers, AioReadsWithAGuestCallback) {
    constexpr uint32_t CODE = 0x00400000u, DESC = 0x00410000u, REQ = 0x00420000u;
    ppu_func_register(CODE, aio_done);
    // A guest function pointer refers to a descriptor, with the code address in the first word and
    // the TOC value in the second.
    vm_poke32(DESC, CODE);
    vm_poke32(DESC + 4, 0x00500000u);
    guest_call_hook = guest_call_forward;
    uint32_t fd = 0;
    ASSERT_EQ(open(d00_cellFsOpen, "D00.ARC", &fd), 0u);
    // Fills a request with the descriptor at 0, the offset at 8, the buffer at 16 and the size at
    // 24. fd is captured by reference, so the lambda must be created after the open or see its
    // result later.
    auto aio = [&](uint64_t off, uint32_t buf, uint64_t size) {
        std::memset(vm_base + REQ, 0, 40);
        vm_poke32(REQ, fd);
        vm_poke64(REQ + 8, off);
        vm_poke32(REQ + 16, buf);
        vm_poke64(REQ + 24, size);
        return call(d00_cellFsAioRead, {REQ, G_OUT, DESC});
    };
    // From a slot: the overlay's bytes, the wrappers' own ids from 0.
    ASSERT_EQ(aio(BASE + SPAN + 4, G_BUF, 16), 0u);
    // Checked right after the call: the callback has already run by the time the request returns.
    ASSERT_EQ(g_aio_calls, 1);
    EXPECT_EQ(vm_peek32(G_OUT), 0u);
    EXPECT_EQ(g_aio[0], REQ);
    EXPECT_EQ(static_cast<uint32_t>(g_aio[1]), 0u);
    EXPECT_EQ(g_aio[2], 0u);
    EXPECT_EQ(g_aio[3], 16u);
    EXPECT_EQ(guest_bytes(G_BUF, 16), std::vector<uint8_t>(slot(1).begin() + 4, slot(1).begin() + 20));
    // Over the portrait entry: recoloured bytes, the sequential position untouched.
    uint64_t start = img.offsets[portrait_row];
    ASSERT_EQ(aio(start, G_BUF, 256), 0u);
    // The second request served by the wrappers, so its id follows the 0 above.
    EXPECT_EQ(g_aio[2], 1u);
    EXPECT_EQ(g_aio[3], 256u);
    EXPECT_EQ(guest_bytes(G_BUF, 256),
              std::vector<uint8_t>(portrait_entry().data.begin(), portrait_entry().data.begin() + 256));
    uint64_t n = 0;
    // No sequential read has happened on this descriptor yet. Getting the first four archive bytes
    // shows that neither AIO request moved its position.
    ASSERT_EQ(read(d00_cellFsRead, fd, G_BUF, 4, &n), 0u);
    EXPECT_EQ(guest_bytes(G_BUF, 4), std::vector<uint8_t>(img.arc.begin(), img.arc.begin() + 4));
    // Elsewhere in the real part: the plain handler, with its own ids.
    ASSERT_EQ(aio(32, G_BUF, 8), 0u);
    EXPECT_EQ(g_aio[3], 8u);
    EXPECT_EQ(guest_bytes(G_BUF, 8), std::vector<uint8_t>(img.arc.begin() + 32, img.arc.begin() + 40));
    // The descriptor's host file closed behind the wrappers' back: the error goes to the callback.
    call(cellfs_close, {fd});
    // The request itself is accepted and returns 0. The failure appears only in the callback, as
    // an error code and a count of 0.
    ASSERT_EQ(aio(start, G_BUF, 256), 0u);
    EXPECT_EQ(static_cast<uint32_t>(g_aio[1]), K_ENOENT);
    EXPECT_EQ(g_aio[3], 0u);
}

// Hostile calls: the wrappers answer what the plain handlers answer for a loose file, and the host
// survives them.
TEST_F(Wrappers, HostileCallsAnswerAsThePlainHandler) {
    uint32_t bin = 0, arc = 0, loose = 0, loose_index = 0;
    ASSERT_EQ(open(d00_cellFsOpen, "D00.BIN", &bin), 0u);
    ASSERT_EQ(open(d00_cellFsOpen, "D00.ARC", &arc), 0u);
    ASSERT_EQ(open(cellfs_open, "loose.bin", &loose), 0u);
    ASSERT_EQ(open(cellfs_open, "loose_index.bin", &loose_index), 0u);
    struct Call {
        const char *what;
        OverrideFn wrapper, plain;
        std::vector<uint64_t> args;  // the descriptor slot is argument 0 unless no_fd
        bool no_fd;
    };
    const uint64_t huge = ~0ull;
    const std::vector<Call> calls = {
        {"read to the window end", d00_cellFsRead, cellfs_read, {0, 0xFFFFFFF0u, 0x100, G_OUT2}, false},
        {"read count near 2^64", d00_cellFsRead, cellfs_read, {0, G_BUF, huge, G_OUT2}, false},
        {"read result pointer outside", d00_cellFsRead, cellfs_read, {0, G_BUF, 16, 0xFFFFFFFCu}, false},
        {"read into page 0", d00_cellFsRead, cellfs_read, {0, 0, 16, 0}, false},
        {"seek near +2^63", d00_cellFsLseek, cellfs_lseek, {0, static_cast<uint64_t>(INT64_MAX), 1, G_OUT2}, false},
        {"seek near -2^63", d00_cellFsLseek, cellfs_lseek, {0, static_cast<uint64_t>(INT64_MIN), 0, G_OUT2}, false},
        {"seek odd whence", d00_cellFsLseek, cellfs_lseek, {0, 5, 77, G_OUT2}, false},
        {"fstat record outside", d00_cellFsFstat, cellfs_fstat, {0, 0xFFFFFFF0u}, false},
        {"fstat null record", d00_cellFsFstat, cellfs_fstat, {0, 0}, false},
    };
    for (const Call &c : calls) {
        // Each archive file is paired with the loose copy of the same content.
        for (auto [d00, plain] : {std::pair{bin, loose_index}, std::pair{arc, loose}}) {
            // 0x72000008 is byte 8 of slot 0 in the archive but far past the end of the loose
            // file. For the index it is masked to 8.
            for (uint64_t pos : {0ull, 0x72000008ull}) {
                // Each descriptor starts from the same place (the index has no slot region).
                uint64_t p = d00 == bin ? pos & 0xFF : pos;
                call(d00_cellFsLseek, {d00, p, 0, 0});
                call(cellfs_lseek, {plain, p, 0, 0});
                std::vector<uint64_t> a = c.args, b = c.args;
                a[0] = d00;
                b[0] = plain;
                uint64_t wr = call64(c.wrapper, a);
                uint64_t pr = call64(c.plain, b);
                EXPECT_EQ(wr, pr) << c.what << " fd " << d00 << " pos " << pos;
            }
        }
    }
    // Descriptors the wrappers do not own, and paths they cannot read.
    for (uint64_t fd : {256ull, 0x100000000ull + arc, 0xFFFFFFFFFFFFFFFFull, 255ull}) {
        EXPECT_EQ(call64(d00_cellFsRead, {fd, G_BUF, 16, G_OUT2}), call64(cellfs_read, {fd, G_BUF, 16, G_OUT2})) << fd;
        EXPECT_EQ(call64(d00_cellFsLseek, {fd, 0, 0, G_OUT2}), call64(cellfs_lseek, {fd, 0, 0, G_OUT2})) << fd;
        EXPECT_EQ(call64(d00_cellFsFstat, {fd, G_OUT}), call64(cellfs_fstat, {fd, G_OUT})) << fd;
    }
    EXPECT_EQ(call(d00_cellFsRead, {0x100000000ull + arc, G_BUF, 16, G_OUT2}), K_EAGAIN);
    // 1118 characters whose last component is D00.ARC. Judged by its ending alone, the path would
    // count as the archive.
    std::string overlong = "/dev_bdvd/" + std::string(1100, 'a') + "/D00.ARC";
    guest_string(G_PATH2, overlong);
    // A non-zero byte at the last guest address gives a string that starts there no terminator
    // before the address space ends.
    vm_poke8(0xFFFFFFFFu, 'x');
    for (uint64_t path : {0ull, 0xFFFFFFFFull, 0x00201000ull, 0x1FFFFFFFFull}) {
        EXPECT_EQ(call64(d00_cellFsOpen, {path, 0, G_OUT}), call64(cellfs_open, {path, 0, G_OUT})) << path;
        EXPECT_EQ(call64(d00_cellFsStat, {path, G_OUT}), call64(cellfs_stat, {path, G_OUT})) << path;
    }
    // AIO records at hostile addresses, with hostile sizes and offsets, and no callback.
    for (uint32_t req : {0u, 0xFFFFFFF8u, 0x00420000u}) {
        if (req == 0x00420000u) {
            vm_poke32(req, arc);
            // Two bytes into slot 0, so the wrapper would serve this from the overlay if the
            // buffer and the size were acceptable.
            vm_poke64(req + 8, BASE + 2);
            vm_poke32(req + 16, 0xFFFFFFF0u);
            vm_poke64(req + 24, huge);
        }
        EXPECT_EQ(call64(d00_cellFsAioRead, {req, 0xFFFFFFFCu, 0}), call64(cellfs_aio_read, {req, 0xFFFFFFFCu, 0}))
            << req;
    }
}

}  // namespace
