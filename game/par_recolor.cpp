/*
 * Rewrites textures in place inside PAR archives, either alone or embedded in a model container.
 * model_buffer_recolor first limits the readable window, then applies the fixed and cached
 * textures, and last recolours by attribute. Archives are told apart by their texture count and
 * the name of their first entry, and each texture is bounds-checked before use. One mutex covers
 * each texture's check and change, and every change is reported through note_change so that the
 * renderer reads it again. The digest set remembers recoloured results so that they are not
 * recoloured twice.
 */
#include "game/par_recolor.h"

#include "game/d00_files.h"
#include "game/game_data.h"
#include "game/hue_shift.h"
#include "game/portrait_cache.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

constexpr uint8_t FMT_DXT1 = 0x86;
constexpr uint8_t FMT_DXT3 = 0x87;
constexpr uint8_t FMT_DXT5 = 0x88;
constexpr uint8_t FMT_DXT5_LINEAR = 0xA8;
constexpr size_t DIGEST_SET_LIMIT = 8192;
// Exclusive end of the guest addresses the hooks follow, matching the 0xEFFFFFFF limit in
// model_buffer_recolor.
constexpr uint64_t WINDOW_END = 0xF0000000ull;

struct RecolorState {
    // Held per texture from its check to the digest insert; also guards the digest set.
    std::mutex lock;
    std::unordered_set<uint64_t> digests;
    // Not owned: the cache must outlive every hook that may still load this pointer. Null until
    // par_set_hook_cache is called.
    std::atomic<const PortraitCache *> hook_cache{nullptr};
};

RecolorState s_par;
std::atomic<int> s_model_trace{-1};

bool model_trace() { return env_switch_present(&s_model_trace, "QUORLIN_MODEL_TRACE"); }

bool magic_ok(const uint8_t *data, uint64_t size) {
    return data != nullptr && size >= 4 && std::memcmp(data, "PAR\x02", 4) == 0;
}

// Changed bytes inside guest memory get new page generations, so the renderer reads them again.
void note_change(const uint8_t *p, uint64_t len) {
    // Archives held in ordinary host buffers below the mapping are left out here, and those beyond
    // its 4 GiB by the next test, so the same functions work on them without touching page
    // generations.
    if (vm_base == nullptr || p < vm_base || len == 0) return;
    uint64_t off = static_cast<uint64_t>(p - vm_base);
    if (off >= 0x100000000ull) return;
    uint64_t end = off + len;
    if (end > 0x100000000ull) end = 0x100000000ull;
    vm_note_host_write(static_cast<uint32_t>(off), static_cast<uint32_t>(end - off));
}

// The names follow the 16-byte header and the offset table, rounded up to 16 bytes: 3 entries give
// 43 & ~15 = 32, and 18 entries give 96.
uint64_t names_start(uint32_t count) { return (4ull * count + 31) & ~15ull; }

const uint8_t *entry_name(const uint8_t *data, uint64_t size, uint32_t count, uint32_t i) {
    uint64_t at = names_start(count) + 32ull * i;
    // Testing at > size first keeps the subtraction from wrapping.
    if (at > size || size - at < 32) return nullptr;
    return data + at;
}

// strncmp over the 32-byte field.
bool name_is(const uint8_t *name32, const std::string &want) {
    // A name of exactly 32 characters fills the field without a terminator and can still match; a
    // longer one cannot.
    if (name32 == nullptr || want.size() > 32) return false;
    for (size_t i = 0; i < 32; i++) {
        uint8_t w = i < want.size() ? static_cast<uint8_t>(want[i]) : 0;
        if (name32[i] != w) return false;
        if (w == 0) return true;
    }
    return true;
}

std::string name_text(const uint8_t *name32) {
    size_t n = 0;
    while (n < 32 && name32[n] != 0) n++;
    return std::string(reinterpret_cast<const char *>(name32), n);
}

struct ParEntry {
    uint8_t *bytes;
    uint64_t size;
    uint8_t format;
};

// Entry i when its header and data lie inside the archive and its data is not empty.
bool par_entry(uint8_t *data, uint64_t size, uint32_t i, ParEntry *out) {
    // The offset table starts at byte 16. Its value e locates the entry's header, whose data
    // offset at +16 is relative to e, with the length at +20 and the format at +24. Sums are made
    // in 64 bits, so large 32-bit fields cannot wrap past the checks.
    uint64_t slot = 16 + 4ull * i;
    if (slot + 4 > size) return false;
    uint64_t e = be32(data + slot);
    if (e + 36 > size) return false;
    uint64_t off = be32(data + e + 16);
    uint64_t len = be32(data + e + 20);
    if (len == 0) return false;
    uint64_t start = e + off;
    if (start > size || size - start < len) return false;
    out->bytes = data + start;
    out->size = len;
    out->format = data[e + 24];
    return true;
}

bool par_entry_format(uint8_t *data, uint64_t size, uint32_t i, uint8_t format, ParEntry *out) {
    return par_entry(data, size, i, out) && out->format == format;
}

bool fixed_digest(const GameDigest &expected, const uint8_t *bytes, uint64_t len) {
    return game_digest_is(expected, fnv1a64(bytes, len));
}

uint32_t par_entry_fixed_recolor(uint8_t *data, uint64_t size, uint32_t count, uint32_t entry,
                                 const GameDigest &expected, uint32_t mode, bool verify) {
    ParEntry e;
    if (entry >= count || !par_entry_format(data, size, entry, FMT_DXT1, &e)) return 0;
    std::lock_guard<std::mutex> hold(s_par.lock);
    // With verify, a texture that has been changed no longer matches its digest, so a second call
    // leaves it alone. Without verify, every call shifts the colours again.
    if (verify && !fixed_digest(expected, e.bytes, e.size)) return 0;
    dxt1_blocks_hue_shift(e.bytes, e.size, mode);
    note_change(e.bytes, e.size);
    return 1;
}

// Copies one texture over a destination that (with verify) is still the stock placeholder, then
// recolours the copy; from > 5 means no recolour, mode >= 0 a fixed hue shift instead.
uint32_t copy_texture(const ParEntry &dst, const uint8_t *src, uint64_t len, uint32_t kind, bool verify,
                      uint8_t from, uint8_t to, int mode) {
    // The copy happens in place and the archive's layout cannot move, so only a texture of exactly
    // the same length fits.
    if (dst.size != len) return 0;
    // The mutex is not recursive: a caller must not already hold it.
    std::lock_guard<std::mutex> hold(s_par.lock);
    if (verify && !is_stock_portrait_texture(dst.bytes, dst.size, kind)) return 0;
    // The source may lie in the same archive as the destination, so memmove is used, which allows
    // overlap.
    std::memmove(dst.bytes, src, len);
    if (mode >= 0) {
        if (len >= 16) colour_pairs_hue_shift(dst.bytes, len, static_cast<uint32_t>(mode));
    } else if (from <= 5 && from != to && len >= 16) {
        colour_pairs_recolor_attribute(dst.bytes, len, from, to);
    }
    note_change(dst.bytes, len);
    return 1;
}

uint32_t apply_three(uint8_t *data, uint64_t size, const PortraitCache *cache, bool verify) {
    if (cache == nullptr) return 0;
    const uint8_t *first = entry_name(data, size, 3, 0);
    const PortraitTextureSet *set = nullptr;
    uint8_t from = ATTRIBUTE_NONE, to = ATTRIBUTE_NONE;
    // These three names must be tested before the general parse, which would also accept them, the
    // first as slot 56 with attribute WA. The fixed sets are copied without recolouring, because
    // from stays ATTRIBUTE_NONE.
    if (name_is(first, "quor1_56_WA.gtf")) {
        set = &cache->fixed[0];
    } else if (name_is(first, "quor1_56_DA.gtf")) {
        set = &cache->fixed[1];
    } else if (name_is(first, "quor1_50_WI.gtf")) {
        set = &cache->fixed[2];
    } else {
        uint32_t slot = 0;
        uint8_t attr = ATTRIBUTE_NONE;
        // The parser yields slots 0 to 99, so the range is checked before the slot indexes the
        // cache.
        if (!portrait_name_parse(first, &slot, &attr) || slot >= PORTRAIT_SLOTS) return 0;
        if (!cache->slot[slot].valid || cache->slot_attribute[slot] > 5) return 0;
        set = &cache->slot[slot];
        from = cache->slot_attribute[slot];
        to = attr;
    }
    if (!set->valid) return 0;
    uint32_t count = 0;
    for (uint32_t k = 0; k < 3; k++) {
        ParEntry e;
        // Entry k holds portrait kind k. An entry that does not fit is passed over and the others
        // are still filled, so the result can be 1 or 2.
        if (!par_entry_format(data, size, k, FMT_DXT5_LINEAR, &e)) continue;
        const std::vector<uint8_t> &t = portrait_texture(*set, k);
        count += copy_texture(e, t.data(), t.size(), k, verify, from, to, -1);
    }
    return count;
}

// Stock of every kind and no placeholder: a group the archive can serve as the source.
bool own_group_usable(uint8_t *data, uint64_t size, uint32_t g) {
    for (uint32_t j = 0; j < 3; j++) {
        ParEntry e;
        // An archive of 18 stores six attributes for each of three kinds, so attribute 4 of kind 2
        // is entry 4 + 12 = 16.
        if (!par_entry_format(data, size, g + 6 * j, FMT_DXT5_LINEAR, &e)) return false;
        // A match means the stock placeholder that copy_texture overwrites, so this group has no
        // picture of its own to offer.
        if (is_stock_portrait_texture(e.bytes, e.size, j)) return false;
    }
    return true;
}

// Makes the fixed hue-shifted copies first, then picks one source group, from the cache or from
// the archive itself, and fills the other attributes with recoloured copies of it.
uint32_t apply_eighteen(uint8_t *data, uint64_t size, const PortraitCache *cache, bool verify) {
    const uint8_t *first = entry_name(data, size, 18, 0);
    uint32_t count = 0;
    if (name_is(first, "quor1_56_FI.gtf")) {
        count += pack18_copy_group(data, size, ATTRIBUTE_WI, ATTRIBUTE_WA, 0, verify);
        count += pack18_copy_group(data, size, ATTRIBUTE_WI, ATTRIBUTE_DA, 1, verify);
    } else if (name_is(first, "quor1_50_FI.gtf")) {
        count += pack18_copy_group(data, size, ATTRIBUTE_WA, ATTRIBUTE_WI, 2, verify);
    }
    // Without verify, a successful fixed copy ends the work. With verify the fill goes on, because
    // there each destination must still be a stock placeholder.
    if (!verify && count != 0) return count;
    uint32_t s = 0;
    uint8_t parsed = ATTRIBUTE_NONE;
    if (!portrait_name_parse(first, &s, &parsed)) return count;
    const PortraitTextureSet *set = nullptr;
    uint32_t g = 0;
    // Only slots 67 to 95 take their source from the cache; the others, and a missing or invalid
    // set, fall back to the first usable group in the archive.
    if (cache != nullptr && s >= 67 && s <= 95 && cache->slot[s].valid && cache->slot_attribute[s] <= 5) {
        set = &cache->slot[s];
        g = cache->slot_attribute[s];
    } else {
        for (g = 0; g < 6 && !own_group_usable(data, size, g); g++) {
        }
        if (g == 6) return count;
    }
    for (uint32_t i = 0; i < 6; i++) {
        // The archive's own source group is never a destination, so it stays unchanged while the
        // others are made from it. A cached source may fill its own attribute too, as a plain
        // copy.
        if (set == nullptr && i == g) continue;
        // These groups belong to the fixed copies above, so the general recolour stays away from
        // them even when a fixed copy was not made. For slot 50 a break is enough, since 5 is the
        // last attribute.
        if (s == 56 && (i == 1 || i == 4)) continue;
        if (s == 50 && i == 5) break;
        for (uint32_t j = 0; j < 3; j++) {
            ParEntry dst;
            if (!par_entry_format(data, size, i + 6 * j, FMT_DXT5_LINEAR, &dst)) continue;
            if (verify && dst.size != PORTRAIT_KIND_SIZE[j]) continue;
            const uint8_t *src = nullptr;
            uint64_t len = 0;
            if (set != nullptr) {
                const std::vector<uint8_t> &t = portrait_texture(*set, j);
                src = t.data();
                len = t.size();
            } else {
                ParEntry own;
                if (!par_entry_format(data, size, g + 6 * j, FMT_DXT5_LINEAR, &own)) continue;
                src = own.bytes;
                len = own.size;
            }
            count += copy_texture(dst, src, len, j, verify, static_cast<uint8_t>(g), static_cast<uint8_t>(i), -1);
        }
    }
    return count;
}

std::string species_name(const GameSpeciesName &n, const char *number) {
    // An absent species gives an empty string, which callers test before they build a file name
    // from it.
    return n.present ? std::string(number) + "_" + n.name : std::string();
}

bool lower_has(const std::string &lower, const char *part) { return lower.find(part) != std::string::npos; }

bool ends_with(const std::string &s, const char *end) {
    size_t n = std::strlen(end);
    return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// With the species name known, just its two exact file names qualify; otherwise any name starting
// with "06_" and having one of the two endings does. recolor_entry then takes the source as WA,
// whatever the code letters say.
bool species06_rule(const std::string &name) {
    const GameSpeciesName &n = game_data().species06;
    if (n.present) {
        std::string base = "06_" + n.name;
        return name == base + "_P_EA.gtf" || name == base + "_P_DA.gtf";
    }
    return name.compare(0, 3, "06_") == 0 && (ends_with(name, "_P_EA.gtf") || ends_with(name, "_P_DA.gtf"));
}

// The position of the two code letters before the last '.', or npos when there are none.
size_t code_position(const std::string &name) {
    // For "08_U_WA.gtf" the dot is at 7, the underscore at 4 and the result is 5. Without a dot
    // the end of the name serves instead, and the p < 3 test keeps p - 3 from wrapping.
    size_t p = name.rfind('.');
    if (p == std::string::npos) p = name.size();
    if (p < 3 || name[p - 3] != '_') return std::string::npos;
    return p - 2;
}

// Works out the source attribute from the name, skips what needs no change, then renames the entry
// and recolours its texture. The caller must have checked that the whole name table lies inside
// the archive, as nothing here does.
uint32_t recolor_entry(uint8_t *data, uint64_t size, uint32_t count, uint32_t i, uint8_t target, bool trace) {
    uint8_t *name32 = data + names_start(count) + 32ull * i;
    // Held from reading the name to storing the digest, so two threads working on the same archive
    // cannot both recolour one texture.
    std::lock_guard<std::mutex> hold(s_par.lock);
    if (name32[0] == 0) return 0;
    std::string name = name_text(name32);
    std::string lower = name;
    for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Matched on the lower-cased copy, so these names are skipped in any case; the later rules use
    // the name as stored.
    if (lower.compare(0, 4, "ramp") == 0 || lower_has(lower, "_n_") || lower_has(lower, "_n.")) return 0;

    size_t code = code_position(name);
    uint8_t from = code != std::string::npos ? attribute_from_code(name[code], name[code + 1]) : ATTRIBUTE_NONE;
    if (species06_rule(name)) from = ATTRIBUTE_WA;
    if ((name.compare(0, 3, "08_") == 0 || name.compare(0, 3, "82_") == 0) && from == ATTRIBUTE_WA &&
        (name.find("_U_") != std::string::npos || name.find("_u_") != std::string::npos)) {
        from = ATTRIBUTE_FI;
        // from has just become FI, so the equality test below would no longer stop a texture
        // already named WA when WA is the target.
        if (target == ATTRIBUTE_WA) return 0;
    }
    if (from > 5 || from == target) return 0;
    ParEntry e;
    // FMT_DXT5_LINEAR is not accepted, which keeps the portrait textures filled by copy_texture
    // out of this recolour.
    if (!par_entry(data, size, i, &e) || (e.format != FMT_DXT1 && e.format != FMT_DXT3 && e.format != FMT_DXT5)) return 0;

    uint64_t pre = fnv1a64(e.bytes, e.size);
    // Bytes equal to an earlier result are left alone, even when the target is now a different
    // attribute, for as long as that digest stays in the set.
    bool found = s_par.digests.count(pre) != 0;
    if (trace)
        std::fprintf(stderr, "[modeltrace] tex par=%p target=%u name=%.31s src=%u pre=%016llX skip=%d\n",
                     static_cast<void *>(data), target, name.c_str(), from, static_cast<unsigned long long>(pre),
                     found ? 1 : 0);
    if (found) return 0;
    if (code != std::string::npos) {
        if (trace)
            std::fprintf(stderr, "[modeltrace] rename par=%p src=%u target=%u name=%.31s\n", static_cast<void *>(data),
                         from, target, name.c_str());
        const char *t = attribute_code(target);
        // Overwrites the two code letters inside the archive without changing the name's length.
        // On a later call the name usually equals the target already, and the entry is skipped
        // before its bytes are hashed.
        name32[code] = static_cast<uint8_t>(t[0]);
        name32[code + 1] = static_cast<uint8_t>(t[1]);
        note_change(name32 + code, 2);
    }
    if (e.format == FMT_DXT1) {
        dxt1_blocks_recolor_attribute(e.bytes, e.size, from, target);
    } else if (e.size >= 16) {
        colour_pairs_recolor_attribute(e.bytes, e.size, from, target);
    }
    note_change(e.bytes, e.size);
    uint64_t post = fnv1a64(e.bytes, e.size);
    // Bounds the set to 8193 digests. Emptying it forgets all earlier results, after which only
    // the rewritten names hold back a second recolour.
    if (s_par.digests.size() > DIGEST_SET_LIMIT) s_par.digests.clear();
    s_par.digests.insert(post);
    return 1;
}

// An embedded archive of a model container: its bytes when they lie inside the container.
bool embedded_archive(uint8_t *data, uint32_t address, uint64_t size, uint32_t field, uint8_t **out, uint64_t *len) {
    uint32_t header = be32(data);
    uint64_t off = be32(data + field);
    uint64_t n = be32(data + field + 4);
    if (off == 0 || n < 256) return false;
    // With the top bit set, the stored offsets are guest addresses: at container address
    // 0x20000000, a stored 0x20000100 becomes 0x100. Anything below the container is refused
    // before the subtraction could wrap.
    if (header & 0x80000000u) {
        if (off < address) return false;
        off -= address;
    }
    if (off < 100 || off >= size || n > size - off) return false;
    *out = data + off;
    *len = n;
    return true;
}

bool container_ok(const uint8_t *data, uint64_t size) {
    // The top bit is masked off because embedded_archive reads it as a flag. The 128-byte minimum
    // covers both offset and length pairs, the second of which ends at byte 0x4C.
    return data != nullptr && size >= 128 && (be32(data) & 0x7FFFFFFFu) == 0x18;
}

// The sum of fn over the container's usable embedded archives, first then second.
template <typename F>
uint32_t for_each_embedded(uint8_t *data, uint32_t address, uint64_t size, F &&fn) {
    uint32_t count = 0;
    for (uint32_t field : {0x14u, 0x44u}) {
        uint8_t *par = nullptr;
        uint64_t len = 0;
        if (embedded_archive(data, address, size, field, &par, &len)) count += fn(par, len);
    }
    return count;
}

}  // namespace

uint64_t recolor_working_size(uint32_t a, uint32_t size) {
    // A size outside 128 to 0x800000 is not believed and becomes 8 MiB, which the limits below
    // then cut down: an archive starting 0x1000 bytes under the stack arena gets 0x1000 bytes.
    uint64_t n = size >= 128 && size <= 0x800000 ? size : 0x800000;
    // The stack arena's guard pages fault the host, and no archive lives on a stack: the window
    // stays out of it, and inside the guest memory the build gives (vm_size_limit when set).
    if (a >= PPU_STACK_ARENA_START && a < PPU_STACK_ARENA_END) return 0;
    uint64_t end = a < PPU_STACK_ARENA_START ? PPU_STACK_ARENA_START : WINDOW_END;
    if (vm_size_limit != 0) end = std::min<uint64_t>(end, vm_size_limit);
    // Also keeps end - a from wrapping. On a result of 0, model_buffer_recolor finds neither an
    // archive nor a container and changes nothing.
    if (a >= end) return 0;
    return std::min(n, end - a);
}

// Reads only the first 11 characters, so "quor1_67_DA.gtf" gives slot 67 and attribute 4 whatever
// its extension. With an unknown code the outputs are written although the result is false.
bool portrait_name_parse(const uint8_t *name32, uint32_t *slot, uint8_t *attribute) {
    if (name32 == nullptr || std::memcmp(name32, "quor1_", 6) != 0) return false;
    uint8_t d1 = name32[6], d2 = name32[7];
    if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9' || name32[8] != '_') return false;
    *slot = (d1 - '0') * 10u + (d2 - '0');
    *attribute = attribute_from_code(static_cast<char>(name32[9]), static_cast<char>(name32[10]));
    return *attribute <= 5;
}

// Copies one attribute's three textures over another's and shifts their hue: from 5 to 1 means
// entries 5, 11 and 17 onto 1, 7 and 13. Kinds are handled separately, so the count can be below
// 3.
uint32_t pack18_copy_group(uint8_t *data, uint64_t size, uint32_t from, uint32_t to, uint32_t mode, bool verify) {
    uint32_t count = 0;
    for (uint32_t j = 0; j < 3; j++) {
        ParEntry src, dst;
        if (!par_entry_format(data, size, from + 6 * j, FMT_DXT5_LINEAR, &src)) continue;
        if (!par_entry_format(data, size, to + 6 * j, FMT_DXT5_LINEAR, &dst)) continue;
        if (src.size != dst.size) continue;
        if (verify && dst.size != PORTRAIT_KIND_SIZE[j]) continue;
        count += copy_texture(dst, src.bytes, src.size, j, verify, ATTRIBUTE_NONE, ATTRIBUTE_NONE, static_cast<int>(mode));
    }
    return count;
}

// The texture count at byte 8 selects the handling. A null cache is accepted: counts 2 and 5 do
// not use it, 3 then does nothing, and 18 looks for a source in the archive.
uint32_t par_apply_cached_textures(uint8_t *data, uint64_t size, const PortraitCache *cache, bool verify) {
    if (size < 256 || !magic_ok(data, size)) return 0;
    uint32_t n = be32(data + 8);
    if (n == 2 || n == 5) return par_apply_fixed_recolors(data, size, verify);
    if (n == 3) return apply_three(data, size, cache, verify);
    if (n == 18) return apply_eighteen(data, size, cache, verify);
    return 0;
}

uint32_t par_apply_fixed_recolors(uint8_t *data, uint64_t size, bool verify) {
    if (size < 256 || !magic_ok(data, size)) return 0;
    uint32_t n = be32(data + 8);
    if (n != 2 && n != 5) return 0;
    const GameData &g = game_data();
    const uint8_t *first = entry_name(data, size, n, 0);
    std::string s50 = species_name(g.species50, "50");
    std::string s56 = species_name(g.species56, "56");
    if (n == 2) {
        if (!s50.empty() && name_is(first, s50 + "_P_A_WI.gtf")) return par_entry_fixed_recolor(data, size, n, 0, g.fixed_a, 2, verify);
        if (!s56.empty() && name_is(first, s56 + "_P_A_WA.gtf")) return par_entry_fixed_recolor(data, size, n, 0, g.fixed_b, 3, verify);
        // Both names expect the same digest, fixed_b: the starting texture is the same, and the
        // name alone chooses mode 3 or 4.
        if (!s56.empty() && name_is(first, s56 + "_P_A_DA.gtf")) return par_entry_fixed_recolor(data, size, n, 0, g.fixed_b, 4, verify);
        return 0;
    }
    const GameDigest *digests = nullptr;
    uint32_t mode = 0;
    if (!s56.empty() && name_is(first, s56 + "_U_A_03_WA.gtf")) {
        digests = g.fixed_c;
        mode = 0;
    } else if (!s56.empty() && name_is(first, s56 + "_U_A_03_DA.gtf")) {
        digests = g.fixed_d;
        mode = 4;
    } else {
        return 0;
    }
    // digests[k] belongs to entry ENTRIES[k], so the two orders must stay in step; entry 1 is left
    // unchanged.
    constexpr uint32_t ENTRIES[4] = {0, 2, 3, 4};
    uint32_t count = 0;
    for (int k = 0; k < 4; k++) count += par_entry_fixed_recolor(data, size, n, ENTRIES[k], digests[k], mode, verify);
    return count;
}

uint32_t par_recolor_to_attribute(uint8_t *data, uint64_t size, uint8_t target) {
    if (data == nullptr || size < 256 || target > 5 || !magic_ok(data, size)) return 0;
    uint32_t n = be32(data + 8);
    // recolor_entry relies on this check of the full name table. With 16 entries the names start
    // at 80 and end at 592, so a smaller archive is refused.
    if (n < 1 || n > 16 || names_start(n) + 32ull * n > size) return 0;
    bool trace = model_trace();
    if (trace)
        std::fprintf(stderr, "[modeltrace] par_begin par=%p target=%u count=%u\n", static_cast<void *>(data), target, n);
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++) count += recolor_entry(data, size, n, i, target, trace);
    if (trace)
        std::fprintf(stderr, "[modeltrace] par_done par=%p target=%u patched=%zu\n", static_cast<void *>(data), target,
                     static_cast<size_t>(count));
    return count;
}

// address matters only for containers that store guest addresses instead of offsets.
uint32_t model_container_apply_fixes(uint8_t *data, uint32_t address, uint64_t size, bool verify) {
    if (!container_ok(data, size)) return 0;
    return for_each_embedded(data, address, size,
                             [verify](uint8_t *par, uint64_t len) { return par_apply_fixed_recolors(par, len, verify); });
}

uint32_t model_container_recolor(uint8_t *data, uint32_t address, uint64_t size, uint8_t target) {
    if (!container_ok(data, size) || target > 5) return 0;
    return for_each_embedded(data, address, size,
                             [target](uint8_t *par, uint64_t len) { return par_recolor_to_attribute(par, len, target); });
}

void model_buffer_recolor(uint32_t a, uint32_t size, uint8_t target) {
    if (vm_base == nullptr || a < 0x10000u || a > 0xEFFFFFFFu) return;
    uint64_t n = recolor_working_size(a, size);
    uint8_t *buf = vm_base + a;
    const PortraitCache *cache = par_hook_cache();
    if (magic_ok(buf, n)) {
        // The fixed and cached textures must come first: they recognise entries by name and
        // original bytes, and the attribute recolour changes both. A target above 5 asks for this
        // first step alone.
        par_apply_cached_textures(buf, n, cache, true);
        if (target <= 5) par_recolor_to_attribute(buf, n, target);
    } else {
        model_container_apply_fixes(buf, a, n, true);
        if (target <= 5) model_container_recolor(buf, a, n, target);
    }
}

// The release store pairs with the acquire load in par_hook_cache, so a thread that sees the
// pointer also sees the cache contents written before it was set.
void par_set_hook_cache(const PortraitCache *cache) { s_par.hook_cache.store(cache, std::memory_order_release); }

const PortraitCache *par_hook_cache() { return s_par.hook_cache.load(std::memory_order_acquire); }

void par_recolored_digests_clear() {
    std::lock_guard<std::mutex> hold(s_par.lock);
    // From here on, a texture recoloured earlier is judged by its name alone.
    s_par.digests.clear();
}
