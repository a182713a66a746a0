// Indirect calls and branches of lifted code (bctrl, bctr without a known target) through
// PpuFunctionTable, with the defences against calls that cannot be served: null targets, swapped
// descriptor words, targets without a lifted function, runaway recursion. Every message goes to
// standard error. The diagnostic counters are plain globals: under contention a capped message may
// appear once more, which is harmless.
#include "runtime/ppu/ppu_func_table.h"

#include "platform/platform_file.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/hle/hle.h"
#include "runtime/lv2/lv2_process.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Carries out the indirect calls of lifted code: the target comes from CTR, its lifted function
// runs on the same context, and the tail calls it leaves behind are drained. A call takes a short
// road when no listed switch is present, the target is known and the nesting is below the cap.
// Otherwise indirect_call_full may wrap ppu_indirect_dispatch in the profiler or the register
// check. The dispatch records and traces first, then settles null targets, known targets, swapped
// descriptors and unresolved ones, in that order. Counters and switch states are shared by the
// process, while nesting depth and the pending continuation belong to the host thread.
constexpr int32_t PPU_CALL_DEPTH_LIMIT = 4001;

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// A guest word for a report: 0 when the address is not readable guest memory.
uint32_t report_word(uint32_t a) {
    return vm_range_ok(a, 4) ? vm_peek32(a) : 0u;
}

// A hexadecimal switch: present (and parsed) or not.
struct HexSwitch {
    std::atomic<int> state{-1};  // -1 unread, 0 absent, 1 present
    uint32_t value = 0;
};

// Reads the environment on the first call and answers from the stored state afterwards. The text
// is parsed in base 16 with or without a prefix, so 1000 and 0x1000 both give 0x1000. An empty
// variable counts as absent, but text that is no number counts as present with the value 0.
bool hex_switch(HexSwitch *sw, const char *name) {
    int s = sw->state.load(std::memory_order_relaxed);
    if (s < 0) {
        const char *text = std::getenv(name);
        if (text != nullptr && *text != '\0') sw->value = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
        s = (text != nullptr && *text != '\0') ? 1 : 0;
        sw->state.store(s, std::memory_order_relaxed);
    }
    return s == 1;
}

// "func_%08X+0x%llX" of the nearest lifted function on the host stack within max_offset bytes.
std::string nearest_generated_caller(uint64_t max_offset) {
    uintptr_t frames[32];
    int n = platform_capture_stack(frames, 32);
    for (int i = 0; i < n; i++) {
        uint32_t guest = 0;
        uint64_t off = 0;
        // Frames are tried from the first captured one, and the offset limit is inclusive. The
        // limit drops a match too far past a function's start to be believed, and the search goes
        // on with the next frame.
        if (ppu_generated_func_of_host(frames[i], &guest, &off) && off <= max_offset) {
            char buf[48];
            snprintf(buf, sizeof buf, "func_%08X+0x%llX", guest, static_cast<unsigned long long>(off));
            return buf;
        }
    }
    return "?";
}

// The one instance has static storage, so the plain counters start at 0 while the switches start
// at -1, meaning unread.
struct IndirectState {
    std::atomic<int> icall_gate{-1}, cscheck{-1}, bctrl_ring{-1}, breadcrumb{-1}, null_call{-1},
        opd_recover{-1}, spurs_trace{-1}, prx_calltrace{-1}, tocfix{-1}, noop_bad_vcall{-1},
        flow_rtcfg{-1};
    HexSwitch tocwatch, calltrace_to, calltrace_from, calltrace_lr, retwatch, rtcfg_value;
    std::atomic<int> calltrace_read{0};
    int64_t calltrace_left = 0;
    bool calltrace_r5_set = false;
    int64_t calltrace_r5 = 0;

    // Indexed by guest thread id; ids of 64 and above share entry 0.
    uint32_t null_calls[64];
    uint32_t opd_recoveries, bctr_null_reports, swap_fixups, recursion_reports, garbage_reports,
        garbage_bt_reports, tocwatch_reports, retwatch_reports, unresolved_reports;
    bool hint_given;
    uint32_t last_unresolved, last_unresolved_count;
    uint32_t stuck_limit;  // 0 = not read
    bool scanned_fixed_ranges;

    // Library addresses already traced, in order of first call. Once the array is full, no new
    // address is traced.
    uint32_t prx_seen[1024];
    int prx_seen_count;

    // Targets whose register changes were already printed. Once the array is full, targets outside
    // it are printed each time they change something.
    uint32_t cscheck_reported[256];
    int cscheck_count;
};

IndirectState s;

// ---- Target profiler (PS3_ICALL_GATE) ----

struct IcallSlot {
    // One slot belongs to one pair of target and thread id. A slot is free when calls is 0, so 0
    // stays usable as a target or an id.
    uint32_t target, tid, calls, zero_returns;
};

struct IcallGate {
    std::mutex lock;
    IcallSlot slots[4096];
    bool recording = false;
    uint64_t last_check_ms = 0;
    bool checked_once = false;
    std::atomic<int> trace_read{0};
    bool trace_set = false;
    uint64_t trace_tid = 0;
};

IcallGate g_gate;

// The compare-exchange lets a single thread parse the two variables. Without PS3_CALLTRACE the
// remaining count stays 0 and no call is printed, whatever the filters say. The count is decimal,
// while the r5 filter accepts decimal, octal or a 0x prefix.
void calltrace_read_switches() {
    if (s.calltrace_read.load(std::memory_order_acquire) != 0) return;
    int expected = 0;
    if (!s.calltrace_read.compare_exchange_strong(expected, 1)) return;
    const char *n = std::getenv("PS3_CALLTRACE");
    if (n != nullptr && *n != '\0') s.calltrace_left = std::strtoll(n, nullptr, 10);
    const char *r5 = std::getenv("PS3_CALLTRACE_R5");
    if (r5 != nullptr && *r5 != '\0') {
        s.calltrace_r5_set = true;
        s.calltrace_r5 = std::strtoll(r5, nullptr, 0);
    }
}

// The tracing switches of step 3 folded into one flag, so a dispatch without them pays one test.
bool any_trace_switch() {
    static std::atomic<int> cache{-1};
    int v = cache.load(std::memory_order_relaxed);
    if (v < 0) {
        static const char *const names[] = {"PPU_TOCWATCH",     "PS3_CALLTRACE",    "PS3_CALLTRACE_TO",
                                            "PS3_CALLTRACE_FROM", "PS3_CALLTRACE_R5", "PS3_CALLTRACE_LR",
                                            "FLOW_FORCE_RTCFG"};
        v = 0;
        // Presence alone counts here, even with an empty value; trace_switches then decides for
        // each switch whether it applies.
        for (const char *n : names) v |= std::getenv(n) != nullptr;
        cache.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

// Whether calls take the plain road: none of the switches that the call, or the dispatch of a target
// that is found, reads is present (those of null and unresolved targets are read on their own roads).
// Read once, like the switches themselves: -1 unread, 1 plain, 0 not.
std::atomic<int> s_plain{-1};

// A switch that is read in indirect_call_full, in the dispatch of a found target or in call_target
// must be listed here or in any_trace_switch. Left out, it would have no effect on plain calls,
// because they never reach the code that tests it.
[[gnu::cold, gnu::noinline]] bool indirect_plain_read() {
    static const char *const names[] = {"PS3_ICALL_GATE", "PPU_CSCHECK",       "BCTRL_RING", "PS3_BREADCRUMB",
                                        "SPURS_TRACE",    "PS3_PRX_CALLTRACE", "PPU_TOCFIX", "PPU_RETWATCH"};
    int v = any_trace_switch() ? 0 : 1;
    for (const char *n : names) v &= std::getenv(n) == nullptr;
    s_plain.store(v, std::memory_order_relaxed);
    return v == 1;
}

inline bool indirect_plain() {
    int v = s_plain.load(std::memory_order_relaxed);
    if (v < 0) [[unlikely]]
        return indirect_plain_read();
    return v == 1;
}

// Step 3 of the dispatch. Returns nothing; only prints and may adjust r4 (FLOW_FORCE_RTCFG).
void trace_switches(PpuContext *ctx, uint32_t c) {
    // Reports the first four dispatches made with the watched TOC in r2. Frames are printed
    // relative to the module base, so they can be compared between runs that load the module
    // elsewhere.
    if (hex_switch(&s.tocwatch, "PPU_TOCWATCH") && lo32(ctx->gpr[2]) == s.tocwatch.value &&
        s.tocwatch_reports < 4) {
        s.tocwatch_reports++;
        uintptr_t frames[24];
        int n = platform_capture_stack(frames, 24);
        uintptr_t base = platform_module_base();
        fprintf(stderr, "[TOCWATCH] r2=0x%08X ctr=0x%08X bt:", lo32(ctx->gpr[2]), c);
        for (int i = 0; i < n; i++) fprintf(stderr, " %llX", static_cast<unsigned long long>(frames[i] - base));
        fprintf(stderr, "\n");
    }

    calltrace_read_switches();
    // This filter and the caller filter below leave the function, so a call they reject skips the
    // FLOW_FORCE_RTCFG step as well.
    if (hex_switch(&s.calltrace_to, "PS3_CALLTRACE_TO") && c != s.calltrace_to.value) return;
    std::string from;
    if (hex_switch(&s.calltrace_from, "PS3_CALLTRACE_FROM")) {
        from = nearest_generated_caller(0x1FFFF);
        char want[16];
        snprintf(want, sizeof want, "func_%08X", s.calltrace_from.value);
        // Compares only the 13 characters of the name, so func_00012300+0x48 matches the filter
        // 12300 at whatever offset the call was made.
        if (from.compare(0, strlen(want), want) != 0) return;
    }
    if (s.calltrace_left > 0) {
        bool pass = true;
        // Both sides are cut to signed 32 bits, so a filter of -1 and one of 0xFFFFFFFF both match
        // a low word of all ones.
        if (s.calltrace_r5_set && static_cast<int32_t>(lo32(ctx->gpr[5])) != static_cast<int32_t>(s.calltrace_r5))
            pass = false;
        if (hex_switch(&s.calltrace_lr, "PS3_CALLTRACE_LR") && lo32(ctx->lr) != s.calltrace_lr.value) pass = false;
        if (pass) {
            // Only printed calls use up the budget; calls that a filter rejects leave it alone.
            s.calltrace_left--;
            if (from.empty()) from = nearest_generated_caller(0x1FFFF);
            fprintf(stderr, "[CALL] -> 0x%08X r3=0x%08X r4=0x%08X r5=%lld lr=0x%08X from=%s tid=%llu\n", c,
                    lo32(ctx->gpr[3]), lo32(ctx->gpr[4]),
                    static_cast<long long>(static_cast<int32_t>(lo32(ctx->gpr[5]))), lo32(ctx->lr), from.c_str(),
                    static_cast<unsigned long long>(ctx->tid));
            fprintf(stderr, "[CALL]    r28=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n", lo32(ctx->gpr[28]),
                    lo32(ctx->gpr[29]), lo32(ctx->gpr[30]), lo32(ctx->gpr[31]));
        }
    }

    // Acts only on this one target and only when r4 is 0, so an argument the guest did supply is
    // never replaced. The value must be in r4 before the lookup and the call further down the
    // dispatch, where the callee receives it.
    if (env_switch_present(&s.flow_rtcfg, "FLOW_FORCE_RTCFG") && c == 0x000DBD84u && ctx->gpr[4] == 0) {
        uint32_t obj = lo32(ctx->gpr[29]);
        uint32_t cfg = report_word(obj + 0x18F4);
        fprintf(stderr, "[FLOW-RTCFG] obj=0x%08X read cfg=0x%08X\n", obj, cfg);
        fprintf(stderr, "[FLOW-RTCFG] obj+0x18E0..0x1900:");
        for (uint32_t off = 0x18E0; off < 0x1900; off += 4) fprintf(stderr, " %08X", report_word(obj + off));
        fprintf(stderr, "\n");
        if (cfg != 0) {
            fprintf(stderr, "[FLOW-RTCFG] supplying config 0x%08X (from 0x%08X+0x18F4)\n", cfg, obj);
            ctx->gpr[4] = cfg;
        } else {
            const char *v = std::getenv("FLOW_FORCE_RTCFG");
            // The variable supplies a value only when it starts with 0x. Any other text, such as
            // 1, enables the copy from the object's field but leaves r4 at 0 when that field is 0.
            if (v != nullptr && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
                uint32_t supplied = static_cast<uint32_t>(std::strtoul(v + 2, nullptr, 16));
                fprintf(stderr, "[FLOW-RTCFG] field was 0; using supplied 0x%08X\n", supplied);
                ctx->gpr[4] = supplied;
            }
        }
    }
}

// Step 4: CTR is 0. Returns true when the call is over (nothing dispatched); else *c holds the
// target recovered from the descriptor in r12.
bool null_target(PpuContext *ctx, uint32_t *c) {
    // On unless switched off. Each counter entry gives four full reports (old values 0 to 3), then
    // one closing notice at 4, then silence. The guest stack is dumped with the first report only.
    if (env_switch_default_on(&s.null_call, "PS3_NULL_CALL")) {
        uint32_t &v = s.null_calls[ctx->tid < 64 ? ctx->tid : 0];
        uint32_t old = v++;
        if (old <= 3) {
            fprintf(stderr,
                    "[null-call] guest called a NULL function pointer (near lr=0x%08X, tid=%u) r3=%08X r9=%08X "
                    "r10=%08X r11=%08X r12=%08X\n",
                    lo32(ctx->lr), static_cast<unsigned>(ctx->tid), lo32(ctx->gpr[3]), lo32(ctx->gpr[9]),
                    lo32(ctx->gpr[10]), lo32(ctx->gpr[11]), lo32(ctx->gpr[12]));
            if (old == 0) ppu_dump_guest_stack(ctx, "nc");
            fflush(stderr);
        } else if (old == 4) {
            fprintf(stderr, "[null-call] tid=%u: further null calls not shown\n", static_cast<unsigned>(ctx->tid));
            fflush(stderr);
        }
    }
    uint32_t r12 = lo32(ctx->gpr[12]);
    if (env_switch_present(&s.opd_recover, "PPU_OPD_RECOVER") && vm_base != nullptr && r12 != 0 &&
        vm_range_ok(r12, 4)) {
        uint32_t w = vm_peek32(r12);
        // The first word of the descriptor is taken as the code address, so it has to be non-zero
        // and a multiple of 4 like the entries in the table. A recovered target still goes through
        // the normal lookup and may turn out to be unknown.
        if (w != 0 && (w & 3) == 0) {
            if (s.opd_recoveries < 8) {
                s.opd_recoveries++;
                fprintf(stderr, "[ppu] OPD-RECOVER: ctr=0 -> dispatching opd[0]=0x%08X\n", w);
            }
            *c = w;
            return false;
        }
    }
    if (s.bctr_null_reports < 400) {
        s.bctr_null_reports++;
        std::string caller = nearest_generated_caller(0x1FFFF);
        fprintf(stderr,
                "[ppu] bctr to NULL from %s r12(opd)=0x%08X opd[0]=0x%08X (r3=0x%08X r4=0x%08X tid=%llu) -- "
                "returning with r3 untouched\n",
                caller.c_str(), r12, r12 != 0 ? report_word(r12) : 0u, lo32(ctx->gpr[3]), lo32(ctx->gpr[4]),
                static_cast<unsigned long long>(ctx->tid));
    }
    // The call ends without touching the context, so the guest caller finds its own first argument
    // in r3 as the result.
    return true;
}

// Two address windows are traced: 0x30031200 to 0x300318FF on each call, and 0x30000000 to
// 0x3001D717 once per address. They do not overlap, so the early returns of the second never hide
// a line of the first.
void library_traces(PpuContext *ctx, uint32_t c) {
    if (env_switch_present(&s.spurs_trace, "SPURS_TRACE") && c >= 0x30031200u && c < 0x30031200u + 0x700)
        fprintf(stderr, "[SPURSTRACE] call libsre 0x%08X  r3=0x%08X r4=0x%08X r5=0x%08X\n", c, lo32(ctx->gpr[3]),
                lo32(ctx->gpr[4]), lo32(ctx->gpr[5]));
    if (env_switch_present(&s.prx_calltrace, "PS3_PRX_CALLTRACE") && c >= 0x30000000u && c - 0x30000000u < 0x1D718) {
        for (int i = 0; i < s.prx_seen_count; i++)
            if (s.prx_seen[i] == c) return;
        if (s.prx_seen_count >= 1024) return;
        s.prx_seen[s.prx_seen_count++] = c;
        const char *tag = c == 0x30014DC4u ? " <CreateTaskset>" : c == 0x30012520u ? " <CreateTask>" : "";
        fprintf(stderr, "[LIBTRACE] #%d libsre 0x%08X r3=0x%08X r4=0x%08X r5=0x%08X%s\n", s.prx_seen_count, c,
                lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), lo32(ctx->gpr[5]), tag);
    }
}

// Keeps call_depth balanced also when the callee leaves by a thread exit.
struct CallDepthGuard {
    CallDepthGuard() { g_host_thread.call_depth++; }
    ~CallDepthGuard() { g_host_thread.call_depth--; }
    CallDepthGuard(const CallDepthGuard &) = delete;
    CallDepthGuard &operator=(const CallDepthGuard &) = delete;
};

void call_target(PpuContext *ctx, uint32_t c, PpuFn fn) {
    // Bounds the host stack that nested guest calls can use. A call at depth 4000 still runs and
    // raises the depth to 4001; one made at 4001 is skipped and leaves the registers as they are,
    // r3 included.
    if (g_host_thread.call_depth >= PPU_CALL_DEPTH_LIMIT) {
        if (s.recursion_reports < 8) {
            s.recursion_reports++;
            fprintf(stderr, "[ppu] recursion cap @0x%08X depth=%d -- skipping\n", c, g_host_thread.call_depth);
        }
        return;
    }
    CallDepthGuard depth;
    // Taken before the call, because the callee may change r2; with PPU_TOCFIX each continuation
    // starts with this value again.
    uint32_t r2 = lo32(ctx->gpr[2]);
    fn(ctx);
    bool tocfix = env_switch_present(&s.tocfix, "PPU_TOCFIX");
    // Does the work of ppu_drain_pending, written out so that r2 can be put back before each
    // continuation. The slot is cleared before next runs, since next may leave a continuation of
    // its own there, and clearing it afterwards would lose that one.
    while (PpuFn next = g_host_thread.pending_call) {
        g_host_thread.pending_call = nullptr;
        if (tocfix) ctx->gpr[2] = r2;
        next(ctx);
    }
    // Checked after the drain, so r3 is the result of the whole tail-call chain, while the message
    // names the function first called.
    if (hex_switch(&s.retwatch, "PPU_RETWATCH") && lo32(ctx->gpr[3]) == s.retwatch.value && s.retwatch_reports < 8) {
        s.retwatch_reports++;
        fprintf(stderr, "[RETWATCH] vcall -> func_%08X returned r3=0x%08X\n", c, lo32(ctx->gpr[3]));
        uintptr_t frames[32];
        int n = platform_capture_stack(frames, 32);
        fprintf(stderr, "      RET-hostbt:");
        int shown = 0;
        for (int i = 0; i < n && shown < 10; i++) {
            uint32_t guest;
            uint64_t off;
            if (ppu_generated_func_of_host(frames[i], &guest, &off) && off <= 0x13FF) {
                fprintf(stderr, " func_%08X+0x%llX", guest, static_cast<unsigned long long>(off));
                shown++;
            }
        }
        fprintf(stderr, "\n");
    }
}

// The detailed report of a new unresolved target (first three per process).
void unresolved_report(PpuContext *ctx, uint32_t g) {
    uintptr_t frames[32];
    int n = platform_capture_stack(frames, 32);
    uintptr_t base = platform_module_base();
    if (n > 1)
        fprintf(stderr, "      host return 0x%llX (+0x%llX)\n", static_cast<unsigned long long>(frames[1]),
                static_cast<unsigned long long>(frames[1] - base));
    fprintf(stderr, "      host bt:");
    for (int i = 0; i < n; i++) fprintf(stderr, " %llX", static_cast<unsigned long long>(frames[i] - base));
    fprintf(stderr, "\n      guest fns:");
    for (int i = 0; i < n && i < 8; i++) fprintf(stderr, " 0x%08X", ppu_guest_func_of_host(frames[i]));
    fprintf(stderr, "\n      cia=0x%08X lr=0x%08X r2=0x%08X r3=0x%08X r11=0x%08X r12=0x%08X\n", lo32(ctx->cia),
            lo32(ctx->lr), lo32(ctx->gpr[2]), lo32(ctx->gpr[3]), lo32(ctx->gpr[11]), lo32(ctx->gpr[12]));
    for (int r = 0; r < 32; r += 8) {
        fprintf(stderr, "      r%-2d..r%-2d:", r, r + 7);
        for (int k = r; k < r + 8; k++) fprintf(stderr, " %08X", lo32(ctx->gpr[k]));
        fprintf(stderr, "\n");
    }
    // Reads r3 as if it were an object pointer: its first word as a table, the first table word as
    // a descriptor, and that descriptor's two words as code and TOC. When r3 holds something else,
    // these lines carry no meaning.
    uint32_t obj = lo32(ctx->gpr[3]);
    uint32_t table = report_word(obj);
    uint32_t desc = report_word(table);
    fprintf(stderr, "      object 0x%08X -> table 0x%08X -> desc 0x%08X (code 0x%08X toc 0x%08X)\n", obj, table, desc,
            report_word(desc), report_word(desc + 4));
    fprintf(stderr, "      object words:");
    for (uint32_t i = 0; i < 8; i++) fprintf(stderr, " %08X", report_word(obj + i * 4));
    fprintf(stderr, "\n      table words:");
    for (uint32_t i = 0; i < 8; i++) fprintf(stderr, " %08X", report_word(table + i * 4));
    fprintf(stderr, "\n      PROBE singleton[0x542E60]=0x%08X [0x587AC8]=0x%08X [0x587A00]=0x%08X [0x587AC0]=0x%08X "
                    "[0x587AC4]=0x%08X\n",
            report_word(0x542E60), report_word(0x587AC8), report_word(0x587A00), report_word(0x587AC0),
            report_word(0x587AC4));
    uint32_t sp = lo32(ctx->gpr[1]);
    fprintf(stderr, "      guest stack @0x%08X:", sp);
    for (uint32_t i = 0; i < 16; i++) fprintf(stderr, " %08X", report_word(sp + i * 4));
    fprintf(stderr, "\n      stack return addresses:");
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t w = report_word(sp + i * 4);
        // Looks at 256 words, 1 KiB upwards from r1. A candidate is aligned, lies from 0x10000 up
        // to but not including 0x01000000 and is no entry itself. The walk back stops at the
        // nearest lower entry within 0x4000 bytes: a word 0x00012348 above an entry at 0x00012300
        // prints as func_00012300+0x48.
        if (w >= 0x10000 && (w & 3) == 0 && ppu_func_lookup(w) == nullptr && w < 0x01000000u) {
            // A word that lies inside lifted code's guest range but is no entry: a return address.
            for (uint32_t back = 4; back <= 0x4000; back += 4)
                if (ppu_func_lookup(w - back) != nullptr) {
                    fprintf(stderr, " 0x%08X(func_%08X+0x%X)", w, w - back, back);
                    break;
                }
        }
    }
    fprintf(stderr, "\n");
    uint32_t want = lo32(ctx->ctr);
    for (int r = 0; r < 32; r++) {
        uint32_t around = lo32(ctx->gpr[r]);
        for (int32_t off = -64; off <= 64; off += 4) {
            // The signed offset is added modulo 2^32, so a register holding 0x20000 is searched
            // from 0x1FFC0 to 0x20040. The first hit ends the search for that register and shows
            // which pointer lies near the place that holds the target.
            uint32_t a = around + static_cast<uint32_t>(off);
            if (vm_range_ok(a, 4) && a >= 0x10000 && vm_peek32(a) == want) {
                fprintf(stderr, "      ctr value found at r%d%+d (0x%08X)\n", r, off, a);
                break;
            }
        }
    }
    if (!s.scanned_fixed_ranges && vm_base != nullptr) {
        // Where the target value lies in the executable's data and the user heap hints at who stored it.
        s.scanned_fixed_ranges = true;
        int hits = 0;
        static const uint32_t ranges[][2] = {{0x00010000u, 0x01000000u}, {0x10000000u, 0x10400000u}};
        for (const auto &r : ranges)
            for (uint32_t a = r[0]; a < r[1] && hits < 60; a += 4)
                if (vm_peek32(a) == want) {
                    fprintf(stderr, "      ctr value stored at 0x%08X\n", a);
                    hits++;
                }
    }
    (void)g;
}

// A target in the garbage range becomes a no-op, a repeat of the last unresolved target is only
// counted, and a new one is reported. The garbage test comes first, so those calls never add to
// the count that ends the run.
void unresolved(PpuContext *ctx) {
    uint32_t g = lo32(ctx->ctr);
    bool garbage = g >= 0x10000000u && g < 0x30000000u;
    // Widens the test from 0x10000000 to 0x2FFFFFFF to also take in addresses below 0x10000, from
    // 0x40000000 upwards, and unaligned ones.
    if (env_switch_present(&s.noop_bad_vcall, "PPU_NOOP_BAD_VCALL"))
        garbage = garbage || g < 0x10000u || g >= 0x40000000u || (g & 3) != 0;
    if (garbage) {
        if (s.garbage_reports < 12) {
            s.garbage_reports++;
            fprintf(stderr, "[ppu] garbage vcall -> 0x%08X this=0x%08X (uninit/stale object) -- no-op, r3=0\n", g,
                    lo32(ctx->gpr[3]));
            if (std::getenv("PPU_VCALL_BT") != nullptr && s.garbage_bt_reports < 4) {
                s.garbage_bt_reports++;
                uintptr_t frames[26];
                int n = platform_capture_stack(frames, 26);
                uintptr_t base = platform_module_base();
                fprintf(stderr, "      GVBT this=0x%08X r2=0x%08X lr=0x%08X rva:", lo32(ctx->gpr[3]), lo32(ctx->gpr[2]),
                        lo32(ctx->lr));
                for (int i = 0; i < n; i++) fprintf(stderr, " %llX", static_cast<unsigned long long>(frames[i] - base));
                fprintf(stderr, "\n");
            }
        }
        // Unlike the skipped null call, this one returns an explicit 0, so the caller does not
        // take the old object pointer in r3 for a result.
        ctx->gpr[3] = 0;
        return;
    }

    // A parsed limit of 0 never stops the run; it is read again on every unresolved call.
    if (s.stuck_limit == 0) s.stuck_limit = static_cast<uint32_t>(env_number("PPU_STUCKMAX", 2000));
    // The first call of a target sets the count to 0, so only repeats are counted: with a limit of
    // 2000, the 2001st call in a row ends the process. Another unresolved target in between starts
    // the count again, while resolved calls do not.
    if (g == s.last_unresolved) {
        s.last_unresolved_count++;
        if (s.stuck_limit != 0 && s.last_unresolved_count >= s.stuck_limit) {
            fprintf(stderr, "[ppu] FATAL: stuck calling 0x%08X (%u times) -- aborting run\n", g, s.last_unresolved_count);
            for (int r = 9; r <= 12; r++) {
                uint32_t a = lo32(ctx->gpr[r]);
                if (a != 0 && vm_range_ok(a, 16))
                    fprintf(stderr, "[ppu]   r%d=0x%08X -> %08X %08X %08X %08X\n", r, a, vm_peek32(a), vm_peek32(a + 4),
                            vm_peek32(a + 8), vm_peek32(a + 12));
            }
            if (vm_range_ok(g, 16))
                fprintf(stderr, "[ppu]   [target]=0x%08X -> %08X %08X %08X %08X\n", g, vm_peek32(g), vm_peek32(g + 4),
                        vm_peek32(g + 8), vm_peek32(g + 12));
            fprintf(stderr, "[ppu]   tid=%llu lr=0x%08X r2=0x%08X r3=0x%08X r31=0x%08X\n",
                    static_cast<unsigned long long>(ctx->tid), lo32(ctx->lr), lo32(ctx->gpr[2]), lo32(ctx->gpr[3]),
                    lo32(ctx->gpr[31]));
            ppu_dump_host_chain("stuck-caller");
            ppu_dump_guest_stack(ctx, "stuck-caller");
            fflush(stderr);
            process_end(3);
        }
        return;
    }
    s.last_unresolved = g;
    s.last_unresolved_count = 0;
    fprintf(stderr, "[ppu] unresolved indirect call -> 0x%08X (tid=%llu lr=0x%08X)\n", g,
            static_cast<unsigned long long>(ctx->tid), lo32(ctx->lr));
    // Both hints share one flag, so at most one of them is printed per process. While neither
    // condition holds the flag stays clear, and a later target can still bring a hint.
    if (!s.hint_given) {
        if (ppu_hle_main_count() == 0) {
            s.hint_given = true;
            fprintf(stderr, "[ppu]   hint: this target is almost certainly a firmware import.\n"
                            "[ppu]   hint: the HLE registration list (src/gen/ppu_hle_nids) is missing from this build,\n"
                            "[ppu]   hint: so import stubs have no handlers to reach.\n");
        } else if (lo32(ctx->ctr) == 0x39800000u) {
            s.hint_given = true;
            fprintf(stderr, "[ppu]   hint: CTR holds 0x39800000, the instruction word li r12,0, not an address:\n"
                            "[ppu]   hint: the call went through a firmware import trampoline that was lifted literally;\n"
                            "[ppu]   hint: import stubs must dispatch to HLE.\n");
        }
    }
    // Reached only for a target that differs from the last one, so repeats do not use up the three
    // detailed reports.
    if (s.unresolved_reports < 3) {
        s.unresolved_reports++;
        unresolved_report(ctx, g);
    }
}

}  // namespace

void ppu_indirect_dispatch(PpuContext *ctx) {
    // Set before anything else: a guest call made by host code underneath takes its stack
    // position, r13 and thread id from the current context.
    g_host_thread.current_context = ctx;
    uint32_t c = lo32(ctx->ctr);

    // Only the low bits of the thread id are passed on, so threads 3 and 19 share ring 3, and
    // threads 3 and 67 share breadcrumb 3.
    if (env_switch_present(&s.bctrl_ring, "BCTRL_RING")) ppu_bctrl_ring_record(ctx->tid & 15, c);
    if (env_switch_present(&s.breadcrumb, "PS3_BREADCRUMB")) ppu_breadcrumb_record(ctx->tid & 63, c);
    if (any_trace_switch()) trace_switches(ctx, c);

    // When null_target returns false it has put a recovered address in c, and the steps below use
    // c rather than CTR.
    if (c == 0 && null_target(ctx, &c)) return;
    library_traces(ctx, c);

    if (PpuFn fn = ppu_func_lookup_cached(c)) {
        call_target(ctx, c, fn);
        return;
    }
    // A descriptor whose two words were swapped: the code address sits in r2, the TOC in CTR.
    uint32_t r2 = lo32(ctx->gpr[2]);
    if (PpuFn fn = ppu_func_lookup(r2)) {
        if (s.swap_fixups < 8) {
            s.swap_fixups++;
            fprintf(stderr, "[ppu] OPD-swap fixup: ctr=0x%08X not a func, using r2=0x%08X\n", c, r2);
        }
        // Puts both words where a correct descriptor would have left them. With CTR 0x00560000 and
        // r2 0x00012300, the callee starts with r2 0x00560000 and CTR 0x00012300. This has to
        // precede call_target, which saves r2 for PPU_TOCFIX.
        ctx->gpr[2] = c;
        ctx->ctr = r2;
        call_target(ctx, r2, fn);
        return;
    }
    unresolved(ctx);
}

// Phase 0 runs before the call and decides whether to record, or prints a finished profile. Phase
// 1 runs after it, when r3 holds the result, and counts the call.
void ppu_icall_gate(PpuContext *ctx, uint32_t t, int phase) {
    IcallGate &g = g_gate;
    if (phase == 0) {
        uint64_t now_ms = platform_monotonic_ns() / 1000000;
        // Limits the file check to one in 101 ms, as it would otherwise run on every indirect
        // call. The checked_once flag lets the first call through whatever the clock reads.
        if (g.checked_once && now_ms - g.last_check_ms < 101) return;
        g.checked_once = true;
        g.last_check_ms = now_ms;
        // The profile records while its file exists; removing the file prints and clears it.
        const char *path = std::getenv("PS3_ICALL_GATE");
        if (path != nullptr && platform_path_state(path) != PLATFORM_PATH_ABSENT) {
            g.recording = true;
            return;
        }
        if (!g.recording) return;
        std::lock_guard<std::mutex> hold(g.lock);
        g.recording = false;
        // Prints the busiest slots first by searching for the maximum again each time. Setting
        // calls to 0 takes a printed slot out of the next search, and the memset afterwards drops
        // whatever lies beyond 1500 lines.
        for (int k = 0; k < 1500; k++) {
            int best = -1;
            for (int i = 0; i < 4096; i++)
                if (g.slots[i].calls > 0 && (best < 0 || g.slots[i].calls > g.slots[best].calls)) best = i;
            if (best < 0) break;
            fprintf(stderr, "[icall] tid=%u target=0x%08X calls=%u ret0=%u\n", g.slots[best].tid, g.slots[best].target,
                    g.slots[best].calls, g.slots[best].zero_returns);
            g.slots[best].calls = 0;
        }
        std::memset(g.slots, 0, sizeof g.slots);
        return;
    }
    if (!g.recording) return;
    int expected = 0;
    if (g.trace_read.load(std::memory_order_relaxed) == 0 && g.trace_read.compare_exchange_strong(expected, 1)) {
        const char *tid = std::getenv("PS3_ICALL_TRACE");
        if (tid != nullptr && *tid != '\0') {
            g.trace_set = true;
            g.trace_tid = std::strtoull(tid, nullptr, 10);
        }
    }
    if (g.trace_set && ctx->tid == g.trace_tid) fprintf(stderr, "[ict] %08X %u\n", t, lo32(ctx->gpr[3]));
    uint32_t tid = static_cast<uint32_t>(ctx->tid);
    bool zero = lo32(ctx->gpr[3]) == 0;
    std::lock_guard<std::mutex> hold(g.lock);
    // The mask wraps at 4096 slots: target 0x10004 on thread 1 starts at slot 1733. Slots are
    // freed only all together under the lock, so a free slot proves that the pair has no entry
    // yet. When all slots belong to other pairs, the call is not counted.
    uint32_t slot = (t * 2481u + tid) & 0xFFF;
    for (int i = 0; i < 4096; i++, slot = (slot + 1) & 0xFFF) {
        IcallSlot &e = g.slots[slot];
        if (e.calls != 0 && e.target == t && e.tid == tid) {
            e.calls++;
            if (zero) e.zero_returns++;
            return;
        }
        if (e.calls == 0) {
            e = {t, tid, 1, zero ? 1u : 0u};
            return;
        }
    }
}

namespace {

// ppu_indirect_call with every check and switch: the road of the calls the plain one does not take.
[[gnu::noinline]] void indirect_call_full(PpuContext *ctx) {
    // Kept in a local because the callee may change CTR, and the reports after the call still have
    // to name the original target.
    uint32_t t = lo32(ctx->ctr);
    // Takes precedence over PPU_CSCHECK: with both switches present, only the profiler runs.
    if (env_switch_present(&s.icall_gate, "PS3_ICALL_GATE")) {
        ppu_icall_gate(ctx, t, 0);
        ppu_indirect_dispatch(ctx);
        ppu_icall_gate(ctx, t, 1);
        return;
    }
    if (!env_switch_present(&s.cscheck, "PPU_CSCHECK")) {
        ppu_indirect_dispatch(ctx);
        return;
    }
    uint64_t before[19];
    before[0] = ctx->gpr[1];
    // Saves r1 and r14 to r31, the registers a callee must preserve under the PowerPC calling
    // convention. Index 0 holds r1 and r - 13 the others, so r14 goes to 1 and r31 to 18, which
    // fills the 19 entries.
    for (int r = 14; r < 32; r++) before[r - 13] = ctx->gpr[r];
    ppu_indirect_dispatch(ctx);
    bool changed = ctx->gpr[1] != before[0];
    // Compares all 64 bits while the report prints the low 32, so a change in the upper half alone
    // shows two equal values.
    for (int r = 14; r < 32 && !changed; r++) changed = ctx->gpr[r] != before[r - 13];
    if (!changed) return;
    for (int i = 0; i < s.cscheck_count; i++)
        if (s.cscheck_reported[i] == t) return;
    if (s.cscheck_count < 256) s.cscheck_reported[s.cscheck_count++] = t;
    char line[512];
    int len = snprintf(line, sizeof line, "[cscheck] target 0x%08X changed:", t);
    if (ctx->gpr[1] != before[0])
        len += snprintf(line + len, sizeof line - len, " r1 %08X->%08X", lo32(before[0]), lo32(ctx->gpr[1]));
    // An entry takes at most 23 characters, so one started at length 359 ends at 382, well inside
    // the 512 of the buffer. Registers past the limit are left out.
    for (int r = 14; r < 32 && len < 360; r++)
        if (ctx->gpr[r] != before[r - 13])
            len += snprintf(line + len, sizeof line - len, " r%d %08X->%08X", r, lo32(before[r - 13]), lo32(ctx->gpr[r]));
    fprintf(stderr, "%s\n", line);
}

}  // namespace

// With no switch on, a call of a lifted function below the depth cap is the dispatch's steps 1, 6
// and 8 alone: the thread's context, the lookup (through the thread's cache) and the call with its
// drain. Everything else (null and unresolved targets, the cap, any switch) takes the full road,
// which makes the same decisions from the start.
void ppu_indirect_call(PpuContext *ctx) {
    if (indirect_plain()) [[likely]] {
        uint32_t c = lo32(ctx->ctr);
        // A target of 0 skips the lookup, so that null calls reach the full road with its reports
        // and recovery.
        PpuFn fn = c != 0 ? ppu_func_lookup_cached(c) : nullptr;
        if (fn != nullptr && g_host_thread.call_depth < PPU_CALL_DEPTH_LIMIT) [[likely]] {
            g_host_thread.current_context = ctx;
            // Lives until after the drain, so continuations run at the raised depth, and a thread
            // exit that unwinds through here lowers it again.
            CallDepthGuard depth;
            fn(ctx);
            ppu_drain_pending(ctx);
            return;
        }
    }
    // Nothing the guest can see has changed up to this point, so the full road can begin again
    // from CTR.
    indirect_call_full(ctx);
}
