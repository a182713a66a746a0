// Frame captures and the resource saver. Every picture is read back synchronously through a
// readback buffer of its own, after the GPU has gone idle; a file that cannot be written is skipped
// and the rest of the capture is still written.
#include "gpu/output/frame_capture.h"

#include "gpu/output/frame_dump.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/replay.h"
#include "platform/platform_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Saves a finished frame to disk as pictures, together with the records and constants that
// produced it. rsxcap_capture_frame makes the folder and then writes the manifest, the colour
// pictures, the draw inputs and the depth surfaces. Pictures go through resource_save_bmp, which
// records its copy into the current back buffer's command list, so that list must already have
// been submitted. The manifest and the draw inputs instead read the draw records and the mapped
// constants of the parity the frame was recorded in, so those must stay unchanged until the
// capture ends.
constexpr uint32_t FORMAT_RGBA32F = 2;
constexpr uint32_t FORMAT_RGBA16F = 10;
constexpr uint32_t FORMAT_RGBA8 = 28;
constexpr uint32_t FORMAT_DEPTH24 = 46;
constexpr uint32_t CAPTURE_RECORD_LIMIT = 8192;
// 8192 bytes of vertex constants, then 256 more, of which the first 32 are copied from the slot
// and the other 224 stay zero.
constexpr uint32_t ENTRY_CONSTANT_BYTES = 8448;
// Both the size written per entry and the stride between draws in the mapped pixel constants, so
// the two uses have to change together.
constexpr uint32_t ENTRY_PIXEL_BYTES = 1280;

// Totals of one reporting window, which count_readback opens, fills and clears. Nothing locks
// them, so readbacks have to be counted from one thread.
struct TexupRate {
    int on;  // -1 unread
    int64_t count;
    uint64_t bytes;
    int64_t window_start;  // ms, -1 before the first readback
};
TexupRate s_texup{-1, 0, 0, -1};

// Uses the steady clock because only differences matter: setting the system time must not stretch
// or reverse a window.
int64_t clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The first counted readback opens the window and is part of it; a readback at least 1000 ms later
// prints the totals and starts the next one. A picture of 1080 rows with a pitch of 7680 adds
// 8294400 bytes, printed as 7.9 MB.
void count_readback(uint32_t height, uint32_t row_pitch) {
    // The variable's presence is what counts, even with an empty value. The answer is kept, so the
    // environment is read once until rsxcap_reset_for_tests.
    if (s_texup.on < 0) s_texup.on = std::getenv("TEXUP_DBG") != nullptr ? 1 : 0;
    if (s_texup.on == 0) return;
    s_texup.count++;
    s_texup.bytes += static_cast<uint64_t>(height) * row_pitch;
    int64_t now = clock_ms();
    if (s_texup.window_start < 0) s_texup.window_start = now;
    if (now - s_texup.window_start >= 1000) {
        std::fprintf(stderr, "[TEXUP] %lld uploads/s, %.1f MB/s\n", static_cast<long long>(s_texup.count),
                     static_cast<double>(s_texup.bytes) / 1048576.0);
        s_texup.count = 0;
        s_texup.bytes = 0;
        s_texup.window_start = now;
    }
}

// A channel as a byte: |v| up to 1, truncated. A NaN has no magnitude to show: 0.
uint8_t unit_byte(float v) {
    // Must come before the cast: std::min would pass the NaN on, and converting a NaN to an
    // integer is undefined.
    if (std::isnan(v)) return 0;
    // -0.5 gives 127.5 and so 127; anything from 1 upwards, infinity included, gives 255.
    return static_cast<uint8_t>(std::min(std::fabs(v), 1.0f) * 255.0f);
}

// The half's bits widened without special cases: infinities and NaNs become large finite values.
float half_wide(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    // Zero and subnormal halves have no implied leading 1, so the mantissa is scaled directly:
    // mantissa 1 is 2^-24. The branch below would turn them into normal numbers.
    if (exponent == 0) {
        float v = static_cast<float>(mantissa) * 5.9604644775390625e-8f;  // 2^-24
        return sign != 0 ? -v : v;
    }
    // 112 is the difference of the exponent biases, 127 - 15, and 13 that of the mantissa widths,
    // 23 - 10. 0x3C00 has exponent 15, which becomes 127 and gives 1.0; an infinity has exponent
    // 31, which becomes 143 and gives 65536, shown as 255 by unit_byte.
    uint32_t bits = sign | (exponent + 112) << 23 | mantissa << 13;
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// Turns one texel at t into blue, green and red bytes, the order BMP stores. Alpha is dropped. The
// bytes read here must stay within texel_bytes of the same format.
void texel_bgr(const uint8_t *t, uint32_t format, uint8_t *out) {
    float f[3];
    switch (format) {
    case FORMAT_RGBA32F:
        // Takes 12 of the 16 bytes, leaving out alpha; the copy also avoids reading floats through
        // a byte pointer.
        std::memcpy(f, t, sizeof f);
        for (int c = 0; c < 3; ++c) out[2 - c] = unit_byte(f[c]);
        return;
    case FORMAT_RGBA16F:
        for (int c = 0; c < 3; ++c) {
            uint16_t h;
            std::memcpy(&h, t + 2 * c, 2);
            out[2 - c] = unit_byte(half_wide(h));
        }
        return;
    case FORMAT_DEPTH24: {
        uint32_t w;
        std::memcpy(&w, t, 4);
        // The mask drops the top byte and keeps the 24 depth bits. Dividing by 2^24 - 1 maps the
        // largest depth to exactly 1, so it becomes 255.
        uint8_t g = unit_byte(static_cast<float>(w & 0xFFFFFF) / 16777215.0f);
        out[0] = out[1] = out[2] = g;
        return;
    }
    default:
        out[0] = t[2];
        out[1] = t[1];
        out[2] = t[0];
        return;
    }
}

// The step from texel to texel in a row. A format not listed counts as four bytes, matching the
// default case of texel_bgr.
uint32_t texel_bytes(uint32_t format) {
    switch (format) {
    case FORMAT_RGBA32F: return 16;
    case FORMAT_RGBA16F: return 8;
    default: return 4;
    }
}

bool create_folder(const std::string &path) {
    return platform_create_directories(path);
}

// An empty RSX_CAP_DIR counts as unset, otherwise the capture would land in the root directory as
// "/frame_00".
std::string capture_folder() {
    const char *dir = std::getenv("RSX_CAP_DIR");
    return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("rsxcap");
}

// Writes the targets in use, then one block per record, then a sample of vertex constants. The
// parity matters only for the constants; the records are read from the backend itself.
void write_manifest(std::FILE *f, uint32_t n, uint32_t parity) {
    const RendererBackend &b = g_renderer;
    std::fprintf(f, "frame_count=%llu draws=%u backbuffer=%ux%u\n", static_cast<unsigned long long>(b.frame_number), n,
                 b.render_width, b.render_height);
    for (uint32_t i = 0; i < RENDER_TARGET_POOL; ++i) {
        const RenderTarget &t = g_render_targets[i];
        // The same test decides in rsxcap_capture_frame which targets get a picture, so each line
        // here has an rt_ file of the same offset to look for.
        if (t.resource == nullptr || t.used == 0) continue;
        std::fprintf(f, "offrt[%d] off=0x%08X %ux%u dxgi=%u\n", static_cast<int>(i), t.offset, t.width, t.height,
                     t.format);
    }
    std::fputs("--- ops ---\n", f);
    const uint32_t limit = std::min(n, CAPTURE_RECORD_LIMIT);
    for (uint32_t j = 0; j < limit; ++j) {
        const DrawRecord &r = b.draw_records[j];
        if (r.is_clear != 0) {
            std::fprintf(f, "op%03u CLEAR rt=0x%08X mrt=0x%X/0x%X/0x%X cc=(%.3f,%.3f,%.3f,%.3f)\n", j, r.rt_offset,
                         r.mrt_offsets[0], r.mrt_offsets[1], r.mrt_offsets[2], r.clear_color[0], r.clear_color[1],
                         r.clear_color[2], r.clear_color[3]);
            // A clear carries no viewport, shader or texture lines, so its block ends here.
            continue;
        }
        std::fprintf(f,
                     "op%03u DRAW  rt=0x%08X mrt=0x%X/0x%X/0x%X vp=%u,%u,%ux%u fp=0x%08X vs=%d n=%u cmask=%X blend=%d "
                     "bk=0x%X t0=0x%08X t1=0x%08X t2=0x%08X t3=0x%08X\n",
                     j, r.rt_offset, r.mrt_offsets[0], r.mrt_offsets[1], r.mrt_offsets[2], r.viewport_x, r.viewport_y,
                     r.viewport_width, r.viewport_height, r.fp_addr, r.vs_index, r.vertex_count, r.color_mask,
                     static_cast<int>(r.blend_enable), r.blend, r.units[0].offset, r.units[1].offset, r.units[2].offset,
                     r.units[3].offset);
        if (r.compact_format != 0 && r.index_count != 0) {
            // 0 when restart is off or the topology is not 5; otherwise 1 for two-byte indices and
            // 2 for any other index size.
            uint32_t strip_cut = r.topology == 5 && r.index_restart != 0 ? (r.index_size == 2 ? 1 : 2) : 0;
            std::fprintf(f, "      indices=%u index_size=%u strip_cut=%u stride=%u\n", r.index_count, r.index_size,
                         strip_cut, r.vertex_stride);
        }
        std::fprintf(f, "      depth=%X bias=%d/%g cull=%X actl=%X texrt=%d,%d,%d,%d\n", r.depth, r.depth_bias,
                     static_cast<double>(r.depth_bias_slope), r.cull, r.alpha_test, r.texrt[0], r.texrt[1], r.texrt[2],
                     r.texrt[3]);
        std::fprintf(f, "      shader_window=%08X packed_depth=%04X\n", r.shader_window, r.packed_depth_mask);
        for (uint32_t k = 0; k < 16; ++k) {
            const DrawTextureUnit &t = r.units[k];
            // Unbound units are left out, so the unit number in the line has to be read rather
            // than counted.
            if (t.bound == 0) continue;
            std::fprintf(f,
                         "      t%d off=0x%08X fmt=0x%02X (%s%s) %ux%u remap=0x%04X address=%08X filter=%08X "
                         "control=%08X border=%08X\n",
                         static_cast<int>(k), t.data_address, t.format, (t.format & 0x20) != 0 ? "LN" : "SZ",
                         (t.format & 0x40) != 0 ? ",NR" : "", t.width, t.height, t.control1 & 0xFFFF, t.address,
                         t.filter, t.control0, t.border_color);
        }
    }
    const RendererParity &p = b.parity[parity % RENDERER_MAX_PARITIES];
    // Without mapped constants the manifest simply ends after the operations.
    if (p.vs_constants_mapped == nullptr) return;
    std::fputs("--- vp constants (first offscreen geometry draws) ---\n", f);
    uint32_t shown = 0;
    // Stops after four matching draws. The bound is DRAW_RECORD_LIMIT here, not the limit of the
    // operation list above.
    for (uint32_t j = 0; j < std::min(n, DRAW_RECORD_LIMIT) && shown < 4; ++j) {
        const DrawRecord &r = b.draw_records[j];
        if (r.compact_format == 0 || r.is_clear != 0 || r.rt_offset == 0) continue;
        const uint8_t *slot = p.vs_constants_mapped + static_cast<uint64_t>(r.vs_const_slot) * VS_CONSTANT_SLOT_BYTES;
        // At most 8192 bytes, so 2048 floats, are examined; what lies behind them in the slot is
        // not part of this scan.
        uint32_t floats = std::min(r.vs_const_bytes, 8192u) / 4;
        int32_t last = -1;
        float maxabs = 0;
        for (uint32_t i = 0; i < floats; ++i) {
            float v;
            std::memcpy(&v, slot + 4 * i, 4);
            // Tiny values count as zero. A NaN fails the comparison too, so it affects neither the
            // last index nor the maximum.
            if (std::fabs(v) > 1e-9f) {
                last = static_cast<int32_t>(i);
                maxabs = std::max(maxabs, std::fabs(v));
            }
        }
        // Four floats make a slot: a last index of 9 is slot 2. A draw without any such float also
        // prints slot 0.
        int32_t last_slot = last < 0 ? 0 : last / 4;
        std::fprintf(f, "op%03u vs=%d lastNZslot=%d maxabs=%.3f\n", j, r.vs_index, last_slot,
                     static_cast<double>(maxabs));
        // The full table is printed for the first matching draw only; if all its constants are
        // zero, no later draw takes its place.
        if (shown == 0 && last >= 0) {
            for (int32_t c = 0; c <= last_slot; ++c) {
                float v[4];
                std::memcpy(v, slot + 16 * c, sizeof v);
                // Zero slots are skipped while c keeps counting, so gaps in the printed numbers
                // stand for zeros.
                if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) continue;
                std::fprintf(f, "   c[%3d] = %9.4f %9.4f %9.4f %9.4f\n", c, static_cast<double>(v[0]),
                             static_cast<double>(v[1]), static_cast<double>(v[2]), static_cast<double>(v[3]));
            }
        }
        ++shown;
    }
}

// Writes the low byte first by shifting, so the file reads the same whatever the byte order of the
// host.
void put32(std::FILE *f, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

// Each entry is four 32-bit words (record index, vertex count and the two constant sizes), then
// the vertices, the vertex constants and the pixel constants. There is no file header and no entry
// total, so a reader goes on until the file ends. If either constant buffer is unmapped the file
// stays empty.
void write_display_inputs(std::FILE *f, uint32_t n, uint32_t parity) {
    const RendererBackend &b = g_renderer;
    const RendererParity &p = b.parity[parity % RENDERER_MAX_PARITIES];
    if (p.vs_constants_mapped == nullptr || p.ps_constants_mapped == nullptr || n == 0) return;
    std::vector<uint8_t> consts(ENTRY_CONSTANT_BYTES);
    const uint32_t limit = std::min({n, CAPTURE_RECORD_LIMIT, DRAW_RECORD_LIMIT});
    for (uint32_t j = 0; j < limit; ++j) {
        const DrawRecord &r = b.draw_records[j];
        // Keeps geometry drawn to offset 0, the screen. draw_index is checked as well because it
        // selects the pixel constants below.
        if (r.compact_format == 0 || r.is_clear != 0 || r.rt_offset != 0 || r.draw_index >= DRAW_RECORD_LIMIT)
            continue;
        // The count is what is written: readers step through the vertices by it.
        uint32_t count = rsxcap_entry_count(r, parity);
        // Draws with no usable vertex or with more than 128 are left out before anything is
        // written, so no entry is ever half present.
        if (count < 1 || count > 128) continue;
        put32(f, j);
        put32(f, count);
        put32(f, ENTRY_CONSTANT_BYTES);
        put32(f, ENTRY_PIXEL_BYTES);
        // The same function supplied the count, so the vertices written here agree with the word
        // above them.
        dump_draw_vertices(f, r, parity);
        const uint8_t *slot = p.vs_constants_mapped + static_cast<uint64_t>(r.vs_const_slot) * VS_CONSTANT_SLOT_BYTES;
        // The buffer is shared by all entries: after a draw with 8192 bytes, one with 1024 would
        // otherwise carry 7168 bytes of the earlier draw.
        std::fill(consts.begin(), consts.end(), 0);
        std::memcpy(consts.data(), slot, std::min(r.vs_const_bytes, 8192u));
        // These 32 bytes sit at a fixed offset in the slot, outside vs_const_bytes, so they are
        // copied however few constants the draw uses.
        std::memcpy(consts.data() + 8192, slot + 8192, 32);
        std::fwrite(consts.data(), 1, consts.size(), f);
        // Pixel constants are found by draw_index, not by the record index j that names the entry.
        std::fwrite(p.ps_constants_mapped + static_cast<uint64_t>(r.draw_index) * ENTRY_PIXEL_BYTES, 1,
                    ENTRY_PIXEL_BYTES, f);
    }
}

}  // namespace

// A null file makes this a count without output, taken by the same function that later writes the
// vertices, so both follow one rule.
uint32_t rsxcap_entry_count(const DrawRecord &record, uint32_t parity) {
    return dump_draw_vertices(nullptr, record, parity);
}

// Copies the texture into a temporary buffer on the GPU, maps it and converts it row by row. The
// given state must be the texture's real one; the texture is put back into it afterwards. Any
// failure before the mapping releases the buffer and leaves no file, and the caller is not told.
void resource_save_bmp(GfxResource *resource, uint32_t width, uint32_t height, uint32_t format, uint32_t state,
                       const char *path) {
    RendererBackend &b = g_renderer;
    if (width == 0 || height == 0 || resource == nullptr || b.device == nullptr || path == nullptr) return;
    const uint32_t bytes = texel_bytes(format);
    const uint64_t row_bytes = static_cast<uint64_t>(width) * bytes;
    // Texture copies need buffer rows that start at multiples of 256. A row of 100 four-byte
    // texels is 400 bytes and gets a pitch of 512.
    const uint64_t pitch = (row_bytes + 255) / 256 * 256;
    // The last row is not padded: 100 x 2 such texels need 512 + 400 = 912 bytes. Reading a whole
    // pitch for that row would run past the buffer.
    const uint64_t total = pitch * (height - 1) + row_bytes;
    // The footprint holds the pitch in 32 bits, so a wider one would be cut by the cast.
    if (pitch > UINT32_MAX) return;
    GfxResourceDesc desc{GFX_DIMENSION_BUFFER, total, 1, 1, 1, 0, 1, GFX_RESOURCE_FLAG_NONE};
    GfxResource *readback = nullptr;
    if (gfx_create_committed_resource(b.device, GFX_HEAP_READBACK, &desc, GFX_STATE_COPY_DEST, nullptr, &readback) < 0 ||
        readback == nullptr)
        return;
    // An allocator must not be reset while the GPU still executes commands recorded from it.
    gpu_wait_idle();
    RendererParity &p = b.parity[renderer_back_buffer_index() % RENDERER_MAX_PARITIES];
    GfxCommandList *list = p.frame_list;
    // Evaluated left to right: a missing list or allocator stops the chain before either is reset.
    bool recorded = list != nullptr && p.allocator != nullptr && gfx_command_allocator_reset(p.allocator) >= 0 &&
                    gfx_cmd_reset(list, p.allocator) >= 0;
    if (recorded) {
        const GfxResourceState s = static_cast<GfxResourceState>(state);
        // A texture already in the copy source state needs no barrier either way.
        const bool moved = s != GFX_STATE_COPY_SOURCE;
        GfxBarrier to{resource, GFX_ALL_SUBRESOURCES, s, GFX_STATE_COPY_SOURCE};
        if (moved) gfx_cmd_barrier(list, 1, &to);
        GfxFootprint fp{0, static_cast<GfxFormat>(format == FORMAT_DEPTH24 ? FORMAT_DEPTH24 : format), width, height, 1,
                        static_cast<uint32_t>(pitch)};
        GfxCopyLocation dst{readback, GFX_COPY_FOOTPRINT, 0, fp};
        GfxCopyLocation src{resource, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
        gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
        count_readback(height, static_cast<uint32_t>(pitch));
        // Returns the texture to the caller's state, so that the state tracked for it elsewhere
        // stays true.
        GfxBarrier back{resource, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_SOURCE, s};
        if (moved) gfx_cmd_barrier(list, 1, &back);
        recorded = gfx_cmd_close(list) >= 0 && gfx_queue_execute(b.queue, 1, &list) >= 0;
        // The copy must have finished before the buffer is mapped or released; submission alone
        // does not guarantee it.
        gpu_wait_idle();
    }
    void *mapped = nullptr;
    if (!recorded || gfx_resource_map(readback, &mapped) < 0 || mapped == nullptr) {
        gfx_resource_release(readback);
        return;
    }
    const uint8_t *src = static_cast<const uint8_t *>(mapped);
    // Rows are packed here without padding, as bmp_write_file expects; that function adds the BMP
    // padding.
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *row = src + y * pitch;
        uint8_t *out = bgr.data() + static_cast<size_t>(y) * width * 3;
        for (uint32_t x = 0; x < width; ++x) texel_bgr(row + static_cast<size_t>(x) * bytes, format, out + 3 * x);
    }
    bmp_write_file(path, width, height, bgr.data());
    // The grey picture keeps only 256 levels, so the raw texels go into a second file: width,
    // height and pitch, then the rows with their padding, except after the last one.
    if (format == FORMAT_DEPTH24) {
        std::string raw = std::string(path) + ".bin";
        if (raw.size() <= 600) {
            if (std::FILE *f = std::fopen(raw.c_str(), "wb")) {
                put32(f, width);
                put32(f, height);
                put32(f, static_cast<uint32_t>(pitch));
                std::fwrite(src, 1, total, f);
                std::fclose(f);
            }
        }
    }
    gfx_resource_unmap(readback);
    gfx_resource_release(readback);
}

// Pictures are taken in turn, each waiting for the GPU by itself. The paths repeat for the same
// capture_index, so capturing it again replaces the earlier files.
void rsxcap_capture_frame(uint32_t back_buffer_index, uint32_t record_count, uint32_t capture_index,
                          GfxResource *hudless) {
    RendererBackend &b = g_renderer;
    // Avoids a modulo by zero before any parity exists. Adding count before subtracting 1 keeps
    // the unsigned sum from wrapping: with two parities, record parity 0 gives 1.
    const uint32_t count = b.parity_count != 0 ? b.parity_count : 1;
    // The frame was recorded in the parity before the replay advanced it.
    const uint32_t parity = (b.record_parity + count - 1) % count;
    // Pictures belong to the back buffer's parity, while records and constants use the record
    // parity above; the two need not be equal.
    const uint32_t bb = back_buffer_index % RENDERER_MAX_PARITIES;
    std::string root = capture_folder();
    create_folder(root);
    char folder[301];
    // A folder name that does not fit is not cut short into another folder's name: no capture.
    int len = std::snprintf(folder, sizeof folder, "%s/frame_%02u", root.c_str(), capture_index);
    if (len < 0 || static_cast<size_t>(len) >= sizeof folder) return;
    create_folder(folder);
    const std::string dir = folder;
    if (std::FILE *f = std::fopen((dir + "/manifest.txt").c_str(), "w")) {
        write_manifest(f, record_count, parity);
        std::fclose(f);
    }
    const RendererParity &p = b.parity[bb];
    resource_save_bmp(p.scene_target, b.render_width, b.render_height, FORMAT_RGBA8, GFX_STATE_COMMON,
                      (dir + "/backbuffer.bmp").c_str());
    // Without a created output pass there is no presentation picture, and a HUD-less picture is
    // taken at the guest's size instead of the pass's.
    const OutputPassDesc *out = b.output_created ? renderer_output_pass() : nullptr;
    if (out != nullptr)
        resource_save_bmp(p.presentation_target, out->width, out->height, FORMAT_RGBA8, GFX_STATE_COMMON,
                          (dir + "/output.bmp").c_str());
    if (hudless != nullptr)
        resource_save_bmp(hudless, out != nullptr ? out->width : b.guest_width, out != nullptr ? out->height : b.guest_height,
                          FORMAT_RGBA8, GFX_STATE_COMMON, (dir + "/hudless.bmp").c_str());
    for (uint32_t i = 0; i < RENDER_TARGET_POOL; ++i) {
        const RenderTarget &t = g_render_targets[i];
        if (t.resource == nullptr || t.used == 0) continue;
        char name[32];
        std::snprintf(name, sizeof name, "/rt_%08X.bmp", t.offset);
        resource_save_bmp(t.resource, t.width, t.height, t.format, t.state, (dir + name).c_str());
    }
    if (std::FILE *f = std::fopen((dir + "/display_inputs.bin").c_str(), "wb")) {
        write_display_inputs(f, record_count, parity);
        std::fclose(f);
    }
    std::printf("[RSXCAP] frame %llu -> %s (%u ops)\n", static_cast<unsigned long long>(b.frame_number), folder,
                record_count);
    for (uint32_t i = 0; i < DEPTH_SURFACE_SLOTS; ++i) {
        const DepthSurface &d = g_depth_surfaces[i];
        // A depth surface that was not cleared or is not active is left out, even when its texture
        // still exists.
        if (d.resource == nullptr || d.active == 0 || d.cleared == 0) continue;
        char name[40];
        std::snprintf(name, sizeof name, "/depth_%08X.bmp", d.zeta);
        // scale is a percentage, and the 50 rounds to nearest: 1280 at 150 is (192000 + 50) / 100
        // = 1920. The size must match the texture the surface was created with.
        resource_save_bmp(d.resource, (d.width * d.scale + 50) / 100, (d.height * d.scale + 50) / 100, FORMAT_DEPTH24,
                          d.state, (dir + name).c_str());
    }
}

// Drops the running totals as well, so a test begins with no open window.
void rsxcap_reset_for_tests() {
    s_texup = TexupRate{-1, 0, 0, -1};
}
