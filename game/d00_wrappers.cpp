/*
 * Answers the game's cellFs calls on D00.BIN and D00.ARC from the overlay, from the host file, or
 * from the host file with portraits patched in. Open classifies the path and records the
 * descriptor's kind; read, seek, fstat and the asynchronous read look that kind up, and close
 * clears it. The table also holds the position the game believes it has, since the host stream
 * cannot follow it into the virtual region. Synchronous reads go by that position, asynchronous
 * ones by the offset in their request. Portraits are loaded on the first read that touches them,
 * under the bridge's lock.
 */
#include "game/d00_wrappers.h"

#include "game/d00_files.h"
#include "game/d00_overlay.h"
#include "game/guest_copy.h"
#include "game/par_recolor.h"
#include "libs/cellFs/cellfs.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// Has to be 0: a zeroed descriptor table then means that no descriptor belongs to the archive
// pair.
constexpr uint32_t KIND_OTHER = 0;
constexpr uint32_t KIND_BIN = 1;
constexpr uint32_t KIND_ARC = 2;
constexpr uint32_t CELL_FS_ENOENT = 0x80010006u;
constexpr uint32_t MODE_FILE = 0x81B6;

// Indexed by descriptor; callers check the descriptor against CELLFS_FD_COUNT first. Kind and
// position change under one lock, so fd_get returns a matching pair.
struct D00FdTable {
    std::mutex lock;
    uint8_t kind[CELLFS_FD_COUNT];
    uint64_t pos[CELLFS_FD_COUNT];
};

D00FdTable s_fds;
// Atomic because several guest threads may start reads at once.
std::atomic<uint32_t> s_aio_id{0};

// Sign-extends the 32-bit code to the full register: 0x80010006 becomes 0xFFFFFFFF80010006.
void set_r3(PpuContext *ctx, uint32_t code) {
    ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(code)));
}

bool r3_ok(const PpuContext *ctx) { return static_cast<uint32_t>(ctx->gpr[3]) == 0; }

// An address outside guest memory reads as 0 instead of being touched.
uint32_t guest_word(uint32_t a) { return vm_range_ok(a, 4) ? vm_peek32(a) : 0; }
uint64_t guest_dword(uint32_t a) { return vm_range_ok(a, 8) ? vm_peek64(a) : 0; }

void fd_get(uint64_t fd, uint32_t *kind, uint64_t *pos) {
    std::lock_guard<std::mutex> hold(s_fds.lock);
    *kind = s_fds.kind[fd];
    *pos = s_fds.pos[fd];
}

void fd_set_pos(uint64_t fd, uint64_t pos) {
    std::lock_guard<std::mutex> hold(s_fds.lock);
    s_fds.pos[fd] = pos;
}

// offset + base, held inside 0..INT64_MAX.
uint64_t position_sum(int64_t offset, uint64_t base) {
    // 128 bits hold any sum of a signed offset and an unsigned base, so the clamps see the true
    // value: offset -10 on base 4 gives -6, hence 0.
    __int128 t = static_cast<__int128>(offset) + static_cast<__int128>(base);
    if (t < 0) return 0;
    if (t > INT64_MAX) return INT64_MAX;
    return static_cast<uint64_t>(t);
}

// Stops at UINT64_MAX, so a huge length cannot wrap round and make a range end before it starts.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The path's kind, from a bounded copy of the guest string (0 when it cannot be read).
uint32_t guest_path_kind(uint64_t addr) {
    char path[1024];
    if (vfs_copy_guest_path(static_cast<uint32_t>(addr), path, sizeof path) != 0) return KIND_OTHER;
    return d00_file_kind(path);
}

// A copy from the overlay into guest memory, under the plain read's window rule; the bytes copied.
uint64_t copy_to_guest(uint32_t buf, const uint8_t *src, uint64_t n) {
    n = cellfs_clamp_to_window(buf, n);
    if (n == 0 || vm_base == nullptr) return 0;
    uint64_t done = guest_copy_out(buf, src, static_cast<size_t>(n));
    if (done != 0) cellfs_note_host_write(buf, done);
    return done;
}

// The bytes at position e of the index image or of an overlay slot (nothing past their ends).
uint64_t copy_overlay(uint32_t kind, uint64_t e, uint32_t buf, uint64_t count) {
    const D00Overlay &ov = g_d00_overlay;
    if (kind == KIND_BIN) {
        if (e >= ov.index_image.size()) return 0;
        return copy_to_guest(buf, ov.index_image.data() + e, std::min<uint64_t>(count, ov.index_image.size() - e));
    }
    // The shift divides by the slot span, and the mask works on e itself because the base is a
    // multiple of the span: 0x72400010 is byte 0x10 of slot 1. Callers pass archive positions at
    // or above the base only.
    uint64_t slot = (e - D00_VIRTUAL_BASE) >> 22;
    uint64_t off = e & (D00_SLOT_SPAN - 1);
    // The gap between a file's end and the next slot yields no bytes, so one read never runs from
    // one mod file into another.
    if (slot >= ov.slots.size() || off >= ov.slots[slot].size()) return 0;
    const std::vector<uint8_t> &bytes = ov.slots[slot];
    return copy_to_guest(buf, bytes.data() + off, std::min<uint64_t>(count, bytes.size() - off));
}

// The game is told D00.ARC ends where the overlay's region ends.
void raise_stat_size(uint32_t addr) {
    // The size is the eight-byte field at offset 36 of the stat record. It is only ever raised,
    // never lowered.
    if (addr == 0 || !vm_range_ok(addr + 36, 8)) return;
    if (vm_peek64(addr + 36) < g_d00_overlay.virtual_size) vm_write64(addr + 36, g_d00_overlay.virtual_size);
}

// Gives -1 when the descriptor has no stream. The reference must be released after use.
int64_t host_position(uint64_t fd) {
    CellFsStreamRef *ref = cellfs_stream_acquire(fd);
    if (ref == nullptr) return -1;
    int64_t pos = ftello(ref->file);
    cellfs_stream_release(ref);
    return pos;
}

// Needs no lock, as it reads only offsets, sizes and bounds, which stay fixed after start-up. The
// search finds the first entry ending after c; it overlaps if it begins before c + n. For 0x200
// bytes at 0x1000, a read at 0x1100 is served and one at 0x1200 is not.
bool bridge_serves(uint64_t c, uint64_t n) {
    const D00PortraitBridge &b = g_d00_bridge;
    if (n == 0 || !b.active || c >= b.highest || sat_add(c, n) <= b.lowest) return false;
    auto it = std::partition_point(b.entries.begin(), b.entries.end(),
                                   [c](const D00PortraitEntry &e) { return e.offset + e.size <= c; });
    return it != b.entries.end() && it->offset < sat_add(c, n);
}

// Loads and recolours one bridge entry (under the bridge lock).
void bridge_load(D00PortraitEntry *e) {
    g_d00_bridge.loads++;
    D00File arc(g_d00_bridge.arc_path);
    std::vector<uint8_t> bytes(e->size, 0);
    bool whole = arc.open() && arc.read_at(e->offset, bytes.data(), e->size);
    if (whole && par_apply_cached_textures(bytes.data(), bytes.size(), g_d00_bridge.cache, true) != 0) {
        e->data = std::move(bytes);
        e->state = 2;
    } else {
        e->state = 1;
    }
}

}  // namespace

uint32_t d00_file_kind(const char *path) {
    if (path == nullptr) return KIND_OTHER;
    const char *last = path;
    for (const char *p = path; *p != '\0'; p++) {
        if (*p == '/' || *p == '\\') last = p + 1;
    }
    if (strcasecmp(last, "d00.bin") == 0) return KIND_BIN;
    if (strcasecmp(last, "d00.arc") == 0) return KIND_ARC;
    return KIND_OTHER;
}

void d00_fd_table_reset() {
    std::lock_guard<std::mutex> hold(s_fds.lock);
    std::memset(s_fds.kind, 0, sizeof s_fds.kind);
    std::memset(s_fds.pos, 0, sizeof s_fds.pos);
}

bool d00_bridge_patch_read(uint64_t a, uint8_t *buffer, uint64_t len) {
    D00PortraitBridge &b = g_d00_bridge;
    uint64_t end = sat_add(a, len);
    if (buffer == nullptr || !b.active || a >= b.highest || b.lowest >= end) return false;
    auto it = std::partition_point(b.entries.begin(), b.entries.end(),
                                   [a](const D00PortraitEntry &e) { return e.offset + e.size <= a; });
    // Reads that touch no portrait leave here without waiting for the lock.
    if (it == b.entries.end() || it->offset >= end) return false;
    bool replaced = false;
    std::lock_guard<std::mutex> hold(b.lock);
    for (; it != b.entries.end() && it->offset < end; ++it) {
        if (it->state == 0) bridge_load(&*it);
        if (it->state != 2) continue;
        // Copies just the overlap. For an entry of 0x200 bytes at 0x1000 and a read of 0x100 at
        // 0x1180, from is 0x1180 and to is 0x1200: 0x80 bytes go from data + 0x180 to the buffer's
        // start.
        uint64_t from = std::max(a, it->offset);
        uint64_t to = std::min(end, it->offset + it->size);
        if (from >= to) continue;
        std::memcpy(buffer + (from - a), it->data.data() + (from - it->offset), to - from);
        replaced = true;
    }
    return replaced;
}

void d00_cellFsOpen(PpuContext *ctx) {
    // Taken before the open, which puts its result code into r3 over the path's address.
    uint32_t kind = guest_path_kind(ctx->gpr[3]);
    uint32_t out = static_cast<uint32_t>(ctx->gpr[5]);
    cellfs_open(ctx);
    if (!r3_ok(ctx) || out == 0 || kind == KIND_OTHER || !vm_range_ok(out, 4)) return;
    uint32_t fd = vm_peek32(out);
    if (fd >= CELLFS_FD_COUNT) return;
    std::lock_guard<std::mutex> hold(s_fds.lock);
    s_fds.kind[fd] = static_cast<uint8_t>(kind);
    s_fds.pos[fd] = 0;
}

void d00_cellFsClose(PpuContext *ctx) {
    uint64_t fd = ctx->gpr[3];
    // Cleared before the host close: afterwards another thread's open could be given the same
    // descriptor, and its new entry would be wiped.
    if (fd < CELLFS_FD_COUNT) {
        std::lock_guard<std::mutex> hold(s_fds.lock);
        s_fds.kind[fd] = 0;
        s_fds.pos[fd] = 0;
    }
    cellfs_close(ctx);
}

void d00_cellFsRead(PpuContext *ctx) {
    uint64_t fd = ctx->gpr[3];
    if (fd >= CELLFS_FD_COUNT) {
        cellfs_read(ctx);
        return;
    }
    uint32_t kind = 0;
    uint64_t e = 0;
    fd_get(fd, &kind, &e);
    uint32_t buf = static_cast<uint32_t>(ctx->gpr[4]);
    uint64_t count = ctx->gpr[5];
    uint32_t out = static_cast<uint32_t>(ctx->gpr[6]);
    bool overlay = g_d00_overlay.active;
    // The real part of the archive: the host reads first, then portraits are laid over what
    // arrived.
    if (kind == KIND_ARC && (!overlay || e < D00_VIRTUAL_BASE)) {
        cellfs_read(ctx);
        if (!r3_ok(ctx)) return;
        // The bytes read are derived from how far the host stream moved; without a stream the
        // position stays at e and nothing is patched.
        int64_t g = host_position(fd);
        uint64_t after = g >= 0 ? static_cast<uint64_t>(g) : e;
        if (after > e) {
            uint64_t n = std::min(after - e, cellfs_clamp_to_window(buf, count));
            if (vm_base != nullptr && n != 0 && d00_bridge_patch_read(e, vm_base + buf, n)) cellfs_note_host_write(buf, n);
        }
        fd_set_pos(fd, after);
        return;
    }
    if (!overlay || (kind != KIND_BIN && kind != KIND_ARC)) {
        cellfs_read(ctx);
        return;
    }
    // At the end of the index or of a slot's file this copies nothing, and the call still succeeds
    // with a count of 0.
    uint64_t copied = copy_overlay(kind, e, buf, count);
    fd_set_pos(fd, sat_add(e, copied));
    if (out != 0) vm_write64(out, copied);
    set_r3(ctx, 0);
}

void d00_cellFsLseek(PpuContext *ctx) {
    uint64_t fd = ctx->gpr[3];
    if (fd >= CELLFS_FD_COUNT) {
        cellfs_lseek(ctx);
        return;
    }
    uint32_t kind = 0;
    uint64_t e = 0;
    fd_get(fd, &kind, &e);
    int64_t offset = static_cast<int64_t>(ctx->gpr[4]);
    uint32_t whence = static_cast<uint32_t>(ctx->gpr[5]);
    uint32_t out = static_cast<uint32_t>(ctx->gpr[6]);
    bool overlay = g_d00_overlay.active;
    uint64_t pos = 0;
    // The index is served from memory, so its seeks never reach the host stream.
    if (kind == KIND_BIN && overlay) {
        uint64_t base = whence == 1 ? e : whence == 2 ? g_d00_overlay.index_image.size() : 0;
        pos = position_sum(offset, base);
    } else if (kind == KIND_ARC) {
        // The end is the overlay's end. With one mod file that is 0x72400000, so -0x400000 from
        // the end lands on the virtual base and is kept here, while one byte less goes to the host
        // as 0x71FFFFFF.
        uint64_t base = whence == 2 ? g_d00_overlay.virtual_size : whence == 1 ? e : 0;
        pos = position_sum(offset, base);
        if (!overlay || pos < D00_VIRTUAL_BASE) {
            // The host file knows nothing of the virtual region (and ends before it): with the
            // overlay active every relative seek goes to the host as the absolute target the game
            // was promised.
            uint64_t saved4 = ctx->gpr[4], saved5 = ctx->gpr[5];
            if (overlay && whence != 0) {
                ctx->gpr[4] = pos;
                ctx->gpr[5] = 0;
            }
            cellfs_lseek(ctx);
            // The guest's argument registers are put back, so the substitution does not show after
            // the call.
            ctx->gpr[4] = saved4;
            ctx->gpr[5] = saved5;
            if (!r3_ok(ctx)) return;
            int64_t g = host_position(fd);
            fd_set_pos(fd, g > 0 ? static_cast<uint64_t>(g) : 0);
            return;
        }
    } else {
        cellfs_lseek(ctx);
        return;
    }
    // Only the table learns a position in the virtual region; the host stream stays where it was.
    fd_set_pos(fd, pos);
    if (out != 0) vm_write64(out, pos);
    set_r3(ctx, 0);
}

void d00_cellFsStat(PpuContext *ctx) {
    uint32_t kind = guest_path_kind(ctx->gpr[3]);
    uint32_t rec = static_cast<uint32_t>(ctx->gpr[4]);
    if (kind == KIND_BIN && g_d00_overlay.active) {
        if (rec != 0) cellfs_write_stat(rec, MODE_FILE, g_d00_overlay.index_image.size());
        set_r3(ctx, 0);
        return;
    }
    cellfs_stat(ctx);
    // Raised only after success, since a failed call gives no record to correct.
    if (kind == KIND_ARC && g_d00_overlay.active && r3_ok(ctx)) raise_stat_size(rec);
}

void d00_cellFsFstat(PpuContext *ctx) {
    uint64_t fd = ctx->gpr[3];
    uint32_t rec = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t kind = 0;
    uint64_t e = 0;
    if (fd < CELLFS_FD_COUNT) fd_get(fd, &kind, &e);
    if (kind == KIND_BIN && g_d00_overlay.active) {
        if (rec != 0) cellfs_write_stat(rec, MODE_FILE, g_d00_overlay.index_image.size());
        set_r3(ctx, 0);
        return;
    }
    cellfs_fstat(ctx);
    if (kind == KIND_ARC && g_d00_overlay.active && r3_ok(ctx)) raise_stat_size(rec);
}

void d00_cellFsAioRead(PpuContext *ctx) {
    uint32_t req = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t id_out = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t done_fn = static_cast<uint32_t>(ctx->gpr[5]);
    // The request holds the descriptor at 0, the file offset at 8, the buffer at 16 and the length
    // at 24.
    uint32_t fd = guest_word(req);
    uint64_t c = guest_dword(req + 8);
    uint32_t buf = guest_word(req + 16);
    uint64_t n = guest_dword(req + 24);
    uint32_t kind = 0;
    uint64_t e = 0;
    if (fd < CELLFS_FD_COUNT) fd_get(fd, &kind, &e);
    bool overlay = g_d00_overlay.active;
    // Goes by the request's offset c, not the stored position, which this call neither uses nor
    // changes.
    bool from_overlay = overlay && (kind == KIND_BIN || (kind == KIND_ARC && c >= D00_VIRTUAL_BASE));
    bool from_bridge = !from_overlay && kind == KIND_ARC && bridge_serves(c, n);
    if (!from_overlay && !from_bridge) {
        cellfs_aio_read(ctx);
        return;
    }
    uint32_t id = s_aio_id.fetch_add(1);
    if (id_out != 0) vm_write32(id_out, id);
    uint32_t error = 0;
    uint64_t moved = 0;
    if (from_overlay) {
        moved = copy_overlay(kind, c, buf, n);
    } else if (CellFsStreamRef *ref = cellfs_stream_acquire(fd)) {
        uint64_t want = cellfs_clamp_to_window(buf, n);
        FILE *f = ref->file;
        // A positioned read: sequential readers of the same stream never see the moved position.
        flockfile(f);
        int64_t pos = ftello(f);
        // fseeko takes a signed offset, so a larger c is refused before the cast; moved then stays
        // 0.
        if (c <= static_cast<uint64_t>(INT64_MAX) && fseeko(f, static_cast<off_t>(c), SEEK_SET) == 0 && want != 0 &&
            vm_base != nullptr)
            moved = std::fread(vm_base + buf, 1, want, f);
        if (pos >= 0) (void)fseeko(f, pos, SEEK_SET);
        funlockfile(f);
        cellfs_stream_release(ref);
        if (moved != 0) {
            // Bounded by the bytes that really arrived, so a short read is not extended with
            // portrait data.
            d00_bridge_patch_read(c, vm_base + buf, moved);
            cellfs_note_host_write(buf, moved);
        }
    } else {
        // The call itself still returns 0; the missing stream is reported through the callback's
        // error argument.
        error = CELL_FS_ENOENT;
    }
    set_r3(ctx, 0);
    // The read is already complete, so the callback runs before this function returns, with the
    // request, error, id and byte count.
    if (done_fn != 0 && guest_call_hook != nullptr)
        guest_call_hook(done_fn, req, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(error))), id, moved,
                        0, 0, 0, 0);
}

// The wrappers call the plain cellfs_ functions directly, so these overrides do not lead back into
// themselves.
void d00_register_wrappers() {
    ppu_hle_override(nid_from_name("cellFsOpen"), "cellFsOpen", d00_cellFsOpen);
    ppu_hle_override(nid_from_name("cellFsClose"), "cellFsClose", d00_cellFsClose);
    ppu_hle_override(nid_from_name("cellFsRead"), "cellFsRead", d00_cellFsRead);
    ppu_hle_override(nid_from_name("cellFsLseek"), "cellFsLseek", d00_cellFsLseek);
    ppu_hle_override(nid_from_name("cellFsStat"), "cellFsStat", d00_cellFsStat);
    ppu_hle_override(nid_from_name("cellFsFstat"), "cellFsFstat", d00_cellFsFstat);
    ppu_hle_override(0xC1C507E7u, "cellFsAioRead", d00_cellFsAioRead);
}
