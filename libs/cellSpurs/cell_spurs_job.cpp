// One SPURS job on the calling thread (a job-chain runner). The job's binary is fingerprinted and, when
// it has a lifted counterpart, run over a local store laid out as the job-chain policy module lays
// it out: binary at 0, input buffer, output buffer, scratch and stack, cache regions, the job context
// block at 0x3FBC0 and a copy of the descriptor at 0x3FC00. The job returns to 0x3FF00.
//
// The context's local store is the staging buffer itself. After the run the staging buffer becomes
// the snapshot that local-store reads of the owning chain see, and the old snapshot goes back to the
// pool, handed to the host so it reads as zeros when the next job takes it. Every guest range a job
// reads is checked: a block that leaves guest memory does not fit, like one that leaves the local
// store.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "libs/cellSpurs/cell_spurs_diag.h"

#include "platform/platform_file.h"
#include "platform/platform_vm.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

constexpr uint32_t JOB_CONTEXT = 0x3FBC0;
constexpr uint32_t JOB_DESC_COPY = 0x3FC00;
constexpr uint32_t JOB_RETURN = 0x3FF00;
constexpr uint32_t DESC_HEADER = 0x30;
constexpr uint32_t STAGING_POOL = 64;

// The snapshot and the pool of staging buffers; never destroyed (runners may outlive main).
struct JobStore {
    std::mutex lock;
    uint8_t *snapshot;
    uint32_t valid;
    uint32_t owner;
    uint8_t *pool[STAGING_POOL];
    uint32_t pooled;
};
JobStore &g_store = *new JobStore();

std::atomic<uint64_t> g_misses{0};
std::atomic<uint32_t> g_layout_reports{0}, g_entry_reports{0}, g_descdump_reports{0}, g_mbox_reports{0},
    g_lsword_reports{0};
std::atomic<int> s_verbose{-1}, s_mbox{-1};
std::atomic<int64_t> s_prof_seconds{-1};

// SPU_JOBPROF buckets (process-wide, under their own lock).
struct JobProfile {
    std::mutex lock;
    double seconds[64];
    uint32_t count[64];
    std::chrono::steady_clock::time_point last;
    bool reported;
};
JobProfile &g_prof = *new JobProfile();

// SPU_DUMP_MISS: the job binaries already written (a list apart from the tasks').
SpursMissDumps &g_dumps = *new SpursMissDumps();

thread_local SpursJobOutputs t_outputs{};

struct ContextFree {
    void operator()(SpuContext *c) const { spu_context_delete(c); }
};
thread_local std::unique_ptr<SpuContext, ContextFree> t_context;

uint32_t be16(uint32_t a) { return vm_peek16(a); }
uint32_t be32(uint32_t a) { return vm_peek32(a); }
uint64_t round1k(uint64_t v) { return (v + 0x3FF) & ~uint64_t{0x3FF}; }
uint64_t round16(uint64_t v) { return (v + 15) & ~uint64_t{15}; }

bool verbose() {
    int v = s_verbose.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv("PS3_VERBOSE");
        v = s != nullptr ? (s[0] != '\0' && s[0] != '0') : !isatty(2);
        s_verbose.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

int64_t prof_seconds() {
    int64_t v = s_prof_seconds.load(std::memory_order_relaxed);
    if (v < 0) {
        v = static_cast<int64_t>(env_number("SPU_JOBPROF", 0, 10));
        s_prof_seconds.store(v, std::memory_order_relaxed);
    }
    return v;
}

// A staging buffer that reads as zeros, or null.
uint8_t *staging_take() {
    {
        std::lock_guard<std::mutex> hold(g_store.lock);
        if (g_store.pooled != 0) return g_store.pool[--g_store.pooled];
    }
    return platform_vm_reserve(SPU_LS_SIZE);
}

// Back to the pool, zeroed by handing its pages to the host (reserved buffers are never released:
// a pool above its size keeps the surplus out of use).
void staging_recycle(uint8_t *buf) {
    if (buf == nullptr) return;
    platform_vm_zero(buf, SPU_LS_SIZE);
    std::lock_guard<std::mutex> hold(g_store.lock);
    if (g_store.pooled < STAGING_POOL) g_store.pool[g_store.pooled++] = buf;
}

// The thread's job context, cleared as a fresh one (its own local store is never used: `ls` names
// the staging buffer). Null without memory.
SpuContext *job_context() {
    if (!t_context) t_context.reset(spu_context_new());
    SpuContext *c = t_context.get();
    if (c == nullptr) return nullptr;
    // Every field but the unused local store and the idle channel lock and condition.
    unsigned char *b = reinterpret_cast<unsigned char *>(c);
    std::memset(b, 0, offsetof(SpuContext, ls_mem));
    std::memset(b + offsetof(SpuContext, ls), 0, offsetof(SpuContext, ch_cv) - offsetof(SpuContext, ls));
    std::memset(b + offsetof(SpuContext, int_enabled), 0, sizeof(SpuContext) - offsetof(SpuContext, int_enabled));
    return c;
}

// Copies [ea, ea + size) of guest memory to LS at, when both fit; false when either does not.
bool ls_copy_in(uint8_t *ls, uint64_t at, uint32_t ea, uint64_t size) {
    if (at + size > SPU_LS_SIZE) return false;
    if (spu_guest_avail(ea, size) < size) return false;
    std::memcpy(ls + at, vm_base + ea, size);
    return true;
}

void desc_dump(uint32_t job, uint32_t copy) {
    const char *sw = std::getenv("SPURS_JOB_DESCDUMP");
    if (sw == nullptr || !spurs_log_cap(&g_descdump_reports, 4)) return;
    char line[1200];
    int len = std::snprintf(line, sizeof line, "[spurs-job] desc 0x%08X:", job);
    spurs_words_append(line, sizeof line, len, job, (copy < 128 ? copy : 128) / 4);
    std::fprintf(stderr, "%s\n", line);
    if (std::strtoul(sw, nullptr, 10) <= 1 || copy <= DESC_HEADER) return;
    for (uint32_t o = DESC_HEADER; o + 4 <= copy && spu_guest_avail(job + o, 4) == 4; o += 4) {
        const uint32_t v = be32(job + o);
        if (v < 0x10000 || v > 0xCFFFFFFFu || spu_guest_avail(v, 32) < 32) continue;
        len = std::snprintf(line, sizeof line, "[spurs-job]   +0x%02X -> 0x%08X:", o, v);
        spurs_words_append(line, sizeof line, len, v, 8);
        std::fprintf(stderr, "%s\n", line);
    }
}

void profile_add(int32_t image, double seconds) {
    std::lock_guard<std::mutex> hold(g_prof.lock);
    g_prof.seconds[image & 63] += seconds;
    g_prof.count[image & 63] += 1;
    const auto now = std::chrono::steady_clock::now();
    if (g_prof.reported && now - g_prof.last < std::chrono::seconds(prof_seconds())) return;
    g_prof.reported = true;
    g_prof.last = now;
    for (uint32_t b = 0; b < 64; ++b) {
        if (g_prof.count[b] == 0) continue;
        std::fprintf(stderr, "[jobprof] bucket %u: %u job(s) %.6f s avg %.3f ms\n", b, g_prof.count[b],
                     g_prof.seconds[b], 1000.0 * g_prof.seconds[b] / g_prof.count[b]);
        g_prof.seconds[b] = 0;
        g_prof.count[b] = 0;
    }
}

uint32_t mbox_front(const SpuMailboxQueue &q) { return q.count != 0 ? q.front : 0; }

bool plausible_ea(uint32_t v) { return v >= 1 && v <= 0x4FFFFFFFu; }

// SPURS_JOB_DUMP before the run: the four doublewords after the header, the command block the first
// names and the work table the block names. The command block's address (0 for none).
uint32_t job_dump_before(uint32_t job) {
    if (!spurs_record_ok(job + DESC_HEADER, 32)) return 0;
    std::fprintf(stderr, "[spurs-job] job 0x%08X dump +0x30: %016llX %016llX %016llX %016llX\n", job,
                 static_cast<unsigned long long>(vm_peek64(job + 0x30)),
                 static_cast<unsigned long long>(vm_peek64(job + 0x38)),
                 static_cast<unsigned long long>(vm_peek64(job + 0x40)),
                 static_cast<unsigned long long>(vm_peek64(job + 0x48)));
    const uint32_t block = static_cast<uint32_t>(vm_peek64(job + 0x30));
    if (!plausible_ea(block) || !spurs_record_ok(block, 64)) return 0;
    char line[400];
    int len = std::snprintf(line, sizeof line, "[spurs-job]   command block 0x%08X:", block);
    spurs_words_append(line, sizeof line, len, block, 16);
    std::fprintf(stderr, "%s\n", line);
    const uint32_t table = be32(block + 28);
    if (plausible_ea(table) && spurs_record_ok(table, 96)) {
        len = std::snprintf(line, sizeof line, "[spurs-job]   work table 0x%08X (count %u):", table, be32(block + 36));
        spurs_words_append(line, sizeof line, len, table, 24);
        std::fprintf(stderr, "%s\n", line);
    }
    return block;
}

void job_dump_after(uint32_t job, const SpuContext *ctx, uint32_t block) {
    std::fprintf(stderr, "[spurs-job] job 0x%08X dump exit: status=0x%X stop=0x%X pc=0x%05X\n", job, ctx->status,
                 ctx->stop_code, ctx->pc & SPU_LS_MASK);
    if (block == 0) return;
    char line[400];
    const int len = std::snprintf(line, sizeof line, "[spurs-job]   command block 0x%08X after:", block);
    spurs_words_append(line, sizeof line, len, block, 16);
    std::fprintf(stderr, "%s\n", line);
}

// SPURS_JOB_LSWORD, read once: "<image>[:<hex LS offset>]".
struct LsWordSwitch {
    bool on;
    int32_t image;
    uint32_t offset;
};
LsWordSwitch lsword_switch() {
    LsWordSwitch sw{false, 0, 0};
    const char *s = std::getenv("SPURS_JOB_LSWORD");
    if (s == nullptr || *s == '\0') return sw;
    char *end = nullptr;
    sw.image = static_cast<int32_t>(std::strtol(s, &end, 10));
    if (end != nullptr && *end == ':') sw.offset = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 16));
    sw.offset &= SPU_LS_MASK & ~3u;
    sw.on = true;
    return sw;
}

// For the first jobs of the image the switch names: the word at its offset, and where else in the
// final local store that word stands (the first 32 places on the line, with their count).
void lsword_report(uint32_t job, int32_t image, const uint8_t *ls) {
    static const LsWordSwitch sw = lsword_switch();
    if (!sw.on || image != sw.image || !spurs_log_cap(&g_lsword_reports, 3)) return;
    const uint32_t word = spurs_ls_get32(ls, sw.offset);
    char line[512];
    int len = 0;
    uint32_t also = 0;
    char places[32 * 7 + 8] = "";
    for (uint32_t o = 0; o < SPU_LS_SIZE; o += 4) {
        if (o == sw.offset || spurs_ls_get32(ls, o) != word) continue;
        if (also < 32) len += std::snprintf(places + len, sizeof places - len, " %05X", o);
        ++also;
    }
    std::snprintf(line, sizeof line, "[lsword] job 0x%08X image=%d LS 0x%05X = 0x%08X, also at %u offset(s):%s%s", job,
                  image, sw.offset, word, also, places, also > 32 ? " ..." : "");
    std::fprintf(stderr, "%s\n", line);
}

}  // namespace

SpursJobOutputs &spurs_job_outputs() { return t_outputs; }

bool spurs_miss_dump(SpursMissDumps *list, uint64_t fp, const uint8_t *bytes, uint32_t size, char *path,
                     size_t path_size) {
    const char *dir = std::getenv("SPU_DUMP_MISS");
    if (dir == nullptr || *dir == '\0' || bytes == nullptr) return false;
    {
        std::lock_guard<std::mutex> hold(list->lock);
        for (uint32_t i = 0; i < list->count; ++i)
            if (list->fp[i] == fp) return false;
        if (list->count >= 64) return false;
        list->fp[list->count++] = fp;
    }
    std::snprintf(path, path_size, "%s/spujob_%016llX_%u.bin", dir, static_cast<unsigned long long>(fp), size);
    return platform_create_directories(dir) && platform_file_replace_atomic(path, bytes, size);
}

// Each runner names its chain before a job; the snapshot changes owner only when that job's local
// store replaces it, so a second chain's runner cannot make the first chain's picture its own.
thread_local uint32_t t_snapshot_key = 0;

void spurs_job_snapshot_own(uint32_t key) {
    t_snapshot_key = key;
}

int spurs_job_ls_snapshot_host(uint32_t key, uint32_t offset, uint32_t size, uint8_t *out) {
    if (offset > SPU_LS_SIZE || size > SPU_LS_SIZE - offset) return 0;
    std::lock_guard<std::mutex> hold(g_store.lock);
    if (key == 0 || key != g_store.owner || g_store.valid == 0 || g_store.snapshot == nullptr) return 0;
    std::memcpy(out, g_store.snapshot + offset, size);
    return 1;
}

uint32_t spurs_run_job(SpuFn entry, int32_t image, uint32_t job, uint32_t desc_size) {
    if (entry == nullptr || job == 0) return 0xFFFFFFFFu;
    if (!spurs_record_ok(job, DESC_HEADER)) {
        std::fprintf(stderr, "[spurs-job] job 0x%08X: descriptor leaves guest memory -- not run\n", job);
        return 0xFFFFFFFFu;
    }
    const uint32_t size_units = be16(job + 0x08);
    if (size_units == 0 || size_units > 0x4000) {
        std::fprintf(stderr, "[spurs-job] job 0x%08X: bad sizeBinary=%u -- not run\n", job, size_units * 16);
        return 0xFFFFFFFFu;
    }
    const uint32_t bin_ea = static_cast<uint32_t>(vm_peek64(job)) & ~1u;
    const uint32_t bin_size = size_units * 16;
    if (spu_guest_avail(bin_ea, bin_size) < bin_size) {
        std::fprintf(stderr, "[spurs-job] job 0x%08X: binary at 0x%08X leaves guest memory -- not run\n", job, bin_ea);
        return 0xFFFFFFFFu;
    }
    uint8_t *ls = staging_take();
    SpuContext *ctx = ls != nullptr ? job_context() : nullptr;
    if (ctx == nullptr) {
        staging_recycle(ls);
        return 0xFFFFFFFFu;
    }
    std::memcpy(ls, vm_base + bin_ea, bin_size);

    const uint32_t in_list = be16(job + 0x0A), in_count = in_list >> 3;
    const uint32_t in_size = be32(job + 0x14), out_size = be32(job + 0x18);
    const uint32_t stack_units = be16(job + 0x1C), scratch_units = be16(job + 0x1E);
    const uint32_t cache_list = be32(job + 0x24), cache_count = cache_list >> 3;
    const uint64_t stack_bytes = stack_units != 0 ? uint64_t{stack_units} * 16 : 0x2000;
    const uint64_t io = round1k(bin_size) & 0xFFC00;
    const uint64_t out = io + round1k(in_size);
    const uint64_t scr = out + round1k(out_size);
    const uint64_t top = (scr + round1k(stack_bytes + uint64_t{scratch_units} * 16)) & 0x3FFC00;

    // Cache regions from the stack top: a region that does not fit ends the list.
    uint32_t region[4] = {0, 0, 0, 0};
    const uint32_t used_cache = cache_count < 4 ? cache_count : 4;
    uint64_t cursor = top;
    for (uint32_t j = 0; j < used_cache; ++j) {
        const uint32_t e = job + DESC_HEADER + 8 * in_count + 8 * j;
        if (!spurs_record_ok(e, 8)) break;
        const uint32_t size = be32(e), ea = be32(e + 4);
        if (size == 0 || ea == 0) continue;
        if (!ls_copy_in(ls, cursor, ea, size)) break;
        region[j] = static_cast<uint32_t>(cursor);
        cursor += round1k(size);
    }
    // Input blocks packed from the input buffer on; empty entries are skipped.
    uint64_t pos = io, used = 0;
    for (uint32_t k = 0; k < in_count; ++k) {
        const uint32_t e = job + DESC_HEADER + 8 * k;
        if (!spurs_record_ok(e, 8)) break;
        const uint32_t size = be16(e + 2) & 0x7FFF, ea = be32(e + 4);
        if (size == 0 || ea == 0) continue;
        if (!ls_copy_in(ls, pos, ea, size)) break;
        pos += round16(size);
        used += round16(size);
    }
    if (cursor > JOB_CONTEXT)
        std::fprintf(stderr, "[spurs-job] job 0x%08X: WARNING regions reach 0x%X, past the context at 0x%X\n", job,
                     static_cast<uint32_t>(cursor), JOB_CONTEXT);

    const uint32_t copy = desc_size == 0 ? 256 : (desc_size > 1024 ? 1024 : desc_size);
    std::memcpy(ls + JOB_DESC_COPY, vm_base + job, spu_guest_avail(job, copy));
    const bool signature = std::memcmp(ls + 0x30, "JOBCRT Ver13", 12) == 0;
    uint8_t *cb = ls + JOB_CONTEXT;
    std::memset(cb, 0, 64);
    spurs_ls_put32(ls, JOB_CONTEXT, static_cast<uint32_t>(io));
    for (uint32_t j = 0; j < 4; ++j) spurs_ls_put32(ls, JOB_CONTEXT + 4 + 4 * j, region[j]);
    cb[0x14] = static_cast<uint8_t>((copy >> 3) & 0xF0);
    if (signature) {
        cb[0x15] = 0x03;
        cb[0x16] = 0xFB;
        cb[0x17] = 0xF0;
    }
    spurs_ls_put16(ls, JOB_CONTEXT + 0x18, static_cast<uint16_t>(in_count));
    spurs_ls_put16(ls, JOB_CONTEXT + 0x1A, static_cast<uint16_t>(used_cache));
    spurs_ls_put32(ls, JOB_CONTEXT + 0x1C, static_cast<uint32_t>(out));
    spurs_ls_put32(ls, JOB_CONTEXT + 0x20, static_cast<uint32_t>(scr));
    spurs_ls_put32(ls, JOB_CONTEXT + 0x24, 20);
    spurs_ls_put64(ls, JOB_CONTEXT + 0x28, job);
    if (signature) {
        std::memset(ls + 0x170, 0, 16);
        spurs_ls_put64(ls, 0x1C0, 0);
        spurs_ls_put32(ls, 0x1C8, 0);
        spurs_ls_put32(ls, 0x1CC, 20);
        std::memset(ls + 0x210, 0, 16);
    }
    if (spurs_log_cap(&g_layout_reports, 4))
        std::fprintf(stderr,
                     "[spurs-job] job 0x%08X layout: bin 0x0 size 0x%X io 0x%X in 0x%X (%u entries, 0x%X used) out 0x%X "
                     "size 0x%X scr 0x%X top 0x%X (stack 0x%X scratch 0x%X) cache %u ctx 0x%X desc 0x%X L=%u\n",
                     job, bin_size, static_cast<uint32_t>(io), in_size, in_count, static_cast<uint32_t>(used),
                     static_cast<uint32_t>(out), out_size, static_cast<uint32_t>(scr), static_cast<uint32_t>(top),
                     static_cast<uint32_t>(stack_bytes), scratch_units * 16, used_cache, JOB_CONTEXT, JOB_DESC_COPY,
                     copy);
    desc_dump(job, copy);
    const bool dump = std::getenv("SPURS_JOB_DUMP") != nullptr;
    const uint32_t dump_block = dump ? job_dump_before(job) : 0;

    ctx->ls = ls;
    ctx->image = image;
    ctx->regs[0]._u32[0] = JOB_RETURN;
    ctx->regs[1]._u32[0] = static_cast<uint32_t>(top - 32);
    ctx->regs[3]._u32[0] = JOB_CONTEXT;
    ctx->regs[4]._u32[0] = JOB_DESC_COPY;
    if (spurs_log_cap(&g_entry_reports, 4))
        std::fprintf(stderr, "[spurs-job] job 0x%08X entry r3=0x%X r4=0x%X r1=0x%X image=%d\n", job, JOB_CONTEXT,
                     JOB_DESC_COPY, static_cast<uint32_t>(top - 32), image);
    spu_run_lifted(entry, ctx);
    // Before the buffer becomes the snapshot: another runner's job may recycle it afterwards.
    lsword_report(job, image, ls);

    // The staging buffer becomes the snapshot; the old snapshot is recycled.
    uint8_t *old;
    {
        std::lock_guard<std::mutex> hold(g_store.lock);
        old = g_store.snapshot;
        g_store.snapshot = ls;
        g_store.owner = t_snapshot_key;
        g_store.valid = 1;
    }
    SpursJobOutputs &o = t_outputs;
    o.mbox = mbox_front(ctx->out_mbox);
    o.intr_mbox = mbox_front(ctx->out_intr_mbox);
    o.posted = (o.mbox != 0 || o.intr_mbox != 0) ? 1 : 0;
    o.kind = 0;
    if (spurs_record_ok(job + 0x4C, 4)) {
        const uint32_t kind_ea = be32(job + 0x4C);
        if (kind_ea != 0 && spu_guest_avail(kind_ea, 2) == 2) o.kind = be16(kind_ea);
    }
    if (o.posted != 0 && env_switch_present(&s_mbox, "SPURS_JOB_MBOX") && spurs_log_cap(&g_mbox_reports, 16))
        std::fprintf(stderr, "[spurs-job] job 0x%08X posted mbox=0x%08X intr=0x%08X\n", job, o.mbox, o.intr_mbox);
    if (dump) job_dump_after(job, ctx, dump_block);
    spu_mfc_engine_release(ctx);
    spu_resv_release_holder(ctx);
    spu_mfc_engine_release(ctx);
    ctx->ls = ctx->ls_mem;
    staging_recycle(old);
    return 0;
}

int spurs_job_dispatch(const uint8_t *binary, uint32_t size, uint32_t job, uint32_t desc_size) {
    if (binary == nullptr || size == 0) return 0;
    const uint64_t fp = spu_image_fingerprint(binary, size);
    int32_t image = 0;
    const SpuFn entry = spu_image_lookup(fp, &image);
    if (entry == nullptr) {
        const uint64_t m = g_misses.fetch_add(1, std::memory_order_relaxed) + 1;
        if (m < 33 || m % 100000 == 0)
            std::fprintf(stderr, "[spurs-job] dispatch MISS fp=0x%016llX size=%u job=0x%08X (#%llu)\n",
                         static_cast<unsigned long long>(fp), size, job, static_cast<unsigned long long>(m));
        char path[1024];
        if (spurs_miss_dump(&g_dumps, fp, binary, size, path, sizeof path))
            std::fprintf(stderr, "[spurs-job] wrote %s\n", path);
        return 0;
    }
    const bool v = verbose();
    if (v)
        std::fprintf(stderr, "[spurs-job] dispatch HIT fp=0x%016llX image=%d job=0x%08X\n",
                     static_cast<unsigned long long>(fp), image, job);
    const bool timed = prof_seconds() > 0;
    const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const uint32_t rc = spurs_run_job(entry, image, job, desc_size);
    if (timed) profile_add(image, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (v) std::fprintf(stderr, "[spurs-job] job 0x%08X RETURNED rc=0x%X\n", job, rc);
    return 1;
}
