// The texture cache. Slots are plain records in one static table; the index is an open-addressed
// table of keys. Conversion is the guest layout's own (rsx_tex_to_linear); one buffer-to-image copy
// per subresource moves the converted texels into the slot's texture.
#include "gpu/textures/texture_cache.h"

#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/guest_read.h"
#include "gpu/rsx/gcm_display.h"
#include "gpu/rsx/rsx_texture.h"
#include "gpu/textures/hd_dump.h"
#include "gpu/textures/hd_textures.h"
#include "gpu/textures/prompt_atlas.h"
#include "gpu/textures/texture_upload_diag.h"
#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a guest texture binding into a host texture slot and uploads only when the slot is new or
// stale. texture_cache_bind derives a key, probes the index, and either keeps the slot found or
// fills one through a mapped buffer, recording copies on the list given to texture_cache_set_list.
// g_textures holds the slots, the index and the frame counter. texture_cache_frame_start must run
// between frames, because a slot validated in the current frame is neither checked again nor
// evicted. After texture_cache_release the list is unset, and binds return -1 until one is given
// again.
TextureCache g_textures;

namespace {

constexpr uint64_t FNV_PRIME = 0x100000001B3ull;

GfxCommandList *s_list = nullptr;
uint64_t s_serial = 0;
// -1 means not read yet, here and for the other switches, so a reset only has to put -1 back.
int s_nocache = -1;
std::atomic<int> s_vpchk{-1};
bool s_full_logged = false;
uint32_t s_fail_uploads = 0;  // tests: upload buffers that do not map

// A non-zero TEX_NOCACHE makes a slot stale at its first bind of a frame; later binds of that
// frame still reuse it.
bool nocache() {
    if (s_nocache < 0) {
        const char *v = std::getenv("TEX_NOCACHE");
        s_nocache = v != nullptr && std::atoi(v) != 0 ? 1 : 0;
    }
    return s_nocache != 0;
}

uint32_t bucket_of(uint64_t key) {
    return static_cast<uint32_t>((key >> 32) ^ key) & (TEXTURE_INDEX_BUCKETS - 1);
}

uint64_t align_up(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

// Whether any page under the slot was written after its upload snapshot.
bool pages_written(const TextureSlot &s) {
    // A slot's pages lie inside guest memory (the bind keeps no texture that runs past its top), so
    // one walk over the generation words covers them.
    const std::atomic<uint64_t> *g = &vm_page_gen[s.first_page & 0xFFFFF];
    const std::atomic<uint64_t> *last = &vm_page_gen[s.last_page & 0xFFFFF];
    for (; g <= last; ++g)
        if (g->load(std::memory_order_acquire) > s.write_gen) return true;
    return false;
}

void retire(GfxResource **r) {
    if (*r == nullptr) return;
    // A zero result means the resource was not kept for frames in flight, so it is released at
    // once; otherwise *r is left to retain_in_flight, which has the pointer's address.
    if (retain_in_flight(r, nullptr) == 0) {
        gfx_resource_release(*r);
        *r = nullptr;
    }
}

// HDAPPLY_DBG (a non-zero number, read once): the first 512 replacements, one line each.
std::atomic<int> s_apply_dbg{-1};
uint32_t s_apply_lines = 0;

void note_replacement(uint64_t hash, uint32_t offset, uint32_t width, uint32_t height, uint32_t format,
                      const HdApply &hd, bool prompt) {
    if (s_apply_lines >= 512) return;
    ++s_apply_lines;
    std::fprintf(stderr, "[hd_tex] apply %016llx off=0x%08X %ux%u fmt=0x%02X -> %ux%u%s\n",
                 static_cast<unsigned long long>(hash), offset, width, height, format, hd.width, hd.height,
                 prompt ? " (+prompt)" : "");
}

void barrier(GfxResource *r, GfxResourceState before, GfxResourceState after) {
    GfxBarrier b{r, GFX_ALL_SUBRESOURCES, before, after};
    gfx_cmd_barrier(s_list, 1, &b);
}

int s_budget = -1;
uint64_t s_budget_frame = 0;
uint64_t s_budget_binds = 0;
int s_off_bias = -1;
int s_remap = -1;
uint32_t s_remap_logged = 0;

int env_number(int *cache, const char *name) {
    if (*cache == -1) {
        const char *v = std::getenv(name);
        *cache = v != nullptr ? std::atoi(v) : 0;
        if (*cache == -1) *cache = 0;  // the cache's own mark; any negative value does nothing anyway
    }
    return *cache;
}

// TEX_BUDGET: at most that many binds of one rendered frame get a texture (hits count too).
bool over_budget() {
    int budget = env_number(&s_budget, "TEX_BUDGET");
    if (budget <= 0) return false;
    uint64_t frame = g_renderer.frame_number;
    if (frame != s_budget_frame) {
        s_budget_frame = frame;
        s_budget_binds = 0;
    }
    // The count is compared before it goes up: with a budget of 2 the first two binds see 0 and 1
    // and pass, the third sees 2 and is refused.
    return s_budget_binds++ >= static_cast<uint64_t>(budget);
}

// Whether the texture looks empty: no non-zero byte at every 97th of its first level's first bytes.
bool looks_empty(uint32_t address, uint64_t level0_bytes) {
    // At most 128 KiB is sampled, so no more than 1352 bytes are read. As 97 is one more than a
    // multiple of 4, successive samples fall on a different byte of a 4-byte texel: 0, 97, 194 and
    // 291 hit bytes 0, 1, 2 and 3.
    uint64_t n = std::min<uint64_t>(level0_bytes, 0x20000);
    const uint8_t *p = guest_span(address, n);
    if (p == nullptr) return false;  // unreadable bytes are not taken for empty ones
    for (uint64_t i = 0; i < n; i += 97)
        if (p[i] != 0) return false;
    return true;
}

// The address the upload reads: the bound one moved by TEX_OFF_BIAS or TEX_REMAP (the key keeps the
// bound one).
uint32_t read_address(uint32_t offset, uint32_t width, uint32_t height, uint32_t bpp) {
    uint64_t level0 = static_cast<uint64_t>(width) * height * bpp;
    uint64_t address = offset;
    int bias = env_number(&s_off_bias, "TEX_OFF_BIAS");
    // Bias 1 steps back by one level 0, and only where the result stays above 0, since address 0
    // means nothing to read.
    if (bias == 1 && address > level0) {
        address -= level0;
    } else if (bias >= 2 && (bias == 2 || looks_empty(offset, level0))) {
        // Bias 2 steps forward over a whole mip chain whatever the texels hold, a higher bias only
        // when the bound ones look empty. For 4x4 at 4 bytes the chain is 64 + 16 + 4 = 84.
        uint64_t chain = 0;
        for (uint64_t w = width, h = height;;) {
            chain += w * h * bpp;
            if (w == 1 && h == 1) break;
            w /= 2;
            h /= 2;
            if (w == 0 || h == 0) break;
        }
        address += chain;
    }
    // A move past the top of the 32-bit space leaves nothing to read (the bind then gets no texture).
    if (address > 0xFFFFFFFFull) return 0;
    if (env_number(&s_remap, "TEX_REMAP") != 0 &&
        looks_empty(static_cast<uint32_t>(address), level0)) {
        uint32_t to = cellGcm_take_tex_remap(static_cast<uint32_t>(level0));
        if (to != 0) {
            if (s_remap_logged < 8) {
                s_remap_logged++;
                std::fprintf(stderr, "[TEXREMAP] 0x%08X (%ux%u, %u bytes) -> 0x%08X%c", static_cast<uint32_t>(address),
                             width, height, static_cast<uint32_t>(level0), to, '\n');
            }
            address = to;
        }
    }
    return static_cast<uint32_t>(address);
}

}  // namespace

uint64_t texture_next_serial() {
    // The first serial is 1, so 0 in a slot can stand for no texture. The counter is not cleared
    // on release, and textures made later still get new numbers.
    return ++s_serial;
}

void texture_cache_set_list(GfxCommandList *list) {
    s_list = list;
}

uint64_t texture_cache_key(uint32_t raw_offset, uint32_t format, uint32_t width, uint32_t height, uint32_t cube,
                           uint32_t levels, uint32_t pitch, uint32_t variant) {
    // Each round mixes in more fields and folds high bits down with k >> 30, because a multiply
    // carries changes only upward. The guest's bound offset goes in, not the moved one, so a
    // lookup needs no read_address. Equal keys are not proof of equality: the bind compares the
    // fields too.
    uint64_t k = (0xCBF29CE484222325ull ^ (static_cast<uint64_t>(raw_offset) << 32 | format)) * FNV_PRIME;
    k = (k ^ (static_cast<uint64_t>(width) << 32 | height) ^ (k >> 30)) * FNV_PRIME;
    k = (k ^ (static_cast<uint64_t>(cube) << 32 | levels) ^ (k >> 30)) * FNV_PRIME;
    k = (k ^ pitch ^ (k >> 30)) * FNV_PRIME;
    k = k ^ (k >> 30);
    if (variant != 0) {
        k = (k ^ variant) * FNV_PRIME;
        k = k ^ (k >> 30);
    }
    return k;
}

uint32_t texture_sampled_hash(const uint8_t *bytes, uint64_t n) {
    uint32_t h = 0x811C9DC5u;
    if (bytes == nullptr || n < 4) return h;
    // Up to 4096 bytes the words are read one after another; beyond that about 1024 to 1280
    // samples are spread over the run: 65536 bytes give a step of 64 and 1024 samples. A change
    // between samples goes unseen here, so the bind tests the pages as well.
    const uint64_t step = n <= 4096 ? 4 : n >> 10;
    // One pointer walk: the loads do not depend on the multiply chain, so the processor runs them
    // ahead by itself; the chain's latency is the whole cost.
    const uint8_t *end = bytes + (n - 3);
    for (const uint8_t *p = bytes; p < end; p += step) {
        uint32_t w;
        // memcpy because p need not be aligned: 5120 bytes already give a step of 5.
        std::memcpy(&w, p, 4);
        h = (h ^ w) * 0x01000193u;
    }
    return h;
}

GfxFormat texture_kind_format(uint32_t kind) {
    switch (kind) {
    case 1: return GFX_FORMAT_R8G8_UNORM;
    case 2: return GFX_FORMAT_R8G8B8A8_UNORM;
    case 3: return GFX_FORMAT_BC1_UNORM;
    case 4: return GFX_FORMAT_BC2_UNORM;
    case 5: return GFX_FORMAT_BC3_UNORM;
    case 6: return GFX_FORMAT_R16_UNORM;
    case 7: return GFX_FORMAT_R16G16_UNORM;
    case 8: return GFX_FORMAT_R16G16_FLOAT;
    case 9: return 10;  // R16G16B16A16_FLOAT
    case 10: return GFX_FORMAT_R32_FLOAT;
    case 11: return 2;  // R32G32B32A32_FLOAT
    default: return GFX_FORMAT_R8_UNORM;
    }
}

void texture_index_insert(uint64_t key, uint32_t slot) {
    uint32_t b = bucket_of(key);
    for (uint32_t n = 0; n < TEXTURE_INDEX_BUCKETS; ++n, b = (b + 1) & (TEXTURE_INDEX_BUCKETS - 1)) {
        TextureIndexBucket &e = g_textures.index[b];
        // Entries store slot + 1, so a zeroed bucket is free and slot 0 is held as 1. Meeting the
        // slot's own entry on the way replaces its key rather than adding a second one.
        if (e.slot == slot + 1) {
            e.key = key;
            return;
        }
        if (e.slot == 0) {
            e = TextureIndexBucket{key, static_cast<uint16_t>(slot + 1)};
            return;
        }
    }
}

// Single entries are not removed: probing stops at the first free bucket, so a hole would hide the
// keys placed beyond it. The whole table is refilled from the slots that hold a texture instead,
// with keys built from the same fields as in the bind.
void texture_index_rebuild() {
    std::memset(g_textures.index, 0, sizeof g_textures.index);
    for (uint32_t i = 0; i < TEXTURE_SLOT_COUNT; ++i) {
        const TextureSlot &s = g_textures.slots[i];
        if (s.resource == nullptr) continue;
        texture_index_insert(
            texture_cache_key(s.raw_offset, s.format, s.width, s.height, s.cube, s.levels, s.pitch, s.variant), i);
    }
}

void texture_cache_frame_start() {
    // Makes each slot due for a new check at its next bind. The prompt family is read once here,
    // so that the binds of one frame agree on it.
    g_textures.frame++;
    g_textures.prompt_family = get_prompt_family();
}

// Returns the slot index, or -1 when the draw gets no texture. The slot's identity fields are
// written after the copies are recorded, so a failure before that leaves a kept texture under its
// old key. A hit in the index skips the slot search but not the staleness check, which runs at the
// slot's first bind of a frame.
int32_t texture_cache_bind(uint32_t offset, uint32_t width, uint32_t height, uint32_t format, uint32_t cube,
                           uint32_t mip_count, uint32_t pitch, int32_t prompt_selector, uint32_t address_word) {
    RendererBackend &b = g_renderer;
    if (over_budget()) return -1;
    if (offset == 0 || width == 0 || height == 0 || vm_base == nullptr || b.srv_heap == nullptr || s_list == nullptr)
        return -1;
    // A cleared slot has validated 0, so frame 0 would make it look already checked.
    if (g_textures.frame == 0) g_textures.frame = 1;
    RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
    uint32_t levels = rsx_tex_mip_layout(format, width, height, mip_count, pitch, mips);
    if (levels == 0) return -1;
    // A cube needs square faces; the guest's own sizes are kept in the key either way.
    if (cube != 0 && width != height) cube = 0;
    uint32_t faces = cube != 0 ? 6 : 1;
    const RsxMipLevel &last = mips[levels - 1];
    // Cube faces lie a whole rsx_tex_total_size apart; a flat texture ends with the last byte of
    // its last level, so nothing beyond that is asked of guest memory.
    uint64_t face_stride = cube != 0 ? rsx_tex_total_size(format, width, height, mip_count, pitch)
                                     : static_cast<uint64_t>(last.offset) + last.layout.level_bytes;
    if (face_stride == 0 || last.layout.level_bytes == 0) return -1;
    uint64_t total_bytes = faces * face_stride;
    // Textures that run past the top of guest memory are never read.
    if (guest_span(offset, total_bytes) == nullptr) return -1;
    GfxFormat dxgi = texture_kind_format(mips[0].layout.kind);

    // Prompt variant: a draw that asks for another family than the frame's gets its own entry when
    // that family has an atlas of this size (also for the game's own prompts, family 0).
    const bool vpchk = env_switch_present(&s_vpchk, "VPCHK");
    if (s_apply_dbg.load(std::memory_order_relaxed) < 0)
        s_apply_dbg.store(env_number("HDAPPLY_DBG", 0) != 0 ? 1 : 0, std::memory_order_relaxed);
    const uint32_t base_format = format & 0x9F;
    const bool ui_candidate = cube == 0 && width >= 16 && height >= 16 && width <= 1024 && height <= 1024 &&
                              base_format >= 0x85 && base_format <= 0x88;
    const uint32_t frame_family = g_textures.prompt_family;
    // 0 means the frame's family; otherwise selector + 1, so selector 0 gives 1 and is told apart.
    uint32_t variant = 0;
    if (prompt_selector >= 0 && static_cast<uint32_t>(prompt_selector) != frame_family && ui_candidate && !vpchk) {
        // A draw that wants the game's own prompts has no atlas of its own; it needs a separate
        // entry only when the frame's family could replace this texture, so that family is asked.
        int32_t family = prompt_selector != 0 ? prompt_selector : static_cast<int32_t>(frame_family);
        if (family != 0 && prompt_atlas_sizes_match(family, width, height))
            variant = static_cast<uint32_t>(prompt_selector) + 1;
    }
    const uint32_t bind_family = variant != 0 ? static_cast<uint32_t>(prompt_selector) : frame_family;

    uint64_t key = texture_cache_key(offset, format, width, height, cube, levels, pitch, variant);
    int32_t found = -1;
    uint32_t bk = bucket_of(key);
    for (uint32_t n = 0; n < TEXTURE_INDEX_BUCKETS; ++n, bk = (bk + 1) & (TEXTURE_INDEX_BUCKETS - 1)) {
        const TextureIndexBucket &e = g_textures.index[bk];
        if (e.slot == 0) break;
        if (e.key != key) continue;
        const TextureSlot &s = g_textures.slots[e.slot - 1];
        // Settles keys that collide, and passes over entries whose slot has lost its texture.
        if (s.resource != nullptr && s.raw_offset == offset && s.width == width && s.height == height &&
            s.format == format && s.cube == cube && s.levels == levels && s.pitch == pitch && s.variant == variant) {
            found = e.slot - 1;
            break;
        }
    }
    uint32_t slot_index;
    bool identity_change = false;
    if (found >= 0) {
        TextureSlot &s = g_textures.slots[found];
        // Checked already in this frame: guest writes made since then show from the next frame on.
        if (s.validated == g_textures.frame) {
            if (dump_tex_enabled() != 0) hd_dump_count_bind(s.hd_hash);
            return found;
        }
        // The tests run from cheap to dear, and the sampled hash is taken only if no page number
        // shows a write. It reads s.offset, the address the last upload used, which TEX_OFF_BIAS
        // or TEX_REMAP may have moved.
        bool stale = (s.ui_candidate != 0 && s.prompt_family != bind_family) || nocache() || pages_written(s) ||
                     texture_sampled_hash(guest_span(s.offset, total_bytes), total_bytes) != s.content_hash;
        if (!stale) {
            s.validated = g_textures.frame;
            if (dump_tex_enabled() != 0) hd_dump_count_bind(s.hd_hash);
            return found;
        }
        slot_index = static_cast<uint32_t>(found);
    } else {
        int32_t empty = -1;
        int32_t reusable = -1;
        for (uint32_t n = 0; n < TEXTURE_SLOT_COUNT; ++n) {
            // The scan starts after the last slot taken, so reuse goes round the table. An empty
            // slot anywhere wins over a reusable one, and slots validated in this frame are left
            // alone because its draws may already refer to them.
            uint32_t i = (g_textures.cursor + n) % TEXTURE_SLOT_COUNT;
            const TextureSlot &s = g_textures.slots[i];
            if (s.resource == nullptr) {
                empty = static_cast<int32_t>(i);
                break;
            }
            if (reusable < 0 && s.validated != g_textures.frame) reusable = static_cast<int32_t>(i);
        }
        int32_t take = empty >= 0 ? empty : reusable;
        if (take < 0) {
            if (!s_full_logged) {
                s_full_logged = true;
                std::fprintf(stderr, "[VP texture] frame exceeds %u active texture slots\n", TEXTURE_SLOT_COUNT);
            }
            return -1;
        }
        slot_index = static_cast<uint32_t>(take);
        g_textures.cursor = (slot_index + 1) % TEXTURE_SLOT_COUNT;
        identity_change = g_textures.slots[slot_index].resource != nullptr;
    }
    TextureSlot &s = g_textures.slots[slot_index];
    // A slot has an upload buffer per parity, so this write does not touch a buffer that the
    // previous frame's copy may still be reading.
    uint32_t parity = b.record_parity % RENDERER_MAX_PARITIES;
    uint32_t raw_offset = offset;
    offset = read_address(raw_offset, width, height, mips[0].layout.compressed != 0 ? 1 : mips[0].layout.texel_bytes);
    const uint8_t *source = offset != 0 ? guest_span(offset, total_bytes) : nullptr;
    if (source == nullptr) {
        if (identity_change) texture_index_rebuild();
        return -1;
    }

    // Replacement and dumps: the HD mode is decided at the first upload, whatever VPCHK says; the
    // rest is skipped under VPCHK, which compares the guest's own texels. A texture is named by its
    // hash when a prompt atlas, a dump or the HD pack may want it; the hash reads level 0 only
    // inside guest memory (0 otherwise: nothing is replaced or dumped).
    int hd_mode = hd_mode_get();
    const bool hd_on = hd_mode != 0 && cube == 0 && !vpchk;
    bool dump_on = dump_tex_enabled() != 0 && cube == 0 && !vpchk;
    int ui_level = vpchk ? 0 : dump_ui_tex_level();
    uint32_t ui_limit = ui_level >= 2 ? 1024 : 512;
    bool ui_dump = ui_level != 0 && ui_candidate && width <= ui_limit && height <= ui_limit;
    const int32_t family = static_cast<int32_t>(bind_family);
    // Asked by size first, so texels are not hashed for a family that has no atlas of this size.
    const bool atlas_wanted = !vpchk && ui_candidate && family != 0 && prompt_atlas_sizes_match(family, width, height);
    uint64_t hd_hash = 0;
    HdApply hd{};
    bool replaced = false;
    if (hd_on || dump_on || ui_dump || atlas_wanted) hd_hash = hd_texture_hash(offset, width, height, mips[0].layout);
    if (hd_hash != 0) {
        if (ui_dump) ui_tex_dump(hd_hash, offset, width, height, format, mip_count, pitch, mips[0].layout);
        if (dump_on) {
            hd_dump_texture(hd_hash, offset, width, height, format, mip_count, pitch, mips[0].layout, address_word);
            hd_dump_count_bind(hd_hash);
        }
    }
    const uint8_t *atlas = nullptr;
    if (atlas_wanted && hd_hash != 0) {
        atlas = prompt_atlas_image(family, hd_hash, width, height);
        if (atlas == nullptr && prompt_left_family(family) >= 0)
            atlas = prompt_atlas_image(prompt_left_family(family), hd_hash, width, height);
    }
    const uint8_t *patch = nullptr;
    size_t patch_size = 0;
    if (hd_on) {
        // The slot's present charge is passed along because this upload replaces it; counted
        // twice, an asset could be refused for the room it already takes.
        replaced = hd_asset_find(hd_hash, width, height, hd_mode, s.resource != nullptr ? s.hd_bytes : 0, &hd) == 1;
        // An atlas goes into a BC7 asset as its patch; without one (or with a PNG asset) the atlas
        // is drawn at the guest size instead of the asset.
        if (replaced && atlas != nullptr) {
            if (hd.format == GFX_FORMAT_BC7_UNORM) {
                patch = prompt_atlas_patch(family, hd_hash, width, height, hd.width, hd.height, hd.levels, &patch_size);
                if (patch == nullptr && prompt_left_family(family) >= 0)
                    patch = prompt_atlas_patch(prompt_left_family(family), hd_hash, width, height, hd.width, hd.height,
                                               hd.levels, &patch_size);
            }
            if (patch == nullptr) replaced = false;
        }
    }
    // With a patch the prompts go in through the asset; atlas must be null or the upload below
    // would choose it first.
    if (patch != nullptr) atlas = nullptr;
    const bool prompt_replaced = atlas != nullptr || patch != nullptr;
    if (replaced && s_apply_dbg.load(std::memory_order_relaxed) != 0)
        note_replacement(hd_hash, offset, width, height, format, hd, patch != nullptr);
    uint32_t upload_width = replaced ? hd.width : width;
    uint32_t upload_height = replaced ? hd.height : height;
    uint32_t upload_levels = replaced ? hd.levels : levels;
    GfxFormat upload_format = replaced ? hd.format : atlas != nullptr ? GFX_FORMAT_R8G8B8A8_UNORM : dxgi;
    const bool host_texels = replaced || atlas != nullptr;

    // From here on the bind is an upload: timed as the texture phase while the counters are on.
    struct UploadPhase {
        uint64_t start = perf_enabled() ? perf_phase_begin(PERF_KIND_TEXTURE) : 0;
        // Ends the phase on every return below; a start of 0 means the counters were off and there
        // is nothing to end.
        ~UploadPhase() {
            if (start != 0) perf_phase_end(PERF_KIND_TEXTURE, start);
        }
    } phase;

    // Footprints, face-major, rows of the converted level at 256-byte pitches.
    uint32_t subresources = faces * upload_levels;
    GfxFootprint prints[6 * RSX_TEX_MAX_LEVELS];
    uint64_t upload_total = 0;
    for (uint32_t f = 0; f < faces; ++f) {
        for (uint32_t l = 0; l < upload_levels; ++l) {
            GfxFootprint &fp = prints[f * upload_levels + l];
            // Levels start at multiples of 512. A 64x64 BC7 level has 16 rows of 16 blocks, 256
            // bytes each, 4096 in all; the 32x32 level then starts at 4096, with its 128-byte rows
            // padded to 256.
            upload_total = align_up(upload_total, 512);
            fp.offset = upload_total;
            fp.format = upload_format;
            fp.depth = 1;
            uint32_t rows;
            if (host_texels) {
                fp.width = std::max(upload_width >> l, 1u);
                fp.height = std::max(upload_height >> l, 1u);
                bool bc7 = upload_format == GFX_FORMAT_BC7_UNORM;
                uint64_t row_bytes = bc7 ? 16 * static_cast<uint64_t>((fp.width + 3) / 4) : 4 * static_cast<uint64_t>(fp.width);
                fp.row_pitch = static_cast<uint32_t>(align_up(row_bytes, 256));
                rows = bc7 ? (fp.height + 3) / 4 : fp.height;
            } else {
                const RsxTexelLayout &lay = mips[l].layout;
                fp.width = mips[l].width;
                fp.height = mips[l].height;
                fp.row_pitch = static_cast<uint32_t>(align_up(lay.host_row_bytes, 256));
                rows = lay.compressed != 0 ? (mips[l].height + 3) / 4 : mips[l].height;
            }
            upload_total += static_cast<uint64_t>(fp.row_pitch) * rows;
        }
    }

    bool existed = s.resource != nullptr;
    bool retired_old = identity_change;
    // Size, levels and format are fixed when a texture is made, so a change here needs a new one.
    // A slot taken over with the same shape keeps its texture and buffers and is just filled
    // again.
    if (existed && (s.upload_width != upload_width || s.upload_height != upload_height || s.format != format ||
                    s.cube != cube || s.upload_levels != upload_levels || s.dxgi_format != upload_format)) {
        retire(&s.resource);
        for (uint32_t p = 0; p < 3; ++p) {
            retire(&s.upload[p]);
            s.upload_size[p] = 0;
        }
        hd_charge(s.hd_bytes, 0);
        s.hd_bytes = 0;
        s.serial = 0;
        existed = false;
        retired_old = true;
    }
    const bool created = s.resource == nullptr;
    if (created) {
        GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, upload_width, upload_height, static_cast<uint16_t>(faces),
                          static_cast<uint16_t>(upload_levels), upload_format, 1, GFX_RESOURCE_FLAG_NONE};
        if (gfx_create_committed_resource(b.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_COPY_DEST, nullptr, &s.resource) < 0) {
            s.resource = nullptr;
            if (retired_old) texture_index_rebuild();
            return -1;
        }
        s.serial = texture_next_serial();
    }
    // Without its texels a texture made by this bind is given up again (the slot empty, its old
    // key passed over); a kept texture keeps its picture, identity and key, and the next bind retries.
    auto upload_failed = [&]() -> int32_t {
        if (created) {
            gfx_resource_release(s.resource);
            s.resource = nullptr;
            s.serial = 0;
            hd_charge(s.hd_bytes, 0);
            s.hd_bytes = 0;
            if (s.upload[parity] != nullptr) gfx_resource_release(s.upload[parity]);
            s.upload[parity] = nullptr;
            s.upload_size[parity] = 0;
            if (retired_old) texture_index_rebuild();
        }
        return -1;
    };
    uint64_t charge = replaced ? hd.bytes : 0;
    if (s.hd_bytes != charge) {
        hd_charge(s.hd_bytes, charge);
        s.hd_bytes = charge;
    }
    // The buffer is kept while it is large enough; a smaller one is retired, as its last copy may
    // still be pending.
    if (s.upload[parity] == nullptr || s.upload_size[parity] < upload_total) {
        retire(&s.upload[parity]);
        GfxResourceDesc d{GFX_DIMENSION_BUFFER, upload_total, 1, 1, 1, 0, 1, GFX_RESOURCE_FLAG_NONE};
        if (gfx_create_committed_resource(b.device, GFX_HEAP_UPLOAD, &d, GFX_STATE_GENERIC_READ, nullptr,
                                          &s.upload[parity]) < 0) {
            s.upload[parity] = nullptr;
            s.upload_size[parity] = 0;
            return upload_failed();
        }
        s.upload_size[parity] = upload_total;
    }
    void *mapped = nullptr;
    if (s_fail_uploads > 0) {
        s_fail_uploads--;
        return upload_failed();
    }
    if (gfx_resource_map(s.upload[parity], &mapped) < 0 || mapped == nullptr) return upload_failed();
    // Taken before the bytes are read: a store after it makes the slot stale.
    s.write_gen = vm_write_gen.load(std::memory_order_acquire);
    if (atlas != nullptr) {
        hd_rgba_upload(static_cast<uint8_t *>(mapped), atlas, width, height, levels, prints);
    } else if (replaced && hd.format == GFX_FORMAT_BC7_UNORM) {
        hd_bc7_upload(static_cast<uint8_t *>(mapped), hd, prints);
        // After the asset's own blocks, because the patch writes over part of them.
        if (patch != nullptr) hdp_patch_upload(static_cast<uint8_t *>(mapped), hd, prints, patch, patch_size);
    } else if (replaced) {
        hd_rgba_upload(static_cast<uint8_t *>(mapped), hd.rgba, hd.width, hd.height, hd.levels, prints);
    } else {
        int keep = rsx_tex_rgba_mode();
        for (uint32_t f = 0; f < faces; ++f) {
            for (uint32_t l = 0; l < levels; ++l) {
                const GfxFootprint &fp = prints[f * levels + l];
                rsx_tex_to_linear(static_cast<uint8_t *>(mapped) + fp.offset, fp.row_pitch,
                                  source + f * face_stride + mips[l].offset, mips[l].width, mips[l].height,
                                  &mips[l].layout, keep);
            }
        }
        texture_upload_diagnostics(TextureUploadView{offset, raw_offset, width, height, format, levels, faces,
                                                     face_stride, mips, source, static_cast<uint8_t *>(mapped), prints});
    }
    gfx_resource_unmap(s.upload[parity]);
    // Only a kept texture is in the shader state; a new one was created as a copy destination.
    if (existed) barrier(s.resource, GFX_STATE_PIXEL_SHADER_RESOURCE, GFX_STATE_COPY_DEST);
    for (uint32_t i = 0; i < subresources; ++i) {
        GfxCopyLocation dst{s.resource, GFX_COPY_SUBRESOURCE, i, GfxFootprint{}};
        GfxCopyLocation src{s.upload[parity], GFX_COPY_FOOTPRINT, 0, prints[i]};
        gfx_cmd_copy_texture_region(s_list, &dst, 0, 0, 0, &src, nullptr);
    }
    barrier(s.resource, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE);
    g_textures.uploads++;

    // Must be worked out before the fields below are overwritten.
    bool fresh_identity = !(s.raw_offset == raw_offset && s.width == width && s.height == height && s.format == format &&
                            s.cube == cube && s.levels == levels && s.pitch == pitch && s.variant == variant);
    s.offset = offset;
    s.raw_offset = raw_offset;
    s.width = width;
    s.height = height;
    s.format = format;
    s.cube = cube;
    s.levels = levels;
    s.pitch = pitch;
    s.upload_width = upload_width;
    s.upload_height = upload_height;
    s.upload_levels = upload_levels;
    s.dxgi_format = upload_format;
    s.hd_hash = hd_hash;
    s.variant = variant;
    s.prompt_family = bind_family;
    s.prompt_replaced = prompt_replaced ? 1 : 0;
    s.ui_candidate = ui_candidate ? 1 : 0;
    // Taken over the guest's bytes even when an asset or atlas is shown, so that a change in guest
    // memory still makes the slot stale.
    s.content_hash = texture_sampled_hash(source, total_bytes);
    s.first_page = offset >> 12;
    // The - 1 keeps a texture that ends on a page boundary off the next page: 0x12000 plus 0x1000
    // bytes ends at 0x12FFF, page 0x12.
    s.last_page = static_cast<uint32_t>((offset + total_bytes - 1) >> 12);
    s.validated = g_textures.frame;
    // A slot taken from another texture leaves its old key behind, so the table is refilled; a
    // slot that was empty needs only an insert, and a refreshed one keeps its entry.
    if (identity_change || (found >= 0 && fresh_identity)) {
        texture_index_rebuild();
    } else if (found < 0) {
        texture_index_insert(key, slot_index);
    }
    return static_cast<int32_t>(slot_index);
}

uint32_t texture_remap_to_mapping(uint32_t remap, uint32_t base_format) {
    // TEX_REMAP_ID (read once): 1 identity, 2 every channel from the next one, 3 red and blue swapped.
    static const int forced = [] {
        const char *v = std::getenv("TEX_REMAP_ID");
        return v != nullptr ? std::atoi(v) : 0;
    }();
    static const bool debug = std::getenv("REMAPDBG") != nullptr;
    static uint32_t seen[32];
    static uint32_t seen_count = 0;
    uint8_t sel[4];
    rsx_tex_decode_remap(remap, base_format, sel);  // A, R, G, B
    // Three bits per output: red in bits 0 to 2, then green, blue and alpha; 0x1000 is the bit
    // that Direct3D 12 mappings keep set. Identity is 0 | 1 << 3 | 2 << 6 | 3 << 9, which is
    // 0x688, and with that bit 0x1688.
    uint32_t mapping = (sel[1] & 7u) | (sel[2] & 7u) << 3 | (sel[3] & 7u) << 6 | (sel[0] & 7u) << 9 | 0x1000u;
    if (forced == 1) mapping = 0x1688;
    if (forced == 2) mapping = 0x10D1;
    if (forced == 3) mapping = 0x160A;
    if (debug && seen_count < 32) {
        uint32_t pair = base_format << 16 | (remap & 0xFFFF);
        if (std::find(seen, seen + seen_count, pair) == seen + seen_count) {
            seen[seen_count++] = pair;
            std::fprintf(stderr, "[REMAP] basef=0x%02X c1=0x%04X -> destR=%u destG=%u destB=%u destA=%u%c", base_format,
                         remap & 0xFFFF, mapping & 7, (mapping >> 3) & 7, (mapping >> 6) & 7, (mapping >> 9) & 7, '\n');
        }
    }
    return mapping;
}

void texture_cache_release() {
    for (TextureSlot &s : g_textures.slots) {
        // Released directly, without the in-flight list, so the GPU must be done with these
        // textures and buffers by now.
        if (s.resource != nullptr) gfx_resource_release(s.resource);
        for (GfxResource *u : s.upload)
            if (u != nullptr) gfx_resource_release(u);
    }
    // Also empties the index and sets the frame to 0, which the next frame start or bind raises.
    // Clearing bytes like this requires TextureCache to stay free of members with constructors.
    std::memset(&g_textures, 0, sizeof g_textures);
    s_list = nullptr;
    // The dump manifest is written a last time before the pack's pixels and files go.
    hd_dump_shutdown();
    hd_shutdown();
    prompt_atlas_shutdown();
}

void texture_cache_fail_uploads_for_tests(uint32_t count) {
    s_fail_uploads = count;
}

// Puts the marks back so that the next use reads the environment again. TEX_REMAP_ID, REMAPDBG and
// RSX_CUBE_TEX are held in function statics and keep their first values; the slots and the list
// are untouched.
void texture_cache_reset_switches_for_tests() {
    s_fail_uploads = 0;
    s_nocache = -1;
    s_budget = s_off_bias = s_remap = -1;
    s_budget_frame = s_budget_binds = 0;
    s_remap_logged = 0;
    s_vpchk.store(-1);
    s_apply_dbg.store(-1);
    s_apply_lines = 0;
    hd_dump_reset_for_tests();
    s_full_logged = false;
}

uint32_t texture_cube_mask(const DrawRecord &r) {
    static int on = -1;
    if (on < 0) {
        const char *v = std::getenv("RSX_CUBE_TEX");
        // On when RSX_CUBE_TEX is unset; a value that atoi reads as 0 turns it off, and the mask
        // is then 0.
        on = v == nullptr || std::atoi(v) != 0 ? 1 : 0;
    }
    if (on == 0) return 0;
    uint32_t mask = 0;
    for (uint32_t u = 0; u < 16; ++u) {
        const DrawTextureUnit &t = r.units[u];
        // A unit counts when its fp_texture_mask bit is set, it is bound and it is marked as a
        // cube: units 0 and 3 give 0x9.
        if (((r.fp_texture_mask >> u) & 1) != 0 && t.bound != 0 && t.cube != 0) mask |= 1u << u;
    }
    return mask;
}
