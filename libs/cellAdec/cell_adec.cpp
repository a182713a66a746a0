// cellAdec decodes nothing: every access unit is taken and reported as decoded into 8192 bytes of
// silence, and the game's callback is driven exactly as a working decoder would drive it, so a game
// waiting for PCM is never stuck. The ATRAC3plus and CELP8 side doors hand back zeroed PCM likewise.
#include "libs/cellAdec/cell_adec.h"

#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Keeps a table of decoder handles and two small slot tables for the side doors, all under s_lock.
// Opening claims the first free slot and closing zeroes it. For a decoder handle, DecodeAu reports
// the access unit, fills the handle's fixed guest area with an item and silence, raises pcm_ready
// and reports again. GetPcmItem and GetPcm succeed only while that flag is up, and GetPcm lowers
// it, so a game fetches the item first. The side doors make no callbacks: each decode call writes
// its output directly.
constexpr uint64_t ADEC_ERROR_ARG = 0x80610003u;
constexpr uint64_t ADEC_ERROR_FULL = 0x80610004u;
constexpr uint64_t ADEC_ERROR_EMPTY = 0x80610005u;
constexpr uint64_t ATRAC3P_ERROR_ARG = 0x80612103u;
constexpr uint64_t ATRAC3P_ERROR_FULL = 0x80612104u;
constexpr uint64_t CELP8_ERROR_ARG = 0x80612203u;
constexpr uint64_t CELP8_ERROR_FULL = 0x80612204u;

constexpr uint32_t ADEC_HANDLES = 4;
constexpr uint32_t ADEC_PCM_BYTES = 8192;
constexpr uint32_t ADEC_ITEM_BASE = GCM_CONTROL_BASE + 0x40000u;
// Each handle's area holds a 0x100-byte item and then 0x2000 bytes of PCM, ending at 0x2100, so
// neighbours do not overlap. A larger ADEC_PCM_BYTES must still fit below this stride.
constexpr uint32_t ADEC_HANDLE_STRIDE = 0x4000u;

// A zeroed record is a free slot. The callback and its argument are copied at open, so later
// changes to the game's struct have no effect. pcm_ready is a flag, not a count: two decodes
// before one GetPcm leave a single result to fetch.
struct AdecHandle {
    uint32_t used;
    uint32_t codec_type;
    uint32_t callback;
    uint32_t callback_arg;
    uint32_t seq_started;
    uint32_t item;
    uint32_t pcm;
    uint32_t pcm_ready;
    uint32_t au_count;
};

struct LightSlot {
    uint32_t used;
    uint32_t a;  // ATRAC3plus: channels; CELP8: bit rate
    uint32_t b;  // ATRAC3plus: sample rate
};

// Claims, releases and every field: calls back into the game happen with it released.
std::mutex s_lock;
AdecHandle s_handles[ADEC_HANDLES];
LightSlot s_atrac3p[8];
LightSlot s_celp8[8];
// These counters cap repeated log lines; they are atomic because some are raised without s_lock.
std::atomic<uint32_t> s_pcm_logs{0};
std::atomic<uint32_t> s_item_logs{0};
std::atomic<uint32_t> s_notify_logs{0};
std::atomic<uint32_t> s_who_logs{0};

// The caller holds s_lock. The whole 64-bit register is compared, so 0x100000001 is refused and
// not taken for handle 1.
inline bool handle_open(uint64_t h) {
    return h < ADEC_HANDLES && s_handles[h].used != 0;
}

// Runs the game's callback at once on this thread; the result is ignored.
void notify(uint32_t handle, uint32_t callback, uint32_t arg, uint32_t msg, uint32_t data) {
    // Read once, so that the log line, the test and the call all see the same hook.
    GuestCallHook hook = guest_call_hook;
    if (s_notify_logs.fetch_add(1) < 4)
        std::printf("[cellAdec] notify h=%u msg=%u data=0x%X cb=0x%08X arg=0x%08X caller=%d\n", handle, msg, data,
                    callback, arg, hook != nullptr ? 1 : 0);
    // s_lock must be free here: the callback may call GetPcm or Close, which take this
    // non-recursive mutex and would deadlock.
    if (callback != 0 && hook != nullptr) hook(callback, handle, msg, data, arg, 0, 0, 0, 0);
}

}  // namespace

SU_ROW(cellAdecQueryAttr_hle) {
    uint32_t attr = hle_lo32(r4);
    // One check covers the three words stored below, so a failing call writes nothing.
    if (hle_lo32(r3) == 0 || !su_range_ok(attr, 12)) return ADEC_ERROR_ARG;
    guest_store32(attr, 0x40000);
    guest_store32(attr + 4, 0x10000);
    guest_store32(attr + 8, 0);
    return 0;
}

SU_ROW(cellAdecOpen_hle) {
    uint32_t type = hle_lo32(r3);
    uint32_t cb = hle_lo32(r5);
    uint32_t out = hle_lo32(r6);
    // Read before the argument check so that a refused call is logged too, with codec 0 when the
    // address is bad.
    uint32_t codec = su_range_ok(type, 4) ? vm_peek32(type) : 0;
    std::printf("[cellAdec] Open(codecType=%u, cb=0x%08X, handle=0x%08X)\n", codec, cb, out);
    if (!su_range_ok(type, 4) || !su_range_ok(out, 4)) return ADEC_ERROR_ARG;
    // The callback struct is two words, the function and its argument. A null struct is allowed:
    // the callback stays 0 and notify skips the call.
    if (cb != 0 && !su_range_ok(cb, 8)) return ADEC_ERROR_ARG;
    uint32_t h = 0;
    AdecHandle rec{};
    {
        // Search and claim share one lock, otherwise two threads could take the same slot.
        std::lock_guard<std::mutex> hold(s_lock);
        while (h < ADEC_HANDLES && s_handles[h].used != 0) ++h;
        if (h == ADEC_HANDLES) return ADEC_ERROR_FULL;
        rec.used = 1;
        rec.codec_type = codec;
        rec.callback = cb != 0 ? vm_peek32(cb) : 0;
        rec.callback_arg = cb != 0 ? vm_peek32(cb + 4) : 0;
        // The addresses follow from the handle alone: handle 2 gets its item at the base + 0x8000
        // and its PCM at the base + 0x8100.
        rec.item = ADEC_ITEM_BASE + h * ADEC_HANDLE_STRIDE;
        rec.pcm = rec.item + 0x100;
        s_handles[h] = rec;
    }
    guest_store32(out, h);
    std::printf("[cellAdec] Open -> handle=%u item=0x%08X pcm=0x%08X\n", h, rec.item, rec.pcm);
    return 0;
}

SU_ROW(cellAdecClose_hle) {
    std::printf("[cellAdec] Close(handle=%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> hold(s_lock);
    if (!handle_open(r3)) return ADEC_ERROR_ARG;
    // Zeroing frees the slot at once. A DecodeAu still running on another thread goes on with its
    // own copy of the record.
    s_handles[r3] = AdecHandle{};
    return 0;
}

SU_ROW(cellAdecStartSeq_hle) {
    std::printf("[cellAdec] StartSeq(handle=%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> hold(s_lock);
    if (!handle_open(r3)) return ADEC_ERROR_ARG;
    // Only the flag changes: no callback is made, and DecodeAu does not ask for it.
    s_handles[r3].seq_started = 1;
    return 0;
}

SU_ROW(cellAdecEndSeq_hle) {
    static std::atomic<int> who{-1};
    // The switch is tested first, so the eight lines are not used up while it is off.
    if (env_switch_present(&who, "ADEC_WHO") && s_who_logs.fetch_add(1) < 8) {
        const PpuContext *ctx = g_host_thread.current_context;
        std::printf("[cellAdec] EndSeq from guest lr=0x%08X tid=%llu\n", ctx != nullptr ? static_cast<uint32_t>(ctx->lr) : 0u,
                    static_cast<unsigned long long>(ctx != nullptr ? ctx->tid : 0));
    }
    std::printf("[cellAdec] EndSeq(handle=%u)\n", hle_lo32(r3));
    uint32_t cb;
    uint32_t arg;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        if (!handle_open(r3)) return ADEC_ERROR_ARG;
        s_handles[r3].seq_started = 0;
        // Copied under the lock because notify runs after its release, when the slot may already
        // have changed.
        cb = s_handles[r3].callback;
        arg = s_handles[r3].callback_arg;
    }
    notify(hle_lo32(r3), cb, arg, 3, 0);
    return 0;
}

SU_ROW(cellAdecDecodeAu_hle) {
    uint32_t au = hle_lo32(r4);
    uint32_t h = hle_lo32(r3);
    AdecHandle rec;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        // All 24 bytes are checked because the whole access-unit record is copied into the item
        // below.
        if (!handle_open(r3) || !su_range_ok(au, 24)) return ADEC_ERROR_ARG;
        // The rest works from this copy, so a callback that closes the handle cannot pull the
        // addresses away.
        rec = s_handles[h];
    }
    std::printf("[cellAdec] DecodeAu(handle=%u, addr=0x%X, size=%u)\n", h, vm_peek32(au), vm_peek32(au + 4));
    // Message 0 hands the access unit's address back before the PCM is written; message 1 follows
    // once item and silence are in place, so the game can fetch them from inside that callback.
    notify(h, rec.callback, rec.callback_arg, 0, au);
    uint8_t item[0x100] = {};
    // The item is built as raw bytes, so words are laid out big-endian for the guest: 0x2000
    // becomes 00 00 20 00.
    auto be32 = [&](uint32_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) item[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    be32(0, h);
    be32(8, rec.pcm);
    be32(12, ADEC_PCM_BYTES);
    // Points at the block 0x40 bytes into this same item, whose word at 0x14 repeats the PCM size.
    be32(16, rec.item + 0x40);
    // Copied without swapping, since source and target are both in guest byte order. It runs after
    // the first callback, so it takes the record as the game left it.
    std::memcpy(item + 24, vm_base + au, 24);
    be32(0x40 + 0x14, ADEC_PCM_BYTES);
    {
        std::lock_guard<std::mutex> hold(s_lock);
        // The callback may have closed the handle, so the slot is tested again before it is
        // written.
        if (s_handles[h].used != 0) ++s_handles[h].au_count;
    }
    su_zero(rec.pcm, ADEC_PCM_BYTES);
    su_write_bytes(rec.item, item, sizeof item);
    {
        std::lock_guard<std::mutex> hold(s_lock);
        // Raised only after the item and the silence are written, so another thread that sees the
        // flag finds them complete.
        if (s_handles[h].used != 0) s_handles[h].pcm_ready = 1;
    }
    notify(h, rec.callback, rec.callback_arg, 1, 0);
    return 0;
}

SU_ROW(cellAdecGetPcm_hle) {
    uint32_t out = hle_lo32(r4);
    if (s_pcm_logs.fetch_add(1) < 6) std::printf("[cellAdec] GetPcm(handle=%u out=0x%08X)\n", hle_lo32(r3), out);
    std::lock_guard<std::mutex> hold(s_lock);
    if (!handle_open(r3)) return ADEC_ERROR_ARG;
    if (s_handles[r3].pcm_ready == 0) return ADEC_ERROR_EMPTY;
    // A null address drops the PCM and still succeeds. A bad address returns before the flag is
    // cleared, so the game can try again.
    if (out != 0 && !su_zero(out, ADEC_PCM_BYTES)) return ADEC_ERROR_ARG;
    s_handles[r3].pcm_ready = 0;
    return 0;
}

SU_ROW(cellAdecGetPcmItem_hle) {
    uint32_t out = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_lock);
    // This runs before the handle check, so the index is tested here to keep a bad handle from
    // reading past the table.
    if (s_item_logs.fetch_add(1) < 6)
        std::printf("[cellAdec] GetPcmItem(handle=%u out=0x%08X hasPcm=%d)\n", hle_lo32(r3), out,
                    r3 < ADEC_HANDLES ? static_cast<int>(s_handles[r3].pcm_ready) : -1);
    if (!handle_open(r3)) return ADEC_ERROR_ARG;
    if (s_handles[r3].pcm_ready == 0) return ADEC_ERROR_EMPTY;
    // With no place to store it, the call only tells whether an item is ready. The flag stays up
    // on every path; only GetPcm clears it.
    if (out == 0) return 0;
    return su_store32(out, s_handles[r3].item) ? 0 : ADEC_ERROR_ARG;
}

// ---- The ATRAC3plus and CELP8 side doors ----------------------------------------------------------

namespace {

uint64_t light_open(LightSlot *slots, uint32_t param, uint32_t out, uint64_t arg_code, uint64_t full_code,
                    LightSlot defaults, int words) {
    // Both addresses are checked before a slot is claimed, so a failing call cannot leave one
    // taken.
    if (!su_range_ok(out, 4) || (param != 0 && !su_range_ok(param, 4u * words))) return arg_code;
    std::lock_guard<std::mutex> hold(s_lock);
    uint32_t h = 0;
    while (h < 8 && slots[h].used != 0) ++h;
    if (h == 8) return full_code;
    // Starts from the defaults, which stay in force when the game passes no parameters. Otherwise
    // the first word, and the second when words is 2, replace them.
    LightSlot s = defaults;
    s.used = 1;
    if (param != 0) {
        s.a = vm_peek32(param);
        if (words > 1) s.b = vm_peek32(param + 4);
    }
    slots[h] = s;
    guest_store32(out, h);
    return 0;
}

uint64_t light_close(LightSlot *slots, uint64_t h, uint64_t arg_code) {
    std::lock_guard<std::mutex> hold(s_lock);
    // A second close of the same slot fails, because the first one cleared its used mark.
    if (h >= 8 || slots[h].used == 0) return arg_code;
    slots[h] = LightSlot{};
    return 0;
}

uint64_t light_reset(LightSlot *slots, uint64_t h, uint64_t arg_code) {
    std::lock_guard<std::mutex> hold(s_lock);
    // No decoding state is kept, so a reset only checks that the slot is open.
    return (h < 8 && slots[h].used != 0) ? 0 : arg_code;
}

// The first two words come from the slot; the last two are the same for every slot.
bool write_pcm_info(uint32_t a, const LightSlot &s) {
    if (!su_range_ok(a, 16)) return false;
    guest_store32(a, s.a);
    guest_store32(a + 4, s.b);
    guest_store32(a + 8, 2048);
    guest_store32(a + 12, 16);
    return true;
}

}  // namespace

SU_ROW(cellAdecAtrac3pOpen_hle) {
    std::printf("[cellAdecAtrac3p] Open()\n");
    // Without parameters the slot gets two channels at 48000.
    return light_open(s_atrac3p, hle_lo32(r3), hle_lo32(r4), ATRAC3P_ERROR_ARG, ATRAC3P_ERROR_FULL,
                      LightSlot{0, 2, 48000}, 2);
}

SU_ROW(cellAdecAtrac3pClose_hle) {
    std::printf("[cellAdecAtrac3p] Close(%u)\n", hle_lo32(r3));
    return light_close(s_atrac3p, r3, ATRAC3P_ERROR_ARG);
}

SU_ROW(cellAdecAtrac3pDecode_hle) {
    uint32_t pcm = hle_lo32(r6);
    uint32_t info = hle_lo32(r8);
    std::lock_guard<std::mutex> hold(s_lock);
    if (r3 >= 8 || pcm == 0 || s_atrac3p[r3].used == 0) return ATRAC3P_ERROR_ARG;
    const LightSlot s = s_atrac3p[r3];
    // Two channels need 8192 bytes. The count comes from the game, so the product is 64-bit:
    // 0x100000 channels would wrap to 0 in 32 bits and pass the size check.
    uint64_t bytes = static_cast<uint64_t>(s.a) * 4096u;
    if (hle_lo32(r7) < bytes) return ATRAC3P_ERROR_ARG;
    // The info address is optional, but it is checked before the PCM is written, so a refused call
    // changes no guest memory.
    if (!su_range_ok(pcm, bytes) || (info != 0 && !su_range_ok(info, 16))) return ATRAC3P_ERROR_ARG;
    su_zero(pcm, bytes);
    if (info != 0) write_pcm_info(info, s);
    return 0;
}

SU_ROW(cellAdecAtrac3pReset_hle) {
    return light_reset(s_atrac3p, r3, ATRAC3P_ERROR_ARG);
}

SU_ROW(cellAdecAtrac3pGetPcmInfo_hle) {
    std::lock_guard<std::mutex> hold(s_lock);
    if (r3 > 7 || s_atrac3p[r3].used == 0) return ATRAC3P_ERROR_ARG;
    return write_pcm_info(hle_lo32(r4), s_atrac3p[r3]) ? 0 : ATRAC3P_ERROR_ARG;
}

SU_ROW(cellAdecCelp8Open_hle) {
    std::printf("[cellAdecCelp8] Open()\n");
    // One parameter word is read here, the bit rate, with 6200 as its default.
    return light_open(s_celp8, hle_lo32(r3), hle_lo32(r4), CELP8_ERROR_ARG, CELP8_ERROR_FULL, LightSlot{0, 6200, 0}, 1);
}

SU_ROW(cellAdecCelp8Close_hle) {
    std::printf("[cellAdecCelp8] Close(%u)\n", hle_lo32(r3));
    return light_close(s_celp8, r3, CELP8_ERROR_ARG);
}

SU_ROW(cellAdecCelp8Decode_hle) {
    uint32_t pcm = hle_lo32(r6);
    uint32_t samples = hle_lo32(r7);
    std::lock_guard<std::mutex> hold(s_lock);
    if (r3 > 7 || pcm == 0 || s_celp8[r3].used == 0) return CELP8_ERROR_ARG;
    // The output is always 320 bytes and the reported count 160, whatever bit rate the slot was
    // opened with.
    if (!su_range_ok(pcm, 320) || (samples != 0 && !su_range_ok(samples, 4))) return CELP8_ERROR_ARG;
    su_zero(pcm, 320);
    if (samples != 0) guest_store32(samples, 160);
    return 0;
}

SU_ROW(cellAdecCelp8Reset_hle) {
    return light_reset(s_celp8, r3, CELP8_ERROR_ARG);
}

void cellAdec_reset_for_tests() {
    // The log counters are not reset, so their caps carry over from one test to the next.
    std::lock_guard<std::mutex> hold(s_lock);
    for (AdecHandle &h : s_handles) h = AdecHandle{};
    for (LightSlot &s : s_atrac3p) s = LightSlot{};
    for (LightSlot &s : s_celp8) s = LightSlot{};
}
