// Off-screen colour targets and depth surfaces: the pool of 64 colour targets keyed by guest colour
// offset, seeded from guest memory when first made, and the 32 depth surfaces keyed by zeta offset
// and size, both kept across frames and retired through the retention lists when remade.
#include "gpu/replay/replay.h"

#include "gpu/output/frame_dump.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/guest_read.h"
#include "gpu/rsx/gcm_iomap.h"
#include "gpu/textures/texture_cache.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Turns one frame's draw records into the surfaces they need. replay_targets_prepare walks the
// records several times: it settles the scale, marks what the frame touches, then acquires depth
// surfaces and allocates colour targets. Marking comes first, so that making room for one record
// cannot evict a surface a later record draws to or samples. The state kept on each entry drives
// later barriers, and generations tell view writers when an entry has changed. Screen copies and
// sub-viewport captures come from the scene target and leave it in the render-target state.
RenderTarget g_render_targets[RENDER_TARGET_POOL];
DepthSurface g_depth_surfaces[DEPTH_SURFACE_SLOTS];
ScreenCopy g_screen_copy;
SubviewportCapture g_subviewport_captures[SUBVIEWPORT_CAPTURES];
uint32_t g_subviewport_capture_count = 0;

namespace {

// Goes up once per prepare that reaches the colour stage and is stamped into last_used, so the
// smallest stamp in the pool belongs to the target idle for longest.
uint64_t s_frame_serial = 0;
uint32_t s_created_logged = 0;
bool s_pool_full_logged = false;

// What each pool slot held when generations were last handed out. replay_targets_prepare compares
// it with the live entry to decide whether views must be rewritten.
struct SeenTarget {
    GfxResource *resource;
    uint32_t offset, width, height, format;
};
SeenTarget s_seen[RENDER_TARGET_POOL];

// The limit is the rounded size: (r * w + 50) / 100 may be at most 4096. At 200 percent a width of
// 2048 gives 409650 and passes, while 2049 gives 409850 and fails. Sides under 16 pixels are not
// enlarged.
bool scalable(uint32_t w, uint32_t h, uint32_t r) {
    return w >= 16 && h >= 16 && static_cast<uint64_t>(r) * w + 50 <= 409699 && static_cast<uint64_t>(r) * h + 50 <= 409699;
}

// The default covers both RGBA8 and R32_FLOAT, the other two formats replay_targets_prepare picks.
// A new format of another size needs a case here, since seed and rtt_pool_find_containing size
// guest memory with this.
uint32_t bytes_per_pixel(uint32_t format) {
    switch (format) {
    case 10: return 8;
    case 2: return 16;
    default: return 4;
    }
}

// A zero return from retain_in_flight means the resource was not kept, so it is released at once
// and the pointer cleared. Callers such as screen_copy_update test the pointer for null straight
// afterwards to decide whether to create a new texture.
void retire(GfxResource **r) {
    if (*r == nullptr) return;
    if (retain_in_flight(r, nullptr) == 0) {
        gfx_resource_release(*r);
        *r = nullptr;
    }
}

// Only records the transition. The caller must also store the new state in its entry, or the next
// barrier will name a wrong "before" state.
void barrier(GfxCommandList *list, GfxResource *r, uint32_t before, uint32_t after) {
    GfxBarrier b{r, GFX_ALL_SUBRESOURCES, before, after};
    gfx_cmd_barrier(list, 1, &b);
}

// The guest's pixels of the extent into the entry's texture, enlarged by replication above 100 %.
void seed(GfxCommandList *list, RenderTarget &t) {
    RendererBackend &b = g_renderer;
    // Address 0 is taken as an offset with no guest memory behind it, and the target is then left
    // unseeded.
    uint32_t address = cellGcmResolveOffset(t.offset);
    uint32_t bpp = bytes_per_pixel(t.format);
    // Widened to 64 bits before multiplying, so a large extent at 16 bytes per pixel cannot wrap
    // and pass the span check with a small size.
    uint64_t bytes = static_cast<uint64_t>(t.guest_width) * t.guest_height * bpp;
    // A target whose extent runs past the end of guest memory is left unseeded.
    const uint8_t *src = address != 0 ? guest_span(address, bytes) : nullptr;
    if (src == nullptr) return;
    // Looks for one non-zero byte, eight bytes at a time, and stops at the first hit. The last
    // read is shortened: 12 bytes are read as 8 and then 4. An all-zero range costs no upload
    // buffer and no copy.
    bool any = false;
    for (uint64_t i = 0; i < bytes && !any; i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, src + i, std::min<uint64_t>(8, bytes - i));
        any = w != 0;
    }
    if (!any) return;
    // Direct3D 12 wants texture rows in a buffer aligned to 256 bytes. A row of 1120 pixels at 4
    // bytes is 4480 bytes and becomes 4608.
    uint32_t pitch = (t.width * bpp + 255) / 256 * 256;
    GfxResourceDesc d{GFX_DIMENSION_BUFFER, static_cast<uint64_t>(pitch) * t.height, 1, 1, 1, 0, 1, GFX_RESOURCE_FLAG_NONE};
    // The entry may still own an older upload buffer that a frame in flight reads, so it is
    // retired before the pointer is overwritten.
    retire(&t.upload);
    if (gfx_create_committed_resource(b.device, GFX_HEAP_UPLOAD, &d, GFX_STATE_GENERIC_READ, nullptr, &t.upload) < 0) {
        t.upload = nullptr;
        return;
    }
    void *mapped = nullptr;
    // On a failed map the buffer stays with the entry and is retired or released along with it;
    // the texture just goes unseeded.
    if (gfx_resource_map(t.upload, &mapped) < 0 || mapped == nullptr) return;
    uint8_t *dst = static_cast<uint8_t *>(mapped);
    // gy and gx only move forward as y and x grow, so no division is needed per pixel. At 200
    // percent, output rows 0 and 1 read guest row 0 and rows 2 and 3 read guest row 1. The bound
    // on gy + 1 keeps the last rows inside the source.
    uint32_t gy = 0;
    for (uint32_t y = 0; y < t.height; ++y) {
        // Destination row y comes from the guest row whose replicated span holds it.
        while (gy + 1 < t.guest_height && replay_scaled(gy + 1, t.scale) <= y) ++gy;
        // Guest rows are read as tightly packed, the same layout the size in bytes was computed
        // from.
        const uint8_t *row = src + static_cast<uint64_t>(gy) * t.guest_width * bpp;
        uint8_t *out = dst + static_cast<uint64_t>(y) * pitch;
        uint32_t gx = 0;
        for (uint32_t x = 0; x < t.width; ++x) {
            while (gx + 1 < t.guest_width && replay_scaled(gx + 1, t.scale) <= x) ++gx;
            const uint8_t *s = row + static_cast<uint64_t>(gx) * bpp;
            uint8_t *o = out + static_cast<uint64_t>(x) * bpp;
            // The guest stores alpha first, so the bytes rotate by one: FF 10 20 30 becomes 10 20
            // 30 FF.
            if (t.format == GFX_FORMAT_R8G8B8A8_UNORM) {
                o[0] = s[1];
                o[1] = s[2];
                o[2] = s[3];
                o[3] = s[0];
            } else if (t.format == 10) {
                // Each pixel is four 16-bit values in big-endian order, so each pair of bytes is
                // swapped: 12 34 becomes 34 12.
                for (uint32_t k = 0; k < 8; k += 2) {
                    o[k] = s[k + 1];
                    o[k + 1] = s[k];
                }
            } else {
                // The remaining formats are made of 32-bit big-endian values: one per pixel at 4
                // bytes, four at 16 bytes. Each has its four bytes reversed.
                for (uint32_t k = 0; k < bpp; k += 4) {
                    o[k] = s[k + 3];
                    o[k + 1] = s[k + 2];
                    o[k + 2] = s[k + 1];
                    o[k + 3] = s[k];
                }
            }
        }
    }
    gfx_resource_unmap(t.upload);
    // The copy runs only when the GPU executes the list, so the upload buffer has to outlive this
    // call; t.upload keeps it. The texture must still be in the copy-destination state here.
    GfxCopyLocation dl{t.resource, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    GfxCopyLocation sl{t.upload, GFX_COPY_FOOTPRINT, 0, GfxFootprint{0, t.format, t.width, t.height, 1, pitch}};
    gfx_cmd_copy_texture_region(list, &dl, 0, 0, 0, &sl, nullptr);
}

// A colour target for the offset at the record's extent, format and percent; -1 when none.
int32_t allocate(GfxCommandList *list, uint32_t offset, uint32_t gw, uint32_t gh, uint32_t format, uint32_t percent) {
    RendererBackend &b = g_renderer;
    uint32_t w = replay_scaled(gw, percent);
    uint32_t h = replay_scaled(gh, percent);
    // An offset has at most one entry. When the entry's size, percent or format no longer fits, it
    // is remade in the same slot, so an index already handed out for this offset still names it.
    int32_t at = render_target_find(offset);
    if (at >= 0) {
        RenderTarget &t = g_render_targets[at];
        if (t.width == w && t.height == h && t.scale == percent && t.format == format) {
            // A target that fits keeps its contents from earlier frames and is not seeded again;
            // only its use stamps are renewed.
            t.used = 1;
            t.last_used = s_frame_serial;
            return at;
        }
        // The old pixels are not carried over. The new texture starts from guest memory through
        // seed, if that holds anything.
        retire(&t.resource);
        retire(&t.upload);
    } else {
        for (uint32_t i = 0; i < RENDER_TARGET_POOL && at < 0; ++i)
            if (g_render_targets[i].resource == nullptr) at = static_cast<int32_t>(i);
        if (at < 0) {
            // With no empty slot, the target idle for longest is evicted, the lowest index winning
            // a tie. Entries with used set belong to this frame and are passed over, which is why
            // the caller marks all records before it allocates.
            for (uint32_t i = 0; i < RENDER_TARGET_POOL; ++i) {
                const RenderTarget &t = g_render_targets[i];
                if (t.used != 0) continue;
                if (at < 0 || t.last_used < g_render_targets[at].last_used) at = static_cast<int32_t>(i);
            }
            if (at < 0) {
                // Logged once until replay_targets_release, because a full pool would otherwise
                // report on every allocation.
                if (!s_pool_full_logged) {
                    s_pool_full_logged = true;
                    std::fprintf(stderr, "[D3D12] offscreen RT pool full (%d active)\n", RENDER_TARGET_POOL);
                }
                return -1;
            }
            retire(&g_render_targets[at].resource);
            retire(&g_render_targets[at].upload);
        }
    }
    RenderTarget &t = g_render_targets[at];
    GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, w, h, 1, 1, format, 1, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET};
    GfxClearValue clear{format, {0, 0, 0, 0}, 0, 0};
    // Created as a copy destination so that seed can write to it without a barrier first. On
    // failure the slot is emptied, so render_target_find cannot return an entry without a texture.
    if (gfx_create_committed_resource(b.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_COPY_DEST, &clear, &t.resource) < 0) {
        t = RenderTarget{};
        return -1;
    }
    t.offset = offset;
    t.width = w;
    t.height = h;
    t.scale = percent;
    t.guest_width = gw;
    t.guest_height = gh;
    t.format = format;
    t.state = GFX_STATE_COPY_DEST;
    t.last_used = s_frame_serial;
    t.used = 1;
    if (percent > 100) std::fprintf(stderr, "[SCALE] color RT 0x%08X %ux%u -> %ux%u\n", offset, gw, gh, w, h);
    // seed has to run before the barrier below, which takes the texture out of the
    // copy-destination state. The entry ends up shader-readable whether or not anything was
    // seeded.
    seed(list, t);
    barrier(list, t.resource, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE);
    t.state = GFX_STATE_PIXEL_SHADER_RESOURCE;
    // The view's place depends only on the pool index, so remaking an entry overwrites the
    // descriptor of the texture it replaced.
    gfx_create_rtv(b.device, t.resource, nullptr, render_target_view(at));
    if (s_created_logged < 8) {
        s_created_logged++;
        std::printf("[D3D12] offscreen RT %d: off=0x%X %ux%u (render-to-texture)\n", at, offset, gw, gh);
    }
    return at;
}

// The scene-scale mode: the game's 3D scene target drawn at twice its size (PS3_SCENE_SCALE=2 at a
// render scale of 100 without frame generation), until a frame uses it in a way the doubling would
// break; then it stays off.
constexpr uint32_t SCENE_OFFSET = 0x0EAB0000u;
constexpr uint32_t SCENE_WIDTH = 1120;
constexpr uint32_t SCENE_HEIGHT = 584;
// -1 means not decided yet, 0 off and 1 on. replay_scene_scale decides once, and only
// replay_targets_release brings back -1.
int s_scene_scale = -1;

bool scene_extent(uint32_t w, uint32_t h) {
    return w == SCENE_WIDTH && h == SCENE_HEIGHT;
}

// The first reason this frame's records rule the scene-scale mode out, or null.
const char *scene_scale_conflict(uint32_t n, uint32_t r_scale) {
    // Runs before any surface is made, because doubling only works if every user of the scene
    // colour and its depth agrees on the size. A non-null result is the text to log.
    const RendererBackend &b = g_renderer;
    bool other_extent = false;
    uint32_t scene_passes = 0;
    bool have_zeta = false;
    uint32_t zeta = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const DrawRecord &r = b.draw_records[i];
        if (r.compact_format == 0) continue;
        // Tested before the rt_offset filter, because a pass with another main target can still
        // bind the scene as a secondary attachment.
        for (uint32_t m : r.mrt_offsets)
            if (m == SCENE_OFFSET) return "scene target bound as MRT";
        if (r.rt_offset != SCENE_OFFSET) continue;
        bool pass = r_scale > 100 ? scalable(r.rt_width, r.rt_height, r_scale) : scene_extent(r.rt_width, r.rt_height);
        if (!pass) {
            // Not a conflict by itself. It counts only if a real scene pass also appears, before
            // or after it, so the verdict waits until the loop ends.
            other_extent = true;
            continue;
        }
        scene_passes++;
        if (r.mrt_offsets[0] != 0 || r.mrt_offsets[1] != 0 || r.mrt_offsets[2] != 0) return "scene target has MRT attachments";
        // Colour and depth bound together must have the same size, so the depth surface has to
        // match the target's extent, and all scene passes must share one zeta offset.
        if (r.depth_format == 2 && r.zeta_offset != 0) {
            if (r.surface_width != r.rt_width || r.surface_height != r.rt_height || (have_zeta && zeta != r.zeta_offset))
                return "unexpected scene depth layout";
            have_zeta = true;
            zeta = r.zeta_offset;
        } else if (r.is_clear == 0 && (r.depth & 1) != 0) {
            return "scene depth surface unavailable";
        }
    }
    if (other_extent && scene_passes > 0) return "scene offset reused at another extent in the same batch";
    // A second walk, because the zeta offset is known only after the first. A record using that
    // depth surface outside a scene pass would need it at native size while the scene needs it
    // doubled.
    for (uint32_t i = 0; i < n && have_zeta; ++i) {
        const DrawRecord &r = b.draw_records[i];
        if (r.compact_format == 0 || r.zeta_offset != zeta || !scene_extent(r.surface_width, r.surface_height)) continue;
        bool pass = r.rt_offset == SCENE_OFFSET &&
                    (r_scale > 100 ? scalable(r.rt_width, r.rt_height, r_scale) : scene_extent(r.rt_width, r.rt_height));
        if (!pass) return "scene depth shared with a native pass";
    }
    return nullptr;
}

void scene_scale_off(const char *why) {
    s_scene_scale = 0;
    std::fprintf(stderr, "[SCALE] PS3_SCENE_SCALE=2 disabled: %s\n", why);
}

// A marked surface is not given away by depth_surface_acquire this frame. Offset and size must
// both match, as the same zeta offset can back surfaces of different sizes.
void mark_depth(uint32_t zeta, uint32_t w, uint32_t h) {
    for (DepthSurface &d : g_depth_surfaces)
        if (d.resource != nullptr && d.zeta == zeta && d.width == w && d.height == h) d.active = 1;
}

}  // namespace

bool replay_scene_scale() {
    // Decided at the first call and then cached, so the render scale and the frame-generation hook
    // count as they stand at that moment. The variable must be exactly "2".
    if (s_scene_scale < 0) {
        const char *v = std::getenv("PS3_SCENE_SCALE");
        const char *fg = std::getenv("PS3_FRAME_GEN");
        bool fsr3 = (fg != nullptr && strcasecmp(fg, "fsr3") == 0) || renderer_frame_generation() != nullptr;
        s_scene_scale = v != nullptr && std::strcmp(v, "2") == 0 && replay_render_scale() == 100 && !fsr3 ? 1 : 0;
    }
    return s_scene_scale != 0;
}

uint32_t replay_render_scale() {
    const RendererBackend &b = g_renderer;
    // Before the guest size is known this returns 100, which also avoids dividing by zero.
    // Otherwise it rounds with integer division: 1920 over 1280 is (192000 + 640) / 1280 = 150.
    if (b.guest_width == 0) return 100;
    return (b.render_width * 100 + b.guest_width / 2) / b.guest_width;
}

// The index is not checked, so it must be a valid pool index; the -1 from render_target_find must
// not reach this.
GfxCpuHandle render_target_view(int32_t index) {
    const RendererBackend &b = g_renderer;
    return GfxCpuHandle{b.offscreen_rtv_start.ptr + static_cast<uint64_t>(index) * b.rtv_increment};
}

GfxCpuHandle depth_surface_view(int32_t slot, bool read_only) {
    const RendererBackend &b = g_renderer;
    uint32_t inc = gfx_descriptor_increment(b.device, GFX_HEAP_TYPE_DSV);
    // Each slot owns two neighbouring descriptors, writable then read-only, starting at descriptor
    // 1. Slot 3 uses 7 and 8. Descriptor 0 is never returned for a valid slot.
    return GfxCpuHandle{b.dsv_start.ptr + static_cast<uint64_t>(2 * slot + (read_only ? 2 : 1)) * inc};
}

int32_t render_target_find(uint32_t offset) {
    // Offset 0 stands for an unused attachment, so callers can pass all four colour offsets of a
    // record without testing them.
    if (offset == 0) return -1;
    for (uint32_t i = 0; i < RENDER_TARGET_POOL; ++i)
        if (g_render_targets[i].resource != nullptr && g_render_targets[i].offset == offset) return static_cast<int32_t>(i);
    return -1;
}

// Finds the target whose pixels a 2D blit copied to this offset, so a texture read from the copy
// can use the target itself. Notes are kept per 64 KiB page: offset 0x01234567 looks up
// 0x01230000.
int32_t render_target_by_blit(uint32_t offset) {
    const BlitTargetNote *notes = nullptr;
    uint32_t n = rtt_blit_notes(&notes);
    for (uint32_t i = 0; i < n; ++i) {
        const BlitTargetNote &note = notes[i];
        if (note.page != (offset & 0xFFFF0000u)) continue;
        uint32_t a = cellGcmResolveOffset(note.page);
        uint32_t c = cellGcmResolveOffset(offset);
        if (a == 0 || c == 0) return -1;
        // A page generation newer than the note means guest memory was written after the blit, so
        // the target no longer stands for those bytes. Both the block's first 4 KiB page and the
        // one holding the offset are checked.
        if (vm_page_gen[a >> 12].load(std::memory_order_acquire) > note.generation ||
            vm_page_gen[c >> 12].load(std::memory_order_acquire) > note.generation)
            return -1;
        if (note.source == 0) return -1;
        return render_target_find(note.source);
    }
    return -1;
}

void render_target_transition(GfxCommandList *list, int32_t index, uint32_t state) {
    // An index of -1 is accepted and ignored, so the result of a failed lookup can be passed
    // straight in.
    if (index < 0 || index >= static_cast<int32_t>(RENDER_TARGET_POOL)) return;
    RenderTarget &t = g_render_targets[index];
    if (t.resource == nullptr || t.state == state) return;
    barrier(list, t.resource, t.state, state);
    t.state = state;
}

int32_t depth_surface_acquire(uint32_t zeta, uint32_t width, uint32_t height, uint32_t scale) {
    RendererBackend &b = g_renderer;
    // The extra 50 rounds to the nearest pixel when divided by 100 below: 1120 at 200 percent
    // gives 224050, so 2240. The test that follows keeps the result between 1 and 4096.
    uint64_t ws = static_cast<uint64_t>(width) * scale + 50;
    uint64_t hs = static_cast<uint64_t>(height) * scale + 50;
    if (zeta == 0 || ws > 409699 || hs > 409699 || ws < 100 || hs < 100) return -1;
    int32_t slot = -1;
    for (uint32_t i = 0; i < DEPTH_SURFACE_SLOTS; ++i) {
        DepthSurface &d = g_depth_surfaces[i];
        if (d.resource != nullptr && d.zeta == zeta && d.width == width && d.height == height) {
            // The same surface at another scale is not a match, but its slot is reused, so one
            // zeta offset and size never fills two slots.
            if (d.scale == scale) {
                d.active = 1;
                return static_cast<int32_t>(i);
            }
            slot = static_cast<int32_t>(i);
            break;
        }
    }
    // Empty slots are taken first, then the first one not active this frame. Active surfaces are
    // never taken, so the call fails when all are in use.
    for (uint32_t i = 0; i < DEPTH_SURFACE_SLOTS && slot < 0; ++i)
        if (g_depth_surfaces[i].resource == nullptr) slot = static_cast<int32_t>(i);
    for (uint32_t i = 0; i < DEPTH_SURFACE_SLOTS && slot < 0; ++i)
        if (g_depth_surfaces[i].active == 0) slot = static_cast<int32_t>(i);
    if (slot < 0) {
        std::fprintf(stderr, "[D3D12 depth] active surface pool is full\n");
        return -1;
    }
    uint32_t w = static_cast<uint32_t>(ws / 100);
    uint32_t h = static_cast<uint32_t>(hs / 100);
    // Typeless, so that the texture can carry a depth-stencil view and also be read by shaders
    // through a colour-type view.
    GfxResourceDesc desc{GFX_DIMENSION_TEXTURE2D, w, h, 1, 1, GFX_FORMAT_R24G8_TYPELESS, 1,
                         GFX_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL};
    GfxClearValue clear{GFX_FORMAT_D24_UNORM_S8_UINT, {0, 0, 0, 0}, 1.0f, 0};
    GfxResource *texture = nullptr;
    int32_t hr = gfx_create_committed_resource(b.device, GFX_HEAP_DEFAULT, &desc, GFX_STATE_DEPTH_WRITE, &clear, &texture);
    if (hr < 0) {
        std::fprintf(stderr, "[D3D12 depth] allocation failed %08lX\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return -1;
    }
    DepthSurface &d = g_depth_surfaces[slot];
    // The new texture exists before the old one is given up. If the old one cannot be retained,
    // the new one is dropped and the slot stays as it was.
    if (d.resource != nullptr && retain_in_flight(&d.resource, nullptr) == 0) {
        gfx_resource_release(texture);
        return -1;
    }
    // The entry starts active and uncleared; depth_surface_prepare clears it at first use.
    d = DepthSurface{texture, zeta, width, height, scale, GFX_STATE_DEPTH_WRITE, 1, 0, -1};
    GfxDsvDesc writable{GFX_FORMAT_D24_UNORM_S8_UINT, 0, 0};
    // The read-only view lets a draw test against the depth while a shader samples the same
    // surface.
    GfxDsvDesc read_only{GFX_FORMAT_D24_UNORM_S8_UINT, GFX_DSV_FLAG_READ_ONLY_DEPTH | GFX_DSV_FLAG_READ_ONLY_STENCIL, 0};
    gfx_create_dsv(b.device, texture, &writable, depth_surface_view(slot, false));
    gfx_create_dsv(b.device, texture, &read_only, depth_surface_view(slot, true));
    std::fprintf(stderr, "[D3D12 depth] slot=%d zeta=%08X %ux%u\n", slot, zeta, w, h);
    return slot;
}

void depth_surface_prepare(GfxCommandList *list, int32_t slot, uint32_t state) {
    if (slot < 0 || slot >= static_cast<int32_t>(DEPTH_SURFACE_SLOTS)) return;
    DepthSurface &d = g_depth_surfaces[slot];
    if (d.resource == nullptr) return;
    // A fresh surface has no defined contents, so the first use clears it to depth 1.0 and stencil
    // 0, even if the caller only wants to read it. The clear needs the depth-write state, so the
    // requested state is set afterwards.
    if (d.cleared == 0) {
        if (d.state != GFX_STATE_DEPTH_WRITE) {
            barrier(list, d.resource, d.state, GFX_STATE_DEPTH_WRITE);
            d.state = GFX_STATE_DEPTH_WRITE;
        }
        gfx_cmd_clear_dsv(list, depth_surface_view(slot, false), GFX_CLEAR_DEPTH | GFX_CLEAR_STENCIL, 1.0f, 0, 0, nullptr);
        d.cleared = 1;
    }
    if (d.state != state) {
        barrier(list, d.resource, d.state, state);
        d.state = state;
    }
}

// Returns false only when an allocation fails under a raised render scale; device_lost is then set
// as well. Otherwise each record up to the limit has depth_surface_index set, to -1 when it has no
// depth surface.
bool replay_targets_prepare(GfxCommandList *list) {
    RendererBackend &b = g_renderer;
    uint32_t n = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    uint32_t r_scale = replay_render_scale();

    if (replay_scene_scale() && n != 0)
        if (const char *why = scene_scale_conflict(n, r_scale)) scene_scale_off(why);
    // Asked again, because the conflict check above may just have turned the mode off.
    bool scene_scale = replay_scene_scale();

    // Depth surfaces: marks (the HUD-less scene's depth too), then one per record with a 24-bit
    // depth buffer.
    for (DepthSurface &d : g_depth_surfaces) {
        d.active = 0;
        d.last_writer = -1;
    }
    uint32_t scene_zeta = 0;
    if (replay_hudless_scene_depth(&scene_zeta)) {
        const FrameGenerationHook *hook = renderer_frame_generation();
        uint32_t w = hook != nullptr && hook->scene_width != 0 ? hook->scene_width : SCENE_WIDTH;
        uint32_t h = hook != nullptr && hook->scene_height != 0 ? hook->scene_height : SCENE_HEIGHT;
        mark_depth(scene_zeta, w, h);
    }
    // Marks for the whole frame before anything is acquired. A depth surface that a late record
    // samples as a texture would otherwise look free to an earlier record.
    for (uint32_t i = 0; i < n; ++i) {
        const DrawRecord &r = b.draw_records[i];
        if (r.compact_format == 0) continue;
        mark_depth(r.zeta_offset, r.surface_width, r.surface_height);
        for (uint32_t u = 0; u < 16; ++u)
            if (((r.fp_texture_mask >> u) & 1) != 0 && r.units[u].bound != 0)
                mark_depth(r.units[u].offset, r.units[u].width, r.units[u].height);
    }
    for (uint32_t i = 0; i < n; ++i) {
        DrawRecord &r = b.draw_records[i];
        r.depth_surface_index = -1;
        if (r.compact_format == 0 || r.depth_format != 2 || r.zeta_offset == 0) continue;
        // Picks the percent for this record. In scene-scale mode only the 1120x584 scene gets 200;
        // under a raised render scale, surfaces that pass scalable get that scale; everything else
        // stays at 100.
        uint32_t p = 100;
        if (scene_scale && r_scale <= 100)
            p = r.rt_offset == SCENE_OFFSET && scene_extent(r.rt_width, r.rt_height) ? 200 : 100;
        else if (scene_scale)
            p = scalable(r.rt_width, r.rt_height, r_scale) ? r_scale : 100;
        else if (r_scale > 100 && scalable(r.surface_width, r.surface_height, r_scale))
            p = r_scale;
        bool no_colour = r.is_clear != 0 ? (r.clear_mask & 0xF0) == 0 : r.color_mask == 0;
        // Depth-only work on a 1024x1024 surface is made at 400 percent once the render scale is
        // 300 or more, which gives 4096x4096, exactly the size limit.
        if (!scene_scale && r_scale >= 300 && no_colour && r.surface_width == 1024 && r.surface_height == 1024) p = 400;
        r.depth_surface_index = depth_surface_acquire(r.zeta_offset, r.surface_width, r.surface_height, p);
        if (r.depth_surface_index < 0 && p > 100 && r_scale > 100) {
            std::fprintf(stderr, "[SCALE] could not allocate depth RT 0x%08X at %ux%u\n", r.zeta_offset,
                         replay_scaled(r.surface_width, p), replay_scaled(r.surface_height, p));
            b.device_lost = 1;
            return false;
        }
        if (r.depth_surface_index < 0 && p > 100 && scene_scale) {
            // Off for the rest of this frame's records too, so no later one is made at 200 %.
            s_scene_scale = 0;
            scene_scale = false;
            std::fprintf(stderr, "[SCALE] scene depth allocation failed; using native scene resolution\n");
            r.depth_surface_index = depth_surface_acquire(r.zeta_offset, r.surface_width, r.surface_height, 100);
        }
    }

    // Colour targets: marks, then allocation for every colour offset.
    s_frame_serial++;
    // First pass over colour: marks existing targets the frame draws to or samples. allocate runs
    // only in the later loop, so its eviction sees the needs of all records.
    for (RenderTarget &t : g_render_targets) t.used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const DrawRecord &r = b.draw_records[i];
        if (r.compact_format == 0) continue;
        const uint32_t offsets[4] = {r.rt_offset, r.mrt_offsets[0], r.mrt_offsets[1], r.mrt_offsets[2]};
        for (uint32_t o : offsets) {
            int32_t t = render_target_find(o);
            if (t >= 0) {
                g_render_targets[t].used = 1;
                g_render_targets[t].last_used = s_frame_serial;
            }
        }
        if (r.is_clear != 0) continue;
        for (uint32_t u = 0; u < 16; ++u) {
            if (((r.fp_texture_mask >> u) & 1) == 0 || r.units[u].bound == 0) continue;
            int32_t t = render_target_find(r.units[u].offset);
            // A texture may be a blitted copy of a target instead of the target itself; the source
            // must stay alive for it too.
            if (t < 0) t = render_target_by_blit(r.units[u].offset);
            if (t >= 0) {
                g_render_targets[t].used = 1;
                g_render_targets[t].last_used = s_frame_serial;
            }
        }
    }
    if (b.offscreen_rtv_heap != nullptr && b.srv_heap != nullptr) {
        static const bool force_rgba8 = std::getenv("RT_FORCE_RGBA8") != nullptr;
        for (uint32_t i = 0; i < n; ++i) {
            const DrawRecord &r = b.draw_records[i];
            if (r.compact_format == 0) continue;
            const uint32_t offsets[4] = {r.rt_offset, r.mrt_offsets[0], r.mrt_offsets[1], r.mrt_offsets[2]};
            for (uint32_t o : offsets) {
                if (o == 0) continue;
                // A record without a target size takes the display's size.
                uint32_t gw = r.rt_width != 0 ? r.rt_width : b.guest_width;
                uint32_t gh = r.rt_height != 0 ? r.rt_height : b.guest_height;
                uint32_t low = r.surface_format & 0x1F;
                uint32_t format = GFX_FORMAT_R8G8B8A8_UNORM;
                uint32_t percent = r_scale > 100 && scalable(gw, gh, r_scale) ? r_scale : 100;
                // Asks replay_scene_scale again instead of using the local flag; both are off
                // after a failed depth allocation, so colour and depth return to native size
                // together.
                if (r_scale <= 100 && replay_scene_scale() && o == SCENE_OFFSET && scene_extent(gw, gh)) percent = 200;
                if (low == 11 || low == 12 || low == 13) {
                    format = low == 11 ? 10u : low == 12 ? 2u : GFX_FORMAT_R32_FLOAT;
                    // These three surface formats are always kept at the guest's size.
                    // RT_FORCE_RGBA8 below changes only the format, so the percent stays at 100
                    // for them even then.
                    percent = 100;
                }
                if (force_rgba8) format = GFX_FORMAT_R8G8B8A8_UNORM;
                // At a render scale of 100 or less a failed target is tolerated and the frame goes
                // on; above it the failure ends the replay.
                if (allocate(list, o, gw, gh, format, percent) < 0 && r_scale > 100) {
                    std::fprintf(stderr, "[SCALE] could not allocate color RT 0x%08X (guest extent %ux%u)\n", o,
                                 r.rt_width, r.rt_height);
                    b.device_lost = 1;
                    return false;
                }
            }
        }
    }
    // Generations: views of a changed entry are written again.
    for (uint32_t i = 0; i < RENDER_TARGET_POOL; ++i) {
        RenderTarget &t = g_render_targets[i];
        SeenTarget &s = s_seen[i];
        if (t.resource == nullptr) {
            t.generation = 0;
            s = SeenTarget{};
            continue;
        }
        // The pointer alone would not be enough, since a new texture can get the address of a
        // released one. Generation 0 marks an empty slot, so an entry with 0 always receives a new
        // serial.
        if (s.resource != t.resource || s.offset != t.offset || s.width != t.width || s.height != t.height ||
            s.format != t.format || t.generation == 0) {
            t.generation = texture_next_serial();
            s = SeenTarget{t.resource, t.offset, t.width, t.height, t.format};
        }
    }
    return true;
}

// ---- Screen copy and sub-viewport captures ---------------------------------------------------------

namespace {

int s_screen_as_tex = -1;
int s_screencopy_dump = -1;
int s_subvp_rtt = -1;
uint32_t s_subvp_logged = 0;

// A pixel-shader-resource RGBA8 texture of the size, or null.
GfxResource *copy_texture(uint32_t w, uint32_t h) {
    // Created as a shader resource, the state copy_from_scene expects on entry and restores on
    // exit.
    GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, w, h, 1, 1, GFX_FORMAT_R8G8B8A8_UNORM, 1, GFX_RESOURCE_FLAG_NONE};
    GfxResource *r = nullptr;
    if (gfx_create_committed_resource(g_renderer.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_PIXEL_SHADER_RESOURCE, nullptr,
                                      &r) < 0)
        return nullptr;
    return r;
}

// One box of the scene target (render-target state) into a copy texture (pixel-shader resource).
void copy_from_scene(GfxCommandList *list, GfxResource *scene, GfxResource *into, const GfxBox &box) {
    GfxBarrier in[2] = {{scene, GFX_ALL_SUBRESOURCES, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE},
                        {into, GFX_ALL_SUBRESOURCES, GFX_STATE_PIXEL_SHADER_RESOURCE, GFX_STATE_COPY_DEST}};
    gfx_cmd_barrier(list, 2, in);
    GfxCopyLocation dst{into, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    GfxCopyLocation src{scene, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, &box);
    GfxBarrier out[2] = {{scene, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_SOURCE, GFX_STATE_RENDER_TARGET},
                         {into, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE}};
    gfx_cmd_barrier(list, 2, out);
}

}  // namespace

bool screen_as_tex() {
    if (s_screen_as_tex < 0) {
        const char *v = std::getenv("SCREEN_AS_TEX");
        // On by default: an unset variable enables it, while "0" or text that is not a number
        // turns it off.
        s_screen_as_tex = v == nullptr || std::atoi(v) != 0 ? 1 : 0;
    }
    return s_screen_as_tex != 0;
}

bool copy_box_clip(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint32_t source_w, uint32_t source_h,
                   uint32_t dest_w, uint32_t dest_h, GfxBox *box) {
    // The guest's viewport origin is unbounded: a rectangle past either image has nothing to copy,
    // and a right or bottom edge below the left or top one would be an invalid copy.
    uint64_t left = std::min<uint64_t>(x, source_w);
    uint64_t top = std::min<uint64_t>(y, source_h);
    // The right edge is held to the request, the source and the room in the destination. For x
    // 1200, width 200, a source of 1280 and a destination of 200 it is 1280, so 80 pixels are
    // copied. The 64-bit inputs keep the sum from wrapping.
    uint64_t right = std::min<uint64_t>({left + w, source_w, left + dest_w});
    uint64_t bottom = std::min<uint64_t>({top + h, source_h, top + dest_h});
    if (right <= left || bottom <= top) return false;
    *box = GfxBox{static_cast<uint32_t>(left), static_cast<uint32_t>(top), 0, static_cast<uint32_t>(right),
                  static_cast<uint32_t>(bottom), 1};
    return true;
}

void screen_copy_update(GfxCommandList *list, uint32_t bb) {
    RendererBackend &b = g_renderer;
    if (!screen_as_tex() || b.device == nullptr || bb >= RENDERER_MAX_PARITIES) return;
    GfxResource *scene = b.parity[bb].scene_target;
    if (scene == nullptr) return;
    GfxResourceDesc sd = gfx_resource_desc(scene);
    uint32_t w = static_cast<uint32_t>(sd.width);
    uint32_t h = sd.height;
    ScreenCopy &c = g_screen_copy;
    // The copy follows the scene target's size; a texture of the old size may still be used by a
    // frame in flight, so it is retired.
    if (c.resource != nullptr && (c.width != w || c.height != h)) retire(&c.resource);
    if (c.resource == nullptr) {
        c.resource = copy_texture(w, h);
        if (c.resource == nullptr) return;  // tried again at the next call
        c.serial = texture_next_serial();
        c.width = w;
        c.height = h;
    }
    GfxBox box{};
    if (!copy_box_clip(0, 0, w, h, w, h, c.width, c.height, &box)) return;
    copy_from_scene(list, scene, c.resource, box);

    // SCREENCOPY_DUMP: while frame dumps are pending, the copy also goes to the readback buffer and
    // is written after the submission as "screencopy".
    if (s_screencopy_dump < 0) {
        const char *v = std::getenv("SCREENCOPY_DUMP");
        s_screencopy_dump = v != nullptr && std::atoi(v) != 0 ? 1 : 0;
    }
    const FrameDumpState &d = g_frame_dump;
    GfxBox part{};
    // The box is clipped to the dump buffer as well, since the dump's size need not equal the
    // scene's. Its left and top are 0, so right and bottom serve as the footprint's width and
    // height below.
    if (s_screencopy_dump == 0 || d.readback == nullptr ||
        !copy_box_clip(0, 0, c.width, c.height, c.width, c.height, d.width, d.height, &part))
        return;
    GfxBarrier in{c.resource, GFX_ALL_SUBRESOURCES, GFX_STATE_PIXEL_SHADER_RESOURCE, GFX_STATE_COPY_SOURCE};
    gfx_cmd_barrier(list, 1, &in);
    GfxCopyLocation dst{d.readback, GFX_COPY_FOOTPRINT, 0,
                        GfxFootprint{0, GFX_FORMAT_R8G8B8A8_UNORM, part.right, part.bottom, 1, d.row_pitch}};
    GfxCopyLocation src{c.resource, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, &part);
    GfxBarrier out{c.resource, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_SOURCE, GFX_STATE_PIXEL_SHADER_RESOURCE};
    gfx_cmd_barrier(list, 1, &out);
    // Set only once the readback copy is in the command list; the data can be read only after that
    // list has run.
    c.dump_pending = true;
}

// Captures are keyed by size alone. A second viewport of 320x180 at another origin moves the
// existing entry, so the last origin noted wins. New sizes beyond the array's capacity are
// dropped.
void subviewport_note(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    for (uint32_t i = 0; i < g_subviewport_capture_count; ++i) {
        SubviewportCapture &c = g_subviewport_captures[i];
        if (c.width == width && c.height == height) {
            c.x = x;
            c.y = y;
            return;
        }
    }
    if (g_subviewport_capture_count >= SUBVIEWPORT_CAPTURES) return;
    g_subviewport_captures[g_subviewport_capture_count++] = SubviewportCapture{nullptr, 0, x, y, width, height};
}

void subviewport_capture(GfxCommandList *list, uint32_t bb) {
    RendererBackend &b = g_renderer;
    if (s_subvp_rtt < 0) {
        const char *v = std::getenv("SUBVP_RTT");
        // Off unless the variable is a non-zero number, the opposite default to screen_as_tex.
        s_subvp_rtt = v != nullptr && std::atoi(v) != 0 ? 1 : 0;
    }
    if (s_subvp_rtt == 0 || b.device == nullptr || bb >= RENDERER_MAX_PARITIES) return;
    GfxResource *scene = b.parity[bb].scene_target;
    if (scene == nullptr) return;
    GfxResourceDesc sd = gfx_resource_desc(scene);
    uint32_t s = replay_render_scale();
    for (uint32_t i = 0; i < g_subviewport_capture_count; ++i) {
        SubviewportCapture &c = g_subviewport_captures[i];
        uint32_t cw = replay_scaled(c.width, s);
        uint32_t ch = replay_scaled(c.height, s);
        // A changed render scale changes the copy's size: the texture is made again at it.
        if (c.resource != nullptr) {
            GfxResourceDesc cd = gfx_resource_desc(c.resource);
            if (cd.width != cw || cd.height != ch) retire(&c.resource);
        }
        if (c.resource == nullptr) {
            // Direct3D 12 allows 2D textures up to 16384 on a side. On a zero or larger size, or a
            // failed creation, the serial goes to 0, the other captures still run, and the next
            // call tries again.
            c.resource = cw != 0 && ch != 0 && cw <= 16384 && ch <= 16384 ? copy_texture(cw, ch) : nullptr;
            if (c.resource == nullptr) {
                c.serial = 0;
                continue;
            }
            c.serial = texture_next_serial();
        }
        GfxBox box{};
        // The origin is scaled like the size, because the scene target is in render pixels while
        // notes are in guest pixels. A capture fully outside the scene is skipped and keeps its
        // old contents.
        if (!copy_box_clip(replay_scaled(c.x, s), replay_scaled(c.y, s), cw, ch, static_cast<uint32_t>(sd.width),
                           sd.height, cw, ch, &box))
            continue;
        copy_from_scene(list, scene, c.resource, box);
        if (std::getenv("SUBVP_DBG") != nullptr && s_subvp_logged < 8) {
            s_subvp_logged++;
            std::fprintf(stderr, "[SUBVP] captured %ux%u from (%u,%u)%c", c.width, c.height, c.x, c.y, '\n');
        }
    }
}

// Releases directly instead of through the retention lists, so the GPU must have finished with all
// of these before the call.
void replay_targets_release() {
    for (RenderTarget &t : g_render_targets) {
        if (t.resource != nullptr) gfx_resource_release(t.resource);
        if (t.upload != nullptr) gfx_resource_release(t.upload);
        t = RenderTarget{};
    }
    for (DepthSurface &d : g_depth_surfaces) {
        if (d.resource != nullptr) gfx_resource_release(d.resource);
        d = DepthSurface{};
    }
    if (g_screen_copy.resource != nullptr) gfx_resource_release(g_screen_copy.resource);
    g_screen_copy = ScreenCopy{};
    for (SubviewportCapture &c : g_subviewport_captures)
        if (c.resource != nullptr) gfx_resource_release(c.resource);
    std::memset(g_subviewport_captures, 0, sizeof g_subviewport_captures);
    g_subviewport_capture_count = 0;
    // Back to undecided, so the environment variables are read again if the renderer starts anew.
    s_screen_as_tex = s_screencopy_dump = s_subvp_rtt = s_scene_scale = -1;
    s_subvp_logged = 0;
    std::memset(s_seen, 0, sizeof s_seen);
    s_created_logged = 0;
    s_pool_full_logged = false;
}

// The 2D engine's blit notes find pool entries by the guest bytes they stand for.
bool rtt_pool_find_containing(uint32_t offset, uint32_t *target_offset) {
    // The size is in guest bytes, not enlarged pixels: a 1120x584 target at 4 bytes covers
    // 0x27EC00 bytes from its offset. Where ranges overlap, the lowest pool index wins.
    for (const RenderTarget &t : g_render_targets) {
        if (t.resource == nullptr) continue;
        uint64_t size = static_cast<uint64_t>(t.guest_width) * t.guest_height * bytes_per_pixel(t.format);
        if (offset >= t.offset && offset - static_cast<uint64_t>(t.offset) < size) {
            *target_offset = t.offset;
            return true;
        }
    }
    return false;
}

bool rtt_pool_has_offset(uint32_t offset) {
    return render_target_find(offset) >= 0;
}
