// Diagnostic lines of the walker; every line is capped by its own counter or interval.
#include "gpu/rsx/gcm_walker_diag.h"

#include "gpu/rsx/gcm_control.h"
#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/gcm_time.h"
#include "gpu/rsx/gcm_walker.h"
#include "gpu/rsx/gcm_walker_internal.h"
#include "gpu/rsx/rsx_gcm_hooks.h"
#include "gpu/rsx/rsx_switches.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace {

// Counters, intervals and last-seen values behind the diagnostic lines. The one instance has
// static storage and nothing here clears it, so it starts as zeros, and a start time of 0 means
// that interval has not begun. The fields are plain, which relies on one thread making the calls.
struct WalkDiag {
    uint64_t walks;
    uint64_t rate_walks;
    uint64_t rate_start_ms;
    uint32_t last_ctx;
    bool scanref_done;
    uint32_t snaps;
    uint64_t nop, hdr, jump, call, ret;
    uint64_t stats_start_ms;
    uint32_t mismatches;
    uint64_t flipwords;
    // Indexed by method offset / 4. Masking an offset with 0x1FFC leaves at most 0x1FFC / 4 =
    // 2047, so 2048 entries take every method.
    uint32_t tc_blocks[2048];
    uint32_t tc_words[2048];
    uint64_t tc_headers;
    bool tc_done;
    uint32_t subch7;
    uint32_t objects[8];
    uint32_t val_watch;
    uint32_t gate_words;
    bool gate_open;
    uint32_t hist[8][2048];
    uint64_t hist_start_ms;
    int64_t feed[3];
    uint64_t feed_words;
};
WalkDiag s_d;

// Gives 0 for an unmapped offset as well as for a word that is 0; a caller that must tell them
// apart reads mapped.
uint32_t peek_io(uint32_t io, bool *mapped) {
    uint32_t ea = cellGcmResolveIO(io);
    *mapped = ea != 0;
    return ea != 0 ? vm_peek32(ea) : 0;
}

bool file_exists(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

void scanref(uint32_t put) {
    uint32_t found = 0;
    // The counter is 64 bits wide so that io + 4 cannot wrap when PUT is near the top of the
    // 32-bit range.
    for (uint64_t io = 0; io + 4 < put; io += 4) {
        bool mapped = false;
        uint32_t w = peek_io(static_cast<uint32_t>(io), &mapped);
        if (!mapped) {
            // Jumps to the last word of this 1 MiB page, and the loop's own step of 4 then lands
            // on the next page: 0x100000 becomes 0x1FFFFC, then 0x200000.
            io = (io | 0xFFFFFull) + 1 - 4;
            continue;
        }
        // The mask drops the count in bits 18 to 28 along with bits 0, 1, 16 and 17, so 0x00040050
        // (count 1) and 0x00080050 (count 2) both match. Words are tested one by one without
        // following packets, so a data word of this shape is listed too.
        if ((w & 0xE000FFFCu) != 0x50u) continue;
        bool arg_mapped = false;
        uint32_t arg = peek_io(static_cast<uint32_t>(io) + 4, &arg_mapped);
        std::fprintf(stderr, "[SCANREF] io=%08X w=%08X count=%u arg=%08X\n", static_cast<uint32_t>(io), w,
                     (w >> 18) & 0x7FFu, arg);
        found++;
    }
    std::fprintf(stderr, "[SCANREF] %u SET_REFERENCE in 0..%08X\n", found, put);
}

void snap(uint32_t get, uint32_t put) {
    std::fprintf(stderr, "[SNAP] get=%08X put=%08X\n", get, put);
    for (int k = 0; k < 16; k++) {
        bool m1 = false, m2 = false;
        uint32_t a = get + 4u * static_cast<uint32_t>(k), b = put + 4u * static_cast<uint32_t>(k);
        uint32_t wa = peek_io(a, &m1), wb = peek_io(b, &m2);
        std::fprintf(stderr, "[SNAP]  get+%-3d io=%08X w=%08X   put+%-3d io=%08X w=%08X\n", 4 * k, a, wa, 4 * k, b, wb);
    }
}

}  // namespace

void gcm_walk_diag_begin(uint32_t get, uint32_t put) {
    const RsxSwitches &sw = rsx_switches();
    s_d.walks++;
    if ((sw.diag & RSX_DIAG_RATE) != 0) {
        uint64_t now = gcm_tick_ms();
        if (s_d.rate_start_ms == 0) s_d.rate_start_ms = now;
        s_d.rate_walks++;
        // The count includes this walk: 120 walks over 2000 ms print 120 * 1000 / 2000 = 60.
        if (now - s_d.rate_start_ms >= 2000) {
            std::fprintf(stderr, "[RATE] drains/sec=%.0f\n",
                         static_cast<double>(s_d.rate_walks) * 1000.0 / static_cast<double>(now - s_d.rate_start_ms));
            s_d.rate_start_ms = now;
            s_d.rate_walks = 0;
        }
    }
    uint32_t var = rsx_gcm_current_context_var();
    uint32_t ctx = var != 0 && vm_range_ok(var, 4) ? vm_peek32(var) : 0;
    bool ctx_ok = ctx != 0 && vm_range_ok(ctx, 16);
    if ((sw.diag & RSX_DIAG_CTX) != 0 && ctx != s_d.last_ctx) {
        s_d.last_ctx = ctx;
        std::fprintf(stderr,
                     "[CTX] gCellGcmCurrentContext@0x%08X -> 0x%08X  begin=%08X end=%08X current=%08X callback=%08X  "
                     "(ours=0x%08X)\n",
                     var, ctx, ctx_ok ? vm_peek32(ctx) : 0, ctx_ok ? vm_peek32(ctx + 4) : 0,
                     ctx_ok ? vm_peek32(ctx + 8) : 0, ctx_ok ? vm_peek32(ctx + 12) : 0, rsx_gcm_system_context());
    }
    // Uses the walk count already raised above, and gcm_walk_diag_end tests the same value, so a
    // walk prints both its lines or neither. drain_every must not be 0.
    if ((sw.diag & RSX_DIAG_DRAIN) != 0 && s_d.walks % sw.drain_every == 0)
        std::fprintf(stderr, "[DRAIN] getoff=%08X put=%08X ref=%08X ctx.current=%08X\n", get, put,
                     gcm_control_load(GCM_REF_OFFSET), ctx_ok ? vm_peek32(ctx + 8) : 0);
    if ((sw.diag & RSX_DIAG_SCANREF) != 0 && !s_d.scanref_done && put > 6639) {
        s_d.scanref_done = true;
        scanref(put);
    }
    if ((sw.diag & RSX_DIAG_SNAP) != 0 && put != 0 && s_d.snaps < sw.snap_walks) {
        s_d.snaps++;
        snap(get, put);
    }
}

void gcm_walk_diag_end(const char *reason, uint32_t start_get, uint32_t get, uint32_t put) {
    const RsxSwitches &sw = rsx_switches();
    if ((sw.diag & RSX_DIAG_DRAIN) != 0 && s_d.walks % sw.drain_every == 0)
        std::fprintf(stderr, "[DRAINEND] %s: %08X -> %08X (%u bytes), put=%08X\n", reason, start_get, get,
                     get - start_get, put);
}

void gcm_walk_diag_word(uint32_t w, uint32_t io, uint32_t ea, uint32_t put) {
    const RsxSwitches &sw = rsx_switches();
    if (w == 0) {
        s_d.nop++;
        // When the walker read a zero word short of PUT, the word at io + 0x11000000 is read for
        // comparison. A line is printed if that address differs from ea and holds something other
        // than 0, at most six times.
        uint32_t alias = io + 0x11000000u;
        if (io < put && ea != alias && s_d.mismatches < 6 && vm_peek32(alias) != 0) {
            s_d.mismatches++;
            std::fprintf(stderr, "[io2ea-mismatch] io=%08X walker_ea=%08X (w=0) alias=%08X w=%08X\n", io, ea, alias,
                         vm_peek32(alias));
        }
    } else if ((w >> 29) == 1) {
        // Tested ahead of the call because this test looks at the top three bits alone: 0x20000002
        // also ends in binary 10, yet counts as a jump.
        s_d.jump++;
    } else if ((w & 3u) == 2) {
        s_d.call++;
    } else if (w == 0x00020000u) {
        s_d.ret++;
    } else {
        s_d.hdr++;
    }
    uint64_t now = gcm_tick_ms();
    if (s_d.stats_start_ms == 0) s_d.stats_start_ms = now;
    if (sw.word_stats_s != 0 && now - s_d.stats_start_ms >= 1000ull * sw.word_stats_s) {
        s_d.stats_start_ms = now;
        std::fprintf(stderr, "[words] nop=%llu hdr=%llu jump=%llu call=%llu ret=%llu get=0x%08X put=0x%08X jumps:",
                     static_cast<unsigned long long>(s_d.nop), static_cast<unsigned long long>(s_d.hdr),
                     static_cast<unsigned long long>(s_d.jump), static_cast<unsigned long long>(s_d.call),
                     static_cast<unsigned long long>(s_d.ret), io, put);
        const GcmWalkerState &ws = g_gcm_walker;
        // Prints the last four control words, oldest first. control_pos is taken as the slot after
        // the newest, and the mask folds it into the ring of 8: at 9 the slots are 5, 6, 7 and 0.
        // Below 4 the unsigned subtraction wraps, and the mask still gives the right slot.
        for (uint32_t k = 4; k >= 1; k--) std::fprintf(stderr, " %08X", ws.control_words[(ws.control_pos - k) & 7u].word);
        std::fprintf(stderr, "\n");
    }
}

void gcm_walk_diag_flipword() {
    s_d.flipwords++;
    if (s_d.flipwords <= 8 || s_d.flipwords % 200 == 0)
        std::fprintf(stderr, "[flipword] %llu FIFO flip words decoded%c", static_cast<unsigned long long>(s_d.flipwords),
                     '\n');
}

void gcm_walk_diag_header(uint32_t method, uint32_t count) {
    // The mask drops the subchannel bits, so the same method on two subchannels shares an entry.
    uint32_t i = (method & 0x1FFCu) >> 2;
    s_d.tc_blocks[i]++;
    s_d.tc_words[i] += count;
    // The histogram is printed once, at header 200000; the headers before and after it just count.
    if (++s_d.tc_headers < 200000 || s_d.tc_done) return;
    s_d.tc_done = true;
    std::fprintf(stderr, "[TCFIFO] method histogram (blocks, dwords):%c", '\n');
    for (uint32_t k = 0; k < 2048; k++) {
        if (s_d.tc_blocks[k] == 0) continue;
        std::fprintf(stderr, "[TCFIFO]   0x%04X  %8u blocks %10u dwords%c", k << 2, s_d.tc_blocks[k], s_d.tc_words[k],
                     '\n');
    }
}

void gcm_walk_diag_method(uint32_t subch, uint32_t m, uint32_t v, uint32_t get) {
    const RsxSwitches &sw = rsx_switches();
    uint64_t d = sw.diag;
    if ((d & RSX_DIAG_SUBCH7) != 0 && subch == 7 && s_d.subch7 < 16) {
        s_d.subch7++;
        std::fprintf(stderr, "[subch7] method=0x%04X data=0x%08X\n", m, v);
    }
    if ((d & RSX_DIAG_OBJ) != 0 && m == 0 && s_d.objects[subch] != v) {
        s_d.objects[subch] = v;
        std::fprintf(stderr, "[GCM-OBJ] subch=%u SET_OBJECT handle=0x%08X%c", subch, v, '\n');
    }
    if ((d & RSX_DIAG_VAL_WATCH) != 0 && v == sw.val_watch && s_d.val_watch < 64) {
        s_d.val_watch++;
        std::fprintf(stderr, "[valwatch] subch=%u method=0x%04X = 0x%08X get=0x%X%c", subch, m, v, get, '\n');
    }
    if ((d & RSX_DIAG_SUBCH_GATE) != 0) {
        bool surface = subch == 0 && m >= 0x180 && m <= 0x2FC;
        if (surface || subch != 0) {
            // The file test costs a system call, so it runs on counted words 0, 256, 512 and so
            // on. Creating or deleting the file at run time takes effect at the next of these.
            if (s_d.gate_words++ % 256 == 0) s_d.gate_open = file_exists(sw.subch_gate);
            if (s_d.gate_open) {
                if (surface) {
                    std::fprintf(stderr, "[surfreg] 0x%04X = 0x%08X%c", m, v, '\n');
                } else {
                    std::fprintf(stderr, "[subch] %u 0x%04X = 0x%08X%c", subch, m, v, '\n');
                }
            }
        }
    }
    if ((d & RSX_DIAG_METHOD_HIST) != 0) {
        // These counts are not cleared after a print, so the line shows totals since the start,
        // not those of the last interval.
        s_d.hist[subch & 7u][(m & 0x1FFCu) >> 2]++;
        uint64_t now = gcm_tick_ms();
        if (s_d.hist_start_ms == 0) s_d.hist_start_ms = now;
        if (now - s_d.hist_start_ms >= 1000ull * sw.method_hist_s) {
            s_d.hist_start_ms = now;
            struct Entry {
                uint32_t count, key;
            };
            Entry top[16] = {};
            for (uint32_t s = 0; s < 8; s++) {
                for (uint32_t k = 0; k < 2048; k++) {
                    uint32_t c = s_d.hist[s][k];
                    // The list stays sorted with its smallest count last, so a count that does not
                    // beat entry 15 cannot belong in it. Zero counts drop out here too, because
                    // empty entries hold 0.
                    if (c <= top[15].count) continue;
                    // Subchannel 3, method 0x1814 gives key 0x31814, which prints as 3:1814.
                    top[15] = Entry{c, s << 16 | (k << 2)};
                    std::sort(top, top + 16, [](const Entry &a, const Entry &b) { return a.count > b.count; });
                }
            }
            std::fprintf(stderr, "[mhist]");
            for (const Entry &e : top) {
                if (e.count != 0) std::fprintf(stderr, " %u:%04X=%u", e.key >> 16, e.key & 0xFFFFu, e.count);
            }
            std::fprintf(stderr, "\n");
        }
    }
    if ((d & RSX_DIAG_LIVE_FEED) != 0) {
        if (m == 0x1808) s_d.feed[0]++;
        if (m == 0x1814) s_d.feed[1]++;
        if (m == 0x1824) s_d.feed[2]++;
        if (++s_d.feed_words % 200000 == 0)
            std::fprintf(stderr, "[feed] begin_end=%lld draw_arrays=%lld draw_index=%lld\n",
                         static_cast<long long>(s_d.feed[0]), static_cast<long long>(s_d.feed[1]),
                         static_cast<long long>(s_d.feed[2]));
    }
}
