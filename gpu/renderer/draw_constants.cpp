// Per-draw state and constants: the fixed-function registers become compact words that name
// pipeline state directly, and the draw's constants are copied into its slots of the parity's
// per-draw constant buffers, so the replay never reads the guest's registers again.
//
// The vertex-constant slot is shared with the previous draw while the constants it copied are
// unchanged: the method handler counts changed constant words and keeps the range changed since
// the last draw, so a draw that only changed constants above what the previous copy covered reuses
// it. The fragment-constant offsets are found once per program and revalidated against a page
// generation snapshot taken when they were read.
#include "gpu/renderer/draw_path.h"

#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/rsx_fp.h"
#include "gpu/rsx/rsx_state.h"
#include "gpu/rsx/rsx_vp.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

ConstantStats g_constant_stats;

namespace {

// For these switches -1 means not looked up yet; draw_constants_reset_switches puts them back to
// it.
std::atomic<int> s_no_cull{-1};
std::atomic<int> s_force_blend{-1};
std::atomic<int> s_blend_dbg{-1};
std::atomic<int> s_no_alphatest{-1};
std::atomic<int> s_kdbg{-1};
std::atomic<int> s_fpk_dbg{-1};
std::atomic<int> s_fixproj{-1};
std::atomic<int> s_nofixproj{-1};
std::atomic<int> s_start_off{-1};
std::atomic<int64_t> s_vp_mvp{-1};
std::atomic<uint32_t> s_alpha_prints{0};
std::atomic<uint32_t> s_fallback_prints{0};
std::atomic<uint32_t> s_mvp_prints{0};
std::atomic<uint32_t> s_blend_seen_count{0};
// Only the first s_blend_seen_count entries are valid. Resetting the count is enough to forget
// them.
uint32_t s_blend_seen[32];

float bits_float(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Maps the register's factor codes, which follow OpenGL's numbering, to D3D12_BLEND values:
// 0x0302, source alpha, becomes 5. An unknown code becomes 2, which is ONE.
uint32_t colour_factor(uint32_t f) {
    switch (f) {
    case 0x0000: return 1;
    case 0x0001: return 2;
    case 0x0300: return 3;
    case 0x0301: return 4;
    case 0x0302: return 5;
    case 0x0303: return 6;
    case 0x0304: return 7;
    case 0x0305: return 8;
    case 0x0306: return 9;
    case 0x0307: return 10;
    case 0x0308: return 11;
    case 0x8001:
    case 0x8003: return 14;
    case 0x8002:
    case 0x8004: return 15;
    default: return 2;
    }
}

// Alpha factors read colour factors as their alpha counterparts.
uint32_t alpha_factor(uint32_t f) {
    // D3D12 does not accept colour factors in the alpha half of a blend, so the four colour codes
    // turn into alpha ones: 0x0300 gives 5 here but 3 in colour_factor.
    switch (f) {
    case 0x0300: return 5;
    case 0x0301: return 6;
    case 0x0306: return 7;
    case 0x0307: return 8;
    default: return colour_factor(f);
    }
}

// The results are D3D12_BLEND_OP values. A code not listed, including 0, means ADD.
uint32_t blend_operation(uint32_t op) {
    switch (op) {
    case 0x8007: return 4;
    case 0x8008: return 5;
    case 0x800A: return 2;
    case 0x800B: return 3;
    default: return 1;
    }
}

// The fragment program's texture units, once per program address per frame.
struct TextureMaskEntry {
    // The full program word identifies the entry, since many words share an index. Zero marks an
    // empty entry, which is why a lookup for word 0 never hits.
    uint32_t word;
    uint32_t mask;
};
TextureMaskEntry s_tex_masks[256];

// The fragment program's constant offsets, revalidated by the pages the program lies on.
struct FragmentConstantEntry {
    uint32_t word;
    // Kept beside the word because the same word can resolve to another address once the guest's
    // mapping changes.
    uint32_t address;
    uint32_t length;  // 0: invalid
    uint64_t snapshot;  // page generations at or below it: the pages are as they were read
    int32_t count;
    uint32_t offsets[64];
};
FragmentConstantEntry s_fp_consts[256];

// The last vertex-constant copy. Its state pointer lives in RendererBackend (reset with the frame).
struct ConstantMemo {
    uint32_t slot;
    // How many bytes from c0 the copy covers; a later draw may share it only if it needs no more
    // than that.
    uint32_t bytes;
    uint32_t fallback;
    float block[8];
    // The change count at the latest draw, refreshed even when that draw reused the copy.
    uint64_t counter;
};
ConstantMemo s_memo;

// Program addresses resolve by the location bits: 1 local memory, anything else main memory.
uint32_t fp_address(uint32_t fp_addr) {
    // The two low bits select the location and are not part of the offset: 0x1201 means offset
    // 0x1200 in local memory.
    return cellGcmResolveLocated((fp_addr & 3u) == 1 ? 1u : 0u, fp_addr & ~3u);
}


// A window of 4096 bytes touches at most two pages, so testing its first and last byte is enough:
// from 0x1800 these are pages 1 and 2. A window running past 4 GiB has only its first page tested.
bool pages_unchanged(uint32_t ea, uint64_t snapshot) {
    uint32_t p1 = ea >> 12;
    if (vm_page_gen[p1].load(std::memory_order_acquire) > snapshot) return false;
    uint64_t last = static_cast<uint64_t>(ea) + 4095;
    if (last <= 0xFFFFFFFFull) {
        uint32_t p2 = static_cast<uint32_t>(last >> 12);
        if (p2 != p1 && vm_page_gen[p2].load(std::memory_order_acquire) > snapshot) return false;
    }
    return true;
}

uint32_t texture_mask_of(uint32_t fp_addr) {
    // Direct-mapped on bits 2 to 9 of the word, with a collision overwriting the entry. No page
    // generation is checked, so a program rewritten in place keeps its old mask until the cache is
    // reset.
    TextureMaskEntry &e = s_tex_masks[(fp_addr >> 2) & 0xFF];
    if (e.word == fp_addr && fp_addr != 0) return e.mask;
    uint32_t ea = fp_address(fp_addr);
    // A program that cannot be read or measured reports all 16 units as used. That answer is
    // cached as well.
    uint32_t mask = 0xFFFF;
    uint32_t n = 0;
    const uint8_t *p = ea != 0 ? fp_program_bytes(ea, &n) : nullptr;
    if (p != nullptr && rsx_fp_program_size(p, n) != 0) mask = rsx_fp_texture_mask(p, n);
    e.word = fp_addr;
    e.mask = mask;
    return mask;
}

void write_fragment_constants(float *constants, uint32_t fp_addr, uint64_t snapshot) {
    // At least the first two vectors are always defined: one constant written clears the second,
    // and two or more clear nothing. Vectors past that keep whatever the slot held, so nothing may
    // rely on them being zero.
    auto zero_two = [&](int written) {
        for (int i = written; i < 2; ++i) std::memset(constants + 4 * i, 0, 16);
    };
    if (fp_addr == 0 || vm_base == nullptr) return zero_two(0);
    uint32_t ea = fp_address(fp_addr);
    if (ea == 0) return zero_two(0);
    uint32_t n = 0;
    const uint8_t *p = fp_program_bytes(ea, &n);
    if (p == nullptr) return zero_two(0);
    // The debug route reads the constants directly and neither uses nor updates the offset cache.
    if (env_switch_present(&s_kdbg, "FP_KDBG")) {
        RsxFloat4 k[64];
        int got = rsx_fp_read_constants(p, n, k, 64);
        got = std::max(0, std::min(got, 64));
        std::memcpy(constants, k, static_cast<size_t>(got) * 16);
        return zero_two(got);
    }
    FragmentConstantEntry &e = s_fp_consts[(fp_addr >> 4) & 0xFF];
    // A hit needs the same word, the same address and untouched pages. An offset scan that
    // returned length 0 leaves the entry invalid, so the next draw scans again.
    bool valid = e.length != 0 && e.word == fp_addr && e.address == ea && pages_unchanged(ea, e.snapshot);
    if (!valid) {
        uint32_t count = 0;
        e.length = rsx_fp_constant_offsets(p, n, e.offsets, 64, &count);
        e.word = fp_addr;
        e.address = ea;
        // The snapshot was taken before the program was read. If the guest writes during the scan,
        // the page's generation exceeds it and the next draw rescans; a later snapshot would hide
        // that write.
        e.snapshot = snapshot;
        // The scan may report more constants than the array has room for, so the count is clamped
        // before it is used as a loop bound.
        e.count = static_cast<int32_t>(std::min<uint32_t>(count, 64));
    }
    int written = 0;
    for (int i = 0; i < e.count; ++i) {
        uint32_t off = e.offsets[i];
        // A vector needs 16 bytes. The first one reaching past the readable window ends the copy,
        // and the vectors after it are skipped too.
        if (off + 16u > n) break;
        for (int w = 0; w < 4; ++w) {
            // Only the offsets are cached; the values are read from guest memory on each draw. The
            // swap must come before the sanitising, which works on the float's final bit pattern.
            uint32_t bits = rsx_fp_sanitize_float(rsx_fp_swap_word(p + off + 4 * w));
            std::memcpy(constants + 4 * i + w, &bits, 4);
        }
        written = i + 1;
    }
    zero_two(written);
}

void fpk_debug(const DrawRecord *r, const float *k) {
    static std::atomic<uint32_t> printed{0};
    static std::atomic<uint32_t> distinct_count{0};
    static uint32_t distinct[16];
    if (r == nullptr || r->fp_addr == 0xEC2B02u || !env_switch_present(&s_fpk_dbg, "FPK_DBG")) return;
    uint32_t d = distinct_count.load();
    bool seen = false;
    for (uint32_t i = 0; i < d; ++i) seen = seen || distinct[i] == r->fp_addr;
    // Up to 16 different programs are announced, and a separate counter limits the detailed dump
    // to 12 draws.
    if (!seen && d < 16) {
        distinct[d] = r->fp_addr;
        distinct_count.store(d + 1);
        std::fprintf(stderr, "[FPK] distinct fp #%d = 0x%08X%c", static_cast<int>(d), r->fp_addr, '\n');
    }
    if (printed.fetch_add(1) >= 12) return;
    std::fprintf(stderr, "[FPK] tex0=0x%08X fp=0x%08X k0=(%g %g %g %g) k1=(%g %g %g %g)%c", r->units[0].offset,
                 r->fp_addr, static_cast<double>(k[0]), static_cast<double>(k[1]), static_cast<double>(k[2]),
                 static_cast<double>(k[3]), static_cast<double>(k[4]), static_cast<double>(k[5]),
                 static_cast<double>(k[6]), static_cast<double>(k[7]), '\n');
    // The location bits are ignored here on purpose of the label: the bytes shown are those at
    // this offset in main memory, even for a program in local memory.
    uint32_t main = cellGcmResolveLocated(0, r->fp_addr & ~3u);
    std::fprintf(stderr, "[FPK]   ucode main@0x%08X:", main);
    for (uint32_t i = 0; i < 48 && vm_range_accessible(main, 48); ++i)
        std::fprintf(stderr, "%s%02X", i % 16 == 0 ? "  |" : " ", vm_base[static_cast<uint32_t>(main + i)]);
    std::fprintf(stderr, "\n");
}

// The 256 KiB text of the program for RSX_DRAW_DUMP.
void draw_dump(const RsxState *st, const DrawRecord *r, int32_t vs_index, const uint8_t *slot) {
    static const char *folder = std::getenv("RSX_DRAW_DUMP");
    static bool done[VS_TABLE_CAPACITY];
    // Each vertex shader is dumped once, for its first copied off-screen draw that has vertices. A
    // draw turned away here does not use up that one dump.
    if (folder == nullptr || r == nullptr || vs_index < 0 || vs_index >= static_cast<int32_t>(VS_TABLE_CAPACITY) ||
        done[vs_index] || r->rt_offset == 0 || r->vertex_count == 0)
        return;
    done[vs_index] = true;
    std::string base = std::string(folder) + "/vs_" + std::to_string(vs_index);
    // Bytes the draw did not copy appear as zeros in the file instead of leftovers from the mapped
    // slot.
    std::vector<uint8_t> consts(VS_CONSTANT_SLOT_BYTES, 0);
    std::memcpy(consts.data(), slot, std::min<uint32_t>(r->vs_const_bytes, 8192));
    std::memcpy(consts.data() + 8192, slot + 8192, 32);
    if (std::FILE *f = std::fopen((base + ".constants.bin").c_str(), "wb")) {
        std::fwrite(consts.data(), 1, consts.size(), f);
        std::fclose(f);
    }
    if (std::FILE *f = std::fopen((base + ".vertices.bin").c_str(), "wb")) {
        dump_draw_vertices(f, *r, g_renderer.record_parity);
        std::fclose(f);
    }
    if (std::FILE *f = std::fopen((base + ".state.bin").c_str(), "wb")) {
        std::fwrite(st, 1, sizeof *st, f);
        std::fclose(f);
    }
    std::vector<char> text(VS_TEXT_CAPACITY);
    // A program slot is 16 bytes, so start slot 4 means byte 64. A start beyond the uploaded code
    // falls back to the beginning.
    uint32_t start = st->vp_start_slot * 16u;
    if (env_switch_present(&s_start_off, "VP_START_OFF") || start > st->vp_high_water) start = 0;
    uint32_t hw = std::min<uint32_t>(st->vp_high_water, RSX_VP_MICROCODE_BYTES);
    // The length is clamped at 0 before the unsigned subtraction could wrap, and the translator is
    // given the start as a slot number again.
    int n = rsx_vp_to_hlsl(st->vp_microcode + start, hw > start ? hw - start : 0, start / 16u, text.data(), text.size());
    if (n > 0) {
        if (std::FILE *f = std::fopen((base + ".hlsl").c_str(), "wb")) {
            std::fputs(text.data(), f);
            std::fclose(f);
        }
    }
    std::printf("[DRAWDUMP] vs=%d fp=0x%X rt=0x%X vertices=%u\n", vs_index, r->fp_addr, r->rt_offset, r->vertex_count);
}

}  // namespace

uint32_t fp_readable_from(uint32_t ea) {
    // The window is a page long but stops at the end of the 32-bit address space: from 0xFFFFFF00
    // only 256 bytes remain. The 64-bit constant keeps the subtraction from wrapping.
    return static_cast<uint32_t>(std::min<uint64_t>(4096, 0x100000000ull - ea));
}

// The whole window must be accessible or the result is null; there is no partial answer. The
// length is stored in both cases, so callers must test the pointer.
const uint8_t *fp_program_bytes(uint32_t ea, uint32_t *readable) {
    *readable = fp_readable_from(ea);
    return vm_range_accessible(ea, *readable) ? vm_base + ea : nullptr;
}

// After this the switches are looked up again, the print limits start over and the caches are
// empty. Switches held in function-local statics, such as DBG_ZOOM, keep their first value.
void draw_constants_reset_switches() {
    for (std::atomic<int> *s : {&s_no_cull, &s_force_blend, &s_blend_dbg, &s_no_alphatest, &s_kdbg, &s_fpk_dbg,
                                &s_fixproj, &s_nofixproj, &s_start_off})
        s->store(-1);
    s_vp_mvp.store(-1);
    s_alpha_prints.store(0);
    s_fallback_prints.store(0);
    s_mvp_prints.store(0);
    s_blend_seen_count.store(0);
    std::memset(s_fp_consts, 0, sizeof s_fp_consts);
    std::memset(s_tex_masks, 0, sizeof s_tex_masks);
    s_memo = ConstantMemo{};
}

void fp_texture_mask_cache_reset() {
    // This is what lets a rewritten program get a fresh mask, since texture_mask_of does not look
    // at page writes.
    std::memset(s_tex_masks, 0, sizeof s_tex_masks);
}

// Zero means no culling. Otherwise bit 0 is set, bit 1 selects front faces and bit 2 marks
// counter-clockwise as front: culling back faces with front_face 0x901 gives 1 + 4 = 5. Culling
// both faces (0x408) is recorded as front.
uint32_t draw_cull_word(const RsxState *st) {
    if (env_switch_present(&s_no_cull, "PS3_NO_CULL") || st == nullptr || st->cull_face_enable == 0) return 0;
    uint32_t front = st->cull_face == 0x404 || st->cull_face == 0x408 ? 1u : 0u;
    uint32_t ccw = st->front_face == 0x901 ? 1u : 0u;
    return 1 + 2 * front + 4 * ccw;
}

// Packs the blend state as enable in bit 0, colour factors from bits 1 and 6, alpha factors from
// bits 11 and 16, and the two operations from bits 21 and 24. The log runs before the enable test,
// so disabled states show up too.
uint32_t blend_word(const RsxState *st, uint32_t enable) {
    if (st != nullptr && env_switch_present(&s_blend_dbg, "BLENDDBG")) {
        // The key holds the enable flag and the low half of the source factor, so states differing
        // only in the destination factor are logged once.
        uint32_t combo = (enable != 0 ? 0x80000000u : 0) | (st->blend_sfactor & 0xFFFF);
        uint32_t n = s_blend_seen_count.load();
        bool seen = false;
        for (uint32_t i = 0; i < n; ++i) seen = seen || s_blend_seen[i] == combo;
        if (!seen && n < 32) {
            s_blend_seen[n] = combo;
            s_blend_seen_count.store(n + 1);
            std::fprintf(stderr, "[BLEND] enable=%d sfactor=0x%X dfactor=0x%X%c", enable != 0 ? 1 : 0,
                         st->blend_sfactor, st->blend_dfactor, '\n');
        }
    }
    if (enable == 0) return 0;
    // The fixed word is ordinary alpha blending in the layout below: colour factors 5 and 6, alpha
    // factors 2 and 6, both operations 1. Two zero factor registers also get it, since ZERO with
    // ZERO would turn the draw black.
    if (env_switch_present(&s_force_blend, "PS3_FORCE_ALPHA_BLEND") || st == nullptr ||
        (st->blend_sfactor == 0 && st->blend_dfactor == 0))
        return 0x126118Bu;
    uint32_t w = 1;
    w |= colour_factor(st->blend_sfactor & 0xFFFF) << 1;
    w |= colour_factor(st->blend_dfactor & 0xFFFF) << 6;
    w |= alpha_factor(st->blend_sfactor >> 16) << 11;
    w |= alpha_factor(st->blend_dfactor >> 16) << 16;
    w |= blend_operation(st->blend_equation & 0xFFFF) << 21;
    w |= blend_operation(st->blend_equation >> 16) << 24;
    return w;
}

// Units: the bias rounded half away from zero, in double (the value's sign times 0.49999999999999994
// added, then truncated), saturated to the 32-bit range; a NaN or infinite bias or factor records 0.
void depth_bias_params(const RsxState *st, int32_t *units, float *slope) {
    *units = 0;
    *slope = 0.0f;
    if (st == nullptr || st->poly_offset_fill_enable == 0) return;
    double bias = static_cast<double>(st->poly_offset_bias);
    if (std::isfinite(bias)) {
        double r = bias + (bias < 0.0 ? -0.49999999999999994 : 0.49999999999999994);
        // The range is tested before the cast because converting an out-of-range double to int32_t
        // is undefined. Inside it the cast truncates: 2.5 becomes 3 and -2.5 becomes -3.
        if (r >= 2147483647.0) {
            *units = 0x7FFFFFFF;
        } else if (r <= -2147483648.0) {
            *units = static_cast<int32_t>(0x80000000u);
        } else {
            *units = static_cast<int32_t>(r);
        }
    }
    // Checked apart from the bias, so a bad bias still leaves a valid slope in place.
    if (std::isfinite(st->poly_offset_factor)) *slope = st->poly_offset_factor;
}

// The low two bits are 0 for no test, 1 for test only and 3 for test and write; a write enable
// without the test is ignored. The function's low three bits follow: 0x203 with writes gives 3 +
// 12 = 15. No state gives 7, which is test, write and less.
uint32_t depth_word(const RsxState *st) {
    if (st == nullptr) return 7;
    uint32_t test = st->depth_test_enable != 0 ? (st->depth_write_enable != 0 ? 3u : 1u) : 0u;
    return test + 4 * (st->depth_func & 7);
}

uint32_t color_mask_word(const RsxState *st) {
    if (st == nullptr) return 15;
    uint32_t m = st->color_mask;
    // The register has one flag per byte, and these are gathered in D3D12's order of red, green,
    // blue, alpha: 0x00010000 gives 1, and 0x01010101 gives 15.
    return ((m >> 16) & 1) | (((m >> 8) & 1) << 1) | ((m & 1) << 2) | (((m >> 24) & 1) << 3);
}

uint32_t alpha_test_word(const RsxState *st) {
    if (st == nullptr) return 0;
    // Bit 16 is the enable, then a byte of function and a byte of reference: enabled with 0x204
    // and 128 gives 0x10480. The constant capture unpacks this word again.
    return (st->alpha_test_enable != 0 ? 0x10000u : 0u) | (st->alpha_func & 0xFF) << 8 | (st->alpha_ref & 0xFF);
}

// Runs once per draw and fills both the record and the constant slots with the number draw_index.
// Without a record it still writes the constant slots, using defaults for what the record would
// supply.
void capture_draw_constants(uint32_t draw_index, int32_t vs_index, DrawRecord *r) {
    RendererBackend &b = g_renderer;
    const RsxState *st = b.rsx;
    if (r != nullptr) {
        // These are set before the early return, so a draw whose capture is refused still has a
        // defined slot and a byte count of 0.
        r->vs_const_slot = draw_index;
        r->vs_const_bytes = 0;
    }
    RendererParity &p = b.parity[b.record_parity % RENDERER_MAX_PARITIES];
    if (draw_index > DRAW_RECORD_LIMIT - 1 || p.vs_constants_mapped == nullptr || st == nullptr) return;
    bool timed = renderer_perf_enabled();
    double t0 = timed ? qpc_seconds() : 0.0;

    // This must stay ahead of the reads of guest memory below: a page written after it then has a
    // higher generation than the snapshot and is recognised as changed.
    uint64_t snapshot = vm_write_gen.load(std::memory_order_acquire);
    if (r != nullptr) {
        r->write_gen = snapshot;
        r->zeta_offset = st->zeta_offset;
        r->surface_width = st->clip_width;
        r->surface_height = st->clip_height;
        r->depth_format = (st->surface_format >> 5) & 7;
        std::memcpy(r->viewport_scale, st->viewport_scale, sizeof r->viewport_scale);
        std::memcpy(r->viewport_offset, st->viewport_offset, sizeof r->viewport_offset);
        r->shader_window = st->shader_window;
        // Binding a texture does not record these four registers, so they are taken from the live
        // state at the draw.
        for (uint32_t u = 0; u < 16; ++u) {
            r->units[u].address = st->textures[u].address;
            r->units[u].filter = st->textures[u].filter;
            r->units[u].control0 = st->textures[u].control0;
            r->units[u].border_color = st->textures[u].border_color;
        }
        // Without a usable program only unit 0 is assumed to be sampled.
        r->fp_texture_mask = 1;
        if (r->fp_addr != 0 && vm_base != nullptr) r->fp_texture_mask = texture_mask_of(r->fp_addr);
    }

    // The pixel-constant block: rsx_texscale[4], rsx_alphatest, fp_constants[64].
    if (p.ps_constants_mapped != nullptr) {
        float *block = reinterpret_cast<float *>(p.ps_constants_mapped + static_cast<size_t>(draw_index) * PS_CONSTANT_SLOT_BYTES);
        float scale[4][4];
        for (uint32_t u = 0; u < 4; ++u) {
            scale[u][0] = scale[u][1] = 1.0f;
            scale[u][2] = scale[u][3] = 0.0f;
            if (r == nullptr) continue;
            const DrawTextureUnit &t = r->units[u];
            // Format bit 0x40 marks coordinates given in texels, so the scale is the reciprocal of
            // the size: 320 on a texture 640 wide becomes 0.5. Only the first four units have a
            // scale.
            if (t.bound != 0 && (t.format & 0x40) != 0 && t.width != 0 && t.height != 0) {
                scale[u][0] = 1.0f / static_cast<float>(t.width);
                scale[u][1] = 1.0f / static_cast<float>(t.height);
            }
        }
        uint32_t window = st->shader_window;
        // The window word holds the height in bits 0 to 11, the origin in bits 12 to 15 and the
        // pixel centre from bit 16. For 0x12D0 the origin is 1 and the height 720, giving a sign
        // of -1 and an offset of 720. The terms travel in the unused third and fourth scale
        // components.
        float centre = ((window >> 16) & 0xF) == 1 ? -0.5f : 0.0f;
        bool bottom = ((window >> 12) & 0xF) == 1;
        scale[0][2] = bottom ? -1.0f : 1.0f;
        scale[0][3] = (bottom ? static_cast<float>(window & 0xFFF) : 0.0f) + centre;
        scale[1][2] = centre;
        std::memcpy(block, scale, sizeof scale);
        // The default is a disabled test with reference 0 and function 7, which is "always". The
        // word 0x10480 becomes 1, 0.502 and 4.
        float alpha[4] = {0.0f, 0.0f, 7.0f, 0.0f};
        if (r != nullptr && !env_switch_present(&s_no_alphatest, "NO_ALPHATEST")) {
            uint32_t w = r->alpha_test;
            alpha[0] = (w & 0x10000u) != 0 ? 1.0f : 0.0f;
            alpha[1] = static_cast<float>(w & 0xFF) / 255.0f;
            alpha[2] = static_cast<float>((w >> 8) & 7);
            if ((w & 0x10000u) != 0 && s_alpha_prints.fetch_add(1) < 4)
                std::printf("[ALPHATEST] enable func=%u ref=%u\n", (w >> 8) & 7, w & 0xFF);
        }
        std::memcpy(block + 16, alpha, sizeof alpha);
        // Four scale vectors and the alpha vector take 20 floats, so the fragment constants begin
        // there. Changing that layout means changing both offsets.
        float *constants = block + 20;
        if (r == nullptr) {
            std::memset(constants, 0, 32);
        } else {
            write_fragment_constants(constants, r->fp_addr, snapshot);
            fpk_debug(r, constants);
        }
    }

    int64_t mvp = s_vp_mvp.load(std::memory_order_relaxed);
    // A negative value means the variable has not been read. The parsed number is clamped to 0 or
    // more, so it cannot trigger another lookup.
    if (mvp < 0) {
        const char *v = std::getenv("VP_MVP");
        mvp = v != nullptr ? std::max<int64_t>(0, std::atoll(v)) : 0;
        s_vp_mvp.store(mvp);
    }
    if (mvp > 0 && s_mvp_prints.fetch_add(1) < static_cast<uint64_t>(mvp)) {
        int last = -1;
        for (int i = 0; i < 512; ++i)
            for (int c = 0; c < 4; ++c)
                if (std::fabs(bits_float(st->vp_constants[i][c])) > 1e-9f) last = i;
        auto k = [&](int i, int c) { return static_cast<double>(bits_float(st->vp_constants[i][c])); };
        std::fprintf(stderr, "[VPMVP] slot=%u lastNZ=c%d  c465=(%g %g %g %g) c467=(%g %g %g %g)\n", draw_index, last,
                     k(465, 0), k(465, 1), k(465, 2), k(465, 3), k(467, 0), k(467, 1), k(467, 2), k(467, 3));
    }

    // The position block.
    float s = st->viewport_scale[2];
    float o = st->viewport_offset[2];
    // A depth scale of 0 would flatten all depths to the offset, so it is replaced by the
    // identity.
    if (s == 0.0f) {
        s = 1.0f;
        o = 0.0f;
    }
    // An index outside the table means that the draw has no entry, and the properties of g_main_vs
    // stand in for it.
    const bool entry_valid = vs_index >= 0 && vs_index < static_cast<int32_t>(g_vs_table.count);
    const VertexShaderEntry *entry = entry_valid ? &g_vs_table.entries[vs_index] : nullptr;
    float c00 = bits_float(st->vp_constants[0][0]);
    uint32_t reads_low = entry != nullptr ? entry->uses_low_constants : g_main_vs.uses_low_constants;
    // The fallback projection applies when the first component of c0 is not between 0 and 8 and
    // the shader reads the low constants. A NaN fails both comparisons and counts as outside.
    // VP_NOFIXPROJ turns off this test, but VP_FIXPROJ still wins.
    bool fallback = env_switch_present(&s_fixproj, "VP_FIXPROJ") ||
                    (!env_switch_present(&s_nofixproj, "VP_NOFIXPROJ") && !(c00 > 0.0f && c00 < 8.0f) && reads_low != 0);
    if (fallback) {
        if (s_fallback_prints.fetch_add(1) < 6)
            std::printf("[VPFB] fallback proj on draw slot %u (c00=%g vs_idx=%d)\n", draw_index, static_cast<double>(c00),
                        vs_index);
        s = 1.0f;
        o = 0.0f;
    }
    // Scale first, then offset, four floats each. The block also takes part in the reuse test, so
    // any change to it forces a new copy.
    float pos[8] = {1.0f, 1.0f, s, 1.0f, 0.0f, 0.0f, o, 0.0f};
    static const double zoom = [] {
        const char *v = std::getenv("DBG_ZOOM");
        return v != nullptr ? std::atof(v) : 0.0;
    }();
    if (zoom > 0.0) {
        static double cx = 0.0;
        static double cy = 0.0;
        static const bool centred = [] {
            const char *v = std::getenv("DBG_CENTER");
            return v != nullptr && std::sscanf(v, "%lf,%lf", &cx, &cy) == 2;
        }();
        (void)centred;
        pos[0] = pos[1] = static_cast<float>(zoom);
        // The offset moves the chosen centre to 0 after scaling: zoom 4 around 0.5 gives an offset
        // of -2, and 0.5 * 4 - 2 = 0.
        pos[4] = static_cast<float>(-cx * zoom);
        pos[5] = static_cast<float>(-cy * zoom);
        pos[6] = 0.0f;
    }

    // The highest constant the shader reads decides how much is copied; with no entry all 512 are.
    int32_t e = entry != nullptr ? entry->highest_constant : 511;
    uint32_t mask = r != nullptr ? r->input_mask : g_vertex_layout.mask;
    // With the full mask g_main_vs may serve the draw, so the copy must also reach the highest
    // constant that shader reads.
    if (mask == 0xFFFF) e = std::max(e, g_main_vs.ready != 0 ? g_main_vs.highest_constant : 511);
    if (b.fg_proxy != 0 && e < 8) e = 7;
    // Rounded up to a multiple of 256 bytes: a highest constant of 16 needs 272 bytes and copies
    // 512. The maximum, 511, gives 8192, which ends exactly where the position block starts.
    uint32_t bytes = ((static_cast<uint32_t>(e + 1) * 16u) + 255u) & ~255u;
    // A shader without constants gives 0 bytes, but the fallback matrix still needs room.
    if (bytes == 0 && fallback) bytes = 256;

    ConstantMemo &m = s_memo;
    // Sharing needs the same state, enough bytes, the same fallback choice and an equal position
    // block. The constants must be unchanged, or all changes since the last draw must lie above
    // the copy: 512 bytes cover c0 to c31, so changes from c32 upwards do not matter.
    bool reuse = r != nullptr && b.vs_constant_memo == st && m.bytes >= bytes && m.fallback == (fallback ? 1u : 0u) &&
                 std::memcmp(m.block, pos, sizeof pos) == 0 &&
                 (st->const_change_count == m.counter ||
                  (st->const_range_open != 0 && st->const_range_first_count == m.counter &&
                   st->const_range_min >= m.bytes / 16));
    if (reuse) {
        // The record points at the earlier draw's slot and takes over its full length; this draw's
        // own vertex slot stays unwritten.
        r->vs_const_slot = m.slot;
        r->vs_const_bytes = m.bytes;
        g_constant_stats.reused++;
    } else {
        uint8_t *slot = p.vs_constants_mapped + static_cast<size_t>(draw_index) * VS_CONSTANT_SLOT_BYTES;
        if (fallback) {
            const float fixed[16] = {1.358f, 0, 0, 0, 0, 2.414f, 0, 0, 0, 0, 0.01010101f, 1, 0, 0, -0.01010101f, 0};
            // The fixed perspective matrix takes the place of c0 to c3, and the guest's values
            // continue from c4 at byte 64.
            std::memcpy(slot, fixed, sizeof fixed);
            if (bytes > 64) std::memcpy(slot + 64, &st->vp_constants[4][0], bytes - 64);
        } else {
            std::memcpy(slot, st->vp_constants, bytes);
        }
        // The position block has a fixed place behind the largest possible constant copy, so its
        // offset does not depend on the shader.
        std::memcpy(slot + 8192, pos, sizeof pos);
        b.vs_constant_memo = st;
        m.slot = draw_index;
        m.bytes = bytes;
        m.fallback = fallback ? 1u : 0u;
        std::memcpy(m.block, pos, sizeof pos);
        if (r != nullptr) r->vs_const_bytes = bytes;
        // The byte count is a multiple of 256, so the OR adds exactly the 32 bytes of the position
        // block.
        g_constant_stats.vp_bytes += bytes | 32u;
        // The dump reads the slot back, so it has to come after both copies; a draw that reused a
        // slot is not dumped.
        draw_dump(st, r, vs_index, slot);
    }
    // Updated after a reuse as well: the changes skipped so far lie above the copy, so the next
    // draw only has to judge what changes from here on.
    m.counter = st->const_change_count;

    static const long dbg_cb = [] {
        const char *v = std::getenv("RSX_DBG_CB");
        return v != nullptr ? static_cast<long>(std::strtoul(v, nullptr, 16)) : -1L;
    }();
    static uint32_t dbg_cb_printed = 0;
    // Printed after the reuse decision, so the slot shown is the one the draw will really read,
    // which may belong to an earlier draw.
    if (dbg_cb >= 0 && r != nullptr && r->units[0].offset == static_cast<uint32_t>(dbg_cb) && dbg_cb_printed < 4) {
        dbg_cb_printed++;
        std::fprintf(stderr, "[DUCKCB] slot=%u vs_idx=%d posscale=(%g %g %g) posoffset=(%g %g %g)%c", r->vs_const_slot,
                     vs_index, static_cast<double>(pos[0]), static_cast<double>(pos[1]), static_cast<double>(pos[2]),
                     static_cast<double>(pos[4]), static_cast<double>(pos[5]), static_cast<double>(pos[6]), '\n');
        for (int i = 256; i < 260; ++i)
            std::fprintf(stderr, "[DUCKCB]   c%d=(%g %g %g %g)%c", i, static_cast<double>(bits_float(st->vp_constants[i][0])),
                         static_cast<double>(bits_float(st->vp_constants[i][1])),
                         static_cast<double>(bits_float(st->vp_constants[i][2])),
                         static_cast<double>(bits_float(st->vp_constants[i][3])), '\n');
    }
    if (timed) g_draw_time.constants += qpc_seconds() - t0;
}
