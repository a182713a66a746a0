// The executable loader against hand-built ELF images: good files, rejected files, segments that do
// not fit the file or the guest space, hostile program-header tables, and the debug switches that
// act on the loaded image. Every TEST runs in its own process (gtest_discover_tests), so guest
// memory starts zeroed and the environment switches are read fresh in each.
#include "platform/platform_file.h"
#include "platform/platform_process.h"
#include "runtime/diag/diag.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/lv2/lv2_memory.h"
#include "runtime/memory/vm.h"
#include "tests/runtime/loader/elf_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The value fits in 32 bits, so the returned OPD can be compared with it directly. The readelf
// test searches for the same number as text, so both must change together.
constexpr uint64_t GOOD_ENTRY = 0x00012340;

// Six program headers in this order: a PT_LOAD filled from the file, the PT_TLS, a PT_LOAD with a
// zero-filled tail, a PT_NOTE, a PT_LOAD with memsz 0, and a PT_LOAD whose filesz exceeds memsz.
ElfImage good_image() {
    ElfImage e;
    // The six headers end at 64 + 6 * 56 = 400 (0x190), below the first payload byte at 0x200.
    e.header(GOOD_ENTRY, 64, 56, 6);
    e.phdr(64 + 0 * 56, {ELF_PT_LOAD, 0x200, 0x10000, 0x40, 0x40});
    e.phdr(64 + 1 * 56, {ELF_PT_TLS, 0x240, 0x30000, 0x8, 0x20});
    e.phdr(64 + 2 * 56, {ELF_PT_LOAD, 0x240, 0x20000, 0x10, 0x1800});
    e.phdr(64 + 3 * 56, {ELF_PT_NOTE, 0x200, 0x50000, 0x40, 0x40});
    e.phdr(64 + 4 * 56, {ELF_PT_LOAD, 0x200, 0x60000, 0x40, 0});
    e.phdr(64 + 5 * 56, {ELF_PT_LOAD, 0x250, 0x40000, 0x20, 0x8});
    // Each payload has its own starting value, so a copy taken from the wrong file offset is
    // noticed. The last one ends at 0x270, which is also the size of the file.
    e.put_bytes(0x200, elf_pattern(0x40, 0x10));
    e.put_bytes(0x240, elf_pattern(0x10, 0x80));
    e.put_bytes(0x250, elf_pattern(0x20, 0xC0));
    return e;
}

// Three PT_LOAD headers: two good ones around the one under test, all reading from [0x100, 0x160).
ElfImage three_segments(const ElfPhdr &middle) {
    ElfImage e;
    e.header(GOOD_ENTRY, 64, 56, 3);
    e.phdr(64, {ELF_PT_LOAD, 0x100, 0x10000, 0x40, 0x40});
    e.phdr(64 + 56, middle);
    e.phdr(64 + 112, {ELF_PT_LOAD, 0x140, 0x30000, 0x20, 0x20});
    // The pattern starts at 1, so the byte at 0x140 is 0x41. The tests look for that value to
    // recognise data read from there. The image ends at 0x160.
    e.put_bytes(0x100, elf_pattern(0x60, 0x01));
    return e;
}

struct LoadResult {
    uint32_t opd;
    std::string out;
    std::string err;
};

// Captures both streams around the loader call alone and closes them before returning, so several
// loads can follow each other in one test and each result holds just its own lines.
LoadResult load(const std::string &path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    uint32_t opd = ppu_load_elf(path.c_str());
    LoadResult r;
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    r.opd = opd;
    return r;
}

// Tests fill target ranges with a marker first, since fresh guest memory is zero and a cleared
// byte would look the same as one never touched.
void fill_guest(uint32_t a, uint32_t n, uint8_t v) { std::memset(vm_base + a, v, n); }

bool guest_equals(uint32_t a, const std::vector<uint8_t> &bytes) {
    return std::memcmp(vm_base + a, bytes.data(), bytes.size()) == 0;
}

bool guest_all(uint32_t a, uint32_t n, uint8_t v) {
    for (uint32_t i = 0; i < n; ++i) {
        if (vm_base[a + i] != v) return false;
    }
    return true;
}

// count is the number of segments copied, not the number of PT_LOAD headers in the file: skipped
// ones and those with memsz 0 are left out.
std::string summary(int count, uint32_t opd) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", count,
                  opd);
    return buf;
}

class LoaderTest : public testing::Test {
protected:
    // Clears the segment table and the TLS template, which the loader fills. The allocator veto is
    // not reset here; tests that expect it to be null depend on running in a fresh process.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        ppu_loaded_segments.clear();
        g_ppu_tls_template = {};
    }
    LoaderTestFolder folder;
};

TEST_F(LoaderTest, GoodFileCopiesSegmentsZeroFillsTailsAndRecordsTls) {
    std::string path = folder.write("good.elf", good_image().bytes);
    fill_guest(0x10000, 0x100, 0xAA);
    fill_guest(0x20000, 0x2000, 0xAA);
    fill_guest(0x30000, 0x40, 0xAA);
    fill_guest(0x40000, 0x40, 0xAA);
    fill_guest(0x50000, 0x40, 0xAA);
    fill_guest(0x60000, 0x40, 0xAA);

    LoadResult r = load(path);

    EXPECT_EQ(r.opd, GOOD_ENTRY);
    // The TLS line comes before the summary because it is printed while the headers are walked.
    // The summary counts three, as the note and the PT_LOAD with memsz 0 add nothing.
    EXPECT_EQ(r.out, "[ppu] PT_TLS template vaddr=0x00030000 filesz=0x8 memsz=0x20\n" +
                         summary(3, GOOD_ENTRY));
    EXPECT_EQ(r.err, "");

    EXPECT_TRUE(guest_equals(0x10000, elf_pattern(0x40, 0x10)));
    // The first byte behind the segment still has its marker, so the copy did not run over.
    EXPECT_EQ(vm_base[0x10040], 0xAA);
    EXPECT_TRUE(guest_equals(0x20000, elf_pattern(0x10, 0x80)));
    EXPECT_TRUE(guest_all(0x20010, 0x1800 - 0x10, 0x00));
    EXPECT_EQ(vm_base[0x21800], 0xAA) << "the tail clear must stop at vaddr + memsz";
    // filesz beyond memsz: all filesz bytes are copied and the range ends at vaddr + filesz.
    EXPECT_TRUE(guest_equals(0x40000, elf_pattern(0x20, 0xC0)));
    EXPECT_EQ(vm_base[0x40020], 0xAA);
    // PT_TLS, PT_NOTE and a PT_LOAD with memsz 0 are not copied.
    EXPECT_TRUE(guest_all(0x30000, 0x40, 0xAA));
    EXPECT_TRUE(guest_all(0x50000, 0x40, 0xAA));
    EXPECT_TRUE(guest_all(0x60000, 0x40, 0xAA));

    // The table has one entry for each copied segment in header order. An end is vaddr plus the
    // larger of filesz and memsz, so the last entry ends at 0x40000 + 0x20 and not at 0x40008.
    ASSERT_EQ(ppu_loaded_segments.size(), 3u);
    EXPECT_EQ(ppu_loaded_segments[0].start, 0x10000u);
    EXPECT_EQ(ppu_loaded_segments[0].end, 0x10040u);
    EXPECT_EQ(ppu_loaded_segments[1].start, 0x20000u);
    EXPECT_EQ(ppu_loaded_segments[1].end, 0x21800u);
    EXPECT_EQ(ppu_loaded_segments[2].start, 0x40000u);
    EXPECT_EQ(ppu_loaded_segments[2].end, 0x40020u);

    // The template records where the TLS data lies and how large it is, although the header itself
    // causes no copy to 0x30000.
    EXPECT_EQ(g_ppu_tls_template.vaddr, 0x30000u);
    EXPECT_EQ(g_ppu_tls_template.filesz, 0x8u);
    EXPECT_EQ(g_ppu_tls_template.memsz, 0x20u);

    ASSERT_EQ(vm_alloc_veto(), &loaded_segment_end);
    // The asked range starts inside the second segment, 0x20000 to 0x21800, so the answer is that
    // segment's end, the first address from which the range would be free.
    EXPECT_EQ(vm_alloc_veto()(0x20800, 0x30000), 0x21800u);
}

TEST_F(LoaderTest, EntryIsTheLowWordOfEntryAndPhnumZeroLoadsNothing) {
    ElfImage e;
    // The upper half 0x12345678 is dropped and the low 32 bits, 0x00ABCDEF, are returned.
    e.header(0x1234567800ABCDEFull, 64, 56, 0);
    std::string path = folder.write("empty.elf", e.bytes);
    // A leftover entry from an earlier load, which must be gone afterwards even though this file
    // adds no segment.
    ppu_loaded_segments.push_back({0x10000, 0x20000});

    LoadResult r = load(path);

    EXPECT_EQ(r.opd, 0x00ABCDEFu);
    EXPECT_EQ(r.out, summary(0, 0x00ABCDEF));
    EXPECT_TRUE(ppu_loaded_segments.empty()) << "a load starts with an empty segment table";
    EXPECT_EQ(vm_alloc_veto(), &loaded_segment_end) << "installed before any header is read";
}

// A file without PT_LOAD counts as a successful load: the TLS template is still reported, the
// segment table stays empty and the entry is returned.
TEST_F(LoaderTest, NoLoadSegmentStillReturnsTheEntry) {
    ElfImage e;
    e.header(GOOD_ENTRY, 64, 56, 2);
    e.phdr(64, {ELF_PT_NOTE, 0x100, 0x10000, 0x10, 0x10});
    e.phdr(120, {ELF_PT_TLS, 0x100, 0x30000, 0x10, 0x40});
    e.put_bytes(0x100, elf_pattern(0x10, 0x01));
    std::string path = folder.write("nolo.elf", e.bytes);

    LoadResult r = load(path);

    EXPECT_EQ(r.opd, GOOD_ENTRY);
    EXPECT_EQ(r.out, "[ppu] PT_TLS template vaddr=0x00030000 filesz=0x10 memsz=0x40\n" +
                         summary(0, GOOD_ENTRY));
    EXPECT_TRUE(ppu_loaded_segments.empty());
    EXPECT_TRUE(guest_all(0x10000, 0x10, 0));
}

struct RejectCase {
    const char *name;
    std::vector<uint8_t> bytes;
};

TEST_F(LoaderTest, RejectsFilesThatAreNot64BitBigEndianElf) {
    std::vector<uint8_t> good = good_image().bytes;
    // Works on a fresh copy for each case, so exactly one byte differs from an image that loads.
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = good;
        b[at] = v;
        return b;
    };
    // The 63-byte file has a correct ident but is one byte short of the header, so the length has
    // to be checked before later fields are read.
    const RejectCase cases[] = {
        {"empty", {}},
        {"63 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 63)},
        {"32-bit class", with(4, 1)},
        {"little-endian", with(5, 1)},
        {"class 0", with(4, 0)},
        {"bad magic", with(1, 'X')},
    };
    for (const RejectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // One marker entry is set again for every case; finding it afterwards shows that the
        // rejection came before the table was cleared.
        ppu_loaded_segments.assign(1, {0x70000, 0x71000});
        std::string path = folder.write("reject.elf", c.bytes);
        LoadResult r = load(path);
        EXPECT_EQ(r.opd, 0u);
        EXPECT_EQ(r.out, "[ppu] not a 64-bit big-endian ELF\n");
        // Rejected before the segment table or the allocator's veto is touched.
        EXPECT_EQ(vm_alloc_veto(), nullptr);
        ASSERT_EQ(ppu_loaded_segments.size(), 1u);
        EXPECT_EQ(ppu_loaded_segments[0].start, 0x70000u);
    }
    EXPECT_TRUE(guest_all(0x10000, 0x40, 0));
}

TEST_F(LoaderTest, MissingFileCannotBeOpened) {
    std::string path = folder.path + "/absent.elf";
    LoadResult r = load(path);
    EXPECT_EQ(r.opd, 0u);
    EXPECT_EQ(r.out, "[ppu] cannot open " + path + "\n");
}

// On Linux, fopen can open a folder for reading and only the read fails. The loader must still
// report it as a file that cannot be opened and leave the veto uninstalled.
TEST_F(LoaderTest, FolderCannotBeOpened) {
    LoadResult r = load(folder.path);
    EXPECT_EQ(r.opd, 0u);
    EXPECT_EQ(r.out, "[ppu] cannot open " + folder.path + "\n");
    EXPECT_EQ(vm_alloc_veto(), nullptr);
}

// Offset and size describe the middle segment's range in the file. message is the full line
// expected before the summary.
struct FileRangeCase {
    uint64_t offset;
    uint64_t filesz;
    const char *message;  // null: the segment loads
};

// The file is 0x160 bytes long; the middle segment goes to 0x20000 with memsz 0x40.
TEST_F(LoaderTest, SegmentOutsideTheFileIsSkippedAndTheOthersLoad) {
    // A range may end exactly at 0x160, and an empty one may start there, but 0x161 is refused
    // even with no bytes. The last two sums wrap in 64 bits: 0xFFFFFFFFFFFFFFF0 + 0x20 gives 0x10
    // and 0x100 + 0xFFFFFFFFFFFFFFFF gives 0xFF, which would both look like offsets inside the
    // file.
    const FileRangeCase cases[] = {
        {0x140, 0x20, nullptr},
        {0x160, 0, nullptr},
        {0x140, 0x21, "[ppu] segment 1 file range 0x140+0x21 exceeds ELF (0x160), skipped\n"},
        {0x161, 0, "[ppu] segment 1 file range 0x161+0x0 exceeds ELF (0x160), skipped\n"},
        {0xFFFFFFFFFFFFFFF0ull, 0x20,
         "[ppu] segment 1 file range 0xFFFFFFFFFFFFFFF0+0x20 exceeds ELF (0x160), skipped\n"},
        {0x100, 0xFFFFFFFFFFFFFFFFull,
         "[ppu] segment 1 file range 0x100+0xFFFFFFFFFFFFFFFF exceeds ELF (0x160), skipped\n"},
    };
    for (const FileRangeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.filesz);
        ElfImage e = three_segments({ELF_PT_LOAD, c.offset, 0x20000, c.filesz, 0x40});
        // The expected messages contain this size, so a change to the fixture shows up here first.
        ASSERT_EQ(e.bytes.size(), 0x160u);
        std::string path = folder.write("range.elf", e.bytes);
        // The marker is renewed in each round because an earlier case may have loaded data here.
        fill_guest(0x20000, 0x40, 0xAA);

        LoadResult r = load(path);

        EXPECT_EQ(r.opd, GOOD_ENTRY);
        // A skipped segment does not end the walk: its two neighbours still load, and the entry is
        // returned as usual.
        int expected = c.message ? 2 : 3;
        EXPECT_EQ(r.out, std::string(c.message ? c.message : "") + summary(expected, GOOD_ENTRY));
        ASSERT_EQ(ppu_loaded_segments.size(), static_cast<size_t>(expected));
        EXPECT_EQ(ppu_loaded_segments.front().start, 0x10000u);
        EXPECT_EQ(ppu_loaded_segments.back().start, 0x30000u);
        EXPECT_TRUE(guest_equals(0x30000, elf_pattern(0x20, 0x41)));
        // A skipped segment leaves the marker. A loaded one starts with 0x41 from file offset
        // 0x140, or with 0x00 when filesz is 0 and all 0x40 bytes are cleared.
        EXPECT_EQ(vm_base[0x20000], c.message ? 0xAA : (c.filesz ? 0x41 : 0x00));
    }
}

// The fields describe the middle segment. Its file range starts at 0x140 and stays within the
// 0x160-byte image, so the guest range is the one reason for a skip.
struct VmRangeCase {
    uint64_t vaddr;
    uint64_t filesz;
    uint64_t memsz;
    const char *message;  // null: the segment loads
};

TEST_F(LoaderTest, SegmentPastTheGuestSpaceIsSkippedWithoutALimit) {
    // A limit of zero means the whole 4 GiB, as the messages below show with 0x100000000.
    ASSERT_EQ(vm_size_limit, 0u);
    // 0xFFFFF000 + 0x1000 ends exactly at 4 GiB and loads; one byte more is refused.
    // 0xFFFFFFFFFFFFF000 + 0x2000 would wrap to 0x1000, and 0x10000 + 0xFFFFFFFFFFFFFFFF to
    // 0xFFFF, so the check must not trust a plain 64-bit sum.
    const VmRangeCase cases[] = {
        {0xFFFFF000u, 0x20, 0x1000, nullptr},
        {0xFFFFF000u, 0x20, 0x1001,
         "[ppu] segment 1 vaddr 0xFFFFF000+0x1001 exceeds VM (0x100000000), skipped\n"},
        {0x100000000ull, 0x20, 0x20,
         "[ppu] segment 1 vaddr 0x100000000+0x20 exceeds VM (0x100000000), skipped\n"},
        {0xFFFFFFFFFFFFF000ull, 0x20, 0x2000,
         "[ppu] segment 1 vaddr 0xFFFFFFFFFFFFF000+0x2000 exceeds VM (0x100000000), skipped\n"},
        {0x10000, 0x20, 0xFFFFFFFFFFFFFFFFull,
         "[ppu] segment 1 vaddr 0x10000+0xFFFFFFFFFFFFFFFF exceeds VM (0x100000000), skipped\n"},
        // The copy of filesz bytes reaches further than memsz.
        {0xFFFFFFF0u, 0x20, 0x8,
         "[ppu] segment 1 vaddr 0xFFFFFFF0+0x20 exceeds VM (0x100000000), skipped\n"},
        // The whole 4 GiB is no 32-bit size, though it would end at the top.
        {0x0, 0x20, 0x100000000ull,
         "[ppu] segment 1 vaddr 0x0+0x100000000 exceeds VM (0x100000000), skipped\n"},
    };
    for (const VmRangeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vaddr << "+" << c.memsz);
        std::string path =
            folder.write("vm.elf", three_segments({ELF_PT_LOAD, 0x140, c.vaddr, c.filesz, c.memsz})
                                       .bytes);
        LoadResult r = load(path);
        int expected = c.message ? 2 : 3;
        EXPECT_EQ(r.opd, GOOD_ENTRY);
        EXPECT_EQ(r.out, std::string(c.message ? c.message : "") + summary(expected, GOOD_ENTRY));
        EXPECT_EQ(ppu_loaded_segments.size(), static_cast<size_t>(expected));
    }
    // The segment ending exactly at 4 GiB was copied and its tail cleared.
    EXPECT_TRUE(guest_equals(0xFFFFF000u, elf_pattern(0x20, 0x41)));
    EXPECT_TRUE(guest_all(0xFFFFF020u, 0x1000 - 0x20, 0));
}

TEST_F(LoaderTest, SegmentPastANonZeroLimitIsSkipped) {
    // 0x2FFFF000 + 0x1000 meets the limit of 0x30000000 and loads. The third case copies no file
    // bytes, yet its zero-filled 0x10 bytes lie past the limit, so memsz counts as well.
    const VmRangeCase cases[] = {
        {0x2FFFF000u, 0x20, 0x1000, nullptr},
        {0x2FFFF000u, 0x20, 0x1001,
         "[ppu] segment 1 vaddr 0x2FFFF000+0x1001 exceeds VM (0x30000000), skipped\n"},
        {0x30000000u, 0x0, 0x10,
         "[ppu] segment 1 vaddr 0x30000000+0x10 exceeds VM (0x30000000), skipped\n"},
        {0xFFFFFFFFFFFFF000ull, 0x20, 0x2000,
         "[ppu] segment 1 vaddr 0xFFFFFFFFFFFFF000+0x2000 exceeds VM (0x30000000), skipped\n"},
    };
    // The limit is a global that the loader reads on each call, so it is set before the loop and
    // put back to zero after it.
    vm_size_limit = 0x30000000u;
    for (const VmRangeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vaddr << "+" << c.memsz);
        std::string path =
            folder.write("vm.elf", three_segments({ELF_PT_LOAD, 0x140, c.vaddr, c.filesz, c.memsz})
                                       .bytes);
        LoadResult r = load(path);
        int expected = c.message ? 2 : 3;
        EXPECT_EQ(r.out, std::string(c.message ? c.message : "") + summary(expected, GOOD_ENTRY));
    }
    vm_size_limit = 0;
}

struct TlsCase {
    uint64_t vaddr;
    uint64_t filesz;
    uint64_t memsz;
    const char *message;
    PpuTlsTemplate expected;
};

TEST_F(LoaderTest, TlsTemplatePastTheGuestSpaceIsNotStored) {
    // TLS headers pass the same range check as PT_LOAD, with the larger of filesz and memsz:
    // 0xFFFFFFF0 + 0x20 is refused even where memsz is only 8. The first case ends exactly at 4
    // GiB and is stored.
    const TlsCase cases[] = {
        {0xFFFFFFE0u, 0x10, 0x20,
         "[ppu] PT_TLS template vaddr=0xFFFFFFE0 filesz=0x10 memsz=0x20\n",
         {0xFFFFFFE0u, 0x10, 0x20}},
        {0xFFFFFFF0u, 0x0, 0x20,
         "[ppu] segment 0 vaddr 0xFFFFFFF0+0x20 exceeds VM (0x100000000), skipped\n", {0, 0, 0}},
        {0xFFFFFFF0u, 0x20, 0x8,
         "[ppu] segment 0 vaddr 0xFFFFFFF0+0x20 exceeds VM (0x100000000), skipped\n", {0, 0, 0}},
        {0x100030000ull, 0x10, 0x20,
         "[ppu] segment 0 vaddr 0x100030000+0x20 exceeds VM (0x100000000), skipped\n", {0, 0, 0}},
        {0x0, 0x10, 0x100000000ull,
         "[ppu] segment 0 vaddr 0x0+0x100000000 exceeds VM (0x100000000), skipped\n", {0, 0, 0}},
    };
    for (const TlsCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vaddr);
        ElfImage e;
        e.header(GOOD_ENTRY, 64, 56, 1);
        e.phdr(64, {ELF_PT_TLS, 0x100, c.vaddr, c.filesz, c.memsz});
        e.put_bytes(0x100, elf_pattern(0x20, 0x01));
        // The old values differ from zero, so the expected {0, 0, 0} shows that a refused template
        // leaves an empty one behind, not the one from an earlier load.
        g_ppu_tls_template = {1, 2, 3};
        LoadResult r = load(folder.write("tls.elf", e.bytes));
        // A refused TLS header does not fail the load: the summary still follows with zero
        // segments.
        EXPECT_EQ(r.out, std::string(c.message) + summary(0, GOOD_ENTRY));
        EXPECT_EQ(g_ppu_tls_template.vaddr, c.expected.vaddr);
        EXPECT_EQ(g_ppu_tls_template.filesz, c.expected.filesz);
        EXPECT_EQ(g_ppu_tls_template.memsz, c.expected.memsz);
    }
}

struct HeaderTableCase {
    const char *name;
    uint64_t phoff;
    uint16_t phentsize;
    uint16_t phnum;
    size_t file_size;  // the image is cut (or grown) to this size
    int loaded;
};

// Up to five PT_LOAD headers at phoff (each copying [0x40, 0x80) to 0x10000 + i * 0x1000), with the
// payload in front of the table so that cutting the file only cuts headers.
ElfImage header_table(uint64_t phoff, uint16_t phentsize, uint16_t phnum) {
    ElfImage e;
    e.header(GOOD_ENTRY, phoff, phentsize, phnum);
    // The payload sits directly behind the 64-byte header, at 0x40 to 0x80, and the table starts
    // at 0x100.
    e.put_bytes(0x40, elf_pattern(0x40, 0x01));
    for (uint64_t i = 0; i < 5; ++i) {
        // All five headers are stored 56 bytes apart at 0x100, whatever phoff and phentsize claim,
        // so a case can point the loader away from them or make it stride over some.
        e.phdr(0x100 + i * 56, {ELF_PT_LOAD, 0x40, 0x10000 + i * 0x1000, 0x40, 0x40});
    }
    return e;
}

TEST_F(LoaderTest, ProgramHeaderTableStopsAtTheLastCompleteHeader) {
    // The full table ends at 0x100 + 5 * 56 = 536. Cut to 479 bytes, the file loses the last byte
    // of the fourth header, so three load. 0xFFFFFFFFFFFFFFF8 + 56 would wrap to 0x30 and seem to
    // fit. With a stride of 112 the third header starts at 0x1E0 and ends at 536: 56 bytes must be
    // present there, not a full stride.
    const HeaderTableCase cases[] = {
        {"all five", 0x100, 56, 5, 0x100 + 5 * 56, 5},
        {"fourth one byte short", 0x100, 56, 5, 0x100 + 4 * 56 - 1, 3},
        {"exactly four", 0x100, 56, 5, 0x100 + 4 * 56, 4},
        {"phnum beyond the table", 0x100, 56, 0xFFFF, 0x100 + 5 * 56, 5},
        {"phoff at the end", 0x100 + 5 * 56, 56, 3, 0x100 + 5 * 56, 0},
        {"phoff beyond the file", 0x10000, 56, 3, 0x100 + 5 * 56, 0},
        {"phoff wraps", 0xFFFFFFFFFFFFFFF8ull, 56, 3, 0x100 + 5 * 56, 0},
        {"phentsize 112 takes every other", 0x100, 112, 3, 0x100 + 5 * 56, 3},
    };
    for (const HeaderTableCase &c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage e = header_table(c.phoff, c.phentsize, c.phnum);
        e.bytes.resize(c.file_size);
        LoadResult r = load(folder.write("phdrs.elf", e.bytes));
        EXPECT_EQ(r.opd, GOOD_ENTRY);
        // Output is the summary alone, so a table that ends early is cut without a message.
        EXPECT_EQ(r.out, summary(c.loaded, GOOD_ENTRY));
        EXPECT_EQ(ppu_loaded_segments.size(), static_cast<size_t>(c.loaded));
    }
}

// Headers closer together than 56 bytes would overlap (a size of 0 reads the first header phnum
// times and copies its segment each time): the file is refused before anything is loaded. Without
// program headers their size does not matter.
TEST_F(LoaderTest, ProgramHeadersSmallerThan56BytesAreRefused) {
    // In the last row a null out stands for a normal load with zero segments.
    const struct {
        uint16_t phentsize;
        uint16_t phnum;
        uint32_t opd;
        const char *out;
    } cases[] = {
        {0, 0xFFFF, 0, "[ppu] program headers of 0 bytes, below the 56 of a 64-bit header\n"},
        {55, 3, 0, "[ppu] program headers of 55 bytes, below the 56 of a 64-bit header\n"},
        {0, 0, static_cast<uint32_t>(GOOD_ENTRY), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.phentsize);
        ppu_loaded_segments = {{0x90000, 0x91000}};
        LoadResult r = load(folder.write("phdrs.elf", header_table(0x100, c.phentsize, c.phnum).bytes));
        EXPECT_EQ(r.opd, c.opd);
        EXPECT_EQ(r.out, c.out != nullptr ? std::string(c.out) : summary(0, GOOD_ENTRY));
        // The first header would copy to 0x10000. In the refused rows zeros there show that the
        // size was checked before any segment was copied.
        EXPECT_TRUE(guest_all(0x10000, 0x40, 0)) << "nothing was copied";
    }
}

// Resident pages of this process, from /proc/self/statm.
uint64_t resident_bytes() {
    // The second number in the file is the resident size in pages. If the file cannot be opened or
    // parsed, the result is 0.
    FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// A memory size far beyond the file clears its tail without committing it: the fresh reservation
// reads as zero already. The partial pages at both ends are still cleared in place.
TEST_F(LoaderTest, LargeZeroFilledTailCommitsNothing) {
    constexpr uint64_t MEMSZ = 0x20000000;  // 512 MiB
    // Both ends of the segment get marked pages. The segment runs from 0x10000010 to 0x30000000,
    // so the first mark covers its start and the second covers its last page and the page behind
    // it.
    fill_guest(0x10000000, 0x2000, 0xAA);
    fill_guest(0x10000000 + MEMSZ - 0x1000, 0x2000, 0xAA);
    ElfImage e;
    e.header(GOOD_ENTRY, 64, 56, 1);
    // Starting 0x10 bytes into a page makes the first page partly foreign: its first 16 bytes
    // belong to no segment and must be kept.
    e.phdr(64, {ELF_PT_LOAD, 0x100, 0x10000010, 0x20, MEMSZ - 0x10});
    e.put_bytes(0x100, elf_pattern(0x20, 0x01));
    std::string path = folder.write("bss.elf", e.bytes);
    // Measured after the marker fills, so the pages they touched are not counted as growth.
    uint64_t before = resident_bytes();
    LoadResult r = load(path);
    uint64_t grown = resident_bytes() - before;
    EXPECT_EQ(r.out, summary(1, GOOD_ENTRY));
    // Writing zeros over the tail would commit nearly 512 MiB; the 64 MiB bound leaves room for
    // the loader's and the test's own use.
    EXPECT_LT(grown, 64ull << 20) << "the zero tail was committed";
    EXPECT_TRUE(guest_all(0x10000000, 0x10, 0xAA));
    EXPECT_TRUE(guest_equals(0x10000010, elf_pattern(0x20, 0x01)));
    // The copied bytes end at 0x10000030. The rest of the two marked pages held 0xAA, so here the
    // loader has to clear memory that was already in use.
    EXPECT_TRUE(guest_all(0x10000030, 0x2000 - 0x30, 0));
    EXPECT_TRUE(guest_all(0x10000000 + MEMSZ - 0x1000, 0x1000, 0));
    EXPECT_TRUE(guest_all(0x10000000 + MEMSZ, 0x1000, 0xAA)) << "the clear stops at vaddr + memsz";
}

// Every prefix of the good image, and many images with a few bytes changed, must load or fail
// without touching host memory outside guest memory (ASan and UBSan watch). A guest limit of
// 16 MiB bounds the zero-fills that random sizes would ask for.
TEST_F(LoaderTest, DamagedImagesNeverCrash) {
    // The image has 0x270 = 624 bytes, so the first loop tries 625 lengths, from the empty file to
    // the complete one.
    std::vector<uint8_t> good = good_image().bytes;
    vm_size_limit = 0x01000000u;
    for (size_t n = 0; n <= good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        LoadResult r = load(folder.write("cut.elf", cut));
        // Less than a full header must be rejected. From 64 bytes on the result is left open,
        // because a cut table or payload only leads to fewer segments.
        if (n < 64) {
            EXPECT_EQ(r.opd, 0u);
        }
    }
    // A fixed seed makes each run build the same images, so a failure can be repeated. The
    // xorshift state must not be zero, or it would stay zero.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int round = 0; round < 1500; ++round) {
        std::vector<uint8_t> b = good;
        int changes = 1 + static_cast<int>(next() % 4);
        // Offsets 0 to 399 cover the 64-byte header and the six program headers, 64 + 6 * 56. Two
        // changes may hit the same byte.
        for (int k = 0; k < changes; ++k) {
            // Mostly the headers, where the offsets and sizes are.
            size_t at = static_cast<size_t>(next() % 400);
            b[at] = static_cast<uint8_t>(next());
        }
        // The result is ignored, since a changed image may load or fail; reaching the next round
        // is what counts.
        load(folder.write("fuzz.elf", b));
    }
    vm_size_limit = 0;
}

// Checks the overlap query alone, with a table set by hand. Ranges are half-open, and without an
// overlap the start is returned unchanged.
TEST(LoadedSegmentEnd, LargestOverlappingEndOrStart) {
    // The third segment lies inside the first, so a search that stops at a match or takes the last
    // one would answer 0x1F100 where 0x20000 is right.
    ppu_loaded_segments = {{0x10000, 0x20000}, {0x30000, 0x38000}, {0x1F000, 0x1F100}};
    struct Case {
        uint64_t start, end, expected;
    };
    // 0x0F000 to 0x10000 ends where the first segment starts and does not overlap it; one byte
    // more does, and the answer jumps to 0x20000. The last row covers the complete table and gets
    // the largest end, 0x38000.
    const Case cases[] = {
        {0x20000, 0x21000, 0x20000},  // touches the first segment's end only
        {0x0F000, 0x10000, 0x0F000},  // touches the first segment's start only
        {0x0F000, 0x10001, 0x20000},
        {0x1F0F0, 0x1F0F8, 0x20000},  // inside two segments: the larger end
        {0x1FFFF, 0x30001, 0x38000},  // across two: the larger end
        {0x38000, 0x40000, 0x38000},
        {0x50000, 0x60000, 0x50000},
        {0x0, 0xFFFFFFFFFFFFFFFFull, 0x38000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(loaded_segment_end(c.start, c.end), c.expected)
            << std::hex << c.start << ".." << c.end;
    }
    ppu_loaded_segments.clear();
    EXPECT_EQ(loaded_segment_end(0x10000, 0x20000), 0x10000u);
}

TEST(Be64Load, ReadsBigEndianAtAnyAlignment) {
    // The 0xFF in front and the 0x00 behind would appear in the result if the read were off by
    // one. Reading at +1 and +2 tries an odd and an even position.
    const uint8_t bytes[] = {0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00};
    EXPECT_EQ(be64_load(bytes + 1), 0x0123456789ABCDEFull);
    EXPECT_EQ(be64_load(bytes + 2), 0x23456789ABCDEF00ull);
}

// Rows of readelf's program-header listing: a type word, then a 64-bit offset ("LOAD 0x0000...").
int readelf_header_rows(const std::string &text) {
    std::istringstream lines(text);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string type, offset;
        words >> type >> offset;
        // The listing's own heading, "Type Offset", has lower-case letters and is not counted. An
        // empty line gives an empty type and is passed over too.
        bool type_word = !type.empty() && std::all_of(type.begin(), type.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || ch == '_';
        });
        // 18 characters are "0x" and the 16 digits of a 64-bit offset.
        if (type_word && offset.size() == 18 && offset.compare(0, 2, "0x") == 0) ++rows;
    }
    return rows;
}

struct ReadelfCase {
    const char *name;
    ElfImage image;
    int phnum;
};

// The fixtures are real ELF files as binutils reads them, not just as the loader reads them.
TEST(LoaderFixtures, ReadelfAgrees) {
    LoaderTestFolder folder;
    ElfImage no_load;
    no_load.header(GOOD_ENTRY, 64, 56, 2);
    no_load.phdr(64, {ELF_PT_NOTE, 0x100, 0x10000, 0x10, 0x10});
    no_load.phdr(120, {ELF_PT_TLS, 0x100, 0x30000, 0x10, 0x40});
    no_load.put_bytes(0x100, elf_pattern(0x10, 0x01));
    // The two middle images have a segment that the loader skips, but their headers are well
    // formed, so readelf must still list all three rows.
    const ReadelfCase cases[] = {
        {"good", good_image(), 6},
        {"past_4gib", three_segments({ELF_PT_LOAD, 0x140, 0xFFFFF000u, 0x20, 0x1001}), 3},
        {"past_file", three_segments({ELF_PT_LOAD, 0x140, 0x20000, 0x21, 0x40}), 3},
        {"no_load", no_load, 2},
    };
    for (const ReadelfCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string elf = folder.write(std::string(c.name) + ".elf", c.image.bytes);
        std::string report = folder.path + "/" + c.name + ".txt";
        PlatformSpawnOptions options;
        // Both streams go to one report, so readelf's complaints appear in the text that a failed
        // check prints.
        options.stdout_path = report;
        options.stderr_path = report;
        PlatformProcess proc;
        std::string error;
        ASSERT_TRUE(platform_process_spawn(&proc, {"readelf", "-h", "-l", elf}, options, &error))
            << "readelf from binutils is needed to check the ELF fixtures: " << error;
        PlatformExitStatus status;
        // The wait is limited to 30 seconds, and the report is read only after the process has
        // exited, when it is complete.
        ASSERT_EQ(platform_process_wait(&proc, 30000, &status), PLATFORM_WAIT_EXITED);
        platform_process_close(&proc);
        std::vector<unsigned char> raw;
        ASSERT_TRUE(platform_file_read_all(report, &raw));
        std::string text(raw.begin(), raw.end());
        EXPECT_EQ(status.status, 0u) << text;
        EXPECT_NE(text.find("ELF64"), std::string::npos) << text;
        EXPECT_NE(text.find("big endian"), std::string::npos) << text;
        size_t at = text.find("Number of program headers:");
        ASSERT_NE(at, std::string::npos) << text;
        // 26 is the length of the searched label; strtoul then skips the blanks in front of the
        // number.
        EXPECT_EQ(std::strtoul(text.c_str() + at + 26, nullptr, 10),
                  static_cast<unsigned long>(c.phnum))
            << text;
        EXPECT_EQ(readelf_header_rows(text), c.phnum) << text;
        EXPECT_NE(text.find("Entry point address:               0x12340"), std::string::npos)
            << text;
    }
}

// ---- Debug switches acting on the loaded image ----

struct PokeCase {
    const char *name;
    const char *variable;
    const char *value;
    const char *expected_err;
    std::vector<PpuPokeEntry> expected;
};

// gtest uses this to show a failing parameter as its switch setting instead of a dump of the
// struct's bytes.
void PrintTo(const PokeCase &c, std::ostream *os) { *os << c.variable << "=\"" << c.value << '"'; }

class LoaderPokeTest : public LoaderTest, public testing::WithParamInterface<PokeCase> {};

TEST_P(LoaderPokeTest, ArmsTheTable) {
    const PokeCase &c = GetParam();
    // The variable must be set before the load, which reads it. It is not removed again, as the
    // test has its process to itself.
    ASSERT_EQ(setenv(c.variable, c.value, 1), 0);
    LoadResult r = load(folder.write("good.elf", good_image().bytes));
    EXPECT_EQ(r.opd, GOOD_ENTRY);
    EXPECT_EQ(r.err, c.expected_err);
    // Both switches use the same entry type, so the variable's name alone decides which table and
    // count are examined.
    bool bytes = std::strcmp(c.variable, "PPU_POKE8") == 0;
    const PpuPokeEntry *table = bytes ? g_ppu_poke8_table : g_ppu_poke_table;
    int count = bytes ? g_ppu_poke8_count : g_ppu_poke_count;
    ASSERT_EQ(count, static_cast<int>(c.expected.size()));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(table[i].addr, c.expected[i].addr) << i;
        EXPECT_EQ(table[i].value, c.expected[i].value) << i;
    }
    // Each switch must fill its own table and leave the other one empty.
    EXPECT_EQ(bytes ? g_ppu_poke_count : g_ppu_poke8_count, 0);
}

// Entries are split by any mix of commas and blanks, and numbers are hexadecimal with or without
// 0x. The byte table holds eight, so the ninth entry is dropped. Values are cut to their width:
// 1FF becomes 0xFF, and address 123456789 becomes 0x23456789. Reading ends at "zz", so 10001:6 is
// never armed. The case names become test names and must be unique, made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Switches, LoaderPokeTest,
    testing::Values(
        PokeCase{"nine_bytes_arm_eight", "PPU_POKE8",
                 "10000:1,10001:2, 10002:3 ,,10003:4  10004:5,10005:6,10006:7,0x10007:1FF,10008:9",
                 "[poke8] holding 0x00010000 = 0x01\n"
                 "[poke8] holding 0x00010001 = 0x02\n"
                 "[poke8] holding 0x00010002 = 0x03\n"
                 "[poke8] holding 0x00010003 = 0x04\n"
                 "[poke8] holding 0x00010004 = 0x05\n"
                 "[poke8] holding 0x00010005 = 0x06\n"
                 "[poke8] holding 0x00010006 = 0x07\n"
                 "[poke8] holding 0x00010007 = 0xFF\n",
                 {{0x10000, 1}, {0x10001, 2}, {0x10002, 3}, {0x10003, 4},
                  {0x10004, 5}, {0x10005, 6}, {0x10006, 7}, {0x10007, 0xFF}}},
        PokeCase{"words", "PPU_POKE", " ,0x10000:DEADBEEF, 20000:0,",
                 "[poke] holding 0x00010000 = 0xDEADBEEF\n"
                 "[poke] holding 0x00020000 = 0x0\n",
                 {{0x10000, 0xDEADBEEF}, {0x20000, 0}}},
        PokeCase{"address_is_32_bit", "PPU_POKE", "123456789:1FFFFFFFF",
                 "[poke] holding 0x23456789 = 0xFFFFFFFF\n", {{0x23456789, 0xFFFFFFFF}}},
        PokeCase{"text_that_is_no_address_stops", "PPU_POKE8", "10000:5,zz,10001:6",
                 "[poke8] holding 0x00010000 = 0x05\n", {{0x10000, 5}}},
        PokeCase{"empty_does_nothing", "PPU_POKE8", "", "", {}}),
    [](const testing::TestParamInfo<PokeCase> &info) { return std::string(info.param.name); });

// addr and len are what the loader should store; a len of 0 marks a value that must be refused.
struct KeepCase {
    const char *name;
    const char *value;
    const char *expected_err;  // empty: nothing armed
    uint32_t addr;
    uint32_t len;
};

void PrintTo(const KeepCase &c, std::ostream *os) { *os << "PPU_KEEP_EA=\"" << c.value << '"'; }

class LoaderKeepTest : public LoaderTest, public testing::WithParamInterface<KeepCase> {};

TEST_P(LoaderKeepTest, SnapshotsTheLoadedBytes) {
    const KeepCase &c = GetParam();
    ASSERT_EQ(setenv("PPU_KEEP_EA", c.value, 1), 0);
    LoadResult r = load(folder.write("good.elf", good_image().bytes));
    EXPECT_EQ(r.opd, GOOD_ENTRY);
    EXPECT_EQ(r.err, c.expected_err);
    // A refused value gives no message and allocates no buffer, while the load itself still
    // succeeds.
    if (c.len == 0) {
        EXPECT_EQ(g_ppu_keep_buffer, nullptr);
        return;
    }
    ASSERT_NE(g_ppu_keep_buffer, nullptr);
    EXPECT_EQ(g_ppu_keep_addr, c.addr);
    EXPECT_EQ(g_ppu_keep_len, c.len);
    EXPECT_EQ(std::memcmp(g_ppu_keep_buffer, vm_base + c.addr, c.len), 0);
    // 0x10 is the first byte of the segment at 0x10000. A snapshot taken before the copy would
    // hold 0, since guest memory starts out zeroed.
    EXPECT_EQ(g_ppu_keep_buffer[0], 0x10) << "taken after the segments were copied";
}

// The address is read as hexadecimal, but the length follows its prefix: 0x20 is 32, 16 is
// decimal, and 020 is octal for 16. Without a length 4096 bytes are kept, up to 0x11000. FFFFFFF0
// with 0x20 would end at 0x100000010, past 4 GiB, and is refused whole rather than shortened.
INSTANTIATE_TEST_SUITE_P(
    Switches, LoaderKeepTest,
    testing::Values(
        KeepCase{"hex_length", "10000:0x20",
                 "[keep] snapshotting 0x00010000..0x00010020 and restoring it\n", 0x10000, 0x20},
        KeepCase{"decimal_length", "10000:16",
                 "[keep] snapshotting 0x00010000..0x00010010 and restoring it\n", 0x10000, 16},
        KeepCase{"octal_length", "0x10000:020",
                 "[keep] snapshotting 0x00010000..0x00010010 and restoring it\n", 0x10000, 16},
        KeepCase{"default_length", "10000",
                 "[keep] snapshotting 0x00010000..0x00011000 and restoring it\n", 0x10000, 4096},
        KeepCase{"zero_length", "10000:0", "", 0, 0},
        KeepCase{"past_the_guest_space", "FFFFFFF0:0x20", "", 0, 0},
        KeepCase{"huge_length", "10000:0xFFFFFFFFFFFF", "", 0, 0}),
    [](const testing::TestParamInfo<KeepCase> &info) { return std::string(info.param.name); });

}  // namespace
