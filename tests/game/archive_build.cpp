/*
 * Builds PAR and PAA archives in memory as byte vectors, with header integers stored big-endian.
 * Both builders size the fixed tables first, then append variable data and write its offset back
 * into the tables. The PAR readers follow those same offsets, so they expect an archive laid out
 * by build_par and an index below its count.
 */
#include "tests/game/archive_build.h"

#include <algorithm>
#include <cstring>

namespace {

// Overwrites in place, so the vector must already hold at + 4 bytes.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x >> 24);
    v[at + 1] = static_cast<uint8_t>(x >> 16);
    v[at + 2] = static_cast<uint8_t>(x >> 8);
    v[at + 3] = static_cast<uint8_t>(x);
}

uint32_t get32(const std::vector<uint8_t> &v, size_t at) {
    return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
           static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}

}  // namespace

std::vector<uint8_t> build_par(const std::vector<ParTexture> &textures) {
    uint32_t n = static_cast<uint32_t>(textures.size());
    // The offset table starts at 16 and its end is rounded up to 16: three entries end at 28, so
    // names start at 32 and the first header at 128.
    size_t names = (4ull * n + 31) & ~15ull;
    size_t at = names + 32ull * n;
    std::vector<uint8_t> par(at, 0);
    std::memcpy(par.data(), "PAR\x02", 4);
    put32(par, 8, n);
    for (uint32_t i = 0; i < n; i++) {
        const ParTexture &t = textures[i];
        // A 32-byte name fills its slot with no terminator; longer ones are cut.
        std::memcpy(par.data() + names + 32 * i, t.name.data(), std::min<size_t>(t.name.size(), 32));
        at = (par.size() + 15) & ~15ull;
        par.resize(at + 48, 0);
        put32(par, 16 + 4 * i, static_cast<uint32_t>(at));
        // Relative to the entry's header, not to the archive; par_texels adds both.
        put32(par, at + 16, 48);
        put32(par, at + 20, static_cast<uint32_t>(t.texels.size()));
        par[at + 24] = t.format;
        par.insert(par.end(), t.texels.begin(), t.texels.end());
    }
    if (par.size() < 256) par.resize(256, 0);
    return par;
}

// The pointer is valid only until the vector reallocates.
uint8_t *par_texels(std::vector<uint8_t> &par, uint32_t i) {
    uint32_t e = get32(par, 16 + 4 * i);
    return par.data() + e + get32(par, e + 16);
}

uint32_t par_texel_size(const std::vector<uint8_t> &par, uint32_t i) { return get32(par, get32(par, 16 + 4 * i) + 20); }

std::string par_name(const std::vector<uint8_t> &par, uint32_t i) {
    uint32_t n = get32(par, 8);
    size_t names = (4ull * n + 31) & ~15ull;
    const char *p = reinterpret_cast<const char *>(par.data() + names + 32 * i);
    // The bound matters for a full 32-byte name, which has no zero byte.
    return std::string(p, strnlen(p, 32));
}

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

std::vector<uint8_t> build_portrait_par(const std::string &first_name, uint32_t seed) {
    return build_par({{first_name, 0xA8, pattern_bytes(18496, seed)},
                      {"tex1", 0xA8, pattern_bytes(68400, seed + 1)},
                      {"tex2", 0xA8, pattern_bytes(24480, seed + 2)}});
}

PaaImage build_paa(const std::vector<PaaEntry> &entries) {
    PaaImage img;
    uint32_t n = static_cast<uint32_t>(entries.size());
    size_t names = 32 + 20ull * n;
    img.bin.assign(names, 0);
    std::memcpy(img.bin.data(), "PAA\0", 4);
    put32(img.bin, 8, n);
    put32(img.bin, 12, 32);
    img.arc.assign(16, 0);
    for (uint32_t i = 0; i < n; i++) {
        const PaaEntry &e = entries[i];
        // Taken before the name is appended, so it is the name's own offset.
        put32(img.bin, 32 + 16 * i, static_cast<uint32_t>(img.bin.size()));
        put32(img.bin, 32 + 16 * i + 4, static_cast<uint32_t>(e.bytes.size()));
        img.bin.insert(img.bin.end(), e.name.begin(), e.name.end());
        img.bin.push_back(0);
        uint64_t off = img.arc.size();
        img.offsets.push_back(off);
        // The offset column follows the 16-byte rows: with two entries it starts at 64 and the
        // names at 72.
        put32(img.bin, 32 + 16ull * n + 4 * i, static_cast<uint32_t>(off));
        img.arc.insert(img.arc.end(), e.bytes.begin(), e.bytes.end());
        // The row keeps the unpadded size: 5 bytes at 16 end at 21, and the next entry starts at
        // 32.
        img.arc.resize((img.arc.size() + 15) & ~15ull, 0);
    }
    return img;
}

