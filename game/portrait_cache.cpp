/*
 * Builds an in-memory set of portrait textures from a packed archive described by a separate index
 * file. The load reads the whole index, takes two named entries for the fixed sets, then walks the
 * rows again to fill the numbered slots, and last copies some slots onto others. Entry positions
 * are not stored in the rows but add up along the walk, so index and archive must belong together.
 * The shared accessor runs the load under a lock and hands out a pointer that outlives later
 * loads.
 */
#include "game/portrait_cache.h"

#include "game/hue_shift.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr uint64_t INDEX_MIN = 33;
constexpr uint64_t INDEX_LIMIT = 0x4000000;  // 64 MiB
constexpr uint32_t ROW_MIN = 256;
constexpr uint32_t ROW_MAX = 0x80000;

constexpr const char *BIN_CANDIDATES[3] = {"PS3_GAME/USRDIR/D00.BIN", "USRDIR/D00.BIN", "D00.BIN"};
constexpr const char *ARC_CANDIDATES[3] = {"PS3_GAME/USRDIR/D00.ARC", "USRDIR/D00.ARC", "D00.ARC"};

// Destination <- source slot pairs of species that have no portrait of their own.
constexpr uint8_t COPY_TABLE[16][2] = {{67, 0},  {68, 0},  {69, 0},  {70, 0},  {71, 4},  {72, 6},
                                       {73, 9},  {74, 11}, {75, 13}, {76, 1},  {77, 5},  {78, 10},
                                       {79, 12}, {80, 14}, {81, 7},  {82, 8}};

// Rounds up to a multiple of 16: 17 gives 32, while 16 stays 16.
uint64_t round16(uint64_t v) { return (v + 15) & ~15ull; }

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// The index's row table when it has the magic and its rows lie inside it.
bool index_rows(const std::vector<uint8_t> &index, uint64_t *table, uint64_t *count) {
    // The 32-byte minimum lets the two header words at 8 and 12 be read without a further check.
    if (index.size() < 32 || std::memcmp(index.data(), "PAA\0", 4) != 0) return false;
    uint64_t n = be32_at(index, 8), r = be32_at(index, 12);
    // r is checked first so that the subtraction cannot wrap. With a 100-byte index and r = 32, 68
    // bytes remain: four rows (64 bytes) pass, five (80) fail.
    if (r > index.size() || n * 16 > index.size() - r) return false;
    *table = r;
    *count = n;
    return true;
}

// The zero-terminated name at off, when it ends inside the index.
bool index_name(const std::vector<uint8_t> &index, uint64_t off, const char **name, size_t *len) {
    if (off >= index.size()) return false;
    const void *end = std::memchr(index.data() + off, 0, index.size() - off);
    if (end == nullptr) return false;
    *name = reinterpret_cast<const char *>(index.data() + off);
    *len = static_cast<size_t>(static_cast<const uint8_t *>(end) - (index.data() + off));
    return true;
}

// Calls f(name or null, name length, entry size, entry offset) for every row in order, the offset
// following from the sizes of the rows before it; stops when f returns true. False when the index
// has no row table.
template <typename F>
bool index_walk(const std::vector<uint8_t> &index, F &&f) {
    uint64_t table = 0, count = 0;
    if (!index_rows(index, &table, &count)) return false;
    uint64_t d = 16;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t row = table + 16 * i;
        uint32_t n = be32_at(index, row), s = be32_at(index, row + 4);
        const char *name = nullptr;
        size_t len = 0;
        // A row with an unreadable name is still passed on, as null, because its size must count
        // towards the offsets of the rows after it.
        if (!index_name(index, n, &name, &len)) name = nullptr;
        if (f(name, len, s, d)) return true;
        // A 100-byte entry at 16 ends at 116, so the next one starts at 128.
        d = round16(d + s);
    }
    return true;
}

// One stock texture among the three is enough to make the loader refuse the set.
bool set_has_stock(const PortraitTextureSet &s) {
    for (uint32_t k = 0; k < 3; k++) {
        const std::vector<uint8_t> &t = portrait_texture(s, k);
        if (is_stock_portrait_texture(t.data(), t.size(), k)) return true;
    }
    return false;
}

struct SharedCaches {
    std::mutex lock;
    std::vector<std::unique_ptr<PortraitCache>> caches;
    std::string root;
    bool ready = false;
};

SharedCaches s_shared;

}  // namespace

void portrait_cache_reset(PortraitCache *cache) {
    for (PortraitTextureSet &s : cache->fixed) s = PortraitTextureSet{};
    for (PortraitTextureSet &s : cache->slot) s = PortraitTextureSet{};
    // Accepted attributes are 0..5, so 0xFF marks a slot without a portrait.
    std::memset(cache->slot_attribute, 0xFF, sizeof cache->slot_attribute);
    cache->loaded_count = 0;
}

// Each texture header's data offset counts from that header, not from the start of the archive. A
// failure at the second or third texture leaves the earlier ones already copied into set, so
// callers must go by the result or by valid, which is set only at the end.
bool portrait_set_decode(const uint8_t *data, size_t size, PortraitTextureSet *set) {
    if (data == nullptr || size < 256 || std::memcmp(data, "PAR\x02", 4) != 0 || be32(data + 8) != 3) return false;
    for (uint32_t k = 0; k < 3; k++) {
        uint64_t e = be32(data + 16 + 4 * k);
        if (e + 36 > size) return false;
        if (data[e + 24] != 0xA8) return false;
        uint64_t len = be32(data + e + 20);
        if (len == 0) return false;
        uint64_t start = e + be32(data + e + 16);
        // Comparing against the bytes left after start avoids adding two values taken from the
        // file.
        if (start > size || size - start < len) return false;
        if (len != PORTRAIT_KIND_SIZE[k]) return false;
        std::vector<uint8_t> &t = k == 0 ? set->t0 : k == 1 ? set->t1 : set->t2;
        t.assign(data + start, data + start + len);
    }
    set->valid = 1;
    return true;
}

void portrait_set_shift(PortraitTextureSet *set, uint32_t mode) {
    if (set->valid != 1) return;
    colour_pairs_hue_shift(set->t0.data(), set->t0.size(), mode);
    colour_pairs_hue_shift(set->t1.data(), set->t1.size(), mode);
    colour_pairs_hue_shift(set->t2.data(), set->t2.size(), mode);
}

bool d00_read_named_entry(const std::vector<uint8_t> &index, D00File *arc, const char *name, std::vector<uint8_t> *out) {
    size_t want = std::strlen(name);
    bool found = false;
    // The first row with the name ends the walk, even when its bytes cannot be read; a later
    // duplicate is not tried.
    index_walk(index, [&](const char *row_name, size_t len, uint32_t s, uint64_t d) {
        if (row_name == nullptr || len != want || std::memcmp(row_name, name, len) != 0) return false;
        // A damaged row must not size the buffer beyond what the archive holds.
        if (arc == nullptr || d > arc->size || s > arc->size - d) return true;
        out->assign(s, 0);
        // An empty entry counts as found, with out empty and no read made.
        found = s == 0 || arc->read_at(d, out->data(), s);
        return true;
    });
    return found;
}

bool portrait_cache_load(const char *root, PortraitCache *cache) {
    portrait_cache_reset(cache);
    if (root == nullptr || root[0] == '\0') return false;
    std::string base(root);
    std::string bin_path, arc_path;
    for (int i = 0; i < 3; i++) {
        std::string p = d00_resolve(base, BIN_CANDIDATES[i]);
        if (d00_is_regular_file(p)) {
            bin_path = p;
            // The archive comes from the same candidate position as the index, so the two are not
            // mixed between folder layouts. If it does not open, the load fails without trying the
            // next pair.
            arc_path = d00_resolve(base, ARC_CANDIDATES[i]);
            break;
        }
    }
    if (bin_path.empty()) return false;
    std::vector<uint8_t> index;
    {
        D00File bin(bin_path);
        if (!bin.open() || bin.size < INDEX_MIN || bin.size >= INDEX_LIMIT) return false;
        index.resize(bin.size);
        if (!bin.read_at(0, index.data(), index.size())) return false;
    }
    D00File arc(arc_path);
    if (!arc.open()) return false;

    std::vector<uint8_t> wi56, wa50;
    bool have56 = d00_read_named_entry(index, &arc, "texture/quorlin/56_WI.bin", &wi56);
    bool have50 = d00_read_named_entry(index, &arc, "texture/quorlin/50_WA.bin", &wa50);
    if (have56 && portrait_set_decode(wi56.data(), wi56.size(), &cache->fixed[0])) {
        // The copy has to be taken before the shifts, which rewrite the textures in place; both
        // sets start from the same unshifted pixels.
        cache->fixed[1] = cache->fixed[0];
        portrait_set_shift(&cache->fixed[0], 0);
        portrait_set_shift(&cache->fixed[1], 1);
    }
    if (have50 && portrait_set_decode(wa50.data(), wa50.size(), &cache->fixed[2])) portrait_set_shift(&cache->fixed[2], 2);

    std::vector<uint8_t> entry;
    // This callback returns false on every path, so the walk reaches all rows and a bad one is
    // merely skipped. The first row that decodes claims its slot; a failed row leaves it free for
    // a later one.
    index_walk(index, [&](const char *name, size_t len, uint32_t s, uint64_t at) {
        // 25 is the 16-character folder, two digits, an underscore, a two-character code and
        // ".bin"; this check also keeps the fixed positions read below inside the name.
        if (name == nullptr || len != 25 || std::memcmp(name, "texture/quorlin/", 16) != 0) return false;
        const uint8_t *u = reinterpret_cast<const uint8_t *>(name);
        if (!is_digit(u[16]) || !is_digit(u[17]) || name[18] != '_' || std::memcmp(name + 21, ".bin", 4) != 0) return false;
        // "56_WI" gives slot 5 * 10 + 6 = 56; numbers 96 to 99 are refused by the range check.
        uint32_t slot = (u[16] - '0') * 10u + (u[17] - '0');
        uint8_t attr = attribute_from_code(name[19], name[20]);
        if (slot >= PORTRAIT_SLOTS || attr > 5 || s < ROW_MIN || s > ROW_MAX || cache->slot[slot].valid) return false;
        entry.resize(s);
        if (!arc.read_at(at, entry.data(), s)) return false;
        // Decoding into a local set keeps a half-filled result out of the cache.
        PortraitTextureSet set;
        if (!portrait_set_decode(entry.data(), entry.size(), &set) || set_has_stock(set)) return false;
        cache->slot[slot] = std::move(set);
        cache->slot_attribute[slot] = attr;
        cache->loaded_count++;
        return false;
    });

    for (const auto &pair : COPY_TABLE) {
        const PortraitTextureSet &src = cache->slot[pair[1]];
        if (!src.valid) continue;
        // A destination that was already filled is overwritten but not counted twice. No source
        // slot is also a destination, so the order of the pairs does not matter.
        if (!cache->slot[pair[0]].valid) cache->loaded_count++;
        cache->slot[pair[0]] = src;
        cache->slot_attribute[pair[0]] = cache->slot_attribute[pair[1]];
    }
    // The result covers the fixed sets only; slots may be filled even when it is false.
    return cache->fixed[0].valid == 1 && cache->fixed[1].valid != 0 && cache->fixed[2].valid != 0;
}

const PortraitCache *portrait_cache_shared(const char *root, bool *ready) {
    std::lock_guard<std::mutex> hold(s_shared.lock);
    std::string r = root != nullptr ? root : "";
    // Only the latest root is compared, so going from A to B and back to A loads three times. A
    // failed load is kept as well and is not retried for the same root.
    if (s_shared.caches.empty() || s_shared.root != r) {
        auto cache = std::make_unique<PortraitCache>();
        s_shared.ready = portrait_cache_load(r.c_str(), cache.get());
        s_shared.root = r;
        // Older caches stay in the list because callers may still hold their pointers; growing the
        // vector moves the owning pointers, not the caches.
        s_shared.caches.push_back(std::move(cache));
    }
    if (ready != nullptr) *ready = s_shared.ready;
    // The pointer is non-null even after a failed load, so callers need ready to tell the
    // difference.
    return s_shared.caches.back().get();
}
