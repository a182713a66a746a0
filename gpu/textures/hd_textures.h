// HD texture packs: guest textures are named by a hash of their level-0 texels, so that packs made
// on Windows match here byte for byte.
//
// Thread: the frame-clock thread.
#pragma once

#include "gpu/gfx/gfx.h"
#include "gpu/rsx/rsx_texture.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// FNV-1a 64 over the level-0 width, height and base format (4 little-endian bytes each, the format
// masked with 0x9F) and then the level's texel bytes as they lie in guest memory from address:
// block formats row by row (the used bytes of each block row, rows layout.pitch apart), swizzled
// levels as their whole stored run, linear levels row by row (width x texel bytes of each row).
// 0 when guest memory is absent or the bytes leave the 32-bit guest space: such a texture is
// neither replaced, dumped nor looked up.
uint64_t hd_texture_hash(uint32_t address, uint32_t width, uint32_t height, const RsxTexelLayout &layout);

// Mip levels of a full chain: sides halve (floor 1) until both are below 4, then one more; 1 when
// both sides are below 2; at most 14.
uint32_t hd_full_chain_count(uint32_t width, uint32_t height);

// Bytes of a BC7 chain: 16 per 4x4 block of every level.
uint64_t hd_bc7_chain_bytes(uint32_t width, uint32_t height, uint32_t levels);

// ---- The pack ------------------------------------------------------------------------------------

// One pack file (at most 4096, in scan order). PNG assets are RGBA8 (format 28) and keep their
// decoded pixels in rgba; DDS assets and HDP patches are BC7 (98) and keep the file (a patch: its
// base's file with the patch's blocks written over) in blob, the blocks from data_offset. Pixels
// and files are read at the first accepted use and kept until shut-down.
struct HdAsset {
    uint64_t hash;
    uint64_t base_hash;  // a patch's base asset
    uint32_t width, height;
    uint32_t format;
    uint32_t levels;  // 0 for PNG
    uint32_t data_offset;
    uint32_t data_size;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> blob;
    uint32_t is_patch, loaded, failed;
    std::string path;
};

// An accepted asset: pixels (PNG) or the asset itself (BC7), its size and levels (PNG: the full
// chain), the bytes it charges to the budget and its format.
struct HdApply {
    const uint8_t *rgba;
    const HdAsset *asset;
    uint32_t width, height, levels;
    uint64_t bytes;
    uint32_t format;
};

// 0 off, 1 PNG assets, 2 BC7 assets: PS3_HD_TEX when set (n >= 2 gives 2, 1 gives 1, else 0),
// otherwise decided by the pack (2 when it holds a BC7 asset); decided at the first call, kept.
int hd_mode_get();
// The pack, scanned once: the first existing folder of QUORLIN_HD_TEXTURES_DIR,
// $DIZOZEVIRIVUVI_VORO/mods/hd_textures and $DIZOZEVIRIVUVI_VORO/hd_textures (or, without that
// variable, <local app data>/QuorlinVextor/mods/hd_textures), then assets/hd_textures beside the
// executable, one and two folders up (the latter as quorlin-vextor/assets/hd_textures), then under
// the working folder. Files sort as Windows lists them (case-insensitive); extensions match in any
// case. Returns the asset count.
uint32_t hd_asset_scan();
// 1 with *out filled when the asset of the hash and mode fits the guest size (a whole scale of at
// most 8, the aspect kept) and the budget (the slot's own charge discounted), and loads; else 0,
// with a "[hd_tex] rejected ..." line once per hash (the first 64 hashes).
int hd_asset_find(uint64_t hash, uint32_t guest_width, uint32_t guest_height, int mode, uint64_t slot_bytes,
                  HdApply *out);
// Reads the asset once: 1 loaded, 0 failed (remembered).
int hd_asset_load(HdAsset *asset);
// PS3_HD_TEX_BUDGET_MB in MiB (floor 16, default 1024), read once.
uint64_t hd_budget_bytes();
// The bytes charged by all texture slots; a slot's charge changes from old to new bytes.
uint64_t hd_total_bytes();
void hd_charge(uint64_t old_bytes, uint64_t new_bytes);
// The host bytes loaded assets keep (decoded pixels and files), resident until shut-down whatever
// the slots charge: an asset whose slot was replaced keeps its memory.
uint64_t hd_resident_bytes();

// Uploads into a mapped buffer at the levels' footprints: RGBA8 level 0 and box-filtered levels
// ((a + b + c + d + 2) >> 2, the odd edge clamped); the asset's BC7 levels (stopping at a level
// the file does not hold); a patch's blocks over the uploaded levels (0 for a malformed patch).
void hd_rgba_upload(uint8_t *mapped, const uint8_t *rgba, uint32_t width, uint32_t height, uint32_t levels,
                    const GfxFootprint *footprints);
void hd_bc7_upload(uint8_t *mapped, const HdApply &apply, const GfxFootprint *footprints);
int hdp_patch_upload(uint8_t *mapped, const HdApply &apply, const GfxFootprint *footprints, const uint8_t *patch,
                     size_t size);

// File-name rules the pack and the prompt atlases share: the hash a name begins with (16
// hexadecimal digits, either case), Windows' listing order (case-insensitive, then as they stand),
// an extension in any case, and the runner executable's folder ('/'-separated, empty when unknown).
bool hd_name_hash(const std::string &name, uint64_t *hash);
bool hd_name_less(const std::string &a, const std::string &b);
bool hd_extension_is(const std::string &name, const char *ext);
std::string hd_exe_folder();
// The player's image files through stb_image, only as far as it can be trusted with them
// (runtime/media/stb_image_guard.h): the size and channels of a file (false when it is no picture
// or is refused), and a file's bytes decoded to RGBA8 (null likewise; freed with stbi_image_free).
bool hd_image_info(const std::string &path, int *width, int *height, int *comp);
uint8_t *hd_image_rgba(const std::vector<uint8_t> &file, int *width, int *height);
// An HDP header (32 bytes: "HDP1", base hash, width, height, levels, record count); false when
// malformed. A file must hold hdp_record_bytes(records) bytes.
bool hdp_parse(const uint8_t *head, size_t got, uint32_t *width, uint32_t *height, uint32_t *levels,
               uint32_t *records, uint64_t *base);
uint64_t hdp_record_bytes(uint32_t records);

// The table and the folder the scan found (tests, the dump).
const std::vector<HdAsset> &hd_assets();
const std::string &hd_pack_folder();
// Shut-down: frees every asset's memory, empties the table and clears the scan flag, the HD total,
// the message counters and the reject list. The mode stays decided.
void hd_shutdown();
// Tests: as shut-down, and the mode and the budget are read again.
void hd_reset_for_tests();
