// The archive overlay and the portrait bridge from real temporary folders: the index candidates and
// the mod folder's, which mod files count, the rewritten index byte for byte, every failure of the
// build, and which portrait rows the bridge keeps.
#include "game/d00_overlay.h"
#include "game/game_patches.h"
#include "libs/cellFs/cellfs.h"
#include "runtime/fs/vfs_path.h"
#include "tests/game/game_test_util.h"
#include "tests/libs/cellFs/cellfs_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using testing::HasSubstr;

namespace {

// The count has to exceed 4016, the highest mod number the tests require. It also fixes where the
// offset column starts: 32 + 16 * 4020 = 64352.
constexpr uint32_t ENTRIES = 4020;

PaaImage big_index() {
    std::vector<PaaEntry> e;
    for (uint32_t i = 0; i < ENTRIES; i++) e.push_back({"e" + std::to_string(i), pattern_bytes(16, i)});
    return build_paa(e);
}

// Reads a big-endian word, the byte order of the index. Nothing checks bounds, so at + 3 must lie
// inside the vector.
uint32_t be32v(const std::vector<uint8_t> &v, size_t at) {
    return static_cast<uint32_t>(v[at]) << 24 | v[at + 1] << 16 | v[at + 2] << 8 | v[at + 3];
}

// The inverse of be32v: k = 0 stores the top byte, so 0x72400000 becomes 72 40 00 00. It
// overwrites in place and does not grow the vector.
void put32v(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; k++) v[at + k] = static_cast<uint8_t>(x >> (24 - 8 * k));
}

// Gives each test a stock archive and an empty mod folder beside the game folder, all under one
// temporary root. The members are public because the case table in FailuresOfTheBuild reaches them
// through an Overlay pointer, which protected access from a derived test class would not allow.
class Overlay : public testing::Test {
public:
    TempDir tmp;
    std::string game, mods;
    PaaImage index = big_index();

    void SetUp() override {
        // The variable and the path cache belong to the whole process, so values left by the
        // environment or an earlier test would redirect the lookups below.
        unsetenv("PS3_MOD_SOLLUX_DIR");
        vfs_cache_clear();
        game = tmp.path + "/game";
        mods = tmp.path + "/mods/sollux";
        make_host_dir(mods);
        write_paa(game + "/PS3_GAME/USRDIR", index);
    }
    // Most tests build into a local overlay, but InitLines fills the global one, which would
    // otherwise outlive the temporary folder it was read from.
    void TearDown() override { d00_overlay_clear(&g_d00_overlay); }

    void mod_file(const std::string &name, size_t size, uint32_t seed = 7) {
        write_host_file(mods + "/" + name, pattern_bytes(size, seed));
    }
    void required_set() {
        // Size and seed both come from the number, so 811.bin has 911 bytes and 812.bin has 912,
        // and a slot filled from the wrong file shows up in the comparison.
        for (uint32_t n : {811u, 812u, 813u, 814u, 815u, 816u, 4016u}) mod_file(std::to_string(n) + ".bin", 100 + n, n);
    }
    bool build(D00Overlay *ov) {
        // Takes the index path and the mod folder directly, so a failure here comes from the build
        // and not from the folder search that FindBinAndModFolder covers.
        return d00_overlay_build(game + "/PS3_GAME/USRDIR/D00.BIN", mods, ov, true);
    }
};

TEST_F(Overlay, SevenRequiredFilesRewriteTheirRowsAndColumn) {
    required_set();
    D00Overlay ov;
    ASSERT_TRUE(build(&ov));
    EXPECT_TRUE(ov.active);
    ASSERT_EQ(ov.slot_count, 7u);
    // Each file occupies a whole 4 MiB slot whatever its size, so seven files end the archive at
    // 0x73C00000.
    EXPECT_EQ(ov.virtual_size, 0x72000000ull + 7 * 0x400000ull);
    std::vector<uint8_t> want = index.bin;
    const uint32_t numbers[7] = {811, 812, 813, 814, 815, 816, 4016};
    for (uint32_t k = 0; k < 7; k++) {
        // A replaced entry changes two words: its size in the 16-byte row and its start in the
        // offset column. For k = 1, entry 812, size 912 goes to byte 13028 and 0x72400000 to byte
        // 67600.
        put32v(want, 32 + 16 * numbers[k] + 4, 100 + numbers[k]);
        put32v(want, 32 + 16 * ENTRIES + 4 * numbers[k], 0x72000000u + k * 0x400000u);
        EXPECT_EQ(ov.slots[k], pattern_bytes(100 + numbers[k], numbers[k])) << k;
    }
    // Comparing the whole image also proves that the bytes of the other rows and the names were
    // left alone.
    EXPECT_EQ(ov.index_image, want);
}

TEST_F(Overlay, WhichFilesCount) {
    required_set();
    mod_file("0900.bin", 10);
    mod_file("901.BIN", 11);
    mod_file("811.bin.bak", 12);
    mod_file(".bin", 13);
    mod_file("8x1.bin", 14);
    // A folder with a fitting name must be passed over, and so must the link below. Either one
    // being counted would raise slot_count above 9.
    make_host_dir(mods + "/902.bin");
    // A link to a file outside the folder is not one of the mod's files.
    write_host_file(tmp.path + "/outside.bin", pattern_bytes(50, 1));
    ASSERT_EQ(symlink((tmp.path + "/outside.bin").c_str(), (mods + "/903.bin").c_str()), 0);
    D00Overlay ov;
    ASSERT_TRUE(build(&ov));
    // The seven required files plus 0900.bin and 901.BIN: a leading zero and an upper-case
    // extension are both accepted.
    ASSERT_EQ(ov.slot_count, 9u);
    // Slots follow the numeric order of the entries, not the order of the names. 811 to 816 take
    // slots 0 to 5, 900 takes 6, 901 takes 7 and 4016 moves to 8.
    EXPECT_EQ(be32v(ov.index_image, 32 + 16 * ENTRIES + 4 * 900), 0x72000000u + 6 * 0x400000u);
    EXPECT_EQ(be32v(ov.index_image, 32 + 16 * ENTRIES + 4 * 901), 0x72000000u + 7 * 0x400000u);
    // The linked file's entry keeps its stock offset.
    EXPECT_EQ(be32v(ov.index_image, 32 + 16 * ENTRIES + 4 * 903), be32v(index.bin, 32 + 16 * ENTRIES + 4 * 903));
}

TEST_F(Overlay, FailuresOfTheBuild) {
    struct Case {
        const char *what;
        // A plain function pointer cannot carry captures, so each case receives the fixture as its
        // argument.
        void (*prepare)(Overlay *);
    };
    const Case cases[] = {
        {"missing required", [](Overlay *t) {
             t->required_set();
             std::filesystem::remove(t->mods + "/4016.bin");
         }},
        {"33 files", [](Overlay *t) {
             t->required_set();
             // Numbers 1 to 26 do not collide with the seven required ones, so this makes 33
             // files, one over the limit.
             for (uint32_t n = 1; n <= 26; n++) t->mod_file(std::to_string(n) + ".bin", 8);
         }},
        {"number not below N", [](Overlay *t) {
             t->required_set();
             // Rows run from 0 to 4019, so 4020 is the first number without a row.
             t->mod_file(std::to_string(ENTRIES) + ".bin", 8);
         }},
        {"over 4 MiB", [](Overlay *t) {
             t->required_set();
             // This overwrites the good 812.bin with a file one byte larger than a slot, which
             // would run into the next slot.
             t->mod_file("812.bin", 0x400001);
         }},
        {"empty file", [](Overlay *t) {
             t->required_set();
             t->mod_file("20.bin", 0);
         }},
        {"no files", [](Overlay *) {}},
    };
    for (const Case &c : cases) {
        // The folder is emptied for each case, otherwise a file left by one case could be what
        // makes the next one fail.
        std::filesystem::remove_all(mods);
        make_host_dir(mods);
        c.prepare(this);
        D00Overlay ov;
        EXPECT_FALSE(build(&ov)) << c.what;
        EXPECT_FALSE(ov.active) << c.what;
        // After a failed build the overlay must describe no slot at all: inactive, ending at the
        // virtual base, with nothing loaded.
        EXPECT_EQ(ov.virtual_size, 0x72000000ull) << c.what;
        EXPECT_TRUE(ov.slots.empty()) << c.what;
    }
    // With 32 files it still builds.
    std::filesystem::remove_all(mods);
    make_host_dir(mods);
    required_set();
    // 7 + 25 = 32 files, exactly the limit.
    for (uint32_t n = 1; n <= 25; n++) mod_file(std::to_string(n) + ".bin", 8);
    D00Overlay ov;
    EXPECT_TRUE(build(&ov));
    EXPECT_EQ(ov.slot_count, 32u);
}

TEST_F(Overlay, DuplicateNumbersFailNamingBothFiles) {
    required_set();
    // Leading zeros do not make a different number, so this file and 811.bin both claim entry 811,
    // and the build must refuse instead of choosing one.
    mod_file("0811.bin", 5);
    D00Overlay ov;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(build(&ov));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[sollux] entry 811 given twice"));
    EXPECT_THAT(err, HasSubstr("0811.bin"));
    // The slash matters: "811.bin" alone would also match inside "0811.bin" and would not prove
    // that the second file was named.
    EXPECT_THAT(err, HasSubstr("/811.bin"));
}

// The mod files are valid throughout, so each refusal must come from the one damaged part of the
// index.
TEST_F(Overlay, IndexChecks) {
    required_set();
    struct Case {
        const char *what;
        void (*damage)(std::vector<uint8_t> &);
    };
    // Several cases sit on an arithmetic edge. Entry 5 is 16 bytes long, so from 0x71FFFFF8 it
    // ends 8 bytes past the base. A count of 0x10000000 times 16 is 2^32, which would wrap to zero
    // in 32 bits and make the row table look as if it fitted.
    const Case cases[] = {
        {"entry past the virtual base", [](std::vector<uint8_t> &b) { put32v(b, 32 + 16 * ENTRIES + 4 * 5, 0x71FFFFF8u); }},
        {"size near 2^32", [](std::vector<uint8_t> &b) { put32v(b, 32 + 16 * 3 + 4, 0xFFFFFFF0u); }},
        {"row table elsewhere", [](std::vector<uint8_t> &b) { put32v(b, 12, 48); }},
        {"magic", [](std::vector<uint8_t> &b) { b[2] = 'B'; }},
        {"no entries", [](std::vector<uint8_t> &b) { put32v(b, 8, 0); }},
        {"count past the file", [](std::vector<uint8_t> &b) { put32v(b, 8, 0x10000000u); }},
        {"35 bytes", [](std::vector<uint8_t> &b) { b.resize(35); }},
    };
    for (const Case &c : cases) {
        // Damage is applied to a fresh copy, so faults do not pile up from case to case.
        std::vector<uint8_t> bin = index.bin;
        c.damage(bin);
        write_host_file(game + "/PS3_GAME/USRDIR/D00.BIN", bin);
        D00Overlay ov;
        EXPECT_FALSE(build(&ov)) << c.what;
    }
}

TEST_F(Overlay, ParseEntryNumber) {
    struct Row {
        const char *name;
        bool ok;
        uint32_t value;
    };
    // 4294967295 is the largest 32-bit value and the next number must be refused, not wrapped to
    // 0. Overflow is judged by value and not by digit count: twenty digits that amount to 7 are
    // accepted.
    const Row rows[] = {{"811.bin", true, 811},      {"0811.BIN", true, 811},      {"4294967295.bin", true, 0xFFFFFFFFu},
                        {"4294967296.bin", false, 0}, {".bin", false, 0},           {"1.bi", false, 0},
                        {"8x1.bin", false, 0},        {"811.bin.bak", false, 0},    {"-1.bin", false, 0},
                        {"0.bin", true, 0},           {"00000000000000000007.Bin", true, 7}};
    for (const Row &r : rows) {
        uint32_t v = 12345;
        EXPECT_EQ(parse_entry_number(r.name, &v), r.ok) << r.name;
        // The value is compared only on success; what a refused name leaves in v is not part of
        // the contract.
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.name;
        }
    }
}

TEST_F(Overlay, FindBinAndModFolder) {
    // Names in another case are found, as the game's cellFs finds them.
    std::filesystem::rename(game + "/PS3_GAME", game + "/ps3_game");
    // Lookups made under the old spelling may still be cached, so the cache is cleared after the
    // rename.
    vfs_cache_clear();
    EXPECT_THAT(d00_find_bin(game), HasSubstr("/ps3_game/USRDIR/D00.BIN"));
    EXPECT_EQ(d00_find_bin(""), "");
    // The folder named by the variable; a file or a missing folder falls back to the candidates.
    make_host_dir(tmp.path + "/elsewhere");
    setenv("PS3_MOD_SOLLUX_DIR", (tmp.path + "/elsewhere").c_str(), 1);
    EXPECT_EQ(sollux_mod_dir(game), tmp.path + "/elsewhere");
    write_host_file(tmp.path + "/afile", {1});
    // The variable now names a file, which cannot serve as the folder, so the search goes on to
    // the candidates. The game folder holds no mods yet, which leaves the one beside it.
    setenv("PS3_MOD_SOLLUX_DIR", (tmp.path + "/afile").c_str(), 1);
    EXPECT_EQ(sollux_mod_dir(game), mods);  // parent(root)/mods/sollux
    setenv("PS3_MOD_SOLLUX_DIR", (tmp.path + "/none").c_str(), 1);
    // Both candidates exist from here on, and the one inside the game folder must win even though
    // its name is in another case.
    make_host_dir(game + "/Mods/Sollux");
    vfs_cache_clear();
    EXPECT_EQ(sollux_mod_dir(game), game + "/Mods/Sollux");  // root first
    unsetenv("PS3_MOD_SOLLUX_DIR");
}

// Walks through the three outcomes in order: no index found, an index but an empty mod folder, and
// success.
TEST_F(Overlay, InitLines) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sollux_overlay_init((tmp.path + "/nothing").c_str()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[sollux] overlay skipped (bin='', mod_dir='"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sollux_overlay_init(game.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sollux] overlay load failed from '" + mods + "' (build the mod asset folder first)\n");
    // This has to be checked before the successful call below, which leaves the registration hook
    // set.
    EXPECT_EQ(cellfs_overlay_register, nullptr);
    required_set();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(sollux_overlay_init(game.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[sollux] D00 overlay active (7 entries from " + mods + ")\n");
    EXPECT_TRUE(g_d00_overlay.active);
    EXPECT_NE(cellfs_overlay_register, nullptr);
}

// A row is kept when its name fits the portrait pattern, its size is from 256 bytes to 0x200000
// and its range lies inside the archive. The sizes 255, 256, 0x200000 and 0x200001 test both
// limits from each side.
TEST(PortraitBridge, RowsItKeeps) {
    TempDir tmp;
    vfs_cache_clear();
    std::vector<PaaEntry> e = {
        {"texture/quorlin/56_WI.bin", pattern_bytes(300, 1)},  // kept (25)
        {"texture/quorlin/07.bin", pattern_bytes(256, 2)},     // kept (22)
        {"texture/quorlin/7.bin", pattern_bytes(300, 3)},
        {"texture/quorlin/08.bin", pattern_bytes(255, 4)},
        {"texture/quorlin/09.bin", pattern_bytes(0x200001, 5)},
        {"texture/quorlin/10.bin", pattern_bytes(0x200000, 6)},  // kept (largest)
        {"texture/quorlin/ab.bin", pattern_bytes(300, 7)},
        {"texture/quorlin/11.bin", pattern_bytes(300, 8)},     // its row is moved past the archive below
        {"texture/other/12.bin", pattern_bytes(300, 9)},
    };
    PaaImage img = build_paa(e);
    // Row 7 now starts 200 bytes before the end of the archive but is 300 bytes long, so it would
    // run 100 bytes past it. The column starts after nine rows, hence 16 * 9.
    put32v(img.bin, 32 + 16 * 9 + 4 * 7, static_cast<uint32_t>(img.arc.size()) - 200);
    // The last name runs to the end of the index without its zero byte.
    img.bin.pop_back();
    // USRDIR lies directly under the root here, without a PS3_GAME level, and must still be found.
    write_paa(tmp.path + "/USRDIR", img);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(d00_portrait_bridge_init(tmp.path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[store] D00.ARC portrait patch bridge active (3 texture/quorlin entries, 0 base species)\n");
    ASSERT_EQ(g_d00_bridge.entries.size(), 3u);
    EXPECT_EQ(g_d00_bridge.entries[0].offset, img.offsets[0]);
    EXPECT_EQ(g_d00_bridge.entries[1].offset, img.offsets[1]);
    EXPECT_EQ(g_d00_bridge.entries[2].offset, img.offsets[5]);
    EXPECT_EQ(g_d00_bridge.lowest, img.offsets[0]);
    // The upper bound is exclusive: the start of the last kept entry plus its size.
    EXPECT_EQ(g_d00_bridge.highest, img.offsets[5] + 0x200000);
    EXPECT_NE(cellfs_overlay_register, nullptr);

    // Without portrait rows, or without D00.ARC, the bridge stays off and says nothing.
    TempDir other;
    write_paa(other.path, build_paa({{"a.bin", pattern_bytes(300, 1)}}));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d00_portrait_bridge_init(other.path.c_str()));
    std::filesystem::remove(other.path + "/D00.ARC");
    EXPECT_FALSE(d00_portrait_bridge_init(other.path.c_str()));
    EXPECT_FALSE(d00_portrait_bridge_init(""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The first call in this test succeeded, so a later failing call must also switch the bridge
    // off again.
    EXPECT_FALSE(g_d00_bridge.active);
}

}  // namespace
