// The frame driver's filters, diagnostics and PERF report. A counter this renderer does not keep
// prints 0.
#include "gpu/replay/replay_debug.h"

#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/replay/guest_read.h"
#include "gpu/replay/replay.h"
#include "gpu/replay/replay_finish.h"
#include "gpu/textures/texture_upload_diag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- Switches -------------------------------------------------------------------------------------

// A texture-offset switch: a hexadecimal offset, or "du…" for the texture the cache's content
// tracker last identified (its location word changes as the game binds it, so it is asked each
// time; before the tracker has seen it bound, "du" matches nothing).
struct TexSwitch {
    // Latch: the environment is asked once, and later changes to it go unseen until the test reset
    // zeroes the whole struct.
    bool read;
    // True as soon as the variable exists, whatever its text. A value with no hexadecimal digits
    // parses to offset 0, which then matches draws whose unit 0 offset is 0.
    bool set;
    bool tracked;
    uint32_t offset;
};

void read_tex_switch(TexSwitch *s, const char *name) {
    if (s->read) return;
    s->read = true;
    const char *v = std::getenv(name);
    if (v == nullptr) return;
    s->set = true;
    // The prefix has to be tested before parsing: strtoul in base 16 would read "duck" as 0xD,
    // because d is a hexadecimal digit and u ends the number.
    s->tracked = std::strncmp(v, "du", 2) == 0;
    s->offset = s->tracked ? 0 : static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
}

// Only texture unit 0 is compared. A clear never matches, so the skip filter leaves clears in
// place and the keep filter has to collect them separately.
bool tex_matches(const TexSwitch &s, const DrawRecord &r) {
    if (r.is_clear != 0) return false;
    if (!s.tracked) return r.units[0].offset == s.offset;
    uint32_t word = texture_debug_word();
    // Zero stands for no tracked texture. Without that test, every draw with a zero unit 0 offset
    // would match.
    return word != 0 && r.units[0].offset == word;
}

struct Switches {
    bool read;
    // Zero or a negative value means no limit.
    long draw_limit;
    TexSwitch skip, keep, last;
    bool keep_noclear;
    // A negative value accepts every blend state; otherwise the draw's blend_enable must equal it.
    // Only the keep filter consults it.
    long keep_blend;
    bool mempeek;
    uint32_t peek_address;
    int peek_count;
    bool vramscan;
    uint32_t vram_base;
    bool budget;
    bool track;
};
Switches s_sw;

// The default applies only when the variable is missing. Text that is not a number gives 0 through
// atol, not the default.
long env_long(const char *name, long def) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::atol(v) : def;
}

// Both per-frame entry points call this, and whichever runs first fixes the values. The RTT_
// variables are not held here; their functions ask the environment on each call.
void read_switches() {
    if (s_sw.read) return;
    s_sw.read = true;
    s_sw.draw_limit = env_long("DRAW_LIMIT", 0);
    read_tex_switch(&s_sw.skip, "DRAW_SKIP_TEX");
    read_tex_switch(&s_sw.keep, "DRAW_KEEP_TEX");
    read_tex_switch(&s_sw.last, "DRAW_LAST_TEX");
    s_sw.keep_noclear = env_long("DRAW_KEEP_NOCLEAR", 0) != 0;
    s_sw.keep_blend = env_long("DRAW_KEEP_BLEND", -1);
    const char *peek = std::getenv("MEMPEEK");
    if (peek != nullptr) {
        unsigned address = 0;
        int count = 8;
        // One converted field is enough: "C0001000" peeks at 8 words, "C0001000:16" at 16.
        if (std::sscanf(peek, "%x:%d", &address, &count) >= 1) {
            s_sw.mempeek = true;
            s_sw.peek_address = address;
            // The lower bound keeps a negative count from becoming a huge length when mempeek
            // casts it to unsigned; the upper bound limits the read to 16 KiB.
            s_sw.peek_count = std::clamp(count, 0, 4096);
        }
    }
    s_sw.vramscan = env_long("VRAMSCAN", 0) != 0;
    const char *base = std::getenv("VRAMSCAN_BASE");
    s_sw.vram_base = base != nullptr ? static_cast<uint32_t>(std::strtoul(base, nullptr, 16)) : 0xC6000000u;
    s_sw.budget = env_long("FRAME_BUDGET", 0) != 0;
    s_sw.track = env_long("RSX_DBG_TRACK", 0) != 0;
}

struct DebugCounters {
    uint32_t rtt_dumped;
    uint32_t peek_frames;
    uint32_t vram_frames;
    uint32_t vram_lines;
    uint32_t budget_lines;
    uint32_t frames;
    // One hash per 64 KiB block, from the last scan; 512 blocks span 32 MiB from the base.
    uint32_t vram_hash[512];
};
DebugCounters s_count;

// Every loop over draw_records takes its bound from here, so a draw_count above the array limit
// never leads to an index past it.
uint32_t record_count() {
    return std::min(g_renderer.draw_count, DRAW_RECORD_LIMIT);
}

// ---- Phase 8 ---------------------------------------------------------------------------------------

void rtt_stat(uint32_t n) {
    const RendererBackend &b = g_renderer;
    const char *v = std::getenv("RTT_STAT");
    uint64_t frame = b.replay_frames;
    // Prints on frames 0 to 8, then on 60, 120 and so on.
    if (v == nullptr || n == 0 || !(frame < 9 || frame % 60 == 0)) return;
    uint32_t clears = 0, off = 0, display = 0, tex = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const DrawRecord &r = b.draw_records[i];
        clears += r.is_clear != 0;
        // Clears with an off-screen target are counted here as well as under clears, while display
        // leaves clears out. A single such clear prints ops=1 clear=1 offtarget=1, so the columns
        // need not add up to ops.
        off += r.rt_offset != 0;
        display += r.is_clear == 0 && r.rt_offset == 0;
        tex += r.units[0].offset == 0x0DF60000u;
    }
    std::fprintf(stderr,
                 "[RTTSTAT] frame=%u ops=%u clear=%u offtarget=%u display=%u texDF60000=%u calls=%llu surfEAB=%u "
                 "surfDisp=%u surfOther=%u%c",
                 static_cast<uint32_t>(frame), n, clears, off, display, tex, 0ull, 0u, 0u, 0u, '\n');
}

void rtt_dump(uint32_t n) {
    const RendererBackend &b = g_renderer;
    const char *v = std::getenv("RTT_DUMP");
    if (v == nullptr || n == 0) return;
    long frames = std::atol(v);
    // Values below 2 select the default length, so RTT_DUMP=1 dumps 14 frames and RTT_DUMP=3 dumps
    // three.
    if (frames < 2) frames = 14;
    // The comparison is strict: with the default start of 0, frame 0 is not dumped. Frames without
    // records return earlier and do not use up the quota.
    if (static_cast<long>(b.replay_frames) <= env_long("RTT_DUMP_START", 0) ||
        s_count.rtt_dumped >= static_cast<uint32_t>(frames))
        return;
    std::fprintf(stderr, "[RTT] frame %d (abs %u): %u ops\n", static_cast<int>(s_count.rtt_dumped),
                 static_cast<uint32_t>(b.replay_frames), n);
    s_count.rtt_dumped++;
    for (uint32_t i = 0; i < n; ++i) {
        const DrawRecord &r = b.draw_records[i];
        // is_clear is tested first, so a clear is labelled CLR even if it carries a compact
        // format.
        const char *kind = r.is_clear != 0 ? "CLR " : r.compact_format != 0 ? "draw" : "leg ";
        std::fprintf(stderr, "[RTT]  op%02u %s rt=0x%X mrt=0x%X/0x%X/0x%X t0=0x%X fp=0x%X n=%u cmask=%X vp=%u,%u %ux%u blend=%d\n",
                     i, kind, r.rt_offset, r.mrt_offsets[0], r.mrt_offsets[1], r.mrt_offsets[2], r.units[0].offset,
                     r.fp_addr, r.vertex_count, r.color_mask, r.viewport_x, r.viewport_y, r.viewport_width,
                     r.viewport_height, static_cast<int>(r.blend_enable));
    }
}

bool compact_draw(const DrawRecord &r) {
    return r.compact_format != 0 && r.is_clear == 0;
}

// Ends the frame's record list at the compact draw numbered RTT_PASS, counting from 0, so that the
// picture shows the state after that draw. A negative number or one past the last compact draw
// leaves the list untouched.
void rtt_pass() {
    RendererBackend &b = g_renderer;
    const char *v = std::getenv("RTT_PASS");
    if (v == nullptr) return;
    long want = std::atol(v);
    uint32_t n = record_count();
    long seen = -1;
    for (uint32_t i = 0; i < n; ++i) {
        // The short circuit advances seen only on compact draws. With RTT_PASS=2 the cut falls on
        // the third of them, however many clears and other draws lie between.
        if (!compact_draw(b.draw_records[i]) || ++seen != want) continue;
        DrawRecord &cut = b.draw_records[i];
        uint32_t kept = i + 1;
        // By default the chosen draw itself is sent to offset 0, the display target, with its
        // extra targets dropped. With RTT_VIEWRT set it keeps its own target, and the next compact
        // draw to offset 0 is appended so that something still reaches the display.
        if (std::getenv("RTT_VIEWRT") == nullptr) {
            cut.rt_offset = 0;
            std::memset(cut.mrt_offsets, 0, sizeof cut.mrt_offsets);
        } else {
            for (uint32_t k = i + 1; k < n; ++k)
                if (compact_draw(b.draw_records[k]) && b.draw_records[k].rt_offset == 0) {
                    // kept is i + 1 and k is never below it, so the copy moves a record down or
                    // onto itself, within the old list.
                    b.draw_records[kept++] = b.draw_records[k];
                    break;
                }
        }
        b.draw_count = kept;
        return;
    }
}

// Keeps the records for which keep() holds, in order.
template <typename Keep>
void keep_records(Keep keep) {
    RendererBackend &b = g_renderer;
    uint32_t n = record_count();
    uint32_t out = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (keep(b.draw_records[i])) {
            // out never runs ahead of i, so the compaction in place overwrites only records that
            // have already been judged.
            if (out != i) b.draw_records[out] = b.draw_records[i];
            ++out;
        }
    b.draw_count = out;
}

// Each filter works on what the one before left: limit, skip, keep, last. The limit counts clears
// too and comes first, so DRAW_LIMIT=100 with a skip texture can leave fewer than 100 records.
void draw_filters() {
    RendererBackend &b = g_renderer;
    if (s_sw.draw_limit > 0 && static_cast<uint64_t>(s_sw.draw_limit) < record_count())
        b.draw_count = static_cast<uint32_t>(s_sw.draw_limit);
    if (s_sw.skip.set) keep_records([](const DrawRecord &r) { return !tex_matches(s_sw.skip, r); });
    if (s_sw.keep.set) {
        // The clears first (unless DRAW_KEEP_NOCLEAR), then the matching draws.
        uint32_t n = record_count();
        // A separate list is needed because clears move ahead of draws that came before them;
        // writing in place would overwrite draws not yet examined. No record enters twice, since a
        // clear never matches a texture.
        std::vector<DrawRecord> kept;
        for (uint32_t i = 0; i < n; ++i)
            if (b.draw_records[i].is_clear != 0 && !s_sw.keep_noclear) kept.push_back(b.draw_records[i]);
        for (uint32_t i = 0; i < n; ++i) {
            const DrawRecord &r = b.draw_records[i];
            if (tex_matches(s_sw.keep, r) &&
                (s_sw.keep_blend < 0 || static_cast<long>(r.blend_enable) == s_sw.keep_blend))
                kept.push_back(r);
        }
        b.draw_count = static_cast<uint32_t>(std::min<size_t>(kept.size(), DRAW_RECORD_LIMIT));
        std::copy(kept.begin(), kept.begin() + b.draw_count, b.draw_records);
    }
    if (s_sw.last.set && record_count() > 1) {
        uint32_t n = record_count();
        std::vector<DrawRecord> moved;
        // The matching draws are copied out before keep_records closes the gaps over them. Records
        // A1 B A2 C with A as the texture become B C A1 A2, so the A draws land on top in their
        // old order.
        for (uint32_t i = 0; i < n; ++i)
            if (tex_matches(s_sw.last, b.draw_records[i])) moved.push_back(b.draw_records[i]);
        if (moved.empty()) return;
        // This pass must judge each draw as the collecting pass did; the removed and the appended
        // draws then balance, and the list ends at its old length.
        keep_records([](const DrawRecord &r) { return !tex_matches(s_sw.last, r); });
        std::copy(moved.begin(), moved.end(), b.draw_records + b.draw_count);
        b.draw_count += static_cast<uint32_t>(moved.size());
    }
}

// ---- Phase 13 --------------------------------------------------------------------------------------

uint32_t be32(const uint8_t *p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit. Bytes 3F 80 00 00 give 0x3F800000, which mempeek reads as the
    // float 1.0.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void mempeek() {
    if (!s_sw.mempeek || s_count.peek_frames >= 6) return;
    // Counted before the read, so an unreadable address also uses up one of the six attempts.
    s_count.peek_frames++;
    const int n = s_sw.peek_count;
    const uint8_t *p = guest_span(s_sw.peek_address, 4ull * static_cast<uint32_t>(n));
    if (p == nullptr) return;
    uint32_t nonzero = 0;
    double lo = 0, hi = 0;
    bool any = false;
    for (int i = 0; i < n; ++i) {
        uint32_t bits = be32(p + 4 * i);
        float f;
        std::memcpy(&f, &bits, 4);
        nonzero += bits != 0;
        // Written as a negation so that NaN, which fails every comparison, is left out of the
        // range along with infinities and huge values. Such words still count as nonzero.
        if (!(std::fabs(f) < 1e30f)) continue;
        // The first accepted value sets both ends; otherwise the initial 0 would widen a range
        // such as 5..9 to 0..9. With no accepted value the line prints 0..0.
        lo = any ? std::min(lo, static_cast<double>(f)) : f;
        hi = any ? std::max(hi, static_cast<double>(f)) : f;
        any = true;
    }
    std::fprintf(stderr, "[MEMPEEK] 0x%08X n=%d nonzero=%u range[%g..%g]%c", s_sw.peek_address, n, nonzero, lo, hi, '\n');
}

// FNV-1a 32 over every 256th byte of a 64 KiB block; an unreadable block hashes to 0.
uint32_t block_hash(uint64_t address) {
    const uint8_t *p = guest_span(address, 0x10000);
    if (p == nullptr) return 0;
    uint32_t h = 0x811C9DC5u;
    // 256 samples per block keep the scan cheap, at the price of precision: a change at offset
    // 0x100 is seen, one at 0x101 is not.
    for (uint32_t i = 0; i < 0x10000; i += 256) h = (h ^ p[i]) * 16777619u;
    return h;
}

void vramscan() {
    if (!s_sw.vramscan) return;
    std::string changed;
    uint32_t count = 0;
    for (uint32_t k = 0; k < 512; ++k) {
        // The sum is made in 64 bits, so a base near the top of the 32-bit range does not wrap
        // round to low addresses.
        uint32_t h = block_hash(static_cast<uint64_t>(s_sw.vram_base) + 0x10000ull * k);
        // The first scan has nothing to compare with and only fills the table.
        if (s_count.vram_frames > 0 && h != s_count.vram_hash[k]) {
            ++count;
            char item[16];
            std::snprintf(item, sizeof item, " +0x%X", k * 0x10000u);
            // Only the printed list is cut at 400 characters; count still includes every changed
            // block. The longest item, " +0x1FF0000", is 11 characters and fits the buffer.
            if (changed.size() + std::strlen(item) <= 400) changed += item;
        }
        // Stored on every scan, printed or not, so a line always compares with the scan just
        // before it.
        s_count.vram_hash[k] = h;
    }
    s_count.vram_frames++;
    if (count != 0 && s_count.vram_lines < 6) {
        s_count.vram_lines++;
        std::fprintf(stderr, "[VRAMSCAN] base=0x%08X %u/512 blocks changed:%s%c", s_sw.vram_base, count, changed.c_str(),
                     '\n');
    }
}

// The draw path keeps no budget counters and no tracked position: nothing is ever truncated or
// tracked, so these lines report that.
void budget_and_track() {
    if (s_sw.budget) {
        const unsigned long long truncated = 0;
        if (truncated != 0 && s_count.budget_lines < 40) {
            s_count.budget_lines++;
            std::fprintf(stderr, "[BUDGET] frame: requested %llu verts / %llu draws, buffer holds %u bytes, %llu draws truncated%c",
                         0ull, 0ull, RENDERER_LEGACY_VB_BYTES, truncated, '\n');
        }
    }
    // The frame counter is raised after this call, so the line appears on frames 0, 20, 40 and so
    // on.
    if (s_sw.track && s_count.frames % 20 == 0)
        std::fprintf(stderr, "[RSX_DBG_TRACK] frame %d: NO duck draws%c", static_cast<int>(s_count.frames), '\n');
}

// ---- PERF ------------------------------------------------------------------------------------------

struct PerfAccumulators {
    // Runs for the whole process, as does last_start; the time sums below cover only the frames
    // since the last report.
    uint32_t calls;
    double last_start;
    double between;
    double render_frame;
    double prepass;
    double fence;
    double flush;
    uint64_t pipeline_calls, pipeline_misses;  // g_replay_stats at the last report
    uint64_t vertices;
};
PerfAccumulators s_perf;

double share(double t, double e) {
    return 100.0 * t / e;
}

// Prints one report and starts the next interval by zeroing what it printed. The times are sums
// over the interval, but the draw, vertex and buffer sizes taken from f belong to the reporting
// frame alone.
void perf_report(const DebugPerfFrame &f) {
    PerfAccumulators &a = s_perf;
    // The divisor of the frame rate and the percentages, replaced by 1 when no time was measured.
    // Twenty frames over 0.5 s give 40 fps.
    const double e = a.between > 0 ? a.between : 1.0;
    DrawPathTimes &t = g_draw_time;
    IndexCacheStats &ix = g_index_stats;
    // g_replay_stats keeps counting for the whole process, so the interval's share is the
    // difference from the snapshot taken at the last report.
    const uint64_t calls = g_replay_stats.pipeline_calls - a.pipeline_calls;
    const uint64_t misses = g_replay_stats.pipeline_misses - a.pipeline_misses;
    const double vtx = t.slots;
    const double tex = 0.0, srv = 0.0, pso = 0.0;
    std::fprintf(stderr,
                 "[PERF] %.2f fps | draws %.0f verts %.0fk | dups %u/%u | vpc %u hit (%uk vtx) | tex %.2fs (%.0f%%, %d "
                 "calls) | vtx %.2fs (%.0f%%, %.0fk verts) | render_frame %.2fs (%.0f%%) | prepass %.2fs (%.0f%%) [srv "
                 "%.2fs %.0f%% | pso %.2fs %.0f%% %d calls %d MISS %dKB hashed] | guest %.2fs (%.0f%%)%c",
                 20.0 / e, static_cast<double>(f.records), f.vertices / 1000.0, t.repeats, t.draws, ix.hits,
                 ix.reused_vertices / 1000, tex, share(tex, e), 0, vtx, share(vtx, e),
                 static_cast<double>(g_vertex_decode_stats.vertices) / 1000.0, a.render_frame, share(a.render_frame, e),
                 a.prepass, share(a.prepass, e), srv, share(srv, e), pso, share(pso, e), static_cast<int>(calls),
                 static_cast<int>(misses), 0, e - a.render_frame, share(e - a.render_frame, e), '\n');
    PsoMissReasons &m = g_pso_miss;
    if (misses != 0)
        std::fprintf(stderr, "[PERF pso_miss] vp=%u fp=%u blend=%u depth=%u strip_cut=%u rt_fmt=%u other=%u cold=%u\n", m.vp,
                     m.fp, m.blend, m.depth, m.strip_cut, m.rt_fmt, m.other, m.cold);
    // Cleared even when no miss line was printed, so reasons never carry over into the next
    // interval.
    m = PsoMissReasons{};
    std::fprintf(stderr, "[PERF cb] vp_bytes=%llu reused=%u\n", static_cast<unsigned long long>(g_constant_stats.vp_bytes),
                 g_constant_stats.reused);
    g_constant_stats = ConstantStats{};
    std::fprintf(stderr, "[PERF vertex] compact_vb=%u ib=%u bytes/frame\n", f.vb_bytes, f.ib_bytes);
    double movie = finish_take_movie_seconds();
    if (movie > 0) std::fprintf(stderr, "[PERF video] present=%.3fs\n", movie);
    std::fprintf(stderr, "[PERF submit] %.3fs (%.0f%%) in vertex packing and draw snapshots\n", t.constants,
                 share(t.constants, e));
    std::fprintf(stderr, "[PERF detail] VS %.3fs | CB %.3fs | fence %.3fs | vertex flush %.3fs | vfetch %.3fs | def %.3fs | attr %.3fs\n",
                 t.vs, t.constants, a.fence, a.flush, 0.0, 0.0, 0.0);
    std::fprintf(stderr, "[PERF index] decoded=%llu references=%llu\n", static_cast<unsigned long long>(ix.decoded),
                 static_cast<unsigned long long>(ix.references));
    static const char *const kinds[2] = {"arrays", "indexed"};
    for (uint32_t k = 0; k < 2; ++k)
        for (uint32_t p = 0; p <= 10; ++p)
            if (t.primitive_calls[k][p] != 0)
                std::fprintf(stderr, "[PERF primitive] %s prim=%u calls=%llu inputs=%llu ms=%.3f\n", kinds[k], p,
                             static_cast<unsigned long long>(t.primitive_calls[k][p]),
                             static_cast<unsigned long long>(t.primitive_inputs[k][p]), t.primitive_seconds[k][p] * 1000.0);
    std::fprintf(stderr,
                 "[PERF vcache] hits=%u evictions=%u | miss nokey=%u nogen=%u stale=%u | stores=%u emit0=%u | hitcheck=%u "
                 "bad=%u\n",
                 ix.hits, ix.dropped, ix.miss_nokey, ix.miss_nogen, ix.miss_stale, ix.stores, ix.emit0, ix.hitcheck,
                 ix.hitcheck_bad);
    // t and ix are references to the global counters, so these assignments reset the counters
    // themselves and must follow the last line that prints them.
    t = DrawPathTimes{};
    ix = IndexCacheStats{};
    g_vertex_decode_stats = VertexDecodeStats{};
    a.pipeline_calls = g_replay_stats.pipeline_calls;
    a.pipeline_misses = g_replay_stats.pipeline_misses;
    a.between = a.render_frame = a.prepass = a.fence = a.flush = 0.0;
}

}  // namespace

// The statistics and the dump run first, so they show the frame's full record list; only
// afterwards do the pass cut and then the draw filters shorten it.
void debug_filter_records() {
    read_switches();
    uint32_t n = record_count();
    rtt_stat(n);
    rtt_dump(n);
    rtt_pass();
    draw_filters();
}

void debug_frame_diagnostics() {
    read_switches();
    mempeek();
    vramscan();
    budget_and_track();
    s_count.frames++;
}

bool debug_perf_on() {
    return renderer_perf_enabled();
}

// DebugPerfFrame's start has to come from this clock, because debug_perf_frame subtracts it from
// qpc_seconds.
double debug_perf_now() {
    return qpc_seconds();
}

// Meant to be called once the frame's measured work is over: the frame time runs from f.start to
// this call. Every 20th call prints the report.
void debug_perf_frame(const DebugPerfFrame &f) {
    PerfAccumulators &a = s_perf;
    double now = qpc_seconds();
    // The first call has no earlier start to measure from; without the test, the clock's absolute
    // value would be added to the interval.
    if (a.calls != 0) a.between += f.start - a.last_start;
    a.last_start = f.start;
    a.render_frame += now - f.start;
    a.prepass += f.prepass;
    a.fence += f.fence;
    a.flush += f.flush;
    if (++a.calls % 20 == 0) perf_report(f);
}

// Zeroing also clears the read latches, so the next entry point reads the environment afresh.
void debug_reset_for_tests() {
    s_sw = Switches{};
    s_count = DebugCounters{};
    s_perf = PerfAccumulators{};
}
