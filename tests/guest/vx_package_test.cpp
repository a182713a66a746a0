// The packaging step of guest programs: the console descriptors it writes, the entry it sets, what
// it leaves alone, what the runtime's loader then sees, the PARAM.SFO it writes (read back by the
// format's rules), and the inputs it refuses.
#include "platform/platform_process.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector rather than an error. The refusal test relies
// on this to see that no output was written.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads size bytes, at most 8, highest first: 00 01 00 00 gives 0x10000. An offset past the end
// makes at() throw, which fails the test instead of reading stray memory.
uint64_t be(const std::vector<uint8_t> &b, uint64_t off, int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = v << 8 | b.at(off + i);
    return v;
}

uint32_t le32(const std::vector<uint8_t> &b, uint64_t off) {
    // The top byte is cast before its shift, because a byte of 0x80 or more promoted to int would
    // be shifted into the sign bit.
    return b.at(off) | b.at(off + 1) << 8 | b.at(off + 2) << 16 | static_cast<uint32_t>(b.at(off + 3)) << 24;
}

uint16_t le16(const std::vector<uint8_t> &b, uint64_t off) {
    return static_cast<uint16_t>(b.at(off) | b.at(off + 1) << 8);
}

struct Section {
    std::string name;
    uint32_t type;
    uint64_t addr, offset, size;
    // For a symbol table this is the index of the section that holds its names.
    uint32_t link;
};

// Just enough of ELF64 big-endian to find sections and symbols.
struct Elf {
    std::vector<uint8_t> bytes;
    std::vector<Section> sections;
    // Symbol values are guest addresses. For a function under ELFv1 that is the address of its
    // .opd entry, not of its code. When a name occurs twice, the later symbol replaces the earlier
    // one.
    std::map<std::string, uint64_t> symbols;

    explicit Elf(const std::string &path) : bytes(read_file(path)) {
        // 64 bytes is the size of an ELF64 header. A missing or shorter file leaves the tables
        // empty, so section() returns null and symbol() records a failure.
        if (bytes.size() < 64) return;
        uint64_t shoff = be(bytes, 40, 8);
        uint64_t shentsize = be(bytes, 58, 2), shnum = be(bytes, 60, 2), shstrndx = be(bytes, 62, 2);
        std::vector<uint32_t> name_offsets;
        // Names are filled in by a second loop, because the section holding them is itself only
        // known once the headers have been read.
        for (uint64_t i = 0; i < shnum; ++i) {
            uint64_t h = shoff + i * shentsize;
            name_offsets.push_back(static_cast<uint32_t>(be(bytes, h, 4)));
            sections.push_back({"", static_cast<uint32_t>(be(bytes, h + 4, 4)), be(bytes, h + 16, 8),
                                be(bytes, h + 24, 8), be(bytes, h + 32, 8),
                                static_cast<uint32_t>(be(bytes, h + 40, 4))});
        }
        for (size_t i = 0; i < sections.size(); ++i) {
            sections[i].name = cstr(sections[shstrndx].offset + name_offsets[i]);
        }
        for (const Section &s : sections) {
            if (s.type != 2) continue;  // SHT_SYMTAB
            const Section &names = sections[s.link];
            // Each ELF64 symbol takes 24 bytes, with the name offset at 0 and the value at 8. The
            // condition skips a partial record at the end.
            for (uint64_t off = s.offset; off + 24 <= s.offset + s.size; off += 24) {
                std::string name = cstr(names.offset + be(bytes, off, 4));
                if (!name.empty()) symbols[name] = be(bytes, off + 8, 8);
            }
        }
    }

    std::string cstr(uint64_t off) const {
        std::string s;
        while (off < bytes.size() && bytes[off] != 0) s += static_cast<char>(bytes[off++]);
        return s;
    }

    const Section *section(const std::string &name) const {
        for (const Section &s : sections) {
            if (s.name == name) return &s;
        }
        // Callers must check for null. A pointer that is returned points into sections and lasts
        // as long as the Elf object does.
        return nullptr;
    }

    // The file offset of a guest address inside a section with file bytes.
    uint64_t file_offset(const Section &s, uint64_t addr) const { return s.offset + (addr - s.addr); }

    uint64_t symbol(const std::string &name) const {
        auto it = symbols.find(name);
        // Records a failure but carries on, so the caller gets 0 and the test's later comparisons
        // still run.
        EXPECT_NE(it, symbols.end()) << "no symbol " << name;
        return it == symbols.end() ? 0 : it->second;
    }
};

// The {code, TOC} pair of the ELFv1 .opd entry at opd_addr of the unpackaged program.
std::pair<uint64_t, uint64_t> opd_entry(const Elf &elf, uint64_t opd_addr) {
    // opd_addr must lie inside .opd. The code address is the first 8 bytes of the entry and the
    // TOC the next 8; packaged slots carry the same two values as 32-bit words.
    const Section *opd = elf.section(".opd");
    uint64_t off = elf.file_offset(*opd, opd_addr);
    return {be(elf.bytes, off, 8), be(elf.bytes, off + 8, 8)};
}

// Holds the program before and after packaging, read afresh for each test. Packaging keeps the
// layout, so the tests take symbol addresses from raw and use them to find bytes in eboot.
class VxPackage : public testing::Test {
protected:
    Elf raw{VX_FIXTURE_ELF};
    Elf eboot{VX_FIXTURE_EBOOT};
};

TEST_F(VxPackage, NamedSlotsHoldTheCodeAndTocOfTheirFunctions) {
    ASSERT_NE(raw.section(".vx_desc"), nullptr);
    ASSERT_NE(raw.section(".opd"), nullptr);
    const Section *text = raw.section(".text");
    ASSERT_NE(text, nullptr);
    const Section *desc = eboot.section(".vx_desc");
    ASSERT_NE(desc, nullptr);
    const std::pair<const char *, const char *> slots[] = {
        {"__vx_entry_desc", "_start"}, {"fixture_desc_alpha", "fixture_alpha"}, {"fixture_desc_beta", "fixture_beta"}};
    // Takes the TOC of the first slot; the later slots are compared against it.
    uint64_t first_toc = 0;
    for (const auto &[slot_name, fn_name] : slots) {
        SCOPED_TRACE(slot_name);
        uint64_t slot = raw.symbol(slot_name);
        uint64_t fn = raw.symbol(fn_name);
        // Before packaging the slot holds the function's .opd address, as the C initialiser says.
        EXPECT_EQ(be(raw.bytes, raw.file_offset(*raw.section(".vx_desc"), slot), 8), fn);
        auto [code, toc] = opd_entry(raw, fn);
        // The descriptor must lead to real code: an address still pointing at .opd would fall
        // outside .text.
        EXPECT_GE(code, text->addr);
        EXPECT_LT(code, text->addr + text->size);
        if (first_toc == 0) first_toc = toc;
        EXPECT_EQ(toc, first_toc) << "one TOC for the whole program";
        uint64_t off = eboot.file_offset(*desc, slot);
        // The 8-byte slot that held one 64-bit .opd address now holds two 32-bit words, code first
        // and then TOC.
        EXPECT_EQ(be(eboot.bytes, off, 4), code);
        EXPECT_EQ(be(eboot.bytes, off + 4, 4), toc);
    }
    // Needed because TOCs that were all zero would agree with each other in the loop.
    EXPECT_NE(first_toc, 0u);
}

TEST_F(VxPackage, EverySlotIsRewrittenIncludingAnonymousOnes) {
    const Section *raw_desc = raw.section(".vx_desc");
    const Section *desc = eboot.section(".vx_desc");
    ASSERT_NE(raw_desc, nullptr);
    ASSERT_NE(desc, nullptr);
    // The loop below walks both sections with one index, so their sizes have to match first.
    ASSERT_EQ(raw_desc->size, desc->size);
    // The entry, the two named slots and the one VX_DESC in main.
    EXPECT_EQ(desc->size, 4u * 8u);
    for (uint64_t i = 0; i < desc->size / 8; ++i) {
        // The slot's old content says which function it stood for, so slots without a symbol can
        // be checked too.
        uint64_t target = be(raw.bytes, raw_desc->offset + 8 * i, 8);
        auto [code, toc] = opd_entry(raw, target);
        EXPECT_EQ(be(eboot.bytes, desc->offset + 8 * i, 4), code) << "slot " << i;
        EXPECT_EQ(be(eboot.bytes, desc->offset + 8 * i + 4, 4), toc) << "slot " << i;
    }
}

TEST_F(VxPackage, EntryIsTheEntrySlotAndNothingElseChanges) {
    ASSERT_EQ(raw.bytes.size(), eboot.bytes.size());
    EXPECT_EQ(be(raw.bytes, 24, 8), raw.symbol("_start")) << "the linker's entry is the .opd entry";
    // The address comes from raw, but the entry field is read from eboot: packaging moves the
    // entry from the .opd address of _start to that function's descriptor slot.
    EXPECT_EQ(be(eboot.bytes, 24, 8), raw.symbol("__vx_entry_desc"));
    const Section *desc = raw.section(".vx_desc");
    ASSERT_NE(desc, nullptr);
    // Differences are counted and tested once, so a badly altered file gives one failure rather
    // than one for each byte.
    size_t changed_elsewhere = 0;
    for (size_t i = 0; i < raw.bytes.size(); ++i) {
        // Bytes 24 to 31 are the 64-bit entry field of the ELF header. Together with .vx_desc they
        // are the only places allowed to differ.
        bool entry_field = i >= 24 && i < 32;
        bool in_desc = i >= desc->offset && i < desc->offset + desc->size;
        if (!entry_field && !in_desc && raw.bytes[i] != eboot.bytes[i]) ++changed_elsewhere;
    }
    EXPECT_EQ(changed_elsewhere, 0u);
}

TEST_F(VxPackage, TheLoaderSeesConsoleDescriptorsAndTheTitleId) {
    // Guest memory has to be reserved before the loader can place segments in it, and a failure
    // stops the test here.
    ASSERT_TRUE(vm_reserve());
    uint32_t entry = ppu_load_elf(VX_FIXTURE_EBOOT);
    // The loader returns the address of the descriptor, not of the code, so the code address and
    // TOC are read through it next.
    ASSERT_EQ(entry, raw.symbol("__vx_entry_desc"));
    auto [code, toc] = opd_entry(raw, raw.symbol("_start"));
    EXPECT_EQ(vm_read32(entry), code);
    EXPECT_EQ(vm_read32(entry + 4), toc);
    uint32_t alpha = static_cast<uint32_t>(raw.symbol("fixture_desc_alpha"));
    EXPECT_EQ(vm_read32(alpha), opd_entry(raw, raw.symbol("fixture_alpha")).first);
    // Data lands at its link address.
    uint32_t data = static_cast<uint32_t>(raw.symbol("fixture_data"));
    EXPECT_EQ(vm_read32(data), 11u);
    // Offset 12 is the fourth 32-bit word, so both the start of the data and a later part of it
    // are checked.
    EXPECT_EQ(vm_read32(data + 12), 44u);
    // The title id string is part of the loaded image, terminator included.
    uint32_t title = static_cast<uint32_t>(raw.symbol("vx_title_id"));
    std::string loaded;
    // The limit of 32 ends the loop even if the terminator was not loaded; the comparison then
    // fails instead of the test running on through memory.
    for (uint32_t a = title; vm_read8(a) != 0 && loaded.size() < 32; ++a) loaded += static_cast<char>(vm_read8(a));
    EXPECT_EQ(loaded, VX_FIXTURE_TITLE_ID);
    // Everything lies between 0x10000 and the main stack window.
    for (const PpuLoadedSegment &s : ppu_loaded_segments) {
        EXPECT_GE(s.start, 0x10000u);
        EXPECT_LE(s.end, 0x0FE00000u);
    }
    EXPECT_EQ(raw.section(".text")->addr, 0x10000u);
}

struct SfoEntry {
    uint16_t format;
    // len counts the bytes in use and max the bytes reserved in the data table; data keeps only
    // the first len.
    uint32_t len, max;
    std::vector<uint8_t> data;
};

// The format's reading rules: header, index records, key table, data table, every offset checked.
std::map<std::string, SfoEntry> parse_sfo(const std::vector<uint8_t> &f, std::vector<std::string> *order) {
    std::map<std::string, SfoEntry> out;
    EXPECT_GE(f.size(), 20u);
    // The expectation above does not stop a function that returns a value, so this return is what
    // prevents reading a header that is not there.
    if (f.size() < 20) return out;
    EXPECT_EQ(std::memcmp(f.data(), "\0PSF", 4), 0);
    EXPECT_EQ(le32(f, 4), 0x00000101u);
    uint32_t key_table = le32(f, 8), data_table = le32(f, 12), count = le32(f, 16);
    // The keys start right after the 20-byte header and the 16-byte records: nine records would
    // put them at 164.
    EXPECT_EQ(key_table, 20 + 16 * count);
    EXPECT_EQ(data_table % 4, 0u);
    EXPECT_LE(data_table, f.size());
    // Running total of slot sizes. Slots of 8 and 4 bytes, for example, put the third one at
    // offset 12, so a gap or an overlap shows up as a mismatch.
    uint64_t expected_data_off = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t r = 20 + 16ull * i;
        EXPECT_LE(r + 16, f.size());
        if (r + 16 > f.size()) break;
        uint16_t key_off = le16(f, r);
        SfoEntry e{le16(f, r + 2), le32(f, r + 4), le32(f, r + 8), {}};
        uint32_t data_off = le32(f, r + 12);
        EXPECT_EQ(data_off, expected_data_off) << "slots follow each other";
        expected_data_off = data_off + e.max;
        EXPECT_LE(e.len, e.max);
        EXPECT_LE(static_cast<uint64_t>(data_table) + data_off + e.max, f.size());
        std::string key;
        // A key ends at its NUL, or at the data table if the NUL is missing.
        for (uint64_t k = key_table + key_off; k < data_table && f[k] != 0; ++k) key += static_cast<char>(f[k]);
        e.data.assign(f.begin() + data_table + data_off, f.begin() + data_table + data_off + e.len);
        // The unused rest of a slot must be zero, so no leftover bytes reach the file.
        for (uint32_t k = e.len; k < e.max; ++k) EXPECT_EQ(f[data_table + data_off + k], 0) << key;
        // The map sorts its keys by itself, so the order in the file has to be recorded separately
        // for the caller to check.
        order->push_back(key);
        out[key] = e;
    }
    // The file must end with the last slot, with nothing after it.
    EXPECT_EQ(data_table + expected_data_off, f.size());
    return out;
}

std::string sfo_text(const std::map<std::string, SfoEntry> &m, const std::string &key, uint32_t max) {
    auto it = m.find(key);
    EXPECT_NE(it, m.end()) << key;
    if (it == m.end()) return "";
    const SfoEntry &e = it->second;
    // 0x0204 marks a NUL-terminated text entry. Its length includes the terminator, which is
    // checked and then dropped from the returned string.
    EXPECT_EQ(e.format, 0x0204) << key;
    EXPECT_EQ(e.max, max) << key;
    EXPECT_FALSE(e.data.empty());
    if (e.data.empty()) return "";
    EXPECT_EQ(e.data.back(), 0) << key << " is NUL-terminated inside its length";
    return std::string(e.data.begin(), e.data.end() - 1);
}

TEST(VxPackageSfo, ParsesBackWithTheGameKeys) {
    std::vector<uint8_t> f = read_file(VX_FIXTURE_SFO);
    std::vector<std::string> order;
    std::map<std::string, SfoEntry> m = parse_sfo(f, &order);
    // Sorting a copy and comparing shows whether the file was already in byte order, where TITLE
    // comes before TITLE_ID.
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted) << "entries are sorted by key";
    EXPECT_EQ(sfo_text(m, "TITLE_ID", 16), VX_FIXTURE_TITLE_ID);
    EXPECT_EQ(sfo_text(m, "TITLE", 128), VX_FIXTURE_TITLE);
    // Two letters and the terminator use 3 of the 4 reserved bytes.
    EXPECT_EQ(sfo_text(m, "CATEGORY", 4), "DG");
    EXPECT_EQ(sfo_text(m, "VERSION", 8), "01.00");
    EXPECT_EQ(sfo_text(m, "APP_VER", 8), "01.00");
    EXPECT_EQ(sfo_text(m, "PS3_SYSTEM_VER", 8), "03.5500");
    for (const char *key : {"ATTRIBUTE", "BOOTABLE", "PARENTAL_LEVEL"}) {
        // Has to stop the test when the key is absent, because m[key] would quietly insert an
        // empty entry.
        ASSERT_TRUE(m.count(key)) << key;
        // 0x0404 marks a 32-bit integer entry, hence the length of 4 and the little-endian read of
        // BOOTABLE below.
        EXPECT_EQ(m[key].format, 0x0404) << key;
        EXPECT_EQ(m[key].len, 4u) << key;
    }
    EXPECT_EQ(le32(m["BOOTABLE"].data, 0), 1u);
}

// Runs the packager; returns its exit code and what it printed on standard error.
int run_packager(const std::vector<std::string> &args, std::string *err) {
    // Error output goes through a file that is read back once the process has been waited for and
    // closed.
    std::string err_path = std::string(VX_SCRATCH_DIR) + "/packager_err.txt";
    std::vector<std::string> argv = {VX_PYTHON, VX_PACKAGER};
    argv.insert(argv.end(), args.begin(), args.end());
    PlatformSpawnOptions options;
    options.stderr_path = err_path;
    PlatformProcess proc;
    std::string error;
    if (!platform_process_spawn(&proc, argv, options, &error)) {
        ADD_FAILURE() << "cannot start the packager: " << error;
        return -1;
    }
    PlatformExitStatus status;
    PlatformWaitResult waited = platform_process_wait(&proc, 60000, &status);
    platform_process_close(&proc);
    std::vector<uint8_t> e = read_file(err_path);
    err->assign(e.begin(), e.end());
    // A timeout or death by signal becomes -1, so neither can pass for the exit code 1 that the
    // refusal test expects.
    return waited == PLATFORM_WAIT_EXITED && !status.signaled ? static_cast<int>(status.status) : -1;
}

TEST(VxPackageErrors, RefusesBadInputsAndWritesNothing) {
    struct Case {
        const char *what;
        std::string input;
        const char *title_id;
        // Text that standard error must contain, so a refusal for some other reason than the
        // intended one fails the case.
        const char *message;
    };
    const Case cases[] = {
        {"already packaged", VX_FIXTURE_EBOOT, VX_FIXTURE_TITLE_ID, "already packaged"},
        {"title id not in the image", VX_FIXTURE_ELF, "VXZZ99999", "does not occur"},
        {"malformed title id", VX_FIXTURE_ELF, "bles1", "not four capital letters"},
        {"not an ELF (the title id occurs in it)", VX_FIXTURE_SFO, VX_FIXTURE_TITLE_ID,
         "not a 64-bit big-endian ELF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = std::string(VX_SCRATCH_DIR) + "/refused_game";
        // All cases share one output directory. Files left by an earlier case or run are removed
        // first, so anything found afterwards was written by this call.
        std::remove((out + "/PS3_GAME/USRDIR/EBOOT.elf").c_str());
        std::remove((out + "/PS3_GAME/PARAM.SFO").c_str());
        std::string err;
        int rc = run_packager({c.input, "--out", out, "--title-id", c.title_id}, &err);
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // A missing file reads as empty, so this holds when nothing was created and fails as soon
        // as any content was written.
        EXPECT_TRUE(read_file(out + "/PS3_GAME/USRDIR/EBOOT.elf").empty());
        EXPECT_TRUE(read_file(out + "/PS3_GAME/PARAM.SFO").empty());
    }
}

}  // namespace
