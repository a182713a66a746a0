/*
 * Builds in memory the two tables that the cellFs wrappers read from. The overlay copies the
 * D00.BIN index, points chosen entries at slots of mod files beyond the real archive, and is
 * handed over only when all checks have passed. The bridge scans the same index for portrait
 * textures and notes where they lie in D00.ARC; their bytes are loaded later, by the wrappers.
 * Either one, once built at start-up, stores the wrappers' registration function, so each works
 * without the other. Both builds clear the old table first, so a failed one leaves it inactive.
 */
#include "game/d00_overlay.h"

#include "game/d00_files.h"
#include "game/game_patches.h"
#include "libs/cellFs/cellfs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

D00Overlay g_d00_overlay;
D00PortraitBridge g_d00_bridge;

namespace {

// Entry numbers that must all be among the mod files when d00_overlay_build is asked for a full
// set.
constexpr uint32_t REQUIRED_ENTRIES[7] = {811, 812, 813, 814, 815, 816, 4016};
constexpr uint32_t BRIDGE_MIN = 256;
constexpr uint32_t BRIDGE_MAX = 0x200000;

bool digit(char c) { return c >= '0' && c <= '9'; }

// Adds base and up to two folders above it, nearest first: "/a/b/c" gives "/a/b/c", "/a/b" and
// "/a". The walk ends early when no parent is left.
void mod_dir_candidates(const std::string &base, std::vector<std::string> *out) {
    if (base.empty()) return;
    std::string b = base;
    for (int up = 0; up < 3 && !b.empty(); up++) {
        out->push_back(b);
        b = d00_parent(b);
    }
}

// Only stores a function pointer, so it does not matter that overlay and bridge may both call it.
void activate_wrappers() { cellfs_overlay_register = d00_register_wrappers; }

}  // namespace

std::string d00_find_bin(const std::string &root) {
    if (root.empty()) return std::string();
    for (const char *rel : {"PS3_GAME/USRDIR/D00.BIN", "USRDIR/D00.BIN", "D00.BIN"}) {
        std::string p = d00_resolve(root, rel);
        if (d00_is_regular_file(p)) return p;
    }
    return std::string();
}

std::string sollux_mod_dir(const std::string &root) {
    const char *env = std::getenv("PS3_MOD_SOLLUX_DIR");
    if (env != nullptr) {
        // The count stops at 1024, so a longer value is refused just like an empty one, and the
        // search below takes over.
        size_t n = strnlen(env, 1024);
        if (n >= 1 && n <= 1023 && d00_is_folder(env)) return std::string(env);
    }
    std::vector<std::string> bases = {"."};
    mod_dir_candidates(root, &bases);
    mod_dir_candidates(exe_directory(), &bases);
    for (const std::string &b : bases) {
        std::string p = d00_resolve(b, "mods/sollux");
        if (d00_is_folder(p)) return p;
    }
    return std::string();
}

// Leading zeros are accepted: "811.bin" and "0811.bin" both give 811, a pair that
// d00_overlay_build refuses. The number is written only on success.
bool parse_entry_number(const char *name, uint32_t *number) {
    size_t n = std::strlen(name);
    if (n <= 4) return false;
    if (name[n - 4] != '.' || strncasecmp(name + n - 3, "bin", 3) != 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n - 4; i++) {
        if (!digit(name[i])) return false;
        v = v * 10 + static_cast<uint64_t>(name[i] - '0');
        // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and v * 10 + 9
        // cannot overflow 64 bits.
        if (v > 0xFFFFFFFFull) return false;
    }
    *number = static_cast<uint32_t>(v);
    return true;
}

void d00_overlay_clear(D00Overlay *overlay) { *overlay = D00Overlay{}; }

bool d00_overlay_build(const std::string &index_path, const std::string &mod_folder, D00Overlay *ov,
                       bool require_full_set) {
    d00_overlay_clear(ov);
    if (index_path.empty() || mod_folder.empty()) return false;
    std::vector<uint8_t> index;
    if (!read_whole_file(index_path, &index) || index.size() <= 35) return false;
    if (std::memcmp(index.data(), "PAA\0", 4) != 0) return false;
    uint64_t n = be32_at(index, 8);
    // The rows are rewritten at 32 whatever the row-table field says; another table would be
    // rewritten in the wrong place.
    if (n == 0 || be32_at(index, 12) != 32 || 32 + 20 * n > index.size()) return false;
    // Real entries must end at or below the virtual base; otherwise a read of one could not be
    // told from a read of a mod file.
    for (uint64_t i = 0; i < n; i++) {
        uint64_t size = be32_at(index, 32 + 16 * i + 4);
        uint64_t offset = be32_at(index, 32 + 16 * n + 4 * i);
        if (offset + size > D00_VIRTUAL_BASE) return false;
    }

    std::vector<std::pair<uint32_t, std::string>> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(mod_folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Only regular files that sit in the folder itself: a link could lead anywhere.
        std::error_code sec;
        if (it->symlink_status(sec).type() != std::filesystem::file_type::regular || sec) continue;
        std::string name = it->path().filename().string();
        uint32_t number = 0;
        if (parse_entry_number(name.c_str(), &number)) files.emplace_back(number, it->path().string());
    }
    if (files.empty() || files.size() > D00_MAX_MOD_FILES) return false;
    // Sorting puts equal numbers side by side for the check below and makes the slot order
    // independent of the order in which the folder is listed.
    std::sort(files.begin(), files.end());
    for (size_t i = 1; i < files.size(); i++) {
        if (files[i].first == files[i - 1].first) {
            std::fprintf(stderr, "[sollux] entry %u given twice: '%s' and '%s'\n", files[i].first,
                         files[i - 1].second.c_str(), files[i].second.c_str());
            return false;
        }
    }
    if (require_full_set) {
        for (uint32_t need : REQUIRED_ENTRIES) {
            if (!std::any_of(files.begin(), files.end(), [need](const auto &f) { return f.first == need; })) return false;
        }
    }
    // Filled apart from *ov, so a return half way through the files leaves the caller's overlay
    // cleared.
    D00Overlay built;
    for (const auto &[number, path] : files) {
        // The number indexes both tables of the index, so one past the last entry would write
        // outside them.
        if (number >= n) return false;
        std::vector<uint8_t> bytes;
        if (!read_whole_file(path, &bytes, D00_SLOT_SPAN)) return false;
        uint64_t k = built.slots.size();
        uint8_t *row = index.data() + 32 + 16ull * number;
        put_be32(row + 4, static_cast<uint32_t>(bytes.size()) & 0x00FFFFFFu);
        // Slot k starts k spans above the base: the first file gets 0x72000000, the second
        // 0x72400000. With at most 32 files the region ends by 0x7A000000, which still fits the
        // 32-bit field. For n = 5000, entry 811 has its row at 32 + 12976 = 13008 and its offset
        // at 32 + 80000 + 3244 = 83276.
        put_be32(index.data() + 32 + 16 * n + 4ull * number, static_cast<uint32_t>(D00_VIRTUAL_BASE + k * D00_SLOT_SPAN));
        built.slots.push_back(std::move(bytes));
    }
    built.index_image = std::move(index);
    built.slot_count = built.slots.size();
    built.virtual_size = D00_VIRTUAL_BASE + built.slot_count * D00_SLOT_SPAN;
    built.active = true;
    *ov = std::move(built);
    return true;
}

// A null root becomes an empty one, for which no D00.BIN is found, so the overlay is skipped.
bool sollux_overlay_init(const char *vfs_root) {
    std::string root = vfs_root != nullptr ? vfs_root : "";
    std::string index = d00_find_bin(root);
    std::string folder = sollux_mod_dir(root);
    if (index.empty() || folder.empty()) {
        std::fprintf(stderr, "[sollux] overlay skipped (bin='%s', mod_dir='%s'; build the mod asset folder first)\n",
                     index.c_str(), folder.c_str());
        return false;
    }
    if (d00_overlay_build(index, folder, &g_d00_overlay, true)) {
        std::printf("[sollux] D00 overlay active (%zu entries from %s)\n", static_cast<size_t>(g_d00_overlay.slot_count),
                    folder.c_str());
        activate_wrappers();
        return true;
    }
    std::fprintf(stderr, "[sollux] overlay load failed from '%s' (build the mod asset folder first)\n", folder.c_str());
    return false;
}

void d00_portrait_bridge_clear() {
    std::lock_guard<std::mutex> hold(g_d00_bridge.lock);
    g_d00_bridge.active = false;
    g_d00_bridge.arc_path.clear();
    g_d00_bridge.arc_size = 0;
    g_d00_bridge.cache = nullptr;
    g_d00_bridge.entries.clear();
    // An inverted range: it overlaps no read, and the first entry's min and max replace both ends.
    g_d00_bridge.lowest = ~0ull;
    g_d00_bridge.highest = 0;
    g_d00_bridge.loads = 0;
}

bool d00_portrait_bridge_build(const char *vfs_root) {
    d00_portrait_bridge_clear();
    if (vfs_root == nullptr || vfs_root[0] == '\0') return false;
    std::string root(vfs_root);
    std::string index_path = d00_find_bin(root);
    if (index_path.empty()) return false;
    std::string arc_path = d00_resolve(d00_parent(index_path), "D00.ARC");
    if (!d00_is_regular_file(arc_path)) return false;
    uint64_t arc_size = 0;
    {
        // Opened only to learn the size; the file closes at the end of this block, and bridge_load
        // opens it again for each entry.
        D00File arc(arc_path);
        if (!arc.open()) return false;
        arc_size = arc.size;
    }
    bool ready = false;
    const PortraitCache *cache = portrait_cache_shared(vfs_root, &ready);

    std::vector<D00PortraitEntry> entries;
    std::vector<uint8_t> index;
    if (read_whole_file(index_path, &index) && index.size() > 35 && std::memcmp(index.data(), "PAA\0", 4) == 0) {
        uint64_t n = be32_at(index, 8), r = be32_at(index, 12);
        // Rows and offset table must both lie inside the index, as be32_at would give 0 for words
        // past its end. The sums are 64-bit, so a huge n cannot wrap them.
        if (n != 0 && r + 16 * n <= index.size() && 32 + 20 * n <= index.size()) {
            for (uint64_t i = 0; i < n; i++) {
                uint64_t name_off = be32_at(index, r + 16 * i);
                uint32_t size = be32_at(index, r + 16 * i + 4);
                if (name_off >= index.size() || size < BRIDGE_MIN || size > BRIDGE_MAX) continue;
                const char *name = reinterpret_cast<const char *>(index.data() + name_off);
                size_t len = strnlen(name, index.size() - name_off);
                if (len == index.size() - name_off) continue;  // no zero byte inside the index
                // The prefix is 16 characters long, so 22 leaves two digits and ".bin", as in
                // "texture/quorlin/06.bin", and 25 leaves three more characters between them.
                if ((len != 25 && len != 22) || std::strncmp(name, "texture/quorlin/", 16) != 0) continue;
                if (!digit(name[16]) || !digit(name[17]) || std::strcmp(name + len - 4, ".bin") != 0) continue;
                uint64_t offset = be32_at(index, 32 + 16 * n + 4 * i);
                // Rows that end past the archive could never be read whole.
                if (offset + size > arc_size) continue;
                entries.push_back(D00PortraitEntry{offset, size, 0, {}});
            }
        }
    }
    // The wrappers find the first overlapping entry by binary search, which needs this order.
    std::sort(entries.begin(), entries.end(),
              [](const D00PortraitEntry &a, const D00PortraitEntry &b) { return a.offset < b.offset; });
    if (entries.empty()) return false;
    std::lock_guard<std::mutex> hold(g_d00_bridge.lock);
    // Widens the range to span all entries: 0x200 bytes at 0x1000 and 0x100 at 0x5000 give 0x1000
    // to 0x5100. Reads outside it are dismissed without a search.
    for (const D00PortraitEntry &e : entries) {
        g_d00_bridge.lowest = std::min(g_d00_bridge.lowest, e.offset);
        g_d00_bridge.highest = std::max(g_d00_bridge.highest, e.offset + e.size);
    }
    g_d00_bridge.entries = std::move(entries);
    g_d00_bridge.arc_path = arc_path;
    g_d00_bridge.arc_size = arc_size;
    // Only the pointer is kept, and bridge_load uses it during later reads, so the cache has to
    // outlive the bridge.
    g_d00_bridge.cache = cache;
    g_d00_bridge.active = true;
    std::printf("[store] D00.ARC portrait patch bridge active (%zu texture/quorlin entries, %zu base species)\n",
                g_d00_bridge.entries.size(), static_cast<size_t>(cache->loaded_count));
    activate_wrappers();
    return true;
}

bool d00_portrait_bridge_init(const char *vfs_root) { return d00_portrait_bridge_build(vfs_root); }
