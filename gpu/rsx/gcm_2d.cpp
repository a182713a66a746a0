// The 2D engine: surface, inline image, swizzled surface and scaled image, run on guest memory.
//
// The registers come straight from the guest's command stream, so every address is computed in 64
// bits and checked before the host touches memory: rows, pixels and texels that would reach past
// 2^32 are skipped, and the swizzled copy (which writes a whole surface directly) only writes where
// a block copy may write. Writes that bypass the store helpers take the SPU reservation lock when a
// touched line is reserved and give the touched pages new write generations, so texture caches see
// the change.
#include "gpu/rsx/gcm_2d.h"

#include "gpu/rsx/gcm_control.h"
#include "gpu/rsx/gcm_display.h"
#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/gcm_time.h"
#include "gpu/rsx/rsx_engine.h"
#include "gpu/rsx/rsx_switches.h"
#include "gpu/rsx/rsx_texture.h"
#include "gpu/rtt_notes.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr uint32_t MAIN = GCM_CONTEXT_MAIN;
// Scale factors are source texels per destination pixel, so ONE copies 1:1 and TWO takes every
// second texel.
constexpr uint32_t ONE = 0x100000u;  // 1.0 in 12.20
constexpr uint32_t TWO = 0x200000u;
// An exclusive end: a range that stops exactly at 2^32 passes the `> TOP` checks, one byte more
// fails.
constexpr uint64_t TOP = 0x100000000ull;
constexpr uint32_t SCALED_ROW_MAX = 2048;

// Registers keep their value from one blit to the next. A stream that changes just the offset and
// the start point reuses the size, scale and clip it sent before.
Gcm2dState s_2d;

// Counters that cap the log output, answers kept from the gate files, and the running sums of the
// perf report. None of it changes what a blit copies except rows_gate, which takes part in picking
// the fast row path.
struct BlitLog {
    uint32_t inline_lines;
    uint32_t formats;
    uint32_t unsupported;
    uint32_t dst_values[48];
    uint32_t dst_count;
    uint32_t unhandled;
    uint32_t swizzle_skips;
    uint32_t blit_dbg;
    uint32_t blits;
    int rows_gate = -1;  // -1: not tested yet
    bool gate_open;
    uint32_t full;
    // GCM2D_TRACE
    uint8_t seen[8][2048];
    uint32_t per_subch[8];
    uint64_t trace_calls;
    bool trace_done;
    // PERF_BLIT
    uint64_t perf_start_ns;
    double total_ms, scaled_ms;
    uint32_t calls, scaled_calls;
    uint32_t flips_at_start;
    uint64_t rows, pixels;
};
BlitLog s_log;

uint64_t diag() {
    return rsx_switches().diag;
}

bool file_exists(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

// The location flag is 1 for any context but MAIN. The rsx_engine and live_draw calls below take
// the opposite flag, 1 for MAIN, so the two must not be swapped.
uint32_t resolve(uint32_t context, uint32_t offset) {
    return cellGcmResolveLocated(context != MAIN ? 1u : 0u, offset);
}

const char *side(uint32_t context) {
    return context == MAIN ? "MAIN" : "LOCAL";
}

bool any_reserved(uint64_t a, uint64_t len) {
    for (uint64_t line = a & ~127ull; line < a + len; line += 128) {
        if (spu_resv_is_reserved(static_cast<uint32_t>(line))) return true;
    }
    return false;
}

// Walks the same lines as any_reserved. Callers hold the reservation lock and have already written
// the bytes.
void break_reserved(uint64_t a, uint64_t len) {
    for (uint64_t line = a & ~127ull; line < a + len; line += 128) {
        if (spu_resv_is_reserved(static_cast<uint32_t>(line))) spu_resv_break(static_cast<uint32_t>(line));
    }
}

// The scaled-row switch, or its gate file tested every 128 blits.
bool scaled_rows_on() {
    const RsxSwitches &sw = rsx_switches();
    if (sw.scaled_rows_gate == nullptr) return sw.scaled_rows != 0;
    // The file is tested on the first call and then when a blit that gets this far finds the count
    // at a multiple of 128. If that blit takes another path, the old answer stands until a later
    // multiple.
    if (s_log.rows_gate < 0 || s_log.blits % 128 == 0) {
        int now = file_exists(sw.scaled_rows_gate) ? 1 : 0;
        if (now != s_log.rows_gate) std::fprintf(stderr, "[NV3089 rows] enabled=%d\n", now);
        s_log.rows_gate = now;
    }
    return s_log.rows_gate != 0;
}

// Bytes per source texel. 0 marks a format the copy can't handle, and nv3089_blit skips such a
// blit before linear_copy sees it.
uint32_t source_bpp(uint32_t format) {
    switch (format) {
    case 3:
    case 13: return 4;
    case 7: return 2;
    case 8: return 1;
    default: return 0;
    }
}

// Surface formats have their own numbering, apart from the source formats above: one byte is
// format 1 here and 8 there. Whatever isn't 1 or 4 counts as four bytes.
uint32_t surface_bpp(uint32_t format) {
    return format == 1 ? 1 : format == 4 ? 2 : 4;
}

// Texels lie in guest memory with the high byte first, while the store helpers take a plain value.
// Bytes 12 34 therefore become 0x1234, and the four-byte case gets the same result by swapping the
// loaded word.
void store_pixel(uint32_t a, const uint8_t *texel, uint32_t bpp) {
    if (bpp == 1) {
        guest_store8(a, texel[0]);
    } else if (bpp == 2) {
        guest_store16(a, static_cast<uint16_t>(texel[0] << 8 | texel[1]));
    } else {
        uint32_t v;
        std::memcpy(&v, texel, 4);
        guest_store32(a, __builtin_bswap32(v));
    }
}

// One blit with its packed registers split up. The clip (cx, cy, cw, ch) is in destination pixels,
// and a cw or ch of 0 means no right or bottom limit. ustart and vstart hold the start point in
// the 12.20 form of ds and dt.
struct Blit {
    uint32_t x0, y0, w, h, sp, dp, u, v, ds, dt, fmt;
    uint64_t ustart, vstart;
    uint32_t cx, cy, cw, ch;
};

// Source texel for destination pixel x, fraction dropped. With u=0x10 (1.0) and ds=TWO, x=3 gives
// (0x100000 + 0x600000) >> 20 = 7. The 64-bit sum can't wrap, so columns never decrease as x
// grows, which the range checks rely on.
uint64_t column(const Blit &b, uint64_t x) {
    return (b.ustart + x * b.ds) >> 20;
}

uint64_t row(const Blit &b, uint64_t y) {
    return (b.vstart + y * b.dt) >> 20;
}

// y counts from the top of the blit, the clip from the top of the surface. With y0=10, cy=12 and
// ch=4, rows 2 to 5 pass.
bool row_in_clip(const Blit &b, uint32_t y) {
    uint64_t r = static_cast<uint64_t>(b.y0) + y;
    return r >= b.cy && (b.ch == 0 || r < static_cast<uint64_t>(b.cy) + b.ch);
}

// Reports the rectangle between the first and last sampled texel, including texels the scale steps
// over: w=4 at ds=TWO from u=0 samples columns 0 to 6 and reports 7. It counts four bytes per
// texel, so callers use it for four-byte copies, and they call it before reading the source.
void engine_read_notice(const Blit &b) {
    if (rsx_engine_dispatch_mode() == 0) return;
    uint64_t c0 = column(b, 0), c1 = column(b, b.w - 1ull), r0 = row(b, 0), r1 = row(b, b.h - 1ull);
    if (c1 < c0 || r1 < r0) return;
    rsx_engine_guest_read(s_2d.src_context == MAIN ? 1u : 0u,
                          static_cast<uint32_t>(s_2d.in_offset + b.sp * r0 + 4 * c0), b.sp,
                          static_cast<uint32_t>(c1 - c0 + 1), static_cast<uint32_t>(r1 - r0 + 1));
}

// Fills the whole w by h surface in Morton order. The destination is always local memory at
// swizzle_offset; the surface context, output point and clip play no part. Scaling still applies,
// since the source goes through row and column.
void swizzled_copy(const Blit &b) {
    uint32_t src = resolve(s_2d.src_context, s_2d.in_offset);
    uint64_t dst = static_cast<uint64_t>(gcm_local_address()) + s_2d.swizzle_offset;
    uint64_t bytes = 4ull * b.w * b.h;
    // The last pixel samples the furthest texel, so this one end covers every read. A 2x2 blit at
    // 1:1 from u=v=0 with pitch 16 ends at src + 16 + 4 + 4.
    uint64_t src_end = src + static_cast<uint64_t>(b.sp) * row(b, b.h - 1ull) + 4 * column(b, b.w - 1ull) + 4;
    if (dst >= TOP || !gcm_2d_dst_ok(static_cast<uint32_t>(dst), bytes) || src_end > TOP) {
        if (s_log.swizzle_skips < 4) {
            s_log.swizzle_skips++;
            std::fprintf(stderr, "[NV3089] swizzled %ux%u blit skipped: src=0x%08X dst=0x%08llX out of range\n", b.w,
                         b.h, src, static_cast<unsigned long long>(dst));
        }
        return;
    }
    engine_read_notice(b);
    uint32_t d = static_cast<uint32_t>(dst);
    // The lock is held over the whole copy, but taken just when some destination line is reserved,
    // so ordinary copies don't pay for it.
    bool lock = any_reserved(d, bytes);
    if (lock) spu_resv_lock();
    for (uint32_t y = 0; y < b.h; y++) {
        const uint8_t *src_row = vm_base + src + static_cast<uint64_t>(b.sp) * row(b, y);
        for (uint32_t x = 0; x < b.w; x++) {
            // The index counts texels, hence the factor 4. The bytes are moved as they are, so
            // they stay in guest order without a swap.
            uint64_t index = rsx_tex_morton_index(x, y, b.w, b.h);
            std::memcpy(vm_base + d + 4 * index, src_row + 4 * column(b, x), 4);
        }
    }
    // Reservations are broken after the new bytes are in place and before the lock is released.
    if (lock) {
        break_reserved(d, bytes);
        spu_resv_unlock();
    }
    vm_note_host_write(d, static_cast<uint32_t>(bytes));
    if ((diag() & RSX_DIAG_BLIT) != 0 && s_log.blit_dbg < rsx_switches().blit_dbg) {
        s_log.blit_dbg++;
        std::fprintf(stderr, "[NV3089] swizzled %ux%u fmt=0x%X src=0x%08X -> NV309E dst=0x%08X%c", b.w, b.h, b.fmt, src,
                     d, '\n');
    }
}

// A row of 4-byte texels sampled every 1 or 2 texels, copied without per-store checks.
void scaled_row(uint64_t src, uint64_t dst, uint32_t n, uint32_t step) {
    // The caller has checked that both ranges end by 2^32, as nothing is checked here. step is in
    // bytes, 4 or 8.
    bool lock = any_reserved(dst, 4ull * n);
    if (lock) spu_resv_lock();
    for (uint32_t i = 0; i < n; i++) std::memcpy(vm_base + dst + 4ull * i, vm_base + src + step * i, 4);
    if (lock) {
        break_reserved(dst, 4ull * n);
        spu_resv_unlock();
    }
    vm_note_host_write(static_cast<uint32_t>(dst), 4 * n);
    // These two sums count this path alone, so the perf report's rows and pixels leave out block
    // copies and per-pixel rows.
    s_log.rows++;
    s_log.pixels += n;
}

// Clips the columns once and the rows one by one, then copies each row by the cheapest way that
// fits: a block move at 1:1, scaled_row for steps of 1 or 2 texels, or pixel by pixel. Four-byte
// copies are also reported to the engine and the render target notes.
void linear_copy(const Blit &b) {
    const RsxSwitches &sw = rsx_switches();
    uint32_t sbpp = source_bpp(b.fmt);
    uint32_t dbpp = surface_bpp(s_2d.surface_format);
    // Texels are handled as four bytes when the source has that size or when the two sizes differ.
    // One and two-byte copies need source and surface to agree.
    bool wide = sbpp != dbpp || sbpp == 4;
    uint32_t bpp = wide ? 4 : sbpp;
    uint64_t src = resolve(s_2d.src_context, s_2d.in_offset);
    uint64_t dst = resolve(s_2d.context, s_2d.dst_offset);
    if (wide) engine_read_notice(b);

    // first and end are columns counted from x0. With x0=100, w=50, cx=110 and cw=20, they become
    // 10 and 30, so 20 pixels are copied. A clip wholly to the left gives end=0, one wholly to the
    // right gives first >= w, and both copy nothing.
    uint32_t first = b.cx > b.x0 ? b.cx - b.x0 : 0;
    uint32_t end = b.w;
    uint64_t clip_right = static_cast<uint64_t>(b.cx) + b.cw;
    if (b.cw != 0 && clip_right < static_cast<uint64_t>(b.x0) + b.w)
        end = clip_right > b.x0 ? static_cast<uint32_t>(clip_right - b.x0) : 0;

    if (end > first) {
        uint32_t n = end - first;
        // At unit scale the fraction of the start point never carries into the next texel, so u >>
        // 4 plus the column picks the same texels as column() and a row is one contiguous block.
        if (sw.rowcopy != 0 && b.ds == ONE && b.dt == ONE) {
            uint64_t len = static_cast<uint64_t>(n) * bpp;
            for (uint32_t y = 0; y < b.h; y++) {
                if (!row_in_clip(b, y)) continue;
                uint64_t s = src + static_cast<uint64_t>(b.sp) * ((b.v >> 4) + y) + bpp * ((b.u >> 4) + first);
                uint64_t d = dst + static_cast<uint64_t>(b.dp) * (b.y0 + y) + bpp * (b.x0 + first);
                // Here a row that would pass 2^32 is dropped whole; the pixel loop below copies
                // such a row up to the limit.
                if (s + len > TOP || d + len > TOP) continue;
                gcm_guest_memmove(static_cast<uint32_t>(d), static_cast<uint32_t>(s), static_cast<uint32_t>(len));
            }
        } else {
            // scaled_row bypasses the store helpers, so with ppu_resv_store or write_watch on,
            // each pixel goes through store_pixel instead. Only the horizontal scale matters; rows
            // may be stretched by any dt.
            bool fast = wide && (b.ds == ONE || b.ds == TWO) && sw.rowcopy != 0 && scaled_rows_on() &&
                        n <= SCALED_ROW_MAX && sw.ppu_resv_store == 0 && sw.write_watch == 0;
            uint32_t step = b.ds == TWO ? 8 : 4;
            for (uint32_t y = 0; y < b.h; y++) {
                if (!row_in_clip(b, y)) continue;
                uint64_t s_row = src + static_cast<uint64_t>(b.sp) * row(b, y);
                uint64_t d_row = dst + static_cast<uint64_t>(b.dp) * (b.y0 + y);
                uint64_t s = s_row + bpp * column(b, first);
                uint64_t d = d_row + bpp * (static_cast<uint64_t>(b.x0) + first);
                // The last texel starts at s + step * (n - 1) and takes four bytes. n is at least
                // 1 here, so the subtraction can't wrap. A row that fails falls through to the
                // pixel loop.
                if (fast && s + static_cast<uint64_t>(step) * (n - 1) + 4 <= TOP && d + 4ull * n <= TOP) {
                    scaled_row(s, d, n, step);
                    continue;
                }
                // Starts as an empty range, so a row that stores nothing reports nothing.
                // Otherwise the row gets one write note covering its first to last stored byte.
                uint64_t low = TOP, high = 0;
                for (uint32_t x = first; x < end; x++) {
                    uint64_t sa = s_row + bpp * column(b, x);
                    uint64_t da = d_row + bpp * (static_cast<uint64_t>(b.x0) + x);
                    // Both addresses only grow along the row: past 2^32 the rest of it is too.
                    if (sa + bpp > TOP || da + bpp > TOP) break;
                    store_pixel(static_cast<uint32_t>(da), vm_base + sa, bpp);
                    if (da < low) low = da;
                    high = da + bpp;
                }
                if (high > low) vm_note_host_write(static_cast<uint32_t>(low), static_cast<uint32_t>(high - low));
            }
        }
    }

    if (wide) {
        // TOP stands for no bottom limit: y0 + h is at most 131070, so the minimum below then
        // picks the blit's own end.
        uint64_t clip_bottom = b.ch != 0 ? static_cast<uint64_t>(b.cy) + b.ch : TOP;
        uint64_t r0 = b.cy > b.y0 ? b.cy : b.y0;
        uint64_t r1 = static_cast<uint64_t>(b.y0) + b.h < clip_bottom ? static_cast<uint64_t>(b.y0) + b.h : clip_bottom;
        uint64_t c0 = static_cast<uint64_t>(b.x0) + first;
        uint64_t row_end = static_cast<uint64_t>(b.x0) + b.w;
        uint64_t c1 = b.cw != 0 && clip_right < row_end ? clip_right : row_end;
        // An empty clipped rectangle isn't reported. For the column example above, c0=110 and
        // c1=130 give a width of 20.
        if (rsx_engine_dispatch_mode() != 0 && r0 < r1 && c0 < c1)
            rsx_engine_guest_wrote(s_2d.context == MAIN ? 1u : 0u,
                                   static_cast<uint32_t>(s_2d.dst_offset + b.dp * r0 + 4 * c0), b.dp,
                                   static_cast<uint32_t>(c1 - c0), static_cast<uint32_t>(r1 - r0));
        if (b.ds != ONE || b.dt != ONE) rtt_note_blit_target(s_2d.dst_offset, s_2d.in_offset);
        // Matches one exact shape: 512 wide, halved horizontally, both sides local, starting at
        // u=1.0, v=0.5 and written from the surface's corner. The clip_size tests limit the clip
        // height to 0x4000 and to multiples of 4, so ch / 4 is exact.
        if (b.w == 512 && b.fmt == 3 && s_2d.src_context != MAIN && s_2d.context != MAIN && b.ds == TWO &&
            b.dt == ONE && s_2d.in_point == 0x00080010u && s_2d.out_point == 0 && first == 0 && b.cy == 0 &&
            b.cw != 0 && b.ch != 0 && s_2d.clip_size <= 0x4000FFFFu && (s_2d.clip_size & 0x30000u) == 0 &&
            b.sp >= 2ull * b.dp)
            rtt_note_blit_slice(s_2d.dst_offset, s_2d.in_offset, b.ch / 4, static_cast<uint32_t>(r1),
                                static_cast<uint32_t>(c1));
    }
    if ((diag() & RSX_DIAG_BLIT) != 0 && s_log.blit_dbg < sw.blit_dbg) {
        s_log.blit_dbg++;
        std::fprintf(stderr, "[NV3089] %ux%u fmt=0x%X src=0x%08X(pitch %u) -> dst=0x%08X(pitch %u) at %u,%u\n", b.w, b.h,
                     b.fmt, static_cast<uint32_t>(src), b.sp, static_cast<uint32_t>(dst), b.dp, b.x0, b.y0);
    }
}

void blit_diag(const Blit &b) {
    const RsxSwitches &sw = rsx_switches();
    if ((sw.diag & RSX_DIAG_BLIT_GATE) != 0) {
        // The blit counter is raised before this call, so it starts at 1 and the gate file is
        // first looked at on blit 64. Until then the gate counts as closed.
        if (s_log.blits % 64 == 0) s_log.gate_open = file_exists(sw.blit_gate);
        if (s_log.gate_open)
            std::fprintf(stderr,
                         "[NV3089G] fmt=0x%X out=%ux%u at %u,%u in=%ux%u uv=0x%08X ds=0x%X dt=0x%X src=0x%08X/%u "
                         "dst=0x%08X/%u swz=%d%c",
                         b.fmt, b.w, b.h, b.x0, b.y0, s_2d.in_size & 0xFFFFu, s_2d.in_size >> 16, s_2d.in_point, b.ds,
                         b.dt, s_2d.in_offset, b.sp, s_2d.dst_offset, b.dp, static_cast<int>(s_2d.swizzle_active),
                         '\n');
    }
    if ((sw.diag & RSX_DIAG_BLIT_FULL) != 0 && (s_2d.dst_offset >> 16) == 0x0DF6u && s_log.full < 6) {
        s_log.full++;
        uint32_t src_ea = resolve(s_2d.src_context, s_2d.in_offset);
        uint32_t nonzero = 0;
        // Samples one byte in every 64 over the first 4096 bytes of the source, a cheap hint
        // whether it holds any data.
        for (uint32_t k = 0; k < 64; k++) nonzero += vm_peek8(src_ea + 64 * k) != 0 ? 1 : 0;
        std::fprintf(stderr,
                     "[BLITFULL] dstoff=0x%08X dstpitch=%u dstdma=0x%08X srcdma=0x%08X in_off=0x%08X(ea=0x%08X nz=%u/%u) "
                     "pitch=%u fmt=0x%X in_sz=%ux%u out_pt=%u,%u out_sz=%ux%u clip=%u,%u %ux%u ds=0x%X dt=0x%X "
                     "uv=0x%08X op=0x%X cia=0x%08X lr=0x%08X%c",
                     s_2d.dst_offset, b.dp, s_2d.context, s_2d.src_context, s_2d.in_offset, src_ea, nonzero, 64u, b.sp,
                     b.fmt, s_2d.in_size & 0xFFFFu, s_2d.in_size >> 16, b.x0, b.y0, b.w, b.h, b.cx, b.cy, b.cw, b.ch,
                     b.ds, b.dt, s_2d.in_point, s_2d.operation, 0u, 0u, '\n');
    }
}

// Sums blit time over windows of at least two seconds. A window is closed by the first blit that
// ends after that time, so wall_ms can be well above 2000 when blits are rare.
void perf_blit_account(uint64_t start_ns, bool scaled) {
    uint64_t now = gcm_host_time_ns();
    double ms = static_cast<double>(now - start_ns) / 1e6;
    s_log.calls++;
    s_log.total_ms += ms;
    if (scaled) {
        s_log.scaled_calls++;
        s_log.scaled_ms += ms;
    }
    // 0 means no window is open yet. The first one begins at the start of this blit, so its own
    // time lies inside.
    if (s_log.perf_start_ns == 0) {
        s_log.perf_start_ns = start_ns;
        s_log.flips_at_start = cellGcm_flip_request_count();
    }
    if (now - s_log.perf_start_ns < 2000000000ull) return;
    std::fprintf(stderr,
                 "[BLIT perf] wall_ms=%.3f total_ms=%.3f scaled_ms=%.3f calls=%u scaled_calls=%u flips=%u rows=%llu "
                 "pixels=%llu\n",
                 static_cast<double>(now - s_log.perf_start_ns) / 1e6, s_log.total_ms, s_log.scaled_ms, s_log.calls,
                 s_log.scaled_calls, cellGcm_flip_request_count() - s_log.flips_at_start,
                 static_cast<unsigned long long>(s_log.rows), static_cast<unsigned long long>(s_log.pixels));
    // The next window begins where this one ended. Flips are reported as the difference from this
    // saved count.
    s_log.perf_start_ns = now;
    s_log.flips_at_start = cellGcm_flip_request_count();
    s_log.total_ms = s_log.scaled_ms = 0;
    s_log.calls = s_log.scaled_calls = 0;
    s_log.rows = s_log.pixels = 0;
}

void trace(uint32_t subch, uint32_t m, uint32_t v) {
    s_log.trace_calls++;
    // One slot per word-aligned method: 0x304 lands in slot 193, and the mask keeps the index
    // below 2048 for any input.
    uint8_t &seen = s_log.seen[subch & 7u][(m & 0x1FFCu) >> 2];
    if (seen == 0) {
        seen = 1;
        s_log.per_subch[subch & 7u]++;
        std::fprintf(stderr, "[GCM2D-TRACE] subch=%u method=0x%04X (first, data=0x%08X)%c", subch, m, v, '\n');
    }
    // The summary is printed once, at 400000 traced methods, and lists how many different methods
    // each used subchannel saw.
    if (s_log.trace_calls >= 400000 && !s_log.trace_done) {
        s_log.trace_done = true;
        std::fprintf(stderr, "[GCM2D-TRACE] --- subchannels used: ");
        for (uint32_t s = 0; s < 8; s++) {
            if (s_log.per_subch[s] != 0) std::fprintf(stderr, "%u(%u methods) ", s, s_log.per_subch[s]);
        }
        std::fprintf(stderr, "---%c", '\n');
    }
}

void inline_pixel(uint32_t m, uint32_t v) {
    uint32_t base = resolve(s_2d.context, s_2d.dst_offset);
    uint32_t x = s_2d.point & 0xFFFFu, y = s_2d.point >> 16;
    // Method 0x400 carries the pixel at the point itself, and each further method the next one to
    // the right: 0x408 writes at x + 2. Pixels are four bytes whatever the surface format says.
    uint32_t dst = base + 4 * (x + (m - 0x400u) / 4u) + y * (s_2d.pitch >> 16);
    gcm_vm_write32(dst, v);
    // The store sequence leaves the page generations alone; textures built from inline images must
    // see the new pixels.
    vm_note_host_write(dst, 4);
    if (s_2d.inline_words < 6) {
        s_2d.inline_words++;
        std::fprintf(stderr, "[GCM2D] inline write dst=0x%08X (off=0x%X dma=0x%X pt=%u,%u pitch=%u) = 0x%08X\n", dst,
                     s_2d.dst_offset, s_2d.context, x, y, s_2d.pitch >> 16, v);
    }
}

}  // namespace

// The end is exclusive, so a range may stop exactly at the control page's start (base + 0x2000) or
// begin right after it (base + 0x3000). A vm_size_limit of 0 means no extra limit.
bool gcm_2d_dst_ok(uint32_t a, uint64_t len) {
    uint64_t end = static_cast<uint64_t>(a) + len;
    if (a < 0x10000u || (a & 3u) != 0 || end > 0xE0000000ull) return false;
    if (vm_size_limit != 0 && end > vm_size_limit) return false;
    return a >= GCM_CONTROL_BASE + 0x3000u || end <= GCM_CONTROL_BASE + 0x2000u;
}

void gcm_guest_memmove(uint32_t dst, uint32_t src, uint32_t len) {
    if (vm_base == nullptr) return;
    gcm_guest_copy(dst, vm_base + src, len);
}

uint32_t gcm_2d_inline_words() {
    return s_2d.inline_words;
}

// Same address as inline_pixel, but summed in 64 bits so that passing 2^32 shows instead of
// wrapping. At point 8,2 with pitch 0x1000, method 0x404 gives base + 32 + 4 + 0x2000.
uint64_t gcm_2d_inline_destination(uint32_t method) {
    uint64_t base = resolve(s_2d.context, s_2d.dst_offset);
    uint64_t x = s_2d.point & 0xFFFFu, y = s_2d.point >> 16;
    return base + 4 * x + (method - 0x400u) + y * (s_2d.pitch >> 16);
}

Gcm2dState *gcm_2d_state() {
    return &s_2d;
}

// A fresh BlitLog also puts rows_gate back to -1, so the next blit that asks tests its gate file
// again.
void gcm_2d_reset_for_test() {
    s_2d = Gcm2dState{};
    s_log = BlitLog{};
}

// Decodes the registers, tells the live drawing side about the copy, then does it in guest memory
// as well. The guest copy runs whatever the live drawing calls return.
void nv3089_blit() {
    Blit b{};
    b.x0 = s_2d.out_point & 0xFFFFu;
    b.y0 = s_2d.out_point >> 16;
    b.w = s_2d.out_size & 0xFFFFu;
    b.h = s_2d.out_size >> 16;
    b.sp = s_2d.in_format & 0xFFFFu;
    b.dp = s_2d.pitch >> 16;
    b.u = s_2d.in_point & 0xFFFFu;
    b.v = s_2d.in_point >> 16;
    b.ds = s_2d.ds_dx;
    b.dt = s_2d.dt_dy;
    b.fmt = s_2d.color_format & 0xFFu;
    // Moves the 4 fraction bits of the 12.4 start point up to the 20 of the scale factors, so the
    // two can be added.
    b.ustart = static_cast<uint64_t>(b.u) << 16;
    b.vstart = static_cast<uint64_t>(b.v) << 16;
    b.cx = s_2d.clip_point & 0xFFFFu;
    b.cy = s_2d.clip_point >> 16;
    b.cw = s_2d.clip_size & 0xFFFFu;
    b.ch = s_2d.clip_size >> 16;
    // Past this point w and h are at least 1, so w - 1 and h - 1 can't wrap in the helpers.
    // Rejected blits aren't counted.
    if (b.dp == 0 || b.sp == 0 || b.w == 0 || b.h == 0 || vm_base == nullptr) return;
    s_log.blits++;
    if (diag() != 0) blit_diag(b);
    bool perf = (diag() & RSX_DIAG_PERF_BLIT) != 0;
    uint64_t start = perf ? gcm_host_time_ns() : 0;

    if (rsx_live_draw_enabled() != 0) {
        uint32_t src_main = s_2d.src_context == MAIN ? 1u : 0u, dst_main = s_2d.context == MAIN ? 1u : 0u;
        uint32_t src_off = s_2d.in_offset + b.sp * (b.v >> 4) + 4 * (b.u >> 4);
        // A 1:1 copy is passed on as a plain blit. A scaled one is offered as a resolve first, and
        // the display resolve is tried when that returns 0 and the output starts at the surface's
        // corner.
        if (b.ds == ONE && b.dt == ONE) {
            live_draw_blit(src_main, src_off, b.sp, dst_main, s_2d.dst_offset + b.dp * b.y0 + 4 * b.x0, b.dp, b.w, b.h);
        } else if (live_draw_resolve(src_main, src_off, b.sp, b.ds, b.dt, dst_main, s_2d.dst_offset, b.dp, b.x0, b.y0,
                                     b.w, b.h) == 0 &&
                   s_2d.in_point <= 0x100010u && s_2d.out_point == 0) {
            live_draw_display_resolve(src_main, s_2d.in_offset, dst_main, s_2d.dst_offset);
        }
    }

    // The swizzled path needs the output size to equal the surface's exactly: log2 values 8 and 7
    // take just 256x128. Testing both below 16 first keeps the shifts in range, as the fields can
    // hold up to 255. A format 3 blit that doesn't match goes to linear_copy.
    uint32_t lw = (s_2d.swizzle_format >> 16) & 0xFFu, lh = s_2d.swizzle_format >> 24;
    if (lw < 16 && lh < 16 && b.w == 1u << lw && b.h == 1u << lh && s_2d.swizzle_offset != 0 &&
        rsx_switches().nv309e_blit != 0 && s_2d.swizzle_active != 0 && b.fmt == 3) {
        swizzled_copy(b);
    } else if (source_bpp(b.fmt) == 0) {
        std::fprintf(stderr,
                     "[NV3089] SKIPPED fmt=0x%X  %ux%u  src=0x%08X(pitch %u,%s) -> dst=0x%08X(pitch %u,%s) at %u,%u%c",
                     b.fmt, b.w, b.h, s_2d.in_offset, b.sp, side(s_2d.src_context), s_2d.dst_offset, b.dp,
                     side(s_2d.context), b.x0, b.y0, '\n');
        if (s_log.unsupported < 4) {
            s_log.unsupported++;
            std::fprintf(stderr, "[NV3089] unsupported colour format 0x%X, blit skipped\n", b.fmt);
        }
    } else {
        linear_copy(b);
    }
    if (perf) perf_blit_account(start, b.ds != ONE || b.dt != ONE);
}

// Stores each method's value in its register; two kinds of method also act at once, the inline
// pixels and the blit start.
void gcm_2d_dispatch(uint32_t subch, uint32_t m, uint32_t v) {
    uint64_t d = diag();
    if ((d & RSX_DIAG_2D_TRACE) != 0) trace(subch, m, v);
    // Masking with 6 pairs the subchannels: 2 and 3 are the surface, 4 and 5 the inline image or
    // swizzled surface, 6 and 7 the scaled image. 0 and 1 fall to the default.
    switch (subch & 6u) {
    case 2:
        // Both methods write the same register, so the later one decides where 2D output goes.
        if (m == 0x184 || m == 0x188) {
            s_2d.context = v;
        } else if (m == 0x300) {
            s_2d.surface_format = v;
        } else if (m == 0x304) {
            s_2d.pitch = v;
        } else if (m == 0x30C) {
            s_2d.dst_offset = v;
            if ((d & RSX_DIAG_2D_DST) != 0) {
                bool seen = false;
                for (uint32_t i = 0; i < s_log.dst_count && !seen; i++) seen = s_log.dst_values[i] == v;
                if (!seen && s_log.dst_count < 48) {
                    s_log.dst_values[s_log.dst_count++] = v;
                    std::fprintf(stderr, "[GCM2DST] NV3062 dst set -> 0x%08X (pitch %u, fmt 0x%X)%c", v,
                                 s_2d.pitch >> 16, s_2d.surface_format, '\n');
                }
            }
        }
        break;
    case 4:
        // A format write marks this subchannel as the swizzled surface, and the mark moves when
        // the other one of the pair sends a format.
        if (m == 0x300) {
            s_2d.swizzle_format = v;
            s_2d.swizzle_active = 1;
            s_2d.swizzle_subchannel = subch;
            if (s_log.formats < 4) {
                s_log.formats++;
                std::fprintf(stderr, "[NV309E] format=0x%08X (log2 %ux%u fmt=0x%X)%c", v, 1u << ((v >> 16) & 31u),
                             1u << ((v >> 24) & 31u), v & 0xFFFFu, '\n');
            }
        } else if (m == 0x304) {
            // Method 0x304 has two meanings. After a format on subchannel 5, it sets the swizzle
            // offset there but still the inline point on 4, so the format has to arrive before the
            // offset.
            if (s_2d.swizzle_active != 0 && subch == s_2d.swizzle_subchannel) {
                s_2d.swizzle_offset = v;
            } else {
                s_2d.point = v;
            }
        } else if (m >= 0x400 && m <= 0x7FC) {
            inline_pixel(m, v);
        }
        break;
    case 6:
        switch (m) {
        case 0x184: s_2d.src_context = v; break;
        case 0x300: s_2d.color_format = v; break;
        case 0x304: s_2d.operation = v; break;
        case 0x308: s_2d.clip_point = v; break;
        case 0x30C: s_2d.clip_size = v; break;
        case 0x310: s_2d.out_point = v; break;
        case 0x314: s_2d.out_size = v; break;
        case 0x318: s_2d.ds_dx = v; break;
        case 0x31C: s_2d.dt_dy = v; break;
        case 0x400: s_2d.in_size = v; break;
        case 0x404: s_2d.in_format = v; break;
        case 0x408: s_2d.in_offset = v; break;
        // Writing the start point launches the copy, so it has to come last. Registers written
        // after it count for the next blit.
        case 0x40C:
            s_2d.in_point = v;
            nv3089_blit();
            break;
        default: break;
        }
        break;
    default:
        if (s_log.unhandled < rsx_switches().gcm2d_dbg) {
            s_log.unhandled++;
            std::fprintf(stderr, "[GCM2D-UNH] subch %u method 0x%04X data=0x%08X\n", subch, m, v);
        }
        break;
    }
}
