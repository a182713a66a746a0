// The legacy road of the replay: the single-channel atlas that unit 0 last bound, uploaded into an
// R8 texture at the start of the frame, and the legacy records (36-byte vertices) drawn with the
// fixed pipelines before the vertex-program records.
#include "gpu/replay/replay_legacy.h"

#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/replay/guest_read.h"
#include "gpu/rsx/rsx_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Direct3D 12's largest 2D texture side; a larger atlas cannot be made on any device.
constexpr uint32_t ATLAS_SIDE_LIMIT = 16384;

// The texture is shared by all parities, while each parity has its own upload buffer and its own
// descriptor. Between calls the texture rests in the pixel-shader-resource state. A width and
// height of 0 mean that the next upload must create it anew.
struct Atlas {
    GfxResource *texture;
    uint32_t width, height;
    uint64_t generation;
    uint64_t view_generation[RENDERER_MAX_PARITIES];  // 0: no view written
    GfxResource *upload[RENDERER_MAX_PARITIES];
    uint64_t upload_bytes[RENDERER_MAX_PARITIES];
    uint32_t messages;
    uint32_t refusals;
    int iq;  // D3D12_IQ (read once), -1 unread
    uint32_t iq_frames;
};
Atlas s_atlas{nullptr, 0, 0, 0, {}, {}, {}, 0, 0, -1, 0};

// The flag belongs to the renderer and the texture to this file, so both must agree before a
// record is drawn textured.
bool atlas_uploaded() {
    return g_renderer.b8_uploaded != 0 && s_atlas.texture != nullptr;
}

// The atlas view takes the first descriptor of the parity's region. legacy_pass binds its table at
// the same parity's srv_gpu.
GfxCpuHandle region_start(uint32_t parity) {
    return g_renderer.parity[parity].srv_cpu;
}

}  // namespace

// Records the atlas copy into the list, so it must come before legacy_pass in the same frame. Any
// failure clears b8_uploaded, and the flagged records are then drawn with the untextured pipelines
// instead of being dropped.
void legacy_atlas_upload(GfxCommandList *list, uint32_t parity) {
    RendererBackend &b = g_renderer;
    Atlas &a = s_atlas;
    parity %= RENDERER_MAX_PARITIES;
    const bool present = b.b8_width != 0 && b.b8_height != 0;
    // An atlas that is already uploaded and has not changed costs nothing here. Without a
    // descriptor heap or the textured pipeline nothing could sample it, so the upload is skipped.
    if (present && (b.b8_changed != 0 || b.b8_uploaded == 0) && b.srv_heap != nullptr && b.pso_textured != nullptr) {
        const uint32_t w = b.b8_width, h = b.b8_height;
        // Direct3D 12 wants the rows of a texture copy aligned to 256 bytes. A width of 300 gives
        // 555 / 256 = 2, so a pitch of 512.
        const uint64_t pitch = (static_cast<uint64_t>(w) + 255) / 256 * 256;
        // Guest rows are read in one span: an atlas that runs past the end of guest memory, or one
        // no device can hold, is not uploaded.
        const uint8_t *guest = w <= ATLAS_SIDE_LIMIT && h <= ATLAS_SIDE_LIMIT
                                   ? guest_span(b.b8_address, static_cast<uint64_t>(w) * h)
                                   : nullptr;
        // A refused atlas is tried again on the next call, because b8_uploaded stays 0. Only the
        // first three refusals are printed.
        if (guest == nullptr) {
            if (a.refusals++ < 3)
                std::fprintf(stderr, "[D3D12] atlas 0x%08X (%ux%u R8) not uploaded: outside guest memory or too large\n",
                             b.b8_address, w, h);
            b.b8_uploaded = 0;
            b.b8_changed = 0;
        } else {
            bool ok = true;
            bool in_copy = false;
            if (a.texture == nullptr || a.width != w || a.height != h) {
                // Frames still in flight may sample the old texture, so it is handed over for
                // later release rather than released here. A result of 0 stops the replacement.
                if (a.texture != nullptr && retain_in_flight(&a.texture, nullptr) == 0) ok = false;
                GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, w, h, 1, 1, GFX_FORMAT_R8_UNORM, 1, GFX_RESOURCE_FLAG_NONE};
                if (ok && gfx_create_committed_resource(b.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_COPY_DEST, nullptr,
                                                        &a.texture) < 0) {
                    a.texture = nullptr;
                    ok = false;
                }
                // After a failure the zero size cannot match a real atlas, so the next attempt
                // creates the texture again.
                a.width = ok ? w : 0;
                a.height = ok ? h : 0;
                // Raising the generation makes every parity's view stale. The first texture gets
                // 1, which differs from the 0 that marks a view never written.
                a.generation++;
                // A new texture is created as a copy destination, so it needs no barrier before
                // the copy, only the one after it.
                in_copy = ok;
            } else {
                // Reuse relies on the previous call having left the texture in the
                // pixel-shader-resource state, which the closing barrier ensures.
                GfxBarrier to{a.texture, GFX_ALL_SUBRESOURCES, GFX_STATE_PIXEL_SHADER_RESOURCE, GFX_STATE_COPY_DEST};
                gfx_cmd_barrier(list, 1, &to);
                in_copy = true;
            }
            // A reference, so that creating or clearing the buffer below changes the parity's own
            // slot.
            GfxResource *&upload = a.upload[parity];
            const uint64_t bytes = pitch * h;
            // The buffer is replaced only when it is too small, so a smaller atlas reuses it. With
            // a pitch of 512 and 64 rows it needs 32768 bytes.
            if (ok && (upload == nullptr || a.upload_bytes[parity] < bytes)) {
                if (upload != nullptr && retain_in_flight(&upload, nullptr) == 0) ok = false;
                GfxResourceDesc d{GFX_DIMENSION_BUFFER, bytes, 1, 1, 1, GFX_FORMAT_UNKNOWN, 1, GFX_RESOURCE_FLAG_NONE};
                if (ok && gfx_create_committed_resource(b.device, GFX_HEAP_UPLOAD, &d, GFX_STATE_GENERIC_READ, nullptr,
                                                        &upload) < 0) {
                    upload = nullptr;
                    ok = false;
                }
                a.upload_bytes[parity] = ok ? bytes : 0;
            }
            void *mapped = nullptr;
            if (ok && (gfx_resource_map(upload, &mapped) < 0 || mapped == nullptr)) ok = false;
            if (ok) {
                // Guest rows are packed tightly but the upload rows are a pitch apart, so they are
                // copied one by one. At width 300, row 2 goes from guest offset 600 to upload
                // offset 1024.
                for (uint32_t y = 0; y < h; ++y)
                    std::memcpy(static_cast<uint8_t *>(mapped) + y * pitch, guest + static_cast<uint64_t>(y) * w, w);
                gfx_resource_unmap(upload);
                GfxCopyLocation dst{a.texture, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
                GfxCopyLocation src{upload, GFX_COPY_FOOTPRINT, 0,
                                    GfxFootprint{0, GFX_FORMAT_R8_UNORM, w, h, 1, static_cast<uint32_t>(pitch)}};
                gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
                // The flags change once the copy is recorded, not when the GPU has run it. Later
                // draws in the same list can count on it because of the barrier that follows.
                b.b8_uploaded = 1;
                b.b8_changed = 0;
                if (a.messages++ < 3) std::fprintf(stderr, "[D3D12] atlas uploaded (%ux%u R8) -> textured\n", w, h);
            } else if (a.texture != nullptr) {
                // b8_changed is left as it was, so the next call tries again. Until then
                // atlas_uploaded reports false and the stale texels are not drawn.
                b.b8_uploaded = 0;
            }
            // Whatever happened, the texture ends where the passes sample it.
            if (in_copy) {
                GfxBarrier back{a.texture, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE};
                gfx_cmd_barrier(list, 1, &back);
            }
        }
    }
    // This runs even when nothing was uploaded, since a parity may still hold the view of an older
    // texture. If parity 0 brought in generation 2, parity 1 rewrites its view on its own next
    // turn, leaving descriptors of the other parities alone.
    if (a.texture != nullptr && a.view_generation[parity] != a.generation) {
        GfxSrvDesc srv{GFX_FORMAT_R8_UNORM, GFX_SRV_DIMENSION_TEXTURE2D, GFX_DEFAULT_COMPONENT_MAPPING, 0, 1, 0, 0, 0.0f};
        gfx_create_srv(b.device, a.texture, &srv, region_start(parity));
        a.view_generation[parity] = a.generation;
    }
}

// Draws the records whose compact_format is 0, in record order. It leaves the list's state
// untouched when there are none, or when the vertex buffer or root signature is missing.
void legacy_pass(GfxCommandList *list, uint32_t parity) {
    RendererBackend &b = g_renderer;
    parity %= RENDERER_MAX_PARITIES;
    RendererParity &p = b.parity[parity];
    const uint32_t n = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    if (p.vertex_buffer == nullptr || n == 0 || b.basic_root == nullptr) return;
    bool any = false;
    for (uint32_t i = 0; i < n && !any; ++i) any = b.draw_records[i].compact_format == 0;
    if (!any) return;
    gfx_cmd_set_root_signature(list, b.basic_root);
    gfx_cmd_set_vertex_buffers(list, 0, 1, &p.vb_view);
    // Decided once for the whole pass, so the table bound here and the pipeline chosen for each
    // record agree.
    const bool textured = atlas_uploaded();
    if (textured && b.srv_heap != nullptr) {
        gfx_cmd_set_descriptor_heaps(list, 1, &b.srv_heap);
        gfx_cmd_set_root_table(list, 1, p.srv_gpu);
    }
    // The transform: the program's first four constants when any is set, else the identity.
    float columns[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // One non-zero value among the sixteen is enough to use the guest's constants. If all were
    // zero, every vertex would collapse to the origin, so the identity stays.
    bool have_mvp = false;
    if (b.rsx != nullptr) {
        for (uint32_t c = 0; c < 4; ++c)
            for (uint32_t k = 0; k < 4; ++k) have_mvp = have_mvp || b.rsx->vp_constants[c][k] != 0;
        if (have_mvp) std::memcpy(columns, b.rsx->vp_constants, sizeof columns);
    }
    gfx_cmd_set_root_constants(list, 0, 16, columns, 0);
    Atlas &a = s_atlas;
    if (a.iq < 0) a.iq = std::getenv("D3D12_IQ") != nullptr ? 1 : 0;
    // Only passes that get this far count towards the three reports; frames without legacy records
    // do not use them up.
    if (a.iq != 0 && a.iq_frames < 3) {
        a.iq_frames++;
        std::fprintf(stderr, "[D3D12-DBG] have_mvp=%d draw_count=%u vb_offset=%u\n", have_mvp ? 1 : 0, n, b.vb_write_offset);
        std::fprintf(stderr,
                     "[D3D12-DBG] mvp rows: [%.2f %.2f %.2f %.2f][%.2f %.2f %.2f %.2f][%.2f %.2f %.2f %.2f][%.2f %.2f %.2f "
                     "%.2f]\n",
                     columns[0], columns[1], columns[2], columns[3], columns[4], columns[5], columns[6], columns[7],
                     columns[8], columns[9], columns[10], columns[11], columns[12], columns[13], columns[14], columns[15]);
        const LegacyVertex *v = reinterpret_cast<const LegacyVertex *>(p.vb_mapped);
        for (int k = 0; k < 3 && p.vb_mapped != nullptr; ++k)
            std::fprintf(stderr, "[D3D12-DBG]  hostvert[%d] pos=(%.3f,%.3f,%.3f) col=(%.2f,%.2f,%.2f,%.2f)\n", k, v[k].x,
                         v[k].y, v[k].z, v[k].r, v[k].g, v[k].b, v[k].a);
        for (uint32_t k = 0; k < 3 && k < n; ++k) {
            const DrawRecord &r = b.draw_records[k];
            std::fprintf(stderr, "[D3D12-DBG]  draw[%u] is_vp=%d is_clear=%d topo=%u cnt=%u vbofs=%u startv=%u rt=%u\n", k,
                         r.compact_format != 0 ? 1 : 0, r.is_clear != 0 ? 1 : 0, r.topology, r.vertex_count,
                         r.vertex_offset, r.vertex_offset / 36, r.rt_offset);
        }
    }
    // The last pipeline and topology are remembered to avoid setting them again. These starting
    // values match no real choice, so the first draw sets both.
    GfxPipeline *bound = nullptr;
    uint32_t topology = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) {
        const DrawRecord &r = b.draw_records[i];
        if (r.compact_format != 0 || r.vertex_count == 0) continue;
        // The textured pipeline takes precedence over the topology. Topologies 2 and 3 use the
        // line pipeline and 1 the point pipeline; where the matching one is absent, the record
        // falls back to the triangle pipeline.
        GfxPipeline *pso = b.pso_triangle;
        if (r.b8_texture_flag != 0 && textured && b.pso_textured != nullptr)
            pso = b.pso_textured;
        else if ((r.topology == 2 || r.topology == 3) && b.pso_line != nullptr)
            pso = b.pso_line;
        else if (r.topology == 1 && b.pso_point != nullptr)
            pso = b.pso_point;
        if (pso == nullptr) continue;
        if (pso != bound) {
            gfx_cmd_set_pipeline(list, pso);
            bound = pso;
        }
        // Values outside 1 to 5 are passed on as 0; a record with topology 7, for example, is set
        // as 0.
        uint32_t topo = r.topology >= 1 && r.topology <= 5 ? r.topology : 0;
        if (topo != topology) {
            gfx_cmd_set_topology(list, topo);
            topology = topo;
        }
        // The offset is in bytes and the draw wants a vertex index: 720 / 36 starts at vertex 20.
        // The division drops any remainder, so offsets must be multiples of 36.
        gfx_cmd_draw(list, r.vertex_count, 1, r.vertex_offset / 36, 0);
    }
}

// Everything is released at once, without retain_in_flight, so the GPU must be finished with the
// texture and upload buffers. The final assignment also makes D3D12_IQ be read again and restarts
// the message limits.
void legacy_release() {
    Atlas &a = s_atlas;
    if (a.texture != nullptr) gfx_resource_release(a.texture);
    for (GfxResource *&u : a.upload) {
        if (u != nullptr) gfx_resource_release(u);
        u = nullptr;
    }
    a = Atlas{nullptr, 0, 0, 0, {}, {}, {}, 0, 0, -1, 0};
}
