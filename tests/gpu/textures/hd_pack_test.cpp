// The HD pack: the folder search, the scan of a pack of valid and broken files (written by
// hd_fixtures.py), the acceptance rules and the budget, loading and patching, and the uploads of
// RGBA8 chains and BC7 levels into a mapped buffer.
#include "gpu/textures/hd_textures.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Runs the HD texture pack code against real folders: a Python script writes the fixture files, a
// scan lists them from their headers, and lookups by hash and guest size then load, reject or
// patch assets. The chosen folder, the asset list and the mode outlive a call, so a test that
// changes an environment variable halfway resets the module before it looks again. Lines on
// standard error are compared as text, so a change of wording there breaks tests. The last two
// tests go on to the uploads and compare the written bytes level by level.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Cleared before and after each test, so neither the developer's shell nor an earlier test can
// steer the search, the mode or the budget. XDG_DATA_HOME is not in the list; the one test that
// sets it has to put it back itself.
const char *const VARS[] = {"QUORLIN_HD_TEXTURES_DIR", "DIZOZEVIRIVUVI_VORO", "PS3_HD_TEX", "PS3_HD_TEX_BUDGET_MB"};

// Runs the fixture script in a child process and waits for it, so the files are complete when this
// returns. False means that the child could not be started, was ended by a signal or exited with a
// code other than 0.
bool fixtures(const char *kind, const fs::path &dir, const char *count = nullptr) {
    // posix_spawn wants writable char pointers, so the arguments are copied into local strings
    // that live until the child has ended.
    std::string py = HD_PYTHON, script = HD_FIXTURES_PY, k = kind, d = dir.string(), n = count ? count : "";
    std::vector<char *> argv = {py.data(), script.data(), k.data(), d.data()};
    if (count != nullptr) argv.push_back(n.data());
    // The argument list has to end in a null pointer, after the optional count.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, py.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives each test an empty folder and a freshly reset module, and undoes both afterwards. Tests
// that need a second configuration call hd_reset_for_tests() themselves.
class HdTexturePack : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        for (const char *v : VARS) unsetenv(v);
        // A finished scan is answered from memory, so without this a test would see the assets of
        // the test before it in the same process.
        hd_reset_for_tests();
        // The process id and the test name keep runs that go on side by side out of each other's
        // folders.
        root = fs::temp_directory_path() /
               ("vextor_hd_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        for (const char *v : VARS) unsetenv(v);
        hd_reset_for_tests();
        fs::remove_all(root);
    }
    // Scans the folder (set as QUORLIN_HD_TEXTURES_DIR) and keeps standard error.
    uint32_t scan(const fs::path &dir) {
        // The variable counts only if no scan has been done since the last reset; after one, the
        // call below just returns the old count.
        setenv("QUORLIN_HD_TEXTURES_DIR", dir.c_str(), 1);
        ::testing::internal::CaptureStderr();
        uint32_t n = hd_asset_scan();
        err = ::testing::internal::GetCapturedStderr();
        return n;
    }
    // Linear search of the scanned list, null when the hash is not there. The pointer leads into
    // that list, so look the asset up again after a reset.
    const HdAsset *asset(uint64_t hash) {
        for (const HdAsset &a : hd_assets())
            if (a.hash == hash) return &a;
        return nullptr;
    }
    std::string err;
};

TEST_F(HdTexturePack, ScanKeepsValidFilesInWindowsOrderAndCountsTheRest) {
    fs::path pack = root / "pack";
    ASSERT_TRUE(fixtures("pack", pack));
    EXPECT_EQ(scan(pack), 10u) << err;
    // The total counts only what was kept: 5 + 2 + 3 = 10, with the 6 skipped files outside it.
    EXPECT_NE(err.find("[hd_tex] 10 asset(s) in " + pack.string() + " (5 PNG, 2 BC7 DDS, 3 HDP, 6 skipped)\n"),
              std::string::npos)
        << err;
    // The file name writes its hash in capitals with a suffix behind the 16 digits, and still
    // collides with the PNG. The message prints the hash in lower case.
    EXPECT_NE(err.find("[hd_tex] duplicate hash 0123456789abcdef (0123456789ABCDEF_dup.dds); first file wins\n"),
              std::string::npos)
        << err;
    // Format 28 goes with the RGBA8 images and 98 with BC7. The PNG rows have 0 levels because
    // their chain is made later. Block data starts at 128 behind a plain DDS header, and at 148
    // when the 20-byte DX10 header follows it. The patch 0x100 shows the size, format and level
    // count of its base 0xCC.
    const struct {
        uint64_t hash;
        uint32_t width, height, format, levels, data_offset, is_patch;
        uint64_t base;
    } table[] = {
        {0x0123456789abcdefull, 64, 32, 28, 0, 0, 0, 0},  // the PNG wins over the DDS of its hash
        {0xAA, 32, 32, 28, 0, 0, 0, 0},                   // grey with alpha, ".PNG"
        {0xBB, 16, 16, 28, 0, 0, 0, 0},                   // palette
        {0xCC, 16, 16, 98, 5, 128, 0, 0},
        {0xCD, 8, 8, 98, 1, 148, 0, 0},  // DX10 header, ".DDS"
        {0x100, 16, 16, 98, 5, 0, 1, 0xCC},
        {0x300, 72, 36, 28, 0, 0, 0, 0},
    };
    for (const auto &t : table) {
        const HdAsset *a = asset(t.hash);
        // Fatal, because the lines below read through the pointer.
        ASSERT_NE(a, nullptr) << std::hex << t.hash;
        EXPECT_EQ(a->width, t.width) << std::hex << t.hash;
        EXPECT_EQ(a->height, t.height) << std::hex << t.hash;
        EXPECT_EQ(a->format, t.format) << std::hex << t.hash;
        EXPECT_EQ(a->levels, t.levels) << std::hex << t.hash;
        EXPECT_EQ(a->data_offset, t.data_offset) << std::hex << t.hash;
        EXPECT_EQ(a->is_patch, t.is_patch) << std::hex << t.hash;
        EXPECT_EQ(a->base_hash, t.base) << std::hex << t.hash;
        EXPECT_EQ(a->loaded, 0u);  // nothing read past the headers yet
    }
    for (uint64_t skipped : {0xBAull, 0xDDull, 0xEEull, 0xFFull, 0x200ull}) EXPECT_EQ(asset(skipped), nullptr);
    // Listing order: PNG files first, each extension in case-insensitive name order.
    std::vector<uint64_t> order;
    for (const HdAsset &a : hd_assets()) order.push_back(a.hash);
    // Names are compared as text, so 0000000000000301 comes before 0123456789abcdef: they differ
    // at the second character. The DDS files follow the five PNG files, and the three patches come
    // last.
    std::vector<uint64_t> want = {0xAA, 0xBB, 0x300, 0x301, 0x0123456789abcdefull, 0xCC, 0xCD, 0x100, 0x101, 0x102};
    EXPECT_EQ(order, want);
    // Scanned once: a second call only answers the count.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hd_asset_scan(), 10u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The player's files that stb_image must not be given (a JPEG with too many Huffman codes, a 16-bit
// PNM, each named like a PNG asset) are skipped at the scan, whole files read, never decoded; in
// the sanitizer build stb_image is built into this test, so one let through is a sanitizer error.
TEST_F(HdTexturePack, FilesStbImageCannotBeTrustedWithAreSkipped) {
    fs::path pack = root / "pack";
    fs::create_directories(pack);
    // The length 7 is passed because the bytes contain zeros; as a plain C string the prefix would
    // end after four bytes. The ten trailing bytes are code counts of 255 each, 2550 in all, where
    // a JPEG Huffman table has room for 256.
    const std::string dht = std::string("\xFF\xD8\xFF\xC4\x00\xFF\x00", 7) + std::string(10, '\xFF');
    // A maximum value of 900 does not fit in a byte, so samples take two: 4 x 4 texels x 3
    // channels x 2 bytes = 96 bytes, the 4 * 4 * 6 here.
    const std::string pnm16 = "P6 4 4 900\n" + std::string(4 * 4 * 6, '\x10');
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the scan opens it.
    std::ofstream(pack / "00000000000000a1.png", std::ios::binary) << dht;
    std::ofstream(pack / "00000000000000a2.png", std::ios::binary) << pnm16;
    EXPECT_EQ(scan(pack), 0u) << err;
    EXPECT_EQ(asset(0xA1), nullptr);
    EXPECT_EQ(asset(0xA2), nullptr);
    // Decoding the same bytes directly (as a prompt atlas is read) gives no pixels either.
    for (const std::string &bytes : {dht, pnm16}) {
        int w = 0, h = 0;
        EXPECT_EQ(hd_image_rgba(std::vector<uint8_t>(bytes.begin(), bytes.end()), &w, &h), nullptr);
    }
}

TEST_F(HdTexturePack, TheTableStopsAt4096Assets) {
    fs::path many = root / "many";
    // One file more than the table holds.
    ASSERT_TRUE(fixtures("many", many, "4097"));
    EXPECT_EQ(scan(many), 4096u);
    // The hashes count up from 1, so the last one kept is 4096 and the file left out is the
    // 4097th, not one from the middle.
    EXPECT_EQ(hd_assets().back().hash, 4096u);
    // The file beyond the limit is not counted as skipped either.
    EXPECT_NE(err.find("(4096 PNG, 0 BC7 DDS, 0 HDP, 0 skipped)"), std::string::npos) << err;
}

TEST_F(HdTexturePack, TheFolderIsTheFirstThatExists) {
    fs::path data = root / "data", local = root / "xdg";
    fs::create_directories(data / "hd_textures");
    fs::create_directories(local / "QuorlinVextor" / "mods" / "hd_textures");
    const char *saved = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    std::string saved_value = saved != nullptr ? saved : "";
    setenv("XDG_DATA_HOME", local.c_str(), 1);
    ::testing::internal::CaptureStderr();
    hd_asset_scan();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hd_pack_folder(), (local / "QuorlinVextor/mods/hd_textures").string());
    // The folder is settled by the scan, so each new arrangement needs a reset before the next
    // one.
    hd_reset_for_tests();
    setenv("DIZOZEVIRIVUVI_VORO", data.c_str(), 1);  // replaces the local data folder
    hd_asset_scan();
    EXPECT_EQ(hd_pack_folder(), (data / "hd_textures").string());
    hd_reset_for_tests();
    // Now both folders exist under the same data folder, and the one below mods has to win.
    fs::create_directories(data / "mods" / "hd_textures");
    hd_asset_scan();
    EXPECT_EQ(hd_pack_folder(), (data / "mods/hd_textures").string());
    // A path past the limit is passed over, not cut.
    hd_reset_for_tests();
    // Split into two names because common file systems allow at most 255 bytes in one. Together
    // they make the path longer than 261 characters.
    fs::path deep = root / std::string(200, 'd') / std::string(60, 'e');
    fs::create_directories(deep);
    setenv("QUORLIN_HD_TEXTURES_DIR", deep.c_str(), 1);
    hd_asset_scan();
    // The search went on to the next candidate, although the long folder exists and was named
    // explicitly.
    EXPECT_EQ(hd_pack_folder(), (data / "mods/hd_textures").string());
    // The expectations above are not fatal, so this also runs after one of them has failed.
    if (saved != nullptr) setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

TEST_F(HdTexturePack, AssetsAreAcceptedAtWholeScalesAndRejectedOncePerHash) {
    fs::path pack = root / "pack";
    ASSERT_TRUE(fixtures("pack", pack));
    scan(pack);
    // The rows share one scan and run in order, and a hash that has been reported stays silent, so
    // moving a row can change its expected line. An empty line means a silent rejection. For scale
    // 4 the numbers are 64 / 16 = 32 / 8 = 4; a guest of 128x64 would need scale 1/2, and 16 / 5
    // is not whole. For 0xAA the width grows by 2 and the height by 4.
    const struct {
        uint64_t hash;
        uint32_t gw, gh;
        int mode;
        int result;
        const char *line;  // null: none expected
    } cases[] = {
        {0x0123456789abcdefull, 16, 8, 1, 1, nullptr},  // scale 4
        {0x0123456789abcdefull, 8, 4, 1, 1, nullptr},   // scale 8
        {0x0123456789abcdefull, 64, 32, 1, 1, nullptr}, // scale 1
        {0x0123456789abcdefull, 128, 64, 1, 0,
         "[hd_tex] rejected 0123456789abcdef non-integer scale (guest 128x64, file 64x32)\n"},
        {0x0123456789abcdefull, 32, 32, 1, 0, ""},      // reported once per hash
        {0x300, 8, 4, 1, 0, "[hd_tex] rejected 0000000000000300 aspect changed (guest 8x4, file 72x36)\n"},
        {0xAA, 16, 8, 1, 0, "[hd_tex] rejected 00000000000000aa aspect changed (guest 16x8, file 32x32)\n"},
        {0xBB, 5, 5, 1, 0, "[hd_tex] rejected 00000000000000bb non-integer scale (guest 5x5, file 16x16)\n"},
        {0x301, 72, 36, 1, 0, "[hd_tex] rejected 0000000000000301 unreadable image (guest 72x36, file 72x36)\n"},
        {0x0123456789abcdefull, 16, 8, 2, 0, ""},  // mode 2 uses only BC7 assets
        {0xCC, 4, 4, 2, 1, nullptr},
        {0xCC, 4, 4, 1, 0, ""},
        {0x100, 8, 8, 2, 1, nullptr},  // the patch of cc
        {0x101, 16, 16, 2, 0, "[hd_tex] rejected 0000000000000101 unreadable image (guest 16x16, file 16x16)\n"},
        {0x102, 8, 8, 2, 0, "[hd_tex] rejected 0000000000000102 unreadable image (guest 8x8, file 8x8)\n"},
        {0, 16, 8, 1, 0, ""},
        {0x999, 16, 8, 1, 0, ""},
    };
    for (const auto &c : cases) {
        HdApply apply{};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(hd_asset_find(c.hash, c.gw, c.gh, c.mode, 0, &apply), c.result) << std::hex << c.hash;
        std::string e = ::testing::internal::GetCapturedStderr();
        if (c.line != nullptr) {
            EXPECT_EQ(e, c.line) << std::hex << c.hash;
        }
        // An accepted asset prints nothing, whatever the row says about the line.
        if (c.result == 1) {
            EXPECT_EQ(e, "");
        }
    }
    HdApply png{};
    ASSERT_EQ(hd_asset_find(0x0123456789abcdefull, 16, 8, 1, 0, &png), 1);
    EXPECT_NE(png.rgba, nullptr);
    // A PNG hands over decoded pixels and no asset, while a BC7 file hands over its asset, from
    // which the blocks are uploaded.
    EXPECT_EQ(png.asset, nullptr);
    EXPECT_EQ(png.levels, hd_full_chain_count(64, 32));
    // The charge is 4 bytes a texel times 4/3 for the smaller levels, rounded down: 64 x 32 x 16 /
    // 3 = 10922.
    EXPECT_EQ(png.bytes, 64u * 32 * 16 / 3);
    EXPECT_EQ(png.format, 28u);
    HdApply bc7{};
    ASSERT_EQ(hd_asset_find(0xCC, 4, 4, 2, 0, &bc7), 1);
    ASSERT_NE(bc7.asset, nullptr);
    EXPECT_EQ(bc7.levels, 5u);
    // Blocks of 4x4 texels take 16 bytes, and a level has at least one: 16 + 4 + 1 + 1 + 1 = 23
    // blocks, 368 bytes.
    EXPECT_EQ(bc7.bytes, hd_bc7_chain_bytes(16, 16, 5));
    // Resident, from a fresh scan: the PNG's pixels and the DDS file whole (its 128-byte header
    // with the blocks), nothing before a load.
    hd_reset_for_tests();
    scan(pack);
    EXPECT_EQ(hd_resident_bytes(), 0u);
    ASSERT_EQ(hd_asset_find(0x0123456789abcdefull, 16, 8, 1, 0, &png), 1);
    ASSERT_EQ(hd_asset_find(0xCC, 4, 4, 2, 0, &bc7), 1);
    // In numbers 8192 + 128 + 368 = 8688. The generated levels of the PNG are part of its charge
    // but not of this sum.
    EXPECT_EQ(hd_resident_bytes(), 64u * 32 * 4 + 128 + hd_bc7_chain_bytes(16, 16, 5));
}

TEST_F(HdTexturePack, TheBudgetHasAFloorAndIsReportedOnce) {
    fs::path big = root / "big";
    ASSERT_TRUE(fixtures("big", big));
    setenv("PS3_HD_TEX_BUDGET_MB", "1", 1);
    scan(big);
    // One megabyte was asked for, and the floor of 16 applies.
    EXPECT_EQ(hd_budget_bytes(), 16ull << 20);
    for (int i = 0; i < 3; ++i) {
        HdApply apply{};
        ::testing::internal::CaptureStderr();
        // The asset is charged 22369621 bytes, more than the 16777216 of the whole budget, so it
        // is refused even with nothing else loaded.
        EXPECT_EQ(hd_asset_find(0xABC, 2048, 2048, 1, 0, &apply), 0);
        std::string e = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, i == 0 ? "[hd_tex] budget of 16 MB exhausted; remaining assets stay at guest size\n" : "");
    }
    // Values below the floor, negative ones included, meet it; larger ones stand.
    for (const auto &[value, mb] : {std::pair<const char *, uint64_t>{"-5", 16}, {"0", 16}, {"100", 100}}) {
        hd_reset_for_tests();
        setenv("PS3_HD_TEX_BUDGET_MB", value, 1);
        EXPECT_EQ(hd_budget_bytes(), mb << 20) << value;
    }
    // The default is 1 GiB; the slot's own charge is discounted.
    hd_reset_for_tests();
    unsetenv("PS3_HD_TEX_BUDGET_MB");
    scan(big);
    EXPECT_EQ(hd_budget_bytes(), 1024ull << 20);
    // Leaves 1000 bytes of the budget free.
    hd_charge(0, (1024ull << 20) - 1000);
    HdApply apply{};
    EXPECT_EQ(hd_asset_find(0xABC, 1024, 1024, 1, 0, &apply), 0);
    // The fifth argument is what the slot is already charged. It is taken off before the
    // comparison, since the new texture replaces the old one, and the same asset now fits.
    EXPECT_EQ(hd_asset_find(0xABC, 1024, 1024, 1, (1024ull << 20) - 1000, &apply), 1);
    EXPECT_EQ(apply.bytes, 22369621u);
    // Loaded, the asset keeps its decoded pixels: 4 bytes a texel, 3/4 of its charge.
    EXPECT_EQ(hd_resident_bytes(), 2048ull * 2048 * 4);
}

TEST_F(HdTexturePack, TheModeFollowsTheSettingOrThePack) {
    fs::path pack = root / "pack";
    ASSERT_TRUE(fixtures("pack", pack));
    // A null setting leaves the variable unset. Values above 2 come out as 2, as the 7 shows. Mode
    // 0 reports no assets although the pack is there.
    const struct {
        const char *setting;
        int mode;
        const char *line;
    } cases[] = {
        {nullptr, 2, "[hd_tex] mode=2 (auto: pack present)\n"},
        {"0", 0, "[hd_tex] mode=0 (PS3_HD_TEX), 0 asset(s)\n"},
        {"1", 1, "[hd_tex] mode=1 (PS3_HD_TEX), 10 asset(s)\n"},
        {"7", 2, "[hd_tex] mode=2 (PS3_HD_TEX), 10 asset(s)\n"},
    };
    for (const auto &c : cases) {
        // Without it the mode of the previous row would be returned, because it is decided once.
        hd_reset_for_tests();
        if (c.setting != nullptr) setenv("PS3_HD_TEX", c.setting, 1);
        else unsetenv("PS3_HD_TEX");
        setenv("QUORLIN_HD_TEXTURES_DIR", pack.c_str(), 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(hd_mode_get(), c.mode);
        std::string e = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(e.find(c.line), std::string::npos) << e;
        EXPECT_EQ(hd_mode_get(), c.mode);  // decided once
    }
    // Without a pack, auto mode is off and silent.
    hd_reset_for_tests();
    unsetenv("PS3_HD_TEX");
    setenv("QUORLIN_HD_TEXTURES_DIR", (root / "none").c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hd_mode_get(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Box filter of one level as the upload writes it.
std::vector<uint8_t> box(const std::vector<uint8_t> &prev, uint32_t pw, uint32_t ph, uint32_t *w, uint32_t *h) {
    *w = std::max(pw / 2, 1u);
    *h = std::max(ph / 2, 1u);
    std::vector<uint8_t> out(static_cast<size_t>(*w) * *h * 4);
    for (uint32_t y = 0; y < *h; ++y)
        for (uint32_t x = 0; x < *w; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                // The clamp matters when a side is already 1 and the second sample would lie
                // outside. An odd side loses its last column or row instead: 3 texels become 1,
                // made from columns 0 and 1.
                auto at = [&](uint32_t xx, uint32_t yy) {
                    return prev[(static_cast<size_t>(std::min(yy, ph - 1)) * pw + std::min(xx, pw - 1)) * 4 + c];
                };
                // Adding 2 before the shift rounds to nearest: 10 + 11 + 11 + 11 = 43, and 45 >> 2
                // = 11. The sum is an int, so four bytes of 255 do not overflow.
                out[(static_cast<size_t>(y) * *w + x) * 4 + c] = static_cast<uint8_t>(
                    (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) >> 2);
            }
    return out;
}

TEST_F(HdTexturePack, RgbaChainsAreBoxFilteredIntoTheirFootprints) {
    const struct {
        uint32_t w, h;
    } sizes[] = {{3, 3}, {1, 1}, {8, 2}, {5, 7}};
    for (const auto &s : sizes) {
        uint32_t levels = hd_full_chain_count(s.w, s.h);
        std::vector<uint8_t> rgba(static_cast<size_t>(s.w) * s.h * 4);
        // The factor 37 is odd, so 256 bytes in a row all differ and a swapped channel or shifted
        // row shows up.
        for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37 + 11);
        std::vector<GfxFootprint> fp(levels);
        uint64_t offset = 0;
        uint32_t w = s.w, h = s.h;
        for (uint32_t l = 0; l < levels; ++l) {
            // Rows are 256 bytes apart although the widest has only 32, so an upload that packed
            // its rows tightly would fail. For 5x7 the levels start at 0, 1792 and 2560.
            fp[l] = GfxFootprint{offset, 28, w, h, 1, 256};
            offset += 256ull * h;
            w = std::max(w / 2, 1u);
            h = std::max(h / 2, 1u);
        }
        std::vector<uint8_t> mapped(offset, 0xEE);
        hd_rgba_upload(mapped.data(), rgba.data(), s.w, s.h, levels, fp.data());
        std::vector<uint8_t> level = rgba;
        uint32_t lw = s.w, lh = s.h;
        for (uint32_t l = 0; l < levels; ++l) {
            // Filtered from the rounded level above and not from level 0, because the rounding
            // adds up down the chain. The old size goes in by value, so the same variables can
            // receive the new one.
            if (l > 0) level = box(level, lw, lh, &lw, &lh);
            for (uint32_t y = 0; y < lh; ++y)
                EXPECT_EQ(std::memcmp(mapped.data() + fp[l].offset + 256ull * y, level.data() + static_cast<size_t>(y) * lw * 4,
                                      lw * 4),
                          0)
                    << s.w << "x" << s.h << " level " << l << " row " << y;
        }
    }
    EXPECT_EQ(hd_full_chain_count(3, 3), 2u);
}

TEST_F(HdTexturePack, Bc7LevelsAndPatchedBlocksReachTheirFootprints) {
    fs::path pack = root / "pack";
    ASSERT_TRUE(fixtures("pack", pack));
    scan(pack);
    HdApply base{}, patch{};
    ASSERT_EQ(hd_asset_find(0xCC, 16, 16, 2, 0, &base), 1);
    ASSERT_EQ(hd_asset_find(0x100, 16, 16, 2, 0, &patch), 1);
    // Lays the levels out one after another and uploads into a zeroed buffer. Sides of 16, 8, 4, 2
    // and 1 need 4, 2, 1, 1 and 1 block rows, which makes 9 x 256 = 2304 bytes.
    auto upload = [](const HdApply &a) {
        std::vector<GfxFootprint> fp(a.levels);
        uint64_t offset = 0;
        for (uint32_t l = 0; l < a.levels; ++l) {
            uint32_t side = std::max(16u >> l, 1u);
            uint32_t rows = std::max((side + 3) / 4, 1u);
            fp[l] = GfxFootprint{offset, 98, side, side, 1, 256};
            offset += 256ull * rows;
        }
        std::vector<uint8_t> mapped(offset, 0);
        hd_bc7_upload(mapped.data(), a, fp.data());
        return std::make_pair(mapped, fp);
    };
    auto [mb, fb] = upload(base);
    auto [mp, fpp] = upload(patch);
    // Level l of the base is all blocks of colour (16 l + 1, 33, 65, 255); the patch whitened
    // blocks 0 and 15 of level 0 and level 2's block.
    auto block = [](const std::vector<uint8_t> &m, const GfxFootprint &f, uint32_t bx, uint32_t by) {
        // Block (3, 3) of level 0, for example, starts at 3 x 256 + 3 x 16 = 816.
        return std::vector<uint8_t>(m.begin() + static_cast<long>(f.offset + by * f.row_pitch + bx * 16),
                                    m.begin() + static_cast<long>(f.offset + by * f.row_pitch + bx * 16 + 16));
    };
    std::vector<uint8_t> l0 = block(mb, fb[0], 1, 0), l1 = block(mb, fb[1], 0, 0);
    EXPECT_NE(l0, l1);  // each level its own colour
    EXPECT_EQ(block(mb, fb[0], 3, 3), l0);
    std::vector<uint8_t> white = block(mp, fpp[0], 0, 0);
    EXPECT_NE(white, l0);
    EXPECT_EQ(block(mp, fpp[0], 3, 3), white);  // block 15
    EXPECT_EQ(block(mp, fpp[0], 1, 0), l0);
    EXPECT_EQ(block(mp, fpp[2], 0, 0), white);
    // A level without records keeps the blocks of the base.
    EXPECT_EQ(block(mp, fpp[1], 0, 0), l1);
    // The same records written over an uploaded base give the patched upload.
    std::ifstream in(pack / "0000000000000100.hdp", std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(hdp_patch_upload(mb.data(), base, fb.data(), file.data(), file.size()), 1);
    // Compares the padding too, which works because both buffers started as zeros.
    EXPECT_EQ(mb, mp);
    EXPECT_EQ(hdp_patch_upload(mb.data(), base, fb.data(), file.data(), 40), 0);  // records cut short
}

}  // namespace
