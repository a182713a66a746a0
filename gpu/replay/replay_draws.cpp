// Per-record preparation and the draw pass of the frame replay. Views are rewritten only when what
// they describe changes (a shadow per parity, record position and unit); sampler tables are shared
// within a page of a parity; pipelines come from the key table, behind a one-entry memo that skips
// hashing the microcode while its page is unchanged.
#include "gpu/replay/replay.h"
#include "gpu/replay/replay_finish.h"

#include "gpu/gfx/gfx_compile.h"
#include "gpu/output/frame_dump.h"
#include "gpu/output_pass.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/guest_read.h"
#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/rsx_fp.h"
#include "gpu/rsx/rsx_texture.h"
#include "gpu/textures/texture_cache.h"
#include "gpu/textures/texture_upload_diag.h"
#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>  // access

// Turns the frame's draw records into GPU commands in two steps that share per-parity state.
// replay_prepare walks the records in order, picks what each texture unit reads, resolves a
// pipeline from the resulting key and gives the record a sampler table. replay_passes then walks
// the same records, binds targets, tracks resource states and issues the clears and draws. It must
// follow replay_prepare for the same parity, because it reads the pipelines, views and table
// numbers stored there. Results written back into the record, such as unit_aux_index and texrt,
// carry decisions from the first step to the second.
ReplayStats g_replay_stats;

namespace {

// What one descriptor in the view heap currently describes. The resource pointer alone cannot show
// a change of content or a pointer used again, so identity carries the owner's serial or
// generation beside it; write_view compares all the fields before it touches the descriptor.
struct ViewShadow {
    GfxResource *resource;
    uint64_t identity;
    uint32_t format;
    uint32_t mapping;
    uint32_t dimension;
    // Zero after replay_release clears the shadows, which forces the first write whatever the
    // other fields happen to equal.
    uint32_t written;  // the descriptor holds this description
};

// One shader-visible sampler heap with a CPU copy of the tables in it. The copy is what
// place_samplers searches, so tables[i] and heap entries i * 16 to i * 16 + 15 must describe the
// same samplers. A new frame sets count to 0 and keeps the heap.
struct SamplerPage {
    GfxDescriptorHeap *heap;
    uint32_t count;
    GfxSamplerDesc tables[REPLAY_TABLES_PER_PAGE][16];
};

// State kept apart for each parity. Every non-null pipeline here holds one reference, given up
// when the same parity is prepared again or at replay_release, so a pipeline outlives the commands
// recorded with it until its parity comes round.
struct ParityState {
    GfxPipeline *pipelines[DRAW_RECORD_LIMIT];
    ViewShadow views[DRAW_RECORD_LIMIT][16];
    SamplerPage *pages[REPLAY_SAMPLER_PAGES];
    uint32_t page;  // the current page of this frame
};

ParityState s_parity[RENDERER_MAX_PARITIES];

// The last pipeline resolved, tried before the program is hashed. The pso pointer holds no
// reference of its own: the key table's reference keeps it alive, and forget_memo drops the memo
// when the table replaces that entry.
struct PipelineMemo {
    bool valid;
    PipelineKey key;
    uint32_t program;  // guest address
    // The program page's generation at or below it: the program is as it was read. The record's
    // snapshot, taken before the replay read the bytes, so a store after it always shows.
    uint64_t since;
    GfxPipeline *pso;
};
PipelineMemo s_memo;

// Switches read once.
int s_aniso = -1;
float s_lod_bias = 0.0f;
int s_fp_off = -1;
int s_cull_off = -1;
int s_cull_flip = -1;
int s_depth_off = -1;
std::atomic<int> s_rx_opaque{-1};
std::atomic<int> s_cmask_force{-1};
int s_fp_constbuf = -1;  // FP_CONSTBUF begins with "0": the program's bytes are hashed whole
int s_fp_ctrl_auto = -1;  // RSX_FP_CTRL_AUTO: the translator picks the output bank by what is written
// The s_msg counters cap the log: failures stop after 16 lines and the "ready" line after 32, so a
// program failing in each frame cannot flood the output.
uint32_t s_msg_decompile = 0;
uint32_t s_msg_compile = 0;
uint32_t s_msg_pso = 0;
uint32_t s_msg_ready = 0;
bool s_vpmask_logged = false;

// Reads the variable on the first call and keeps 0 or 1 in the caller's cache. The value goes
// through atoi, so "1" turns the switch on, while an unset variable, "0" or a word such as "yes"
// leaves it off.
int env_flag(int *cache, const char *name) {
    if (*cache < 0) {
        const char *v = std::getenv(name);
        *cache = v != nullptr && std::atoi(v) != 0 ? 1 : 0;
    }
    return *cache;
}

// Both settings are read together and s_aniso marks them as done. An unset PS3_ANISO gives 16; a
// value outside 1 to 16, such as 0 or 32, gives 1, which build_samplers treats as no anisotropy.
void read_sampler_switches() {
    if (s_aniso >= 0) return;
    const char *a = std::getenv("PS3_ANISO");
    int v = a != nullptr ? std::atoi(a) : 16;
    s_aniso = v >= 1 && v <= 16 ? v : 1;
    const char *l = std::getenv("PS3_LOD_BIAS");
    s_lod_bias = l != nullptr ? static_cast<float>(std::atof(l)) : 0.0f;
    std::fprintf(stderr, "[SAMPLER] aniso=%dx lod_bias=%.2f\n", s_aniso, static_cast<double>(s_lod_bias));
}

// A record owns 16 consecutive descriptors after REPLAY_VIEW_BASE, one per unit: position 3, unit
// 5 is descriptor base + 53. The layout must agree with view_gpu, which hands the shader the start
// of the same block.
GfxCpuHandle view_cpu(uint32_t parity, uint32_t position, uint32_t unit) {
    const RendererBackend &b = g_renderer;
    uint64_t index = REPLAY_VIEW_BASE + 16ull * position + unit;
    return GfxCpuHandle{b.parity[parity].srv_cpu.ptr + index * b.srv_increment};
}

// Start of the record's 16 views for the root table. There is no unit argument because the
// shader's registers t0 to t15 index from here.
GfxGpuHandle view_gpu(uint32_t parity, uint32_t position) {
    const RendererBackend &b = g_renderer;
    uint64_t index = REPLAY_VIEW_BASE + 16ull * position;
    return GfxGpuHandle{b.parity[parity].srv_gpu.ptr + index * b.srv_increment};
}

// Writes the unit's view when its description changed since the parity last wrote it.
void write_view(uint32_t parity, uint32_t position, uint32_t unit, GfxResource *resource, uint64_t identity,
                uint32_t format, uint32_t mapping, uint32_t dimension) {
    // A repeated description returns without touching the descriptor. A record position whose
    // textures stay the same from frame to frame therefore costs just this comparison.
    ViewShadow &s = s_parity[parity].views[position][unit];
    if (s.written != 0 && s.resource == resource && s.identity == identity && s.format == format &&
        s.mapping == mapping && s.dimension == dimension)
        return;
    GfxSrvDesc d{};
    d.format = format;
    d.dimension = dimension;
    d.component_mapping = mapping;
    d.most_detailed_mip = 0;
    // A null view has no resource from which a level count could come, so it names one level; a
    // real texture exposes all its levels from the first.
    d.mip_levels = resource != nullptr ? 0xFFFFFFFFu : 1;
    d.first_array_slice = 0;
    d.array_size = dimension == GFX_SRV_DIMENSION_TEXTURECUBE ? 6 : 1;
    gfx_create_srv(g_renderer.device, resource, &d, view_cpu(parity, position, unit));
    // The shadow is stored after the descriptor is created, so the two agree whenever the
    // comparison above runs.
    s = ViewShadow{resource, identity, format, mapping, dimension, 1};
    g_replay_stats.view_writes++;
}

// Fills the descriptor of a unit with nothing to read. The dimension still has to match the
// shader's declaration, hence the cube flag; the fixed format and identity 0 let repeated null
// views hit the shadow.
void write_null_view(uint32_t parity, uint32_t position, uint32_t unit, bool cube) {
    write_view(parity, position, unit, nullptr, 0, GFX_FORMAT_R8G8B8A8_UNORM, GFX_DEFAULT_COMPONENT_MAPPING,
               cube ? GFX_SRV_DIMENSION_TEXTURECUBE : GFX_SRV_DIMENSION_TEXTURE2D);
}

// Every base format the guest layout converts goes through the cache; depth stays on its own road.
bool cacheable_format(uint32_t base) {
    // Callers pass the format with bits 0x20 and 0x40 removed, so 0xA5 arrives as 0x85. Base 0x90
    // is deliberately absent: when no depth surface or other source matches it, the unit ends with
    // a null view instead of a cache upload.
    switch (base) {
    case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87: case 0x88:
    case 0x8B: case 0x8C: case 0x8D: case 0x92: case 0x94: case 0x95: case 0x97: case 0x9A:
    case 0x9B: case 0x9C: case 0x9D: case 0x9E: case 0x9F:
        return true;
    default:
        return false;
    }
}

// The depth surface of a key, but not the record's own surface while the record writes depth.
int32_t depth_surface_of(const DrawRecord &r, uint32_t zeta, uint32_t width, uint32_t height) {
    // Offset, width and height must all match. A surface of another size at the same offset is
    // passed over and the search goes on.
    for (uint32_t i = 0; i < DEPTH_SURFACE_SLOTS; ++i) {
        const DepthSurface &d = g_depth_surfaces[i];
        if (d.resource == nullptr || d.zeta != zeta || d.width != width || d.height != height) continue;
        // Bits 0 and 1 of the depth word are test and write. Depth counts as written when both are
        // set, the same rule replay_prepare uses for last_writer.
        bool writes = (r.depth & 3) == 3;
        // A surface cannot be sampled while the same draw writes it. The search ends here rather
        // than trying other slots, and the caller goes on to its other sources.
        if (static_cast<int32_t>(i) == r.depth_surface_index && writes) return -1;
        return static_cast<int32_t>(i);
    }
    return -1;
}

// Whether the guest bytes sampled every `step` bytes of the first n bytes at the address are all
// zero; bytes the host may not read count as content.
bool guest_looks_empty(uint32_t address, uint64_t n, uint64_t step) {
    const uint8_t *p = guest_span(address, n);
    // Unreadable memory must not pass for empty: an "empty" answer makes the callers replace the
    // texture with a picture of the display.
    if (p == nullptr) return false;
    // A sparse test: a non-zero byte between two samples goes unseen. Larger steps keep the cost
    // low, since this can run for each unit of each record.
    for (uint64_t i = 0; i < n; i += step)
        if (p[i] != 0) return false;
    return true;
}

// The packed-depth switch: RSX_PACKED_DEPTH (read once, default on), or, while
// RSX_PACKED_DEPTH_GATE names a file, whether that file exists (asked each frame).
bool s_packed_depth = true;
// With a gate file, creating or deleting the file turns the feature on or off while the program
// runs. Without one the answer is fixed at the first call.
void read_packed_depth_switch() {
    const char *gate = std::getenv("RSX_PACKED_DEPTH_GATE");
    if (gate != nullptr && gate[0] != '\0') {
        s_packed_depth = access(gate, F_OK) == 0;
        return;
    }
    static const bool on = [] {
        const char *v = std::getenv("RSX_PACKED_DEPTH");
        return v == nullptr || std::atoi(v) != 0;
    }();
    s_packed_depth = on;
}

// A colour texture that is the game reading a depth buffer through a colour view: linear A8R8G8B8
// with the depth remap, nearest filtering, one level, tight rows, in local memory, and not a colour
// target's bytes.
bool packed_depth_unit(const DrawTextureUnit &t) {
    // The whole format word is compared here, not the masked base. The filter mask covers the min
    // field (bits 16 to 18) and the mag field (bits 24 to 26), and both must be 1. Tight rows
    // means pitch 0 or 4 bytes per texel: 2048 for a width of 512.
    if (!s_packed_depth || t.format != 0xA5 || (t.control1 & 0xFFFF) != 0xA993 ||
        (t.filter & 0x07070000u) != 0x01010000u || t.mip_count > 1 || t.cube != 0 ||
        (t.pitch != 0 && static_cast<uint64_t>(t.pitch) != 4ull * t.width))
        return false;
    // Resolving the offset in location 1 must give the unit's own address; a texture with the same
    // offset in main memory resolves elsewhere and is refused.
    if (t.data_address == 0 || t.data_address != cellGcmResolveLocated(1, t.offset)) return false;
    // A colour target at this offset wins, because its bytes really are colour and prepare_units
    // will bind the target itself.
    return render_target_find(t.offset) < 0 && render_target_by_blit(t.offset) < 0;
}

// The depth surface a packed-depth unit at record position `position` reads, or -1: the surface at
// its offset, or the one whose slices a 2D copy laid out at it, last written before the record and
// with no guest store under the texture's bytes since.
int32_t packed_depth_source(const DrawRecord &r, uint32_t position, const DrawTextureUnit &t) {
    // Without a matching slice note the texture is taken to lie directly over the depth surface. A
    // match below replaces this offset, the generation to compare with and the position of the
    // copy.
    uint32_t zeta = t.offset;
    uint64_t since = 0;
    int64_t slice_position = -1;
    const DepthSliceNote *notes = nullptr;
    uint32_t count = rtt_slice_notes(&notes);
    // Slices are 512 texels wide, so a width of 1120 needs (1120 + 511) / 512 = 3 of them and the
    // mask becomes 7. From 32 slices up the mask is set whole, since shifting a 32-bit value by 32
    // is undefined.
    uint32_t need = (t.width + 511) / 512;
    uint32_t all = need >= 32 ? 0xFFFFFFFFu : (1u << need) - 1;
    for (uint32_t i = 0; i < count; ++i) {
        // A note counts when it describes this destination and size, was made no later than this
        // record and has all the needed slices. A partly copied surface would show old texels in
        // the missing columns.
        const DepthSliceNote &n = notes[i];
        if (n.distance != t.offset || n.width != t.width || n.height != t.height || n.record_count > position ||
            (n.page_mask & all) != all)
            continue;
        zeta = n.zeta_offset;
        since = n.generation;
        slice_position = n.record_count;
        // The first matching note decides; later entries are not compared with it.
        break;
    }
    int32_t ds = depth_surface_of(r, zeta, t.width, t.height);
    if (ds < 0) return -1;
    // replay_prepare sets last_writer while it walks the records in order, so at this moment it
    // names the latest writer up to the current record. A writer at this very position is refused
    // too, as its depth does not exist before the draw.
    int32_t writer = g_depth_surfaces[ds].last_writer;
    if (writer < 0 || static_cast<uint32_t>(writer) >= position) return -1;
    // record_count is the number of records that existed when the copy was made. With a count of
    // 40 the copy holds the work of records 0 to 39; a writer at 40 or later changed the surface
    // after it, so surface and copy differ.
    if (slice_position >= 0 && writer >= slice_position) return -1;
    uint64_t bytes = 4ull * t.width * t.height;
    // The address range must end within the 32-bit guest space, which also keeps the page index
    // below inside the generation table.
    if (t.width == 0 || t.height == 0 || t.data_address == 0 || t.data_address + bytes > 0x100000000ull) return -1;
    // A direct read compares guest stores with the moment the writing record was captured; a
    // sliced one keeps the generation noted at the copy.
    if (slice_position < 0) since = g_renderer.draw_records[writer].write_gen;
    // Walks from the page of the first byte to the page of the last, hence the - 1: a range ending
    // exactly on a page boundary does not test the next page. Any newer page means the guest put
    // its own bytes there. The test is per 4 KiB, so a store to a neighbour in the same page also
    // rejects the surface.
    for (uint64_t page = t.data_address >> 12; page <= (t.data_address + bytes - 1) >> 12; ++page)
        if (vm_page_gen[page].load(std::memory_order_acquire) > since) return -1;
    return ds;
}

uint32_t s_screentex_logged = 0;
uint32_t s_subvp_source_logged = 0;

// The previous display picture for a unit of the guest display's size whose local bytes are empty.
bool screen_copy_source(const DrawTextureUnit &t) {
    const RendererBackend &b = g_renderer;
    if (!screen_as_tex() || g_screen_copy.resource == nullptr || t.width != b.guest_width ||
        t.height != b.guest_height || t.data_address == 0 || t.data_address != cellGcmResolveLocated(1, t.offset))
        return false;
    // rsx_tex_total_size can answer 0; four bytes per texel then stand in for it.
    uint64_t size = rsx_tex_total_size(t.format, t.width, t.height, t.mip_count, t.pitch);
    if (size == 0) size = 4ull * t.width * t.height;
    // At most the first 4096 bytes are looked at, 17 apart, which makes up to 241 samples.
    return guest_looks_empty(t.data_address, std::min<uint64_t>(size, 4096), 17);
}

// The capture of a sub-viewport of the texture's exact size while the texture's bytes are empty.
int32_t capture_source(const DrawTextureUnit &t) {
    for (uint32_t i = 0; i < g_subviewport_capture_count; ++i) {
        const SubviewportCapture &c = g_subviewport_captures[i];
        if (c.resource == nullptr || c.width != t.width || c.height != t.height) continue;
        // The first capture of the right size settles the matter. If the texture has content of
        // its own the answer is -1 at once, because that holds for any other capture as well. At
        // the cap of 131072 bytes the step of 997 gives 132 samples.
        if (t.data_address == 0 || !guest_looks_empty(t.data_address, std::min<uint64_t>(4ull * t.width * t.height, 131072), 997))
            return -1;
        return static_cast<int32_t>(i);
    }
    return -1;
}

// Non-zero bytes among those every `step` bytes of the n at the address (0 where unreadable).
uint32_t nonzero_samples(uint32_t address, uint64_t n, uint64_t step) {
    const uint8_t *p = guest_span(address, n);
    uint32_t count = 0;
    // An unreadable span counts as 0, so a caller that must tell it from real zeros has to ask
    // guest_span itself, as unit_diagnostics does.
    for (uint64_t i = 0; p != nullptr && i < n; i += step) count += p[i] != 0 ? 1 : 0;
    return count;
}

// Programs already reported by a diagnostic (each reports a program once, up to its limit).
struct ReportedPrograms {
    uint32_t fp[24];
    uint32_t count;
    // Returns true once per program and remembers it in the same call, so it belongs last in a
    // condition: called earlier, it would use up the report of a program whose other conditions
    // then fail. The limit must not exceed the 24 entries of fp.
    bool once(uint32_t fp_addr, uint32_t limit) {
        for (uint32_t i = 0; i < count; ++i)
            if (fp[i] == fp_addr) return false;
        if (count >= limit) return false;
        fp[count++] = fp_addr;
        return true;
    }
};
ReportedPrograms s_emptytex_programs;
ReportedPrograms s_screentex_programs;

// EMPTYTEX and SCREENTEX (read once): bound units whose guest bytes look empty, and units of the
// display's size; diagnostics only.
void unit_diagnostics(const DrawRecord &r) {
    static const bool emptytex = std::getenv("EMPTYTEX") != nullptr;
    static const bool screentex = std::getenv("SCREENTEX") != nullptr;
    if (!emptytex && !screentex) return;
    const RendererBackend &b = g_renderer;
    for (uint32_t u = 0; u < 16; ++u) {
        const DrawTextureUnit &t = r.units[u];
        if (t.bound == 0) continue;
        uint32_t fmt = t.format & 0xFF;
        if (screentex && t.width == b.guest_width && t.height == b.guest_height && s_screentex_programs.once(r.fp_addr, 16))
            std::fprintf(stderr, "[SCREENTEX] unit=%d raw=0x%08X %ux%u fmt=0x%02X fp=0x%X verts=%u vp=%u,%u %ux%u%c",
                         static_cast<int>(u), t.offset, t.width, t.height, fmt, r.fp_addr, r.vertex_count, r.viewport_x,
                         r.viewport_y, r.viewport_width, r.viewport_height, '\n');
        if (!emptytex || t.data_address == 0) continue;
        uint64_t n = std::min<uint64_t>(131072, 4ull * t.width * t.height);
        // nonzero_samples gives 0 for unreadable memory as well, so the span is checked separately
        // to keep unreadable textures out of the report.
        if (n == 0 || nonzero_samples(t.data_address, n, 997) != 0 || guest_span(t.data_address, n) == nullptr) continue;
        if (!s_emptytex_programs.once(r.fp_addr, 24)) continue;
        uint32_t local = cellGcmResolveLocated(1, t.offset);
        uint32_t main = cellGcmResolveLocated(0, t.offset);
        std::fprintf(stderr, "[TEXLOC] raw=0x%08X LOCAL@0x%08X nz=%u  MAIN@0x%08X nz=%u%c", t.offset, local,
                     local != 0 ? nonzero_samples(local, n, 997) : 0, main, main != 0 ? nonzero_samples(main, n, 997) : 0, '\n');
        // The scan starts at the 1 MiB boundary at or below the texture and covers four blocks, to
        // show whether the data lies nearby. A step of 1022 over 1 MiB takes 1027 samples, the
        // figure printed below.
        uint32_t block = t.data_address & ~0xFFFFFu;
        for (uint32_t k = 0; k < 4; ++k) {
            // The block address is kept in 64 bits so that one past the end of the guest space is
            // reported as 0 instead of wrapping to low memory.
            uint64_t at = static_cast<uint64_t>(block) + (static_cast<uint64_t>(k) << 20);
            uint32_t nz = at <= 0xFFFFFFFFull ? nonzero_samples(static_cast<uint32_t>(at), 1u << 20, 1022) : 0;
            std::fprintf(stderr, "[EMPTYSCAN] 0x%08X..+1MB nonzero %u/1027%c", static_cast<uint32_t>(at), nz, '\n');
        }
        std::fprintf(stderr, "[EMPTYTEX] fp=0x%X unit=%d raw=0x%08X res=0x%08X %ux%u fmt=0x%02X verts=%u vp=%u,%u %ux%u%c",
                     r.fp_addr, static_cast<int>(u), t.offset, t.data_address, t.width, t.height, fmt, r.vertex_count,
                     r.viewport_x, r.viewport_y, r.viewport_width, r.viewport_height, '\n');
    }
}

// TEX_BINDDBG (a count, read once): units left with the null view.
void report_null_view(uint32_t u, const DrawTextureUnit &t) {
    static const long limit = [] {
        const char *v = std::getenv("TEX_BINDDBG");
        return v != nullptr ? std::atol(v) : 0;
    }();
    static long reported = 0;
    // The limit is 0 when the variable is unset, so this returns at once in normal use.
    if (reported >= limit) return;
    reported++;
    std::fprintf(stderr, "[TEXBIND] null SRV unit=%d raw=0x%X off=0x%X %ux%u fmt=0x%02X%c", static_cast<int>(u),
                 t.offset, t.data_address, t.width, t.height, t.format & 0xFF, '\n');
}

// Chooses what each of the 16 units reads, first match wins: a depth surface, a colour target, the
// previous display picture, a sub-viewport capture, the texture cache and last the null view. The
// choice is also left in the record: texrt and unit_aux_index drive the state changes in
// replay_passes, while unit_aux_value and packed_depth_mask enter the pipeline key and the sampler
// choice. The caller must clear packed_depth_mask first, as bits are just added here.
void prepare_units(DrawRecord &r, uint32_t parity, uint32_t position, uint32_t cube_mask, int32_t prompt_selector) {
    unit_diagnostics(r);
    for (uint32_t u = 0; u < 16; ++u) {
        // Reset for every unit, bound or not: the later stages test these for -1 or 0, and a value
        // from an earlier use of the record would transition or bind the wrong surface.
        r.texrt[u] = -1;
        r.unit_aux_index[u] = -1;
        r.unit_aux_value[u] = 0;
        bool cube = ((cube_mask >> u) & 1) != 0;
        const DrawTextureUnit &t = r.units[u];
        // Unused units still get a view because the root table covers all 16 descriptors, and an
        // old one might name a resource that has since been released.
        if (((r.fp_texture_mask >> u) & 1) == 0 || t.bound == 0) {
            write_null_view(parity, position, u, cube);
            continue;
        }
        // Bits 0x20 and 0x40 are layout flags here, not part of the format: 0xA5 and 0x85 both
        // give base 0x85.
        uint32_t base = t.format & 0x9F;
        // A depth surface: read as packed colour, or as 24-bit depth through a depth texture.
        bool packed = packed_depth_unit(t);
        if (packed || base == 0x90) {
            // The packed road also checks record order and guest stores; a base 0x90 unit needs
            // just a surface of the same offset and size. When either finds none, the unit goes on
            // to the sources below.
            int32_t ds = packed ? packed_depth_source(r, position, t) : depth_surface_of(r, t.offset, t.width, t.height);
            if (ds >= 0) {
                if (packed) {
                    r.packed_depth_mask |= 1u << u;
                } else {
                    // Describes how the shader must treat the depth unit. A kind of 2 is not kept:
                    // the descriptor returns to all zeros, the same value a unit without one has
                    // in the pipeline key.
                    RsxDepthCompareUnit dc{};
                    rsx_depth_compare_desc(&dc, t.format, 2, t.cube, t.mip_count, t.filter, t.address, t.control0);
                    if (dc.kind == 2) {
                        dc = RsxDepthCompareUnit{};
                    } else if (dc.texel_coords != 0 && g_depth_surfaces[ds].scale > 100) {
                        // Texel coordinates are the guest's: divide by its size, not the scaled one.
                        dc.width = static_cast<uint16_t>(t.width);
                        dc.height = static_cast<uint16_t>(t.height);
                    }
                    // The descriptor travels inside the integer field. resolve_pipeline copies the
                    // bytes back into key.shadow_units, so different descriptors get different
                    // shaders, and build_samplers tests the low byte.
                    std::memcpy(&r.unit_aux_value[u], &dc, sizeof dc);
                }
                // Set for both kinds of depth read. replay_passes uses it to move the surface to a
                // readable state and to choose a read-only attachment when the record samples its
                // own depth.
                r.unit_aux_index[u] = ds;
                write_view(parity, position, u, g_depth_surfaces[ds].resource, 0, GFX_FORMAT_R24_UNORM_X8_TYPELESS,
                           GFX_DEFAULT_COMPONENT_MAPPING, GFX_SRV_DIMENSION_TEXTURE2D);
                continue;
            }
        }
        // An off-screen colour target at the unit's offset, or the one a 2D blit copied there.
        int32_t rt = render_target_find(t.offset);
        // The offset itself is tried first, so a target drawn at this address wins over one that
        // was copied to it.
        if (rt < 0) rt = render_target_by_blit(t.offset);
        if (rt >= 0 && !cube) {
            const RenderTarget &target = g_render_targets[rt];
            // The target's index is remembered because its state is not settled yet: replay_passes
            // moves it to a readable state, or swaps this view for a scratch copy when the draw
            // also writes it.
            r.texrt[u] = rt;
            write_view(parity, position, u, target.resource, target.generation, target.format,
                       GFX_DEFAULT_COMPONENT_MAPPING, GFX_SRV_DIMENSION_TEXTURE2D);
            continue;
        }
        // The previous display picture, or a sub-viewport of it, where the guest's bytes are empty.
        if (!cube && screen_copy_source(t)) {
            if (s_screentex_logged < 3) {
                s_screentex_logged++;
                std::fprintf(stderr, "[SCREENTEX] bound frame copy at unit %d for fp=0x%X (%ux%u)%c", static_cast<int>(u),
                             r.fp_addr, t.width, t.height, '\n');
            }
            // The copy's serial is the identity, so a copy made again causes a new view even if
            // the resource pointer is unchanged.
            write_view(parity, position, u, g_screen_copy.resource, g_screen_copy.serial, GFX_FORMAT_R8G8B8A8_UNORM,
                       GFX_DEFAULT_COMPONENT_MAPPING, GFX_SRV_DIMENSION_TEXTURE2D);
            continue;
        }
        // Captures are flat pictures, so a cube unit does not ask for one.
        int32_t capture = cube ? -1 : capture_source(t);
        if (capture >= 0) {
            const SubviewportCapture &c = g_subviewport_captures[capture];
            if (std::getenv("SUBVP_DBG") != nullptr && s_subvp_source_logged < 8) {
                s_subvp_source_logged++;
                std::fprintf(stderr, "[SUBVP] unit %d fp=0x%X <- captured %ux%u%c", static_cast<int>(u), r.fp_addr,
                             c.width, c.height, '\n');
            }
            write_view(parity, position, u, c.resource, c.serial, GFX_FORMAT_R8G8B8A8_UNORM,
                       GFX_DEFAULT_COMPONENT_MAPPING, GFX_SRV_DIMENSION_TEXTURE2D);
            continue;
        }
        // An address of 0 or a format outside the cacheable list never reaches the cache. Both
        // take the -1 road to the null view, as does a bind that the cache refuses.
        int32_t slot = t.data_address != 0 && cacheable_format(base)
                           ? texture_cache_bind(t.data_address, t.width, t.height, t.format, cube ? 1 : 0, t.mip_count,
                                                t.pitch, prompt_selector, t.address)
                           : -1;
        if (slot < 0) {
            report_null_view(u, t);
            write_null_view(parity, position, u, cube);
            continue;
        }
        // The slot decides the channel mapping. A replaced prompt texture is remapped as base
        // 0x85, base 0x81 has a fixed mapping that does not depend on control1, and the other
        // bases combine control1 with their own layout.
        const TextureSlot &s = g_textures.slots[slot];
        // Atlas texels are A8R8G8B8's, whatever the guest's format was.
        uint32_t mapping = s.prompt_replaced != 0 ? texture_remap_to_mapping(t.control1, 0x85)
                           : base == 0x81             ? 0x1000u
                                                      : texture_remap_to_mapping(t.control1, base);
        // A cube whose faces the cache could not make square is a 2D texture of its first face; the
        // shader still declares a cube there, so it reads the null cube view.
        if (cube && s.cube == 0) {
            write_null_view(parity, position, u, true);
            continue;
        }
        texture_note_debug_unit(t.data_address, t.offset);
        write_view(parity, position, u, s.resource, s.serial, s.dxgi_format, mapping,
                   cube ? GFX_SRV_DIMENSION_TEXTURECUBE : GFX_SRV_DIMENSION_TEXTURE2D);
    }
}

// ---- Pipelines ---------------------------------------------------------------------------------

bool key_equal_but_ucode(const PipelineKey &a, const PipelineKey &b) {
    // Works on a copy with the two fields made equal, so the rest of the key is compared by the
    // table's own rule. It lets the memo match before the new key's ucode_hash has been computed;
    // pso is a result and not part of the identity.
    PipelineKey x = a;
    x.ucode_hash = b.ucode_hash;
    x.pso = b.pso;
    return pso_key_equal(x, b);
}

// The colour format for the pipeline, which has to agree with the format of the target bound at
// the draw. Offset 0 is the display. Otherwise the low five bits of surface_format choose, and
// values outside the three listed fall back to RGBA8.
uint32_t rt_format_of(const DrawRecord &r) {
    if (r.rt_offset == 0) return GFX_FORMAT_R8G8B8A8_UNORM;
    switch (r.surface_format & 0x1F) {
    case 11: return 10;
    case 12: return 2;
    case 13: return GFX_FORMAT_R32_FLOAT;
    default: return GFX_FORMAT_R8G8B8A8_UNORM;
    }
}

// The translator's constant block becomes the block the draw path fills.
void replace_constant_block(uint32_t count) {
    // The search text is built with the program's own constant count, since the declaration must
    // match character for character. A count of 0 is written as an array of 1, as HLSL has no
    // empty arrays.
    char from[160];
    std::snprintf(from, sizeof from, "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[%u];\n    float4 fp_alpha;\n};\n",
                  count == 0 ? 1 : count);
    // The five new vectors come first: rsx_texscale takes floats 0 to 15, rsx_alphatest 16 to 19,
    // and fp_constants starts at byte 80. replay_passes patches floats 2 and 7 of this layout
    // directly, so changing the order here breaks it there.
    static const char to[] =
        "cbuffer PSConstants : register(b1) {\n    float4 rsx_texscale[4];\n    float4 rsx_alphatest;\n    float4 fp_constants[64];\n};\n";
    std::string text(g_fp_text);
    size_t flen = std::strlen(from);
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        // The result needs room for its terminator. On overflow the function leaves g_fp_text
        // exactly as it was, because the edits so far are in the local copy.
        if (text.size() - flen + (sizeof to - 1) >= FP_TEXT_CAPACITY) return;
        text.replace(at, flen, to);
        at += sizeof to - 1;
    }
    std::memcpy(g_fp_text, text.c_str(), text.size() + 1);
}

// Rewrites reads of the pixel position into guest pixels and turns w into its reciprocal. The
// scale is rsx_texscale[0].z, which replay_passes sets to 100 / scale: at 200 percent it is 0.5,
// so pixel x 640 reads as 320 before the offset is added. Its sign can flip y, hence abs for x
// alone. It needs the block declared by replace_constant_block.
void replace_window_position() {
    static const char from[] = "(input.position).";
    static const char to[] =
        "(float4(input.position.x * abs(rsx_texscale[0].z) + rsx_texscale[1].z, input.position.y * rsx_texscale[0].z + "
        "rsx_texscale[0].w, input.position.z, 1.0 / input.position.w)).";
    std::string text(g_fp_text);
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        if (text.size() - (sizeof from - 1) + (sizeof to - 1) >= FP_TEXT_CAPACITY) return;
        text.replace(at, sizeof from - 1, to);
        at += sizeof to - 1;
    }
    std::memcpy(g_fp_text, text.c_str(), text.size() + 1);
}

// The device layer gives every register of a table its own binding (t0..t15, s0..s15), so the
// translator's arrays of textures and samplers become sixteen names each; every index the text uses
// is a constant unit number.
bool split_unit_arrays() {
    static const char tex_decl[] = "Texture2D    rsx_tex[16] : register(t0);\n";
    static const char samp_decl[] = "SamplerState rsx_samp[16] : register(s0);\n";
    std::string text(g_fp_text);
    // The search resumes after the inserted text, so a replacement that contained its own pattern
    // could not loop for ever.
    auto replace_all = [&text](const std::string &from, const std::string &to) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    };
    std::string textures;
    std::string samplers;
    for (uint32_t u = 0; u < 16; ++u) {
        textures += "Texture2D    rsx_tex" + std::to_string(u) + " : register(t" + std::to_string(u) + ");\n";
        samplers += "SamplerState rsx_samp" + std::to_string(u) + " : register(s" + std::to_string(u) + ");\n";
    }
    replace_all(tex_decl, textures);
    replace_all(samp_decl, samplers);
    for (uint32_t u = 16; u-- > 0;) {
        replace_all("rsx_tex[" + std::to_string(u) + "]", "rsx_tex" + std::to_string(u));
        replace_all("rsx_samp[" + std::to_string(u) + "]", "rsx_samp" + std::to_string(u));
    }
    // An index that is not a plain number from 0 to 15 survives the replacements and would refer
    // to an array that no longer exists. Failing here rejects the shader before a compile is spent
    // on it.
    if (text.find("rsx_tex[") != std::string::npos || text.find("rsx_samp[") != std::string::npos) return false;
    if (text.size() >= FP_TEXT_CAPACITY) return false;
    std::memcpy(g_fp_text, text.c_str(), text.size() + 1);
    return true;
}

// The pixel shader of a key's program: from the FP cache by the final text's hash, else compiled.
bool pixel_shader(const uint8_t *program, uint32_t readable, const PipelineKey &key, uint32_t ea,
                  std::vector<uint32_t> *code) {
    uint32_t constants = 0;
    if (s_fp_ctrl_auto < 0) s_fp_ctrl_auto = std::getenv("RSX_FP_CTRL_AUTO") != nullptr ? 1 : 0;
    // With RSX_FP_CTRL_AUTO the translator gets -1. Otherwise the key's control word is reduced to
    // 64 or 0: any non-zero value counts the same.
    int64_t control = s_fp_ctrl_auto != 0 ? -1 : key.fp_control != 0 ? 64 : 0;
    int n = rsx_fp_to_hlsl(program, readable, control, key.cube_mask, key.shadow_units, g_fp_text, FP_TEXT_CAPACITY,
                           &constants);
    // The constant block has room for 64 entries, so a program needing more cannot be drawn and
    // the record goes to the fallback rules in replay_passes.
    if (n <= 0 || constants > 64) {
        if (s_msg_decompile++ < 16) std::printf("[FP] decompile fail (fp=0x%08X)\n", key.fp_addr);
        return false;
    }
    // The rewrites edit the shared buffer g_fp_text in place. The constant block comes first,
    // because the window position text refers to rsx_texscale, which the new block declares.
    replace_constant_block(constants);
    replace_window_position();
    if (hlsl_patch_zeta_sampling(key.zeta_mask, key.cube_mask != 0 ? 1 : 0) < 0) return false;
    bool scaled = g_renderer.guest_width != 0 && g_renderer.render_width > g_renderer.guest_width;
    // The HUD patch is limited to programs whose unit 0 is an ordinary texture and to a raised
    // render scale. It matches the runtime switch that replay_passes writes in float 7 of the
    // block.
    if (key.cube_mask == 0 && (key.zeta_mask & 1) == 0 && key.shadow_units[0].kind == 0 && scaled)
        hlsl_patch_hud_sampling();
    // A key without colour targets has rtfmt 0; the patch is then given RGBA8 so that it has a
    // real format to work with.
    if (hlsl_patch_alpha_test(key.alpha_test, key.rtfmt != 0 ? key.rtfmt : GFX_FORMAT_R8G8B8A8_UNORM) < 0) return false;
    // The debug rewrite runs before the text is hashed, so an altered shader gets its own cache
    // entry and cannot be mistaken for the normal one.
    fp_debug_rewrite(key.fp_addr, g_fp_text, FP_TEXT_CAPACITY);
    fp_debug_translated(key.fp_addr, ea, program, readable, n, g_fp_text);
    if (!split_unit_arrays()) return false;
    size_t length = std::strlen(g_fp_text);
    // The key is the final text and not the guest program, so programs that translate to the same
    // text share one compiled shader, and a change in any rewrite above leads to a new entry.
    uint64_t text_key = fnv1a64(g_fp_text, length);
    uint32_t size = 0;
    const uint8_t *cached = fp_cache_lookup(text_key, &size);
    // The cached blob must be a whole number of 32-bit words. Anything else is treated as a miss
    // and compiled again.
    if (cached != nullptr && size >= 4 && size % 4 == 0) {
        code->assign(reinterpret_cast<const uint32_t *>(cached), reinterpret_cast<const uint32_t *>(cached) + size / 4);
        return true;
    }
    GfxCompileRequest req;
    req.text = g_fp_text;
    req.length = length;
    req.source_name = "guest_fp";
    req.entry = "main";
    req.target = "ps_5_0";
    GfxCompiledShader out;
    // A compile can take long enough to look like a stalled frame: it is marked as host work.
    busy_span_enter();
    double t = stall_trace_begin();
    int rc = gfx_compile_hlsl(req, &out);
    stall_trace_end("fp-compile", t, ea);
    busy_span_leave();
    // Failed compiles are counted as well, since the time was spent either way.
    g_replay_stats.pixel_compiles++;
    if (rc != 0) {
        if (s_msg_compile++ < 16)
            std::printf("[FP] PS compile FAIL (fp=0x%08X): %s\n", key.fp_addr,
                        out.messages.empty() ? "?" : out.messages.c_str());
        return false;
    }
    // The cache takes a size in bytes: a shader of 1000 words is stored as 4000. The data is
    // stored before the vector is moved out below, which empties it.
    fp_cache_store(text_key, out.spirv.data(), static_cast<uint32_t>(out.spirv.size() * 4));
    *code = std::move(out.spirv);
    return true;
}

// Builds the whole fixed state from the key and creates the pipeline. Apart from the debug
// switches and the render scale, what varies between records must come from the key, because the
// table hands the same pipeline to every record with an equal key. Returns a new reference, or
// null after reporting the failure.
GfxPipeline *create_pipeline(const PipelineKey &key, const std::vector<uint32_t> &vs, const std::vector<uint32_t> &ps,
                             uint64_t hash) {
    RendererBackend &b = g_renderer;
    // The description points into this array and into the shader vectors, so all of them must live
    // until the create call returns.
    GfxInputElement elements[16];
    GfxGraphicsPipelineDesc d{};
    d.root_signature = b.vp_root;
    d.vs = {vs.data(), vs.size() * 4};
    d.ps = {ps.data(), ps.size() * 4};
    d.input_layout = {elements, build_input_layout(static_cast<uint16_t>(key.input_mask), elements)};
    d.rasterizer.fill_mode = GFX_FILL_SOLID;
    // In the cull word bit 0 enables culling, bit 1 selects front faces and bit 2 gives the
    // winding. CULL_OFF overrides the word.
    if ((key.cull & 1) == 0 || env_flag(&s_cull_off, "CULL_OFF") != 0)
        d.rasterizer.cull_mode = GFX_CULL_NONE;
    else
        d.rasterizer.cull_mode = (key.cull & 2) != 0 ? GFX_CULL_FRONT : GFX_CULL_BACK;
    uint32_t flip = static_cast<uint32_t>(env_flag(&s_cull_flip, "CULL_FLIP"));
    // The winding bit is XORed with CULL_FLIP. A cull word of 5 culls back faces with clockwise
    // fronts; with CULL_FLIP set the same word makes the fronts counter-clockwise.
    d.rasterizer.front_counter_clockwise = (((key.cull >> 2) & 1) ^ flip) == 0 ? 1 : 0;
    d.rasterizer.depth_bias = key.depth_bias;
    // The render scale in whole percent: 2560 over a guest width of 1280 is 200. A guest width of
    // 0 is taken as 100 to avoid the division.
    uint32_t scale = b.guest_width != 0 ? b.render_width * 100 / b.guest_width : 100;
    d.rasterizer.depth_bias_clamp = compute_depth_bias(key.color_mask, key.depth_bias, key.depth_bias_slope, scale,
                                                       replay_scene_scale() ? 200 : 100);
    d.rasterizer.slope_scaled_depth_bias = key.depth_bias_slope;
    d.rasterizer.depth_clip_enable = 1;
    GfxRenderTargetBlend rt{};
    // The blend word packs five-bit factors from bit 1 (source, destination, source alpha,
    // destination alpha) and three-bit operations at bits 21 and 24. They are used as the API's
    // values without translation.
    if ((key.blend & 1) != 0) {
        rt.blend_enable = 1;
        rt.src_blend = (key.blend >> 1) & 31;
        rt.dest_blend = (key.blend >> 6) & 31;
        rt.blend_op = (key.blend >> 21) & 7;
        rt.src_blend_alpha = (key.blend >> 11) & 31;
        rt.dest_blend_alpha = (key.blend >> 16) & 31;
        rt.blend_op_alpha = (key.blend >> 24) & 7;
    } else {
        // One, zero and add pass the shader's colour through unchanged, so the fields stay valid
        // while blending is off.
        rt.src_blend = GFX_BLEND_ONE;
        rt.dest_blend = GFX_BLEND_ZERO;
        rt.blend_op = GFX_BLEND_OP_ADD;
        rt.src_blend_alpha = GFX_BLEND_ONE;
        rt.dest_blend_alpha = GFX_BLEND_ZERO;
        rt.blend_op_alpha = GFX_BLEND_OP_ADD;
    }
    rt.logic_op = GFX_LOGIC_OP_NOOP;
    rt.write_mask = static_cast<uint8_t>(key.color_mask & 15);
    d.num_render_targets = key.nrt;
    // All targets of a record share one blend state and one format; the companions have no
    // settings of their own in the key.
    for (uint32_t i = 0; i < key.nrt && i < 8; ++i) {
        d.blend.render_target[i] = rt;
        d.rtv_formats[i] = key.rtfmt;
    }
    d.sample_mask = 0xFFFFFFFFu;
    d.depth_stencil.depth_enable = (key.depth & 1) != 0 && env_flag(&s_depth_off, "DEPTH_OFF") == 0 ? 1 : 0;
    d.depth_stencil.depth_write_mask = (key.depth >> 1) & 1;
    // The three-bit function 0 to 7 becomes 1 to 8, as the API's comparison values begin at 1.
    d.depth_stencil.depth_func = ((key.depth >> 2) & 7) + 1;
    d.ib_strip_cut_value = key.strip_cut;
    d.primitive_topology_type = GFX_TOPOLOGY_TYPE_TRIANGLE;
    d.dsv_format = GFX_FORMAT_D24_UNORM_S8_UINT;
    d.sample_count = 1;
    GfxPipeline *pso = nullptr;
    int32_t hr = pso_library_create(&d, hash, &pso);
    if (hr < 0 || pso == nullptr) {
        replay_report_pso_failure(key.fp_addr, hr);
        return nullptr;
    }
    if (s_msg_ready++ < 32) std::printf("[FP] guest FP pipeline ready (fp=0x%08X)\n", key.fp_addr);
    return pso;
}

// The pipeline of one record (a new reference), or null.
GfxPipeline *resolve_pipeline(const DrawRecord &r) {
    // Null is a normal answer: replay_passes then uses the fallback pipeline or skips the draw. No
    // program address means there is nothing to translate.
    if (r.fp_addr == 0) return nullptr;
    const VertexShaderEntry *entry = nullptr;
    // The stored index is a shortcut and is believed when it is in range and the entry's hash
    // agrees, or when the record carries no hash. Otherwise the loop below searches the table by
    // hash.
    if (r.vs_index >= 0 && static_cast<uint32_t>(r.vs_index) < g_vs_table.count &&
        (r.vs_hash == 0 || g_vs_table.entries[r.vs_index].ucode_hash == r.vs_hash))
        entry = &g_vs_table.entries[r.vs_index];
    for (uint32_t i = 0; entry == nullptr && r.vs_hash != 0 && i < g_vs_table.count; ++i)
        if (g_vs_table.entries[i].ucode_hash == r.vs_hash) entry = &g_vs_table.entries[i];
    const std::vector<uint32_t> *vs = nullptr;
    PipelineKey key{};
    if (entry != nullptr) {
        // The key takes the shader's text hash and its input mask, so the choice of vertex shader
        // also fixes the input layout built in create_pipeline.
        vs = &entry->bytecode;
        key.vs_id = entry->text_hash;
        key.input_mask = entry->input_mask;
    } else if (r.input_mask == 0xFFFF && g_main_vs.ready != 0) {
        vs = &g_main_vs.bytecode;
        key.vs_id = g_main_vs.text_hash;
        key.input_mask = 0xFFFF;
    }
    // Without vertex shader code no pipeline can be made, however good the pixel program is.
    if (vs == nullptr || vs->empty()) return nullptr;
    key.fp_addr = r.fp_addr;
    // RX_OPAQUE affects display draws alone; off-screen passes keep their blending and alpha test.
    const bool opaque = r.rt_offset == 0 && env_switch_present(&s_rx_opaque, "RX_OPAQUE");
    const bool force_mask = env_switch_present(&s_cmask_force, "CMASK_FORCE");
    key.blend = opaque ? 0 : r.blend;
    key.alpha_test = opaque ? 0 : r.alpha_test;
    key.color_mask = force_mask ? 15 : r.color_mask;
    uint32_t nrt = 0;
    // The first target counts whenever colour is written, then companions up to the first zero
    // offset: {A, B, 0} gives 3. CMASK_FORCE gives a record that writes no colour one target, so
    // the forced mask has somewhere to go.
    if (r.color_mask != 0) {
        nrt = 1;
        for (uint32_t i = 0; i < 3 && r.mrt_offsets[i] != 0; ++i) ++nrt;
    } else if (force_mask) {
        nrt = 1;
    }
    key.nrt = nrt;
    key.rtfmt = nrt == 0 ? 0 : rt_format_of(r);
    key.fp_control = r.fp_control;
    key.cull = r.cull;
    key.depth = r.depth;
    // These fields come from prepare_units, which must therefore have run for the record before
    // its key is built.
    key.zeta_mask = r.packed_depth_mask;
    for (uint32_t u = 0; u < 16; ++u) std::memcpy(&key.shadow_units[u], &r.unit_aux_value[u], sizeof key.shadow_units[u]);
    key.depth_bias = r.depth_bias;
    key.depth_bias_slope = r.depth_bias_slope;
    key.cube_mask = texture_cube_mask(r);
    // Strip cutting matters for an indexed strip (topology 5) with restart: 1 for 16-bit indices,
    // 2 for 32-bit ones. Other draws use 0, which lets them share pipelines whatever their index
    // size is.
    key.strip_cut = r.topology == 5 && r.index_restart != 0 && r.index_count != 0 ? (r.index_size == 2 ? 1u : 2u) : 0u;
    if (env_flag(&s_fp_off, "FP_OFF") != 0) return nullptr;
    // The low two bits of the program address choose the memory, the rest is the offset: 0x1201
    // means offset 0x1200 in location 1, and any other low value means location 0.
    uint32_t ea = cellGcmResolveLocated((r.fp_addr & 3) == 1 ? 1u : 0u, r.fp_addr & ~3u);
    uint32_t readable = 0;
    const uint8_t *program = ea != 0 ? fp_program_bytes(ea, &readable) : nullptr;
    if (program == nullptr) return nullptr;
    g_replay_stats.pipeline_calls++;
    // The memo answers when the program is the same, its page has seen no store since the noted
    // generation and the rest of the key agrees. An empty key table disables it, because the memo
    // borrows the table's reference.
    if (g_pso_keys.count != 0 && s_memo.valid && s_memo.pso != nullptr && s_memo.program == ea &&
        vm_page_gen[ea >> 12].load(std::memory_order_acquire) <= s_memo.since && key_equal_but_ucode(key, s_memo.key)) {
        // The caller releases what it gets, so the borrowed pointer needs a reference of its own
        // here.
        gfx_pipeline_addref(s_memo.pso);
        return s_memo.pso;
    }
    uint32_t size = rsx_fp_program_size(program, readable);
    // A size that cannot be determined is taken as 64 bytes, enough for the page test below to
    // have a value.
    if (size == 0) size = 64;
    if (s_fp_constbuf < 0) {
        const char *v = std::getenv("FP_CONSTBUF");
        s_fp_constbuf = v != nullptr && v[0] == '0' ? 1 : 0;
    }
    key.ucode_hash = s_fp_constbuf != 0 ? fnv1a32(program, std::min(size, readable)) : rsx_fp_hash(program, readable);
    // The memo watches the generation of one page, so a program reaching into the next page must
    // not use it. Offset 3968 with 128 bytes ends exactly at 4096 and still fits.
    bool one_page = (ea & 4095) + size <= 4096;
    uint64_t hash = pso_key_hash(key);
    PipelineKey *hit = pso_key_find(key, hash);
    GfxPipeline *pso = nullptr;
    // A hit may hold a null pipeline: a failed creation is stored in the table too and is not
    // tried again for the same key. A failed translation or compile returns earlier, is not stored
    // and runs again the next time.
    if (hit != nullptr) {
        pso = hit->pso;
    } else {
        g_replay_stats.pipeline_misses++;
        fp_debug_miss(key);
        std::vector<uint32_t> ps;
        if (!pixel_shader(program, readable, key, ea, &ps)) return nullptr;
        pso = create_pipeline(key, *vs, ps, hash);
        hit = pso_key_insert(key, pso);  // the table takes the creation's reference
    }
    s_memo.valid = true;
    s_memo.key = key;
    s_memo.program = ea;
    s_memo.since = r.write_gen;
    // A null pointer turns the memo off for programs that cross a page, even though the other
    // fields are filled.
    s_memo.pso = one_page ? pso : nullptr;
    if (pso != nullptr) gfx_pipeline_addref(pso);
    return pso;
}

// Called through pso_key_replaced_hook with the table entry concerned. The memo holds no
// reference, so keeping the pointer after the table gives up its own could hand out a released
// pipeline.
void forget_memo(const PipelineKey *entry) {
    if (s_memo.valid && entry != nullptr && entry->pso == s_memo.pso) s_memo = PipelineMemo{};
}

// ---- Samplers ----------------------------------------------------------------------------------

void build_samplers(const DrawRecord &r, GfxSamplerDesc out[16]) {
    for (uint32_t u = 0; u < 16; ++u) {
        GfxSamplerDesc &s = out[u];
        s = GfxSamplerDesc{};
        s.filter = GFX_FILTER_MIN_MAG_MIP_POINT;
        s.address_u = s.address_v = s.address_w = GFX_ADDRESS_CLAMP;
        s.mip_lod_bias = s_lod_bias;
        s.max_anisotropy = 1;
        s.comparison_func = GFX_COMPARISON_ALWAYS;
        const DrawTextureUnit &t = r.units[u];
        if (t.bound == 0 || ((r.fp_texture_mask >> u) & 1) == 0) continue;
        uint32_t min = (t.filter >> 16) & 7;
        uint32_t mag = (t.filter >> 24) & 7;
        // The min field combines texel and mip filtering: 2, 4, 6 and 7 are linear between texels,
        // 5 and above are linear between levels, and 1 and 2 use no mip levels at all.
        bool lin_min = min == 2 || min == 4 || min == 6 || min == 7;
        bool lin_mag = mag == 2 || mag == 4;
        bool lin_mip = min >= 5;
        auto mode = [](uint32_t m) -> uint32_t {
            switch (m) {
            case 1: return GFX_ADDRESS_WRAP;
            case 2: return GFX_ADDRESS_MIRROR;
            case 3: return GFX_ADDRESS_CLAMP;
            case 4: return GFX_ADDRESS_BORDER;
            case 5: return GFX_ADDRESS_CLAMP;
            case 6:
            case 7:
            case 8: return GFX_ADDRESS_MIRROR_ONCE;
            default: return GFX_ADDRESS_CLAMP;
            }
        };
        s.address_u = mode(t.address & 15);
        s.address_v = mode((t.address >> 8) & 15);
        s.address_w = mode((t.address >> 16) & 15);
        // The level limits are 12-bit fixed point with 8 fraction bits: 384 / 256 is 1.5.
        s.min_lod = static_cast<float>((t.control0 >> 19) & 0xFFF) / 256.0f;
        // A min filter below 3 does not use mip levels, so its upper limit is 0. The max below
        // keeps the range valid: a minimum of 1.5 with an upper limit of 0 becomes 1.5 to 1.5.
        float max_lod = min >= 3 ? static_cast<float>((t.control0 >> 7) & 0xFFF) / 256.0f : 0.0f;
        s.max_lod = std::max(s.min_lod, max_lod);
        // The bias is a signed 13-bit value in 1/256 steps. Shifting it up to the sign bit and
        // back extends the sign: 0x1F80 becomes -128, a bias of -0.5.
        int32_t bias = static_cast<int32_t>(t.filter << 19) >> 19;
        s.mip_lod_bias = static_cast<float>(bias) / 256.0f + s_lod_bias;
        // The border colour is packed as A, R, G, B from the top byte down, and the API wants R,
        // G, B, A.
        s.border_color[0] = static_cast<float>((t.border_color >> 16) & 0xFF) / 255.0f;
        s.border_color[1] = static_cast<float>((t.border_color >> 8) & 0xFF) / 255.0f;
        s.border_color[2] = static_cast<float>(t.border_color & 0xFF) / 255.0f;
        s.border_color[3] = static_cast<float>((t.border_color >> 24) & 0xFF) / 255.0f;
        // Depth read through any road is sampled without filtering. Blending neighbouring texels
        // would mix the bytes of packed depth, and a comparison has to see the stored value.
        bool point = r.unit_aux_index[u] >= 0 || (r.unit_aux_value[u] & 0xFF) != 0 || ((r.packed_depth_mask >> u) & 1) != 0;
        bool cube = t.cube != 0;
        if (point) {
            s.filter = GFX_FILTER_MIN_MAG_MIP_POINT;
            s.mip_lod_bias = 0.0f;
            s.max_anisotropy = 1;
        } else if (s_aniso >= 2 && t.mip_count >= 2 && !cube && s.max_lod > 0.0f && lin_min && lin_mag) {
            // Anisotropy needs real mip levels and linear filtering both ways. Applied to a
            // nearest-filtered texture it would smooth what the guest wants sharp.
            s.filter = GFX_FILTER_ANISOTROPIC;
            s.max_anisotropy = static_cast<uint32_t>(s_aniso);
        } else {
            // The filter is a bit set: 1 for mip, 4 for mag and 16 for min, so 21 is linear in all
            // three and 0 is point.
            s.filter = (lin_mip ? 1u : 0u) | (lin_mag ? 4u : 0u) | (lin_min ? 16u : 0u);
        }
    }
}

// The record's table (page x 128 + index), or -1 when a page's heap cannot be made.
int64_t place_samplers(uint32_t parity, const GfxSamplerDesc table[16]) {
    RendererBackend &b = g_renderer;
    ParityState &ps = s_parity[parity];
    for (;;) {
        SamplerPage *page = ps.pages[ps.page];
        if (page != nullptr) {
            // Just the current page is searched. A table that exists in an earlier, full page is
            // stored again, which costs space but keeps the search short. The comparison is
            // bytewise, which is why build_samplers starts from a cleared description.
            for (uint32_t i = 0; i < page->count; ++i)
                if (std::memcmp(page->tables[i], table, sizeof page->tables[i]) == 0)
                    return static_cast<int64_t>(ps.page) * REPLAY_TABLES_PER_PAGE + i;
            if (page->count == REPLAY_TABLES_PER_PAGE) {
                // The last page is full. The caller treats -1 as a failed preparation of the whole
                // frame.
                if (ps.page + 1 >= REPLAY_SAMPLER_PAGES) return -1;
                ps.page++;
                // Goes round again, because the next page may still exist from an earlier frame,
                // emptied but with its heap, or may have to be made.
                continue;
            }
        } else {
            page = static_cast<SamplerPage *>(std::calloc(1, sizeof(SamplerPage)));
            if (page == nullptr) return -1;
            int32_t hr = gfx_create_descriptor_heap(b.device, GFX_HEAP_TYPE_SAMPLER, REPLAY_TABLES_PER_PAGE * 16,
                                                    GFX_HEAP_FLAG_SHADER_VISIBLE, &page->heap);
            if (hr < 0) {
                std::fprintf(stderr, "[D3D12] sampler heap allocation failed (0x%08lX)\n",
                             static_cast<unsigned long>(static_cast<uint32_t>(hr)));
                // The page is stored in the parity after its heap exists, so a failure leaves the
                // entry null and a later frame can try again.
                std::free(page);
                return -1;
            }
            ps.pages[ps.page] = page;
        }
        uint32_t i = page->count++;
        std::memcpy(page->tables[i], table, sizeof page->tables[i]);
        uint32_t inc = gfx_descriptor_increment(b.device, GFX_HEAP_TYPE_SAMPLER);
        GfxCpuHandle start = gfx_descriptor_heap_cpu_start(page->heap);
        // Table i fills heap entries from i * 16: table 3, unit 5 is entry 53.
        for (uint32_t u = 0; u < 16; ++u)
            gfx_create_sampler(b.device, &table[u], GfxCpuHandle{start.ptr + (static_cast<uint64_t>(i) * 16 + u) * inc});
        g_replay_stats.sampler_tables++;
        // Page and index in one number: index 5 in page 2 is 2 * 128 + 5 = 261. replay_passes
        // takes it apart by division and remainder.
        return static_cast<int64_t>(ps.page) * REPLAY_TABLES_PER_PAGE + i;
    }
}

// ---- The draw pass -----------------------------------------------------------------------------

// The viewport and scissor of a record in a target of guest size tw x th drawn at a percent: the
// record's rectangle when it lies within the target (half a pixel of tolerance), else the whole.
GfxViewport set_record_viewport(GfxCommandList *list, const DrawRecord &r, uint32_t tw, uint32_t th, uint32_t scale) {
    int64_t x0 = 0, y0 = 0, x1 = tw, y1 = th;
    // Widths or heights below 2 are treated as no viewport. The comparison is done in double, so a
    // large guest value cannot wrap round and appear to fit.
    if (r.viewport_width >= 2 && r.viewport_height >= 2 &&
        static_cast<double>(r.viewport_x) + r.viewport_width <= tw + 0.5 &&
        static_cast<double>(r.viewport_y) + r.viewport_height <= th + 0.5) {
        x0 = r.viewport_x;
        y0 = r.viewport_y;
        x1 = x0 + r.viewport_width;
        y1 = y0 + r.viewport_height;
    }
    if (scale > 100) {
        // The edges are scaled and rounded, not the sizes, so rectangles that touch still touch:
        // at 150 percent the shared edge 101 becomes (15150 + 50) / 100 = 152 for both.
        x0 = (x0 * scale + 50) / 100;
        y0 = (y0 * scale + 50) / 100;
        x1 = (x1 * scale + 50) / 100;
        y1 = (y1 * scale + 50) / 100;
    }
    GfxViewport vp{static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0),
                   static_cast<float>(y1 - y0), 0.0f, 1.0f};
    // The scissor is the same rectangle as the viewport, which stops geometry from spilling
    // outside the record's area.
    GfxRect sc{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1), static_cast<int32_t>(y1)};
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    return vp;
}

// Takes real pixels, unlike set_record_viewport, which takes guest pixels and a percentage.
void set_whole_viewport(GfxCommandList *list, uint32_t w, uint32_t h) {
    GfxViewport vp{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
    GfxRect sc{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);
}

// A 2D layer's draw of one small texture stretched over the display at a raised render scale: its
// sampling is sharpened (the shader's HUD switch).
bool hud_sampling(const DrawRecord &r) {
    const RendererBackend &b = g_renderer;
    const DrawTextureUnit &t = r.units[0];
    // Unit 0 must be the program's one texture and neither depth nor a colour target, with a
    // linear mag filter (2). A texture of exactly the display's size is left out, as it is not
    // being stretched.
    return r.rt_offset == 0 && r.blend_enable != 0 && (r.depth & 1) == 0 && r.viewport_width == b.guest_width &&
           r.viewport_height == b.guest_height && r.vertex_count <= 128 && r.fp_texture_mask == 1 && t.bound != 0 &&
           r.unit_aux_index[0] < 0 && r.texrt[0] < 0 && ((t.filter >> 24) & 7) == 2 &&
           (t.width != b.guest_width || t.height != b.guest_height);
}

// The pass's debug switches, read once: RT_CLEARDBG (1 clears of off-screen targets in magenta,
// 2 also each newly bound one), and the line counts of DRAWARGS, RX_DISPDBG and VP_SUBMIT.
struct PassDebug {
    // The first row holds the limits from the environment, the second the lines or frames already
    // printed.
    long clear, drawargs, dispdbg, submit;
    long drawargs_done, dispdbg_done, submit_frames;
};
PassDebug &pass_debug() {
    static PassDebug d = [] {
        auto number = [](const char *name) {
            const char *v = std::getenv(name);
            return v != nullptr ? std::atol(v) : 0L;
        };
        return PassDebug{number("RT_CLEARDBG"), number("DRAWARGS"), number("RX_DISPDBG"), number("VP_SUBMIT"), 0, 0, 0};
    }();
    return d;
}
const float MAGENTA[4] = {1, 0, 1, 1};

// DRAWARGS, RX_DISPDBG and VP_SUBMIT lines for one draw.
void draw_debug_lines(const DrawRecord &r, uint32_t position, int32_t rt, const GfxViewport &dvp, bool own_pso,
                      bool submit_lines) {
    PassDebug &d = pass_debug();
    const DrawTextureUnit &t0 = r.units[0];
    if (d.drawargs_done < d.drawargs) {
        d.drawargs_done++;
        std::fprintf(stderr, "[DRAWARGS] verts=%u start=%u rt=%d rec=0x%08X bound=0x%08X tex0=0x%08X texrt=%d dvp=%.0f,%.0f %.0fx%.0f%c",
                     r.vertex_count, r.vertex_offset, rt, r.rt_offset, rt >= 0 ? g_render_targets[rt].offset : 0u,
                     t0.offset, r.texrt[0], static_cast<double>(dvp.top_left_x), static_cast<double>(dvp.top_left_y),
                     static_cast<double>(dvp.width), static_cast<double>(dvp.height), '\n');
    }
    const char *pso = own_pso ? "guest-fp" : "fallback";
    if (r.rt_offset == 0 && r.fp_addr != 0 && d.dispdbg_done < d.dispdbg) {
        d.dispdbg_done++;
        std::fprintf(stderr, "[DISPDRAW] d=%u verts=%u pso=%s vp=%ux%u bl=%d/%X at=%X dp=%X texrt=%d tex0=0x%X%c", position,
                     r.vertex_count, pso, r.viewport_width, r.viewport_height, static_cast<int>(r.blend_enable), r.blend,
                     r.alpha_test, r.depth, r.texrt[0], t0.offset, '\n');
    }
    if (submit_lines) {
        std::fprintf(stderr, "[VPSUBMIT] draw[%u] verts=%u pso=%s vp=%ux%u tex0=0x%X(set=%d) tex1=0x%X slot=%d fp=0x%X%c",
                     position, r.vertex_count, pso, r.viewport_width, r.viewport_height, t0.offset,
                     static_cast<int>(t0.bound), r.units[1].offset, static_cast<int>(r.replay_slot), r.fp_addr, '\n');
        std::fprintf(stderr, "            vs_idx=%d cb_slot=%u vbofs=%u cull=%u blend=%d%c", static_cast<int>(r.vs_index),
                     r.vs_const_slot, r.vertex_offset, r.cull, static_cast<int>(r.blend_enable), '\n');
    }
}

bool rebind_targets() {
    static const bool on = [] {
        // An unset RT_REBIND means on; "0" turns it off.
        const char *v = std::getenv("RT_REBIND");
        return v == nullptr || std::atoi(v) != 0;
    }();
    return on;
}

// Copies of colour targets that a draw samples while they are its attachments (Vulkan may not
// sample an attachment): one scratch texture per size and format, copied again only when the
// target was drawn into since.
struct ScratchCopy {
    GfxResource *resource;
    uint32_t width, height, format;
    int32_t source;         // the render target copied, -1 none
    uint64_t source_draws;  // that target's draw count at the copy
    uint64_t serial;
};
constexpr uint32_t SCRATCH_COPIES = 8;
ScratchCopy s_scratch[SCRATCH_COPIES];
// Raised by each draw into a target and by colour clears. scratch_copy_of compares it with the
// count at the last copy to see whether the copy is out of date.
uint64_t s_target_draws[RENDER_TARGET_POOL];
uint64_t s_scratch_serial = 0;

// The scratch copy of target t with the target's present picture, or -1.
int32_t scratch_copy_of(GfxCommandList *list, int32_t t) {
    RendererBackend &b = g_renderer;
    const RenderTarget &rt = g_render_targets[t];
    int32_t at = -1;
    // A texture of the right size and format is used again even if it now holds another target;
    // the source test below then forces a new copy.
    for (uint32_t i = 0; i < SCRATCH_COPIES && at < 0; ++i) {
        const ScratchCopy &c = s_scratch[i];
        if (c.resource != nullptr && c.width == rt.width && c.height == rt.height && c.format == rt.format) at = static_cast<int32_t>(i);
    }
    // Free entries are filled and kept until replay_release. When all eight are taken by other
    // sizes or formats the function gives up and the unit reads the null view.
    for (uint32_t i = 0; i < SCRATCH_COPIES && at < 0; ++i) {
        ScratchCopy &c = s_scratch[i];
        if (c.resource != nullptr) continue;
        GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, rt.width, rt.height, 1, 1, rt.format, 1, GFX_RESOURCE_FLAG_NONE};
        if (gfx_create_committed_resource(b.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_PIXEL_SHADER_RESOURCE, nullptr,
                                          &c.resource) < 0) {
            c.resource = nullptr;
            return -1;
        }
        // The source of -1 matches no target, so the new texture is sure to be filled below.
        c = ScratchCopy{c.resource, rt.width, rt.height, rt.format, -1, 0, ++s_scratch_serial};
        at = static_cast<int32_t>(i);
    }
    if (at < 0) return -1;
    ScratchCopy &c = s_scratch[at];
    if (c.source == t && c.source_draws == s_target_draws[t]) return at;
    // rt refers to the live target and the transition changes its state, so the old state is saved
    // first. It is restored after the copy because the target is still bound as an attachment.
    uint32_t before = rt.state;
    render_target_transition(list, t, GFX_STATE_COPY_SOURCE);
    GfxBarrier in{c.resource, GFX_ALL_SUBRESOURCES, GFX_STATE_PIXEL_SHADER_RESOURCE, GFX_STATE_COPY_DEST};
    gfx_cmd_barrier(list, 1, &in);
    gfx_cmd_copy_resource(list, c.resource, rt.resource);
    GfxBarrier out{c.resource, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE};
    gfx_cmd_barrier(list, 1, &out);
    render_target_transition(list, t, before);
    c.source = t;
    c.source_draws = s_target_draws[t];
    // A new serial makes write_view see a changed description although the texture is the same.
    c.serial = ++s_scratch_serial;
    return at;
}

// The HUD-less snapshot. The scene depth found in one frame is remembered into the next ones; the
// scene-found and snapshot flags belong to one pass.
struct HudlessState {
    bool depth_known;
    uint32_t scene_depth;
    bool scene_found;
    bool snapshot_done;
};
HudlessState s_hudless;

// Whether anything wants the HUD-less scene: frame generation, or an output pass with SMAA.
bool hudless_wanted() {
    // Either consumer is enough. The output pass is asked for after output_created has been
    // checked.
    if (renderer_frame_generation() != nullptr) return true;
    const OutputPassDesc *output = g_renderer.output_created ? renderer_output_pass() : nullptr;
    return output != nullptr && output->smaa != nullptr;
}

// The game's 3D scene: the first draw into the scene target (frame generation's, by default
// 0x0EAB0000 at 1120x584) with a depth surface, exactly its viewport and surface size, blending off,
// depth test and write on and some colour written.
void note_scene_draw(const DrawRecord &r) {
    if (s_hudless.scene_found) return;
    const FrameGenerationHook *hook = renderer_frame_generation();
    // A zero field in the hook means "use the default", each one for itself.
    uint32_t offset = hook != nullptr && hook->scene_offset != 0 ? hook->scene_offset : 0x0EAB0000u;
    uint32_t w = hook != nullptr && hook->scene_width != 0 ? hook->scene_width : 1120;
    uint32_t h = hook != nullptr && hook->scene_height != 0 ? hook->scene_height : 584;
    if (r.rt_offset != offset || r.depth_surface_index < 0 || r.viewport_width != w || r.viewport_height != h ||
        r.surface_width != w || r.surface_height != h || r.blend_enable != 0 || (r.depth & 3) != 3 ||
        r.color_mask == 0)
        return;
    s_hudless.scene_found = true;
    s_hudless.depth_known = true;
    // Kept beyond this frame: the composite test and replay_hudless_scene_depth can rely on it in
    // a later frame before that frame's scene draw appears.
    s_hudless.scene_depth = r.zeta_offset;
}

// The draw that brings the 3D scene onto the display, where the HUD begins: display target, no
// blending or depth test, all channels, the whole guest display, a quad, unit 0 sampling an
// off-screen target of the render size.
bool composites_scene(const DrawRecord &r) {
    const RendererBackend &b = g_renderer;
    if (r.rt_offset != 0 || r.blend_enable != 0 || (r.depth & 1) != 0 || r.color_mask != 15) return false;
    if (r.viewport_x != 0 || r.viewport_y != 0 || r.viewport_width != b.guest_width ||
        r.viewport_height != b.guest_height)
        return false;
    // Four vertices make a strip quad, six make two separate triangles.
    if (r.vertex_count != 4 && r.vertex_count != 6) return false;
    int32_t t = r.texrt[0];
    return t >= 0 && t < static_cast<int32_t>(RENDER_TARGET_POOL) && g_render_targets[t].resource != nullptr &&
           g_render_targets[t].width == b.render_width && g_render_targets[t].height == b.render_height;
}

// The snapshot of the scene target before the composite, and SMAA from it back into the scene
// target; true when the pass's own state replaced the replay's.
bool take_hudless_snapshot(GfxCommandList *list, uint32_t bb) {
    RendererBackend &b = g_renderer;
    // Set before the attempt, so a snapshot that fails is not tried again at the next matching
    // draw of the pass.
    s_hudless.snapshot_done = true;
    if (!output_snapshot_scene(bb)) return false;
    const OutputPassDesc *output = b.output_created ? renderer_output_pass() : nullptr;
    if (output == nullptr || output->smaa == nullptr) return false;
    output->smaa(output->context, list, b.parity[bb].scene_snapshot, b.parity[bb].scene_target, bb);
    return true;
}

}  // namespace

// Gives the depth offset of the 3D scene as last seen. It returns false and leaves the output
// alone until a scene draw has been found; the pointer may be null when just the answer matters.
bool replay_hudless_scene_depth(uint32_t *zeta_offset) {
    if (!s_hudless.depth_known) return false;
    if (zeta_offset != nullptr) *zeta_offset = s_hudless.scene_depth;
    return true;
}

// Forgets the remembered depth along with the flags, so the next scene draw has to be found
// afresh.
void replay_hudless_forget() {
    s_hudless = HudlessState{};
}

// Prepares every record that has compact vertices: last depth writers, views, pipeline and sampler
// table. The record order matters, as a depth read looks at the writers before it. Returns false
// when a sampler table cannot be placed, in which case some records have no table for this frame.
bool replay_prepare(GfxCommandList *list, uint32_t parity) {
    RendererBackend &b = g_renderer;
    parity %= RENDERER_MAX_PARITIES;
    ParityState &ps = s_parity[parity];
    pso_key_replaced_hook = forget_memo;
    read_sampler_switches();
    texture_cache_set_list(list);
    texture_cache_frame_start();
    // Records beyond the limit are dropped here and again in replay_passes, since the per-record
    // arrays end there.
    uint32_t n = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    read_packed_depth_switch();
    // RTT_VIEWRT (a hexadecimal colour offset, read each frame): the display draws show that target.
    const char *viewrt = std::getenv("RTT_VIEWRT");
    const uint32_t view_rt = viewrt != nullptr ? static_cast<uint32_t>(std::strtoul(viewrt, nullptr, 16)) : 0;
    const uint32_t prompt_pair = get_duel_prompt_pair();
    for (uint32_t i = 0; i < n; ++i) {
        DrawRecord &r = b.draw_records[i];
        if (r.compact_format == 0) continue;
        // depth_surface_index stays as the target pass found it; a record writing 24-bit depth
        // becomes its surface's last writer.
        int32_t ds = r.depth_surface_index;
        // A record becomes the writer before its own units are prepared. If it then samples that
        // surface as packed depth, packed_depth_source sees a writer at its own position and
        // refuses. For clears bit 0 of the mask is depth; for draws test and write must both be
        // on.
        if (ds >= 0 && ds < static_cast<int32_t>(DEPTH_SURFACE_SLOTS) && r.depth_format == 2 &&
            (r.is_clear != 0 ? (r.clear_mask & 1) != 0 : (r.depth & 3) == 3))
            g_depth_surfaces[ds].last_writer = static_cast<int32_t>(i);
        if (r.is_clear != 0) continue;
        // prepare_units sets bits and never clears them, so the mask has to start empty.
        r.packed_depth_mask = 0;
        if (view_rt != 0 && r.rt_offset == 0) {
            // The address is cleared along with the offset, so the unit shows the chosen target or
            // nothing; no guest texture can be uploaded in its place.
            r.units[0].offset = view_rt;
            r.units[0].data_address = 0;
            r.units[0].bound = 1;
        }
        uint32_t cube_mask = texture_cube_mask(r);
        // Must come before resolve_pipeline: the key includes the depth masks and comparison data
        // stored here.
        prepare_units(r, parity, i, cube_mask, replay_prompt_selector(r, parity, prompt_pair));
        GfxPipeline *pso = resolve_pipeline(r);
        // The old reference goes after the new one has been taken, so a pipeline that stays in use
        // does not drop to zero in between.
        if (ps.pipelines[i] != nullptr) gfx_pipeline_release(ps.pipelines[i]);
        ps.pipelines[i] = pso;
    }
    // Samplers: the parity's pages start empty each frame.
    for (SamplerPage *page : ps.pages)
        if (page != nullptr) page->count = 0;
    // The heaps are kept and refilled from the first page, so entries of this parity's last frame
    // are overwritten.
    ps.page = 0;
    for (uint32_t i = 0; i < n; ++i) {
        DrawRecord &r = b.draw_records[i];
        if (r.compact_format == 0 || r.is_clear != 0) continue;
        GfxSamplerDesc table[16];
        // A second loop is enough for the samplers, as by now the units of every record carry
        // their depth marks.
        build_samplers(r, table);
        int64_t t = place_samplers(parity, table);
        if (t < 0) return false;
        r.sampler_table = static_cast<uint32_t>(t);
    }
    return true;
}

// Records the draw pass into the command list. It remembers the bound targets, sampler page and
// topology to avoid repeated binding; whatever disturbs the list, such as the snapshot or the
// screen copy, must reset that memory. It ends with the display target and the full viewport
// bound, ready for what follows.
void replay_passes(GfxCommandList *list, uint32_t parity, uint32_t bb) {
    RendererBackend &b = g_renderer;
    parity %= RENDERER_MAX_PARITIES;
    ParityState &ps = s_parity[parity];
    RendererParity &p = b.parity[parity];
    uint32_t n = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    GfxPipeline *fallback = g_main_vs.colour != nullptr ? g_main_vs.colour : g_main_vs.textured;
    // Returns with nothing recorded, not even the final display binding.
    if (n == 0 || b.vp_root == nullptr || p.vertex_stream.buffer == nullptr) return;
    const GfxCpuHandle scene_rtv{b.bb_rtv_start.ptr + bb * b.rtv_increment};
    const uint32_t render_scale = replay_render_scale();
    gfx_cmd_set_root_signature(list, b.vp_root);
    uint32_t topology = 0;
    int64_t bound_page = -1;
    // Binding memory: colour target (-1 display), companions, depth slot (-1 back buffer), views.
    bool bound = false;
    int32_t bound_rt = -1, bound_depth = -1;
    int32_t bound_mrt[3] = {-1, -1, -1};
    bool bound_read_only = false;
    bool subviewports = false;
    bool display_rebound = false;
    PassDebug &dbg = pass_debug();
    const bool submit_lines = dbg.submit > 0 && dbg.submit_frames < dbg.submit;
    if (submit_lines) {
        dbg.submit_frames++;
        uint32_t vp_records = 0, clears = 0;
        for (uint32_t i = 0; i < n; ++i) {
            vp_records += b.draw_records[i].compact_format != 0 ? 1 : 0;
            clears += b.draw_records[i].is_clear != 0 ? 1 : 0;
        }
        std::fprintf(stderr, "[VPPASS] records=%u is_vp=%u clears=%u any=%d vpso=%p rootsig=%p\n", n, vp_records, clears,
                     vp_records != 0 ? 1 : 0, static_cast<void *>(fallback), static_cast<void *>(b.vp_root));
    }
    s_hudless.scene_found = false;
    s_hudless.snapshot_done = false;
    const bool hudless = hudless_wanted();
    for (uint32_t i = 0; i < n; ++i) {
        const DrawRecord &r = b.draw_records[i];
        if (r.compact_format == 0) continue;
        bool clear = r.is_clear != 0;
        // draw_index selects the pixel constant slot, so an index past the limit would read
        // outside the buffer.
        if (!clear && (r.vertex_count == 0 || r.draw_index >= DRAW_RECORD_LIMIT)) continue;

        // The HUD-less scene: found at the 3D scene's draw, snapshot (and SMAA) once per shown frame
        // before the draw that composites it; the pass's own bindings then replace ours.
        if (hudless && !clear) {
            // Comes before the composite test, so a scene draw in this frame is known by the time
            // its composite arrives. The snapshot stands last in the condition below because it
            // records commands.
            note_scene_draw(r);
            if (s_hudless.depth_known && b.present_flag != 0 && !s_hudless.snapshot_done && composites_scene(r) &&
                take_hudless_snapshot(list, bb)) {
                // The pass left its own root signature, heaps and targets in the list. Clearing
                // the memory makes the next draw set all of them again; the pipeline and root
                // tables are set for each draw anyway.
                gfx_cmd_set_root_signature(list, b.vp_root);
                bound = false;
                bound_page = -1;
                topology = 0;
            }
        }

        // Sub-viewports: their rectangles are noted for capture; before the first full-width display
        // draw after them the display picture so far is copied (screen copy and captures), which
        // ends the target binding.
        if (!clear) {
            if (r.viewport_width != 0 && r.viewport_width < b.guest_width) {
                subviewports = true;
                // A new sub-viewport allows another copy, as the display picture is about to
                // change.
                display_rebound = false;
                if (r.viewport_height >= 1 && r.viewport_height <= b.guest_height)
                    subviewport_note(r.viewport_x, r.viewport_y, r.viewport_width, r.viewport_height);
            } else if (subviewports && r.rt_offset == 0 && !display_rebound) {
                // Both copies must see the picture after the sub-viewport draws and before this
                // draw covers it. display_rebound then stops further copies until another
                // sub-viewport or an off-screen draw.
                screen_copy_update(list, bb);
                subviewport_capture(list, bb);
                display_rebound = true;
                bound = false;
            } else if (r.rt_offset != 0) {
                display_rebound = false;
            }
        }

        // Depth: the record's surface (read-only when it samples it without writing depth).
        int32_t ds = r.depth_surface_index;
        bool samples_own = false;
        // With no depth surface the loop does not run, so units at -1 cannot match a missing
        // surface.
        for (uint32_t u = 0; u < 16 && ds >= 0; ++u) samples_own = samples_own || r.unit_aux_index[u] == ds;
        bool read_only = ds >= 0 && !clear && (r.depth & 2) == 0 && samples_own;
        // A clear needs the depth view even when its record has the depth test off.
        bool uses_depth = clear || (r.depth & 1) != 0;
        if (ds >= 0 && uses_depth)
            depth_surface_prepare(list, ds, read_only ? GFX_STATE_DEPTH_READ | GFX_STATE_PIXEL_SHADER_RESOURCE
                                                      : GFX_STATE_DEPTH_WRITE);
        // Records without a depth surface share the back buffer's depth.
        GfxCpuHandle dsv = ds >= 0 ? depth_surface_view(ds, read_only) : b.dsv_start;

        // Colour: the off-screen target of the offset (the scene target for the display, or when the
        // offset has no target), then its companions while they are found.
        int32_t rt = r.rt_offset != 0 ? render_target_find(r.rt_offset) : -1;
        if (rt >= 0) finish_note_colour_target(rt, r.rt_offset);
        int32_t mrt[3] = {-1, -1, -1};
        uint32_t count = 1;
        // Companions must be consecutive: the first one that is zero or not found ends the list,
        // because targets are bound by position.
        for (uint32_t k = 0; k < 3 && rt >= 0 && r.mrt_offsets[k] != 0; ++k) {
            mrt[k] = render_target_find(r.mrt_offsets[k]);
            if (mrt[k] < 0) break;
            ++count;
        }
        bool writes_colour = clear ? (r.clear_mask & 0xF0) != 0 : r.color_mask != 0;
        // A depth-only record binds no colour target, but rt stays set: it still decides the
        // viewport and is compared as part of the binding.
        if (!writes_colour) count = 0;
        // The colour count and the use of depth are not compared. When just those change, the
        // repeated binding before each draw (rebind_targets) passes the new values.
        if (!bound || rt != bound_rt || ds != bound_depth || read_only != bound_read_only ||
            std::memcmp(mrt, bound_mrt, sizeof mrt) != 0) {
            // Room for the first target and three companions.
            GfxCpuHandle rtvs[4];
            if (count != 0) {
                if (rt >= 0) {
                    render_target_transition(list, rt, GFX_STATE_RENDER_TARGET);
                    rtvs[0] = render_target_view(rt);
                } else {
                    rtvs[0] = scene_rtv;
                }
                for (uint32_t k = 1; k < count; ++k) {
                    render_target_transition(list, mrt[k - 1], GFX_STATE_RENDER_TARGET);
                    rtvs[k] = render_target_view(mrt[k - 1]);
                }
            }
            gfx_cmd_set_render_targets(list, count, count != 0 ? rtvs : nullptr, false, uses_depth ? &dsv : nullptr);
            uint32_t tw = rt >= 0 ? g_render_targets[rt].width : b.render_width;
            uint32_t th = rt >= 0 ? g_render_targets[rt].height : b.render_height;
            set_whole_viewport(list, tw, th);
            // The shared back-buffer depth never carries depth from one target into another.
            if (ds < 0) {
                // Runs at each new binding, so consecutive draws into the same targets still share
                // this depth among themselves.
                GfxRect whole{0, 0, static_cast<int32_t>(b.render_width), static_cast<int32_t>(b.render_height)};
                gfx_cmd_clear_dsv(list, b.dsv_start, GFX_CLEAR_DEPTH | GFX_CLEAR_STENCIL, 1.0f, 0, 1, &whole);
            }
            if (dbg.clear > 1 && rt >= 0 && count != 0) gfx_cmd_clear_rtv(list, render_target_view(rt), MAGENTA, 0, nullptr);
            bound = true;
            bound_rt = rt;
            bound_depth = ds;
            bound_read_only = read_only;
            std::memcpy(bound_mrt, mrt, sizeof mrt);
        }

        if (clear) {
            // In the clear mask bits 0 and 1 are depth and stencil, and the four bits of 0xF0 are
            // colour.
            if ((r.clear_mask & 3) != 0 && uses_depth) {
                if (ds >= 0) {
                    gfx_cmd_clear_dsv(list, dsv, r.clear_mask & 3, r.clear_depth, r.clear_stencil, 0, nullptr);
                } else {
                    GfxRect whole{0, 0, static_cast<int32_t>(b.render_width), static_cast<int32_t>(b.render_height)};
                    gfx_cmd_clear_dsv(list, dsv, r.clear_mask & 3, r.clear_depth, r.clear_stencil, 1, &whole);
                }
            }
            if ((r.clear_mask & 0xF0) != 0) {
                gfx_cmd_clear_rtv(list, rt >= 0 ? render_target_view(rt) : scene_rtv,
                                  rt >= 0 && dbg.clear != 0 ? MAGENTA : r.clear_color, 0, nullptr);
                for (uint32_t k = 0; k + 1 < count; ++k) gfx_cmd_clear_rtv(list, render_target_view(mrt[k]), r.clear_color, 0, nullptr);
                // A clear changes the picture just as a draw does, so an existing scratch copy
                // must count as old.
                if (rt >= 0) s_target_draws[rt]++;
            }
            continue;
        }

        GfxPipeline *pso = ps.pipelines[i];
        if (pso == nullptr) {
            // A mask other than 0xFFFF means the vertices hold just the attributes their own
            // shader reads. The fallback shader expects all 16 and would read them at wrong
            // places, so the draw is dropped.
            if (r.input_mask != 0xFFFF) {
                if (!s_vpmask_logged) {
                    s_vpmask_logged = true;
                    std::fprintf(stderr, "[VPMASK] draw %u lost its PSO; compact vertices skipped\n", i);
                }
                g_replay_stats.skipped++;
                continue;
            }
            if (r.topology == 5 && r.index_count != 0 && r.index_restart != 0) {
                // Restarting strips need a pipeline with the cut value built in. The four variants
                // are ordered by shader, then index size: colour with 32-bit indices is 1 * 2 + 1
                // = 3.
                uint32_t which = g_main_vs.colour != nullptr ? 1 : 0;
                pso = g_main_vs.strip[which * 2 + (r.index_size == 2 ? 0 : 1)];
            } else {
                pso = fallback;
            }
            if (pso == nullptr) {
                g_replay_stats.skipped++;
                continue;
            }
        }
        // Table 261 lies in page 2, and the remainder 5 is its place there. A page that does not
        // exist skips the draw instead of binding another record's samplers.
        int64_t page = r.sampler_table / REPLAY_TABLES_PER_PAGE;
        SamplerPage *sp = page < REPLAY_SAMPLER_PAGES ? ps.pages[page] : nullptr;
        if (sp == nullptr) {
            g_replay_stats.skipped++;
            continue;
        }
        gfx_cmd_set_pipeline(list, pso);
        // The views again before every draw (RT_REBIND, default on): this draw's colour count and
        // whether it uses depth.
        if (rebind_targets()) {
            GfxCpuHandle rtvs[4];
            // count never exceeds what was found above, so each mrt entry used here is a valid
            // index.
            for (uint32_t k = 0; k < count; ++k) rtvs[k] = k == 0 ? (rt >= 0 ? render_target_view(rt) : scene_rtv) : render_target_view(mrt[k - 1]);
            gfx_cmd_set_render_targets(list, count, count != 0 ? rtvs : nullptr, false, uses_depth ? &dsv : nullptr);
        }

        // Viewport: the depth surface's size for a depth-only draw, else the colour target's.
        GfxViewport dvp;
        // A depth-only draw may have a colour target of another size set in its record; the depth
        // surface is what it really writes.
        if (ds >= 0 && r.color_mask == 0)
            dvp = set_record_viewport(list, r, g_depth_surfaces[ds].width, g_depth_surfaces[ds].height,
                                      g_depth_surfaces[ds].scale);
        else if (rt >= 0)
            dvp = set_record_viewport(list, r, g_render_targets[rt].guest_width, g_render_targets[rt].guest_height,
                                      g_render_targets[rt].scale);
        else
            dvp = set_record_viewport(list, r, b.guest_width, b.guest_height, render_scale);
        draw_debug_lines(r, i, rt, dvp, ps.pipelines[i] != nullptr, submit_lines);

        // Sampled surfaces: depth surfaces and colour targets move to shader-read states; a target
        // that is also an attachment of this draw is read through a copy taken before it.
        for (uint32_t u = 0; u < 16; ++u) {
            if (r.unit_aux_index[u] >= 0) {
                // The record's own surface, sampled without being written, must stay an attachment
                // too, so it needs the combined state. Any other surface just becomes readable.
                bool own_ro = r.unit_aux_index[u] == ds && read_only;
                depth_surface_prepare(list, r.unit_aux_index[u],
                                      own_ro ? GFX_STATE_DEPTH_READ | GFX_STATE_PIXEL_SHADER_RESOURCE
                                             : GFX_STATE_PIXEL_SHADER_RESOURCE);
            }
            int32_t t = r.texrt[u];
            if (t < 0) continue;
            // Missing companions are -1 and t is at least 0 here, so they cannot match. With no
            // colour bound nothing is an attachment, and the target can be read directly.
            bool attached = count != 0 && (t == rt || t == mrt[0] || t == mrt[1] || t == mrt[2]);
            if (!attached) {
                render_target_transition(list, t, GFX_STATE_PIXEL_SHADER_RESOURCE);
                continue;
            }
            // replay_prepare wrote a view of the target itself; it is now replaced by one of the
            // copy, or by the null view when no copy can be had. Next frame's preparation writes
            // the target's view again, since the shadow differs.
            int32_t c = scratch_copy_of(list, t);
            if (c >= 0)
                write_view(parity, i, u, s_scratch[c].resource, s_scratch[c].serial, s_scratch[c].format,
                           GFX_DEFAULT_COMPONENT_MAPPING, GFX_SRV_DIMENSION_TEXTURE2D);
            else
                write_null_view(parity, i, u, false);
        }

        // Both heaps are set in one call, so the view heap is passed again although just the
        // sampler heap changes.
        if (page != bound_page) {
            GfxDescriptorHeap *heaps[2] = {b.srv_heap, sp->heap};
            gfx_cmd_set_descriptor_heaps(list, 2, heaps);
            bound_page = page;
        }
        uint32_t sinc = gfx_descriptor_increment(b.device, GFX_HEAP_TYPE_SAMPLER);
        GfxGpuHandle sstart = gfx_descriptor_heap_gpu_start(sp->heap);
        // Root slots: 0 vertex constants, 1 views, 2 pixel constants, 3 samplers. They must agree
        // with the root signature vp_root.
        gfx_cmd_set_root_table(list, 3, GfxGpuHandle{sstart.ptr + static_cast<uint64_t>(r.sampler_table % REPLAY_TABLES_PER_PAGE) * 16 * sinc});
        gfx_cmd_set_root_table(list, 1, view_gpu(parity, i));
        gfx_cmd_set_root_cbv(list, 0, gfx_resource_gpu_va(p.vs_constants) + static_cast<uint64_t>(r.vs_const_slot) * VS_CONSTANT_SLOT_BYTES);
        uint64_t ps_slot = static_cast<uint64_t>(r.draw_index) * PS_CONSTANT_SLOT_BYTES;
        // The same choice as for the viewport above, so the shader's position scale fits the
        // surface actually drawn.
        uint32_t target_scale = ds >= 0 && r.color_mask == 0 ? g_depth_surfaces[ds].scale
                                : rt >= 0                    ? g_render_targets[rt].scale
                                                             : render_scale;
        if (target_scale > 100 && p.ps_constants_mapped != nullptr) {
            float *block = reinterpret_cast<float *>(p.ps_constants_mapped + ps_slot);
            // Float 2 is rsx_texscale[0].z, the factor from target pixels to guest pixels: 0.5 at
            // 200 percent. copysign keeps the sign already in the block, which carries the y
            // direction.
            block[2] = std::copysign(100.0f / static_cast<float>(target_scale), block[2]);
            // Float 7 is rsx_texscale[1].w, the HUD switch. It is written both ways, so a value
            // from an earlier use of the slot does not stay behind.
            block[7] = hud_sampling(r) ? 1.0f : 0.0f;
        }
        gfx_cmd_set_root_cbv(list, 2, gfx_resource_gpu_va(p.ps_constants) + ps_slot);
        uint32_t topo = r.topology >= 1 && r.topology <= 5 ? r.topology : 0;
        if (topo != topology) {
            gfx_cmd_set_topology(list, topo);
            topology = topo;
        }
        // The view starts at the record's own bytes, so both draw calls can use 0 as first vertex
        // and base vertex.
        GfxVertexBufferView vb{gfx_resource_gpu_va(p.vertex_stream.buffer) + r.vertex_offset,
                               r.vertex_count * r.vertex_stride, r.vertex_stride};
        gfx_cmd_set_vertex_buffers(list, 0, 1, &vb);
        if (r.index_count != 0) {
            GfxIndexBufferView ib{gfx_resource_gpu_va(p.index_stream.buffer) + r.index_offset, r.index_count * r.index_size,
                                  r.index_size == 2 ? GFX_FORMAT_R16_UINT : GFX_FORMAT_R32_UINT};
            gfx_cmd_set_index_buffer(list, &ib);
            gfx_cmd_draw_indexed(list, r.index_count, 1, 0, 0, 0);
        } else {
            gfx_cmd_draw(list, r.vertex_count, 1, 0, 0);
        }
        // Counted after the draw: a copy taken for this draw holds the picture before it, and the
        // next draw that samples the target copies again.
        if (count != 0 && rt >= 0) s_target_draws[rt]++;
        for (uint32_t k = 0; k + 1 < count; ++k) s_target_draws[mrt[k]]++;
        g_replay_stats.draws++;
    }
    // Later work in the list expects the display target, with the shared depth, whatever the last
    // record drew into.
    gfx_cmd_set_render_targets(list, 1, &scene_rtv, false, &b.dsv_start);
    set_whole_viewport(list, b.render_width, b.render_height);
}

// Gives a record's 16 samplers without placing them in a heap. The switches are read first,
// because an unread s_aniso of -1 would count as anisotropy off. The record must have been through
// prepare_units for the depth rules to apply.
void replay_sampler_table(const DrawRecord &record, GfxSamplerDesc out[16]) {
    read_sampler_switches();
    build_samplers(record, out);
}

// The pointer is borrowed: no reference is added, and it stays valid until the parity is prepared
// again or released. A position out of range gives null.
GfxPipeline *replay_pipeline_slot(uint32_t parity, uint32_t position) {
    return position < DRAW_RECORD_LIMIT ? s_parity[parity % RENDERER_MAX_PARITIES].pipelines[position] : nullptr;
}

// Gives up everything both steps hold and returns the state to its start, so the next
// replay_prepare builds it anew.
void replay_release() {
    replay_hudless_forget();
    for (ParityState &ps : s_parity) {
        for (GfxPipeline *&pso : ps.pipelines) {
            if (pso != nullptr) gfx_pipeline_release(pso);
            pso = nullptr;
        }
        for (SamplerPage *&page : ps.pages) {
            if (page == nullptr) continue;
            gfx_descriptor_heap_release(page->heap);
            std::free(page);
            page = nullptr;
        }
        ps.page = 0;
        // The shadows must go with the resources. Left in place, they could match a new resource
        // at an old address and leave a dead descriptor unwritten.
        std::memset(ps.views, 0, sizeof ps.views);
    }
    for (ScratchCopy &c : s_scratch) {
        if (c.resource != nullptr) gfx_resource_release(c.resource);
        c = ScratchCopy{};
    }
    // The draw counts start over together with the scratch copies that compare against them.
    std::memset(s_target_draws, 0, sizeof s_target_draws);
    replay_targets_release();
    frame_dump_release();
    s_memo = PipelineMemo{};
    // The hook is removed if it is still ours; a different one set meanwhile stays.
    if (pso_key_replaced_hook == forget_memo) pso_key_replaced_hook = nullptr;
    texture_cache_release();
}

// Logs a failed pipeline creation with the newest messages of the debug layer. After 16 reports it
// returns before taking the messages, so they are no longer removed from the queue here.
void replay_report_pso_failure(uint32_t fp_addr, int32_t hr) {
    if (s_msg_pso++ >= 16) return;
    std::printf("[FP] PSO FAIL (fp=0x%08X, 0x%08lX)\n", fp_addr, static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    std::vector<GfxDebugMessage> queue = gfx_debug_take_messages();
    // At most the last eight messages are printed: with 20 in the queue it starts at 12. The size
    // is tested first, because subtracting 8 from a smaller unsigned size would wrap.
    for (size_t i = queue.size() > 8 ? queue.size() - 8 : 0; i < queue.size(); ++i)
        std::printf("[FP-PSO][id=%d] %s\n", static_cast<int>(queue[i].id), queue[i].text.c_str());
}

// Sets the file's switches back to unread and its counters to zero, then does the same for its
// helpers, so that a test can change the environment. It does not itself release pipelines or
// views; that is replay_release's work.
void replay_reset_switches_for_tests() {
    s_aniso = -1;
    s_lod_bias = 0.0f;
    s_fp_off = s_cull_off = s_cull_flip = s_depth_off = s_fp_constbuf = s_fp_ctrl_auto = -1;
    s_rx_opaque.store(-1);
    s_cmask_force.store(-1);
    s_msg_decompile = s_msg_compile = s_msg_pso = s_msg_ready = 0;
    s_vpmask_logged = false;
    g_replay_stats = ReplayStats{};
    fp_debug_reset();
    texture_cache_reset_switches_for_tests();
    replay_driver_reset_switches();
}
