// The lifted-code registries, the fingerprint, the SPU ELF operations, the LV2 thread context and the
// mailbox queue.
#include "platform/platform_vm.h"
#include "tests/runtime/spu/spu_test_util.h"

#include <gmock/gmock.h>

#include <vector>

using testing::HasSubstr;
using namespace spu_test;

namespace {

void piece_a(SpuContext *) {}
void piece_b(SpuContext *) {}
void piece_c(SpuContext *) {}

uint64_t fnv1a(uint64_t h, const std::string &s) {
    for (unsigned char b : s) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x >> 24);
    v[at + 1] = static_cast<uint8_t>(x >> 16);
    v[at + 2] = static_cast<uint8_t>(x >> 8);
    v[at + 3] = static_cast<uint8_t>(x);
}
void put16(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}

// A 32-bit big-endian ELF header with program headers at 52 and section headers where asked.
std::vector<uint8_t> elf_header(size_t size, uint32_t phnum, uint32_t shoff, uint32_t shnum) {
    std::vector<uint8_t> e(size, 0);
    const uint8_t ident[8] = {0x7F, 'E', 'L', 'F', 1, 2, 1, 0};
    std::memcpy(e.data(), ident, 8);
    put32(e, 24, 0x100);  // entry
    put32(e, 28, 52);
    put32(e, 32, shoff);
    put16(e, 42, 32);
    put16(e, 44, phnum);
    put16(e, 46, 40);
    put16(e, 48, shnum);
    return e;
}
void phdr(std::vector<uint8_t> &e, uint32_t i, uint32_t type, uint32_t off, uint32_t vaddr, uint32_t filesz,
          uint32_t memsz) {
    const size_t at = 52 + 32 * i;
    put32(e, at, type);
    put32(e, at + 4, off);
    put32(e, at + 8, vaddr);
    put32(e, at + 16, filesz);
    put32(e, at + 20, memsz);
}
void shdr(std::vector<uint8_t> &e, uint32_t shoff, uint32_t i, uint32_t type, uint32_t off, uint32_t size) {
    const size_t at = shoff + 40 * i;
    put32(e, at + 4, type);
    put32(e, at + 16, off);
    put32(e, at + 20, size);
}

}  // namespace

// ---- fingerprint ------------------------------------------------------------------------------

TEST(SpuFingerprint, IsFnv1a64FromTheSystemsStartValue) {
    // The published FNV-1a-64 vectors hold for the algorithm with the standard offset basis.
    const uint64_t basis = 0xCBF29CE484222325ull;
    EXPECT_EQ(fnv1a(basis, ""), 0xCBF29CE484222325ull);
    EXPECT_EQ(fnv1a(basis, "a"), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(fnv1a(basis, "foobar"), 0x85944171F73967E8ull);
    const uint64_t start = spu_image_fingerprint_start();
    EXPECT_NE(start, basis);
    EXPECT_EQ(spu_image_fingerprint(nullptr, 0), start);
    const uint8_t abc[] = {'a', 'b', 'c'};
    const uint64_t p = 0x100000001B3ull;
    const uint64_t h3 = ((((start ^ 0x61) * p) ^ 0x62) * p ^ 0x63) * p;
    EXPECT_EQ(spu_image_fingerprint(abc, 3), h3);
    EXPECT_EQ(spu_image_fingerprint(reinterpret_cast<const uint8_t *>("foobar"), 6), fnv1a(start, "foobar"));
}

// spu-asm fingerprints the bytes the runtime's extent covers, with the same start value: the images
// are found by the fingerprint of the ELF and of their code alone.
TEST(SpuFingerprint, TheTestImagesAreFoundByTheirFingerprints) {
    EXPECT_EQ(spu_elf_extent(spu_test_flow_elf, 0x100000), spu_test_flow_elf_extent);
    EXPECT_EQ(spu_image_fingerprint(spu_test_flow_elf, spu_elf_extent(spu_test_flow_elf, 0x100000)),
              spu_test_flow_fingerprint_elf);
    int32_t index = -1;
    EXPECT_EQ(spu_image_lookup(spu_test_flow_fingerprint_elf, &index), spu_test_flow_spu_func_00000100);
    EXPECT_EQ(index, SPU_TEST_FLOW);
    EXPECT_EQ(spu_image_lookup(spu_image_fingerprint(spu_test_compute_elf + spu_test_compute_text_offset, spu_test_compute_text_size), &index),
              spu_test_compute_spu_func_00000100);
    EXPECT_EQ(index, SPU_TEST_COMPUTE);
    EXPECT_EQ(spu_image_lookup(spu_test_overlay_fingerprint_elf, &index), nullptr);
    EXPECT_EQ(index, 0);
    // The overlay has no fingerprint rows, only its range row and then its key row.
    ASSERT_EQ(spu_image_range_count(), 2u);
    EXPECT_EQ(spu_image_range_rows()[0].kind, SPU_RANGE_ROW);
    EXPECT_EQ(spu_image_range_rows()[0].guest_addr, SPU_TEST_OVERLAY_EA);
    EXPECT_EQ(spu_image_key_find(overlay_blob()), SPU_TEST_OVERLAY);
}

// ---- functions ----------------------------------------------------------------------------------

// Registration order decides: flow (8) registered 0x100 before compute (9).
TEST(SpuFnRegistry, TheImagesRegisterInTheirTablesOrder) {
    EXPECT_EQ(spu_fn_image_of(0x100), SPU_TEST_FLOW);
    EXPECT_EQ(spu_fn_lookup(0x100, SPU_TEST_COMPUTE), spu_test_compute_spu_func_00000100);
    EXPECT_EQ(spu_fn_image_of(0x20040), SPU_TEST_OVERLAY);
    EXPECT_EQ(spu_fn_image_of(0x300), -1);
    EXPECT_TRUE(spu_entry_is_lifted(0xFFFC0100u));  // the entry is masked to 18 bits
}

TEST(SpuFnRegistry, LookupRulesAndCrossImageReports) {
    spu_registry_reset();
    spu_fn_set_register_image(3);
    spu_fn_register(0x1000, piece_a);
    spu_fn_set_register_image(2);
    spu_fn_register(0x2000, piece_b);
    spu_fn_set_register_image(3);
    spu_fn_register(0x2000, piece_c);
    spu_fn_set_register_image(0);
    spu_fn_register(0x3000, piece_b);
    testing::internal::CaptureStderr();
    EXPECT_EQ(spu_fn_lookup(0x1000, 3), piece_a);  // silent
    EXPECT_EQ(spu_fn_lookup(0x1000, 5), nullptr);
    EXPECT_EQ(spu_fn_lookup(0x2000, 3), piece_c);  // image 2's entry comes first but is skipped
    EXPECT_EQ(spu_fn_lookup(0x1004, 3), nullptr);
    EXPECT_EQ(spu_fn_lookup(0x1000, 0), piece_a);  // reported once for the triple
    EXPECT_EQ(spu_fn_lookup(0x1000, 0), piece_a);
    EXPECT_EQ(spu_fn_lookup(0x3000, 7), piece_b);  // a wildcard serves a named image
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[spu] CROSS-IMAGE dispatch: LS 0x01000 requested by image 0, served by image 3's function (id-0 "
              "wildcard). If this job was loaded at a runtime-chosen base, it may be running the WRONG program.\n"
              "[spu] CROSS-IMAGE dispatch: LS 0x03000 requested by image 7, served by image 0's function (id-0 "
              "wildcard). If this job was loaded at a runtime-chosen base, it may be running the WRONG program.\n");
    // 64 triples are remembered; the 65th prints on every lookup.
    spu_fn_set_register_image(0);
    for (uint32_t i = 0; i < 70; ++i) spu_fn_register(0x8000 + 4 * i, piece_a);
    testing::internal::CaptureStderr();
    for (int32_t img = 10; img < 72; ++img) spu_fn_lookup(0x8000, img);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    spu_fn_lookup(0x8004, 1);
    spu_fn_lookup(0x8004, 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    EXPECT_EQ(spu_fn_image_of(0x2000), 2);
    EXPECT_TRUE(spu_fn_is_lifted(0x3000));
    EXPECT_FALSE(spu_fn_is_lifted(0x3004));
}

TEST(SpuFnRegistry, AFullRegistryDropsLaterRegistrationsWithOneMessage) {
    spu_registry_reset();
    spu_fn_set_register_image(4);
    for (uint32_t i = 0; i < SPU_FN_REGISTRY_MAX; ++i) spu_fn_register(i * 4, piece_a);
    testing::internal::CaptureStderr();
    spu_fn_register(0x100000, piece_b);
    spu_fn_register(0x100004, piece_b);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[spu] FATAL: SPU function registry full at 262144 entries (SPU_FN_REGISTRY_MAX=262144) -- image 4 "
              "function 0x100000 and all later registrations DROPPED. Raise SPU_FN_REGISTRY_MAX.\n");
    EXPECT_EQ(spu_fn_lookup(0x100000, 4), nullptr);
    EXPECT_EQ(spu_fn_lookup(0x3FFFC, 4), piece_a);
    EXPECT_EQ(spu_fn_entry_count(), SPU_FN_REGISTRY_MAX);
}

// ---- images ---------------------------------------------------------------------------------------

TEST(SpuImageRegistry, RowsAreReplacedByFingerprintAndTheTableFills) {
    spu_registry_reset();
    spu_image_register(0x11, piece_a, 1, "one");
    spu_image_register(0x22, nullptr, 2, "ignored");
    spu_image_register(0x11, piece_b, 5, "five");
    EXPECT_EQ(spu_image_row_count(), 1u);
    int32_t index = 0;
    EXPECT_EQ(spu_image_lookup(0x11, &index), piece_b);
    EXPECT_EQ(index, 5);
    EXPECT_STREQ(spu_image_rows()[0].name, "five");
    EXPECT_EQ(spu_image_lookup(0x22, nullptr), nullptr);
    for (uint64_t f = 100; spu_image_row_count() < SPU_IMAGE_REGISTRY_MAX; ++f) spu_image_register(f, piece_a, 1, "x");
    testing::internal::CaptureStderr();
    spu_image_register(0x999, piece_a, 1, "late");
    spu_image_register(0x998, piece_a, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[spu_workload] registry full (256); dropping 'late'\n[spu_workload] registry full (256); dropping '?'\n");
    // Range rows of size 0 or above 256 KiB are dropped; the 129th row is too.
    spu_image_range_add(0x1000, 0, 6);
    spu_image_range_add(0x1000, 0x40001, 6);
    spu_image_range_add(0x1000, 0x40000, 6);
    EXPECT_EQ(spu_image_range_count(), 1u);
    const uint8_t key[16] = {1, 2, 3};
    while (spu_image_range_count() < SPU_IMAGE_RANGE_MAX) spu_image_key_add(key, 7);
    spu_image_key_add(key, 8);
    EXPECT_EQ(spu_image_range_count(), SPU_IMAGE_RANGE_MAX);
    EXPECT_EQ(spu_image_key_find(key), 7);
    const uint8_t other[16] = {1, 2, 4};
    EXPECT_EQ(spu_image_key_find(other), 0);
}

// ---- ELF images -----------------------------------------------------------------------------------

TEST(SpuElf, ExtentStartsAtTheSectionTableEnd) {
    // Section table at 0x300 (3 x 40 bytes: ends 0x378); segments to 0x180 and 0x240; a section to
    // 0x400; a NOBITS section far out that does not count.
    std::vector<uint8_t> e = elf_header(0x800, 2, 0x300, 3);
    phdr(e, 0, 1, 0x100, 0, 0x80, 0x80);
    phdr(e, 1, 1, 0x200, 0x1000, 0x40, 0x40);
    shdr(e, 0x300, 1, 1, 0x3C0, 0x40);
    shdr(e, 0x300, 2, 8, 0x700, 0x10000);
    EXPECT_EQ(spu_elf_extent(e.data(), e.size()), 0x400u);
    EXPECT_EQ(spu_elf_extent(e.data(), 0x3D0), 0x3D0u);  // never past what is available
    // A section header counts while its first 24 bytes lie in the bytes: 24-byte headers, the second
    // one's data ending between the table's end (0x330) and the bytes' end.
    std::vector<uint8_t> s24 = elf_header(0x400, 0, 0x300, 2);
    put16(s24, 46, 24);
    put32(s24, 0x318 + 4, 1);
    put32(s24, 0x318 + 16, 0x300);
    put32(s24, 0x318 + 20, 0x38);
    EXPECT_EQ(spu_elf_extent(s24.data(), 0x33F), 0x338u);
    EXPECT_EQ(spu_elf_extent(s24.data(), 0x32F), 0x32Fu);  // the second header does not fit
    // A program header counts while its first 20 bytes do.
    std::vector<uint8_t> h = elf_header(0x100, 1, 0, 0);
    phdr(h, 0, 1, 0, 0, 60, 60);
    EXPECT_EQ(spu_elf_extent(h.data(), 52 + 20), 60u);
    EXPECT_EQ(spu_elf_extent(h.data(), 52 + 19), 0u);
    EXPECT_EQ(spu_elf_extent(h.data(), 51), 0u);
    struct Bad {
        size_t at;
        uint8_t value;
    };
    for (const Bad &b : {Bad{1, 'X'}, Bad{4, 2}, Bad{5, 1}}) {
        std::vector<uint8_t> copy = e;
        copy[b.at] = b.value;
        EXPECT_EQ(spu_elf_extent(copy.data(), copy.size()), 0u) << b.at;
        EXPECT_FALSE(spu_elf_load_ls(copy.data(), copy.size(), std::vector<uint8_t>(SPU_LS_SIZE).data(), nullptr));
    }
}

// The segment copy is bounded by its memory size, the local store and the bytes, in 64 bits.
TEST(SpuElf, LoadRefusesSegmentsThatLeaveTheLocalStoreOrTheBytes) {
    struct Row {
        const char *what;
        uint32_t off, vaddr, filesz, memsz;
        bool ok;
    };
    const Row rows[] = {
        {"fits", 0x80, 0x3FF00, 0x40, 0x100, true},
        {"file bytes beyond the memory size", 0x80, 0x3FFF0, 0x40, 0x10, false},
        {"past the local store", 0x80, 0x3FF00, 0x40, 0x101, false},
        {"vaddr + memsz wraps", 0x80, 0xFFFFFF00u, 0x40, 0x200, false},
        {"past the bytes", 0xC0, 0, 0x80, 0x80, false},
        {"offset + filesz wraps", 0xFFFFFFF0u, 0, 0x20, 0x20, false},
    };
    std::vector<uint8_t> ls(SPU_LS_SIZE, 0xEE);
    for (const Row &r : rows) {
        std::vector<uint8_t> e = elf_header(0x100, 1, 0, 0);
        phdr(e, 0, 1, r.off, r.vaddr, r.filesz, r.memsz);
        for (size_t i = 0x80; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i);
        uint32_t entry = 0;
        EXPECT_EQ(spu_elf_load_ls(e.data(), e.size(), ls.data(), &entry), r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(entry, 0x100u);
            EXPECT_EQ(ls[r.vaddr], 0x80);
            EXPECT_EQ(ls[r.vaddr + r.filesz], 0);  // zeroed to the memory size
            EXPECT_EQ(ls[r.vaddr + r.memsz - 1], 0);
        }
    }
    EXPECT_FALSE(spu_elf_load_ls(nullptr, 100, ls.data(), nullptr));
    EXPECT_FALSE(spu_elf_load_ls(spu_test_flow_elf, spu_test_flow_elf_size, nullptr, nullptr));
}

// ---- the LV2 thread context ---------------------------------------------------------------------

class SpuThreadCtx : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vm_reserve()); }
    static constexpr uint32_t REC = 0x00500000;
    static constexpr uint32_t TABLE = 0x00500100;
    void segment(uint32_t i, uint32_t type, uint32_t ls, uint32_t size, uint32_t src16, uint32_t src20) {
        const uint32_t row = TABLE + 24 * i;
        vm_poke32(row, type);
        vm_poke32(row + 4, ls);
        vm_poke32(row + 8, size);
        vm_poke32(row + 16, src16);
        vm_poke32(row + 20, src20);
    }
};

TEST_F(SpuThreadCtx, BuildsTheContextFromTheImageRecord) {
    vm_poke32(REC + 8, TABLE);
    vm_poke32(REC + 12, 3);
    for (uint32_t i = 0; i < 0x100; ++i) vm_poke8(0x00600000 + i, static_cast<uint8_t>(i));
    segment(0, 1, 0x100, 0x100, 0x00600000, 0);
    segment(1, 2, 0x400, 0x20, 0, 0xAB);          // a fill with the word at +20
    segment(2, 1, 0x7FFF0 | 0x3FFF0, 0x100, 0x00600000, 0);  // cut at the end of the local store
    CtxPtr c = new_ctx();
    c->regs[10]._u32[0] = 0x1234;  // zeroed by the build
    SpuThreadInit init{0x2001, 0x1001, 0xFFFC0100u, REC, {0x1111222233334444ull, 5, 6, 7}, 0};
    spu_thread_ctx_init(c.get(), &init);
    EXPECT_EQ(c->ls, c->ls_mem);
    EXPECT_EQ(c->pc, 0x100u);
    EXPECT_EQ(c->image, SPU_TEST_FLOW);  // the image that registered the entry's piece
    EXPECT_EQ(c->status, 0u);
    EXPECT_EQ(c->regs[10]._u32[0], 0u);
    EXPECT_EQ(reg_text(c->regs[3]), "{11112222 33334444 00000000 00000000}");
    EXPECT_EQ(c->regs[6]._u32[1], 7u);
    EXPECT_EQ(c->ls[0x100], 0);
    EXPECT_EQ(c->ls[0x1FF], 0xFF);
    EXPECT_EQ(c->ls[0x400], 0xAB);
    EXPECT_EQ(c->ls[0x41F], 0xAB);
    EXPECT_EQ(c->ls[0x420], 0);
    EXPECT_EQ(c->ls[0x3FFFF], 0x0F);
    init.entry = 0x300;  // no piece there
    spu_thread_ctx_init(c.get(), &init);
    EXPECT_EQ(c->image, 0);
    init.image = 4;
    spu_thread_ctx_init(c.get(), &init);
    EXPECT_EQ(c->image, 4);
}

// Rows and sources are guest data: a row that would leave guest memory ends the walk, a source that
// would is skipped with a report, and nothing touches the host outside guest memory.
TEST_F(SpuThreadCtx, RowsAndSourcesNearTheTopOfGuestMemory) {
    const uint32_t top_table = 0xFFFFFFD0u;  // row 0 fits, row 1 ends past 2^32
    vm_poke32(REC + 8, top_table);
    vm_poke32(REC + 12, 0x7FFFFFFF);
    vm_poke32(top_table, 2);
    vm_poke32(top_table + 4, 0x200);
    vm_poke32(top_table + 8, 0x10);
    vm_poke32(top_table + 16, 0x5A);
    CtxPtr c = new_ctx();
    SpuThreadInit init{1, 1, 0, REC, {}, 0};
    spu_thread_ctx_init(c.get(), &init);
    EXPECT_EQ(c->ls[0x200], 0x5A);
    vm_poke32(REC + 8, TABLE);
    vm_poke32(REC + 12, 2);
    segment(0, 1, 0x100, 0x1000, 0xFFFFF800u, 0);  // its source leaves guest memory
    segment(1, 1, 0x300, 0x10, 0x00600000, 0);
    vm_poke8(0x00600000, 0x77);
    testing::internal::CaptureStderr();
    spu_thread_ctx_init(c.get(), &init);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[spu] thread 0x1: segment 0 source 0xFFFFF800+0x1000 leaves guest memory -- skipped\n");
    EXPECT_EQ(c->ls[0x100], 0);
    EXPECT_EQ(c->ls[0x300], 0x77);
    // A record that itself leaves guest memory is not read.
    init.image_record = 0xFFFFFFF8u;
    spu_thread_ctx_init(c.get(), &init);
    EXPECT_EQ(c->ls[0x300], 0);
    spu_thread_ctx_init(nullptr, &init);
    spu_thread_ctx_init(c.get(), nullptr);
}

// A game-written record is read up to a guest stack's guard page and no further: a source on the
// page or running into it is skipped with its report, and a segment table that runs into it is
// walked only as far as its rows lie in front of it.
TEST_F(SpuThreadCtx, SourcesAndTablesThatRunIntoAGuardPageAreNotTouched) {
    constexpr uint32_t GUARD = 0x00640000;
    vm_block_mark_no_access(GUARD);
    ASSERT_TRUE(platform_vm_protect_none(vm_base + GUARD, 0x1000));
    struct Case {
        const char *name;
        uint32_t src, size;
        const char *report;
    };
    const Case cases[] = {
        {"a source on the guard page", GUARD + 0x10, 0x40,
         "[spu] thread 0x1: segment 0 source 0x00640010+0x40 leaves guest memory -- skipped\n"},
        {"a source running into it", GUARD - 0x20, 0x40,
         "[spu] thread 0x1: segment 0 source 0x0063FFE0+0x40 leaves guest memory -- skipped\n"},
        {"a source ending right below it", GUARD - 0x40, 0x40, ""},
    };
    CtxPtr c = new_ctx();
    SpuThreadInit init{1, 1, 0, REC, {}, 0};
    std::memset(vm_base + GUARD - 0x40, 0x3C, 0x40);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        vm_poke32(REC + 8, TABLE);
        vm_poke32(REC + 12, 1);
        segment(0, 1, 0x1000, k.size, k.src, 0);
        testing::internal::CaptureStderr();
        spu_thread_ctx_init(c.get(), &init);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.report);
        EXPECT_EQ(c->ls[0x1000], k.report[0] == '\0' ? 0x3C : 0);
    }
    // The table's last two rows fit in front of the guard page, the rest of its huge count does not.
    const uint32_t table = GUARD - 48;
    vm_poke32(REC + 8, table);
    vm_poke32(REC + 12, 0x7FFFFFFF);
    for (uint32_t i = 0; i < 2; ++i) {
        vm_poke32(table + 24 * i, 2);
        vm_poke32(table + 24 * i + 4, 0x2000 + 0x100 * i);
        vm_poke32(table + 24 * i + 8, 0x10);
        vm_poke32(table + 24 * i + 16, 0x61 + i);
    }
    testing::internal::CaptureStderr();
    spu_thread_ctx_init(c.get(), &init);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("segment table 0x0063FFD0"));
    EXPECT_EQ(c->ls[0x2000], 0x61);
    EXPECT_EQ(c->ls[0x2100], 0x62);
    // A table that starts on the guard page is not read at all.
    vm_poke32(REC + 8, GUARD + 0x100);
    testing::internal::CaptureStderr();
    spu_thread_ctx_init(c.get(), &init);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->ls[0x2000], 0);
}

// ---- mailboxes and the reservation poll ---------------------------------------------------------

TEST(SpuMailbox, PopOfAnEmptyQueueReturnsTheStaleFrontAndThe65thPushIsLost) {
    SpuMailboxQueue q{};
    EXPECT_EQ(spu_mbox_pop(&q), 0u);
    spu_mbox_push(&q, 7);
    spu_mbox_push(&q, 8);
    EXPECT_EQ(q.front, 7u);
    EXPECT_EQ(spu_mbox_pop(&q), 7u);
    EXPECT_EQ(spu_mbox_pop(&q), 8u);
    EXPECT_EQ(q.count, 0u);
    EXPECT_EQ(spu_mbox_pop(&q), 8u);
    EXPECT_EQ(q.count, 0u);
    for (uint32_t i = 0; i < 65; ++i) spu_mbox_push(&q, 100 + i);
    EXPECT_EQ(q.count, 64u);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(spu_mbox_pop(&q), 100 + i);
    EXPECT_EQ(spu_mbox_pop(&q), 163u);
}

TEST(SpuResvPoll, AChangedLineSetsTheLostEventOnlyWhenEnabled) {
    ASSERT_TRUE(vm_reserve());
    const uint32_t line = 0x00700000;
    CtxPtr c = new_ctx();
    std::memset(vm_base + line, 0x42, 128);
    std::memcpy(c->resv_line, vm_base + line, 128);
    c->resv_ea = line;
    c->resv_active = 1;
    spu_resv_poll_lost(c.get());
    EXPECT_EQ(c->event_status, 0u);  // mask off
    c->event_mask = SPU_EVENT_LOST_RESERVATION;
    spu_resv_poll_lost(c.get());
    EXPECT_EQ(c->event_status, 0u);  // unchanged line
    vm_base[line + 127] = 0;
    spu_resv_poll_lost(c.get());
    EXPECT_EQ(c->event_status, SPU_EVENT_LOST_RESERVATION);
    EXPECT_EQ(c->resv_active, 0u);
}

// "Zero the whole context" builds its lock and condition afresh and keeps the record usable.
TEST(SpuContextRecord, ZeroingRebuildsTheChannelLock) {
    CtxPtr c = new_ctx();
    c->pc = 5;
    c->regs[127]._u32[3] = 9;
    { std::lock_guard<std::mutex> hold(c->ch_lock); }
    spu_context_zero(c.get());
    EXPECT_EQ(c->pc, 0u);
    EXPECT_EQ(c->regs[127]._u32[3], 0u);
    EXPECT_EQ(c->ls, nullptr);
    std::unique_lock<std::mutex> hold(c->ch_lock);
    EXPECT_EQ(c->ch_cv.wait_for(hold, std::chrono::milliseconds(1)), std::cv_status::timeout);
    // A stop writes status and its code together.
    spu_store_status_code(c.get(), 2, 0x3FFF);
    EXPECT_EQ(c->status, 2u);
    EXPECT_EQ(c->stop_code, 0x3FFFu);
}
