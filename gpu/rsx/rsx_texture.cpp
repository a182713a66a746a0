// Texture layout and conversion. Sizes come from 16-bit guest fields and multiply to more than 32
// bits, so every size is computed in 64 bits and a level or chain that does not fit answers 0.
#include "gpu/rsx/rsx_texture.h"

#include "runtime/env_switch.h"

#include <atomic>
#include <cstring>
#include <emmintrin.h>
#include <vector>

namespace {

// kind selects the path in rsx_tex_to_linear: 0 and 1 are copied unchanged, 3 to 5 are block
// formats kept as blocks (host_bytes 0), and the others are converted texel by texel.
struct FormatInfo {
    uint32_t kind;
    uint32_t texel_bytes;  // block bytes for block formats
    uint32_t host_bytes;
};

// Expects a code already masked with 0x9F; with the 0x20 or 0x40 flag left in, a known format
// would miss its case. Any code without a case, 0x81 included, is laid out as one byte per texel
// of kind 0.
FormatInfo format_info(uint32_t code) {
    switch (code) {
    case 0x82:
    case 0x83:
    case 0x84:
    case 0x97:
    case 0x9D: return {2, 2, 4};
    case 0x85:
    case 0x9E: return {2, 4, 4};
    case 0x86: return {3, 8, 0};
    case 0x87: return {4, 16, 0};
    case 0x88: return {5, 16, 0};
    case 0x8B:
    case 0x8C:
    case 0x8D: return {1, 2, 2};
    case 0x90:
    case 0x9C: return {10, 4, 4};
    case 0x92:
    case 0x94: return {6, 2, 2};
    case 0x95: return {7, 4, 4};
    case 0x9A: return {9, 8, 8};
    case 0x9B: return {11, 16, 16};
    case 0x9F: return {8, 4, 4};
    default: return {0, 1, 1};
    }
}

bool compressed_kind(uint32_t kind) {
    return kind >= 3 && kind <= 5;
}

// The zero test is needed because 0 & (0 - 1) is also 0.
bool power_of_two(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Smallest n with 2^n >= v: 5 and 8 both give 3, 0 and 1 give 0. The 64-bit one keeps the shift
// valid up to the limit of 32.
uint32_t ceil_log2(uint32_t v) {
    uint32_t n = 0;
    while (n < 32 && (1ull << n) < v) n++;
    return n;
}

// 5- and 6-bit channels widened to 8 bits (0 -> 0, the maximum -> 255).
inline uint8_t expand5(uint32_t v) {
    // Multiplies by about 255/31 in fixed point and truncates: 16 gives 131, 31 gives 255. v must
    // be at most 31, since a larger value would wrap in the cast to 8 bits.
    return static_cast<uint8_t>((v * 2156535u) >> 18);
}
inline uint8_t expand6(uint32_t v) {
    // The same with about 255/63, for v up to 63: 32 gives 129.
    return static_cast<uint8_t>((v * 4244475u) >> 20);
}

inline void put_rgba(uint8_t *d, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = a;
}

// d and s must not overlap: the first store would overwrite a byte the second one still has to
// read.
inline void swap16_into(uint8_t *d, const uint8_t *s, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) {
        d[2 * i] = s[2 * i + 1];
        d[2 * i + 1] = s[2 * i];
    }
}

// The word goes through memcpy, so neither pointer needs 4-byte alignment.
inline void reverse32_into(uint8_t *d, const uint8_t *s, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t v;
        std::memcpy(&v, s + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(d + 4 * i, &v, 4);
    }
}

// One texel of the per-texel path, converted by its format code.
void convert_texel(uint32_t code, uint8_t *d, const uint8_t *s, uint32_t host_bytes, int keep_order) {
    switch (code) {
    case 0x82:
    case 0x9D: {
        // Guest texels are big-endian, so the first byte is the high half whatever the host's
        // order.
        uint32_t v = static_cast<uint32_t>(s[0] << 8 | s[1]);
        // Bit 15 is a one-bit alpha for 0x82; 0x9D ignores it and is opaque.
        uint8_t a = code == 0x9D || (v & 0x8000u) != 0 ? 255 : 0;
        put_rgba(d, expand5((v >> 10) & 31u), expand5((v >> 5) & 31u), expand5(v & 31u), a);
        break;
    }
    case 0x83:
        // The nibbles are A, R, G, B in that order. Times 17 repeats a nibble in both halves of
        // the byte: bytes F8 40 give R 136, G 68, B 0, A 255.
        put_rgba(d, static_cast<uint8_t>((s[0] & 15u) * 17u), static_cast<uint8_t>((s[1] >> 4) * 17u),
                 static_cast<uint8_t>((s[1] & 15u) * 17u), static_cast<uint8_t>((s[0] >> 4) * 17u));
        break;
    case 0x84: {
        uint32_t v = static_cast<uint32_t>(s[0] << 8 | s[1]);
        put_rgba(d, expand5(v >> 11), expand6((v >> 5) & 63u), expand5(v & 31u), 255);
        break;
    }
    case 0x85:
    case 0x9E: {
        // 0x9E ignores its first byte and is opaque, also when the order is kept.
        uint8_t a = code == 0x9E ? 255 : s[0];
        if (keep_order != 0) {
            put_rgba(d, a, s[1], s[2], s[3]);
        } else {
            put_rgba(d, s[1], s[2], s[3], a);
        }
        break;
    }
    case 0x97: {
        // Here alpha is the lowest bit, so the three 5-bit channels sit one bit higher than in
        // 0x82.
        uint32_t v = static_cast<uint32_t>(s[0] << 8 | s[1]);
        put_rgba(d, expand5(v >> 11), expand5((v >> 6) & 31u), expand5((v >> 1) & 31u), (v & 1u) != 0 ? 255 : 0);
        break;
    }
    case 0x90: {
        // Depth is the top three bytes; the fourth is dropped. Dividing by 2^24 - 1 maps FFFFFF to
        // exactly 1.0, and the host texel is that float's bits.
        uint32_t depth = static_cast<uint32_t>(s[0] << 16 | s[1] << 8 | s[2]);
        float f = static_cast<float>(depth / 16777215.0);
        std::memcpy(d, &f, 4);
        break;
    }
    case 0x9C: reverse32_into(d, s, 1); break;
    case 0x92:
    case 0x94: swap16_into(d, s, 1); break;
    case 0x95:
    case 0x9F: swap16_into(d, s, 2); break;
    case 0x9A: swap16_into(d, s, 4); break;
    case 0x9B: reverse32_into(d, s, 4); break;
    // Kinds 0 and 1 come here from the Morton path only; their row-ordered levels are copied whole
    // by rsx_tex_to_linear.
    default: std::memcpy(d, s, host_bytes); break;
    }
}

// Whole rows of the two formats the game uses most, eight or four texels at a time (SSE2 is the
// x86-64 baseline), without the per-texel dispatch.
bool convert_row_fast(uint32_t code, uint8_t *d, const uint8_t *s, uint32_t width, int keep_order) {
    // False means nothing was written and the caller must convert the row itself; true means the
    // whole row is done, including the tail that does not fill a vector. The tail goes through
    // convert_texel, so both routes must give the same bytes for a texel.
    uint32_t x = 0;
    if (code == 0x85 && keep_order == 0) {
        // Bytes A R G B are the little-endian word A | R << 8 | G << 16 | B << 24: rotate by 8.
        for (; x + 4 <= width; x += 4) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * x));
            // Bytes 11 22 33 44 load as 0x44332211; the shifts make 0x11443322, stored as 22 33 44
            // 11, which is R G B A.
            v = _mm_or_si128(_mm_srli_epi32(v, 8), _mm_slli_epi32(v, 24));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4 * x), v);
        }
        for (; x < width; ++x) convert_texel(code, d + 4 * x, s + 4 * x, 4, keep_order);
        return true;
    }
    if (code == 0x84) {
        // The channel widenings as high products: (r << 8) * 2106 >> 16 is (r * 2156535) >> 18 for
        // every 5-bit r, and (g << 6) * 4145 >> 16 is (g * 4244475) >> 20 for every 6-bit g.
        const __m128i m5 = _mm_set1_epi16(2106), m6 = _mm_set1_epi16(4145);
        // -256 is 0xFF00 in each 16-bit lane: it fills the alpha byte and leaves the low byte free
        // for blue.
        const __m128i mask5 = _mm_set1_epi16(31), mask6 = _mm_set1_epi16(63), alpha = _mm_set1_epi16(-256);
        for (; x + 8 <= width; x += 8) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 2 * x));
            // Swaps the bytes of each big-endian texel first, so the channel shifts below match
            // those of convert_texel.
            v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
            __m128i r = _mm_mulhi_epu16(_mm_slli_epi16(_mm_srli_epi16(v, 11), 8), m5);
            __m128i g = _mm_mulhi_epu16(_mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(v, 5), mask6), 6), m6);
            __m128i b = _mm_mulhi_epu16(_mm_slli_epi16(_mm_and_si128(v, mask5), 8), m5);
            __m128i rg = _mm_or_si128(r, _mm_slli_epi16(g, 8));
            __m128i ba = _mm_or_si128(b, alpha);
            // Each rg lane holds R low and G high, each ba lane B low and A high. Interleaving the
            // lanes gives R G B A per texel, four texels in each store.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4 * x), _mm_unpacklo_epi16(rg, ba));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4 * x + 16), _mm_unpackhi_epi16(rg, ba));
        }
        for (; x < width; ++x) convert_texel(code, d + 4 * x, s + 2 * x, 4, keep_order);
        return true;
    }
    return false;
}

// The Morton index as the sum of two per-axis parts (the interleaved bits of x with the longer
// axis's high bits, and those of y): one table per axis instead of a bit loop per texel.
void morton_tables(uint32_t width, uint32_t height, std::vector<uint32_t> *tx, std::vector<uint32_t> *ty) {
    tx->resize(width);
    ty->resize(height);
    // With the other coordinate at 0, that axis's bit positions stay 0. The two parts never share
    // a bit, so the caller can join them with a plain OR.
    for (uint32_t x = 0; x < width; ++x) (*tx)[x] = rsx_tex_morton_index(x, 0, width, height);
    for (uint32_t y = 0; y < height; ++y) (*ty)[y] = rsx_tex_morton_index(0, y, width, height);
}

struct ChainSize {
    uint32_t levels;
    uint64_t total;  // last offset + its level bytes
    bool fits;
};

// Level n+1 halves both sides, 1 staying 1.
inline uint32_t next_side(uint32_t v) {
    // The floor of 2 keeps a side from reaching 0: 5 gives 2, while 1 and 0 give 1.
    return (v < 2 ? 2 : v) / 2;
}

// Fills *out, which must not be null, and returns the untruncated size. Callers need the return
// value to tell a level too large for 32 bits, whose level_bytes is 0, from a small one.
uint64_t level_bytes64(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, RsxTexelLayout *out) {
    uint32_t code = format & 0x9Fu;
    bool linear = (format & 0x20u) != 0;
    FormatInfo info = format_info(code);
    // Fields that do not apply stay 0: texel sizes and swizzled for block formats, block_bytes for
    // the others.
    std::memset(out, 0, sizeof *out);
    out->kind = info.kind;
    out->format = code;
    uint64_t bytes;
    if (compressed_kind(info.kind)) {
        out->compressed = 1;
        out->block_bytes = info.texel_bytes;
        // A partly covered block counts as a whole one: width 5 with 8-byte blocks gives 8 * ((5 +
        // 3) / 4) = 16 bytes.
        uint64_t row = static_cast<uint64_t>(info.texel_bytes) * ((static_cast<uint64_t>(width) + 3) / 4);
        // The guest pitch counts only for linear textures, and only when it is wider than the
        // packed row.
        uint64_t used = linear && pitch > row ? pitch : row;
        out->pitch = static_cast<uint32_t>(used);
        out->rows = static_cast<uint32_t>((static_cast<uint64_t>(height) + 3) / 4);
        out->host_row_bytes = static_cast<uint32_t>(row);
        bytes = static_cast<uint64_t>(out->rows) * out->pitch;
    } else {
        out->texel_bytes = info.texel_bytes;
        out->host_texel_bytes = info.host_bytes;
        uint64_t row = static_cast<uint64_t>(width) * info.texel_bytes;
        uint64_t used = linear && pitch > row ? pitch : row;
        out->pitch = static_cast<uint32_t>(used);
        out->rows = height;
        out->host_row_bytes = static_cast<uint32_t>(static_cast<uint64_t>(width) * info.host_bytes);
        // Morton order needs both sides to be powers of two; otherwise the level is read as rows
        // even without the linear flag.
        out->swizzled = linear || !power_of_two(width) || !power_of_two(height) ? 0u : 1u;
        bytes = static_cast<uint64_t>(height) * out->pitch;
    }
    out->level_bytes = bytes > 0xFFFFFFFFull ? 0u : static_cast<uint32_t>(bytes);
    return bytes;
}

// Places the levels one after another without padding. Code 0x84 at 8x4, not linear, gives levels
// of 64, 16, 4 and 2 bytes at offsets 0, 64, 80 and 84, so total is 86. out may be null when only
// the size is wanted.
ChainSize chain(uint32_t format, uint32_t width, uint32_t height, uint32_t count, uint32_t pitch, RsxMipLevel *out) {
    ChainSize c{0, 0, true};
    uint32_t max_levels = count < 1 ? 1 : count;
    if (max_levels > RSX_TEX_MAX_LEVELS) max_levels = RSX_TEX_MAX_LEVELS;
    uint64_t offset = 0;
    uint32_t w = width, h = height;
    for (uint32_t n = 0; n < max_levels; ++n) {
        // Tested before the level is written, so the cast of offset to 32 bits below never loses
        // bits.
        if (offset > 0xFFFFFFFFull) {
            c.fits = false;
            break;
        }
        RsxTexelLayout layout;
        // The same pitch goes to every level, so in a linear chain the small levels keep the wide
        // rows too.
        uint64_t bytes = level_bytes64(format, w, h, pitch, &layout);
        if (out != nullptr) out[n] = RsxMipLevel{w, h, static_cast<uint32_t>(offset), layout};
        c.levels = n + 1;
        c.total = offset + bytes;
        // A level that is itself too large is still counted and described, but it marks the chain
        // as not fitting.
        if (bytes > 0xFFFFFFFFull) c.fits = false;
        offset += bytes;
        // Without this stop a larger count would go on adding 1x1 levels.
        if (w == 1 && h == 1) break;
        w = next_side(w);
        h = next_side(h);
    }
    return c;
}

}  // namespace

void rsx_tex_describe_level(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, RsxTexelLayout *out) {
    level_bytes64(format, width, height, pitch, out);
}

uint32_t rsx_tex_mip_layout(uint32_t format, uint32_t width, uint32_t height, uint32_t count, uint32_t pitch,
                            RsxMipLevel *out) {
    if (width == 0 || height == 0 || out == nullptr) return 0;
    return chain(format, width, height, count, pitch, out).levels;
}

uint32_t rsx_tex_total_size(uint32_t format, uint32_t width, uint32_t height, uint32_t count, uint32_t pitch) {
    if (width == 0 || height == 0) return 0;
    ChainSize c = chain(format, width, height, count, pitch, nullptr);
    // Rounds in 64 bits, 86 to 128 for example. Rounding can itself pass 32 bits, hence the second
    // test below.
    uint64_t rounded = (c.total + 127) & ~127ull;
    if (!c.fits || rounded > 0xFFFFFFFFull) return 0;
    return static_cast<uint32_t>(rounded);
}

uint32_t rsx_tex_morton_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // With one side of 1 there is nothing to interleave, and the index is the coordinate along the
    // other side.
    if (width <= 1 || height <= 1) return x + y;
    // The low m bits of both coordinates alternate, x first, and the longer axis's remaining bits
    // go on top. In an 8x4 level m is 2, and texel (5, 2) gives 1 + 8 from the loop and 1 << 4
    // from x, so 25.
    uint32_t lw = ceil_log2(width), lh = ceil_log2(height);
    uint32_t m = lw < lh ? lw : lh;
    // 64 bits: with 16-bit sides the high part can start at bit 32.
    uint64_t index = 0;
    for (uint32_t k = 0; k < m; ++k)
        index |= static_cast<uint64_t>((x >> k) & 1u) << (2 * k) | static_cast<uint64_t>((y >> k) & 1u) << (2 * k + 1);
    index |= static_cast<uint64_t>(lw > lh ? x >> m : y >> m) << (2 * m);
    return static_cast<uint32_t>(index);
}

void rsx_tex_to_linear(uint8_t *dst, uint32_t dst_pitch, const uint8_t *src, uint32_t width, uint32_t height,
                       const RsxTexelLayout *l, int keep_order) {
    if (dst == nullptr || src == nullptr || l == nullptr || width == 0 || height == 0) return;
    if (l->compressed != 0) {
        // Blocks are copied undecoded, so dst_pitch is here the bytes per row of blocks.
        for (uint32_t r = 0; r < l->rows; ++r)
            std::memcpy(dst + static_cast<uint64_t>(r) * dst_pitch, src + static_cast<uint64_t>(r) * l->pitch,
                        l->host_row_bytes);
        return;
    }
    if ((l->kind == 0 || l->kind == 1) && l->swizzled == 0) {
        // Copies only the texels, so padding from a wide guest pitch does not reach the host
        // image.
        uint64_t row = static_cast<uint64_t>(width) * l->texel_bytes;
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(dst + static_cast<uint64_t>(y) * dst_pitch, src + static_cast<uint64_t>(y) * l->pitch, row);
        return;
    }
    uint32_t tb = l->texel_bytes, hb = l->host_texel_bytes;
    std::vector<uint32_t> tx, ty;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *d = dst + static_cast<uint64_t>(y) * dst_pitch;
        if (l->swizzled == 0) {
            const uint8_t *s = src + static_cast<uint64_t>(y) * l->pitch;
            if (convert_row_fast(l->format, d, s, width, keep_order)) continue;
            for (uint32_t x = 0; x < width; ++x) convert_texel(l->format, d + x * hb, s + x * tb, hb, keep_order);
        } else {
            // Built on the first row and reused for the rest; levels stored in rows never allocate
            // them.
            if (tx.empty()) morton_tables(width, height, &tx, &ty);
            for (uint32_t x = 0; x < width; ++x) {
                // A Morton level is packed, so its source address comes from the index alone and
                // pitch plays no part.
                uint64_t index = tx[x] | ty[y];
                convert_texel(l->format, d + static_cast<uint64_t>(x) * hb, src + index * tb, hb, keep_order);
            }
        }
    }
}

int rsx_tex_rgba_mode() {
    static const int mode = static_cast<int>(env_number("TEX_RGBA", 0));
    return mode;
}

void rsx_tex_decode_remap(uint32_t remap, uint32_t format, uint8_t out[4]) {
    uint32_t code = format & 0x9Fu;
    // 0xAAE4 takes every channel from its own source: with the normal table the result is 3, 0, 1,
    // 2. The replacement clears the upper half as well, so high below is then false.
    if ((remap & 0xFFFFu) == 0) remap = 0xAAE4u;
    // These codes have their selector byte rewritten before the lookup. For 0x95 the default E4
    // becomes 66, which reads A and G from host G, and R and B from host R.
    if (code == 0x95 || code == 0x98 || code == 0x99) {
        bool high = (remap >> 16) != 0;
        uint32_t sel = remap & 0xFFu;
        switch (sel) {
        case 0x44: sel = 0x55; break;
        case 0x4E: sel = high ? 0xA9 : 0x99; break;
        case 0xE4: sel = high ? 0x56 : 0x66; break;
        case 0xEE: sel = 0xAA; break;
        default: break;
        }
        remap = (remap & ~0xFFu) | sel;
    }
    // Indexed by the 2-bit selector, giving an output code: in the normal table selector 0 is A, 1
    // R, 2 G and 3 B. In the single table selector 0 is constant one.
    static const uint8_t normal[4] = {3, 0, 1, 2};
    static const uint8_t luminance_alpha[4] = {1, 0, 1, 0};
    static const uint8_t single[4] = {5, 0, 0, 0};
    const uint8_t *table = code == 0x8B ? luminance_alpha : (code == 0x81 || code == 0x94) ? single : normal;
    for (uint32_t i = 0; i < 4; ++i) {
        // Output i has its operation at bits 8 + 2i and its selector at bits 2i. Operation 0 gives
        // zero, 1 gives one, and 2 and 3 both use the selector.
        uint32_t op = (remap >> (8 + 2 * i)) & 3u;
        uint32_t sel = (remap >> (2 * i)) & 3u;
        out[i] = op == 0 ? 4 : op == 1 ? 5 : table[sel];
    }
}
