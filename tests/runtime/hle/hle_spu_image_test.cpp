// The SPU image import, its registry and segment ring. ELF images are built
// by hand in guest memory (or host buffers); ctest runs every TEST in its own process.
#include "runtime/hle/hle_overrides.h"

#include "runtime/hle/hle_overrides_internal.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The two areas lie 1 MiB apart, so the 16-byte image records that the tests place from kImage up
// to kImage + 0x200 stay clear of the ELF bytes.
constexpr uint32_t kElf = 0x00400000;
constexpr uint32_t kImage = 0x00300000;

struct Segment {
    uint32_t type, offset, vaddr, filesz, memsz;
};

// Takes 32 bits so callers can pass sizes and counts directly; only the low 16 bits are stored.
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A 32-bit big-endian SPU ELF header with its program headers right after it.
std::vector<uint8_t> make_elf(const std::vector<Segment> &segs, uint32_t entry = 0x1230, uint32_t phoff = 52,
                              uint32_t phentsize = 32) {
    // The 64 spare bytes are zero. No payload is stored: with three segments the buffer ends at
    // 212 (0xD4), below the 0x100 used as a segment offset, so sources point at guest memory
    // behind the placed bytes.
    std::vector<uint8_t> b(52 + 32 * segs.size() + 64, 0);
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = 1;
    b[5] = 2;
    put16(&b[18], 23);
    put32(&b[24], entry);
    put32(&b[28], phoff);
    put16(&b[42], phentsize);
    put16(&b[44], static_cast<uint32_t>(segs.size()));
    for (size_t i = 0; i < segs.size(); i++) {
        // Headers are written at 52 with a spacing of 32 even if phoff or phentsize is overridden.
        // The overrides change only what the ELF header claims, which is how the tests get a table
        // that lies about itself.
        uint8_t *ph = &b[52 + 32 * i];
        put32(ph + 0, segs[i].type);
        put32(ph + 4, segs[i].offset);
        // Offset 12, the physical address, is passed over and stays zero, as do the flags and
        // alignment behind memsz.
        put32(ph + 8, segs[i].vaddr);
        put32(ph + 16, segs[i].filesz);
        put32(ph + 20, segs[i].memsz);
    }
    return b;
}

// There is no bounds check: vm_reserve must have run, and at plus the size must stay inside guest
// memory.
void place(uint32_t at, const std::vector<uint8_t> &bytes) {
    std::memcpy(vm_base + at, bytes.data(), bytes.size());
}

// r3 carries the image address in and the result out, so a returned 0 shows that the handler wrote
// it. The cleared context also makes r5 zero, which the log test relies on.
uint64_t import(uint32_t image, uint32_t elf, uint64_t r6 = 0) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[3] = image;
    ctx.gpr[4] = elf;
    ctx.gpr[6] = r6;
    hle_sys_spu_image_import(&ctx);
    return ctx.gpr[3];
}

class HleSpuImage : public testing::Test {
protected:
    // A capture is open for the whole test body and TearDown ends it. gtest allows one stderr
    // capture at a time, so a test that reads the log itself must start a new one before it
    // returns.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        testing::internal::CaptureStderr();
    }
    void TearDown() override { testing::internal::GetCapturedStderr(); }
};

TEST_F(HleSpuImage, ImportWritesRecordsAndTheImage) {
    place(kElf, make_elf({{1, 0x100, 0x0000, 0x80, 0x80},
                          {4, 0x0, 0x9000, 0x10, 0x10},  // not loadable: skipped
                          {1, 0x200, 0x1000, 0x40, 0x100}}));
    // The 0xCC fill makes sure that the zero expected at offset 0 was really written.
    std::memset(vm_base + kImage, 0xCC, 16);
    ASSERT_EQ(import(kImage, kElf), 0u);
    EXPECT_EQ(vm_peek32(kImage + 0), 0u);
    EXPECT_EQ(vm_peek32(kImage + 4), 0x1230u);
    uint32_t table = vm_peek32(kImage + 8);
    EXPECT_EQ(table, HLE_SPU_RING_START);
    ASSERT_EQ(vm_peek32(kImage + 12), 3u);
    struct Want {
        uint32_t type, ls, size, src;
    };
    // Two loadable segments give three records. The second has filesz 0x40 and memsz 0x100, so a
    // type 2 fill follows its copy at 0x1000 + 0x40 = 0x1040 with 0x100 - 0x40 = 0xC0 bytes and no
    // source.
    const Want want[] = {{1, 0x0000, 0x80, kElf + 0x100}, {1, 0x1000, 0x40, kElf + 0x200}, {2, 0x1040, 0xC0, 0}};
    for (int k = 0; k < 3; k++) {
        // Records are 24 bytes apart, and the source address is expected twice, at +16 and at +20.
        uint32_t r = table + 24 * k;
        EXPECT_EQ(vm_peek32(r + 0), want[k].type) << k;
        EXPECT_EQ(vm_peek32(r + 4), want[k].ls) << k;
        EXPECT_EQ(vm_peek32(r + 8), want[k].size) << k;
        EXPECT_EQ(vm_peek32(r + 16), want[k].src) << k;
        EXPECT_EQ(vm_peek32(r + 20), want[k].src) << k;
    }
    SpuLastImage last = spu_last_imported_image();
    EXPECT_EQ(last.source, kElf + 0x100);
    EXPECT_EQ(last.ls_addr, 0u);
    // The span ends with the last copied byte, 0x1000 + 0x40, and leaves out the fill that runs on
    // to 0x1100.
    EXPECT_EQ(last.span, 0x1040u);
    EXPECT_EQ(spu_image_source_lookup(kImage), kElf);

    // The next import's table follows this one in the ring.
    ASSERT_EQ(import(kImage + 16, kElf), 0u);
    EXPECT_EQ(vm_peek32(kImage + 16 + 8), HLE_SPU_RING_START + 3 * 24);
}

TEST_F(HleSpuImage, RecordCountStopsAtExactly32) {
    struct Case {
        const char *what;
        uint32_t segments;
        bool with_fill;
        uint32_t leading;  // copies without a fill before the others
    };
    // The second case would need 40 records and is cut after 16 copy and fill pairs. In the third,
    // the 32nd record takes the copy of the first late segment, which leaves no room for its fill.
    const Case cases[] = {
        {"40 copies", 40, false, 0},
        {"20 copies with fills", 20, true, 0},
        {"31 copies, then one that wants a fill", 2, true, 31},
    };
    for (const Case &c : cases) {
        std::vector<Segment> segs;
        // The leading copies end below 0x2000, so they never overlap the later ones, which start
        // at 0x10000.
        for (uint32_t i = 0; i < c.leading; i++) segs.push_back({1, 0x100, 0x100 * i, 0x10, 0x10});
        for (uint32_t i = 0; i < c.segments; i++) {
            segs.push_back({1, 0x100, 0x10000 + 0x100 * i, 0x10, c.with_fill ? 0x20u : 0x10u});
        }
        place(kElf, make_elf(segs));
        ASSERT_EQ(import(kImage, kElf), 0u) << c.what;
        EXPECT_EQ(vm_peek32(kImage + 12), 32u) << c.what;
        uint32_t table = vm_peek32(kImage + 8);
        if (c.leading == 31) {
            EXPECT_EQ(vm_peek32(table + 24 * 31), 1u) << "the last record is a copy";
        }
    }
}

// A source without the ELF magic still returns 0, but neither the image record nor the registry
// may change.
TEST_F(HleSpuImage, NotAnElfChangesNothing) {
    vm_poke32(kElf, 0x12345678);
    std::memset(vm_base + kImage, 0xCC, 16);
    EXPECT_EQ(import(kImage, kElf), 0u);
    EXPECT_EQ(vm_peek32(kImage + 12), 0xCCCCCCCCu);
    EXPECT_EQ(spu_image_source_lookup(kImage), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[HLE] _sys_spu_image_import: src not an ELF -> no-op\n"), std::string::npos) << err;
    testing::internal::CaptureStderr();
}

TEST_F(HleSpuImage, HostileTablesStopTheWalk) {
    struct Case {
        const char *what;
        uint32_t elf_at, phoff, phentsize, phnum;
    };
    // In 32 bits the first offset would wrap: 0x00400000 + 0xFFFFFFF0 gives 0x003FFFF0, just below
    // the ELF. In the last case the table starts at 0xFFFFFFF4, where only 12 of the 32 header
    // bytes fit under 4 GiB.
    const Case cases[] = {
        {"table offset past 4 GiB", kElf, 0xFFFFFFF0u, 32, 4},
        {"huge entry size and count", kElf, 52, 0xFFFF, 0xFFFF},
        {"ELF at the top of memory", 0xFFFFFFC0u, 52, 32, 0xFFFF},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> elf = make_elf({}, 0x40, c.phoff, c.phentsize);
        // make_elf stored a count of zero for the empty list, so the claimed count is patched in
        // afterwards.
        put16(&elf[44], c.phnum);
        // Cutting to the bare header lets the copy at 0xFFFFFFC0 end at 0xFFFFFFF4; all 116 bytes
        // would run past 4 GiB.
        elf.resize(52);
        place(c.elf_at, elf);
        std::memset(vm_base + kImage, 0xCC, 16);
        ASSERT_EQ(import(kImage, c.elf_at), 0u) << c.what;
        EXPECT_EQ(vm_peek32(kImage + 8), 0u) << c.what;   // no segment table
        EXPECT_EQ(vm_peek32(kImage + 12), 0u) << c.what;  // no segments
    }
}

TEST_F(HleSpuImage, RegistryUpdatesAndHolds32Images) {
    spu_image_source_record(kImage, 0x1000);
    spu_image_source_record(kImage, 0x2000);
    EXPECT_EQ(spu_image_source_lookup(kImage), 0x2000u);
    // A zero image address or a zero source is not recorded and must not use up a slot, or the 32
    // images below would not fit.
    spu_image_source_record(0, 0x3000);
    spu_image_source_record(kImage + 0x10, 0);
    EXPECT_EQ(spu_image_source_lookup(0), 0u);
    EXPECT_EQ(spu_image_source_lookup(kImage + 0x10), 0u);
    // Together with kImage these 31 make 32 entries, so the next new image is dropped and no older
    // pair gives way to it.
    for (uint32_t i = 1; i < 32; i++) spu_image_source_record(kImage + 0x10 * i, 0x5000 + i);
    spu_image_source_record(kImage + 0x10 * 32, 0x9999);
    EXPECT_EQ(spu_image_source_lookup(kImage + 0x10 * 32), 0u);
    for (uint32_t i = 1; i < 32; i++) EXPECT_EQ(spu_image_source_lookup(kImage + 0x10 * i), 0x5000 + i);
    // A full registry still updates the pairs it has.
    spu_image_source_record(kImage, 0x7000);
    EXPECT_EQ(spu_image_source_lookup(kImage), 0x7000u);
}

// The registry is keyed by the image record's address, so a second import into it must replace the
// source rather than leave the older one to be found first.
TEST_F(HleSpuImage, ImportingTheSameRecordTwiceUpdatesItsPair) {
    place(kElf, make_elf({{1, 0x100, 0, 0x10, 0x10}}));
    place(kElf + 0x1000, make_elf({{1, 0x100, 0, 0x10, 0x10}}));
    ASSERT_EQ(import(kImage, kElf), 0u);
    ASSERT_EQ(import(kImage, kElf + 0x1000), 0u);
    EXPECT_EQ(spu_image_source_lookup(kImage), kElf + 0x1000);
}

TEST_F(HleSpuImage, RingWrapsBeforeItReachesTheTlsBlocks) {
    std::vector<Segment> segs;
    // 32 plain copies fill a table completely, 24 * 32 = 768 bytes, the largest step the ring can
    // take.
    for (uint32_t i = 0; i < 32; i++) segs.push_back({1, 0x100, 0x100 * i, 0x10, 0x10});
    place(kElf, make_elf(segs));
    std::memset(vm_base + HLE_TLS_START, 0x5A, 64);
    // Enough full imports to go round the 16 MiB ring once; the log goes to /dev/null.
    testing::internal::GetCapturedStderr();
    // The capture has to end before this, otherwise the saved descriptor would be its temporary
    // file and not the real stderr.
    int saved = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 2);
    const uint32_t full = 24 * 32;
    // For 16 MiB the division gives 21845 whole tables, so the 21846th must start over; two extra
    // rounds guarantee that the wrap is seen.
    const uint32_t rounds = (HLE_SPU_RING_END - HLE_SPU_RING_START) / full + 2;
    bool wrapped = false;
    uint32_t prev = 0;
    bool ok = true;
    for (uint32_t i = 0; i < rounds && ok; i++) {
        import(kImage, kElf);
        uint32_t table = vm_peek32(kImage + 8);
        // The sum is done in 64 bits so that a table near the top of the address space could not
        // wrap and pass.
        ok = table >= HLE_SPU_RING_START && static_cast<uint64_t>(table) + full <= HLE_SPU_RING_END;
        if (i > 0 && table == HLE_SPU_RING_START && prev != 0) wrapped = true;
        prev = table;
    }
    // Stderr is put back before the new capture starts, because a capture returns to whatever
    // descriptor 2 was when it began.
    dup2(saved, 2);
    close(saved);
    close(null_fd);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ok) << "a table left the ring";
    EXPECT_TRUE(wrapped);
    // The 0x5A marker must survive the full round, which shows that no table was written over
    // these bytes.
    for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(vm_peek8(HLE_TLS_START + i), 0x5A) << i;
}

TEST_F(HleSpuImage, ResultLineAndDiagnosticsAreVerbatim) {
    place(kElf, make_elf({{1, 0x100, 0x0200, 0x80, 0xA0}}, 0x1230));
    // Around r6: the descriptor marker 8 bytes below it and the image quad 16 bytes above it, whose
    // descriptor (the quad's address - 0x150) holds four words at +0x140.
    constexpr uint32_t kR6 = 0x00600000;
    // The cleared window runs from 0x5FFC00 to 0x600400 and holds everything planted below. With
    // the quad at 0x600010 the descriptor is 0x5FFEC0, and its +0x140 is r6 itself, so the four
    // words end right where the quad begins.
    std::memset(vm_base + kR6 - 0x400, 0, 0x800);
    vm_poke32(kR6 - 8, 0x0052E1E8u);
    const uint32_t quad = kR6 + 16, desc = quad - 0x150;
    vm_poke32(quad, 0x248);
    vm_poke32(quad + 4, 0x2CB0);
    for (uint32_t k = 0; k < 4; k++) vm_poke32(desc + 0x140 + 4 * k, 0x11111111u * (k + 1));
    testing::internal::GetCapturedStderr();
    // The switch must be set before the import, and the restarted capture holds the lines of this
    // import alone.
    setenv("SPU_IMAGE_DIAG", "1", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(import(kImage, kElf, kR6), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("SPU_IMAGE_DIAG");
    testing::internal::CaptureStderr();
    char quad_line[256];
    std::snprintf(quad_line, sizeof quad_line,
                  "        image quad {248,2CB0,80,2CB0} at r6+16 (0x%08X) => descriptor+0x150, descriptor=0x%08X, "
                  "its +0x140=11111111 22222222 33333333 44444444\n",
                  quad, desc);
    // The segment's 0x80 file bytes print as 128, and the fill starts at 0x200 + 0x80 = 0x280 with
    // 0xA0 - 0x80 = 32 bytes. The 64-bit src shows the words at +16 and +20 together, hence the
    // repeated address.
    const std::string want =
        "[HLE] _sys_spu_image_import(img=0x00300000 src=0x00400000 r5=0x00000000 r6=0x00600000)\n"
        "[HLE] _sys_spu_image_import -> entry=0x01230 nsegs=2 machine=23 (SPU=23)\n"
        "        seg[0] type=1 ls=0x00200 size=128 src=0x0040010000400100\n"
        "        seg[1] type=2 ls=0x00280 size=32 src=0x0000000000000000\n"
        "        descriptor marker 0x0052E1E8 at r6-8 (0x005FFFF8)\n" +
        std::string(quad_line);
    EXPECT_EQ(err, want);
}

// No fixture is used, so these calls must give their answers without reserved guest memory.
TEST(SpuLeastForms, AnswerNothingBound) {
    EXPECT_EQ(intr_thread_is_bound(1), 0);
    EXPECT_EQ(intr_wait_tag(1), 0);
    EXPECT_EQ(spu_interp_frame_rerun(1, 2), 0);
    testing::internal::CaptureStderr();
    const uint8_t job[16] = {};
    spu_workload_dispatch_async(job, sizeof job, 0x1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu_workload] async dispatch MISS\n");
}

}  // namespace
