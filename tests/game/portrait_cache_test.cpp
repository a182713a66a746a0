// The portrait texture cache from real archives in temporary folders: where the archive is found,
// which rows fill which slot, the fixed sets, the copy table, the decoder's checks, and rows whose
// sizes do not fit the archive.
#include "game/game_data.h"
#include "game/hue_shift.h"
#include "game/portrait_cache.h"
#include "tests/game/game_test_util.h"
#include "tests/libs/cellFs/cellfs_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Puts the folder in front of a row name. The prefix is 16 characters, so "56_WI.bin" gives a
// 25-character path and "4_WA.bin" one of 24.
std::string quorlin(const std::string &tail) { return "texture/quorlin/" + tail; }

// A portrait entry whose textures are the pattern of seed.
PaaEntry portrait(const std::string &name, uint32_t seed) { return {name, build_portrait_par("p", seed)}; }

// The cache comes back even when loading fails, so a test can look at what a failed or partial
// load left in it. The verdict goes through ok, which must not be null.
std::unique_ptr<PortraitCache> load(const std::string &root, bool *ok) {
    auto cache = std::make_unique<PortraitCache>();
    *ok = portrait_cache_load(root.c_str(), cache.get());
    return cache;
}

// The expected texels of one texture in a portrait built by portrait(name, seed). Each kind has
// its own pattern, seed + kind: seed 100 and kind 2 give the pattern of 102. Kind must be 0 to 2.
std::vector<uint8_t> texture_of(uint32_t seed, uint32_t kind) {
    return pattern_bytes(PORTRAIT_KIND_SIZE[kind], seed + kind);
}

TEST(PortraitCache, EmptyRootOrNoArchive) {
    bool ok = true;
    auto c = load("", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c->loaded_count, 0u);
    for (uint32_t i = 0; i < PORTRAIT_SLOTS; i++) {
        EXPECT_EQ(c->slot_attribute[i], 0xFF);
        EXPECT_EQ(c->slot[i].valid, 0);
    }
    TempDir tmp;
    c = load(tmp.path, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c->loaded_count, 0u);
}

TEST(PortraitCache, FixedSetsAndSlotsFromTheArchive) {
    TempDir tmp;
    // The rows share one archive with an unrelated file between them, so a wrong offset would show
    // up as wrong texels. Seeds 100 apart keep the patterns of the portraits distinct.
    PaaImage img = build_paa({portrait(quorlin("56_WI.bin"), 100), {"other/file.bin", pattern_bytes(700, 1)},
                              portrait(quorlin("50_WA.bin"), 200), portrait(quorlin("12_fi.bin"), 300),
                              portrait(quorlin("12_WA.bin"), 400)});
    // Only under USRDIR, in another case than the fixed names.
    write_paa(tmp.path + "/usrdir", img);
    bool ok = false;
    auto c = load(tmp.path, &ok);
    ASSERT_TRUE(ok);
    for (uint32_t k = 0; k < 3; k++) {
        // Fixed sets 0 and 1 both come from the 56 portrait (seed 100), with shifts 0 and 1; set 2
        // comes from the 50 portrait (seed 200) with shift 2. The expected texels are shifted here
        // in the same way before comparing.
        std::vector<uint8_t> wa = texture_of(100, k), da = texture_of(100, k), wi = texture_of(200, k);
        colour_pairs_hue_shift(wa.data(), wa.size(), 0);
        colour_pairs_hue_shift(da.data(), da.size(), 1);
        colour_pairs_hue_shift(wi.data(), wi.size(), 2);
        EXPECT_EQ(portrait_texture(c->fixed[0], k), wa) << k;
        EXPECT_EQ(portrait_texture(c->fixed[1], k), da) << k;
        EXPECT_EQ(portrait_texture(c->fixed[2], k), wi) << k;
    }
    // Slots as shipped; the first usable row of species 12 (lower-case letters) wins.
    EXPECT_EQ(c->slot_attribute[56], ATTRIBUTE_WI);
    EXPECT_EQ(c->slot_attribute[50], ATTRIBUTE_WA);
    EXPECT_EQ(c->slot_attribute[12], ATTRIBUTE_FI);
    EXPECT_EQ(portrait_texture(c->slot[12], 1), texture_of(300, 1));
    // The slot keeps the archive's texels unshifted, although fixed sets 0 and 1 are made from the
    // same portrait.
    EXPECT_EQ(portrait_texture(c->slot[56], 0), texture_of(100, 0));
    // 56, 50, 12, and 79 copied from 12.
    EXPECT_EQ(c->loaded_count, 4u);
    EXPECT_EQ(c->slot_attribute[79], ATTRIBUTE_FI);
}

// Each archive holds a different species, so the one valid slot tells which file was read.
// PS3_GAME/USRDIR is preferred to USRDIR, and USRDIR to the root itself; each step adds a
// preferred archive while the earlier ones stay in place.
TEST(PortraitCache, ArchiveCandidatesInOrder) {
    TempDir tmp;
    write_paa(tmp.path, build_paa({portrait(quorlin("20_EA.bin"), 1)}));
    write_paa(tmp.path + "/USRDIR", build_paa({portrait(quorlin("21_EA.bin"), 2)}));
    bool ok = false;
    auto c = load(tmp.path, &ok);
    EXPECT_TRUE(c->slot[21].valid);
    EXPECT_FALSE(c->slot[20].valid);
    write_paa(tmp.path + "/PS3_GAME/USRDIR", build_paa({portrait(quorlin("22_EA.bin"), 3)}));
    c = load(tmp.path, &ok);
    EXPECT_TRUE(c->slot[22].valid);
    EXPECT_FALSE(c->slot[21].valid);
}

TEST(PortraitCache, RowsThatAreSkipped) {
    TempDir tmp;
    // Rows 26 to 28 each spoil one thing: 26 has a fourth texture, 27 has format 0x88 instead of
    // 0xA8 on its first texture, and 28 has a first texture of 18495 bytes, one short of 18496.
    std::vector<PaaEntry> entries = {
        portrait(quorlin("4_WA.bin"), 1),    // one digit: 24 characters
        portrait(quorlin("97_WA.bin"), 2),   // slot 97
        portrait(quorlin("23_XX.bin"), 3),   // no attribute
        {quorlin("24_WA.bin"), pattern_bytes(600000, 4)},  // too large, still takes its place
        portrait(quorlin("25_WA.bin"), 5),   // found after the large row
        {quorlin("26_WA.bin"), build_par({{"a", 0xA8, pattern_bytes(18496, 1)}, {"b", 0xA8, pattern_bytes(68400, 1)},
                                          {"c", 0xA8, pattern_bytes(24480, 1)}, {"d", 0xA8, pattern_bytes(16, 1)}})},
        {quorlin("27_WA.bin"), build_par({{"a", 0x88, pattern_bytes(18496, 1)}, {"b", 0xA8, pattern_bytes(68400, 1)},
                                          {"c", 0xA8, pattern_bytes(24480, 1)}})},
        {quorlin("28_WA.bin"), build_par({{"a", 0xA8, pattern_bytes(18495, 1)}, {"b", 0xA8, pattern_bytes(68400, 1)},
                                          {"c", 0xA8, pattern_bytes(24480, 1)}})},
    };
    write_paa(tmp.path, build_paa(entries));
    bool ok = false;
    auto c = load(tmp.path, &ok);
    EXPECT_FALSE(ok);  // no fixed portraits
    // Only row 25 counts. This also covers the row for slot 97, which the list of empty slots
    // below leaves out.
    EXPECT_EQ(c->loaded_count, 1u);
    EXPECT_TRUE(c->slot[25].valid);
    EXPECT_EQ(portrait_texture(c->slot[25], 2), texture_of(5, 2));
    for (uint32_t s : {4u, 23u, 24u, 26u, 27u, 28u}) EXPECT_FALSE(c->slot[s].valid) << s;
}

TEST(PortraitCache, StockRowsDoNotBlockLaterOnes) {
    TempDir tmp;
    GameData g{};
    // Marks the kind 1 texture of seed 10 as stock, which is enough to make the whole 12_FI row
    // unusable. The 12_WA row after it must then fill the slot, where otherwise the first row
    // would win.
    g.stock_kind1 = {true, fnv1a64(texture_of(10, 1).data(), PORTRAIT_KIND_SIZE[1])};
    game_data_set(g);
    write_paa(tmp.path, build_paa({portrait(quorlin("12_FI.bin"), 10), portrait(quorlin("12_WA.bin"), 20)}));
    bool ok = false;
    auto c = load(tmp.path, &ok);
    EXPECT_EQ(c->slot_attribute[12], ATTRIBUTE_WA);
    EXPECT_EQ(portrait_texture(c->slot[12], 0), texture_of(20, 0));
    // The game data is shared by the whole process, so the stock digest is taken out again before
    // other tests load a cache.
    game_data_set(GameData{});
}

TEST(PortraitCache, CopyTable) {
    TempDir tmp;
    // Three rows fill slots 4, 6 and 72, and the copy to 71 makes the fourth. Species 72 has a row
    // of its own (seed 3) to show that the copy from 6 replaces it.
    write_paa(tmp.path, build_paa({portrait(quorlin("04_LI.bin"), 1), portrait(quorlin("06_EA.bin"), 2),
                                   portrait(quorlin("72_WI.bin"), 3)}));
    bool ok = false;
    auto c = load(tmp.path, &ok);
    // 71 <- 4 (new, counted), 72 <- 6 (already loaded: overwritten, not counted again).
    EXPECT_EQ(c->loaded_count, 4u);
    EXPECT_EQ(c->slot_attribute[71], ATTRIBUTE_LI);
    EXPECT_EQ(portrait_texture(c->slot[71], 0), texture_of(1, 0));
    EXPECT_EQ(c->slot_attribute[72], ATTRIBUTE_EA);
    EXPECT_EQ(portrait_texture(c->slot[72], 1), texture_of(2, 1));
    EXPECT_FALSE(c->slot[70].valid);  // its source, slot 0, is empty
}

TEST(PortraitCache, NamedEntryStaysInsideTheArchive) {
    TempDir tmp;
    PaaImage img = build_paa({{"a.bin", pattern_bytes(32, 1)}, {quorlin("56_WI.bin"), pattern_bytes(300, 2)}});
    // A damaged size for the first row moves the second past the archive; a damaged size of the
    // wanted row asks for almost 4 GiB.
    std::vector<uint8_t> damaged = img.bin;
    // Rows start at byte 32 and are 16 bytes long with the size at +4, so the first row's size is
    // at 36 and the second's at 52. Only the table in memory is damaged; the file on disk stays
    // whole.
    damaged[32 + 4] = 0xFF;
    damaged[32 + 5] = 0xFF;
    write_paa(tmp.path, img);
    D00File arc(tmp.path + "/D00.ARC");
    std::vector<uint8_t> out;
    ASSERT_TRUE(d00_read_named_entry(img.bin, &arc, quorlin("56_WI.bin").c_str(), &out));
    EXPECT_EQ(out, pattern_bytes(300, 2));
    EXPECT_FALSE(d00_read_named_entry(damaged, &arc, quorlin("56_WI.bin").c_str(), &out));
    std::vector<uint8_t> huge = img.bin;
    for (int k = 0; k < 4; k++) huge[32 + 16 + 4 + k] = 0xFF;
    // The first read left 300 bytes in out, so it is emptied to show that the refused huge read
    // stores nothing.
    out.clear();
    EXPECT_FALSE(d00_read_named_entry(huge, &arc, quorlin("56_WI.bin").c_str(), &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(d00_read_named_entry(img.bin, &arc, quorlin("56_wi.bin").c_str(), &out));  // case-sensitive
}

TEST(PortraitCache, SharedInstanceLoadsOncePerRoot) {
    TempDir tmp;
    write_paa(tmp.path, build_paa({portrait(quorlin("30_DA.bin"), 1)}));
    // Starts as true, so the false below has to come from the call. An archive without the
    // portraits for the fixed sets is not ready, yet the returned cache still holds its one
    // species.
    bool ready = true;
    const PortraitCache *a = portrait_cache_shared(tmp.path.c_str(), &ready);
    const PortraitCache *b = portrait_cache_shared(tmp.path.c_str(), &ready);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(ready);
    EXPECT_EQ(a->loaded_count, 1u);
}

}  // namespace
