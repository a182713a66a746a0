// Texture dumps. The entries, the hash index and the shape groups are fixed tables that only grow
// for the process; PNGs and the dump manifest are written whole to a temporary file and renamed, so
// an interrupted write never leaves a truncated image or an emptied manifest behind.
#include "gpu/textures/hd_dump.h"

#include "gpu/textures/texture_decode.h"
#include "platform/platform_file.h"
#include "platform/platform_thread.h"

#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr const char *DUMP_DIR = "diagnostics/hd_dump";
constexpr const char *UI_DIR = "diagnostics/ui_tex_dump";
// A 4096x4096 image needs 4096 * 4096 * 4 bytes, exactly this limit, and still passes the <= test
// in decodable_size.
constexpr uint64_t MAX_IMAGE_BYTES = 64ull << 20;

// One slot of an open-addressed table. Storing entry + 1 lets zeroed memory mean an empty slot, so
// clearing s_dump with memset also empties the index.
struct DumpBucket {
    uint64_t hash;
    uint16_t entry;  // entry + 1, 0 empty
};

// One combination of size and format byte. `dumped` counts the images written for it, which caps
// how many frames of an animated texture reach the disk.
struct ShapeGroup {
    uint32_t width, height, fmt, dumped;
};

// All-zero is the valid empty state, and shutdown and the test reset return to it by memset.
// Members must therefore stay plain data: a std::string here would be corrupted, which is why the
// manifest path lives outside.
struct DumpState {
    HdDumpEntry entries[HD_DUMP_MAX_ENTRIES];
    uint32_t entry_count;
    DumpBucket index[HD_DUMP_INDEX_BUCKETS];
    ShapeGroup groups[HD_DUMP_MAX_GROUPS];
    uint32_t group_count;
    uint64_t ui_seen[HD_DUMP_UI_REMEMBERED];
    uint32_t ui_seen_count;
    uint32_t dropped;
    uint32_t binds_since_write;
    uint64_t last_write_ms;
    bool full_logged, variants_logged, png_fail_logged, manifest_fail_logged;
};

// Nothing here takes a lock, so calls that touch this state must not overlap across threads.
DumpState s_dump;
std::string s_manifest_path;
// -1 means the environment has not been read yet; the same holds for s_ui_level.
int s_dump_on = -1;
int s_ui_level = -1;
uint64_t s_origin_ns = platform_monotonic_ns();

// Milliseconds since this module was initialised. Because last_write_ms starts at 0, the first
// manifest write triggered by binds also waits about 10 s from then.
uint64_t now_ms() {
    return (platform_monotonic_ns() - s_origin_ns) / 1000000u;
}

// Folds the high half of the hash into the low half: 0x0000000100000003 gives 1 ^ 3 = bucket 2.
// The mask works only while the bucket count is a power of two.
uint32_t first_bucket(uint64_t hash) {
    return static_cast<uint32_t>((hash >> 32) ^ hash) & (HD_DUMP_INDEX_BUCKETS - 1);
}

// The entry of a dumped hash, or -1.
int32_t find_entry(uint64_t hash) {
    uint32_t b = first_bucket(hash);
    // Linear probing with wrap-around. The first empty slot proves the hash absent, which holds
    // because single entries are never removed; deleting one would cut the chain for those behind
    // it.
    for (uint32_t n = 0; n < HD_DUMP_INDEX_BUCKETS; ++n, b = (b + 1) & (HD_DUMP_INDEX_BUCKETS - 1)) {
        const DumpBucket &e = s_dump.index[b];
        if (e.entry == 0) return -1;
        if (e.hash == hash) return e.entry - 1;
    }
    return -1;
}

// Does not look for duplicates: the caller must have had -1 from find_entry for this hash.
void index_insert(uint64_t hash, uint32_t entry) {
    uint32_t b = first_bucket(hash);
    // 4096 entries in 8192 buckets: an empty bucket is always found.
    while (s_dump.index[b].entry != 0) b = (b + 1) & (HD_DUMP_INDEX_BUCKETS - 1);
    s_dump.index[b] = DumpBucket{hash, static_cast<uint16_t>(entry + 1)};
}

// Hash 0x1A at 64x32 with format 0x85 becomes folder/000000000000001a_64x32_fmt85.png. The
// manifest rebuilds paths through this function instead of storing them, so its result must depend
// on the entry's fields alone.
std::string image_path(const char *folder, uint64_t hash, uint32_t width, uint32_t height, uint32_t fmt) {
    char name[160];
    std::snprintf(name, sizeof name, "%s/%016llx_%ux%u_fmt%02X.png", folder, static_cast<unsigned long long>(hash),
                  width, height, fmt);
    return name;
}

// Made again before every write (an existing folder costs one look-up): a folder removed or blocked
// mid-run is made again once it can be. Failures are left to the write that follows.
void make_folders(const char *sub) {
    platform_create_directories("diagnostics");
    platform_create_directories(sub);
}

// The image encoded in memory and then replaced in one step: a full disk or a crash mid-write
// leaves no truncated PNG for a pack maker to copy.
bool write_png(const std::string &path, const std::vector<uint8_t> &rgba, uint32_t width, uint32_t height) {
    std::vector<uint8_t> png;
    // The callback appends, so the PNG comes out whole however many pieces the encoder delivers.
    // The stride of width * 4 requires tightly packed RGBA rows.
    int ok = stbi_write_png_to_func(
        [](void *ctx, void *data, int size) {
            auto *out = static_cast<std::vector<uint8_t> *>(ctx);
            const auto *p = static_cast<const uint8_t *>(data);
            out->insert(out->end(), p, p + size);
        },
        &png, static_cast<int>(width), static_cast<int>(height), 4, rgba.data(), static_cast<int>(width * 4));
    // The && keeps a failed encode from replacing an existing file with an empty or partial one.
    bool written = ok != 0 && platform_file_replace_atomic(path, png.data(), png.size());
    if (!written && !s_dump.png_fail_logged) {
        s_dump.png_fail_logged = true;
        std::fprintf(stderr, "[hd_dump] could not write %s\n", path.c_str());
    }
    return written;
}

bool decodable_size(uint32_t width, uint32_t height) {
    // Widened before multiplying: 65536x65536 would wrap to 0 in 32 bits and pass, but is refused
    // here.
    return static_cast<uint64_t>(width) * height * 4 <= MAX_IMAGE_BYTES;
}

}  // namespace

int dump_tex_enabled() {
    if (s_dump_on < 0) {
        const char *v = std::getenv("QUORLIN_DUMP_TEX");
        // Only an unset variable, an empty one or exactly "0" means off; "00" or "no" turns
        // dumping on. The answer is cached, so later changes to the environment have no effect.
        s_dump_on = v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0 ? 1 : 0;
    }
    return s_dump_on;
}

int dump_ui_tex_level() {
    if (s_ui_level < 0) {
        const char *v = std::getenv("QUORLIN_DUMP_UI_TEX");
        if (v == nullptr || v[0] == '\0' || std::strcmp(v, "0") == 0) {
            s_ui_level = 0;
        } else {
            long n = std::strtol(v, nullptr, 10);
            // Text without a number parses as 0 and, like negative values, becomes level 1, so
            // "yes" gives 1 and "5" gives 5. Large values are clamped to fit an int.
            s_ui_level = n < 2 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
        }
    }
    return s_ui_level;
}

// Refusals run from cheap to costly, with decoding and disk work last. The entry, its index slot
// and the group's count change only after the PNG is written, so a texture whose decode or write
// failed is tried again on the next call.
void hd_dump_texture(uint64_t hash, uint32_t address, uint32_t width, uint32_t height, uint32_t format, uint32_t mips,
                     uint32_t pitch, const RsxTexelLayout &layout, uint32_t address_word) {
    if (hash == 0 || find_entry(hash) >= 0) return;
    uint32_t fmt = format & 0xFF;
    if (layout.kind >= 6) {
        std::fprintf(stderr, "[hd_dump] skipped fmt=0x%02X %ux%u (not decoded)\n", fmt, width, height);
        return;
    }
    // Keeps entries[] in bounds and the index no more than half full, which the unbounded probe in
    // index_insert relies on.
    if (s_dump.entry_count >= HD_DUMP_MAX_ENTRIES) {
        if (!s_dump.full_logged) {
            s_dump.full_logged = true;
            std::fprintf(stderr, "[hd_dump] table full at %u textures; further binds are counted, not dumped\n",
                         HD_DUMP_MAX_ENTRIES);
        }
        return;
    }
    ShapeGroup *group = nullptr;
    for (uint32_t i = 0; i < s_dump.group_count; ++i) {
        ShapeGroup &g = s_dump.groups[i];
        if (g.width == width && g.height == height && g.fmt == fmt) {
            group = &g;
            break;
        }
    }
    // A new shape that finds the group table full leaves `group` null and is refused below like a
    // shape that has reached its cap.
    if (group == nullptr && s_dump.group_count < HD_DUMP_MAX_GROUPS) {
        group = &s_dump.groups[s_dump.group_count++];
        *group = ShapeGroup{width, height, fmt, 0};
    }
    if (group == nullptr || group->dumped >= HD_DUMP_PER_GROUP) {
        s_dump.dropped++;
        if (!s_dump.variants_logged) {
            s_dump.variants_logged = true;
            std::fprintf(stderr,
                         "[hd_dump] too many distinct %ux%u fmt=0x%02X images (animated?); further variants are not "
                         "dumped\n",
                         width, height, fmt);
        }
        return;
    }
    if (!decodable_size(width, height)) {
        std::fprintf(stderr, "[hd_dump] skipped fmt=0x%02X %ux%u (too large)\n", fmt, width, height);
        return;
    }
    std::vector<uint8_t> rgba;
    if (!texture_decode_rgba8(address, width, height, layout, &rgba)) return;
    make_folders(DUMP_DIR);
    std::string path = image_path(DUMP_DIR, hash, width, height, fmt);
    if (!write_png(path, rgba, width, height)) return;
    uint32_t at = s_dump.entry_count++;
    HdDumpEntry &e = s_dump.entries[at];
    // Clears bits 5 and 6, so 0xA5 and 0x85 both compare as 0x85 in the sRGB test below.
    uint32_t base = fmt & 0x9F;
    e = HdDumpEntry{};
    e.hash = hash;
    e.width = width;
    e.height = height;
    e.fmt = fmt;
    e.mips = mips;
    e.pitch = pitch;
    // Repeat is recorded when either of two 4-bit fields, bits 0-3 or bits 8-11, equals 1: 0x0103
    // counts as repeat, 0x0303 as clamp.
    e.repeat = (address_word & 0xF) == 1 || ((address_word >> 8) & 0xF) == 1 ? 1 : 0;
    e.srgb = (layout.kind >= 3 && layout.kind <= 5) || base == 0x85 ? 1 : 0;
    e.png = 1;
    index_insert(hash, at);
    group->dumped++;
    std::fprintf(stderr, "[hd_dump] %s (%ux%u fmt=0x%02X mips=%u)\n", path.c_str(), width, height, fmt, mips);
}

// Counts binds only for textures already dumped; a zero or unknown hash is ignored.
void hd_dump_count_bind(uint64_t hash) {
    if (hash == 0) return;
    int32_t at = find_entry(hash);
    if (at < 0) return;
    HdDumpEntry &e = s_dump.entries[at];
    // Sticks at the maximum instead of wrapping to 0, which would make the busiest texture look
    // unused.
    if (e.binds != 0xFFFFFFFFu) e.binds++;
    s_dump.binds_since_write++;
    // Both conditions must hold: enough binds since the last successful write, and more than 9999
    // ms since the last attempt. This bounds how often the whole manifest is rewritten while
    // drawing.
    if (s_dump.binds_since_write >= HD_DUMP_MANIFEST_BINDS && now_ms() - s_dump.last_write_ms > 9999)
        hd_dump_write_manifest();
}

// Independent of the entry table, index and shape caps above; it shares only the image helpers and
// the flag that limits PNG failure messages.
void ui_tex_dump(uint64_t hash, uint32_t address, uint32_t width, uint32_t height, uint32_t format, uint32_t mips,
                 uint32_t pitch, const RsxTexelLayout &layout) {
    for (uint32_t i = 0; i < s_dump.ui_seen_count; ++i)
        if (s_dump.ui_seen[i] == hash) return;
    // Remembered before the attempt, so an image that is too large or fails to decode is not tried
    // on every call, unlike in hd_dump_texture.
    if (s_dump.ui_seen_count < HD_DUMP_UI_REMEMBERED) s_dump.ui_seen[s_dump.ui_seen_count++] = hash;
    make_folders(UI_DIR);
    if (!decodable_size(width, height)) return;
    std::vector<uint8_t> rgba;
    if (!texture_decode_rgba8(address, width, height, layout, &rgba)) return;
    uint32_t fmt = format & 0xFF;
    std::string path = image_path(UI_DIR, hash, width, height, fmt);
    if (!write_png(path, rgba, width, height)) return;
    // Appended, never rewritten: the list of every run's prompt candidates.
    if (FILE *f = std::fopen((std::string(UI_DIR) + "/manifest.tsv").c_str(), "a")) {
        std::fprintf(f, "%016llx\t%u\t%u\t0x%02X\t%u\t%u\t%s\n", static_cast<unsigned long long>(hash), width, height,
                     fmt, mips, pitch, path.c_str());
        std::fclose(f);
    }
    std::fprintf(stderr, "[UI_DUMP] %s (%ux%u fmt=0x%02X mips=%u)\n", path.c_str(), width, height, fmt, mips);
}

std::string hd_dump_manifest_text() {
    std::string text = "hash\tw\th\tfmt\tmips\tpitch\tbinds\taddress\tsrgb\tpng\n";
    char line[256];
    for (uint32_t i = 0; i < s_dump.entry_count; ++i) {
        const HdDumpEntry &e = s_dump.entries[i];
        std::snprintf(line, sizeof line, "%016llx\t%u\t%u\t0x%02X\t%u\t%u\t%u\t%s\t%u\t",
                      static_cast<unsigned long long>(e.hash), e.width, e.height, e.fmt, e.mips, e.pitch, e.binds,
                      e.repeat != 0 ? "repeat" : "clamp", e.srgb);
        text += line;
        // The path is appended to the string directly and so is not bounded by `line`. Without a
        // PNG the column stays empty, but its tab is already written, so rows keep the same number
        // of columns.
        if (e.png != 0) text += image_path(DUMP_DIR, e.hash, e.width, e.height, e.fmt);
        text += '\n';
    }
    return text;
}

void hd_dump_write_manifest() {
    // With no entries the function returns before choosing a name or touching the disk.
    if (s_dump.entry_count == 0) return;
    make_folders(DUMP_DIR);
    // The name is fixed at the first attempt, even if that write fails, so later writes replace
    // one file instead of leaving a series.
    if (s_manifest_path.empty()) {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[96];
        std::snprintf(name, sizeof name, "%s/manifest-%04u%02u%02u-%02u%02u%02u.tsv", DUMP_DIR,
                      static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                      static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
        s_manifest_path = name;
    }
    // The whole table is rendered each time because the file is replaced, not appended to.
    std::string text = hd_dump_manifest_text();
    if (!platform_file_replace_atomic(s_manifest_path, text.data(), text.size())) {
        // The previous manifest stays as it was; the next write tries again.
        if (!s_dump.manifest_fail_logged) {
            s_dump.manifest_fail_logged = true;
            std::fprintf(stderr, "[hd_dump] could not write %s; the previous manifest is kept\n",
                         s_manifest_path.c_str());
        }
        // Binds keep counting; the next try waits the usual 10 s instead of following every bind.
        s_dump.last_write_ms = now_ms();
        return;
    }
    s_dump.binds_since_write = 0;
    s_dump.last_write_ms = now_ms();
}

void hd_dump_shutdown() {
    // Must come before the memset, which discards the entries it writes.
    hd_dump_write_manifest();
    if (s_dump.dropped != 0)
        std::fprintf(stderr, "[hd_dump] %u variant(s) dropped by the %u-per-shape cap\n", s_dump.dropped,
                     HD_DUMP_PER_GROUP);
    std::memset(&s_dump, 0, sizeof s_dump);
    // The file keeps its name for the process: a renderer started again rewrites the same manifest.
}

// Empty until the first write attempt with at least one entry. The reference follows the live
// string, so the test reset empties it for holders too.
const std::string &hd_dump_manifest_path() {
    return s_manifest_path;
}

uint32_t hd_dump_entry_count() {
    return s_dump.entry_count;
}

// Only the first hd_dump_entry_count() elements are filled. The array never moves, but shutdown
// and the test reset zero it in place.
const HdDumpEntry *hd_dump_entries() {
    return s_dump.entries;
}

// Goes further than shutdown: it writes nothing, forgets the manifest name and makes both
// environment variables be read again. The clock origin is kept.
void hd_dump_reset_for_tests() {
    std::memset(&s_dump, 0, sizeof s_dump);
    s_manifest_path.clear();
    s_dump_on = -1;
    s_ui_level = -1;
}
