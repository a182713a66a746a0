// Button-prompt atlases: replacement images of the game's prompt textures for the other prompt
// families (Xbox, Nintendo, keyboard and mouse) and for two-player pairs of differing families.
// An atlas is a PNG named by the HD hash of the guest texture it replaces, of that texture's size,
// in a folder per family (root/xbox, root/nintendo, root/keyboard_mouse) or per pair
// (root/duel/<left>-<right>); an HDP patch beside it can put the prompts into the texture's BC7 HD
// asset instead.
//
// Selectors: 1 Xbox, 2 Nintendo, 3 keyboard and mouse, 4 + 4 x left + right (4..19) a pair of the
// left and right players' families (each 0..3). Selector 0, the game's own prompts, has no atlases.
//
// Thread: the frame-clock thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t PROMPT_SELECTORS = 20;
constexpr uint32_t PROMPT_ATLAS_LIMIT = 256;

// One atlas. Its image and its patch are read at the first request, once: a failure is kept.
struct PromptAtlasEntry {
    uint64_t hash;
    uint32_t width, height;
    std::vector<uint8_t> pixels;  // RGBA8, empty until decoded (and after a failed decode)
    std::vector<uint8_t> patch;   // the HDP file, empty until read (and after a failed read)
    uint32_t patch_width, patch_height, patch_levels;
    uint32_t patch_tried;
    uint32_t pixels_tried;
    std::string path;
};

struct PromptAtlasSet {
    uint32_t loaded;  // the folder has been listed
    std::vector<PromptAtlasEntry> entries;  // at most PROMPT_ATLAS_LIMIT, in listing order
};

// The prompts root: QUORLIN_BUTTON_PROMPTS_DIR when set and non-empty, then assets/button_prompts
// beside the executable, one folder up and as quorlin-vextor/assets/button_prompts two folders up,
// then quorlin-vextor/assets/button_prompts and assets/button_prompts under the working folder; the
// first that is a directory, empty for none.
std::string prompt_atlas_root();
// Lists the selector's folder once (later calls do nothing).
void prompt_atlas_load_set(int32_t selector);
// Whether the selector's set holds an atlas of exactly this size (the set is listed first).
bool prompt_atlas_sizes_match(int32_t selector, uint32_t width, uint32_t height);
// The atlas's RGBA8 pixels (width x height x 4), or null.
const uint8_t *prompt_atlas_image(int32_t selector, uint64_t hash, uint32_t width, uint32_t height);
// The atlas's HDP patch file and its size when it fits the HD asset's size and levels, or null.
const uint8_t *prompt_atlas_patch(int32_t selector, uint64_t hash, uint32_t width, uint32_t height, uint32_t hd_width,
                                  uint32_t hd_height, uint32_t hd_levels, size_t *out_size);
// The left family of a pair selector ((selector - 4) >> 2), -1 for any other selector: a pair
// without its own atlas falls back to the left player's.
int32_t prompt_left_family(int32_t selector);
// The set of a selector (tests; selectors outside 0..19 give an empty set).
const PromptAtlasSet &prompt_atlas_set(int32_t selector);
// Shut-down: pixels and patches freed, every set cleared (a later renderer lists again).
void prompt_atlas_shutdown();
