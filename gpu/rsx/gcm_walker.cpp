// The command FIFO walker.
//
// Command words are big-endian u32 read through the IO-to-EA table. The grammar, tested in this
// order: a flip word (0xFEADxxxx), JUMP (top bits 001), CALL (low bits 10), RETURN (0x00020000), an
// unknown word (top bits 011, 100, 101, 110, 111), else a method header {method, subchannel, count,
// non-increment} followed by its data words. A walk runs from the walker's GET, which persists
// across walks, to the PUT it read once at its start.
//
// Guest threads write the buffer, PUT, the labels and the IO map concurrently without any lock: PUT
// is read with an acquire load, every other word when the walker reaches it.
#include "gpu/rsx/gcm_walker.h"

#include "gpu/rsx/gcm_2d.h"
#include "gpu/rsx/gcm_control.h"
#include "gpu/rsx/gcm_fence.h"
#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/gcm_reports.h"
#include "gpu/rsx/gcm_resync.h"
#include "gpu/rsx/gcm_time.h"
#include "gpu/rsx/gcm_walker_diag.h"
#include "gpu/rsx/gcm_walker_internal.h"
#include "gpu/rsx/rsx_engine.h"
#include "gpu/rsx/rsx_gcm_hooks.h"
#include "gpu/rsx/rsx_state.h"
#include "gpu/rsx/rsx_switches.h"
#include "runtime/diag/diag.h"
#include "runtime/diag/perf.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

GcmWalkerState g_gcm_walker;

namespace {

constexpr uint32_t JUMP_MASK = 0x1FFFFFFCu;
constexpr uint32_t RETURN_WORD = 0x00020000u;
constexpr uint32_t FIFO_FLIP = 0xFEAD0100u;
constexpr uint32_t FLIP_MIN_REMAINING = 0x10000u;
constexpr uint32_t REPORT_MAIN = 0xFEED0001u;
constexpr uint32_t REPORT_MAIN_ALT = 0xBAD68000u;

std::mutex s_fifo_lock;
thread_local int t_walking = 0;
uint64_t s_last_report_ts;

struct WalkerLog {
    uint32_t no_io;
    uint32_t no_io_last;
    uint32_t unmapped_jumps;
    uint32_t unknown_words;
    uint32_t acquire_gave_up;
    uint32_t get_reports;
    uint32_t unmapped_reports;
    uint32_t recdbg_sema;
    uint32_t recdbg_release;
};
WalkerLog s_log;

inline uint64_t diag() {
    return rsx_switches().diag;
}

void record_word(uint32_t io, uint32_t w) {
    GcmWalkerState &ws = g_gcm_walker;
    ws.last_words[ws.last_words_pos++ & 63u] = GcmWordRecord{io, w};
    if ((w >> 29) == 1 || (w & 3u) == 1 || (w & 3u) == 2) ws.control_words[ws.control_pos++ & 7u] = GcmWordRecord{io, w};
}

bool bulk_ok(uint32_t a, uint32_t bytes) {
    if (vm_base == nullptr || rsx_switches().bulk_off != 0) return false;
    uint64_t end = static_cast<uint64_t>(a) + bytes;
    if (a < 0x10000u || (a & 3u) != 0 || end >= 0xE0000001ull) return false;
    if (vm_size_limit != 0 && end > vm_size_limit) return false;
    return a >= GCM_CONTROL_BASE + 0x3000u || end <= GCM_CONTROL_BASE + 0x2000u;
}

void ftrace_span(uint64_t start_ns, uint64_t end_ns, uint32_t a, uint32_t kind) {
    uint64_t window_start = 0, window_end = 0;
    if (!ftrace_window(&window_start, &window_end)) return;
    if (start_ns > window_end) {
        ftrace_write();
        return;
    }
    ftrace_append(start_ns, end_ns, a, 0, 0, kind);
}

void get_report(uint32_t v) {
    uint32_t type = v >> 24, offset = v & 0xFFFFFFu;
    uint64_t ts = gcm_report_timestamp();
    uint32_t context = gcm_report_context();
    if (s_log.get_reports < 6) {
        s_log.get_reports++;
        std::fprintf(stderr, "[GET_REPORT] type=%u off=0x%X dma=0x%08X%c", type, offset, context, '\n');
    }
    uint32_t value = type == 1 ? 0xFFFFu : 0u;
    if (context == REPORT_MAIN || context == REPORT_MAIN_ALT) {
        uint32_t ea = cellGcmResolveIO(offset);
        if (ea == 0) {
            if (s_log.unmapped_reports < 4) {
                s_log.unmapped_reports++;
                std::fprintf(stderr, "[GET_REPORT] main-memory offset 0x%X is not IO-mapped%c", offset, '\n');
            }
            return;
        }
        gcm_vm_write32(ea + 0, static_cast<uint32_t>(ts >> 32));
        gcm_vm_write32(ea + 4, static_cast<uint32_t>(ts));
        gcm_vm_write32(ea + 8, value);
        gcm_vm_write32(ea + 12, 0);
        return;
    }
    if (offset <= 0xFFFFFu) gcm_report_write(offset >> 4, ts, value);
}

// The data words of a command: through one translated address when they lie in one IO page, else
// word by word (the first unmapped word ends the command).
struct DataWords {
    uint32_t get;
    uint32_t count;
    uint32_t ea;  // one translated address, or 0
    bool one_page;

    bool read(uint32_t i, uint32_t *value) const {
        uint32_t a;
        if (one_page) {
            if (ea == 0) return false;
            a = ea + 4 * i;
        } else {
            a = gcm_walker_translate(get + 4 + 4 * i);
            if (a == 0) return false;
        }
        *value = vm_peek32(a);
        return true;
    }
};

// Semaphore methods on subchannel 0; false when an acquire holds the walk (GET stays at the header).
bool semaphores(uint32_t header_get, uint32_t method, bool increment, const DataWords &data, uint32_t mode) {
    GcmWalkerState &ws = g_gcm_walker;
    const RsxSwitches &sw = rsx_switches();
    for (uint32_t i = 0; i < data.count; i++) {
        uint32_t v;
        if (!data.read(i, &v)) break;
        uint32_t m = increment ? method + 4 * i : method;
        if ((diag() & RSX_DIAG_RECDBG) != 0 && s_log.recdbg_sema < 12) {
            s_log.recdbg_sema++;
            std::fprintf(stderr, "[SEMA] m=0x%02X v=0x%08X off=0x%X\n", m, v, ws.semaphore_offset);
        }
        if (m == 0x64) {
            ws.semaphore_offset = v;
        } else if (m == 0x68) {
            uint32_t label = vm_peek32(GCM_CONTROL_BASE + (ws.semaphore_offset & 0xFFFFu));
            if (label == v) {
                if (ws.stall_start_ns != 0) {
                    if (ftrace_active()) ftrace_span(ws.stall_start_ns, gcm_qpc_time_ns(), ws.semaphore_offset, 8);
                    ws.stall_start_ns = 0;
                }
                ws.acquire_active = 0;
                continue;
            }
            if (sw.sema_acquire == 0) continue;
            uint64_t now = gcm_tick_ms();
            if (ws.acquire_active == 0 || ws.acquire_offset != ws.semaphore_offset || ws.acquire_value != v) {
                ws.acquire_active = 1;
                ws.acquire_offset = ws.semaphore_offset;
                ws.acquire_value = v;
                ws.acquire_first_ms = now;
            }
            if (sw.sema_acquire_ms == 0 || now - ws.acquire_first_ms < sw.sema_acquire_ms) {
                ws.stalled = 1;
                if (ws.stall_start_ns == 0 && ftrace_active()) ws.stall_start_ns = gcm_qpc_time_ns();
                return false;
            }
            if (s_log.acquire_gave_up < 12) {
                s_log.acquire_gave_up++;
                std::fprintf(stderr, "[SEMA] acquire off=0x%X == 0x%08X gave up after %u ms (label 0x%08X)\n",
                             ws.semaphore_offset, v, sw.sema_acquire_ms, label);
            }
            ws.acquire_active = 0;
        } else if (m == 0x6C) {
            uint32_t published = header_get + 4 * data.count + 4;
            if (mode != GCM_WALK_DRAIN || sw.get_eq_put == 0) gcm_walker_publish_get(published);
            if ((diag() & RSX_DIAG_RECDBG) != 0 && (ws.semaphore_offset & 0xFFFFu) != 0x400 &&
                s_log.recdbg_release < 40) {
                s_log.recdbg_release++;
                std::fprintf(stderr, "[SEMA-REL] get=0x%08X off=0x%X val=0x%08X\n", header_get, ws.semaphore_offset,
                             v);
            }
            gcm_vm_write32(GCM_CONTROL_BASE + (ws.semaphore_offset & 0xFFFFu), v);
        }
    }
    return true;
}

// The walker's own part of three 3D methods, after the handler applied them.
inline void after_3d_method(uint32_t m, uint32_t v, uint32_t header_get) {
    if (m == 0x1800) {
        get_report(v);
    } else if (m == 0x01A8) {
        gcm_set_report_context(v);
    } else if (m == 0x0050) {
        gcm_fence_push(rsx_reference_value, header_get);
    }
}

void one_word(uint32_t subch, uint32_t m, uint32_t v, uint32_t header_get) {
    if (subch == 7 && m == 0xB00) {
        rsx_gcm_user_command_irq(v);
        if (rsx_gcm_user_handler_registered()) rsx_gcm_user_command_post(v);
        return;
    }
    // Live draw and the engine's dispatch mode both switch the bulk paths off: one test covers both.
    if (rsx_switches().bulk_off != 0) {
        uint32_t sm = subch << 13 | m;
        if (rsx_live_draw_enabled() != 0) live_draw_feed_method(sm, v);
        if (rsx_engine_dispatch_mode() != 0) rsx_engine_feed_method(sm, v);
    }
    uint32_t key = (m & ~7u) | subch << 13;
    if (key == 0xE920u) {
        rsx_gcm_flip_core(v & 7u, 0);
        return;
    }
    if (key == 0xEB00u) {
        rsx_gcm_user_command_post(v);
        return;
    }
    if (subch != 0 && (subch != 1 || rsx_switches().subch1_2d != 0)) {
        gcm_2d_dispatch(subch, m, v);
        return;
    }
    rsx_method(rsx_state(), m, v);
    after_3d_method(m, v, header_get);
}

// The run of transform constants at the start of a command, in one call when it can be: the number
// of words consumed (0 when the words must go one by one from the start).
uint32_t bulk_constants(uint32_t method, uint32_t n, const DataWords &data) {
    uint32_t k = (0x1F80u - method) / 4u;
    if (k > n) k = n;
    if (k < 2 || !bulk_ok(data.ea, 4 * k)) return 0;
    if (rsx_load_transform_constants(rsx_state(), method, vm_base + data.ea, k) == 0) return 0;
    g_gcm_walker.bulk_constant_runs++;
    return k;
}

bool bulk_inline(uint32_t method, uint32_t n, const DataWords &data) {
    if (n > (0x800u - method) / 4u || !bulk_ok(data.ea, 4 * n) || gcm_2d_inline_words() < 6) return false;
    uint64_t dest = gcm_2d_inline_destination(method);
    uint64_t bytes = 4ull * n;
    if (dest + bytes > 0x100000000ull || !gcm_2d_dst_ok(static_cast<uint32_t>(dest), bytes)) return false;
    // Overlapping source and destination go word by word.
    if (dest < static_cast<uint64_t>(data.ea) + bytes && data.ea < dest + bytes) return false;
    gcm_guest_memmove(static_cast<uint32_t>(dest), data.ea, static_cast<uint32_t>(bytes));
    g_gcm_walker.bulk_inline_runs++;
    return true;
}

// Executes the method header w at get (guest address header_ea); false when an acquire stalled the
// walk.
bool execute(uint32_t get, uint32_t header_ea, uint32_t w, uint32_t put, uint32_t mode, bool plain) {
    uint32_t method = w & 0x1FFCu;
    uint32_t subch = (w >> 13) & 7u;
    uint32_t n = (w >> 18) & 0x7FFu;
    bool increment = (w >> 29) != 2;
    // Most of a frame: 3D methods on subchannel 0 whose words follow the header on its page, none
    // of them a semaphore and no constant run for the bulk load, while no diagnostic or accounting
    // is on. They go straight to the handler; the general path below gives the same results.
    if (plain && subch == 0 && n != 0 && ((get + 4 * n) >> 20) == (get >> 20) && (w & 0x1FF4u) != 0x64u &&
        method != 0x68u && (n < 2 || method < 0x1EFC || method > 0x1F7F)) {
        RsxState *st = rsx_state();
        // Command words are guest memory the game writes while we walk: read through the helper.
        const uint32_t words = header_ea + 4;
        for (uint32_t i = 0; i < n; i++) {
            uint32_t v = vm_peek32(words + 4 * i);
            uint32_t m = increment ? method + 4 * i : method;
            rsx_method(st, m, v);
            after_3d_method(m, v, get);
        }
        return true;
    }
    DataWords data{get, n, 0, false};
    if (n != 0 && ((get + 4) >> 20) == ((get + 4 * n) >> 20)) {
        data.one_page = true;
        // Data on the header's own page lies right behind it.
        data.ea = ((get + 4) >> 20) == (get >> 20) ? header_ea + 4 : gcm_walker_translate(get + 4);
    }
    if ((diag() & RSX_DIAG_TCONST_FIFO) != 0 && subch == 0) gcm_walk_diag_header(method, n);

    PerfSpan span{};
    bool perf = perf_enabled();
    if (perf) perf_span_begin(&span);

    uint32_t first = 0;
    bool whole = increment && n >= 2 && data.ea != 0 && get + 4 > get && get + 4 * n < put;
    if (whole && subch == 0 && method >= 0x1EFC && method <= 0x1F7F) {
        first = bulk_constants(method, n, data);
        if (first == n) {
            if (perf) perf_account_rsx_method(&span, subch << 13 | method, n);
            return true;
        }
    }
    if (whole && (w & 0xC000u) == 0x8000u && method >= 0x400 && method <= 0x7FC && bulk_inline(method, n, data)) {
        if (perf) perf_account_rsx_method(&span, subch << 13 | method, n);
        return true;
    }
    if (subch == 0 && ((w & 0x1FF4u) == 0x64u || method == 0x68u)) {
        bool go_on = semaphores(get, method, increment, data, mode);
        if (perf) perf_account_rsx_method(&span, method, n);
        return go_on;
    }
    bool word_diag = (diag() & (RSX_DIAG_SUBCH7 | RSX_DIAG_OBJ | RSX_DIAG_VAL_WATCH | RSX_DIAG_SUBCH_GATE |
                                RSX_DIAG_METHOD_HIST | RSX_DIAG_LIVE_FEED)) != 0;
    // The common case, 3D methods on subchannel 0 from one translated page, without the per-word
    // tests of the general loop below (which gives the same results).
    if (subch == 0 && !word_diag && data.one_page && data.ea != 0 && rsx_switches().bulk_off == 0) {
        RsxState *st = rsx_state();
        for (uint32_t i = first; i < n; i++) {
            uint32_t v = vm_peek32(data.ea + 4 * i);
            uint32_t m = increment ? method + 4 * i : method;
            rsx_method(st, m, v);
            after_3d_method(m, v, get);
        }
        if (perf) perf_account_rsx_method(&span, method, n);
        return true;
    }
    for (uint32_t i = first; i < n; i++) {
        uint32_t v;
        if (!data.read(i, &v)) break;
        uint32_t m = increment ? method + 4 * i : method;
        if (word_diag) gcm_walk_diag_method(subch, m, v, get);
        one_word(subch, m, v, get);
    }
    if (perf) perf_account_rsx_method(&span, subch << 13 | method, n);
    return true;
}

// Whether a present-slot walk may execute the header (the synchronisation methods only).
bool present_slot_allowed(uint32_t w) {
    if (w == 0) return true;
    uint32_t method = w & 0x1FFCu;
    uint32_t subch = (w >> 13) & 7u;
    uint32_t n = (w >> 18) & 0x7FFu;
    if (subch != 0 || n < 1) return false;
    uint32_t last = (w >> 29) == 2 ? method : method + 4 * (n - 1);
    return (method == 0x50 && last == 0x50) || (method >= 0x64 && last <= 0x6C) ||
           (method >= 0x1D6C && last <= 0x1D74) || (method == 0x1A4 && last == 0x1A4);
}

// Bytes still to walk after a flip word at get.
uint32_t remaining_after_flip(uint32_t get, uint32_t put) {
    if (get <= put) return put - get;
    uint32_t ctx = rsx_gcm_system_context();
    if (ctx == 0 || !vm_range_ok(ctx, 16)) return 0;
    uint32_t b = 0, e = 0;
    if (!gcm_ea_to_io_checked(vm_peek32(ctx), &b) || !gcm_ea_to_io_checked(vm_peek32(ctx + 4), &e)) return 0;
    if (b < e && put >= b && b <= get && get <= e) return (e - get) + (put - b);
    return 0;
}

void unmapped_branch(const char *kind, const char *reason, uint32_t target, uint32_t w, uint32_t get, uint32_t put) {
    if (s_log.unmapped_jumps < 8) {
        s_log.unmapped_jumps++;
        std::fprintf(stderr,
                     "[cellGcmSys] FIFO %s to unmapped IO 0x%08X (word 0x%08X) -- not taken, drain stops here\n",
                     kind, target, w);
    }
    gcm_fifo_dump(get);
    g_gcm_walker.get.store(get, std::memory_order_relaxed);
    gcm_fifo_resync(reason, put);
}

}  // namespace

// ---- Shared with the recovery --------------------------------------------------------------------

uint32_t gcm_walker_translate(uint32_t io) {
    return cellGcmResolveIO(io);
}

void gcm_walker_publish_get(uint32_t value) {
    gcm_control_store(GCM_GET_OFFSET, value);
}

// ---- The walk ----------------------------------------------------------------------------------

namespace {

// The translation of the page the walk is in. Every command still reads its page's table entry
// (a mapping change takes effect at the next command), but the address comes from the remembered
// translation while the entry is unchanged, so the next word's load does not wait for the table's.
struct PageCache {
    uint32_t page = 0xFFFFFFFFu;
    uint16_t raw = 0;
    uint32_t base = 0;

    uint32_t translate(uint32_t io) {
        uint32_t p = io >> 20;
        uint16_t now = g_gcm_io_to_ea[p].load(std::memory_order_acquire);
        if (__builtin_expect(p == page && now == raw, 1)) return base | (io & 0xFFFFFu);
        uint32_t ea = cellGcmResolveIO(io);
        if (ea == 0) {
            page = 0xFFFFFFFFu;
            return 0;
        }
        page = p;
        raw = now;
        base = ea & ~0xFFFFFu;
        return ea;
    }
};

}  // namespace

void gcm_fifo_walk(uint32_t mode) {
    if (!rsx_gcm_walker_enabled()) return;
    GcmWalkerState &ws = g_gcm_walker;
    if (ws.state_initialised == 0) {
        rsx_state_init(rsx_state());
        ws.state_initialised = 1;
    }
    const RsxSwitches &sw = rsx_switches();
    uint32_t put = gcm_control_load(GCM_PUT_OFFSET);
    uint32_t get = ws.get.load(std::memory_order_relaxed);
    uint32_t start_get = get;
    uint32_t budget = GCM_WALK_BUDGET;
    const char *reason = "caught-up";
    ws.budget_exhausted = 0;
    if (sw.diag != 0) gcm_walk_diag_begin(get, put);
    PageCache page;
    // No diagnostic, accounting, live draw or engine feed wants to see single words this walk.
    bool plain = sw.diag == 0 && sw.bulk_off == 0 && !perf_enabled();

    while (get != put) {
        if (budget == 0) {
            ws.budget_exhausted = 1;
            break;
        }
        budget--;
        uint32_t ea = page.translate(get);
        if (ea == 0) {
            if (mode == GCM_WALK_PRESENT_SLOT) break;
            if ((get != s_log.no_io_last || s_log.no_io < 4) && s_log.no_io < 16) {
                s_log.no_io++;
                s_log.no_io_last = get;
                std::fprintf(stderr, "[cellGcmSys] FIFO get=0x%08X has no IO mapping -- resyncing to put=0x%08X\n",
                             get, put);
            }
            get = put;
            rsx_gcm_flip_drain_all();
            reason = "no-io-mapping";
            break;
        }
        uint32_t w = vm_peek32(ea);
        if (get < put) ws.next_after_last = get + 4;
        record_word(get, w);
        if ((sw.diag & RSX_DIAG_WORD_STATS) != 0) gcm_walk_diag_word(w, get, ea, put);

        if ((w >> 16) == 0xFEADu) {
            if (mode == GCM_WALK_PRESENT_SLOT) {
                reason = "present-slot";
                break;
            }
            get += 4;
            PerfSpan span{};
            if (perf_enabled()) perf_span_begin(&span);
            if ((w & 0xFFFFFF00u) == FIFO_FLIP) {
                rsx_gcm_flip_fifo_word(w & 7u);
                if ((sw.diag & RSX_DIAG_FLIPCOUNT) != 0) gcm_walk_diag_flipword();
            } else {
                rsx_gcm_flip_core(w & 0xFFu, 0);
            }
            if (perf_enabled()) perf_account_rsx_method(&span, PERF_METHOD_FIFO_B, 1);
            if (remaining_after_flip(get, put) < FLIP_MIN_REMAINING || sw.full_frames != 0) {
                reason = "flip";
                break;
            }
            continue;
        }
        if ((w >> 29) == 1 || (w & 3u) == 2) {
            bool jump = (w >> 29) == 1;
            uint32_t target = w & JUMP_MASK;
            if (gcm_walker_translate(target) == 0) {
                if (mode == GCM_WALK_PRESENT_SLOT) break;
                unmapped_branch(jump ? "JUMP" : "CALL", jump ? "unmapped-JUMP" : "unmapped-CALL", target, w, get, put);
                get = ws.get.load(std::memory_order_relaxed);
                break;
            }
            if (!jump) {
                ws.return_slot.store(get + 4, std::memory_order_relaxed);
                get = target;
                continue;
            }
            if ((sw.diag & RSX_DIAG_RECDBG) != 0) std::fprintf(stderr, "[JMP] %08X -> %08X (put=%08X)\n", get, target, put);
            if (target == get) {
                ws.get.store(get, std::memory_order_relaxed);
                gcm_walker_self_jump(put, mode);
                get = ws.get.load(std::memory_order_relaxed);
                ws.parked = 1;
                reason = "parked";
                break;
            }
            if (target < get) ws.back_jumps.fetch_add(1, std::memory_order_acq_rel);
            get = target;
            ws.get.store(get, std::memory_order_release);
            if (mode != GCM_WALK_DRAIN || sw.get_eq_put == 0) gcm_walker_publish_get(get);
            continue;
        }
        if (w == RETURN_WORD) {
            get = ws.return_slot.exchange(0, std::memory_order_relaxed);
            continue;
        }
        if (((w >> 29) & 5u) != 0) {
            if (mode == GCM_WALK_PRESENT_SLOT) break;
            if (s_log.unknown_words < 16) {
                s_log.unknown_words++;
                if (std::getenv("RTT_DUMP") != nullptr)
                    std::fprintf(stderr, "[FIFOUW] unknown word 0x%08X at getoff 0x%X\n", w, get);
            }
            gcm_fifo_dump(get);
            ws.get.store(get, std::memory_order_relaxed);
            gcm_fifo_resync("unknown-word", put);
            get = ws.get.load(std::memory_order_relaxed);
            break;
        }
        if (mode == GCM_WALK_PRESENT_SLOT && !present_slot_allowed(w)) {
            reason = "present-slot";
            break;
        }
        if (!execute(get, ea, w, put, mode, plain)) break;  // an acquire holds the walk at this header
        get += 4 * ((w >> 18) & 0x7FFu) + 4;
    }

    ws.get.store(get, std::memory_order_release);
    ws.stop_reason = reason;
    if (mode == GCM_WALK_DRAIN) {
        gcm_walker_end_detectors(&put, reason);
        get = ws.get.load(std::memory_order_relaxed);
    } else {
        gcm_walker_reset_stuck();
    }
    ws.drained.store(gcm_walker_translate(get), std::memory_order_release);
    PerfSpan span{};
    if (perf_enabled()) perf_span_begin(&span);
    gcm_walker_publish_get(mode == GCM_WALK_DRAIN && sw.get_eq_put != 0 ? put : get);
    gcm_fence_publish();
    if (perf_enabled()) perf_account_rsx_method(&span, PERF_METHOD_FIFO_A, 1);
    if (sw.diag != 0) gcm_walk_diag_end(reason, start_get, get, put);
}

// ---- Entry points ------------------------------------------------------------------------------

namespace {

void locked_walk(uint32_t mode) {
    bool perf = perf_enabled();
    uint64_t phase = perf ? perf_phase_begin(PERF_KIND_FIFO) : 0;
    uint64_t start = ftrace_active() ? gcm_qpc_time_ns() : 0;
    {
        std::lock_guard<std::mutex> hold(s_fifo_lock);
        t_walking++;
        gcm_fifo_walk(mode);
        t_walking--;
        g_gcm_walker.walks.fetch_add(1, std::memory_order_acq_rel);
    }
    if (start != 0) ftrace_span(start, gcm_qpc_time_ns(), g_gcm_walker.stalled, 7);
    if (phase != 0) perf_phase_end(PERF_KIND_FIFO, phase);
}

}  // namespace

void cellGcm_rsx_process_fifo() {
    locked_walk(GCM_WALK_DRAIN);
}

void cellGcm_rsx_process_fifo_to_flip() {
    locked_walk(GCM_WALK_PRESENT_SLOT);
}

bool gcm_on_walker_thread() {
    return t_walking != 0;
}

uint32_t gcm_walker_get() {
    return g_gcm_walker.get.load(std::memory_order_acquire);
}

void gcm_walker_set_get(uint32_t get) {
    g_gcm_walker.get.store(get, std::memory_order_release);
    g_gcm_walker.return_slot.store(0, std::memory_order_relaxed);
}

uint32_t gcm_walker_back_jumps() {
    return g_gcm_walker.back_jumps.load(std::memory_order_acquire);
}

uint32_t gcm_walker_walks() {
    return g_gcm_walker.walks.load(std::memory_order_acquire);
}

uint32_t gcm_walker_drained() {
    return g_gcm_walker.drained.load(std::memory_order_acquire);
}

GcmWalkerView gcm_walker_view() {
    const GcmWalkerState &ws = g_gcm_walker;
    return GcmWalkerView{ws.get.load(),       ws.return_slot.load(), ws.next_after_last,
                         ws.back_jumps.load(), ws.stalled,            ws.parked,
                         ws.budget_exhausted,  ws.stop_reason != nullptr ? ws.stop_reason : "caught-up",
                         ws.bulk_constant_runs, ws.bulk_inline_runs};
}

uint64_t gcm_report_timestamp() {
    uint64_t now = gcm_host_time_ns();
    s_last_report_ts = now > s_last_report_ts ? now : s_last_report_ts + 1;
    return s_last_report_ts;
}

void gcm_walker_reset_for_test() {
    std::lock_guard<std::mutex> hold(s_fifo_lock);
    GcmWalkerState &ws = g_gcm_walker;
    ws.get.store(0);
    ws.return_slot.store(0);
    ws.next_after_last = 0;
    ws.back_jumps.store(0);
    ws.walks.store(0);
    ws.drained.store(0);
    ws.semaphore_offset = 0;
    ws.stalled = 0;
    ws.parked = 0;
    ws.budget_exhausted = 0;
    ws.stop_reason = nullptr;
    ws.acquire_active = 0;
    ws.stall_start_ns = 0;
    ws.state_initialised = 0;
    ws.bulk_constant_runs = 0;
    ws.bulk_inline_runs = 0;
    ws.last_words_pos = 0;
    ws.control_pos = 0;
    for (GcmWordRecord &r : ws.last_words) r = GcmWordRecord{};
    for (GcmWordRecord &r : ws.control_words) r = GcmWordRecord{};
    s_log = WalkerLog{};
    gcm_resync_reset_for_test();
    rsx_switches_reset();
}
