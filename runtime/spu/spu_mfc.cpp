// The MFC of every SPU context: its registers, the commands written to MFC_Cmd (each completes before
// spu_wrch returns; there is no queue), the 32 tag groups' completion, DMA lists with
// stall-and-notify, and the rules for malformed, out-of-range and repeated transfers.
//
// Guest memory rules of a transfer: the range is tested against 4 GiB on EAL + size (EAH is carried
// but ignored; SDCRZ alone rejects it) and against the blocks that hold a page the host may not touch,
// so a bad target fails by rule and never faults. A PUT copies directly, gives the written lines new
// page generations, breaks the other SPUs' and PPU threads' reservations on reserved lines, makes one
// write-watch test and tells the GPU front end's observer.
#include "runtime/spu/spu_mfc.h"

#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <shared_mutex>

// Carries out the DMA of an SPU context at the moment its channel write arrives. A write to
// channel 21 enters spu_mfc_cmd, which clears the tag's completion bit, runs one transfer or a
// list of them, and sets the bit again unless the list parked or a 0x89 command failed. A parked
// list keeps its position in the context until a write to channel 26 resumes it, and a write to
// channel 23 turns the completion bits into the tag status. Engines live in one global list and
// are cached in their context; the repeat guard belongs to the host thread, and the switches are
// read once per process.
std::atomic<uint32_t> spu_cri_decode_marker{0};

namespace {

// First address past guest memory, in 64 bits so that sums of address and size do not wrap:
// 0xFFFFFFF0 + 0x10 equals it and is still allowed.
constexpr uint64_t GUEST_TOP = 0x100000000ull;
constexpr uint32_t DMA_MAX = 16384;

// Held shared by the sampler while it walks the list, and exclusively by whoever searches, adds or
// removes engines.
std::shared_mutex g_engine_lock;
SpuMfcEngine *g_engines = nullptr;  // newest first, under g_engine_lock
std::atomic<uint32_t> g_engines_made{0};

// One record of the environment settings. Those held as a plain flag are on as soon as the
// variable exists, whatever its value; the `_set` members keep an unset watch apart from a watch
// on address 0.
struct MfcSwitches {
    bool lax;
    uint32_t repeat_limit;
    uint64_t repeat_secs;
    bool dsp_image;
    bool skip_null;
    bool cri_chain;
    // Diagnostics.
    bool cmdhist;
    bool watchea_set;
    uint32_t watchea;
    bool watchlsa_set;
    uint32_t watchlsa;
    bool putea;
    int64_t dmatrace;  // -2 off, -1 all, else an image
    bool dmatrace_all;
    bool tagprobe;
    bool dma_watch_set;
    uint32_t dma_watch;
    bool dma_range_set;
    uint32_t dma_range_lo, dma_range_hi;
    bool dmachk;
    bool gethist;
    uint32_t mfc_trace;
    bool dump_get_set;
    uint32_t dump_get;
    bool skip_dump;
    bool rowcov_set;
    uint32_t rowcov;
    bool stackea;
    bool ovl_diag;
    bool any_cmd_diag;
};

// Read on every channel access and command: the test of the cached record stays inline.
[[gnu::always_inline]] inline const MfcSwitches &sw() {
    // The language runs this initialiser once, even when several threads arrive together. Changes
    // to the environment after the first use have no effect.
    static const MfcSwitches s = [] {
        MfcSwitches c{};
        c.lax = std::getenv("SPU_DMA_LAX") != nullptr;
        c.repeat_limit = static_cast<uint32_t>(env_number("SPU_DMA_REPEAT_LIMIT", 256));
        c.repeat_secs = env_number("SPU_DMA_REPEAT_SECS", 30);
        c.dsp_image = std::getenv("SPU_DSP_IMAGE_EA") != nullptr;
        c.skip_null = std::getenv("ZEP_SKIP_NULL_DMA") != nullptr;
        c.cri_chain = std::getenv("TQMX_CRI_CHAIN") != nullptr;
        c.cmdhist = std::getenv("SPU_CMDHIST") != nullptr;
        if (const char *v = std::getenv("SPU_WATCHEA")) {
            c.watchea_set = true;
            c.watchea = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
            (void)std::getenv("SPU_WATCHEA_EVERY");
        }
        if (const char *v = std::getenv("SPU_WATCHLSA")) {
            c.watchlsa_set = true;
            c.watchlsa = static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) & SPU_LS_MASK;
        }
        c.putea = std::getenv("SPU_PUTEA") != nullptr;
        c.dmatrace = -2;
        const char *t = std::getenv("SPU_DMATRACE");
        c.dmatrace_all = std::getenv("SPU_DMATRACE_ALL") != nullptr;
        // The second variable also supplies the text when the first is unset: SPU_DMATRACE_ALL=1
        // traces image 1, and command_diagnostics adds images 22 and 23.
        if (t == nullptr && c.dmatrace_all) t = std::getenv("SPU_DMATRACE_ALL");
        if (t != nullptr && *t != '\0') {
            const bool all = std::strcmp(t, "all") == 0 || std::strcmp(t, "ALL") == 0;
            c.dmatrace = all ? -1 : std::strtol(t, nullptr, 0);
            std::fprintf(stderr, "[DMA] SPU_DMATRACE armed for %s\n", t);
        }
        c.tagprobe = std::getenv("SPU_TAGPROBE") != nullptr;
        if (const char *v = std::getenv("SPU_DMA_WATCH")) {
            c.dma_watch_set = true;
            c.dma_watch = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        }
        if (const char *v = std::getenv("SPU_DMA_RANGE")) {
            char *end = nullptr;
            c.dma_range_lo = static_cast<uint32_t>(std::strtoul(v, &end, 16));
            // The form is two hexadecimal addresses joined by a minus sign, the upper one
            // exclusive. An empty or reversed range leaves the watch off.
            if (end != nullptr && *end == '-') {
                c.dma_range_hi = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 16));
                c.dma_range_set = c.dma_range_hi > c.dma_range_lo;
            }
        }
        c.dmachk = std::getenv("SPU_DMACHK") != nullptr;
        c.gethist = std::getenv("SPU_GETHIST") != nullptr;
        c.mfc_trace = static_cast<uint32_t>(env_number("SPU_MFC_TRACE", 0));
        if (const char *v = std::getenv("SPU_DUMP_GET")) {
            c.dump_get_set = true;
            c.dump_get = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        }
        c.skip_dump = std::getenv("SPU_DMA_SKIP_DUMP") != nullptr;
        if (const char *v = std::getenv("SPU_ROWCOV")) {
            c.rowcov_set = true;
            c.rowcov = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        }
        c.stackea = std::getenv("SPU_STACKEA_WATCH") != nullptr;
        c.ovl_diag = std::getenv("SPU_OVL_DIAG") != nullptr;
        // Lets spu_mfc_cmd skip all command diagnostics with one test. A new switch used in
        // command_diagnostics has to be added here too, or it does nothing by itself.
        c.any_cmd_diag = c.cmdhist || c.watchea_set || c.watchlsa_set || c.putea || c.dmatrace != -2 ||
                         c.dma_watch_set || c.dma_range_set || c.mfc_trace != 0;
        return c;
    }();
    return s;
}

// Per host thread: the repeat guard and the job manager's command-list fetches.
struct MfcThreadState {
    uint32_t last_eal;
    uint32_t last_lsa;
    uint32_t repeats;
    // 0 until the thread has issued a command. Without it a first transfer with both addresses 0
    // would count as a repeat of the zeroed record.
    uint32_t seen;
    // Time in milliseconds at which the repeats reached the limit; the guard measures its grace
    // period from here.
    uint64_t limit_tick;
    uint64_t fetches;
    uint64_t commands;
    uint32_t putea_reports;
};
__thread MfcThreadState t_mfc;

std::atomic<uint32_t> g_malformed_reports{0};
std::atomic<uint32_t> g_skip_reports{0};
std::atomic<uint32_t> g_list_issue_reports{0};
std::atomic<uint32_t> g_list_stall_reports{0};
std::atomic<uint32_t> g_list_resume_reports{0};
std::atomic<uint32_t> g_list_resume_elem_reports{0};
std::atomic<uint32_t> g_stall_ack_reports{0};
std::atomic<uint32_t> g_pm_trace_reports{0};
std::atomic<uint32_t> g_pm_trace_more{0};
std::atomic<uint32_t> g_dsp_reports{0};
std::atomic<uint32_t> g_null_reports{0};
std::atomic<uint32_t> g_fetch_reports{0};
std::atomic<uint32_t> g_watchlsa_hits{0};
std::atomic<uint32_t> g_dmatrace_reports{0};
std::atomic<uint32_t> g_tagprobe_reports{0};
std::atomic<uint32_t> g_dma_watch_reports{0};
std::atomic<uint32_t> g_dma_range_reports{0};
std::atomic<uint32_t> g_dmachk_reports{0};
std::atomic<uint32_t> g_poison_reports{0};
std::atomic<uint32_t> g_sync_put_reports{0};
std::atomic<uint32_t> g_dump_get_done{0};
std::atomic<uint32_t> g_gethist_blocks{0};
std::atomic<uint64_t> g_range_put_bytes{0};
std::atomic<uint64_t> g_range_get_bytes{0};
std::atomic<uint64_t> g_range_mark_ms{0};
// Indexed by the low three bits of the image and the low byte of the command, so images 0 and 8
// share a row.
std::atomic<uint64_t> g_cmdhist[8][256];
std::atomic<uint64_t> g_cmdhist_count{0};
std::atomic<uint32_t> g_ring_put_reports{0};
std::atomic<uint32_t> g_stackea_reports{0};
std::atomic<uint32_t> g_ovl_load_reports{0};
std::atomic<uint32_t> g_ovl_desc_reports{0};
std::atomic<uint32_t> g_ovl_null_reports{0};
std::atomic<uint64_t> g_rowcov_blocks[32];
std::atomic<uint64_t> g_rowcov_puts{0};

uint64_t now_ms() {
    return platform_monotonic_ns() / 1000000;
}

// Bit 0x40 decides first, so a command with both 0x40 and 0x20 is a GET. Commands with neither bit
// are neither GET nor PUT and move no data.
bool is_get(uint32_t cmd) {
    return (cmd & 0x40) != 0;
}
bool is_put(uint32_t cmd) {
    return (cmd & 0x40) == 0 && (cmd & 0x20) != 0;
}

void pc_sampler(void *arg) {
    const uint64_t secs = reinterpret_cast<uintptr_t>(arg);
    for (;;) {
        platform_sleep_ms(static_cast<uint32_t>(secs * 1000));
        // Keeps engines from being unlinked and deleted during the walk. It is taken after the
        // sleep, so engines can come and go between samples. A context has to have its engine
        // released before its memory goes away, as the loop reads registers through e->ctx.
        std::shared_lock<std::shared_mutex> hold(g_engine_lock);
        uint32_t slot = 0;
        for (SpuMfcEngine *e = g_engines; e != nullptr; e = e->next, ++slot) {
            const SpuContext *c = e->ctx;
            std::fprintf(stderr,
                         "[pcsample] slot=%u img=%d tid=0x%X pc=0x%05X lr=0x%05X r3=%08X r81=%08X r84=%08X r13=%08X "
                         "r14=%08X\n",
                         slot, c->image, c->thread_id, c->pc & SPU_LS_MASK, c->regs[0]._u32[0] & SPU_LS_MASK,
                         c->regs[3]._u32[0], c->regs[81]._u32[0], c->regs[84]._u32[0], c->regs[13]._u32[0],
                         c->regs[14]._u32[0]);
        }
    }
}

void maybe_start_pc_sampler() {
    const char *v = std::getenv("SPU_PCSAMPLE");
    const long secs = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    if (secs <= 0) return;
    // Static because the thread never ends and its record has to outlive this call. The interval
    // travels inside the pointer argument, so there is nothing to allocate or free.
    static PlatformThread sampler{};
    platform_thread_start(&sampler, "spu_pcsample", 0, pc_sampler,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(secs)));
}

// ---- diagnostics of a command ---------------------------------------------------------------------

void command_diagnostics(SpuContext *ctx, uint32_t cmd, uint32_t lsa, uint32_t eal, uint32_t size, uint32_t tag) {
    // Works on the raw registers before any check, so rejected commands show up as well. For a
    // list command eal is the local-store address of the list; its elements are seen only by
    // transfer_diagnostics.
    const MfcSwitches &s = sw();
    if (s.cmdhist) {
        g_cmdhist[ctx->image & 7][cmd & 0xFF].fetch_add(1, std::memory_order_relaxed);
        const uint64_t n = g_cmdhist_count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 300 == 0) {
            std::fprintf(stderr, "[cmdhist] %llu commands\n", static_cast<unsigned long long>(n));
            for (int img = 0; img < 8; ++img)
                for (int c = 0; c < 256; ++c) {
                    const uint64_t v = g_cmdhist[img][c].load(std::memory_order_relaxed);
                    if (v != 0)
                        std::fprintf(stderr, "[cmdhist]   img%d cmd=0x%02X: %llu\n", img, c,
                                     static_cast<unsigned long long>(v));
                }
        }
    }
    // The end is computed in 64 bits so that a transfer near the top of guest memory does not
    // wrap. The watched word is read only if its page is accessible, as the command has not been
    // checked yet.
    if (s.watchea_set && eal <= s.watchea && static_cast<uint64_t>(s.watchea) < static_cast<uint64_t>(eal) + size) {
        const uint32_t word = vm_range_accessible(s.watchea & ~3u, 4) ? vm_peek32(s.watchea & ~3u) : 0;
        std::fprintf(stderr, "[watchea] img=%d pc=0x%05X cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X word=0x%08X\n",
                     ctx->image, ctx->pc & SPU_LS_MASK, cmd, lsa, eal, size, word);
    }
    if (s.watchlsa_set && (lsa & SPU_LS_MASK) <= s.watchlsa && s.watchlsa < (lsa & SPU_LS_MASK) + size) {
        const uint32_t n = g_watchlsa_hits.fetch_add(1, std::memory_order_relaxed);
        // Prints the first 12 hits and then one in 256, so a busy address stays visible without
        // flooding the log.
        if (n < 12 || n % 256 == 0)
            std::fprintf(stderr, "[watchlsa] img=%d pc=0x%05X cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X (#%u)\n",
                         ctx->image, ctx->pc & SPU_LS_MASK, cmd, lsa, eal, size, n + 1);
    }
    if (s.putea && cmd >= 0x20 && cmd <= 0x2F && t_mfc.putea_reports < 6) {
        ++t_mfc.putea_reports;
        std::fprintf(stderr, "[putea] spu=0x%X img=%d cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X\n", ctx->thread_id,
                     ctx->image, cmd, lsa, eal, size);
    }
    const bool traced = s.dmatrace == -1 || (s.dmatrace >= 0 && s.dmatrace == ctx->image) ||
                        (s.dmatrace_all && (ctx->image == 22 || ctx->image == 23));
    if (traced && spu_report_once(&g_dmatrace_reports, 160))
        std::fprintf(stderr, "[DMA] img%d pc=0x%05X cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X tag=%u\n", ctx->image,
                     ctx->pc & SPU_LS_MASK, cmd, lsa, eal, size, tag);
    if (s.mfc_trace != 0) {
        const uint64_t n = ++t_mfc.commands;
        if (n % 65536 == 0 || (s.mfc_trace >= 2 && n <= 192))
            std::fprintf(stderr, "[mfc-trace] tid=0x%X #%llu img=%d pc=0x%05X cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X\n",
                         ctx->thread_id, static_cast<unsigned long long>(n), ctx->image, ctx->pc & SPU_LS_MASK, cmd,
                         lsa, eal, size);
    }
}

void transfer_diagnostics(SpuContext *ctx, bool put, uint32_t lsa, uint32_t ea, uint32_t size) {
    // Called once per transfer that passed the checks, which for a list means once per element,
    // and before the bytes are copied.
    const MfcSwitches &s = sw();
    if (s.dma_watch_set && ea <= s.dma_watch && static_cast<uint64_t>(s.dma_watch) < static_cast<uint64_t>(ea) + size &&
        spu_report_once(&g_dma_watch_reports, 64))
        std::fprintf(stderr, "[dma-watch] %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=0x%X\n", put ? "PUT" : "GET",
                     ctx->image, ctx->pc & SPU_LS_MASK, lsa, ea, size);
    if (s.dma_range_set && ea < s.dma_range_hi && static_cast<uint64_t>(ea) + size > s.dma_range_lo) {
        // Only the line is capped at 64; the byte counters below go on, so the rates stay right
        // after the reports stop.
        if (spu_report_once(&g_dma_range_reports, 64))
            std::fprintf(stderr, "[dma-range] %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=0x%X\n",
                         put ? "PUT" : "GET", ctx->image, ctx->pc & SPU_LS_MASK, lsa, ea, size);
        (put ? g_range_put_bytes : g_range_get_bytes).fetch_add(size, std::memory_order_relaxed);
        const uint64_t now = now_ms();
        uint64_t mark = g_range_mark_ms.load(std::memory_order_relaxed);
        // The first transfer only sets the mark. After 5 seconds one thread wins the exchange and
        // prints; `mark` still holds the old time then, which gives the length of the interval.
        if (mark == 0) g_range_mark_ms.compare_exchange_strong(mark, now);
        else if (now - mark >= 5000 && g_range_mark_ms.compare_exchange_strong(mark, now)) {
            const double secs = static_cast<double>(now - mark) / 1000.0;
            std::fprintf(stderr, "[dma-range] put %.1f KiB/s get %.1f KiB/s\n",
                         static_cast<double>(g_range_put_bytes.exchange(0)) / 1024.0 / secs,
                         static_cast<double>(g_range_get_bytes.exchange(0)) / 1024.0 / secs);
        }
    }
    if (put && s.mfc_trace != 0 &&
        ((ea >= 0x01000000u && ea <= 0x017FFFFFu) || (ea < 0x927D00u + 768 && static_cast<uint64_t>(ea) + size > 0x927D00u)) &&
        spu_report_once(&g_ring_put_reports, 48))
        std::fprintf(stderr, "[ring-PUT] img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=0x%X\n", ctx->image,
                     ctx->pc & SPU_LS_MASK, lsa, ea, size);
    if (s.stackea && ((ea >> 24) == 0xD0 || (ea >> 16) == 0x470A) && spu_report_once(&g_stackea_reports, 60))
        std::fprintf(stderr, "[stackea] %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=0x%X\n", put ? "PUT" : "GET",
                     ctx->image, ctx->pc & SPU_LS_MASK, lsa, ea, size);
    if (put && s.rowcov_set && ea < s.rowcov + 2048 && static_cast<uint64_t>(ea) + size > s.rowcov) {
        // Marks each 64-byte block touched in a row of 2048 bytes. A PUT of 64 bytes at offset 96
        // has from 96 and to 160, so blocks 1 and 2 are counted.
        const uint32_t from = ea > s.rowcov ? ea - s.rowcov : 0;
        const uint64_t to = static_cast<uint64_t>(ea) + size - s.rowcov;
        for (uint32_t b = from / 64; b < 32 && 64ull * b < to; ++b) g_rowcov_blocks[b].fetch_add(1, std::memory_order_relaxed);
        if ((g_rowcov_puts.fetch_add(1, std::memory_order_relaxed) + 1) % 4096 == 0) {
            std::fprintf(stderr, "[rowcov] row 0x%08X writes per 64-byte block:", s.rowcov);
            for (uint32_t b = 0; b < 32; ++b)
                std::fprintf(stderr, " %llu", static_cast<unsigned long long>(g_rowcov_blocks[b].load(std::memory_order_relaxed)));
            std::fprintf(stderr, "\n");
        }
    }
    // Tested before the scan below, so that after 12 reports a PUT no longer pays for reading its
    // whole source.
    if (put && g_poison_reports.load(std::memory_order_relaxed) < 12) {
        bool poison = ea < 0x40005000u && static_cast<uint64_t>(ea) + size > 0x40003000u;
        if (!poison) {
            // Aligned source words, as one vectorisable pass.
            const uint32_t marker = __builtin_bswap32(0x08C708C7u);
            const uint8_t *p = ctx->ls + lsa;
            uint32_t hit = 0;
            // Starts at the first word-aligned local-store address: an lsa ending in 1 gives k =
            // 3. The marker is byte-swapped once, so the words can be compared as loaded.
            for (uint32_t k = (4 - (lsa & 3)) & 3; k + 4 <= size; k += 4) {
                uint32_t w;
                std::memcpy(&w, p + k, 4);
                hit |= w == marker;
            }
            poison = hit != 0;
        }
        if (poison && spu_report_once(&g_poison_reports, 12))
            std::fprintf(stderr, "[POISON-DMA] img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=0x%X\n", ctx->image,
                         ctx->pc & SPU_LS_MASK, lsa, ea, size);
    }
}

// ---- guest-memory rules ---------------------------------------------------------------------------

// The range a transfer touches may be read and written in place.
bool range_usable(uint32_t ea, uint32_t size) {
    return vm_base != nullptr && vm_range_accessible(ea, size);
}

void report_skip(SpuContext *ctx, bool put, uint32_t lsa, uint32_t ea, uint32_t size) {
    if (!spu_report_once(&g_skip_reports, 32)) return;
    // Only adds a word to the message. The size is tested for 0 before the remainder is taken,
    // which would otherwise divide by zero.
    const bool misaligned = size < 9 && size != 0 && ea % size != 0;
    std::fprintf(stderr,
                 "[spu-dma] SKIP %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u%s (EA not committed -- bad/garbage DMA "
                 "target)\n",
                 put ? "PUT" : "GET", ctx->image, ctx->pc & SPU_LS_MASK, lsa, ea, size, misaligned ? " MISALIGNED" : "");
    if (sw().skip_dump && g_skip_reports.load(std::memory_order_relaxed) <= 2) {
        std::fprintf(stderr, "[spu-dma] LS[0x%05X]:", lsa & SPU_LS_QUAD_MASK);
        for (uint32_t k = 0; k < 128; ++k) {
            const uint8_t b = ctx->ls[((lsa & SPU_LS_QUAD_MASK) + k) & SPU_LS_MASK];
            std::fputc(b >= 0x20 && b < 0x7F ? b : '.', stderr);
        }
        std::fprintf(stderr, "\n");
    }
}

// The lines [first, last] of a write: breaks the other holders of every reserved one (lock held).
void break_others(SpuContext *ctx, uint32_t first, uint32_t last) {
    // The counter has 64 bits because the last line may be 0xFFFFFF80: adding 128 in 32 bits would
    // wrap to 0 and the loop would never end.
    for (uint64_t line = first; line <= last; line += 128)
        if (spu_resv_is_reserved(static_cast<uint32_t>(line))) spu_resv_break_others(static_cast<uint32_t>(line), ctx);
}

int dma_put(SpuContext *ctx, uint32_t lsa, uint32_t ea, uint32_t size) {
    spu_lockguard_check(ctx, ea, ctx->ls + lsa, size, "PUT");
    // Widens the range to whole 128-byte lines, the unit of reservations. For ea 0x1070 and size
    // 0x20, first is 0x1000, last is 0x1080 and the span below is 0x100. The size must not be 0,
    // which spu_mfc_dma has already ruled out.
    const uint32_t first = ea & ~127u;
    const uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(ea) + size - 1) & ~127ull);
    bool marked = false;
    for (uint64_t line = first; line <= last && !marked; line += 128)
        marked = spu_resv_is_reserved(static_cast<uint32_t>(line));
    const uint32_t span = last - first + 128;
    // With no reserved line in the range the copy runs without the reservation lock. That is why
    // the lines have to be tested a second time after the copy.
    if (!marked) {
        std::memcpy(vm_base + ea, ctx->ls + lsa, size);
        vm_note_host_write(first, span);
        // A line reserved between the test and the copy: its holders lose it now.
        bool now_marked = false;
        for (uint64_t line = first; line <= last && !now_marked; line += 128)
            now_marked = spu_resv_is_reserved(static_cast<uint32_t>(line));
        if (now_marked) {
            spu_resv_lock();
            break_others(ctx, first, last);
            spu_resv_unlock();
        }
    } else {
        // Copy, new generations and broken reservations form one step for anyone who takes this
        // lock. The breaking comes last, so a holder loses its line only when the new bytes are in
        // place.
        spu_resv_lock();
        std::memcpy(vm_base + ea, ctx->ls + lsa, size);
        vm_note_host_write(first, span);
        break_others(ctx, first, last);
        spu_resv_unlock();
    }
    vm_spu_write_watch(ea, size, ctx->image, ctx->pc & SPU_LS_MASK);
    const uint32_t sync = spu_sync_object_line();
    // Also reports PUTs that end less than 128 bytes below the line, and those that start within
    // 256 bytes from its beginning.
    if (sync != 0 && ea < sync + 256 && static_cast<uint64_t>(ea) + size + 128 > sync &&
        spu_report_once(&g_sync_put_reports, 64))
        std::fprintf(stderr, "[sync-PUT] img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=0x%X\n", ctx->image,
                     ctx->pc & SPU_LS_MASK, lsa, ea, size);
    // Loaded once, so the pointer tested is the pointer called. It runs after the copy and outside
    // the lock, so the observer finds the new bytes in guest memory.
    if (SpuPutHook hook = spu_put_hook.load(std::memory_order_acquire)) hook(ea, size);
    return 0;
}

int dma_get(SpuContext *ctx, uint32_t lsa, uint32_t ea, uint32_t size) {
    std::memcpy(ctx->ls + lsa, vm_base + ea, size);
    // Gets the bytes from local store, so it has to follow the copy.
    spu_overlay_stream(ctx, ea, ctx->ls + lsa, size);
    if (spu_ls_watch_count.load(std::memory_order_relaxed) != 0) {
        // A GET writes local store, so each quadword it touches is reported as a store, starting
        // with the one that holds lsa: lsa 0x1008 with size 8 reports only 0x1000.
        for (uint32_t q = lsa & SPU_LS_QUAD_MASK; q < lsa + size; q += 16)
            spu_ls_watch(q, 1, ctx->ls + q, ctx->pc & SPU_LS_MASK, ctx->regs[0]._u32[0] & SPU_LS_MASK);
    }
    const MfcSwitches &s = sw();
    // The exchange makes this a single dump per process, even if two SPUs fetch the address at the
    // same time. At most 128 bytes are printed.
    if (s.dump_get_set && ea == s.dump_get && g_dump_get_done.exchange(1) == 0) {
        std::fprintf(stderr, "[get-dump] ea=0x%08X size=0x%X:", ea, size);
        for (uint32_t k = 0; k < size && k < 128; ++k) std::fprintf(stderr, "%s%02X", k % 16 == 0 ? "\n  " : " ", ctx->ls[lsa + k]);
        std::fprintf(stderr, "\n");
    }
    // The scan is skipped once the 60 reports shared with transfer_diagnostics are used up. It
    // stops at the first matching word, so a transfer gives at most one payload line.
    if (s.stackea && g_stackea_reports.load(std::memory_order_relaxed) < 60) {
        for (uint32_t k = (4 - (lsa & 3)) & 3; k + 4 <= size; k += 4) {
            const uint32_t w = spu_ls_word(ctx, lsa + k);
            if ((w >> 16) != 0x470A && (w >> 16) != 0xD00C) continue;
            if (spu_report_once(&g_stackea_reports, 60))
                std::fprintf(stderr, "[stackea] GET payload img=%d pc=0x%05X ea=0x%08X size=0x%X word 0x%08X at +0x%X\n",
                             ctx->image, ctx->pc & SPU_LS_MASK, ea, size, w, k);
            break;
        }
    }
    if (s.ovl_diag && ctx->image == 6) {
        if (size > 256 && lsa >= 0x20000 && lsa < 0x3A000 && ea > 0x7FFFFF && spu_report_once(&g_ovl_load_reports, 40))
            std::fprintf(stderr, "[ovl-load] pc=0x%05X lsa=0x%05X ea=0x%08X size=0x%X\n", ctx->pc & SPU_LS_MASK, lsa,
                         ea, size);
        if (size == 32 && (ea >> 12) == 0x94F && spu_report_once(&g_ovl_desc_reports, 12)) {
            std::fprintf(stderr, "[ovl-desc] pc=0x%05X lsa=0x%05X ea=0x%08X:", ctx->pc & SPU_LS_MASK, lsa, ea);
            for (uint32_t k = 0; k < 32; k += 4) std::fprintf(stderr, " %08X", spu_ls_word(ctx, lsa + k));
            std::fprintf(stderr, "\n");
        }
        if (size > 256 && ea < 0x1000 && spu_report_once(&g_ovl_null_reports, 12))
            std::fprintf(stderr, "[ovl-NULL] pc=0x%05X lsa=0x%05X ea=0x%08X size=0x%X\n", ctx->pc & SPU_LS_MASK, lsa,
                         ea, size);
    }
    if (s.gethist && size >= 16) {
        uint32_t nonzero = 0;
        // Samples one byte in every 16, so a 64-byte transfer has 4 samples. A line is printed
        // only when the address lies less than `size` bytes above a 64 KiB boundary.
        for (uint32_t k = 0; k < size; k += 16) nonzero += ctx->ls[lsa + k] != 0;
        if ((ea & 0xFFFF) < size && spu_report_once(&g_gethist_blocks, 48))
            std::fprintf(stderr, "[getea] img=%d ea=0x%08X size=0x%X nonzero-samples=%u\n", ctx->image, ea, size,
                         nonzero);
    }
    return 0;
}

int sdcrz(SpuContext *ctx, uint64_t ea, uint32_t size) {
    const uint32_t eal = static_cast<uint32_t>(ea);
    // The order matters: the high half and the end of the range are tested before range_usable
    // gets the 32-bit address. Size 0 needs its own test because it passes the one for multiples
    // of 128.
    const bool ok = (ea >> 32) == 0 && (eal & 127) == 0 && size >= 1 && size <= DMA_MAX && size % 128 == 0 &&
                    static_cast<uint64_t>(eal) + size <= GUEST_TOP && range_usable(eal, size);
    if (!ok) {
        std::fprintf(stderr, "[mfc] REJECTED SDCRZ range: ea=0x%016llX size=%u\n", static_cast<unsigned long long>(ea),
                     size);
        return -1;
    }
    const uint32_t tag = ctx->mfc.tag_id & 31;
    // A list parked on this tag has transfers left to do, so the clear is refused rather than run
    // ahead of them. spu_mfc_cmd leaves the tag incomplete after either refusal.
    if ((ctx->list_parked >> tag) & 1) {
        std::fprintf(stderr, "[mfc] REJECTED SDCRZ behind stalled tag %u\n", tag);
        return -1;
    }
    // The clear is done under the lock, without the unlocked path that dma_put has for ranges with
    // no reservation.
    spu_resv_lock();
    std::memset(vm_base + eal, 0, size);
    vm_note_host_write(eal, size);
    for (uint32_t line = eal; line < eal + size; line += 128) spu_resv_break_others(line, ctx);
    spu_resv_unlock();
    vm_spu_write_watch(eal, size, ctx->image, ctx->pc & SPU_LS_MASK);
    return 0;
}

// The park record of a tag (fields of list_state).
enum ParkField { PARK_NEXT = 0, PARK_LEFT = 1, PARK_DEST = 2, PARK_EAH_LO = 3, PARK_EAH_HI = 4, PARK_CMD = 5 };

}  // namespace

// ---- engines --------------------------------------------------------------------------------------

SpuMfcEngine *spu_mfc_engine_find(SpuContext *ctx) {
    SpuMfcEngine *e = ctx->mfc_engine;
    // The cached pointer counts only if the engine names this very context; otherwise the list
    // decides.
    if (e != nullptr && e->ctx == ctx) return e;
    std::unique_lock<std::shared_mutex> hold(g_engine_lock);
    // Searched before anything is created, so a context whose cached pointer was lost gets its old
    // engine back, together with its completion bits.
    for (SpuMfcEngine *p = g_engines; p != nullptr; p = p->next)
        if (p->ctx == ctx) {
            ctx->mfc_engine = p;
            return p;
        }
    e = new (std::nothrow) SpuMfcEngine{ctx, 0xFFFFFFFFu, 0, g_engines};
    if (e == nullptr) {
        std::fprintf(stderr, "[SPU] cannot allocate private MFC engine for context %p\n", static_cast<void *>(ctx));
        std::fflush(stderr);
        std::abort();
    }
    g_engines = e;
    ctx->mfc_engine = e;
    // Released first so that starting a thread does not happen under the list lock, which the
    // sampler takes itself. The counter lets only the creator of the first engine start it.
    hold.unlock();
    if (g_engines_made.fetch_add(1, std::memory_order_relaxed) == 0) maybe_start_pc_sampler();
    return e;
}

void spu_mfc_engine_release(SpuContext *ctx) {
    if (ctx == nullptr) return;
    std::unique_lock<std::shared_mutex> hold(g_engine_lock);
    // p points at the link that leads to the current engine, so removing the head needs no special
    // case.
    for (SpuMfcEngine **p = &g_engines; *p != nullptr; p = &(*p)->next)
        if ((*p)->ctx == ctx) {
            SpuMfcEngine *dead = *p;
            *p = dead->next;
            delete dead;
            break;
        }
    // Done even when no engine was found, so the next spu_mfc_engine_find searches the list
    // instead of following an old pointer.
    ctx->mfc_engine = nullptr;
}

void spu_mfc_engine_release_range(uintptr_t low, uintptr_t high) {
    std::unique_lock<std::shared_mutex> hold(g_engine_lock);
    for (SpuMfcEngine **p = &g_engines; *p != nullptr;) {
        // Compares addresses only, from low up to but not including high, and never reads the
        // contexts, so it does not depend on their memory still being mapped.
        const uintptr_t c = reinterpret_cast<uintptr_t>((*p)->ctx);
        if (c >= low && c < high) {
            SpuMfcEngine *dead = *p;
            *p = dead->next;
            delete dead;
        } else {
            // Advances only when nothing was removed: after a removal the link already leads to
            // the next engine, and stepping on would skip it.
            p = &(*p)->next;
        }
    }
}

uint64_t spu_mfc_fetch_count() {
    // Counts for the calling host thread only; another thread's fetches do not show here.
    return t_mfc.fetches;
}

// ---- registers and commands -----------------------------------------------------------------------

void spu_mfc_write(SpuMfcEngine *engine, SpuContext *ctx, uint32_t channel, uint32_t value) {
    // Plain register fields end here. What is left are the channels whose write makes something
    // happen.
    if (spu_mfc_write_field(ctx, channel, value)) return;
    switch (channel) {
    case 23:
        // The status is ready at once whatever mode was written, since commands finish before
        // their channel write returns. With mask 0x6 and tag 2 parked it reads 0x2.
        ctx->mfc.tag_status = ctx->mfc.tag_mask & engine->completed;
        if (sw().tagprobe && ctx->image == 2 && spu_report_once(&g_tagprobe_reports, 40))
            std::fprintf(stderr, "[tagprobe] pc=0x%05X mode=%u mask=0x%X status=0x%X\n", ctx->pc & SPU_LS_MASK, value,
                         ctx->mfc.tag_mask, ctx->mfc.tag_status);
        break;
    case 21: spu_mfc_cmd(engine, ctx, value); break;
    case 26: {
        const uint32_t tag = value % 32;
        // An acknowledgement for a tag that is not parked has no effect, so stale list_state
        // entries are never run.
        if (((ctx->list_parked >> tag) & 1) == 0) {
            if (spu_report_once(&g_stall_ack_reports, 8))
                std::fprintf(stderr, "[mfc-list] StallAck tag=%u but no parked list (parked mask=0x%X)\n", tag,
                             ctx->list_parked);
            break;
        }
        // Cleared before the list goes on, because spu_mfc_list sets it again when it meets
        // another stalling element. The test after the call depends on that: the tag completes
        // only if the list did not park again.
        ctx->list_parked &= ~(1u << tag);
        const uint32_t next = ctx->list_state[PARK_NEXT][tag];
        const uint32_t left = ctx->list_state[PARK_LEFT][tag];
        if (spu_report_once(&g_list_resume_reports, 16))
            std::fprintf(stderr, "[mfc-list] RESUME tag=%u next=0x%05X left=%u dest=0x%05X\n", tag, next, left,
                         ctx->list_state[PARK_DEST][tag]);
        if (left != 0 && spu_report_once(&g_list_resume_elem_reports, 16))
            std::fprintf(stderr, "[mfc-list] RESUME-ELEMS %08X %08X\n", spu_ls_word(ctx, next), spu_ls_word(ctx, next + 4));
        // The position is copied out of list_state before the call, since a second stall
        // overwrites the same entries.
        const uint64_t eah = static_cast<uint64_t>(ctx->list_state[PARK_EAH_HI][tag]) << 32;
        spu_mfc_list(ctx, next, left, ctx->list_state[PARK_DEST][tag], eah, ctx->list_state[PARK_CMD][tag], tag);
        if (((ctx->list_parked >> tag) & 1) == 0) engine->completed |= 1u << tag;
        break;
    }
    default: break;  // 9, 12, 24, 25, 27: no effect
    }
}

void spu_mfc_cmd(SpuMfcEngine *engine, SpuContext *ctx, uint32_t command) {
    // Takes a copy of the registers, so the values stay the same for the whole command.
    const uint32_t lsa = ctx->mfc.lsa, eah = ctx->mfc.eah, eal = ctx->mfc.eal, size = ctx->mfc.size;
    const uint32_t tag = ctx->mfc.tag_id & 31;
    const MfcSwitches &s = sw();
    if (s.any_cmd_diag) command_diagnostics(ctx, command, lsa, eal, size, tag);
    // The CRI taskset policy arrives by DMA: the context runs its image from here on.
    if (lsa == 0xA00 && eal == 0x30023680u && s.cri_chain) {
        ctx->image = 23;
        std::fprintf(stderr, "[cri-chain] taskset policy DMA'd to LS 0xA00 -> SPU image -> 23\n");
        if (std::getenv("TQMX_NO_CRI_R4") == nullptr) {
            // The register gets the taskset address in its second word with a zero first word. If
            // none is known, a fixed address takes its place so that the value is not 0.
            const uint32_t ts = spu_current_taskset_address();
            ctx->regs[4]._u32[0] = 0;
            ctx->regs[4]._u32[1] = ts != 0 ? ts : 0x0F000000u;
            std::fprintf(stderr, "[cri-chain] injected r4 = taskset EA 0x%08X (%s)\n", ctx->regs[4]._u32[1],
                         ts != 0 ? "real" : "synthetic");
        }
    }
    // The repeat guard: the same transfer over and over first slows down, then stops the SPU.
    MfcThreadState &t = t_mfc;
    // Only the two addresses are compared, not size, tag or command. With the defaults the 256th
    // repeat records the time, later ones each sleep 1 ms, and a repeat 30 seconds or more after
    // that mark halts the SPU.
    if (t.seen != 0 && eal == t.last_eal && lsa == t.last_lsa) {
        ++t.repeats;
        if (t.repeats == s.repeat_limit) t.limit_tick = now_ms();
        if (t.repeats > s.repeat_limit) {
            if (now_ms() - t.limit_tick < s.repeat_secs * 1000) {
                platform_sleep_ms(1);
            } else {
                // Reset before the halt because spu_halt may not come back here; a later run on
                // this thread then starts with a fresh count. If it does return, the command is
                // still carried out.
                t.repeats = 0;
                t.limit_tick = 0;
                std::fprintf(stderr, "[spu-dma] img=%d pc=0x%05X: %u identical transfers to ea=0x%08X -- halting the SPU\n",
                             ctx->image, ctx->pc & SPU_LS_MASK, s.repeat_limit, eal);
                spu_halt(ctx);
            }
        }
    } else {
        t.seen = 1;
        t.last_eal = eal;
        t.last_lsa = lsa;
        t.repeats = 0;
        t.limit_tick = 0;
    }
    // The tag counts as pending from here on, and each way out has to decide whether it completes.
    engine->completed &= ~(1u << tag);
    // These three move no data, and earlier commands have already run, so they complete at once.
    if (command == 0xC0 || command == 0xC8 || command == 0xCC) {
        engine->completed |= 1u << tag;
        return;
    }
    if (ctx->pm_mode != 0) {
        // The first 96 commands are printed, the next one gives the notice, and later ones print
        // only once a sync object line is known, up to 256 more.
        const uint32_t n = g_pm_trace_reports.fetch_add(1, std::memory_order_relaxed);
        if (n < 96)
            std::fprintf(stderr, "[spurs-pm] DMA cmd=0x%02X lsa=0x%05X ea=0x%09llX size=0x%X tag=%u\n", command, lsa,
                         static_cast<unsigned long long>(static_cast<uint64_t>(eah) << 32 | eal), size, tag);
        else if (n == 96)
            std::fprintf(stderr, "[spurs-pm] DMA trace suppressed from here\n");
        else if (spu_sync_object_line() != 0 && spu_report_once(&g_pm_trace_more, 256))
            std::fprintf(stderr, "[spurs-pm] DMA cmd=0x%02X lsa=0x%05X ea=0x%09llX size=0x%X tag=%u\n", command, lsa,
                         static_cast<unsigned long long>(static_cast<uint64_t>(eah) << 32 | eal), size, tag);
    }
    int rc;
    if ((command & 0x04) != 0) {
        if (spu_report_once(&g_list_issue_reports, 32))
            std::fprintf(stderr, "[mfc-list] ISSUE cmd=0x%02X lsa=0x%05X list=0x%05X size=0x%X tag=%u\n", command, lsa,
                         eal & SPU_LS_MASK, size, tag);
        // For a list, eal is where the elements lie in local store and size is their length in
        // bytes: 0x18 gives 3 elements. The list bit is cleared for the transfers, so 0x44 runs
        // each element as 0x40.
        rc = spu_mfc_list(ctx, eal & SPU_LS_MASK, size / 8, lsa & SPU_LS_MASK, static_cast<uint64_t>(eah) << 32,
                          command & ~0x04u, tag);
    } else {
        rc = spu_mfc_dma(ctx, lsa, static_cast<uint64_t>(eah) << 32 | eal, size, command);
    }
    // Counts only successful GETs by image 2 to 0xC00; spu_mfc_fetch_count hands the number out.
    if (command == 0x40 && ctx->image == 2 && lsa == 0xC00 && rc == 0) {
        ++t.fetches;
        if (spu_report_once(&g_fetch_reports, 8)) {
            std::fprintf(stderr, "[wws-batch] GET 0xC00 ea=0x%08X size=0x%X:", eal, size);
            for (uint32_t k = 0; k < 64; k += 4) std::fprintf(stderr, " %08X", spu_ls_word(ctx, 0xC00 + k));
            std::fprintf(stderr, "\n");
        }
    }
    // A parked tag completes later, when channel 26 resumes it. Other than for 0x89, a failed
    // transfer still completes its tag, so an SPU program waiting for it goes on.
    if (((ctx->list_parked >> tag) & 1) != 0 || (command == 0x89 && rc != 0)) return;
    engine->completed |= 1u << tag;
}

int spu_mfc_dma(SpuContext *ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t command) {
    // The only command that gets the full 64-bit address; the others use the low half.
    if (command == 0x89) return sdcrz(ctx, ea, size);
    const MfcSwitches &s = sw();
    uint32_t eal = static_cast<uint32_t>(ea);
    const bool put = is_put(command), get = is_get(command);
    // Both addresses must agree in their low four bits: lsa 0x1008 goes with ea 0x20008 but not
    // with 0x20004. Sizes from 16 up must be multiples of 16, and a PUT below 0x10000 is refused.
    const bool bad = size == 0 || size > DMA_MAX || (size >= 16 && size % 16 != 0) || ((lsa ^ eal) & 15) != 0 ||
                     ((command & 0x60) == 0x20 && eal < 0x10000);
    if (bad) {
        if (s.dmachk && spu_report_once(&g_dmachk_reports, 12))
            std::fprintf(stderr, "[dmachk] BAD img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u\n", ctx->image,
                         ctx->pc & SPU_LS_MASK, command, lsa, eal, size);
        if (!s.lax) {
            if (spu_report_once(&g_malformed_reports, 8))
                std::fprintf(stderr, "[mfc] REJECTED malformed transfer: img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X "
                                     "size=%u\n",
                             ctx->image, ctx->pc & SPU_LS_MASK, command, lsa, eal, size);
            // A malformed transfer is dropped but reported as success, so a list goes on with its
            // next element. The checks below return -1 instead, which ends the list.
            return 0;
        }
    }
    // Holds even with SPU_DMA_LAX, which lets only the other malformed cases through.
    if (size == 0 || size > DMA_MAX) return -1;
    lsa &= SPU_LS_MASK;
    // A transfer does not wrap around the end of local store: 0x20 bytes at 0x3FFF0 are refused
    // whole. The copies below rely on this bound.
    if (lsa + size > SPU_LS_SIZE) return -1;
    // The end is tested in 64 bits first, as range_usable only takes a 32-bit address.
    if (static_cast<uint64_t>(eal) + size > GUEST_TOP || !range_usable(eal, size)) {
        report_skip(ctx, put, lsa, eal, size);
        return -1;
    }
    if (get && size > 256 && ctx->image == 22) spu_cri_decode_marker.store(1, std::memory_order_relaxed);
    if (get && eal == 0 && s.dsp_image) {
        const SpuLastImage last = spu_last_imported_image();
        if (last.source != 0) {
            if (spu_report_once(&g_dsp_reports, 8))
                std::fprintf(stderr, "[dsp-image] img=%d GET ea=0 size=0x%X -> image source 0x%08X\n", ctx->image, size,
                             last.source);
            // The replacement address has not been checked, so the range test is repeated for it.
            // This comes before the rule for low addresses, so a redirected GET is not zeroed
            // unless its new address is below 0x10000 too.
            eal = last.source;
            if (static_cast<uint64_t>(eal) + size > GUEST_TOP || !range_usable(eal, size)) {
                report_skip(ctx, false, lsa, eal, size);
                return -1;
            }
        }
    }
    if (get && eal < 0x10000 && s.skip_null) {
        // Local store is still filled, so the program reads zeros instead of old bytes. The
        // function returns before the diagnostics and before dma_get, so neither sees this
        // transfer.
        std::memset(ctx->ls + lsa, 0, size);
        if (spu_report_once(&g_null_reports, 20))
            std::fprintf(stderr, "[nulldma] img%u GET ea=0x%08X size=%u -> ZEROED (skipped)\n",
                         static_cast<uint32_t>(ctx->image), eal, size);
        return 0;
    }
    // A command with neither direction bit passes as done, but only after the size and range
    // checks above.
    if (!get && !put) return 0;
    transfer_diagnostics(ctx, put, lsa, eal, size);
    return put ? dma_put(ctx, lsa, eal, size) : dma_get(ctx, lsa, eal, size);
}

int spu_mfc_list(SpuContext *ctx, uint32_t list_addr, uint32_t count, uint32_t dest_lsa, uint64_t eah_high,
                 uint32_t command, uint32_t tag) {
    uint32_t dest = dest_lsa;
    for (uint32_t i = 0; i < count; ++i) {
        // Elements are 8-aligned, so none runs past the end of local store.
        const uint32_t at = (list_addr + 8 * i) & 0x3FFF8u;
        const uint32_t w0 = spu_ls_word(ctx, at), ea = spu_ls_word(ctx, at + 4);
        const bool stall = (w0 >> 31) != 0;
        // The first word holds the stall flag in its top bit and the size in the low 15 bits:
        // 0x80000010 moves 16 bytes and then stalls.
        const uint32_t size = w0 & 0x7FFF;
        // An element of size 0 moves nothing and leaves dest alone, yet it can still carry the
        // stall flag.
        if (size != 0) {
            // The low four bits come from the guest address, so both sides agree as spu_mfc_dma
            // requires. With dest 0x2000, an ea ending in 8 and size 8, the data lands at 0x2008
            // and dest becomes 0x2010. A failing element ends the list; the earlier ones stay
            // done.
            if (spu_mfc_dma(ctx, (dest & ~15u) | (ea & 15u), eah_high | ea, size, command) != 0) return -1;
            dest = (dest & ~15u) + ((size + 15u) & ~15u);
        }
        if (stall) {
            // The stalling element has already been transferred, so the record starts with the one
            // after it. A stall at index 1 of 5 leaves 3; on the last element it leaves 0, and the
            // resume then only completes the tag.
            ctx->list_state[PARK_NEXT][tag] = (at + 8) & 0x3FFF8u;
            ctx->list_state[PARK_LEFT][tag] = count - i - 1;
            ctx->list_state[PARK_DEST][tag] = dest;
            ctx->list_state[PARK_EAH_LO][tag] = 0;
            ctx->list_state[PARK_EAH_HI][tag] = static_cast<uint32_t>(eah_high >> 32);
            ctx->list_state[PARK_CMD][tag] = command;
            // The record is complete before the event is raised and the SPU woken, so a handler
            // that answers at once finds everything it needs.
            ctx->list_parked |= 1u << tag;
            ctx->list_stall_status |= 1u << tag;
            spu_event_status_or(ctx, SPU_EVENT_LIST_STALL);
            if (const uint32_t n = spu_sn_defer(); n > 0) spu_sn_defer_arm(ctx, n);
            spu_wake(ctx);
            if (spu_report_once(&g_list_stall_reports, 16))
                std::fprintf(stderr, "[mfc-list] STALL tag=%u after element %u of %u LS[0x12A0]=%08X %08X\n", tag, i + 1,
                             count, spu_ls_word(ctx, 0x12A0), spu_ls_word(ctx, 0x12A4));
            // A stall is not a failure. The caller tells it from a finished list by the parked
            // bit.
            return 0;
        }
    }
    return 0;
}

// ---- guest memory for the SPU runtime ---------------------------------------------------------------

bool spu_guest_read(uint8_t *dst, uint64_t ea, uint64_t len) {
    // The last test matters for length 0 at exactly 4 GiB: the sum is not above the limit, but the
    // cast below would turn the address into 0. On failure dst is left untouched.
    if (vm_base == nullptr || ea + len > GUEST_TOP || ea > 0xFFFFFFFFull) return false;
    if (!vm_range_accessible(static_cast<uint32_t>(ea), len)) return false;
    std::memcpy(dst, vm_base + ea, len);
    return true;
}

uint64_t spu_guest_avail(uint32_t a, uint64_t limit) {
    if (vm_base == nullptr) return 0;
    // Bytes up to the end of guest memory, cut to the limit. The loop then shortens the run at the
    // first block with no access: if that block begins 0x100 bytes above a, the result is 0x100,
    // and if a lies inside it, 0.
    uint64_t n = GUEST_TOP - a;
    if (n > limit) n = limit;
    // Stop at the first page the host may not touch.
    for (uint64_t b = a >> VM_BLOCK_SHIFT; (b << VM_BLOCK_SHIFT) < static_cast<uint64_t>(a) + n; ++b) {
        if (vm_block_has_no_access(static_cast<uint32_t>(b))) {
            const uint64_t start = b << VM_BLOCK_SHIFT;
            return start > a ? start - a : 0;
        }
    }
    return n;
}

bool spu_report_once(std::atomic<uint32_t> *count, uint32_t cap) {
    // Despite its name this allows `cap` reports. The plain load keeps a used-up counter from
    // growing without end, and the fetch_add lets exactly `cap` callers through when several
    // threads race for the last ones.
    if (count->load(std::memory_order_relaxed) >= cap) return false;
    return count->fetch_add(1, std::memory_order_relaxed) < cap;
}
