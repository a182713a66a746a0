// Button-prompt atlases: the root search, the listing rules of a family folder (names, sizes, the
// 256-file cap, Windows' order), the images and patches read once, and the pair folder with its
// fallback to the left player's family. Fixtures are written by hd_fixtures.py.
#include "gpu/textures/prompt_atlas.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Checks the button-prompt atlases through the files of one fixture tree: a family or pair folder
// is listed once, then images and patches are looked up by hash and exact size. The tree is
// written once and shared by the tests, so a test that adds files has to remove them again. What
// the module remembers is dropped around each test, and the root folder is given by an environment
// variable.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Has the Python script write the whole prompt tree and waits for it to finish. Returns true only
// if it started and exited with 0.
bool prompt_fixtures(const fs::path &root) {
    std::string py = HD_PYTHON, script = HD_FIXTURES_PY, k = "prompts", d = root.string();
    char *argv[] = {py.data(), script.data(), k.data(), d.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, py.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PromptAtlas : public ::testing::Test {
protected:
    static fs::path root;
    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("vextor_prompts_" + std::to_string(getpid()));
        fs::remove_all(root);
        // A failure is reported here, before the tests look for files that were never written.
        ASSERT_TRUE(prompt_fixtures(root));
    }
    static void TearDownTestSuite() { fs::remove_all(root); }
    void SetUp() override {
        setenv("QUORLIN_BUTTON_PROMPTS_DIR", root.c_str(), 1);
        // Forgets the lists and images of the previous test, so listing and decoding start from
        // the files again.
        prompt_atlas_shutdown();
    }
    void TearDown() override {
        unsetenv("QUORLIN_BUTTON_PROMPTS_DIR");
        prompt_atlas_shutdown();
    }
    // Keeps the listing order, so a comparison checks the order as well as the contents.
    std::vector<uint64_t> hashes(int32_t selector) {
        std::vector<uint64_t> out;
        for (const PromptAtlasEntry &e : prompt_atlas_set(selector).entries) out.push_back(e.hash);
        return out;
    }
};
fs::path PromptAtlas::root;

TEST_F(PromptAtlas, ListingKeepsWellNamedAtlasesOfPromptSizes) {
    ::testing::internal::CaptureStderr();
    prompt_atlas_load_set(1);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Upper-case digits and ".PNG", 1024 x 1024, the patched and the header-only atlases; not the
    // 2048 and 8 texel ones, the 21-character and non-hexadecimal names or the folder.
    EXPECT_EQ(hashes(1), (std::vector<uint64_t>{0xAA, 0xAB, 0xB0, 0xB1, 0xB2}));
    EXPECT_EQ(err, "[UI_PROMPTS] loaded 5 whitelisted atlas(es) from " + (root / "xbox").string() + "\n");
    EXPECT_TRUE(prompt_atlas_sizes_match(1, 1024, 1024));
    // Width and height are compared in this order: 32x16 is listed, and 16x32 below is not the
    // same size.
    EXPECT_TRUE(prompt_atlas_sizes_match(1, 32, 16));
    EXPECT_FALSE(prompt_atlas_sizes_match(1, 16, 32));
    EXPECT_FALSE(prompt_atlas_sizes_match(1, 2048, 2048));
    EXPECT_FALSE(prompt_atlas_sizes_match(0, 16, 16)) << "the game's own prompts have no atlases";

    // Listed once: a file added later is not seen, and nothing is printed again.
    fs::copy_file(root / "xbox" / "00000000000000b0.png", root / "xbox" / "00000000000000b3.png",
                  fs::copy_options::overwrite_existing);
    ::testing::internal::CaptureStderr();
    prompt_atlas_load_set(1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(hashes(1).size(), 5u);
    // Left in the shared tree, the copy would be listed as a sixth atlas by a later test.
    fs::remove(root / "xbox" / "00000000000000b3.png");
}

TEST_F(PromptAtlas, AFamilyFolderListsAtMost256AtlasesInWindowsOrder) {
    ::testing::internal::CaptureStderr();
    prompt_atlas_load_set(3);
    ::testing::internal::GetCapturedStderr();
    std::vector<uint64_t> h = hashes(3);
    // Fatal, because front() and back() need a list that is not empty.
    ASSERT_EQ(h.size(), 256u);
    EXPECT_EQ(h.front(), 1u);
    // The hashes start at 1, so 256 at the end shows that the cap cuts the tail of the sorted
    // list.
    EXPECT_EQ(h.back(), 256u) << "the 257th file is not listed";
}

TEST_F(PromptAtlas, ImagesAreDecodedOnceAndOnlyAtTheirOwnSize) {
    // Nothing was loaded beforehand: the lookup lists the family folder itself on first use.
    const uint8_t *px = prompt_atlas_image(1, 0xAA, 16, 16);
    ASSERT_NE(px, nullptr);
    // The first texel is opaque red, in RGBA byte order.
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[3], 255);
    EXPECT_EQ(prompt_atlas_image(1, 0xAA, 16, 16), px) << "kept, not decoded again";
    EXPECT_EQ(prompt_atlas_image(1, 0xAA, 32, 32), nullptr) << "a matching hash at another size is never used";
    EXPECT_EQ(prompt_atlas_image(1, 0xAC, 2048, 2048), nullptr);
    EXPECT_EQ(prompt_atlas_image(0, 0xAA, 16, 16), nullptr);
    // A header that passes the listing but no pixels: null, and the failure is remembered.
    EXPECT_EQ(prompt_atlas_image(1, 0xB2, 32, 16), nullptr);
    for (const PromptAtlasEntry &e : prompt_atlas_set(1).entries) {
        if (e.hash == 0xB2) {
            // The flag is set by the failed attempt above.
            EXPECT_EQ(e.pixels_tried, 1u);
        }
    }
    ASSERT_NE(prompt_atlas_image(1, 0xAB, 1024, 1024), nullptr);
    EXPECT_EQ(prompt_atlas_image(1, 0xAB, 1024, 1024)[1], 255) << "green";
}

TEST_F(PromptAtlas, PatchesFitOnlyTheirHdAssetsSizeAndLevels) {
    size_t size = 0;
    // The arguments are family, hash, guest width and height, then width, height and levels of the
    // HD asset to be patched.
    const uint8_t *patch = prompt_atlas_patch(1, 0xB0, 32, 16, 16, 16, 5, &size);
    ASSERT_NE(patch, nullptr);
    // A header of 32 bytes and one record of 20.
    EXPECT_EQ(size, 32u + 20u);
    EXPECT_EQ(prompt_atlas_patch(1, 0xB0, 32, 16, 32, 32, 6, &size), nullptr) << "another HD size";
    EXPECT_EQ(prompt_atlas_patch(1, 0xB0, 32, 16, 16, 16, 4, &size), nullptr) << "other levels";
    EXPECT_EQ(prompt_atlas_patch(1, 0xB1, 32, 16, 16, 16, 5, &size), nullptr) << "records missing";
    EXPECT_EQ(prompt_atlas_patch(1, 0xAA, 16, 16, 16, 16, 5, &size), nullptr) << "no patch file";
    EXPECT_EQ(prompt_atlas_patch(1, 0xB0, 16, 16, 16, 16, 5, &size), nullptr) << "the guest size differs";
}

TEST_F(PromptAtlas, PairsHaveTheirOwnFoldersAndFallBackToTheLeftFamily) {
    // Pair 2-1 (Nintendo left, Xbox right) is selector 4 + 4 x 2 + 1.
    const int32_t pair = 13;
    EXPECT_EQ(prompt_left_family(pair), 2);
    EXPECT_EQ(prompt_left_family(4), 0);
    EXPECT_EQ(prompt_left_family(19), 3);
    // Selectors below 4 are single families and have no left player.
    EXPECT_EQ(prompt_left_family(3), -1);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(prompt_atlas_sizes_match(pair, 16, 16));
    EXPECT_EQ(prompt_atlas_image(pair, 0xAA, 16, 16), nullptr) << "the pair has no atlas of this texture";
    // The lookup does not fall back by itself; the caller asks again with the left family.
    const uint8_t *left = prompt_atlas_image(prompt_left_family(pair), 0xAA, 16, 16);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left[1], 255) << "the Nintendo atlas (green)";
    EXPECT_NE(err.find("from " + (root / "duel" / "2-1").string() + "\n"), std::string::npos) << err;
    // Selector 5 is 4 + 4 x 0 + 1.
    EXPECT_TRUE(prompt_atlas_set(5).entries.empty()) << "pair 0-1 has no folder";
}

TEST_F(PromptAtlas, TheRootIsTheFirstExistingFolder) {
    EXPECT_EQ(prompt_atlas_root(), root.string());
    setenv("QUORLIN_BUTTON_PROMPTS_DIR", "", 1);
    // The working folder belongs to the whole process, so it is saved here and restored before the
    // temporary folder is deleted.
    fs::path cwd = fs::current_path();
    fs::path work = root / "cwd";
    fs::create_directories(work / "assets" / "button_prompts");
    fs::current_path(work);
    EXPECT_EQ(prompt_atlas_root(), "assets/button_prompts");
    fs::create_directories(work / "quorlin-vextor" / "assets" / "button_prompts");
    // Both folders exist now, and the one below quorlin-vextor comes first. The root is searched
    // again on each call, so no shutdown is needed in between.
    EXPECT_EQ(prompt_atlas_root(), "quorlin-vextor/assets/button_prompts");
    setenv("QUORLIN_BUTTON_PROMPTS_DIR", (root / "missing").c_str(), 1);
    EXPECT_EQ(prompt_atlas_root(), "quorlin-vextor/assets/button_prompts") << "a missing folder is passed over";
    fs::current_path(cwd);
    fs::remove_all(work);
    // Without any root every set stays empty.
    unsetenv("QUORLIN_BUTTON_PROMPTS_DIR");
    // The folder the tests are started from may hold prompts of its own, and then there is nothing
    // to check here.
    if (prompt_atlas_root().empty()) {
        prompt_atlas_load_set(1);
        EXPECT_TRUE(prompt_atlas_set(1).entries.empty());
        // The empty result also counts as loaded, so the search is not repeated for this set.
        EXPECT_EQ(prompt_atlas_set(1).loaded, 1u);
    }
}

}  // namespace
