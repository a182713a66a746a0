// The store patches on a synthetic image that holds exactly their signature words: the bytes each
// writes (written out here by hand from the write lists), a mutation of every compared byte, the
// second stage, the order of the two overlapping patches, short images and the mod switch.
#include "game/game_patches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using testing::HasSubstr;

namespace {

// Large enough for the highest address used below: the row at 0x681164 is 28 bytes long and ends
// at 0x681180. The Image helpers index without a bounds check, so a signature placed higher needs
// a larger size here.
constexpr size_t IMAGE_SIZE = 0x682000;

struct Image {
    std::vector<uint8_t> b = std::vector<uint8_t>(IMAGE_SIZE, 0);
    // Stores big-endian, high byte first, so 0x624C9C lands as 00 62 4C 9C whatever the host's
    // byte order.
    void w32(uint32_t a, uint32_t v) {
        b[a] = static_cast<uint8_t>(v >> 24);
        b[a + 1] = static_cast<uint8_t>(v >> 16);
        b[a + 2] = static_cast<uint8_t>(v >> 8);
        b[a + 3] = static_cast<uint8_t>(v);
    }
    // The address is a by-value copy that moves on 4 bytes per word, so seven words at 0x6810F4
    // end at 0x681110, where the next row starts.
    void words(uint32_t a, std::vector<uint32_t> v) {
        for (uint32_t x : v) w32(a, x), a += 4;
    }
    void bytes(uint32_t a, std::vector<uint8_t> v) { std::memcpy(b.data() + a, v.data(), v.size()); }
    uint32_t r32(uint32_t a) const {
        // The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or
        // more shifted by 24 would not fit. The lower bytes fit in an int as they are.
        return static_cast<uint32_t>(b[a]) << 24 | b[a + 1] << 16 | b[a + 2] << 8 | b[a + 3];
    }
};

// Address of store record i, 20 bytes apiece. Record 37 starts at 0x624C04 and record 38 at
// 0x624C18.
uint32_t store(uint32_t i) { return 0x624920 + 20 * i; }
// Six 32-bit words per species. Species 56 gives 0x5FE2A8 and species 66 gives 0x5FE398, the
// addresses the signatures below write out as literals.
uint32_t words_of(uint32_t s) { return 0x5FDD68 + 24 * s; }
// Six flag bytes inside a 24-byte species entry. For species 66 this is 0x5FB2A9, nine bytes into
// the entry that the stats patch writes at 0x5FB2A0.
uint32_t flags_of(uint32_t s) { return 0x5FAC79 + 24 * s; }

// A 20-byte store record in its stored form.
std::vector<uint8_t> record(uint32_t species, uint32_t price, uint32_t power, std::vector<uint8_t> flags, uint16_t slot) {
    // Layout: species at offset 0, price at 4, power at 8, flags at 12 to 17 and slot at 18, all
    // big-endian. The record is 20 bytes only when exactly six flags are passed.
    std::vector<uint8_t> r;
    for (uint32_t w : {species, price, power})
        for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(w >> s));
    r.insert(r.end(), flags.begin(), flags.end());
    r.push_back(static_cast<uint8_t>(slot >> 8));
    r.push_back(static_cast<uint8_t>(slot));
    return r;
}

// The state the hidden-entries patch accepts; everything not set here stays zero. Record 29 has
// five of its six flags on, while 31 to 33 have none.
Image hidden_signature() {
    Image m;
    m.bytes(store(29), record(50, 12000, 270, {1, 1, 1, 1, 1, 0}, 12));
    m.bytes(store(31), record(56, 0, 230, {0, 0, 0, 0, 0, 0}, 15));
    m.bytes(store(32), record(58, 0, 250, {0, 0, 0, 0, 0, 0}, 16));
    m.bytes(store(33), record(60, 5000, 250, {0, 0, 0, 0, 0, 0}, 17));
    m.words(0x5FE2A8, {655, 655, 655, 661, 655, 667});
    // Rows of seven words, whose sixth word is the address of a two-word pair filled in below. The
    // row at 0x68112C, between the second and third of these, is left at zero.
    m.words(0x6810F4, {1, 1, 0xFFFFFFFF, 0, 0, 0x624C9C, 1});
    m.words(0x681110, {1, 1, 1, 0, 0, 0x624CA4, 1});
    m.words(0x681148, {1, 2, 0xFFFFFFFF, 0, 0, 0x624CB4, 1});
    // After the patch these pairs hold a store record index and 0 in place of 0 and 3.
    for (uint32_t link : {0x624C9Cu, 0x624CA4u, 0x624CB4u}) m.words(link, {0, 3});
    return m;
}

// The 24 bytes at 0x5FB2A0 also belong to this signature, but they must be zero, so the blank
// image already supplies them and no line here sets them.
Image stats_signature() {
    Image m;
    m.words(0x5FE398, {811, 811, 811, 811, 811, 811});
    m.bytes(0x603D0A, {0x15, 0x73});
    // Same species, power and slot as record 33 of the other signature, but with price 0.
    m.bytes(store(38), record(60, 0, 250, {0, 0, 0, 0, 0, 0}, 17));
    m.words(0x681164, {1, 2, 1, 0, 0, 0x624CBC, 1});
    m.words(0x624CBC, {0, 3});
    return m;
}

// The ranges a signature compares.
std::vector<std::pair<uint32_t, uint32_t>> hidden_ranges() {
    // Pairs of start address and length in bytes, 212 bytes in total. A field added to
    // hidden_signature needs its range here too, or its guard goes untested.
    return {{store(29), 20}, {store(31), 20}, {store(32), 20}, {store(33), 20}, {0x5FE2A8, 24},
            {0x6810F4, 28},  {0x681110, 28},  {0x681148, 28},  {0x624C9C, 8},   {0x624CA4, 8},
            {0x624CB4, 8}};
}

std::vector<std::pair<uint32_t, uint32_t>> stats_ranges() {
    return {{0x5FB2A0, 24}, {0x5FE398, 24}, {0x603D0A, 2}, {store(38), 20}, {0x681164, 28}, {0x624CBC, 8}};
}

using PatchFn = bool (*)(uint8_t *, uint64_t);

// Every compared byte changed in turn: the patch writes nothing and says it skipped.
void expect_every_byte_guards(Image base, PatchFn patch, const std::vector<std::pair<uint32_t, uint32_t>> &ranges,
                              const char *skip_line) {
    // The patch works on this copy while base stays untouched as the reference for the comparison.
    Image m = base;
    for (const auto &[start, len] : ranges) {
        for (uint32_t a = start; a < start + len; a++) {
            // XOR with a non-zero mask changes the byte whatever it held: 0x00 becomes 0x40 and
            // 0x40 becomes 0x00. The same XOR after the call restores it.
            m.b[a] ^= 0x40;
            testing::internal::CaptureStderr();
            bool applied = patch(m.b.data(), m.b.size());
            std::string err = testing::internal::GetCapturedStderr();
            // Restored before the comparison, so the image equals base only if the patch itself
            // wrote nothing.
            m.b[a] ^= 0x40;
            // ASSERT leaves the helper at the first failure. Going on would test later bytes on an
            // image that may already be altered, with a comparison of more than 6 MB per byte.
            ASSERT_FALSE(applied) << std::hex << a;
            ASSERT_TRUE(m.b == base.b) << std::hex << a;
            ASSERT_EQ(err, skip_line) << std::hex << a;
        }
    }
}

TEST(StorePatch, HiddenEntriesWritesExactlyItsList) {
    Image m = hidden_signature();
    // Starting from the input makes the final comparison cover the whole image, so a stray write
    // outside the list fails as well.
    Image want = m;
    // Offset 17 of record 29 (0x624B64 + 0x11), which is its sixth flag and the only one that was
    // off.
    want.b[0x624B75] = 1;
    // Only the second and fifth words of species 56 change, 655 to 5391 and 655 to 5385.
    want.words(0x5FE2A8, {655, 5391, 655, 661, 5385, 667});
    want.bytes(store(31), record(56, 5000, 230, {0, 1, 1, 1, 1, 1}, 15));
    want.bytes(store(32), record(58, 5000, 250, {1, 0, 0, 1, 0, 1}, 16));
    // Record 33 already cost 5000, so only its flags differ from the signature; records 31 and 32
    // gain their price as well.
    want.bytes(store(33), record(60, 5000, 250, {1, 1, 0, 0, 1, 0}, 17));
    // The first five words are cleared, while the pair address and the final 1 are kept.
    want.words(0x6810F4, {0, 0, 0, 0, 0, 0x624C9C, 1});
    want.words(0x681110, {0, 0, 0, 0, 0, 0x624CA4, 1});
    want.words(0x681148, {0, 0, 0, 0, 0, 0x624CB4, 1});
    want.words(0x624C9C, {31, 0});
    want.words(0x624CA4, {32, 0});
    want.words(0x624CB4, {33, 0});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(store_patch_hidden_entries(m.b.data(), m.b.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[store] hidden Quorlin store patch applied (sp56 WA/EA/LI/DA/WI, sp58, sp60, sp50 WI)\n");
    EXPECT_TRUE(m.b == want.b);
}

TEST(StorePatch, HiddenEntriesEveryComparedByteGuards) {
    expect_every_byte_guards(hidden_signature(), store_patch_hidden_entries, hidden_ranges(),
                             "[store] hidden Quorlin store patch skipped (ELF signature mismatch)\n");
}

// The first 38 records with species 0..37 except a few single-attribute ones; 37 must be 65.
Image all_attributes_signature() {
    Image m;
    // Record index and species are not the same thing: record 29 holds species 50 and records 34
    // to 36 hold 72, 81 and 82. A patch that indexed the species flags by record number would fail
    // here.
    const uint32_t species[38] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                  19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 50, 30, 56, 58, 60, 72, 81, 82, 65};
    for (uint32_t i = 0; i < 38; i++) m.w32(store(i), species[i]);
    // Species, price and power of records 0 and 37 form the first signature. Species 0 was written
    // by the loop above.
    m.words(store(0) + 4, {20000, 340});
    m.words(store(37) + 4, {100000, 470});
    // Each word gets its own value, so a copy from the wrong row or column shows: word 2 of
    // species 9 is 1092.
    for (uint32_t s = 0; s <= 82; s++)
        for (uint32_t k = 0; k < 6; k++) m.w32(words_of(s) + 4 * k, 1000 + s * 10 + k);
    // The second signature, the first words of species 70 and 75. They must come after the loop,
    // which also fills those rows.
    m.w32(words_of(70), 817);
    m.w32(words_of(75), 859);
    return m;
}

// The string must have at least six characters, each '0' or '1', in the order of the flag bytes.
std::vector<uint8_t> flag_bytes(const char *f) {
    std::vector<uint8_t> v;
    for (int k = 0; k < 6; k++) v.push_back(static_cast<uint8_t>(f[k] - '0'));
    return v;
}

TEST(StorePatch, AllAttributesFlagsAndSecondStage) {
    Image m = all_attributes_signature();
    Image want = m;
    for (uint32_t i = 0; i < 38; i++) {
        uint32_t s = m.r32(store(i));
        // These six species get only the second flag in their store record, although their species
        // flags further down hold two or three.
        bool single = s == 6 || s == 7 || s == 8 || s == 72 || s == 81 || s == 82;
        want.bytes(store(i) + 12, flag_bytes(single ? "010000" : "111111"));
    }
    // Species of the records (65 at most): the three with fixed attribute sets, the rest all six.
    for (uint32_t s : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u,
                       23u, 24u, 25u, 26u, 27u, 28u, 30u, 50u, 56u, 58u, 60u, 65u})
        want.bytes(flags_of(s), flag_bytes("111111"));
    want.bytes(flags_of(6), flag_bytes("011010"));
    want.bytes(flags_of(7), flag_bytes("010100"));
    want.bytes(flags_of(8), flag_bytes("110000"));
    // Species 70 to 82 all get six flags first; the next three lines then narrow 72, 81 and 82 to
    // the sets of species 6, 7 and 8, so this order matters.
    for (uint32_t s = 70; s <= 82; s++) want.bytes(flags_of(s), flag_bytes("111111"));
    want.bytes(flags_of(72), flag_bytes("011010"));
    want.bytes(flags_of(81), flag_bytes("010100"));
    want.bytes(flags_of(82), flag_bytes("110000"));
    // Snapshot with the flags done but the words not yet copied: the result expected when the
    // second signature fails.
    Image no_copy = want;
    // Entry k is the species whose six words go to species 70 + k. Entry 2 is 6, so species 72
    // receives 1060 to 1065. Sources stop at 14 and targets start at 70, so no copy reads a row
    // already overwritten.
    const uint32_t sources[13] = {0, 4, 6, 9, 11, 13, 1, 5, 10, 12, 14, 7, 8};
    for (uint32_t k = 0; k < 13; k++)
        std::memcpy(want.b.data() + words_of(70 + k), m.b.data() + words_of(sources[k]), 24);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(store_patch_all_attributes(m.b.data(), m.b.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[store] all-attribute Quorlin store patch applied (38/38 base slots enabled for all 6 attributes)\n");
    EXPECT_TRUE(m.b == want.b);

    // Without the second signature only the flags are written, and the patch still applies.
    for (uint32_t bad : {70u, 75u}) {
        Image n = all_attributes_signature();
        n.w32(words_of(bad), 1);
        Image expect = no_copy;
        // The altered word stays as it was, because the copy that would have replaced it does not
        // run.
        expect.w32(words_of(bad), 1);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(store_patch_all_attributes(n.b.data(), n.b.size()));
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("applied"));
        EXPECT_TRUE(n.b == expect.b) << bad;
    }
}

TEST(StorePatch, AllAttributesFirstSignatureGuards) {
    Image m = all_attributes_signature();
    // Only the first 12 bytes of each record are compared; the flags behind them are what this
    // patch rewrites.
    std::vector<std::pair<uint32_t, uint32_t>> ranges = {{store(0), 12}, {store(37), 12}};
    expect_every_byte_guards(m, store_patch_all_attributes, ranges,
                             "[store] all-attribute Quorlin store patch skipped (ELF signature mismatch)\n");
}

TEST(StorePatch, AllAttributesRunsSecondAndWinsTheOverlap) {
    Image m = all_attributes_signature();
    Image h = hidden_signature();
    // Both signatures in one image: record 29 becomes species 50's, 31..33 those of 56, 58, 60.
    for (uint32_t i : {29u, 31u, 32u, 33u}) std::memcpy(m.b.data() + store(i), h.b.data() + store(i), 20);
    std::memcpy(m.b.data() + 0x5FE2A8, h.b.data() + 0x5FE2A8, 24);
    // Copies four 28-byte rows, including the blank one at 0x68112C.
    std::memcpy(m.b.data() + 0x6810F4, h.b.data() + 0x6810F4, 0x681164 - 0x6810F4);
    std::memcpy(m.b.data() + 0x624C9C, h.b.data() + 0x624C9C, 0x624CBC - 0x624C9C);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(store_patch_hidden_entries(m.b.data(), m.b.size()));
    ASSERT_TRUE(store_patch_all_attributes(m.b.data(), m.b.size()));
    testing::internal::GetCapturedStdout();
    for (uint32_t i : {29u, 31u, 32u, 33u})
        EXPECT_EQ(std::vector<uint8_t>(m.b.begin() + store(i) + 12, m.b.begin() + store(i) + 18), flag_bytes("111111"));
    // The hidden patch's prices stay.
    EXPECT_EQ(m.r32(store(31) + 4), 5000u);
}

TEST(StorePatch, StatsPatchWritesSpecies66) {
    Image m = stats_signature();
    Image want = m;
    // The first word, 0x1D6, is 470, the power. The single 1 at offset 13 is the fifth flag of
    // species 66, since the flags start at offset 9.
    want.bytes(0x5FB2A0, {0x00, 0x00, 0x01, 0xD6, 0x28, 0x28, 0x28, 0x1E, 0x28, 0x00, 0x00, 0x00,
                          0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00});
    // Species 0x42 (66), price 0x1F4 (500), power 0x1D6 (470), the fifth flag alone, and slot 0x26
    // (38).
    want.bytes(store(38), {0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00,
                           0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x26});
    want.words(0x681164, {0, 0, 0, 0, 0, 0x624CBC, 1});
    want.words(0x624CBC, {38, 0});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sollux_store_stats_patch(m.b.data(), m.b.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[sollux] store/stats patch applied (sp=66 DA, slot 38, 500 BP, 470G)\n");
    EXPECT_TRUE(m.b == want.b);
}

TEST(StorePatch, StatsEveryComparedByteGuards) {
    expect_every_byte_guards(stats_signature(), sollux_store_stats_patch, stats_ranges(),
                             "[sollux] store/stats patch skipped (ELF signature mismatch)\n");
}

TEST(StorePatch, ShortOrMissingImageIsNotTouched) {
    struct Row {
        PatchFn fn;
        Image image;
        uint64_t end;
    };
    // Each end is the first address past the highest range that patch compares: 0x681148 + 28,
    // record 37 + 20, and 0x681164 + 28.
    std::vector<Row> rows = {{store_patch_hidden_entries, hidden_signature(), 0x681164},
                             {store_patch_all_attributes, all_attributes_signature(), 0x624C18},
                             {sollux_store_stats_patch, stats_signature(), 0x681180}};
    for (Row &r : rows) {
        std::vector<uint8_t> before = r.image.b;
        testing::internal::CaptureStderr();
        // The buffer is full size and only the length passed is one byte short, so the refusal
        // must come from the length check.
        EXPECT_FALSE(r.fn(r.image.b.data(), r.end - 1));
        EXPECT_FALSE(r.fn(nullptr, IMAGE_SIZE));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("skipped (ELF signature mismatch)"));
        EXPECT_TRUE(r.image.b == before);
        testing::internal::CaptureStdout();
        // The same image with the exact length is accepted, which shows the refusal above was not
        // a signature mismatch. It runs last because it alters the image.
        EXPECT_TRUE(r.fn(r.image.b.data(), r.end));
        testing::internal::GetCapturedStdout();
    }
}

TEST(StorePatch, ModSwitch) {
    struct Row {
        const char *value;  // null: unset
        bool on;
    };
    // Must outlive the rows, which keep a pointer into it.
    std::string long_off(1024, 'x');
    // Only the whole words 0, no, off and false turn the mod off, in either case. A longer word, a
    // leading space, an empty value or no variable leaves it on.
    const Row rows[] = {{nullptr, true}, {"", true},     {"0", false},  {"no", false},     {"NO", false},
                        {"off", false},  {"OFF", false}, {"False", false}, {"1", true},     {"yes", true},
                        {"offline", true}, {" off", true}, {long_off.c_str(), true}};
    for (const Row &r : rows) {
        if (r.value == nullptr)
            unsetenv("PS3_MOD_SOLLUX");
        else
            setenv("PS3_MOD_SOLLUX", r.value, 1);
        // The variable changes between calls, so the function has to read it afresh each time; an
        // answer kept from the first row would fail at "0".
        EXPECT_EQ(sollux_mod_enabled(), r.on) << (r.value != nullptr ? r.value : "(unset)");
    }
    // The environment is shared by the whole process, so a leftover value would reach later tests.
    unsetenv("PS3_MOD_SOLLUX");
}

}  // namespace
