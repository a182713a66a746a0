// The AV configuration the game asks for at start-up: one always-present output, 48 kHz PCM with 2, 6
// or 8 channels and a 16:9 progressive display whose resolution and pitch the game picks from a
// fixed table. Nothing here reaches the host window, the renderer or the mixer; video export and
// upload are declined.
#include "libs/cellVideoOut/cell_video_out.h"

#include "libs/cellSysutil/sysutil_guest.h"
#include "runtime/hle/hle.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t AUDIOOUT_ERROR_ADDRESS = 0x80010002u;
constexpr uint64_t VIDEOOUT_ERROR_ADDRESS = 0x8002b103u;
constexpr uint64_t VIDEOOUT_ERROR_OUTPUT = 0x8002b106u;
constexpr uint32_t VIDEOOUT_ERROR_GAMMA = 0x8002b223u;
constexpr uint64_t EXPORT_ERROR_NOT_INIT = 0x80610501u;
constexpr uint64_t EXPORT_ERROR_INIT = 0x80610502u;
constexpr uint64_t EXPORT_ERROR_ADDRESS = 0x80610503u;
constexpr uint32_t EXPORT_ERROR_UNSUPPORTED = 0x80610505u;
constexpr uint64_t UPLOAD_ERROR_NOT_INIT = 0x8002c101u;
constexpr uint64_t UPLOAD_ERROR_INIT = 0x8002c102u;
constexpr uint64_t UPLOAD_ERROR_ADDRESS = 0x8002c103u;
constexpr uint64_t UPLOAD_ERROR_UNSUPPORTED = 0x8002c104u;

// Plain words, read and written without a lock: each is one load or one store.
std::atomic<uint8_t> s_resolution{2};
// Format and aspect are only kept for the game: Configure stores them and GetConfiguration hands
// them back, and nothing else here reads them.
std::atomic<uint8_t> s_format{1};
std::atomic<uint8_t> s_aspect{2};
// The starting pitch belongs to the starting resolution id 2: 1280 pixels of 4 bytes make 5120.
std::atomic<uint32_t> s_pitch{5120};
std::atomic<float> s_gamma{1.0f};
std::atomic<float> s_display_gamma{-1.0f};  // -1: PS3_DISPLAY_GAMMA not read yet
// These flags are changed with exchange in the Init calls, so two threads that race into Init
// cannot both be told they succeeded.
std::atomic<uint8_t> s_export_init{0};
std::atomic<uint8_t> s_upload_init{0};

// One row of the display table. In each row of resolution_of the pitch is width times 4 bytes, as
// in 1920 * 4 = 7680.
struct Resolution {
    uint16_t width;
    uint16_t height;
    uint32_t pitch;
};

// Has no failure result: an unknown id gets the 1280x720 row, so callers can use the answer
// unchecked.
Resolution resolution_of(uint64_t id) {
    switch (id) {
    case 1: return {1920, 1080, 7680};
    case 4: return {720, 480, 2880};
    case 5: return {720, 576, 2880};
    case 10: return {1600, 1080, 6400};
    case 11: return {1440, 1080, 5760};
    case 12: return {1280, 1080, 5120};
    case 13: return {960, 1080, 3840};
    default: return {1280, 720, 5120};  // 2, 3, 6 to 9, and every id outside 1 to 13
    }
}

// The byte image of a record, written with one plain copy once the whole range is checked.
template <size_t N>
bool put_record(uint32_t a, const uint8_t (&bytes)[N]) {
    // N comes from the array's type, so the length checked and copied cannot differ from the
    // record's. False means the guest range was refused.
    return su_write_bytes(a, bytes, N);
}

// Guest records are big-endian, so the high byte goes first whatever the host's order: 1280
// (0x0500) becomes 05 00.
void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Copies the bits instead of casting a pointer, which would break the aliasing rules. 1.0f gives
// 0x3F800000.
uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// PS3_DISPLAY_GAMMA as a decimal number, whatever the process's locale; 0 when unset or unreadable.
float read_display_gamma() {
    const char *s = std::getenv("PS3_DISPLAY_GAMMA");
    if (s == nullptr || *s == '\0') return 0.0f;
    while (*s == ' ' || *s == '\t') ++s;
    // std::from_chars skips no blanks and takes no plus sign, so both are stepped over by hand
    // first.
    if (*s == '+') ++s;
    double v = 0.0;
    auto [end, ec] = std::from_chars(s, s + std::strlen(s), v);
    (void)end;
    // Parsing stops at the first character that does not fit, so "1.1x" still gives 1.1. Text
    // without a number, or a number out of range, gives 0, which display_gamma treats as no
    // override.
    return ec == std::errc() ? static_cast<float>(v) : 0.0f;
}

float display_gamma() {
    float g = s_display_gamma.load(std::memory_order_relaxed);
    if (g == -1.0f) {
        g = read_display_gamma();
        s_display_gamma.store(g, std::memory_order_relaxed);
    }
    return g > 0.0f ? g : s_gamma.load(std::memory_order_relaxed);
}

// The argument arrives as a double in f1 and the result goes back in r3, so this handler works on
// the register context directly.
void set_gamma_ctx(PpuContext *ctx) {
    double d;
    std::memcpy(&d, &ctx->fpr[1], 8);
    float g = static_cast<float>(d);
    std::printf("[cellAvconfExt] VideoOutSetGamma(%.2f)\n", static_cast<double>(g));
    // The value is compared after narrowing to float, so a double 0.8 or 1.2 lands exactly on its
    // bound and is accepted. A NaN fails both comparisons and is refused, leaving the stored gamma
    // as it was.
    if (g >= 0.8f && g <= 1.2f) {
        s_gamma.store(g, std::memory_order_relaxed);
        ctx->gpr[3] = 0;
    } else {
        // Sign-extended to the full register: 0x8002b223 becomes 0xFFFFFFFF8002B223. The step
        // through int32_t is what carries the top bit upwards.
        ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(VIDEOOUT_ERROR_GAMMA)));
    }
}

// Its callers read a single-precision result: f1 holds it (as every float result does), r3 its bit
// pattern for callers that take the result as a word.
void display_gamma_ctx(PpuContext *ctx) {
    float g = display_gamma();
    // An f register holds a double even for a single-precision result. Widening is exact, so f1
    // and the bits in r3 stand for the same number.
    double d = g;
    std::memcpy(&ctx->fpr[1], &d, 8);
    ctx->gpr[3] = float_bits(g);
}

}  // namespace

// Both functions need f1, so they are registered with the whole context rather than as SU_ROW
// handlers, which work from the integer arguments.
void cellVideoOut_register_ctx_handlers() {
    ppu_hle_override(0xC7020F62u, "cellVideoOutSetGamma", set_gamma_ctx);
    ppu_hle_override(0x9B534DBAu, "cellAvconfExt_display_gamma", display_gamma_ctx);
}

// ---- cellAudioOut ---------------------------------------------------------------------------------

SU_ROW(cellAudioOutGetSoundAvailability_hle) {
    uint32_t type = hle_lo32(r4);
    // For type 0 the answer depends on bit 2 of r5: 4 gives 6, while 3 gives 2. Types 4 and 8 give
    // 6 without looking at r5, and other types give 0.
    if (type == 0) return (hle_lo32(r5) & 4u) != 0 ? 6 : 2;
    if (type == 4 || type == 8) return 6;
    return 0;
}

SU_ROW(cellAudioOutGetSoundAvailability2_hle) {
    uint32_t ch = hle_lo32(r6);
    // A yes or no answer: type 0, the same bit of r5, and one of the three channel counts that
    // GetDeviceInfo lists.
    return (hle_lo32(r4) == 0 && (hle_lo32(r5) & 4u) != 0 && (ch == 2 || ch == 6 || ch == 8)) ? 1 : 0;
}

SU_ROW(cellAudioOutGetDeviceInfo_hle) {
    std::printf("[cellAvconfExt] AudioOutGetDeviceInfo(out=%u, dev=%u)\n", hle_lo32(r3), hle_lo32(r4));
    uint8_t rec[70] = {};
    rec[1] = 3;
    rec[2] = 2;
    const uint8_t channels[3] = {2, 6, 8};
    // Three 4-byte entries start at byte 6. For i = 1 the channel count 6 goes to byte 11 and the
    // 4 beside it to byte 12; what is not set here stays zero from the initialiser.
    for (int i = 0; i < 3; ++i) {
        rec[6 + 4 * i] = 0;
        rec[7 + 4 * i] = channels[i];
        rec[8 + 4 * i] = 4;
    }
    return put_record(hle_lo32(r5), rec) ? 0 : AUDIOOUT_ERROR_ADDRESS;
}

SU_ROW(cellAudioOutGetConfiguration_hle) {
    std::printf("[cellAvconfExt] AudioOutGetConfiguration()\n");
    uint8_t rec[16] = {};
    rec[0] = 2;
    return put_record(hle_lo32(r4), rec) ? 0 : AUDIOOUT_ERROR_ADDRESS;
}

SU_ROW(cellAudioOutGetState_hle) {
    std::printf("[cellAvconfExt] AudioOutGetState(audioOut=%u)\n", hle_lo32(r3));
    uint32_t a = hle_lo32(r5);
    // The separate stores below fill all 16 bytes, so the whole range is checked first; a refused
    // address leaves guest memory untouched.
    if (!su_range_ok(a, 16)) return AUDIOOUT_ERROR_ADDRESS;
    guest_store32(a, 0);
    guest_store32(a + 4, 0);
    guest_store8(a + 8, 0);
    guest_store8(a + 9, 2);
    guest_store8(a + 10, 4);
    guest_store8(a + 11, 0);
    guest_store32(a + 12, 0);
    return 0;
}

SU_ROW(cellAudioOutConfigure_hle) {
    // The requested configuration is not read or kept, so GetConfiguration answers the same before
    // and after this call.
    std::printf("[cellAvconfExt] AudioOutConfigure(audioOut=%u) -> ok\n", hle_lo32(r3));
    return 0;
}

SU_ROW(cellAudioOutSetCopyControl_hle) {
    std::printf("[cellAvconfExt] AudioOutSetCopyControl(control=%u)\n", hle_lo32(r4));
    return 0;
}

SU_ROW(cellAudioOutGetNumberOfDevice_hle) {
    return 1;
}

// ---- cellVideoOut -----------------------------------------------------------------------------------

SU_ROW(cellVideoOutGetGamma_hle) {
    // Answers the gamma set by the game, as big a word as its float bits, and not the
    // PS3_DISPLAY_GAMMA override that display_gamma prefers.
    return su_store32(hle_lo32(r4), float_bits(s_gamma.load(std::memory_order_relaxed))) ? 0 : AUDIOOUT_ERROR_ADDRESS;
}

SU_ROW(cellVideoOut_set_resolution_hle) {
    // Only the low byte of r3 counts, so 0x101 selects id 1. An unknown id is stored as given
    // while its pitch is the fallback 5120.
    uint8_t id = static_cast<uint8_t>(r3);
    uint32_t pitch = resolution_of(id).pitch;
    s_resolution.store(id, std::memory_order_relaxed);
    s_pitch.store(pitch, std::memory_order_relaxed);
    return pitch;
}

SU_ROW(cellVideoOutGetState_hle) {
    std::printf("[cellVideoOut] GetState(videoOut=%u, deviceIndex=%u)\n", hle_lo32(r3), hle_lo32(r4));
    uint32_t a = hle_lo32(r5);
    // The address is checked before the output number, so a call with both wrong gets the address
    // error.
    if (!su_range_ok(a, 16)) return VIDEOOUT_ERROR_ADDRESS;
    if (r3 > 1) return VIDEOOUT_ERROR_OUTPUT;
    uint8_t rec[16] = {};
    // Output 1 is accepted too, but its record stays all zero; only output 0 is described as
    // present, with the resolution id last stored.
    if (r3 == 0) {
        rec[1] = 1;
        rec[8] = s_resolution.load(std::memory_order_relaxed);
        rec[9] = 1;
        rec[11] = 2;
        put_be16(rec + 14, 1);
    }
    // The result can be ignored because the same 16 bytes passed su_range_ok above.
    put_record(a, rec);
    return 0;
}

SU_ROW(cellVideoOutGetResolution_hle) {
    uint32_t a = hle_lo32(r4);
    if (!su_range_ok(a, 4)) return VIDEOOUT_ERROR_ADDRESS;
    // The table is asked with the caller's id, not the configured one, so this changes no state.
    // Id 4 yields the bytes 02 D0 01 E0, which is 720 by 480.
    Resolution r = resolution_of(r3);
    uint8_t rec[4];
    put_be16(rec, r.width);
    put_be16(rec + 2, r.height);
    put_record(a, rec);
    std::printf("[cellVideoOut] GetResolution(id=%u) -> %ux%u\n", hle_lo32(r3), r.width, r.height);
    return 0;
}

SU_ROW(cellVideoOutConfigure_hle) {
    std::printf("[cellVideoOut] Configure(videoOut=%u)\n", hle_lo32(r3));
    uint32_t a = hle_lo32(r4);
    if (!su_range_ok(a, 16)) return VIDEOOUT_ERROR_ADDRESS;
    if (r3 != 0) return VIDEOOUT_ERROR_OUTPUT;
    // Only bytes 0 to 2 and the word at 12 are used; the rest of the 16 checked bytes is ignored.
    uint8_t id = vm_peek8(a);
    uint8_t format = vm_peek8(a + 1);
    uint8_t aspect = vm_peek8(a + 2);
    uint32_t pitch = vm_peek32(a + 12);
    // A pitch of 0 asks for the table's value: id 1 with pitch 0 is stored as 7680. Another pitch
    // is kept as given, without comparing it to the width.
    if (pitch == 0) pitch = resolution_of(id).pitch;
    s_resolution.store(id, std::memory_order_relaxed);
    s_format.store(format, std::memory_order_relaxed);
    s_aspect.store(aspect, std::memory_order_relaxed);
    s_pitch.store(pitch, std::memory_order_relaxed);
    std::printf("[cellVideoOut] Configure: resId=%u, format=%u, aspect=%u, pitch=%u\n", id, format, aspect, pitch);
    return 0;
}

SU_ROW(cellVideoOutGetConfiguration_hle) {
    std::printf("[cellVideoOut] GetConfiguration(videoOut=%u)\n", hle_lo32(r3));
    uint32_t a = hle_lo32(r4);
    if (!su_range_ok(a, 16)) return VIDEOOUT_ERROR_ADDRESS;
    if (r3 != 0) return VIDEOOUT_ERROR_OUTPUT;
    // Uses the same offsets that Configure reads, so a game can pass this record back unchanged.
    // Bytes 3 to 11 stay zero.
    uint8_t rec[16] = {};
    rec[0] = s_resolution.load(std::memory_order_relaxed);
    rec[1] = s_format.load(std::memory_order_relaxed);
    rec[2] = s_aspect.load(std::memory_order_relaxed);
    put_be32(rec + 12, s_pitch.load(std::memory_order_relaxed));
    put_record(a, rec);
    return 0;
}

SU_ROW(cellVideoOutGetDeviceInfo_hle) {
    std::printf("[cellVideoOut] GetDeviceInfo(videoOut=%u, deviceIndex=%u)\n", hle_lo32(r3), hle_lo32(r4));
    uint32_t a = hle_lo32(r5);
    // 268 bytes are a 12-byte head and room for 32 modes of 8 bytes: 12 + 32 * 8.
    if (!su_range_ok(a, 268)) return VIDEOOUT_ERROR_ADDRESS;
    if (r3 != 0) return VIDEOOUT_ERROR_OUTPUT;
    uint8_t rec[268] = {};
    rec[0] = 5;
    rec[1] = 1;
    rec[4] = 4;
    rec[5] = 2;
    rec[6] = 1;
    // The modes offered are ids of resolution_of, in this order: 720x480, 720x576, 1280x720 and
    // 1920x1080. The third one starts at byte 12 + 8 * 2 = 28.
    const uint8_t ids[4] = {4, 5, 2, 1};
    for (int i = 0; i < 4; ++i) {
        uint8_t *mode = rec + 12 + 8 * i;
        mode[0] = ids[i];
        mode[1] = 1;
        mode[3] = 2;
    }
    put_record(a, rec);
    return 0;
}

SU_ROW(cellVideoOutGetNumberOfDevice_hle) {
    std::printf("[cellVideoOut] GetNumberOfDevice(videoOut=%u)\n", hle_lo32(r3));
    return r3 == 0 ? 1 : 0;
}

SU_ROW(cellVideoOutGetResolutionAvailability_hle) {
    std::printf("[cellVideoOut] GetResolutionAvailability(out=%u, res=%u) -> 1\n", hle_lo32(r3), hle_lo32(r4));
    // The resolution id is only logged; on output 0 each id is reported as available.
    return r3 == 0 ? 1 : 0;
}

// ---- Video export and upload ---------------------------------------------------------------------------

SU_ROW(cellVideoExportInit_hle) {
    std::printf("[cellVideoExport] Init()\n");
    // The exchange sets the flag and fetches its old value in one step. A second Init without an
    // End gets the error and leaves the flag set.
    if (s_export_init.exchange(1) != 0) return EXPORT_ERROR_INIT;
    return 0;
}

SU_ROW(cellVideoExportEnd_hle) {
    std::printf("[cellVideoExport] End()\n");
    // Succeeds without an earlier Init as well, and makes the next Init possible.
    s_export_init.store(0);
    return 0;
}

SU_ROW(cellVideoExportStart_hle) {
    std::printf("[cellVideoExport] Start() - not supported\n");
    // Checked before the callback is run, so a Start without Init reports its error through the
    // return value alone.
    if (s_export_init.load() == 0) return EXPORT_ERROR_NOT_INIT;
    // The finish callback at r4 is given the same refusal that the call returns, with r5 passed
    // along, so a game that waits for the callback also learns that the export did not happen.
    su_run_finish_callback(hle_lo32(r4), EXPORT_ERROR_UNSUPPORTED, hle_lo32(r5), 0);
    return EXPORT_ERROR_UNSUPPORTED;
}

SU_ROW(cellVideoExportAbort_hle) {
    // Start never leaves an export running, so there is nothing to stop and only the Init state
    // decides the answer.
    return s_export_init.load() != 0 ? 0 : EXPORT_ERROR_NOT_INIT;
}

SU_ROW(cellVideoExportGetProgress_hle) {
    if (s_export_init.load() == 0) return EXPORT_ERROR_NOT_INIT;
    // Progress is a constant 0, since no export advances.
    return su_store32(hle_lo32(r3), 0) ? 0 : EXPORT_ERROR_ADDRESS;
}

SU_ROW(cellVideoUploadInit_hle) {
    std::printf("[cellVideoUpload] Init()\n");
    if (s_upload_init.exchange(1) != 0) return UPLOAD_ERROR_INIT;
    return 0;
}

SU_ROW(cellVideoUploadTerm_hle) {
    std::printf("[cellVideoUpload] Term()\n");
    s_upload_init.store(0);
    return 0;
}

SU_ROW(cellVideoUploadStart_hle) {
    std::printf("[cellVideoUpload] Start() - not supported\n");
    // Unlike the export's Start, this runs no callback; the refusal is in the return value only.
    return s_upload_init.load() != 0 ? UPLOAD_ERROR_UNSUPPORTED : UPLOAD_ERROR_NOT_INIT;
}

SU_ROW(cellVideoUploadCancel_hle) {
    return s_upload_init.load() != 0 ? 0 : UPLOAD_ERROR_NOT_INIT;
}

SU_ROW(cellVideoUploadGetStatus_hle) {
    // The Init state is tested first, so the guest word is left alone when the library is not
    // initialised.
    if (s_upload_init.load() == 0) return UPLOAD_ERROR_NOT_INIT;
    return su_store32(hle_lo32(r3), 0) ? 0 : UPLOAD_ERROR_ADDRESS;
}
