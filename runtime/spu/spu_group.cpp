// SPU thread groups and the LV2 SPU system calls that create, start, join and destroy them, the image
// calls that turn SPU ELFs into image records, and the group start's choice of how each thread runs
// on the host: lifted code over its own context, a host program, a lifted image matched by
// fingerprint in a job context, the interpreter, or nothing.
//
// Guest records are read through checked accesses; an out-address that leaves guest memory answers
// EFAULT before anything changes; an ELF whose loadable bytes leave the guest memory the host may
// touch is refused as a missing source is (-14, the record zeroed), since a thread start copies those
// bytes. A group start never restarts a thread whose host thread still
// runs (ESTAT). Terminate and destroy ask running threads to stop; destroy frees a thread's context
// only once its host thread has ended.
#include "runtime/spu/spu_threads.h"

#include "platform/platform_file.h"
#include "runtime/diag/diag.h"
#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// Two fixed tables carry the state: a group names its threads through slot_index, and a slot names
// its group through group_id. The image calls write a guest record that thread initialise later
// reads for its entry, group start turns each initialised slot into a run, and join or destroy
// collects it. g_spu_table_lock covers claiming, starting and freeing entries, while each slot's
// publish_lock covers its context pointers. The lookups take no lock and rely on in_use being
// stored last when an entry is claimed. Code that holds both locks takes the table lock first.
SpuThreadGroup g_spu_groups[SPU_GROUP_COUNT];
SpuThreadSlot g_spu_slots[SPU_SLOT_COUNT];
SpuSlotHost g_spu_slot_host[SPU_SLOT_COUNT];
std::mutex g_spu_table_lock;
// Holds the latest nonzero argument address given to thread initialise; a thread without an
// argument block leaves the previous value.
std::atomic<uint32_t> spu_last_thread_arg{0};

namespace {

// The window is 8 MiB and a staged file at most 1 MiB, so at least eight files fit before the
// cursor returns to the start and older bytes are overwritten.
constexpr uint32_t STAGING_START = 0x0D800000u;
constexpr uint32_t STAGING_END = 0x0E000000u;
constexpr uint32_t IMAGE_FILE_MAX = 0x100000u;
// Counts segment records, not program headers: one loadable header can produce two records.
constexpr uint32_t IMPORT_SEGMENTS_MAX = 32;
constexpr uint64_t LIFTED_EXTENT_LIMIT = 0x100000;
constexpr uint32_t HOST_PROGRAM_SPURS = 0x5B555253u;

// The id counters are not stepped back when an entry is freed, so a stale id does not match a
// later group or thread until the 32-bit counter has wrapped.
std::atomic<uint32_t> g_next_group{SPU_GROUP_ID_BASE};
std::atomic<uint32_t> g_next_thread{SPU_THREAD_ID_BASE};
std::mutex g_staging_lock;
uint32_t g_staging_cursor = STAGING_START;  // under g_staging_lock

std::atomic<uint32_t> g_import_count{0};
std::atomic<uint32_t> g_group_starts{0};
std::atomic<int> g_instdump{-1};
// Goes from 0 to 1 at the first use of the host kernel program, so that later thread
// initialisations do not register it again.
std::atomic<uint32_t> g_spurs_kernel_registered{0};
std::mutex g_dump_lock;
// Sources already taken for dumping. Once 16 are listed, no further source is dumped.
uint32_t g_dumped_sources[16];  // under g_dump_lock
uint32_t g_dumped_count = 0;

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Presence alone counts: a variable set to an empty string or to 0 still switches the feature on.
bool env_on(const char *name) {
    return std::getenv(name) != nullptr;
}

// A result address is fine when it is 0 (nothing stored) or the whole value fits in guest memory.
bool out_ok(uint32_t a, uint32_t size) {
    return a == 0 || vm_range_ok(a, size);
}

// Drops the store when the address is 0 or out of range. Handlers that must report a bad address
// therefore test it with out_ok before they change anything.
void store32(uint32_t a, uint32_t v) {
    if (a != 0 && vm_range_ok(a, 4)) guest_store32(a, v);
}

uint32_t read32_or0(uint32_t a) {
    return vm_range_ok(a, 4) ? vm_peek32(a) : 0;
}

// The table fields are plain integers that other host threads change, hence the atomic_ref. The
// acquire pairs with the release in atomic_store: whoever sees in_use set also sees the fields
// written before it.
uint32_t atomic_load(const uint32_t &w) {
    return std::atomic_ref<const uint32_t>(w).load(std::memory_order_acquire);
}

void atomic_store(uint32_t &w, uint32_t v) {
    std::atomic_ref<uint32_t>(w).store(v, std::memory_order_release);
}

// The slot a group index names, when it still belongs to the group.
SpuThreadSlot *group_slot(const SpuThreadGroup *g, uint32_t i) {
    const uint32_t s = g->slot_index[i];
    // Unused positions hold SPU_SLOT_NONE, and an index beyond the table must not reach the array
    // access below.
    if (s >= SPU_SLOT_COUNT) return nullptr;
    SpuThreadSlot *slot = &g_spu_slots[s];
    // The index in the group can outlive the thread. After the slot has been freed, or claimed for
    // another group, one of these two tests rejects it.
    if (atomic_load(slot->in_use) == 0 || slot->group_id != g->id) return nullptr;
    return slot;
}

// Bounds the loops over slot_index by its eight usable positions, whatever the stored count is.
uint32_t group_threads(const SpuThreadGroup *g) {
    return g->thread_count < 8 ? g->thread_count : 8;
}

// The four argument words of a block (0 when there is none or it leaves guest memory).
void read_args(uint32_t block, uint64_t out[4]) {
    // Clearing first makes the result all or nothing: a block that is null or only partly
    // accessible gives four zeros, not a mix.
    for (int i = 0; i < 4; ++i) out[i] = 0;
    if (block == 0 || !vm_range_accessible(block, 32)) return;
    for (int i = 0; i < 4; ++i) out[i] = vm_peek64(block + 8u * static_cast<uint32_t>(i));
}

// The size SPU_DUMP_IMPORT writes: the section-header table's end when it is plausible, else the end
// of the loadable segments' bytes (at least 64).
uint32_t import_dump_length(uint32_t src) {
    uint32_t seg_end = 64;
    // 52 bytes is the size of a 32-bit ELF header. Offset 28 holds the program-header table's
    // offset, 42 the size of one entry and 44 the number of entries.
    if (vm_range_accessible(src, 52)) {
        const uint32_t phoff = vm_peek32(src + 28);
        uint32_t phentsize = vm_peek16(src + 42);
        if (phentsize == 0) phentsize = 32;
        const uint32_t phnum = vm_peek16(src + 44);
        for (uint32_t i = 0; i < phnum; ++i) {
            // Computed in 64 bits, so that a large table offset runs past 4 GiB and is caught
            // below instead of wrapping to a low guest address.
            const uint64_t ph = static_cast<uint64_t>(src) + phoff + static_cast<uint64_t>(i) * phentsize;
            if (ph + 24 > 0x100000000ull || !vm_range_accessible(static_cast<uint32_t>(ph), 24)) break;
            const uint32_t p = static_cast<uint32_t>(ph);
            // Type 1 is a loadable segment; other headers do not count towards the length.
            if (vm_peek32(p) != 1) continue;
            // File offset plus file size. A segment at offset 0x100 with 0x400 bytes ends at
            // 0x500, and the largest such end is kept.
            const uint64_t end = static_cast<uint64_t>(vm_peek32(p + 4)) + vm_peek32(p + 16);
            if (end > seg_end && end <= 0xFFFFFFFFu) seg_end = static_cast<uint32_t>(end);
        }
        // Table offset plus entry size times entry count. An offset of 0x2000 with 10 entries of
        // 40 bytes gives 0x2190. The value is used only if it is below 4 MiB and lies past the
        // segments' end.
        const uint64_t sh_end = static_cast<uint64_t>(vm_peek32(src + 32)) +
                                static_cast<uint64_t>(vm_peek16(src + 46)) * vm_peek16(src + 48);
        if (sh_end < 0x400000 && sh_end > seg_end) return static_cast<uint32_t>(sh_end);
    }
    return seg_end;
}

// Writes the ELF at src to the directory named by SPU_DUMP_IMPORT, at most once per source
// address. An empty value counts as unset.
void import_dump(uint32_t src) {
    const char *dir = std::getenv("SPU_DUMP_IMPORT");
    if (dir == nullptr || *dir == '\0') return;
    {
        std::lock_guard<std::mutex> hold(g_dump_lock);
        for (uint32_t i = 0; i < g_dumped_count; ++i)
            if (g_dumped_sources[i] == src) return;
        if (g_dumped_count >= 16) return;
        // The source is listed before anything is written, so two threads importing it together
        // produce one dump, and a failed write is not tried again.
        g_dumped_sources[g_dumped_count++] = src;
    }
    const uint32_t len = import_dump_length(src);
    // Clips the length at the end of the 32-bit guest space. For src 0xFFFFF000 and a length of
    // 0x2000, 0x1000 bytes remain.
    const uint64_t avail = static_cast<uint64_t>(len) <= 0x100000000ull - src ? len : 0x100000000ull - src;
    if (!vm_range_accessible(src, avail)) return;
    char path[1024];
    std::snprintf(path, sizeof path, "%s/import_%08X.elf", dir, src);
    if (!platform_file_replace_atomic(path, vm_base + src, avail)) return;
    std::fprintf(stderr, "[SPU] import dumped: %s (%u bytes)\n", path, static_cast<uint32_t>(avail));
}

void import_backtrace() {
    // fetch_add returns the count before this call, so the first three imports, which see 0, 1 and
    // 2, print a backtrace.
    if (g_import_count.fetch_add(1, std::memory_order_relaxed) >= 3) return;
    uint32_t frames[24];
    const int n = ppu_guest_frames(frames, 24, 81920);
    std::string line = "[SPU]   import bt:";
    char item[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(item, sizeof item, " %08X", frames[i]);
        line += item;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

// A segment record before it is written to guest memory. Type 1 is copied from src, and type 2 is
// the part of a segment with no bytes in the file, whose src is 0.
struct ImportSegment {
    uint32_t type;
    uint32_t ls;
    uint32_t size;
    uint32_t src;
};

// Copies the guest string at a (at most cap - 1 bytes; reading stops outside guest memory).
void copy_guest_string(char *dst, size_t cap, uint32_t a) {
    size_t n = 0;
    // Testing n + 1 keeps one byte for the terminator, so the result is terminated even when the
    // guest string is longer than the buffer.
    for (; n + 1 < cap; ++n) {
        // The address is formed in 64 bits, so a string that reaches the top of guest memory ends
        // there instead of continuing at address 0.
        const uint64_t at = static_cast<uint64_t>(a) + n;
        if (at > 0xFFFFFFFFull || !vm_range_accessible(static_cast<uint32_t>(at), 1)) break;
        const char c = static_cast<char>(vm_peek8(static_cast<uint32_t>(at)));
        if (c == '\0') break;
        dst[n] = c;
    }
    dst[n] = '\0';
}

// Tests the address itself, so the error paths can call it before img has been validated.
void zero_image(uint32_t img) {
    if (img == 0 || !vm_range_ok(img, 16)) return;
    for (uint32_t k = 0; k < 16; k += 4) guest_store32(img + k, 0);
}

// ---- group start: the diagnostics of its first calls ----------------------------------------------

void instdump_block(uint32_t base) {
    // Prints ten rows of four words, 160 bytes in all. The caller checks the range beforehand.
    for (uint32_t row = 0; row < 10; ++row) {
        std::fprintf(stderr, "  +0x%03X:", row * 16);
        for (uint32_t w = 0; w < 4; ++w) std::fprintf(stderr, " %08X", vm_peek32(base + row * 16 + w * 4));
        std::fprintf(stderr, "\n");
    }
}

void start_diagnostics(uint32_t id) {
    const uint32_t n = g_group_starts.fetch_add(1, std::memory_order_relaxed);
    // Only the first four group starts of the process get this far; the counter runs over all
    // groups, not per id.
    if (n >= 4) return;
    if (env_switch_present(&g_instdump, "TQMX_INSTDUMP") && vm_base != nullptr) {
        const uint32_t base = 0x40009D00u;
        // A limit of 0 means there is none to test. The higher of the two blocks decides: when it
        // fits below the limit, so does the lower one.
        if (vm_size_limit != 0 && static_cast<uint64_t>(0x40009F00u) + 160 > vm_size_limit) {
            std::fprintf(stderr,
                         "[INSTDUMP] group_start id=0x%X CellSpurs@0x%08X is past the mapped guest range (0x%08X), not "
                         "read\n",
                         id, base, static_cast<uint32_t>(vm_size_limit));
        } else if (vm_range_accessible(base, 0x140) && vm_range_accessible(0x40009F00u, 160)) {
            std::fprintf(stderr, "[INSTDUMP] group_start id=0x%X CellSpurs@0x%08X (0x140 bytes):\n", id, base);
            instdump_block(base);
            instdump_block(0x40009F00u);
        }
    }
    if (env_on("TQMX_GUARD_INST")) ppu_guard_arm(0x40009D00u);
}

// The image index of a thread whose image record came from the firmware import: its ELF measured,
// fingerprinted and looked up (0 when unknown).
int32_t lifted_image_index(uint32_t image_addr) {
    // Each step that fails ends in 0, the value the callers take for an unknown image: no recorded
    // source, no accessible bytes or no measurable ELF.
    const uint32_t src = spu_image_source_lookup(image_addr);
    if (src == 0) return 0;
    const uint64_t avail = spu_guest_avail(src, LIFTED_EXTENT_LIMIT);
    if (avail == 0) return 0;
    // The fingerprint covers exactly the measured extent, so the extent has to be found first;
    // hashing the whole accessible range would take in bytes behind the ELF.
    const uint64_t extent = spu_elf_extent(vm_base + src, avail);
    if (extent == 0) return 0;
    int32_t index = 0;
    spu_image_lookup(spu_image_fingerprint(vm_base + src, extent), &index);
    return index;
}

// Prepares the slot's completion event for a new run. It is created once and reset from then on,
// because a signal left from the previous run would let a join return while the new run is still
// going.
void slot_event_arm(SpuThreadSlot *slot) {
    SpuSlotHost &h = spu_slot_host(slot);
    if (slot->event_ready == 0) {
        platform_event_init(&h.done, true, false);
        slot->event_ready = 1;
    } else {
        platform_event_reset(&h.done);
    }
}

// Collects a slot's host thread that ended (running already 0).
void slot_join(SpuThreadSlot *slot) {
    // Clearing host_started after the join makes a second call do nothing. Destroy, start and join
    // all call this under the table lock, so two of them cannot collect the same host thread.
    if (slot->host_started == 0) return;
    platform_thread_join(&spu_slot_host(slot).thread);
    slot->host_started = 0;
}

// Asks whatever the slot runs to stop: its own context for lifted code, the published one for a
// run that brought its own. publish_lock keeps either from being deleted by destroy meanwhile. The
// wake follows the request, so that a waiting thread finds it when it looks again.
void request_stop(SpuThreadSlot *slot) {
    std::lock_guard<std::mutex> hold(spu_slot_host(slot).publish_lock);
    if (slot->ctx != nullptr) {
        spu_request_stop(slot->ctx, 1);
        spu_wake(slot->ctx);
    }
    if (slot->published != nullptr) {
        spu_request_stop(slot->published, 1);
        spu_wake(slot->published);
    }
}

}  // namespace

// ---- lookups --------------------------------------------------------------------------------------

SpuThreadGroup *spu_group_find(uint32_t id) {
    // Walks the table without a lock. The pointer returned does not keep the entry claimed, so a
    // caller that needs it to stay claimed must hold the table lock.
    for (SpuThreadGroup &g : g_spu_groups)
        if (atomic_load(g.in_use) != 0 && atomic_load(g.id) == id) return &g;
    return nullptr;
}

SpuThreadSlot *spu_slot_find(uint32_t tid) {
    for (SpuThreadSlot &s : g_spu_slots)
        if (atomic_load(s.in_use) != 0 && atomic_load(s.thread_id) == tid) return &s;
    return nullptr;
}

// ---- 156, 157: images ------------------------------------------------------------------------------

uint64_t sys_spu_image_import(PpuContext *ctx) {
    // Builds the image record in three steps: check the addresses and the ELF magic, collect the
    // segments on the host stack, then write the records and the header. Nothing but a zeroed
    // header reaches guest memory before all collected segments have passed their checks.
    const uint32_t img = lo32(ctx->gpr[3]);
    const uint32_t src = lo32(ctx->gpr[4]);
    // The null cases answer with the plain value -14, whereas an img that leaves guest memory gets
    // the EFAULT result below.
    if (img == 0 || src == 0 || vm_base == nullptr) {
        zero_image(img);
        return static_cast<uint64_t>(-14);
    }
    if (!vm_range_ok(img, 16)) return lv2_result(CELL_EFAULT);
    // The word is the ELF magic, 0x7F followed by the letters E, L and F. The range test comes
    // first because the header fields up to offset 52 are read without further checks.
    if (!vm_range_accessible(src, 52) || vm_peek32(src) != 0x7F454C46u) {
        zero_image(img);
        std::fprintf(stderr, "[SPU] image_import img=0x%08X src=0x%08X -- not an ELF\n", img, src);
        return static_cast<uint64_t>(-8);
    }
    import_backtrace();
    import_dump(src);
    const uint32_t entry = vm_peek32(src + 24);

    const uint32_t phoff = vm_peek32(src + 28);
    uint32_t phentsize = vm_peek16(src + 42);
    if (phentsize == 0) phentsize = 32;
    const uint32_t phnum = vm_peek16(src + 44);
    ImportSegment segs[IMPORT_SEGMENTS_MAX];
    uint32_t n = 0;
    // The walk ends at the last header or when the record array is full, whichever comes first.
    for (uint32_t i = 0; i < phnum && n < IMPORT_SEGMENTS_MAX; ++i) {
        const uint64_t ph = static_cast<uint64_t>(src) + phoff + static_cast<uint64_t>(i) * phentsize;
        // A header outside guest memory ends the walk.
        if (ph + 24 > 0x100000000ull || !vm_range_accessible(static_cast<uint32_t>(ph), 24)) break;
        const uint32_t p = static_cast<uint32_t>(ph);
        if (vm_peek32(p) != 1) continue;
        const uint32_t offset = vm_peek32(p + 4);
        const uint32_t vaddr = vm_peek32(p + 8);
        const uint32_t filesz = vm_peek32(p + 16);
        const uint32_t memsz = vm_peek32(p + 20);
        // One bad segment refuses the whole image. Returning here is still harmless to guest
        // state, since neither the raw image nor the ring has been touched yet.
        if (!hle_spu_segment_source_ok(src, offset, filesz)) {
            zero_image(img);
            std::fprintf(stderr,
                         "[SPU] image_import img=0x%08X src=0x%08X -- segment %u (offset 0x%X, 0x%X bytes) outside "
                         "guest memory\n",
                         img, src, i, offset, filesz);
            return static_cast<uint64_t>(-14);
        }
        const uint32_t before = n;
        segs[n++] = {1, vaddr, filesz, src + offset};
        // The memory beyond the file bytes becomes a second record. With vaddr 0x3000, filesz
        // 0x400 and memsz 0x1000, the copy covers 0x400 bytes at 0x3000 and the second record
        // 0xC00 bytes at 0x3400. When the first record took the last array place, index 31, the
        // second is left out.
        if (memsz > filesz && before < IMPORT_SEGMENTS_MAX - 1) segs[n++] = {2, vaddr + filesz, memsz - filesz, 0};
    }
    // Every import also becomes the program a raw SPU runs next.
    spu_raw_image_import(src, entry);
    // Allocated only after the walk, when the final number of records is known.
    const uint32_t base = hle_spu_ring_alloc(n);
    // A record takes 24 bytes: type, local store address and size at offsets 0, 4 and 8, and the
    // source address repeated in both words at 16 and 20. For a type 2 record both source words
    // are 0.
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t at = base + 24 * k;
        guest_store32(at + 0, segs[k].type);
        guest_store32(at + 4, segs[k].ls);
        guest_store32(at + 8, segs[k].size);
        guest_store32(at + 16, segs[k].src);
        guest_store32(at + 20, segs[k].src);
    }
    // The header is four words: type 0, entry point, address of the records and their number.
    // Without any segment the address is 0, so the ring address is not handed out.
    guest_store32(img + 0, 0);
    guest_store32(img + 4, entry);
    guest_store32(img + 8, n != 0 ? base : 0);
    guest_store32(img + 12, n);
    std::fprintf(stderr, "[SPU] image_import img=0x%08X src=0x%08X -> entry=0x%05X nsegs=%d\n", img, src, entry,
                 static_cast<int>(n));
    return CELL_OK;
}

// Copies an ELF file from the host into the staging window and lets the import handler do the
// rest. When the file cannot be opened, measured or read, the call still returns CELL_OK and
// leaves a record of type 1 whose other words are 0.
uint64_t sys_spu_image_open(PpuContext *ctx) {
    const uint32_t img = lo32(ctx->gpr[3]);
    const uint32_t path_addr = lo32(ctx->gpr[4]);
    if (img != 0) {
        if (!vm_range_ok(img, 16)) return lv2_result(CELL_EFAULT);
        zero_image(img);
        guest_store32(img, 1);
    }
    if (path_addr == 0) {
        std::fprintf(stderr, "[SPU] image_open img=0x%08X path=NULL \xE2\x80\x94 empty image\n", img);
        return CELL_OK;
    }
    char guest_path[1024];
    copy_guest_string(guest_path, sizeof guest_path, path_addr);
    char host_path[1024];
    // A failed translation empties the host path, which sends the call into the same branch as a
    // file that does not open.
    if (sys_fs_translate_path(guest_path, host_path, sizeof host_path) != 0) host_path[0] = '\0';
    FILE *f = host_path[0] != '\0' ? std::fopen(host_path, "rb") : nullptr;
    if (f == nullptr) {
        std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' (host: %s) \xE2\x80\x94 open failed\n", img,
                     guest_path, host_path);
        return CELL_OK;
    }
    // Stays -1 when the seek fails, so the size test below rejects that case together with an
    // empty file.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (size < 1 || size > static_cast<long>(IMAGE_FILE_MAX)) {
        std::fclose(f);
        std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' \xE2\x80\x94 implausible size %ld\n", img,
                     guest_path, size);
        return CELL_OK;
    }
    // The file is read into a host buffer first; a short read then leaves the staging window and
    // its cursor as they were.
    std::string bytes(static_cast<size_t>(size), '\0');
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size()) {
        std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' \xE2\x80\x94 short read (%zu of %ld)\n", img,
                     guest_path, got, size);
        return CELL_OK;
    }
    uint32_t at;
    {
        std::lock_guard<std::mutex> hold(g_staging_lock);
        // A file that would cross the window's end goes to its start instead, so a staged image is
        // contiguous.
        if (static_cast<uint64_t>(g_staging_cursor) + static_cast<uint64_t>(size) > STAGING_END)
            g_staging_cursor = STAGING_START;
        at = g_staging_cursor;
        // Rounds the reservation up to 128 bytes: a file of 1000 bytes advances the cursor by
        // 1024. The lock is needed just for this reservation, as each caller then copies into its
        // own range.
        g_staging_cursor += (static_cast<uint32_t>(size) + 127u) & ~127u;
    }
    if (!vm_range_accessible(at, static_cast<uint64_t>(size))) return CELL_OK;
    std::memcpy(vm_base + at, bytes.data(), bytes.size());
    // The memcpy goes around guest_store32, so the written range has to be reported separately.
    vm_note_host_write(at, static_cast<uint32_t>(size));
    std::fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' staged %ld bytes at 0x%08X\n", img, guest_path, size,
                 at);
    // The import handler takes its arguments from the registers. r3 already holds img, r4 is
    // borrowed for the staged address and r5 is set to 1; both are put back so the caller finds
    // its own values.
    const uint64_t r4 = ctx->gpr[4], r5 = ctx->gpr[5];
    ctx->gpr[4] = at;
    ctx->gpr[5] = 1;
    const uint64_t rc = sys_spu_image_import(ctx);
    ctx->gpr[4] = r4;
    ctx->gpr[5] = r5;
    return rc;
}

// ---- 170, 171: groups -----------------------------------------------------------------------------

namespace {

uint64_t sys_spu_thread_group_create(PpuContext *ctx) {
    const uint32_t id_addr = lo32(ctx->gpr[3]);
    const uint32_t num = lo32(ctx->gpr[4]);
    const int32_t prio = static_cast<int32_t>(ctx->gpr[5]);
    const uint32_t attr = lo32(ctx->gpr[6]);
    std::fprintf(stderr, "[SPU] thread_group_create(num=%u prio=%d)\n", num, prio);
    // Both addresses are checked before a group is claimed, so a bad pointer does not cost a table
    // entry.
    if (!out_ok(id_addr, 4) || (attr != 0 && !vm_range_ok(attr, 12))) return lv2_result(CELL_EFAULT);
    std::lock_guard<std::mutex> hold(g_spu_table_lock);
    SpuThreadGroup *g = nullptr;
    for (SpuThreadGroup &c : g_spu_groups)
        if (atomic_load(c.in_use) == 0) {
            g = &c;
            break;
        }
    if (g == nullptr) {
        std::fprintf(stderr, "[SPU] group_create: out of groups\n");
        return ~0ull;
    }
    // Zeroing also leaves run_state at 0, which join takes as not started.
    std::memset(static_cast<void *>(g), 0, sizeof *g);
    // 0 is a valid slot number, so after the memset the positions have to be marked as unused
    // explicitly.
    for (uint32_t &s : g->slot_index) s = SPU_SLOT_NONE;
    g->id = g_next_group.fetch_add(1, std::memory_order_relaxed);
    // A group that is joined without having been started reports this cause, together with the
    // zeroed exit status.
    g->join_cause = 2;
    // A request for 12 threads is stored as 8, the number of positions the group can hold.
    g->thread_count = num < 8 ? num : 8;
    g->priority = prio;
    uint32_t type = 0;
    if (attr != 0) {
        // The attribute block holds name size, name address and type. The size only decides
        // whether a name is read; the copy is bounded by the destination and the terminator. The
        // type goes no further than the log line.
        const uint32_t name_size = vm_peek32(attr);
        const uint32_t name_addr = vm_peek32(attr + 4);
        type = vm_peek32(attr + 8);
        if (name_size != 0 && name_addr != 0) copy_guest_string(g->name, sizeof g->name, name_addr);
    }
    // Set last, because lookups without the lock accept the group from this moment on.
    atomic_store(g->in_use, 1);
    store32(id_addr, g->id);
    std::fprintf(stderr, "[SPU] group_create -> id=0x%X num=%u prio=%d type=0x%X name=%.31s\n", g->id,
                 g->thread_count, prio, type, g->name);
    return CELL_OK;
}

uint64_t sys_spu_thread_group_destroy(PpuContext *ctx) {
    const uint32_t id = lo32(ctx->gpr[3]);
    const uint32_t lr = lo32(ctx->lr), cia = lo32(ctx->cia);
    // The switch spares a single group, the one with the first id handed out; later groups are
    // destroyed as usual.
    if (env_on("TQMX_KEEPGROUP") && id == SPU_GROUP_ID_BASE) {
        std::fprintf(stderr,
                     "[SPU] group_destroy id=0x%X SKIPPED (TQMX_KEEPGROUP) caller_lr=0x%08X cia=0x%08X r1=0x%08X "
                     "r2=0x%08X\n",
                     id, lr, cia, lo32(ctx->gpr[1]), lo32(ctx->gpr[2]));
        ppu_dump_guest_stack(ctx, "group_destroy-caller");
        return CELL_OK;
    }
    std::lock_guard<std::mutex> hold(g_spu_table_lock);
    if (SpuThreadGroup *g = spu_group_find(id)) {
        for (uint32_t i = 0; i < group_threads(g); ++i) {
            SpuThreadSlot *slot = group_slot(g, i);
            if (slot == nullptr) continue;
            if (atomic_load(slot->running) != 0) {
                request_stop(slot);
                // The wait is bounded, so a thread that does not react to the request delays the
                // destroy but does not block it for good.
                if (slot->event_ready != 0) platform_event_wait(&spu_slot_host(slot).done, 1000);
            }
            // Read again after the wait. The host thread is joined before its buffers are freed,
            // since it works on them until it ends.
            if (atomic_load(slot->running) == 0) {
                slot_join(slot);
                // request_stop reads slot->ctx under this lock, so the pointer is cleared under it
                // as well.
                std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
                std::free(slot->ls_buf);
                slot->ls_buf = nullptr;
                if (slot->ctx != nullptr) {
                    // The reservation and the transfer engine are given up while the context still
                    // exists, because both calls take it as their key.
                    spu_resv_release_holder(slot->ctx);
                    spu_mfc_engine_release(slot->ctx);
                }
                spu_context_delete(slot->ctx);
                slot->ctx = nullptr;
            } else {
                std::fprintf(stderr, "[SPU] group_destroy id=0x%X: tid=0x%X still runs -- its context is kept\n", id,
                             slot->thread_id);
            }
            // The slot is released even when its thread still runs. Thread initialise also tests
            // running, so the slot is not handed out again until that run has ended, and its
            // context and buffer are then taken over by the new thread.
            atomic_store(slot->in_use, 0);
        }
        atomic_store(g->in_use, 0);
    }
    std::fprintf(stderr, "[SPU] group_destroy id=0x%X  caller_lr=0x%08X cia=0x%08X r3..r6=%08X %08X %08X %08X\n", id,
                 lr, cia, lo32(ctx->gpr[3]), lo32(ctx->gpr[4]), lo32(ctx->gpr[5]), lo32(ctx->gpr[6]));
    return CELL_OK;
}

// ---- 172: thread initialise ------------------------------------------------------------------------

uint64_t sys_spu_thread_initialize(PpuContext *ctx) {
    // Claims a slot, fills it from the image record and the argument block, and links it into the
    // group. Nothing runs yet; the entry value stored here is what group start later uses to
    // choose the way to run.
    const uint32_t tid_addr = lo32(ctx->gpr[3]);
    const uint32_t gid = lo32(ctx->gpr[4]);
    const uint32_t index = lo32(ctx->gpr[5]);
    const uint32_t img = lo32(ctx->gpr[6]);
    const uint32_t args = lo32(ctx->gpr[8]);
    if (!out_ok(tid_addr, 4)) return lv2_result(CELL_EFAULT);
    std::unique_lock<std::mutex> hold(g_spu_table_lock);
    SpuThreadGroup *g = spu_group_find(gid);
    if (g == nullptr) {
        std::fprintf(stderr, "[SPU] thread_init: group 0x%X not found\n", gid);
        return ~0ull;
    }
    SpuThreadSlot *slot = nullptr;
    for (SpuThreadSlot &s : g_spu_slots)
        if (atomic_load(s.in_use) == 0 && atomic_load(s.running) == 0) {
            slot = &s;
            break;
        }
    if (slot == nullptr) return ~0ull;
    {
        // The record is zeroed after its first four words; the host resources stay with the slot.
        std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
        // These fields describe host resources that outlive the thread record. Zeroing them would
        // lose the two allocations, an ended host thread that still has to be joined, and the
        // knowledge that the event exists.
        SpuContext *keep_ctx = slot->ctx;
        uint8_t *keep_ls = slot->ls_buf;
        const uint32_t keep_started = slot->host_started;
        const uint32_t keep_event = slot->event_ready;
        unsigned char *p = reinterpret_cast<unsigned char *>(slot);
        std::memset(p + offsetof(SpuThreadSlot, exit_status), 0, sizeof *slot - offsetof(SpuThreadSlot, exit_status));
        slot->ctx = keep_ctx;
        slot->ls_buf = keep_ls;
        slot->host_started = keep_started;
        slot->event_ready = keep_event;
    }
    slot->thread_id = g_next_thread.fetch_add(1, std::memory_order_relaxed);
    slot->group_id = gid;
    slot->index = index;
    if (args != 0) spu_last_thread_arg.store(args, std::memory_order_relaxed);
    // Word 1 of the image record, where the import stored the entry. Without an image, or with one
    // out of range, the entry is 0.
    if (img != 0) slot->entry = read32_or0(img + 4);
    slot->image_addr = img;
    slot->arg_addr = args;
    // The argument words are copied now. Later changes the guest makes to the block have no effect
    // unless thread_set_argument reads it again.
    read_args(args, slot->args);
    if (env_on("TQMX_SPURSKERNEL") && (slot->entry == 0 || slot->entry == 0x818)) {
        // Replaces the entry with the key of the host program, so that group start finds it in the
        // host program table instead of going on to the image.
        slot->entry = HOST_PROGRAM_SPURS;
        if (g_spurs_kernel_registered.exchange(1) == 0)
            spu_hle_program_register(HOST_PROGRAM_SPURS, spu_hle_spurs_kernel, 0);
    }
    // slot_index has positions 0 to 7. Group start, terminate, join and destroy reach a thread
    // through this link, not through the slot table.
    if (index <= 7) g->slot_index[index] = spu_slot_number(slot);
    atomic_store(slot->in_use, 1);
    const uint32_t tid = slot->thread_id;
    if (env_on("SPU_IMG_DUMP") && index == 0 && img != 0 && vm_range_ok(img, 16)) {
        const uint32_t segs = vm_peek32(img + 8), nsegs = vm_peek32(img + 12);
        std::fprintf(stderr, "[SPUIMG] img=0x%08X type=0x%X entry=0x%X segs=0x%08X nsegs=%u\n", img, vm_peek32(img),
                     vm_peek32(img + 4), segs, nsegs);
        // Lists at most eight records, however many the header claims, and stops at the first one
        // outside guest memory.
        for (uint32_t k = 0; k < nsegs && k < 8; ++k) {
            const uint64_t at = static_cast<uint64_t>(segs) + 24ull * k;
            if (at + 24 > 0x100000000ull || !vm_range_ok(static_cast<uint32_t>(at), 24)) break;
            const uint32_t a = static_cast<uint32_t>(at);
            std::fprintf(stderr, "[SPUIMG]  seg%u type=0x%X ls=0x%X size=0x%X src=0x%08X%08X\n", k, vm_peek32(a),
                         vm_peek32(a + 4), vm_peek32(a + 8), vm_peek32(a + 16), vm_peek32(a + 20));
        }
    }
    // A diagnostic switch that stores the thread id at offset 0x38 from the image address, past
    // the 16-byte record, and logs the value it replaces.
    if (env_on("TQMX_SPUREADY") && img != 0 && vm_range_ok(img + 0x38, 4)) {
        const uint32_t was = vm_peek32(img + 0x38);
        guest_store32(img + 0x38, tid);
        std::fprintf(stderr, "[SPUREADY] wrote tid=0x%X to img+0x38=0x%08X (was 0x%08X)\n", tid, img + 0x38, was);
    }
    hold.unlock();
    store32(tid_addr, tid);
    std::fprintf(stderr, "[SPU] thread_init group=0x%X index=%u img=0x%08X args=0x%08X -> tid=0x%X entry=0x%08X\n", gid,
                 index, img, args, tid, slot->entry);
    return CELL_OK;
}

// ---- 173: group start ------------------------------------------------------------------------------

enum StartOutcome { START_HOST, START_SYNC, START_NONE };

// Reads the number of contexts published from this slot so far. Callers take it before a spawn and
// compare it afterwards.
uint32_t slot_publications(SpuThreadSlot *slot) {
    SpuSlotHost &h = spu_slot_host(slot);
    std::lock_guard<std::mutex> pub(h.publish_lock);
    return h.publications;
}

// The worker wait of a start: up to 2 s for the spawned run to publish its context (or end).
// `before` is the slot's publication count from before the spawn: a run that published and already
// ended (a short program) did publish, though no context is live when the wait looks. The caller's
// table lock is given up meanwhile.
void wait_for_publish(SpuThreadSlot *slot, uint32_t before, std::unique_lock<std::mutex> &hold) {
    const uint32_t tid = slot->thread_id;
    // Without giving up the table lock, every other call that needs it would stall for as long as
    // the worker takes to publish.
    hold.unlock();
    bool published = false;
    for (int k = 0; k < 2000; ++k) {
        {
            std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
            published = slot->published != nullptr || spu_slot_host(slot).publications != before;
        }
        // running turning 0 also ends the wait, because a run that is over will not publish any
        // more.
        if (published || atomic_load(slot->running) == 0) break;
        platform_sleep_ms(1);
    }
    // The callers go on using the tables and expect to hold the lock again, as they did on entry.
    hold.lock();
    if (!published)
        std::fprintf(stderr,
                     "[SPU] group_start tid=0x%X: worker never published a context -- mailbox writes will fall back "
                     "to re-runs\n",
                     tid);
}

// Path 4 of a start: the interpreter, on a host thread of its own or here. The caller holds the
// table lock, which a synchronous run gives up for its duration.
StartOutcome start_interpreted(SpuThreadSlot *slot, std::unique_lock<std::mutex> &hold) {
    slot->run_fn = spu_interp_thread_run;
    slot->run_arg = 0;
    // Set before the lock is released in either branch: it makes a second start answer ESTAT and
    // keeps thread initialise from taking the slot.
    atomic_store(slot->running, 1);
    if (env_on("RD_SPU_INTERP_ASYNC")) {
        // Has to be read before the spawn. Read afterwards, it could already include the
        // publication of a quick run, and the wait would not recognise it.
        const uint32_t before = slot_publications(slot);
        if (!spu_slot_spawn(slot, false)) return START_SYNC;
        // As for a matched workload: mailbox writes from here on reach the live program.
        wait_for_publish(slot, before, hold);
        return START_HOST;
    }
    // Copied while the lock is held, since thread_set_argument may change arg_addr once it is
    // released.
    const uint32_t tid = slot->thread_id, arg = slot->arg_addr;
    hold.unlock();
    const uint32_t rc = spu_interp_thread_run(tid, arg, 0, 0);
    hold.lock();
    // The status is stored before running drops to 0, so whoever sees the thread as ended reads
    // the final status.
    std::atomic_ref<int32_t>(slot->exit_status).store(static_cast<int32_t>(rc), std::memory_order_release);
    atomic_store(slot->running, 0);
    return START_SYNC;
}

// Tries the ways to run in a fixed order and takes the first that fits. Lifted code whose context
// cannot be allocated falls through to the later choices. The table lock is held on entry and on
// return, but some paths release it in between.
StartOutcome start_thread(SpuThreadGroup *g, SpuThreadSlot *slot, std::unique_lock<std::mutex> &hold) {
    const uint32_t gid = g->id;
    // 1. Lifted code at the entry.
    if (spu_entry_is_lifted(slot->entry)) {
        // A context left by an earlier run of the slot is used again and reinitialised in place.
        SpuContext *ctx = slot->ctx != nullptr ? slot->ctx : spu_context_new();
        if (ctx != nullptr) {
            SpuThreadInit init{slot->thread_id, gid, slot->entry, slot->image_addr,
                               {slot->args[0], slot->args[1], slot->args[2], slot->args[3]},
                               lifted_image_index(slot->image_addr)};
            {
                // One hold of the lock covers the initialisation, the store into the slot and the
                // delivery of pending signals, so others who take it do not meet a half-prepared
                // context.
                std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
                spu_thread_ctx_init(ctx, &init);
                slot->ctx = ctx;
                spu_slot_deliver_pending_signals(slot, ctx);
            }
            atomic_store(slot->running, 1);
            // The unsigned cast turns one comparison into a range test: priorities 0 to 100 give
            // 1, while -1 becomes 4294967295 and gives 0.
            slot->raise_priority = static_cast<uint32_t>(g->priority) <= 100 ? 1 : 0;
            // The registers as the thread starts with them: once it runs they are its own.
            SpuReg r[7];
            std::memcpy(r, ctx->regs, sizeof r);
            const bool started = spu_slot_spawn(slot, true);
            std::fprintf(stderr,
                         "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> LIFTED SPU execution (image "
                         "%d, r3=0x%08X%08X r4=0x%08X%08X r5=0x%08X%08X r6=0x%08X%08X)\n",
                         gid, slot->thread_id, slot->entry, slot->arg_addr, ctx->image, r[3]._u32[0], r[3]._u32[1],
                         r[4]._u32[0], r[4]._u32[1], r[5]._u32[0], r[5]._u32[1], r[6]._u32[0], r[6]._u32[1]);
            return started ? START_HOST : START_SYNC;
        }
    }
    // 2. A host program for the entry value.
    SpuRunFn fn = nullptr;
    uint64_t run_arg = 0;
    if (spu_hle_program_find(slot->entry, &fn, &run_arg)) {
        slot->run_fn = fn;
        slot->run_arg = run_arg;
        atomic_store(slot->running, 1);
        // The interpreter can itself be registered as a host program. It then gets the same choice
        // between its own thread and a run in place as in step 4.
        if (fn == spu_interp_thread_run) return start_interpreted(slot, hold);
        const bool started = spu_slot_spawn(slot, false);
        return started ? START_HOST : START_SYNC;
    }
    // 3. A lifted image matching the thread's ELF, run in a job context.
    const uint32_t src = spu_image_source_lookup(slot->image_addr);
    // A source of 0 means no ELF is recorded for this image record, which leaves only the
    // interpreter.
    if (src != 0) {
        const uint64_t avail = spu_guest_avail(src, LIFTED_EXTENT_LIMIT);
        const uint64_t extent = avail != 0 ? spu_elf_extent(vm_base + src, avail) : 0;
        if (extent != 0) {
            const uint64_t fp = spu_image_fingerprint(vm_base + src, extent);
            int32_t index = 0;
            if (spu_image_lookup(fp, &index) != nullptr) {
                std::fprintf(stderr,
                             "[SPU] thread tid=0x%X image @0x%08X (%u bytes) matched lifted workload fp=0x%016llX "
                             "image_id=%d\n",
                             slot->thread_id, src, static_cast<uint32_t>(extent), static_cast<unsigned long long>(fp),
                             index);
                uint8_t *ls = spu_slot_ls_buffer(slot->thread_id);
                uint32_t entry = 0;
                if (ls != nullptr && spu_elf_load_ls(vm_base + src, extent, ls, &entry))
                    std::fprintf(stderr, "[SPU] thread tid=0x%X local store loaded (entry 0x%05X)\n", slot->thread_id,
                                 entry);
                else
                    std::fprintf(stderr, "[SPU] thread tid=0x%X LOCAL STORE LOAD FAILED -- worker will run against "
                                         "zeroes\n",
                                 slot->thread_id);
                slot->run_fn = spu_workload_thread_run;
                // The fingerprint is the run argument, so the workload runner is told which image
                // was matched here.
                slot->run_arg = fp;
                atomic_store(slot->running, 1);
                const uint32_t before = slot_publications(slot);
                if (!spu_slot_spawn(slot, false)) return START_SYNC;
                wait_for_publish(slot, before, hold);
                return START_HOST;
            }
            std::fprintf(stderr, "[SPU] thread tid=0x%X image @0x%08X (%u bytes) fp=0x%016llX is NOT in the workload "
                                 "registry\n",
                         slot->thread_id, src, static_cast<uint32_t>(extent), static_cast<unsigned long long>(fp));
        }
    }
    // 4. The interpreter.
    if (env_on("RD_SPU_INTERP") && slot->image_addr != 0) return start_interpreted(slot, hold);
    // 5. No way to run.
    std::atomic_ref<int32_t>(slot->exit_status).store(0, std::memory_order_release);
    // A thread that cannot run counts as finished with status 0, so a join does not wait for it.
    atomic_store(slot->running, 0);
    return START_NONE;
}

uint64_t sys_spu_thread_group_start(PpuContext *ctx) {
    const uint32_t id = lo32(ctx->gpr[3]);
    std::unique_lock<std::mutex> hold(g_spu_table_lock);
    SpuThreadGroup *g = spu_group_find(id);
    if (g == nullptr) return ~0ull;
    const uint32_t n = group_threads(g);
    // All threads are checked before any is started, so a refusal leaves the group's state as it
    // was.
    for (uint32_t i = 0; i < n; ++i) {
        SpuThreadSlot *slot = group_slot(g, i);
        if (slot != nullptr && atomic_load(slot->running) != 0) return lv2_result(CELL_ESTAT);
    }
    // run_state is 0 after creation, 2 from a start on and 3 once the group is finished. Join
    // waits only in state 2.
    g->run_state = 2;
    std::atomic_ref<int32_t>(g->exit_status).store(0);
    atomic_store(g->join_cause, 0);
    start_diagnostics(id);
    uint32_t hosts = 0, sync = 0, none = 0;
    for (uint32_t i = 0; i < n; ++i) {
        SpuThreadSlot *slot = group_slot(g, i);
        if (slot == nullptr) continue;
        // The host thread of the previous run is collected first, because the new spawn reuses the
        // slot's host resources. The event is rearmed before the new run can signal it.
        slot_join(slot);
        slot_event_arm(slot);
        switch (start_thread(g, slot, hold)) {
        case START_HOST: ++hosts; break;
        case START_SYNC: ++sync; break;
        case START_NONE: ++none; break;
        }
    }
    // With no host thread there is nothing to wait for. State 3 lets a join return at once with
    // cause 2 and status 0.
    if (hosts == 0) {
        g->run_state = 3;
        std::atomic_ref<int32_t>(g->exit_status).store(0);
        atomic_store(g->join_cause, 2);
        std::fprintf(stderr, "[SPU] group_start id=0x%X (%u thread(s), none spawned: %d ran synchronously, %d had no "
                             "fallback)\n",
                     id, g->thread_count, static_cast<int>(sync), static_cast<int>(none));
    } else {
        std::fprintf(stderr, "[SPU] group_start id=0x%X (%d host threads running, %d instant)\n", id,
                     static_cast<int>(hosts), static_cast<int>(sync + none));
    }
    return CELL_OK;
}

// ---- 177, 178: terminate and join --------------------------------------------------------------------

uint64_t sys_spu_thread_group_terminate(PpuContext *ctx) {
    // Stops the group's running threads without waiting for them. An id that matches no group is
    // logged and still answered with CELL_OK.
    const uint32_t id = lo32(ctx->gpr[3]);
    const int32_t status = static_cast<int32_t>(ctx->gpr[4]);
    {
        std::lock_guard<std::mutex> hold(g_spu_table_lock);
        if (SpuThreadGroup *g = spu_group_find(id)) {
            g->run_state = 3;
            // Cause and status are stored before the stop requests. A join woken by the ending
            // threads then finds cause 4 and keeps this status instead of computing its own.
            atomic_store(g->join_cause, 4);
            std::atomic_ref<int32_t>(g->exit_status).store(status);
            for (uint32_t i = 0; i < group_threads(g); ++i) {
                SpuThreadSlot *slot = group_slot(g, i);
                if (slot != nullptr && atomic_load(slot->running) != 0) request_stop(slot);
            }
        }
    }
    std::fprintf(stderr, "[SPU] group_terminate id=0x%X status=%d\n", id, status);
    return CELL_OK;
}

// Waits for a started group and reports its cause and status. The lookup and the waits hold no
// table lock, so other calls can go on meanwhile, including the terminate that may end the wait. A
// repeated join finds state 3 and reports the stored result again.
uint64_t sys_spu_thread_group_join(PpuContext *ctx) {
    const uint32_t id = lo32(ctx->gpr[3]);
    const uint32_t cause_addr = lo32(ctx->gpr[4]);
    const uint32_t status_addr = lo32(ctx->gpr[5]);
    if (!out_ok(cause_addr, 4) || !out_ok(status_addr, 4)) return lv2_result(CELL_EFAULT);
    SpuThreadGroup *g = spu_group_find(id);
    if (g == nullptr) {
        store32(cause_addr, 2);
        store32(status_addr, 0);
        std::fprintf(stderr, "[SPU] group_join id=0x%X (unknown, faked ok)\n", id);
        return CELL_OK;
    }
    // A group that was not started is finished on the spot, with the cause 2 and status 0 it got
    // at creation.
    if (g->run_state < 2) {
        g->run_state = 3;
    } else if (g->run_state == 2) {
        // Starting from 0 makes this the lowest negative status, or 0 when there is none: 0, -5
        // and 3 give -5, while 0 and 7 give 0.
        int32_t least = 0;
        for (uint32_t i = 0; i < group_threads(g); ++i) {
            SpuThreadSlot *slot = group_slot(g, i);
            if (slot == nullptr) continue;
            // Unlike destroy, this waits without a limit. A thread that already ended, or ran
            // inside the start call, has running at 0 and is not waited for.
            if (atomic_load(slot->running) != 0 && slot->event_ready != 0) {
                PerfWaitScope wait(0);
                platform_event_wait(&spu_slot_host(slot).done, PLATFORM_WAIT_INFINITE);
            }
            {
                // Taken just for collecting the host thread. running is read again under the lock,
                // since another call may have started the slot anew after the wait.
                std::lock_guard<std::mutex> hold(g_spu_table_lock);
                if (atomic_load(slot->running) == 0) slot_join(slot);
            }
            const int32_t st = std::atomic_ref<int32_t>(slot->exit_status).load(std::memory_order_acquire);
            if (st < least) least = st;
        }
        const uint32_t cause = atomic_load(g->join_cause);
        // Causes 1 and 4 come with a status already stored, as terminate does for 4, so neither is
        // replaced by the threads' lowest status.
        if (cause != 1 && cause != 4) {
            atomic_store(g->join_cause, 2);
            std::atomic_ref<int32_t>(g->exit_status).store(least);
        }
        g->run_state = 3;
    }
    const uint32_t cause = atomic_load(g->join_cause);
    const int32_t status = std::atomic_ref<int32_t>(g->exit_status).load();
    // Queue 0 means none is connected. The status is sign-extended to 64 bits for the event, so -5
    // is sent as 0xFFFFFFFFFFFFFFFB.
    if (g->event_queue != 0)
        evt_queue_push(g->event_queue, id, static_cast<uint64_t>(static_cast<int64_t>(status)), cause, 0);
    store32(cause_addr, cause);
    store32(status_addr, static_cast<uint32_t>(status));
    std::fprintf(stderr, "[SPU] group_join id=0x%X cause=%u status=%d (event_queue=0x%X)\n", id, cause, status,
                 g->event_queue);
    return CELL_OK;
}

// ---- 165, 166, 187, 188: thread status, arguments, configuration ------------------------------------

uint64_t sys_spu_thread_get_exit_status(PpuContext *ctx) {
    const uint32_t out = lo32(ctx->gpr[4]);
    SpuThreadSlot *slot = spu_slot_find(lo32(ctx->gpr[3]));
    if (slot == nullptr) return lv2_result(CELL_ESRCH);
    // A running thread has no status to report yet. This test precedes the address check, so a bad
    // address is reported only for a finished thread.
    if (atomic_load(slot->running) != 0) return lv2_result(CELL_ENOSYS);
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);
    store32(out, static_cast<uint32_t>(std::atomic_ref<int32_t>(slot->exit_status).load()));
    return CELL_OK;
}

uint64_t sys_spu_thread_set_argument(PpuContext *ctx) {
    const uint32_t tid = lo32(ctx->gpr[3]);
    const uint32_t args = lo32(ctx->gpr[4]);
    if (SpuThreadSlot *slot = spu_slot_find(tid)) {
        // Group start reads the four words under the same lock, so it does not pick up a mixture
        // of the old and new arguments. An unknown thread id changes nothing and is still answered
        // with CELL_OK.
        std::lock_guard<std::mutex> hold(g_spu_table_lock);
        slot->arg_addr = args;
        read_args(args, slot->args);
    }
    std::fprintf(stderr, "[SPU] thread_set_argument tid=0x%X arg=0x%08X\n", tid, args);
    return CELL_OK;
}

uint64_t sys_spu_thread_set_spu_cfg(PpuContext *ctx) {
    // Compares the full 64-bit register, so a value with bits set above the low word is rejected
    // too. The accepted values are 0 to 3.
    if (ctx->gpr[4] > 3) return lv2_result(CELL_EINVAL);
    SpuThreadSlot *slot = spu_slot_find(lo32(ctx->gpr[3]));
    if (slot == nullptr) return lv2_result(CELL_ESRCH);
    std::atomic_ref<uint64_t>(slot->spu_cfg).store(ctx->gpr[4]);
    return CELL_OK;
}

uint64_t sys_spu_thread_get_spu_cfg(PpuContext *ctx) {
    SpuThreadSlot *slot = spu_slot_find(lo32(ctx->gpr[3]));
    if (slot == nullptr) return lv2_result(CELL_ESRCH);
    // The configuration is returned in r4 itself, not through a guest address, so there is no
    // pointer to check.
    ctx->gpr[4] = std::atomic_ref<uint64_t>(slot->spu_cfg).load();
    return CELL_OK;
}

}  // namespace

// ---- the table rows ---------------------------------------------------------------------------------

void spu_install_syscalls(Lv2SyscallHandler *table) {
    // The array index is the system call number. The highest one written here is 188, so the table
    // needs at least 189 entries.
    table[156] = sys_spu_image_open;
    table[157] = sys_spu_image_import;
    table[165] = sys_spu_thread_get_exit_status;
    table[166] = sys_spu_thread_set_argument;
    table[170] = sys_spu_thread_group_create;
    table[171] = sys_spu_thread_group_destroy;
    table[172] = sys_spu_thread_initialize;
    table[173] = sys_spu_thread_group_start;
    table[177] = sys_spu_thread_group_terminate;
    table[178] = sys_spu_thread_group_join;
    table[187] = sys_spu_thread_set_spu_cfg;
    table[188] = sys_spu_thread_get_spu_cfg;
    spu_event_install(table);
}
