// The switches are read under a lock once, then published with a release store of the ready flag,
// so a reader on any thread sees a complete record after one acquire load.
#include "gpu/rsx/rsx_switches.h"

#include "gpu/rsx/rsx_engine.h"
#include "runtime/env_switch.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// Turns environment variables into one shared record of switches. The first read fills the record
// under the mutex, and later reads return the same record untouched. A reset only drops the ready
// flag, so the next read parses the environment again into the same storage. References handed out
// earlier then see the new values, so a reset belongs where no other thread is using the record.
std::mutex s_lock;

// Only existence counts: a variable set to 0 or to nothing is still present.
bool present(const char *name) {
    return std::getenv(name) != nullptr;
}

// Set and not starting with the digit 0.
bool on_unless_zero(const char *name) {
    // Only the first character is tested, so "0x1" is off while an empty value is on.
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '0';
}

// The result points into the environment's own storage, so it holds only while that variable is
// left unchanged.
const char *path_or_null(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

uint32_t number(const char *name, uint32_t def, int base = 0) {
    return static_cast<uint32_t>(env_number(name, def, base));
}

// The variables whose per-store visibility the bulk copies would hide.
constexpr const char *BULK_OFF_VARS[] = {
    "GCM_VAL_WATCH", "GCM_SUBCH_GATE", "GCM_METHOD_HIST", "GCM2D_TRACE", "RSX_TRACE",
    "RSX_LIVE_FEED_DBG", "PPU_RWATCH", "PPU_WWATCH", "PPU_FORCE_READ_ADDR", "PPU_RVAL",
    "PPU_WVAL", "TQMX_RWATCH", "PPU_HOTMAP", "PPU_HOTREAD", "PPU_SPINBT",
};

struct DiagVar {
    const char *name;
    uint64_t bit;
};
constexpr DiagVar DIAG_VARS[] = {
    {"GCM_RATE", RSX_DIAG_RATE},
    {"GCM_CTXDBG", RSX_DIAG_CTX},
    {"GCM_DRAINDBG", RSX_DIAG_DRAIN},
    {"GCM_SCANREF", RSX_DIAG_SCANREF},
    {"GCM_FIFO_SNAP", RSX_DIAG_SNAP},
    {"GCM_WORD_STATS", RSX_DIAG_WORD_STATS},
    {"GCM_FLIPCOUNT", RSX_DIAG_FLIPCOUNT},
    {"GCM_RECDBG", RSX_DIAG_RECDBG},
    {"TCONST_FIFO", RSX_DIAG_TCONST_FIFO},
    {"GCM_SUBCH7", RSX_DIAG_SUBCH7},
    {"GCM_OBJDBG", RSX_DIAG_OBJ},
    {"GCM_VAL_WATCH", RSX_DIAG_VAL_WATCH},
    {"GCM_SUBCH_GATE", RSX_DIAG_SUBCH_GATE},
    {"GCM_METHOD_HIST", RSX_DIAG_METHOD_HIST},
    {"RSX_LIVE_FEED_DBG", RSX_DIAG_LIVE_FEED},
    {"GCM_CIRCLE_DUMP", RSX_DIAG_CIRCLE_DUMP},
    {"GCM2D_TRACE", RSX_DIAG_2D_TRACE},
    {"GCM2D_DST", RSX_DIAG_2D_DST},
    {"PERF_BLIT", RSX_DIAG_PERF_BLIT},
    {"NV3089_GATE", RSX_DIAG_BLIT_GATE},
    {"NV3089_FULL", RSX_DIAG_BLIT_FULL},
    {"NV3089_DBG", RSX_DIAG_BLIT},
    {"RSX_TRACE", RSX_DIAG_TRACE},
    {"MTDBG", RSX_DIAG_MT},
    {"SURFDBG", RSX_DIAG_SURF},
    {"VPSEL", RSX_DIAG_VPSEL},
    {"VDATA_DBG", RSX_DIAG_VDATA},
    {"LOAD_DBG", RSX_DIAG_LOAD},
    {"TCONST_DBG", RSX_DIAG_TCONST},
    {"SEQ_DBG", RSX_DIAG_SEQ},
    {"MVPDBG", RSX_DIAG_MVP},
    {"VTX_TYPEDBG", RSX_DIAG_VTX_TYPE},
    {"RTT_DUMP", RSX_DIAG_RTT_DUMP},
};

// Starts from a fresh record because the diag bits below are only ORed in; without this, bits from
// before a reset would survive.
void read_switches(RsxSwitches *s) {
    *s = RsxSwitches{};
    s->sema_acquire = number("GCM_SEMA_ACQUIRE", 0);
    s->sema_acquire_ms = number("GCM_SEMA_ACQUIRE_MS", 0);
    s->full_frames = on_unless_zero("GCM_FULL_FRAMES") ? 1 : 0;
    s->subch1_2d = number("GCM_SUBCH1_2D", 0) != 0 ? 1 : 0;
    s->get_eq_put = present("GCM_GET_EQ_PUT") ? 1 : 0;
    s->circle_passes = number("GCM_FIFO_CIRCLE_PASSES", 4);

    // Both calls run while s_lock is held, and the mutex is not recursive, so neither may lead
    // back into rsx_switches_read.
    bool bulk_off = rsx_live_draw_enabled() != 0 || rsx_engine_dispatch_mode() != 0;
    for (const char *name : BULK_OFF_VARS) bulk_off = bulk_off || present(name);
    s->bulk_off = bulk_off ? 1 : 0;

    s->nv309e_blit = number("NV309E_BLIT", 1);
    s->rowcopy = number("NV3089_ROWCOPY", 1);
    s->scaled_rows = number("NV3089_SCALED_ROWS", 1) != 0 ? 1 : 0;
    s->scaled_rows_gate = path_or_null("NV3089_SCALED_ROWS_GATE");
    s->ppu_resv_store = present("PPU_RESV_STORE") ? 1 : 0;
    s->write_watch = (present("PPU_WWATCH") || present("PPU_WVAL")) ? 1 : 0;

    // The bit follows presence and the number is read separately: GCM_WORD_STATS=0 raises its bit
    // yet leaves word_stats_s at 0.
    for (const DiagVar &v : DIAG_VARS) {
        if (present(v.name)) s->diag |= v.bit;
    }
    s->drain_every = number("GCM_DRAINDBG_EVERY", 60);
    // The signed view sends 0 and anything from 0x80000000 up back to 60, so the interval is at
    // least 1.
    if (static_cast<int32_t>(s->drain_every) < 1) s->drain_every = 60;
    s->snap_walks = number("GCM_FIFO_SNAP", 0);
    s->word_stats_s = number("GCM_WORD_STATS", 0);
    s->val_watch = number("GCM_VAL_WATCH", 0, 16);
    s->subch_gate = path_or_null("GCM_SUBCH_GATE");
    s->method_hist_s = number("GCM_METHOD_HIST", 0);
    s->gcm2d_dbg = number("GCM2D_DBG", 8);
    s->blit_gate = path_or_null("NV3089_GATE");
    s->blit_dbg = number("NV3089_DBG", 0);
    uint32_t trace = number("RSX_TRACE", 0);
    // RSX_TRACE=2 gives 2, while 1, 0 or unset gives 250; whether tracing was asked for shows in
    // the diag bit, not here.
    s->trace_n = trace >= 2 ? trace : 250;
}

}  // namespace

RsxSwitches g_rsx_switches;
std::atomic<bool> g_rsx_switches_ready{false};

const RsxSwitches &rsx_switches_read() {
    // Threads that arrive together queue here, and the later ones find the flag set and skip the
    // parsing. The relaxed load is enough because the mutex already orders it after the first
    // thread's writes.
    std::lock_guard<std::mutex> hold(s_lock);
    if (!g_rsx_switches_ready.load(std::memory_order_relaxed)) {
        read_switches(&g_rsx_switches);
        g_rsx_switches_ready.store(true, std::memory_order_release);
    }
    return g_rsx_switches;
}

void rsx_switches_reset() {
    std::lock_guard<std::mutex> hold(s_lock);
    g_rsx_switches_ready.store(false, std::memory_order_release);
}
