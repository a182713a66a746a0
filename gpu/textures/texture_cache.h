// The texture cache: guest textures converted into device textures, 512 slots found through a
// 2048-bucket index keyed by address, size, format, cube flag, level count and pitch. A slot is
// checked once per frame against the guest pages' write generations and a sampled content hash;
// a stale or missing one is converted into the record parity's upload buffer and copied.
//
// Thread: the frame-clock thread, inside the frame replay.
#pragma once

#include "gpu/gfx/gfx.h"

#include <cstdint>

struct DrawRecord;
struct GfxCommandList;

constexpr uint32_t TEXTURE_SLOT_COUNT = 512;
constexpr uint32_t TEXTURE_INDEX_BUCKETS = 2048;

struct TextureSlot {
    GfxResource *resource;
    GfxResource *upload[3];
    uint64_t upload_size[3];
    uint64_t serial;
    uint32_t offset;
    uint32_t width, height, format, levels, pitch;
    uint32_t upload_width, upload_height, upload_levels;
    uint32_t dxgi_format;
    uint32_t content_hash;
    uint64_t write_gen;
    uint32_t first_page, last_page;
    uint32_t cube;
    uint32_t raw_offset;
    uint64_t hd_hash;   // the texture's HD hash, 0 when not computed
    uint64_t hd_bytes;  // what the slot charges to the HD budget
    uint32_t prompt_family;   // the prompt family the upload was made for
    uint32_t variant;         // 0, or the draw's prompt selector + 1 (a separate entry for that family)
    uint8_t prompt_replaced;  // the texels came from a prompt atlas or carry a prompt patch
    uint8_t ui_candidate;     // may carry button prompts: compared with the frame's prompt family
    // The frame (g_textures.frame) in which the slot was last validated or uploaded: a slot counts as
    // validated in that frame only, so starting a frame touches no slot.
    uint64_t validated;
};

struct TextureIndexBucket {
    uint64_t key;
    uint16_t slot;  // slot + 1, 0 empty
};

struct TextureCache {
    TextureSlot slots[TEXTURE_SLOT_COUNT];
    TextureIndexBucket index[TEXTURE_INDEX_BUCKETS];
    uint32_t cursor;
    uint64_t frame;    // starts at 1; 0 in a slot never matches
    uint64_t uploads;  // every conversion (tests and statistics)
    uint32_t prompt_family;  // the frame's prompt family, taken at its start
};
extern TextureCache g_textures;

// The renderer's resource serial counter: every texture, colour target and screen copy made takes
// the next value, so a view's (resource, serial) pair never names two pictures.
uint64_t texture_next_serial();
// The command list uploads are recorded on (the frame's list, set by the replay before binding).
void texture_cache_set_list(GfxCommandList *list);
// The slot (0..511) whose resource is in pixel-shader-resource state, or -1. prompt_selector: -1
// none, 0..3 a prompt family, 4..19 a two-player pair (see gpu/textures/prompt_atlas.h).
int32_t texture_cache_bind(uint32_t offset, uint32_t width, uint32_t height, uint32_t format, uint32_t cube,
                           uint32_t mip_count, uint32_t pitch, int32_t prompt_selector, uint32_t address_word);
// Start of a frame's binds: every slot is checked again at its first bind, and the prompt family
// the frame is drawn for is taken.
void texture_cache_frame_start();
uint64_t texture_cache_key(uint32_t raw_offset, uint32_t format, uint32_t width, uint32_t height, uint32_t cube,
                           uint32_t levels, uint32_t pitch, uint32_t variant);
// FNV-1a 32 over at most about 1,024 little-endian words of the n bytes (every 4th byte up to 4 KiB).
uint32_t texture_sampled_hash(const uint8_t *bytes, uint64_t n);
// The device format of a base format's kind (the format byte & 0x9F).
GfxFormat texture_kind_format(uint32_t kind);
uint32_t texture_cube_mask(const DrawRecord &record);
uint32_t texture_remap_to_mapping(uint32_t remap, uint32_t base_format);
void texture_index_rebuild();
void texture_index_insert(uint64_t key, uint32_t slot);
// Shut-down: every resource and upload buffer is released.
void texture_cache_release();
// Tests: the cached switches are read again.
void texture_cache_reset_switches_for_tests();
// Tests: the next `count` uploads find their upload buffer unmappable (as a failed map).
void texture_cache_fail_uploads_for_tests(uint32_t count);
