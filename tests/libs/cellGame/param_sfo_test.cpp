// PARAM.SFO: the title lookup and the save reader on hand-made files (their limits, formats and
// the records they skip), the text form, the writer read back by the save reader, both readers over
// thousands of damaged files (the sanitizer build checks that nothing outside the bytes is read),
// and cellGame's start-up reading, which a damaged record no longer stops.
#include "libs/cellGame/param_sfo.h"

#include "libs/cellGame/cell_game.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using fake_guest::TempDir;

// One index record for build(). The value is stored exactly as given, so text that needs a
// terminator must bring it through text(), while a raw value such as "Raw title" goes in without
// one.
struct Rec {
    std::string key;
    uint16_t fmt;
    std::string value;  // the stored bytes
    uint32_t max = 0;   // 0: the value's size rounded up to 4
};

void le16(std::string *s, uint32_t v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>(v >> 8 & 0xFF));
}

void le32(std::string *s, uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}

// Lays out a 20-byte header, 16 bytes of index per record, the key table and the data table. Key
// and data offsets in the index count from the start of their own table, not of the file. Records
// keep the order given and duplicates stay, which the tests on repeated keys rely on. With two
// records the key table starts at 20 + 32 = 52.
std::string build(const std::vector<Rec> &recs) {
    std::string index, keys, data;
    for (const Rec &r : recs) {
        // Rounding up to 4: "x" with its NUL is 2 bytes and takes 4, "Raw title" is 9 bytes and
        // takes 12.
        uint32_t max = r.max != 0 ? r.max : static_cast<uint32_t>((r.value.size() + 3) & ~size_t{3});
        le16(&index, static_cast<uint32_t>(keys.size()));
        le16(&index, r.fmt);
        le32(&index, static_cast<uint32_t>(r.value.size()));
        le32(&index, max);
        le32(&index, static_cast<uint32_t>(data.size()));
        keys += r.key + '\0';
        // The min keeps the subtraction from wrapping when a record states a max below its value's
        // size; the value is then stored whole with no padding.
        data += r.value + std::string(max - std::min<size_t>(max, r.value.size()), '\0');
    }
    uint32_t key_table = static_cast<uint32_t>(20 + index.size());
    uint32_t data_table = static_cast<uint32_t>(key_table + keys.size());
    // The length is given because the magic starts with a NUL, at which a plain C string would
    // end.
    std::string out("\0PSF", 4);
    le32(&out, 0x101);
    le32(&out, key_table);
    le32(&out, data_table);
    le32(&out, static_cast<uint32_t>(recs.size()));
    return out + index + keys + data;
}

// Adding a char appends a real NUL byte that size() counts, so the record's data length includes
// the terminator.
std::string text(const std::string &s) { return s + '\0'; }

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// reader opens it. An existing file is replaced.
void write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Turns any non-zero result into "<missing>", so an absent key, a refused file and a damaged
// record look the same to the tests.
std::string get(const std::string &path, const char *key) {
    char out[256];
    if (paramsfo_get_string(path.c_str(), key, out) != 0) return "<missing>";
    return out;
}

TEST(ParamSfoGetString, FindsAnyFormatAndCutsAt255Bytes) {
    TempDir t;
    // With its NUL this value takes 301 bytes. The lookup has 256 to fill, so 255 characters and a
    // terminator must come back.
    std::string long_value(300, 'v');
    write(t.at("a.sfo"), build({{"TITLE", PARAM_SFO_FMT_RAW, "Raw title"},
                                {"TITLE_ID", PARAM_SFO_FMT_UTF8, text("BLES09143")},
                                {"LONG", PARAM_SFO_FMT_UTF8, text(long_value)},
                                {"TITLE_ID", PARAM_SFO_FMT_UTF8, text("SECOND")}}));
    EXPECT_EQ(get(t.at("a.sfo"), "TITLE"), "Raw title");
    EXPECT_EQ(get(t.at("a.sfo"), "TITLE_ID"), "BLES09143");  // the first record of a key decides
    EXPECT_EQ(get(t.at("a.sfo"), "LONG"), std::string(255, 'v'));
    EXPECT_EQ(get(t.at("a.sfo"), "title"), "<missing>");  // case-sensitive
    EXPECT_EQ(get(t.at("missing.sfo"), "TITLE"), "<missing>");
    EXPECT_EQ(get(t.path, "TITLE"), "<missing>");  // a folder
}

TEST(ParamSfoGetString, RefusesShortOversizedAndEmptyFiles) {
    TempDir t;
    std::string small = build({{"TITLE", PARAM_SFO_FMT_UTF8, text("x")}});
    // One byte less than the 20-byte header.
    write(t.at("19.sfo"), small.substr(0, 19));
    EXPECT_EQ(get(t.at("19.sfo"), "TITLE"), "<missing>");
    // The zeros follow the data table, where no record points, so nothing but the file's size
    // differs from the small file that reads well. One byte less, below, is accepted.
    std::string big = small + std::string(PARAM_SFO_GET_MAX_FILE + 1 - small.size(), '\0');
    write(t.at("big.sfo"), big);
    EXPECT_EQ(get(t.at("big.sfo"), "TITLE"), "<missing>");
    write(t.at("max.sfo"), big.substr(0, PARAM_SFO_GET_MAX_FILE));
    EXPECT_EQ(get(t.at("max.sfo"), "TITLE"), "x");
    write(t.at("none.sfo"), build({}));
    EXPECT_EQ(get(t.at("none.sfo"), "TITLE"), "<missing>");
    std::string bad = small;
    // Byte 2 is the S of the magic, after the NUL and the P.
    bad[2] = 'Q';
    write(t.at("magic.sfo"), bad);
    EXPECT_EQ(get(t.at("magic.sfo"), "TITLE"), "<missing>");
}

TEST(ParamSfoGetString, SkipsKeysOutsideTheFileAndStopsAtAValueOutsideIt) {
    TempDir t;
    std::string s = build({{"A", PARAM_SFO_FMT_UTF8, text("a")}, {"TITLE", PARAM_SFO_FMT_UTF8, text("t")}});
    std::string key_out = s;
    // Bytes 20 and 21 are the first record's key offset, low byte first. Together they make 0xFFF0
    // = 65520 in a file of 68 bytes.
    key_out[20] = static_cast<char>(0xF0);  // A's key offset past the end
    key_out[21] = static_cast<char>(0xFF);
    write(t.at("k.sfo"), key_out);
    EXPECT_EQ(get(t.at("k.sfo"), "TITLE"), "t");
    std::string value_out = s;
    // Byte 51 is the top byte of the second record's data offset, which turns from 4 into
    // 0x7F000004.
    value_out[20 + 16 + 12 + 3] = 0x7F;  // TITLE's data offset past the end
    write(t.at("v.sfo"), value_out);
    EXPECT_EQ(get(t.at("v.sfo"), "TITLE"), "<missing>");
    // A comes before the damaged record, so the lookup finds it before it would have to stop.
    EXPECT_EQ(get(t.at("v.sfo"), "A"), "a");
}

// Takes the folder, since the reader adds PARAM.SFO itself; the tests therefore write that name. A
// refused file shows up as an empty title.
SaveParamInfo read_save(const std::string &folder) {
    SaveParamInfo info;
    paramsfo_read_save_params(folder, &info);
    return info;
}

TEST(ParamSfoSaveReader, TakesOnlyTheFormatsItExpects) {
    TempDir t;
    std::string attr;
    // An integer value is stored as four bytes, low byte first: 07 00 00 00.
    le32(&attr, 7);
    write(t.at("PARAM.SFO"), build({{"TITLE", PARAM_SFO_FMT_RAW, "raw"},
                                    {"SUB_TITLE", PARAM_SFO_FMT_UTF8, text("Sub")},
                                    {"DETAIL", PARAM_SFO_FMT_UTF8, text(std::string(2000, 'd')), 2004},
                                    {"ATTRIBUTE", PARAM_SFO_FMT_INT32, attr},
                                    {"SAVEDATA_LIST_PARAM", PARAM_SFO_FMT_UTF8, text("0123456789")},
                                    {"SUB_TITLE", PARAM_SFO_FMT_UTF8, text("Later")}}));
    SaveParamInfo info = read_save(t.path);
    // The save reader ignores a title in the raw format, although paramsfo_get_string returns such
    // a value.
    EXPECT_STREQ(info.title, "");
    EXPECT_STREQ(info.sub_title, "Later");  // a later record of a key overwrites
    EXPECT_EQ(std::string(info.detail), std::string(1023, 'd'));
    EXPECT_EQ(info.attribute, 7u);
    // Ten digits are stored and seven come back, leaving room for the NUL in eight bytes.
    EXPECT_STREQ(info.list_param, "0123456");
}

TEST(ParamSfoSaveReader, ReadsTheOlderTextForm) {
    TempDir t;
    // Without the binary magic the file is read as KEY=value lines. Both line endings are mixed
    // in, OTHER is a key the reader does not know, and the last line has no line end. The list
    // parameter goes by LIST_PARAM here, not SAVEDATA_LIST_PARAM, and the cuts are those of the
    // binary form.
    write(t.at("PARAM.SFO"), "TITLE=My save\r\nSUB_TITLE=Chapter 2\nATTRIBUTE=1\r\nLIST_PARAM=ABCDEFGHIJ\nOTHER=x\n"
                             "DETAIL=" + std::string(1500, 'z'));
    SaveParamInfo info = read_save(t.path);
    EXPECT_STREQ(info.title, "My save");
    EXPECT_STREQ(info.sub_title, "Chapter 2");
    EXPECT_EQ(info.attribute, 1u);
    EXPECT_STREQ(info.list_param, "ABCDEFG");
    EXPECT_EQ(std::string(info.detail), std::string(1023, 'z'));
}

TEST(ParamSfoSaveReader, ShortAndCrowdedFilesGiveAnEmptyRecord) {
    TempDir t;
    std::string s = build({{"TITLE", PARAM_SFO_FMT_UTF8, text("x")}});
    write(t.at("PARAM.SFO"), s.substr(0, 19));
    EXPECT_STREQ(read_save(t.path).title, "");
    // 257 records are one more than the reader accepts. They are identical, so the later cut to
    // 256 changes nothing but the count and the matching table sizes.
    std::vector<Rec> many(257, Rec{"TITLE", PARAM_SFO_FMT_UTF8, text("x")});
    write(t.at("PARAM.SFO"), build(many));
    EXPECT_STREQ(read_save(t.path).title, "");
    many.resize(256);
    write(t.at("PARAM.SFO"), build(many));
    EXPECT_STREQ(read_save(t.path).title, "x");
}

TEST(ParamSfoWriter, ATitleOf200CharactersIsStoredAs127) {
    TempDir t;
    SaveParamInfo info;
    std::memset(&info, 0, sizeof info);
    // The writer has to stop at the field's end by itself, since looking for a NUL would run on
    // into the next field.
    std::memset(info.title, 'A', sizeof info.title);  // no NUL at all in the field
    // Copied without a NUL; the memset above supplies it.
    std::memcpy(info.detail, "detail", 6);
    info.attribute = 3;
    ASSERT_TRUE(paramsfo_write_save(t.path, "SLOT-01", info));
    SaveParamInfo back = read_save(t.path);
    EXPECT_EQ(std::string(back.title), std::string(127, 'A'));
    EXPECT_STREQ(back.detail, "detail");
    EXPECT_EQ(back.attribute, 3u);
    EXPECT_EQ(get(t.at("PARAM.SFO"), "SAVEDATA_DIRECTORY"), "SLOT-01");
    // The caller passes no category, so the writer puts SD in by itself.
    EXPECT_EQ(get(t.at("PARAM.SFO"), "CATEGORY"), "SD");
    EXPECT_EQ(std::filesystem::file_size(t.at("PARAM.SFO")), PARAM_SFO_SAVE_SIZE);
    uint8_t image[PARAM_SFO_SAVE_SIZE];
    // The same record built in memory, so that its index can be checked byte by byte.
    paramsfo_build_save("SLOT-01", info, image);
    ParamSfoHeader h;
    ASSERT_TRUE(param_sfo_header(image, sizeof image, &h));
    EXPECT_EQ(h.count, 11u);
    // The title's record: data length 128 (127 characters and the NUL).
    uint32_t title_len = static_cast<uint32_t>(image[20 + 16 * 10 + 4]) | image[20 + 16 * 10 + 5] << 8;
    // The title is record 10, the last of the 11. Its data length sits 4 bytes into the record, at
    // 20 + 160 + 4 = 184, and the two low bytes are enough for 128.
    EXPECT_EQ(title_len, 128u);
}

TEST(ParamSfoWriter, ReplacesTheFileWithANewOneSoOtherNamesKeepTheOld) {
    TempDir t;
    SaveParamInfo info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.title, "one", 3);
    ASSERT_TRUE(paramsfo_write_save(t.path, "S", info));
    // Both names now refer to one file. Had the second save written into that file, "other" would
    // read "two" as well, so its keeping "one" shows that a new file took over the name.
    std::filesystem::create_hard_link(t.at("PARAM.SFO"), t.at("other"));
    std::memcpy(info.title, "two", 3);
    ASSERT_TRUE(paramsfo_write_save(t.path, "S", info));
    EXPECT_EQ(get(t.at("PARAM.SFO"), "TITLE"), "two");
    EXPECT_EQ(get(t.at("other"), "TITLE"), "one");
}

// Both readers over damaged copies of real files: flipped bytes (offsets and counts included) and
// every kind of truncation. Nothing may crash or read outside the bytes.
TEST(ParamSfoReaders, SurviveThousandsOfDamagedFiles) {
    TempDir t;
    SaveParamInfo info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.title, "Title", 5);
    uint8_t image[PARAM_SFO_SAVE_SIZE];
    paramsfo_build_save("SAVE-00", info, image);
    std::vector<std::string> seeds = {
        std::string(reinterpret_cast<char *>(image), sizeof image),
        build({{"TITLE_ID", PARAM_SFO_FMT_UTF8, text("BLES09143")}, {"CATEGORY", PARAM_SFO_FMT_UTF8, text("HG")},
               {"APP_VER", PARAM_SFO_FMT_UTF8, text("01.00")}}),
    };
    // A fixed seed makes the same damaged files on each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    const char *keys[] = {"TITLE", "TITLE_ID", "CATEGORY", "DETAIL", "SAVEDATA_DIRECTORY"};
    std::string path = t.at("PARAM.SFO");
    for (int round = 0; round < 3000; ++round) {
        // Even rounds damage the writer's image, odd rounds the hand-made file.
        std::string s = seeds[static_cast<size_t>(round) % seeds.size()];
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            // Mostly the header and index, where offsets live.
            size_t at = rng() % 3 != 0 ? rng() % std::min<size_t>(s.size(), 200) : rng() % s.size();
            // About a third of the changes write 0xFF, which turns offsets, lengths and counts
            // into very large values.
            s[at] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng());
        }
        // About one file in four is cut, to between 0 and size - 1 bytes, so an empty file can
        // occur too.
        if (rng() % 4 == 0) s.resize(rng() % s.size());
        write(path, s);
        char out[256];
        for (const char *k : keys) {
            if (paramsfo_get_string(path.c_str(), k, out) == 0) {
                ASSERT_LT(std::strlen(out), 256u);
            }
        }
        SaveParamInfo r;
        // Parses the bytes in memory, while the lookups above go through the file. The limits
        // below count the NUL: a title of 127 characters is the longest that passes.
        paramsfo_parse_save_params(reinterpret_cast<const uint8_t *>(s.data()), s.size(), &r);
        ASSERT_LT(std::strlen(r.title), 128u);
        ASSERT_LT(std::strlen(r.detail), 1024u);
        ASSERT_LT(std::strlen(r.list_param), 8u);
    }
}

TEST(CellGameStartUp, ADamagedRecordHidesOnlyItself) {
    TempDir t;
    std::string s = build({{"TITLE", PARAM_SFO_FMT_UTF8, text("Quorlin")},
                           {"TITLE_ID", PARAM_SFO_FMT_UTF8, text("BLES09143")},
                           {"CATEGORY", PARAM_SFO_FMT_UTF8, text("HG")},
                           {"APP_VER", PARAM_SFO_FMT_UTF8, text("01.02")}});
    // Byte 34 is the third byte of TITLE's data offset, which turns from 0 into 0x7F0000, about 8
    // million.
    s[20 + 12 + 2] = 0x7F;  // TITLE's data far outside the file
    write(t.at("PARAM.SFO"), s);
    // The capture has to start before the call, because the game type is checked through the log
    // line it prints.
    testing::internal::CaptureStderr();
    cellGame_init_from_paramsfo(t.at("PARAM.SFO").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(cellGame_get_title_id(), "BLES09143");
    EXPECT_STREQ(cellGame_get_hdd_title_id(), "BLES09143");
    EXPECT_STREQ(cellGame_get_app_version(), "01.02");
    // The skipped title leaves the default. TITLE is the first record, so the values checked above
    // also show that reading went on past it.
    EXPECT_STREQ(cellGame_get_title(), "Unknown Title");
    EXPECT_NE(err.find("[cellGame] CATEGORY 'HG' -> game type 2\n"), std::string::npos);
}

}  // namespace
