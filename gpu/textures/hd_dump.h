// Texture dumps for pack makers: guest textures written as PNGs named by their HD hash, with a
// tab-separated manifest of their size, format, mips, pitch, binds, address mode and colour kind;
// and a smaller dump of the textures that may carry button prompts, with an appended manifest.
// Both are off unless their switch is set. Paths are relative to the working folder.
//
// Thread: the frame-clock thread (the texture cache's bind and the renderer's shut-down).
#pragma once

#include "gpu/rsx/rsx_texture.h"

#include <cstdint>
#include <string>

constexpr uint32_t HD_DUMP_MAX_ENTRIES = 4096;
constexpr uint32_t HD_DUMP_INDEX_BUCKETS = 8192;
constexpr uint32_t HD_DUMP_MAX_GROUPS = 128;
constexpr uint32_t HD_DUMP_PER_GROUP = 32;
constexpr uint32_t HD_DUMP_UI_REMEMBERED = 512;
constexpr uint32_t HD_DUMP_MANIFEST_BINDS = 65536;

struct HdDumpEntry {
    uint64_t hash;
    uint32_t width, height;
    uint32_t fmt;    // the format byte as bound
    uint32_t mips;
    uint32_t pitch;
    uint32_t binds;  // counted since the dump, saturating
    uint8_t repeat;  // wrap on either axis
    uint8_t srgb;    // DXT1/3/5 or A8R8G8B8
    uint8_t png;
};

// QUORLIN_DUMP_TEX set, non-empty and not "0" (read once).
int dump_tex_enabled();
// QUORLIN_DUMP_UI_TEX: 0 when unset, empty or "0"; else its value, anything below 2 (text too) 1.
int dump_ui_tex_level();

// Dumps level 0 of a texture at a guest address once per hash (caps, messages and the PNG as the
// header says); a failed write records nothing, so the next upload tries again.
void hd_dump_texture(uint64_t hash, uint32_t address, uint32_t width, uint32_t height, uint32_t format, uint32_t mips,
                     uint32_t pitch, const RsxTexelLayout &layout, uint32_t address_word);
// One bind of a dumped texture; every 65,536 binds and 10 s the manifest is written again.
void hd_dump_count_bind(uint64_t hash);
// A texture that may carry prompts: dumped into its own folder, its line appended to that manifest.
void ui_tex_dump(uint64_t hash, uint32_t address, uint32_t width, uint32_t height, uint32_t format, uint32_t mips,
                 uint32_t pitch, const RsxTexelLayout &layout);
// Writes the whole manifest to a temporary file and renames it over the old one, so a crash or a
// full disk keeps the previous manifest; nothing when no texture was dumped.
void hd_dump_write_manifest();
// The renderer's shut-down: the last manifest write, the dropped-variants line, all state cleared.
void hd_dump_shutdown();

// The manifest as it would be written now, and its path ("" before the first write).
std::string hd_dump_manifest_text();
const std::string &hd_dump_manifest_path();
uint32_t hd_dump_entry_count();
const HdDumpEntry *hd_dump_entries();
// Tests: all state cleared and the switches read again.
void hd_dump_reset_for_tests();
