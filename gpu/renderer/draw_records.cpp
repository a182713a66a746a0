// Draw records: every draw that reaches the draw slots becomes one self-contained DrawRecord whose
// vertices (and indices) already lie decoded in the record parity's upload streams, with the
// pipeline-state words, the texture bindings and the constant slots the replay needs.
//
// The RSX splits a long non-indexed draw into DRAW_ARRAYS words of at most 256 vertices, each a call
// of its own. A strip or fan piece that continues the previous one (same register state, Begin/End
// pair and primitive, first = previous first + count) is expanded as part of the whole primitive:
// a strip's triangles across the split are kept with the winding of their place in the whole, and a
// fan's pieces all turn around the first piece's first vertex.
#include "gpu/renderer/draw_path.h"

#include "gpu/renderer/backend_slots.h"
#include "gpu/rsx/rsx_state.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

DrawRecordObserver draw_record_observer = nullptr;

namespace {

constexpr uint32_t LEGACY_VB_BYTES = RENDERER_LEGACY_VB_BYTES;

// Each switch starts at -1, the value draw_records_reset_switches puts back so that the
// environment is consulted again at the next use.
std::atomic<int> s_native_strips{-1};
std::atomic<int> s_live_feed{-1};
std::atomic<int> s_no_vtx{-1};
std::atomic<int> s_rt_seq{-1};
std::atomic<int> s_rt_off{-1};
std::atomic<int> s_vtx_dump{-1};
std::atomic<uint32_t> s_skip_arrays{0};
std::atomic<uint32_t> s_skip_indexed{0};
std::atomic<uint32_t> s_indexed_prints{0};
std::atomic<uint32_t> s_quad_dumps{0};
uint64_t s_indexed_calls = 0;

// The previous draw_arrays call, for strips and fans split across DRAW_ARRAYS words.
struct ArraysMemo {
    const RsxState *state;
    uint32_t begin_count;
    uint32_t primitive;
    // The `first` a following call must have to count as a continuation. A piece with first 0 and
    // count 256 leaves 256 here.
    uint32_t next_first;
    // First vertex of the piece that began the primitive. It is carried unchanged through all
    // continuations, because fans turn around it and strip winding is counted from it.
    uint32_t whole_first;
};
ArraysMemo s_arrays;

// The repeated-draw statistic (PERF).
struct RepeatTable {
    // One key per slot with no chaining; 0 marks a slot not used in this frame.
    uint64_t keys[8192];
    uint64_t frame;
};
RepeatTable s_repeats;

void note_repeat(const RsxState *st, uint32_t primitive, uint32_t first, uint32_t count) {
    if (!renderer_perf_enabled() || st == nullptr) return;
    // Repeats are counted within one frame only, so the first draw noted under a new frame number
    // empties the table.
    if (s_repeats.frame != g_renderer.frame_number) {
        std::memset(s_repeats.keys, 0, sizeof s_repeats.keys);
        s_repeats.frame = g_renderer.frame_number;
    }
    // The shifted fields overlap and are XORed, so two different draws can produce the same key.
    // That is acceptable for a statistic, but the key must not be used to decide whether two draws
    // are equal.
    uint64_t key = (static_cast<uint64_t>(st->shader_program) << 32) ^ (static_cast<uint64_t>(st->index_array_format) << 16) ^
                   (static_cast<uint64_t>(primitive) << 40) ^ (static_cast<uint64_t>(first) << 8) ^ count;
    // Zero means an empty slot, so a draw whose key comes out as 0 is counted under 1.
    if (key == 0) key = 1;
    // The multiplication spreads the key over the high bits, and the shift by 51 keeps the top 13
    // of 64, giving a position in 0..8191. A different key simply replaces the slot's content:
    // draws A, B, A that share a slot count as three draws and no repeat.
    uint64_t &slot = s_repeats.keys[(key * 0x9E3779B97F4A7C15ull) >> 51];
    g_draw_time.draws++;
    if (slot == key) {
        g_draw_time.repeats++;
    } else {
        slot = key;
    }
}

RendererParity &record_parity() {
    return g_renderer.parity[g_renderer.record_parity % RENDERER_MAX_PARITIES];
}

bool room() {
    return g_renderer.draw_count < DRAW_RECORD_LIMIT;
}

uint32_t legacy_topology(uint32_t primitive) {
    // Indexed by guest primitive, with values that match Direct3D's topology numbers: 4 is a
    // triangle list, 5 a triangle strip. The table has 11 entries, so a primitive above 10 takes 4
    // instead of reading past the end.
    static const uint32_t kTopology[11] = {0, 1, 2, 3, 3, 4, 5, 4, 4, 4, 4};
    return primitive <= 10 ? kTopology[primitive] : 4;
}

void rt_debug(const RsxState *st, const DrawRecord &r) {
    if (st == nullptr) return;
    if (env_switch_present(&s_rt_seq, "RT_SEQDBG")) {
        static uint32_t last = 0;
        static uint32_t lines = 0;
        // Prints only when the colour offset changes from the last one printed. `last` starts at
        // 0, so a run that begins with offset 0 prints nothing until another offset appears.
        if (st->color_offset_a != last && lines < 400000) {
            last = st->color_offset_a;
            std::fprintf(stderr, "[RTSEQ] #%d -> 0x%X%c", static_cast<int>(lines++), last, '\n');
        }
    }
    if (env_switch_present(&s_rt_off, "RT_OFFDBG")) {
        static uint64_t seen[32];
        static uint32_t count = 0;
        uint64_t key = (static_cast<uint64_t>(st->surface_format) << 40) ^ (static_cast<uint64_t>(st->color_target) << 32) ^
                       st->color_offset_a ^ (static_cast<uint64_t>(st->color_offset_b) << 12) ^
                       (static_cast<uint64_t>(st->zeta_offset) << 20) ^
                       (static_cast<uint64_t>(st->clip_width) << 48) ^ (static_cast<uint64_t>(st->clip_height) << 56);
        // A linear search over at most 32 remembered surface set-ups. Once the list is full,
        // further new ones are neither stored nor printed.
        bool known = false;
        for (uint32_t i = 0; i < count; ++i) known = known || seen[i] == key;
        if (!known && count < 32) {
            seen[count++] = key;
            std::printf("[RTOFF] fmt=0x%X tgt=0x%X off[0]=0x%X off[1]=0x%X zeta=0x%X clip=%ux%u disp=%d -> 0x%X\n",
                        st->surface_format, st->color_target, st->color_offset_a, st->color_offset_b, st->zeta_offset,
                        st->clip_width, st->clip_height, r.rt_offset == 0 ? 1 : 0, r.rt_offset);
        }
    }
}

// Steps 1 to 11 of a compact draw record at position draw_count.
void append_compact(const RsxState *st, uint32_t vertex_offset, uint32_t vertex_count, uint32_t topology,
                    const IndexResult *ix) {
    RendererBackend &b = g_renderer;
    const DecodedVertexLayout &l = g_vertex_layout;
    // There is no capacity check here: the caller must have seen room() return true. The vertices
    // must already be in the stream, decoded with the layout g_vertex_layout still holds.
    DrawRecord &r = b.draw_records[b.draw_count];
    r.vertex_offset = vertex_offset;
    r.vertex_count = vertex_count;
    // Mask and strides are copied because the layout is global and the next draw may rebuild it,
    // while the record is read at replay.
    r.input_mask = l.mask;
    r.vertex_stride = l.stride;
    r.vb_stride = l.stride;
    if (ix != nullptr) {
        r.index_offset = ix->index_offset;
        r.index_count = ix->index_count;
        r.index_size = ix->index_size;
        r.index_restart = ix->index_restart;
    } else {
        // Written explicitly because record slots are used again every frame. programmable_road
        // also takes index_count 0 as the sign that a record may be extended with more list
        // vertices.
        r.index_offset = 0;
        r.index_count = 0;
        r.index_size = 0;
        r.index_restart = 0;
    }
    r.topology = topology;
    r.b8_texture_flag = b.b8_texture_flag;
    r.compact_format = 1;
    r.fp_addr = st != nullptr ? st->shader_program : 0;
    // Bit 0x40 of the shader control is reduced to 0 or 1; without a state the value is 1.
    r.fp_control = st != nullptr ? ((st->shader_control & 0x40u) != 0 ? 1u : 0u) : 1u;
    r.cull = draw_cull_word(st);
    r.begin_count = st != nullptr ? st->begin_count : 0;
    r.color_mask = color_mask_word(st);
    r.alpha_test = alpha_test_word(st);
    // The bindings are copied by value, so textures bound for later draws do not alter this
    // record.
    for (uint32_t u = 0; u < 16; ++u) {
        const TextureBinding &t = b.textures[u];
        DrawTextureUnit &d = r.units[u];
        d.data_address = t.data_address;
        d.offset = t.offset;
        d.width = t.width;
        d.height = t.height;
        d.format = t.format;
        d.pitch = t.pitch;
        d.control1 = t.control1;
        d.mip_count = t.mip_count;
        d.cube = t.cube;
        d.bound = t.bound;
        r.texrt[u] = -1;
    }
    r.replay_slot = -1;
    // Selection runs only when a fragment program address is set. Otherwise the index stays -1 and
    // the hash below is 0.
    int vs = st != nullptr && st->shader_program != 0 ? vs_select(st) : -1;
    r.vs_index = vs;
    r.vs_hash = vs >= 0 ? g_vs_table.entries[vs].ucode_hash : 0;
    r.is_clear = 0;
    r.blend_enable = st != nullptr ? st->blend_enable : 1;
    r.blend = blend_word(st, r.blend_enable);
    r.depth = depth_word(st);
    depth_bias_params(st, &r.depth_bias, &r.depth_bias_slope);
    SlotSurface s = slot_surface_of(st);
    draw_record_target(&s, &r.rt_offset, &r.rt_width, &r.rt_height, r.mrt_offsets);
    rt_debug(st, r);
    r.surface_format = st != nullptr ? st->surface_format : 0;
    r.viewport_x = st != nullptr ? st->viewport_x : 0;
    r.viewport_y = st != nullptr ? st->viewport_y : 0;
    r.viewport_width = st != nullptr ? st->viewport_width : 0;
    r.viewport_height = st != nullptr ? st->viewport_height : 0;
    r.draw_index = b.draw_count;
    // Must come after vs_select and after draw_index is set, since the capture is given both the
    // record's position and its shader index.
    capture_draw_constants(r.draw_index, r.vs_index, &r);
    // Raised last, so draw_count is the record's own position throughout this function.
    b.draw_count++;
}

void append_legacy(uint32_t vertex_offset, uint32_t vertex_count, uint32_t topology, uint32_t b8) {
    RendererBackend &b = g_renderer;
    if (!room()) return;
    // Only the fields below are written; the rest of the slot is left untouched. Code reading a
    // record therefore has to check compact_format before relying on the others.
    DrawRecord &r = b.draw_records[b.draw_count++];
    r.vertex_offset = vertex_offset;
    r.vertex_count = vertex_count;
    r.topology = topology;
    r.b8_texture_flag = b8;
    r.compact_format = 0;
    r.rt_offset = 0;
    r.is_clear = 0;
}

bool compact_streams() {
    return record_parity().vertex_stream.mapped != nullptr && g_renderer.vp_root != nullptr;
}

void dump_quad(uint32_t q, const uint8_t *quad) {
    if (!env_switch_present(&s_vtx_dump, "VTX_DUMP")) return;
    // The counter runs across frames, so at most four quads are dumped until the switches are
    // reset. The first one truncates the file and the others append to it.
    uint32_t n = s_quad_dumps.fetch_add(1);
    if (n >= 4) return;
    std::FILE *f = std::fopen("vtx_dump.txt", n == 0 ? "w" : "a");
    if (f == nullptr) return;
    const DecodedVertexLayout &l = g_vertex_layout;
    auto attr = [&](const uint8_t *v, uint32_t a, uint32_t c) {
        if ((l.mask & (1u << a)) == 0) return 0.0;
        // With the generic mask 0xFFFF attribute a lies at 16 x a. A packed layout holds only the
        // active attributes, so the position comes from slot_of. An attribute outside the mask
        // prints as 0.
        uint32_t slot = l.mask == 0xFFFF ? a : l.slot_of[a];
        float x;
        std::memcpy(&x, v + 16 * slot + 4 * c, 4);
        return static_cast<double>(x);
    };
    for (uint32_t v = 0; v < 4; ++v) {
        const uint8_t *p = quad + static_cast<size_t>(v) * l.stride;
        std::fprintf(f, "q%02d v%u a0=(%.3f,%.3f,%.3f,%.3f) a8=(%.3f,%.3f)\n", static_cast<int>(q), v, attr(p, 0, 0),
                     attr(p, 0, 1), attr(p, 0, 2), attr(p, 0, 3), attr(p, 8, 0), attr(p, 8, 1));
    }
    std::fclose(f);
}

// Quads: q whole quads as six decoded vertices each (0, 1, 2, 0, 2, 3).
void quad_road(const RsxState *st, uint32_t first, uint32_t count) {
    RendererBackend &b = g_renderer;
    const DecodedVertexLayout &l = g_vertex_layout;
    if (st == nullptr || vm_base == nullptr || st->vertex_arrays[0].enabled == 0) return;
    // Leftover vertices that do not fill a quad are dropped: count 10 gives q = 2, hence 8
    // vertices decoded and 12 written.
    uint32_t q = count / 4;
    if (q == 0 || !room()) return;
    uint64_t bytes = 6ull * q * l.stride;
    RendererParity &p = record_parity();
    // Computed in 64 bits so that a huge count is caught by the 32-bit limit below instead of
    // wrapping. On any failure here the stream offset has not moved, and the draw is dropped
    // whole.
    uint64_t end = static_cast<uint64_t>(b.compact_vb_bytes) + bytes;
    if (end > 0xFFFFFFFFull ||
        upload_stream_reserve(&p.vertex_stream, b.compact_vb_bytes, end, upload_stream_initial_size()) == 0 ||
        p.vertex_stream.mapped == nullptr)
        return;
    uint32_t offset = b.compact_vb_bytes;
    // The mapped pointer is taken only after the reserve has succeeded for the full range.
    uint8_t *out = p.vertex_stream.mapped + offset;
    vertex_layout_bound(st, first, first + 4 * q - 1);
    // Room for four vertices of the largest layout: sixteen attributes of 16 bytes make 256 bytes
    // each.
    uint8_t quad[4 * 256];
    const uint32_t s = l.stride;
    static const uint32_t kOrder[6] = {0, 1, 2, 0, 2, 3};
    for (uint32_t k = 0; k < q; ++k) {
        uint32_t v = first + 4 * k;
        const uint32_t index[4] = {v, v + 1, v + 2, v + 3};
        decode_vertex4(st, index, quad);
        for (uint32_t c = 0; c < 4; ++c) vtx_pos_log(st, reinterpret_cast<const float *>(quad + c * s));
        if (k < 4) dump_quad(k, quad);
        // Each quad is decoded once and its corners copied out, two of them twice. For k = 1 and c
        // = 3 the target is vertex 9 and the source corner 0, which is guest vertex first + 4.
        for (uint32_t c = 0; c < 6; ++c) std::memcpy(out + (6 * k + c) * static_cast<size_t>(s), quad + kOrder[c] * s, s);
    }
    b.compact_vb_bytes += static_cast<uint32_t>(bytes);
    b.frame_vertex_count += 6 * q;
    // Counts the vertices decoded, four per quad, whereas frame_vertex_count above counts the six
    // written.
    g_vertex_decode_stats.vertices += 4ull * q;
    g_vertex_decode_stats.draws++;
    append_compact(st, offset, 6 * q, 4, nullptr);
}

void legacy_quad_road(const RsxState *st, uint32_t first, uint32_t count) {
    RendererBackend &b = g_renderer;
    RendererParity &p = record_parity();
    // A quad takes six 36-byte vertices, 216 bytes. The inner min keeps the subtraction from
    // wrapping if the offset is past the buffer's end. Quads that do not fit are dropped: 500
    // bytes left hold 2.
    uint32_t fit = (LEGACY_VB_BYTES - std::min(b.vb_write_offset, LEGACY_VB_BYTES)) / 216;
    uint32_t q = std::min(count / 4, fit);
    if (q == 0 || !room()) return;
    uint32_t offset = b.vb_write_offset;
    LegacyVertex *out = reinterpret_cast<LegacyVertex *>(p.vb_mapped + offset);
    static const uint32_t kOrder[6] = {0, 1, 2, 0, 2, 3};
    for (uint32_t k = 0; k < q; ++k) {
        LegacyVertex v[4];
        for (uint32_t c = 0; c < 4; ++c) decode_legacy_vertex(st, first + 4 * k + c, &v[c]);
        for (uint32_t c = 0; c < 6; ++c) out[6 * k + c] = v[kOrder[c]];
    }
    b.vb_write_offset += 216 * q;
    append_legacy(offset, 6 * q, 4, b.b8_texture_flag);
}

void legacy_road(const RsxState *st, uint32_t primitive, uint32_t first, uint32_t count) {
    RendererBackend &b = g_renderer;
    RendererParity &p = record_parity();
    // Ends any run of mergeable lists, since a legacy record now comes between.
    b.merge_last_was_list = 0;
    // The draw is cut to the vertices that still fit at 36 bytes each, with the same guard against
    // wrapping as in legacy_quad_road.
    uint32_t n = std::min(count, (LEGACY_VB_BYTES - std::min(b.vb_write_offset, LEGACY_VB_BYTES)) / 36);
    if (n == 0 || !room()) return;
    uint32_t offset = b.vb_write_offset;
    LegacyVertex *out = reinterpret_cast<LegacyVertex *>(p.vb_mapped + offset);
    for (uint32_t i = 0; i < n; ++i) decode_legacy_vertex(st, first + i, &out[i]);
    b.vb_write_offset += 36 * n;
    append_legacy(offset, n, legacy_topology(primitive), 0);
}

// Road 2: triangles, strips and fans through the translated vertex program.
void programmable_road(const RsxState *st, uint32_t primitive, uint32_t first, uint32_t count, uint32_t whole) {
    RendererBackend &b = g_renderer;
    // A triangle list is let through even with the record table full, because it may still be
    // merged into the last record and need no new one. The check for lists that do not merge
    // follows further down.
    if (primitive != 5 && !room()) return;
    // Taken before decoding, as the place where this draw's vertices will begin; the merge test
    // compares it with the end of the last record.
    uint32_t offset = b.compact_vb_bytes;
    uint32_t u = primitive == 5 ? decode_list_vertices(st, first, count)
                                : decode_strip_fan_vertices(st, first, count, primitive == 7 ? 1 : 0, whole);
    if (u == 0) return;
    // draw_count > 0 matters at the start of a frame: draw_frame_boundary_reset leaves the merge
    // flag as it is, and without this test the record before the first would be read.
    if (primitive == 5 && b.merge_last_was_list != 0 && b.draw_count > 0 && first == b.merge_next_first) {
        DrawRecord &last = b.draw_records[b.draw_count - 1];
        // A merged draw captures no state or constants of its own, so it must share the program,
        // begin_count and attribute mask of the record. Its vertices must also follow directly: a
        // record at offset 0 with 6 vertices of stride 32 ends at 192, so only a draw decoded at
        // 192 can join it.
        if (last.compact_format == 1 && last.is_clear == 0 && last.topology == 4 && last.index_count == 0 &&
            last.fp_addr == st->shader_program && last.begin_count == st->begin_count &&
            last.input_mask == g_vertex_layout.mask &&
            static_cast<uint64_t>(last.vertex_offset) + static_cast<uint64_t>(last.vertex_count) * last.vb_stride == offset) {
            last.vertex_count += u;
            // Moved on so that the next piece can join the same record in turn.
            b.merge_next_first = first + count;
            return;
        }
    }
    if (!room()) return;
    append_compact(st, offset, u, 4, nullptr);
    // Strips and fans are also stored as triangle lists, so the topology alone would not tell them
    // apart. The flag keeps a later list from being joined to them.
    b.merge_last_was_list = primitive == 5 ? 1 : 0;
    b.merge_next_first = first + count;
}

}  // namespace

void draw_records_reset_switches() {
    for (std::atomic<int> *s : {&s_native_strips, &s_live_feed, &s_no_vtx, &s_rt_seq, &s_rt_off, &s_vtx_dump})
        s->store(-1);
    s_skip_arrays.store(0);
    s_skip_indexed.store(0);
    s_indexed_prints.store(0);
    s_quad_dumps.store(0);
    s_indexed_calls = 0;
    // With the memo empty, the next draw_arrays call begins a new primitive.
    s_arrays = ArraysMemo{};
}

bool draw_parity_writable() {
    RendererBackend &b = g_renderer;
    if (b.device_lost != 0) return false;
    // The wait is needed once per frame. The flag stays set until draw_frame_boundary_reset clears
    // it, so later draws return here at once.
    if (b.parity_writes_fenced != 0) return true;
    uint64_t value = record_parity().fence_value;
    // A fence value of 0 is not waited for. A failed wait marks the device lost, which makes every
    // later call return false at the top without waiting again.
    if (value != 0 && b.fence != nullptr && !queue_fence_wait(value)) {
        b.device_lost = 1;
        return false;
    }
    b.parity_writes_fenced = 1;
    return true;
}

void draw_frame_boundary_reset() {
    RendererBackend &b = g_renderer;
    b.draw_count = 0;
    b.vb_write_offset = 0;
    b.compact_vb_bytes = 0;
    b.compact_ib_bytes = 0;
    b.frame_vertex_count = 0;
    // The stream offsets restart at 0 and the old contents will be overwritten, so what was
    // remembered about them must go too: the constant memo is cleared and the index cache moves to
    // a new epoch.
    b.vs_constant_memo = nullptr;
    b.index_cache_epoch++;
    b.parity_writes_fenced = 0;
}

void draw_arrays_roads(uint32_t primitive, uint32_t first, uint32_t count) {
    RendererBackend &b = g_renderer;
    const RsxState *st = b.rsx;
    uint32_t whole = first;
    ArraysMemo &m = s_arrays;
    // Example: a strip sent as first 0, count 256 and then first 256, count 44 under one
    // begin_count. The second call matches next_first 256, so whole becomes 0 and the triangles
    // across the split are kept.
    if (st != nullptr && m.state == st && m.begin_count == st->begin_count && m.primitive == primitive &&
        m.next_first == first) {
        whole = m.whole_first;
    } else {
        m = ArraysMemo{st, st != nullptr ? st->begin_count : 0, primitive, 0, first};
    }
    // Updated before any early return, so a piece that is skipped or dropped still counts as the
    // predecessor of the next one.
    m.next_first = first + count;
    note_repeat(st, primitive, first, count);
    bool known = primitive >= 1 && primitive <= 10;
    if (!known) {
        if (s_skip_arrays.fetch_add(1) < 3)
            std::printf("[D3D12] draw_arrays: skipping prim=%u (needs index conversion)\n", primitive);
        return;
    }
    // Must precede every road below, since they all write into the parity's mapped buffers.
    if (!draw_parity_writable()) return;
    if (primitive == 8) {
        if (compact_streams()) {
            quad_road(st, first, count);
        } else {
            legacy_quad_road(st, first, count);
        }
        return;
    }
    // Other primitives, and triangles without compact streams or with too short a vertex program,
    // fall through to the legacy road.
    if (primitive >= 5 && primitive <= 7 && compact_streams() && st != nullptr && st->vp_high_water >= 16) {
        programmable_road(st, primitive, first, count, whole);
        return;
    }
    legacy_road(st, primitive, first, count);
}

void draw_indexed(uint32_t primitive, uint32_t first, uint32_t count, int timed) {
    RendererBackend &b = g_renderer;
    const RsxState *st = b.rsx;
    (void)timed;  // the slot measures the call
    note_repeat(st, primitive, first, count);
    if (primitive < 5 || primitive > 8) {
        if (s_skip_indexed.fetch_add(1) < 3) std::printf("[D3D12] draw_indexed: skipping prim=%u (not wired)\n", primitive);
        return;
    }
    if (st == nullptr || vm_base == nullptr || b.vp_root == nullptr || st->vertex_arrays[0].enabled == 0) return;
    if (s_indexed_prints.fetch_add(1) < 8)
        std::printf("[D3D12] draw_indexed(prim=%u, first=%u, count=%u)\n", primitive, first, count);
    ++s_indexed_calls;
    if (env_switch_present(&s_live_feed, "RSX_LIVE_FEED_DBG") && s_indexed_calls % 20000 == 0)
        std::printf("[backend] indexed callbacks=%lld (prim=%u count=%u)\n", static_cast<long long>(s_indexed_calls),
                    primitive, count);
    // Only strips can stay native. The same flag goes to index_pipeline and selects topology 5
    // below, so the indices and the record's topology agree; everything else is recorded as a
    // triangle list.
    int native = primitive == 6 && env_switch_default_on(&s_native_strips, "RSX_NATIVE_STRIPS") ? 1 : 0;
    if ((primitive == 6 || primitive == 7) && env_switch_present(&s_no_vtx, "PS3_CANARY_NOVTX")) return;
    if (!draw_parity_writable()) return;
    IndexResult r = index_pipeline(st, primitive, first, count, native);
    // No vertices means nothing to draw, and a full table drops the draw; the merge state is left
    // alone in both cases.
    if (r.vertex_count != 0 && room()) {
        append_compact(st, r.vertex_offset, r.vertex_count, native != 0 ? 5 : 4, &r);
        // The flag may be set after an indexed list, yet programmable_road will not extend a
        // record whose index_count is not 0.
        b.merge_last_was_list = primitive == 5 ? 1 : 0;
        b.merge_next_first = first + count;
    }
}
