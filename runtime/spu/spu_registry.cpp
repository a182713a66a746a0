// The lifted-code registries, the image fingerprint, the SPU ELF operations, the LV2 thread context
// and the mailbox queues.
//
// The registries are plain arrays, constant-initialised, filled by one static initialiser before
// main and read without locks afterwards. The only state a lookup changes is the list of cross-image
// answers already reported, which a small lock guards.

#include "runtime/spu/spu_registry.h"

#include "platform/platform_thread.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

// Both registration passes walk this table in array order, so among images of the same pass the
// earlier descriptor is registered first. Bucket chains keep that order and lookups take the first
// match, so the order here can decide which image answers for a shared address.
extern "C" const SpuImageDesc spu_generated_images[];
extern "C" const uint32_t spu_generated_image_count;
// Hash seed supplied with the generated tables. The stored fingerprints match a run-time hash only
// if both started from this value.
extern "C" const uint64_t spu_fingerprint_start_value;

namespace {

// One lifted function: its local store address, the image it belongs to (0 is a wildcard) and the
// host function to call.
struct SpuFnEntry {
    uint32_t ls;
    int32_t image;
    SpuFn piece;
};

struct SpuCrossSeen {
    uint32_t ls;
    int32_t requested;
    int32_t serving;
};

// Hash table with chaining by index instead of pointer. Number n means entries[n - 1], so all-zero
// storage is already a valid empty table; both constant initialisation and spu_registry_reset
// depend on that.
struct SpuFnRegistry {
    SpuFnEntry entries[SPU_FN_REGISTRY_MAX];
    uint32_t entry_count;
    uint32_t next[SPU_FN_REGISTRY_MAX];  // 1-based numbers; 0 ends a bucket
    uint32_t bucket_head[SPU_FN_BUCKETS];
    uint32_t bucket_tail[SPU_FN_BUCKETS];
    int32_t register_image;
    uint8_t full_reported;
    SpuCrossSeen cross_seen[SPU_CROSS_SEEN_MAX];
    uint32_t cross_count;
};

struct SpuImageRegistry {
    SpuImageRow rows[SPU_IMAGE_REGISTRY_MAX];
    uint32_t count;
};

struct SpuImageRangeTable {
    SpuImageRangeRow rows[SPU_IMAGE_RANGE_MAX];
    std::atomic<uint32_t> count;  // rows are written completely before the count grows
};

constinit SpuFnRegistry g_fn{};
constinit SpuImageRegistry g_images{};
constinit SpuImageRangeTable g_ranges{};
constinit std::mutex g_cross_lock;
// Shared by both kinds of segment report in spu_thread_ctx_init, so about sixteen lines are
// printed in total, whichever kind comes first.
std::atomic<uint32_t> g_thread_skip_reports{0};

constexpr uint64_t FNV_PRIME = 0x100000001B3ull;

// The mask acts as a modulo only while SPU_FN_BUCKETS is a power of two. The multiplier is odd, so
// addresses share a bucket only when their word indices agree modulo SPU_FN_BUCKETS. Unsigned
// wrap-around in the product is harmless.
inline uint32_t fn_bucket(uint32_t ls) {
    return ((ls / 4) * 96689u) & (SPU_FN_BUCKETS - 1);
}

// Assembled byte by byte, so the pointer may be unaligned and the host byte order does not matter.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

uint32_t be16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// Accepts the ELF magic with class 1 (32-bit) and data encoding 2 (big-endian). Six bytes are read
// unchecked, so callers test the length first.
bool elf32_be_header(const uint8_t *p) {
    return p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F' && p[4] == 1 && p[5] == 2;
}

// A cross-image answer is printed once per triple while fewer than 64 are remembered; once the list
// is full every such answer prints.
void note_cross_image(uint32_t ls, int32_t requested, int32_t serving) {
    // Held through the print as well, so two threads that meet the same new triple at once still
    // produce one line while the list has room.
    std::lock_guard<std::mutex> hold(g_cross_lock);
    for (uint32_t i = 0; i < g_fn.cross_count; ++i) {
        const SpuCrossSeen &s = g_fn.cross_seen[i];
        if (s.ls == ls && s.requested == requested && s.serving == serving) return;
    }
    if (g_fn.cross_count < SPU_CROSS_SEEN_MAX) g_fn.cross_seen[g_fn.cross_count++] = {ls, requested, serving};
    std::fprintf(stderr,
                 "[spu] CROSS-IMAGE dispatch: LS 0x%05X requested by image %d, served by image %d's function "
                 "(id-0 wildcard). If this job was loaded at a runtime-chosen base, it may be running the WRONG "
                 "program.\n",
                 ls, requested, serving);
}

void register_desc(const SpuImageDesc &d) {
    // Must precede register_all: spu_fn_register takes no image argument and tags each function
    // with the index set here.
    spu_fn_set_register_image(d.index);
    if (d.register_all != nullptr) d.register_all();
    if (d.entry != nullptr) {
        // Both fingerprints lead to the same entry and index, so the image is found whether the
        // caller hashed the whole ELF or only its text. If the two values are equal, the second
        // call overwrites the first row and text_name remains.
        spu_image_register(d.fingerprint_elf, d.entry, d.index, d.name);
        spu_image_register(d.fingerprint_text, d.entry, d.index, d.text_name);
    } else {
        // An image without an entry cannot go in the fingerprint table, which refuses null
        // entries, so it is made findable by guest address range, by 16-byte key, or by both.
        if (d.range_size != 0) spu_image_range_add(d.range_addr, d.range_size, d.index);
        if (d.has_key != 0) spu_image_key_add(d.key, d.index);
    }
}

// The lifted images register among the static initialisers, before main and before any other thread.
struct SpuStartupRegistration {
    SpuStartupRegistration() { spu_register_generated_images(); }
};
// The registries are constant-initialised, so they are ready before this constructor runs and no
// later initialiser can wipe what it filled in.
SpuStartupRegistration s_startup_registration;

}  // namespace

// ---- functions --------------------------------------------------------------------------------------

void spu_fn_set_register_image(int32_t index) {
    // Stays in force for every following spu_fn_register call until it is changed. Index 0 makes
    // those functions wildcards.
    g_fn.register_image = index;
}

// Appends without looking for duplicates: a second function at the same address and image is
// stored, but lookups keep returning the first.
void spu_fn_register(uint32_t ls, SpuFn piece) {
    if (g_fn.entry_count >= SPU_FN_REGISTRY_MAX) {
        if (g_fn.full_reported == 0) {
            g_fn.full_reported = 1;
            std::fprintf(stderr,
                         "[spu] FATAL: SPU function registry full at %u entries (SPU_FN_REGISTRY_MAX=%u) -- image %d "
                         "function 0x%05X and all later registrations DROPPED. Raise SPU_FN_REGISTRY_MAX.\n",
                         g_fn.entry_count, SPU_FN_REGISTRY_MAX, g_fn.register_image, ls);
            std::fflush(stderr);
        }
        return;
    }
    uint32_t n = ++g_fn.entry_count;
    g_fn.entries[n - 1] = {ls, g_fn.register_image, piece};
    g_fn.next[n - 1] = 0;
    uint32_t b = fn_bucket(ls);
    // Appending at the tail preserves registration order. Example: with n = 5 and a bucket whose
    // tail is 2, next[1] becomes 5 and the tail becomes 5; in an empty bucket the head becomes 5
    // instead.
    if (g_fn.bucket_head[b] == 0)
        g_fn.bucket_head[b] = n;
    else
        g_fn.next[g_fn.bucket_tail[b] - 1] = n;
    g_fn.bucket_tail[b] = n;
}

// Walks one bucket and returns the first acceptable entry in registration order, or null.
SpuFn spu_fn_lookup(uint32_t ls, int32_t image) {
    for (uint32_t n = g_fn.bucket_head[fn_bucket(ls)]; n != 0; n = g_fn.next[n - 1]) {
        const SpuFnEntry &e = g_fn.entries[n - 1];
        if (e.ls != ls) continue;
        // Image 0 on either side matches anything. A request for image 3 skips an entry of image 5
        // but takes one of image 3 or 0; a request for image 0 takes whichever comes first.
        if (image != 0 && e.image != 0 && e.image != image) continue;
        if (e.image != image) note_cross_image(ls, image, e.image);
        return e.piece;
    }
    return nullptr;
}

SpuFn spu_fn_lookup_ctx(const SpuContext *ctx, uint32_t ls) {
    // Without a context the request becomes image 0, which accepts a function from any image.
    return spu_fn_lookup(ls, ctx != nullptr ? ctx->image : 0);
}

// Gives the image of the first function registered at this address. Since 0 is a possible answer,
// absence is reported as -1.
int32_t spu_fn_image_of(uint32_t ls) {
    for (uint32_t n = g_fn.bucket_head[fn_bucket(ls)]; n != 0; n = g_fn.next[n - 1]) {
        if (g_fn.entries[n - 1].ls == ls) return g_fn.entries[n - 1].image;
    }
    return -1;
}

bool spu_fn_is_lifted(uint32_t ls) {
    for (uint32_t n = g_fn.bucket_head[fn_bucket(ls)]; n != 0; n = g_fn.next[n - 1])
        if (g_fn.entries[n - 1].ls == ls) return true;
    return false;
}

bool spu_entry_is_lifted(uint32_t entry) {
    return spu_fn_is_lifted(entry & SPU_LS_MASK);
}

uint32_t spu_fn_entry_count() {
    return g_fn.entry_count;
}

// ---- images -----------------------------------------------------------------------------------------

uint64_t spu_image_fingerprint_start() {
    return spu_fingerprint_start_value;
}

uint64_t spu_image_fingerprint(const uint8_t *bytes, uint64_t length) {
    uint64_t h = spu_fingerprint_start_value;
    // FNV-1a: the byte is mixed in before the multiplication, and the product wraps modulo 2^64.
    // Swapping the two steps would give different fingerprints and no registered image would
    // match. A zero length returns the seed unchanged.
    for (uint64_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * FNV_PRIME;
    return h;
}

void spu_image_register(uint64_t fingerprint, SpuFn entry, int32_t index, const char *name) {
    if (entry == nullptr) return;
    for (uint32_t i = 0; i < g_images.count; ++i) {
        SpuImageRow &r = g_images.rows[i];
        // A known fingerprint is updated in place, so the latest registration wins, the count does
        // not grow, and this still works when the table is full.
        if (r.fingerprint != fingerprint) continue;
        r.entry = entry;
        r.index = index;
        r.name = name;
        return;
    }
    if (g_images.count >= SPU_IMAGE_REGISTRY_MAX) {
        std::fprintf(stderr, "[spu_workload] registry full (%u); dropping '%s'\n", SPU_IMAGE_REGISTRY_MAX,
                     name != nullptr ? name : "?");
        return;
    }
    g_images.rows[g_images.count++] = {fingerprint, entry, index, name};
}

SpuFn spu_image_lookup(uint64_t fingerprint, int32_t *out_index) {
    for (uint32_t i = 0; i < g_images.count; ++i) {
        const SpuImageRow &r = g_images.rows[i];
        if (r.fingerprint != fingerprint) continue;
        if (out_index != nullptr) *out_index = r.index;
        return r.entry;
    }
    // The index is written on a miss too, so a caller never reads a stale value; the null return
    // is what tells a miss from image 0.
    if (out_index != nullptr) *out_index = 0;
    return nullptr;
}

uint32_t spu_image_row_count() {
    return g_images.count;
}

const SpuImageRow *spu_image_rows() {
    return g_images.rows;
}

void spu_image_range_add(uint32_t guest_addr, uint32_t size, int32_t image) {
    uint32_t n = g_ranges.count.load(std::memory_order_relaxed);
    // The subtraction checks both ends at once: size 0 wraps to 0xFFFFFFFF and is refused, 0x40000
    // passes, 0x40001 is refused. A refused row is dropped silently.
    if (n >= SPU_IMAGE_RANGE_MAX || size - 1 > 0x3FFFFu) return;
    SpuImageRangeRow &r = g_ranges.rows[n];
    r = {};
    r.guest_addr = guest_addr;
    r.image = image;
    r.kind = SPU_RANGE_ROW;
    r.size = size;
    // The release store publishes the finished row to readers that load the count with acquire. It
    // does not arbitrate between writers: two concurrent adds could pick the same n, so rows must
    // be added by one thread at a time.
    g_ranges.count.store(n + 1, std::memory_order_release);
}

void spu_image_key_add(const uint8_t key[16], int32_t image) {
    uint32_t n = g_ranges.count.load(std::memory_order_relaxed);
    if (n >= SPU_IMAGE_RANGE_MAX) return;
    SpuImageRangeRow &r = g_ranges.rows[n];
    r = {};
    r.image = image;
    std::memcpy(r.key, key, 16);
    r.kind = SPU_KEY_ROW;
    g_ranges.count.store(n + 1, std::memory_order_release);
}

// Compares all 16 bytes and returns the first match, so with duplicate keys the older row wins. A
// result of 0 means no key matched, or that the matching row carries image 0.
int32_t spu_image_key_find(const uint8_t bytes[16]) {
    uint32_t n = g_ranges.count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i) {
        const SpuImageRangeRow &r = g_ranges.rows[i];
        if (r.kind == SPU_KEY_ROW && std::memcmp(r.key, bytes, 16) == 0) return r.image;
    }
    return 0;
}

uint32_t spu_image_range_count() {
    return g_ranges.count.load(std::memory_order_acquire);
}

// Only rows below a count obtained from spu_image_range_count are valid; read the count first.
const SpuImageRangeRow *spu_image_range_rows() {
    return g_ranges.rows;
}

// Two passes place functions of images with an entry ahead of those without one in every bucket,
// so the former are preferred when a request accepts both.
void spu_register_generated_images() {
    uint32_t n = spu_generated_image_count;
    for (uint32_t i = 0; i < n; ++i)
        if (spu_generated_images[i].entry != nullptr) register_desc(spu_generated_images[i]);
    spu_fn_set_register_image(0);
    for (uint32_t i = 0; i < n; ++i)
        if (spu_generated_images[i].entry == nullptr) register_desc(spu_generated_images[i]);
    // Leaves the wildcard index set, so functions registered later by hand do not inherit the last
    // image's number.
    spu_fn_set_register_image(0);
}

// Empties the tables without registering the generated images again. The lock only covers the
// cross-image list; lookups walk the chains without it, so none may run during a reset.
void spu_registry_reset() {
    std::lock_guard<std::mutex> hold(g_cross_lock);
    std::memset(static_cast<void *>(&g_fn), 0, sizeof g_fn);
    std::memset(static_cast<void *>(&g_images), 0, sizeof g_images);
    g_ranges.count.store(0, std::memory_order_relaxed);
}

// ---- ELF images -------------------------------------------------------------------------------------

// The fingerprints the lifter registered cover exactly these bytes, so the walk is the one it made:
// a program header counts while its first 20 bytes lie in the image, a section header while its first
// 24 do. Every sum is 64-bit.
uint64_t spu_elf_extent(const uint8_t *p, uint64_t available) {
    // 52 bytes is the size of an ELF32 file header, which makes the fixed-offset reads below
    // valid.
    if (p == nullptr || available < 52 || !elf32_be_header(p)) return 0;
    const uint64_t shoff = be32(p + 32), shentsize = be16(p + 46), shnum = be16(p + 48);
    const uint64_t phoff = be32(p + 28), phentsize = be16(p + 42), phnum = be16(p + 44);
    // Starts from the end of the section header table and grows to the furthest segment or
    // section. Example: a table at 0x1000 with 10 headers of 40 bytes ends at 0x1190; a segment at
    // 0x80 with 0x1200 file bytes moves the end to 0x1280.
    uint64_t end = shoff + shnum * shentsize;
    for (uint64_t i = 0; i < phnum; ++i) {
        uint64_t at = phoff + i * phentsize;
        if (at + 20 > available) break;
        uint64_t e = static_cast<uint64_t>(be32(p + at + 4)) + be32(p + at + 16);
        if (e > end) end = e;
    }
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t at = shoff + i * shentsize;
        if (at + 24 > available) break;
        // Such a section occupies no file bytes, so counting its size would push the extent too
        // far.
        if (be32(p + at + 4) == 8) continue;  // SHT_NOBITS
        uint64_t e = static_cast<uint64_t>(be32(p + at + 16)) + be32(p + at + 20);
        if (e > end) end = e;
    }
    return end < available ? end : available;
}

// A segment whose file bytes exceed its memory size would copy past the end it was checked against:
// such a load fails, as one leaving the local store or the bytes does.
bool spu_elf_load_ls(const uint8_t *p, uint64_t length, uint8_t *ls, uint32_t *out_entry) {
    if (p == nullptr || ls == nullptr || length <= 51 || !elf32_be_header(p)) return false;
    const uint64_t phoff = be32(p + 28), phnum = be16(p + 44);
    uint64_t phentsize = be16(p + 42);
    // Rows are read as 32 bytes, so a smaller stated size is raised to 32 and consecutive rows
    // cannot overlap.
    if (phentsize < 33) phentsize = 32;
    for (uint64_t i = 0; i < phnum; ++i) {
        uint64_t at = phoff + i * phentsize;
        if (at + 32 > length) break;
        const uint8_t *h = p + at;
        if (be32(h) != 1) continue;  // PT_LOAD
        const uint64_t offset = be32(h + 4), vaddr = be32(h + 8), filesz = be32(h + 16), memsz = be32(h + 20);
        // The operands are 64-bit, so sums of 32-bit fields cannot wrap past these checks.
        if (filesz > memsz || vaddr + memsz > SPU_LS_SIZE || offset + filesz > length) return false;
        std::memcpy(ls + vaddr, p + offset, filesz);
        // The part of a segment without file bytes reads as zero: with filesz 0x100 and memsz
        // 0x180, the last 0x80 bytes are cleared.
        std::memset(ls + vaddr + filesz, 0, memsz - filesz);
    }
    if (out_entry != nullptr) *out_entry = be32(p + 24);
    return true;
}

// The image record and its segment rows are guest data: the walk ends at the first row that leaves
// the guest memory the host may touch (checked for the whole table before the first row is read), and
// a segment whose source does so is skipped with a report; without guest memory nothing is copied.
void spu_thread_ctx_init(SpuContext *ctx, const SpuThreadInit *init) {
    if (ctx == nullptr || init == nullptr) return;
    // Comes first because everything set below would otherwise be erased.
    spu_context_zero(ctx);
    ctx->ls = ctx->ls_mem;
    ctx->thread_id = init->thread_id;
    ctx->group_id = init->group_id;
    ctx->pc = init->entry & SPU_LS_MASK;
    if (init->image >= 1) {
        ctx->image = init->image;
    } else {
        // Without an explicit image the entry address decides. Both "not found" (-1) and the
        // wildcard (0) end up as image 0.
        int32_t found = spu_fn_image_of(ctx->pc);
        ctx->image = found >= 1 ? found : 0;
    }
    const uint32_t rec = init->image_record;
    if (rec != 0 && vm_range_ok(rec, 16)) {
        const uint32_t table = vm_peek32(rec + 8);
        const int32_t count = static_cast<int32_t>(vm_peek32(rec + 12));
        // The game writes the table: only the rows in front of the first byte the host may not
        // touch (the top of guest memory, a guest stack's guard page) are read.
        uint64_t rows = table != 0 && count > 0 ? static_cast<uint64_t>(count) : 0;
        if (rows != 0 && !vm_range_ok(table, 24 * rows)) {
            // Rounds down to whole 24-byte rows: 100 readable bytes give 4 rows.
            rows = spu_guest_avail(table, 24 * rows) / 24;
            if (g_thread_skip_reports.fetch_add(1, std::memory_order_relaxed) < 16)
                std::fprintf(stderr,
                             "[spu] thread 0x%X: segment table 0x%08X of %d rows leaves guest memory -- %llu rows "
                             "read\n",
                             init->thread_id, table, count, static_cast<unsigned long long>(rows));
        }
        for (uint64_t i = 0; i < rows; ++i) {
            const uint32_t row = table + static_cast<uint32_t>(24 * i);
            const uint32_t type = vm_peek32(row);
            const uint32_t ls_addr = vm_peek32(row + 4) & SPU_LS_MASK;
            const uint32_t size = vm_peek32(row + 8);
            uint32_t src = vm_peek32(row + 16);
            // The source word is taken from offset 16, or from offset 20 when that is zero. For a
            // fill row the same word carries the fill value.
            if (src == 0) src = vm_peek32(row + 20);
            const uint32_t room = SPU_LS_SIZE - ls_addr;
            // Clips the segment at the end of the local store instead of wrapping: a 0x200-byte
            // segment starting 0x100 bytes before the end keeps 0x100.
            const uint32_t len = size < room ? size : room;
            if (type == 2) {
                // Only the low byte of the word is used, and zero is a valid fill, so unlike a
                // copy row this one needs no non-zero source.
                std::memset(ctx->ls_mem + ls_addr, static_cast<int>(src & 0xFF), len);
            } else if (type == 1 && src != 0 && !spu_guest_read(ctx->ls_mem + ls_addr, src, len)) {
                if (g_thread_skip_reports.fetch_add(1, std::memory_order_relaxed) < 16)
                    std::fprintf(stderr,
                                 "[spu] thread 0x%X: segment %d source 0x%08X+0x%X leaves guest memory -- skipped\n",
                                 init->thread_id, static_cast<int>(i), src, len);
            }
        }
    }
    // The four 64-bit arguments go to registers 3 to 6, high word first. Argument
    // 0x0000000112345678 gives words 0x1, 0x12345678, 0, 0.
    for (int i = 0; i < 4; ++i) {
        SpuReg &r = ctx->regs[3 + i];
        r._u32[0] = static_cast<uint32_t>(init->args[i] >> 32);
        r._u32[1] = static_cast<uint32_t>(init->args[i]);
        r._u32[2] = 0;
        r._u32[3] = 0;
    }
}

// ---- mailboxes and reservations ---------------------------------------------------------------------

void spu_mbox_lock(SpuMailboxQueue *q) {
    // Waits on plain loads and retries the exchange only once the lock looks free, which keeps
    // waiting cores from fighting over the cache line. The lock is not recursive: calling push,
    // pop or count while holding it would spin forever.
    std::atomic_ref<uint32_t> lock(q->lock);
    while (lock.exchange(1, std::memory_order_acquire) != 0) {
        while (lock.load(std::memory_order_relaxed) != 0) platform_cpu_relax();
    }
}

void spu_mbox_unlock(SpuMailboxQueue *q) {
    std::atomic_ref<uint32_t>(q->lock).store(0, std::memory_order_release);
}

// Appends in arrival order. A value pushed to a full queue is dropped without any sign to the
// caller.
void spu_mbox_push(SpuMailboxQueue *q, uint32_t value) {
    spu_mbox_lock(q);
    if (q->count < SPU_MBOX_DEPTH) {
        q->slots[(q->head + q->count) & 63] = value;
        // Refreshed after the slot is written, so a push into an empty queue makes the new value
        // the front.
        q->front = q->slots[q->head];
        q->count += 1;
    }
    spu_mbox_unlock(q);
}

uint32_t spu_mbox_pop(SpuMailboxQueue *q) {
    spu_mbox_lock(q);
    uint32_t v = q->front;
    if (q->count != 0) {
        q->head = (q->head + 1) & 63;
        // Taking the last value leaves front as it was, so a pop from an empty queue returns the
        // most recently popped value again. Callers that must tell the difference check the count.
        if (q->count != 1) q->front = q->slots[q->head];
        q->count -= 1;
    }
    spu_mbox_unlock(q);
    return v;
}

// A snapshot: another thread may push or pop as soon as the lock is released.
uint32_t spu_mbox_count(SpuMailboxQueue *q) {
    spu_mbox_lock(q);
    uint32_t n = q->count;
    spu_mbox_unlock(q);
    return n;
}

void spu_resv_poll_lost(SpuContext *ctx) {
    // Without the event enabled the reservation is left alone, even if its line has changed.
    if ((ctx->event_mask & SPU_EVENT_LOST_RESERVATION) == 0 || spu_resv_active_load(ctx) == 0 || vm_base == nullptr)
        return;
    const uint32_t ea = ctx->resv_ea;
    if (ea == 0 || !vm_range_ok(ea, 128)) return;
    // Loss is detected by comparing the 128-byte line with the copy in the context, so a store
    // that writes identical bytes does not count.
    if (std::memcmp(vm_base + ea, ctx->resv_line, 128) != 0) {
        // Dropping the reservation makes later polls return early, so one loss raises the event
        // once.
        std::atomic_ref<uint32_t>(ctx->resv_active).store(0, std::memory_order_relaxed);
        spu_event_status_or(ctx, SPU_EVENT_LOST_RESERVATION);
    }
}
