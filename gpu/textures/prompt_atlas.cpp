// Button-prompt atlases: folders listed at their first use, images and patches read at their
// first request; nothing is printed but the listing summary, so a broken atlas only leaves the
// game's own texture in place.
#include "gpu/textures/prompt_atlas.h"

#include "gpu/textures/hd_textures.h"
#include "platform/platform_file.h"
#include "platform/platform_paths.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Finds replacement prompt images on disk and hands out their pixels or BC7 patches by selector,
// guest hash and size. A request lists the selector's folder if that has not happened yet, looks
// for an entry that matches, then reads that entry's file and keeps the result in the entry. The
// shared state is s_sets, one set per selector, with a tried mark beside each cached result so
// that a failure is not repeated. Returned pointers lead into these entries and hold until
// prompt_atlas_shutdown.
constexpr size_t PATH_LIMIT = 260;  // as Windows builds the paths
constexpr uint64_t IMAGE_FILE_LIMIT = 16ull << 20;
constexpr uint64_t PATCH_FILE_LIMIT = 64ull << 20;
// Both ends are accepted; texture_cache.cpp looks for atlases only for textures within the same
// 16..1024 sides.
constexpr uint32_t SIDE_MIN = 16, SIDE_MAX = 1024;

PromptAtlasSet s_sets[PROMPT_SELECTORS];
const PromptAtlasSet s_empty{};

bool is_directory(const std::string &path) {
    std::error_code ec;
    return !path.empty() && path.size() < PATH_LIMIT && fs::is_directory(path, ec);
}

uint64_t file_size(const std::string &path) {
    std::error_code ec;
    uint64_t size = fs::file_size(path, ec);
    // A failed query gives 0, which both callers of read_bounded refuse through minimums of 1 and
    // 32 bytes.
    return ec ? 0 : size;
}

// A file of min to max bytes read whole; false otherwise.
bool read_bounded(const std::string &path, uint64_t min, uint64_t max, std::vector<uint8_t> *out) {
    uint64_t size = file_size(path);
    if (size < min || size > max) return false;
    std::vector<unsigned char> bytes;
    // Checked again on the bytes themselves, since the file may have changed size after the first
    // look.
    if (!platform_file_read_all(path, &bytes) || bytes.size() < min || bytes.size() > max) return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
}

std::string set_folder(const std::string &root, int32_t selector) {
    static const char *const families[] = {"", "xbox", "nintendo", "keyboard_mouse"};
    if (selector < 4) return root + "/" + families[selector];
    char pair[32];
    // Selector 13 is 4 + 4 x 2 + 1: 9 >> 2 is 2 and 9 & 3 is 1, so the folder is /duel/2-1.
    std::snprintf(pair, sizeof pair, "/duel/%d-%d", (selector - 4) >> 2, (selector - 4) & 3);
    return root + pair;
}

bool valid_selector(int32_t selector) {
    return selector > 0 && selector < static_cast<int32_t>(PROMPT_SELECTORS);
}

PromptAtlasEntry *find_entry(int32_t selector, uint64_t hash, uint32_t width, uint32_t height) {
    if (!valid_selector(selector)) return nullptr;
    prompt_atlas_load_set(selector);
    // The size must match as well as the hash; if two files share both, the first in listing order
    // is used.
    for (PromptAtlasEntry &e : s_sets[selector].entries)
        if (e.hash == hash && e.width == width && e.height == height) return &e;
    return nullptr;
}

// The patch beside an atlas, read once: "x.png" becomes "x.hdp".
void read_patch(PromptAtlasEntry *e) {
    // Set before the first check, so a missing or malformed patch is not looked for at every
    // request.
    e->patch_tried = 1;
    if (e->path.size() < 4 || !hd_extension_is(e->path, "png") || e->path.size() - 4 > 255) return;
    std::vector<uint8_t> file;
    if (!read_bounded(e->path.substr(0, e->path.size() - 4) + ".hdp", 32, PATCH_FILE_LIMIT, &file)) return;
    uint32_t w = 0, h = 0, levels = 0, records = 0;
    uint64_t base = 0;
    if (!hdp_parse(file.data(), file.size(), &w, &h, &levels, &records, &base) || file.size() < hdp_record_bytes(records))
        return;
    // The fields are filled in only after the header parses and the file is long enough for its
    // records, so a non-empty patch has passed both tests.
    e->patch = std::move(file);
    e->patch_width = w;
    e->patch_height = h;
    e->patch_levels = levels;
}

}  // namespace

std::string prompt_atlas_root() {
    std::string dir = platform_env("QUORLIN_BUTTON_PROMPTS_DIR");
    // An override that is no directory is passed over, and the search goes on beside the
    // executable.
    if (is_directory(dir)) return dir;
    std::string exe = hd_exe_folder();
    if (!exe.empty() && exe.size() < PATH_LIMIT) {
        for (const char *tail :
             {"/assets/button_prompts", "/../assets/button_prompts", "/../../quorlin-vextor/assets/button_prompts"})
            if (is_directory(exe + tail)) return exe + tail;
    }
    for (const char *rel : {"quorlin-vextor/assets/button_prompts", "assets/button_prompts"})
        if (is_directory(rel)) return rel;
    return std::string();
}

void prompt_atlas_load_set(int32_t selector) {
    if (!valid_selector(selector)) return;
    PromptAtlasSet &set = s_sets[selector];
    if (set.loaded != 0) return;
    // Marked before anything can fail, so a missing folder is searched for once and files added
    // later go unnoticed until shut-down.
    set.loaded = 1;
    std::string root = prompt_atlas_root();
    if (root.empty()) return;
    std::string folder = set_folder(root, selector);
    if (!is_directory(folder)) return;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        std::string name = it->path().filename().string();
        if (hd_extension_is(name, "png")) names.push_back(std::move(name));
    }
    // Windows lists the folder in this order, so the same 256 files are taken there and here.
    std::sort(names.begin(), names.end(), hd_name_less);
    for (const std::string &name : names) {
        // The limit counts accepted atlases, so files refused below do not use up places.
        if (set.entries.size() >= PROMPT_ATLAS_LIMIT) break;
        uint64_t hash = 0;
        // Exactly 16 hash digits and .png make 20 characters; a name with anything between them is
        // refused.
        if (name.size() != 20 || !hd_name_hash(name, &hash)) continue;
        std::string path = folder + "/" + name;
        if (path.size() >= PATH_LIMIT) continue;
        int w = 0, h = 0, comp = 0;
        if (!hd_image_info(path, &w, &h, &comp)) continue;
        if (w < static_cast<int>(SIDE_MIN) || w > static_cast<int>(SIDE_MAX) || h < static_cast<int>(SIDE_MIN) ||
            h > static_cast<int>(SIDE_MAX))
            continue;
        PromptAtlasEntry e{};
        e.hash = hash;
        e.width = static_cast<uint32_t>(w);
        e.height = static_cast<uint32_t>(h);
        e.path = std::move(path);
        set.entries.push_back(std::move(e));
    }
    if (!set.entries.empty())
        std::fprintf(stderr, "[UI_PROMPTS] loaded %u whitelisted atlas(es) from %s\n",
                     static_cast<unsigned>(set.entries.size()), folder.c_str());
}

bool prompt_atlas_sizes_match(int32_t selector, uint32_t width, uint32_t height) {
    if (!valid_selector(selector)) return false;
    prompt_atlas_load_set(selector);
    for (const PromptAtlasEntry &e : s_sets[selector].entries)
        if (e.width == width && e.height == height) return true;
    return false;
}

const uint8_t *prompt_atlas_image(int32_t selector, uint64_t hash, uint32_t width, uint32_t height) {
    PromptAtlasEntry *e = find_entry(selector, hash, width, height);
    if (e == nullptr) return nullptr;
    if (e->pixels_tried == 0) {
        e->pixels_tried = 1;
        std::vector<uint8_t> file;
        if (read_bounded(e->path, 1, IMAGE_FILE_LIMIT, &file)) {
            int w = 0, h = 0;
            stbi_uc *px = hd_image_rgba(file, &w, &h);
            // The copy takes width x height x 4 bytes, so a picture whose decoded size differs
            // from the listed one must be dropped here.
            if (px != nullptr && static_cast<uint32_t>(w) == width && static_cast<uint32_t>(h) == height)
                e->pixels.assign(px, px + static_cast<size_t>(width) * height * 4);
            if (px != nullptr) stbi_image_free(px);
        }
    }
    return e->pixels.empty() ? nullptr : e->pixels.data();
}

const uint8_t *prompt_atlas_patch(int32_t selector, uint64_t hash, uint32_t width, uint32_t height, uint32_t hd_width,
                                  uint32_t hd_height, uint32_t hd_levels, size_t *out_size) {
    PromptAtlasEntry *e = find_entry(selector, hash, width, height);
    if (e == nullptr) return nullptr;
    if (e->patch_tried == 0) read_patch(e);
    // A patch for another asset size stays cached but is not handed out, as its blocks belong to
    // other levels.
    if (e->patch.empty() || e->patch_width != hd_width || e->patch_height != hd_height || e->patch_levels != hd_levels)
        return nullptr;
    if (out_size != nullptr) *out_size = e->patch.size();
    return e->patch.data();
}

int32_t prompt_left_family(int32_t selector) {
    // For pair 13, 9 >> 2 gives 2; pairs 4 to 7 give 0, for which prompt_atlas_image returns null.
    return selector >= 4 && selector < static_cast<int32_t>(PROMPT_SELECTORS) ? (selector - 4) >> 2 : -1;
}

const PromptAtlasSet &prompt_atlas_set(int32_t selector) {
    if (selector < 0 || selector >= static_cast<int32_t>(PROMPT_SELECTORS)) return s_empty;
    return s_sets[selector];
}

void prompt_atlas_shutdown() {
    for (PromptAtlasSet &set : s_sets) {
        set.entries.clear();
        // clear keeps the vector's storage, so shrink_to_fit asks for that back too.
        set.entries.shrink_to_fit();
        set.loaded = 0;
    }
}
