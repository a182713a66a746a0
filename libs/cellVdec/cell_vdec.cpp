// cellVdec's main-table rows, with and without a decoder back-end. Notifications run at once on the
// calling thread through guest_call_hook with the library mutex released; each decoder slot's
// generation (raised when it is opened or closed) tells the loops whether a callback closed it.
#include "libs/cellVdec/cell_vdec.h"

#include "libs/cellSysutil/sysutil_guest.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The single picture of a decoder without back-end. There is no pixel data, just what GetPicItem
// reports; the next AU overwrites it.
struct VdecPicture {
    uint32_t codec;
    uint32_t au_address;
    uint32_t au_size;
    uint32_t sequence;
    uint64_t pts;
    uint64_t dts;
    uint64_t user_data;
    uint16_t width;
    uint16_t height;
};

// A decoded picture waiting for the game. The ring owns buffer and releases it with std::free, so
// the back-end must hand over memory that std::free accepts.
struct VdecRingPicture {
    uint8_t *buffer;
    uint32_t codec;
    uint32_t au_address;
    uint32_t au_size;
    uint32_t au_index;
    uint64_t pts;
    uint64_t dts;
    uint64_t user_data;
    uint16_t width;
    uint16_t height;
    uint32_t codes[2];
    uint32_t duration;
};

// What DecodeAu read about one AU, kept because the back-end may deliver its picture during a
// later call, when the guest's record may have changed.
struct VdecAuEntry {
    uint32_t address;
    uint32_t size;
    uint64_t pts;
    uint64_t dts;
    uint64_t user_data;
};

// One decoder; its index in the table is the guest's handle. With a back-end, pictures pass
// through ring; without one (backend null), picture and available stand in for it. The fields are
// guarded by the library mutex.
struct VdecDecoderSlot {
    bool used;
    // Survives the clearing in Open, so it differs between two uses of the same slot.
    uint32_t generation;
    uint32_t codec;
    uint32_t callback;
    uint32_t argument;
    VdecPicture picture;
    bool available;
    // Number of the latest AU, counting from 1 after Open; with a back-end it also picks the entry
    // in queue.
    uint32_t au_counter;
    void *backend;
    const VdecBackendOps *ops;
    // The waiting pictures are at (head + i) % VDEC_RING_SIZE for i below count, oldest first.
    VdecRingPicture ring[VDEC_RING_SIZE];
    uint32_t head;
    uint32_t count;
    VdecAuEntry queue[VDEC_AU_QUEUE];
    // Pictures pushed by the current decode or flush that the game has not been told about yet.
    uint32_t pending;
    // The PTS given to the next picture whose AU carries none.
    uint64_t pts_estimate;
};

struct VdecDivxSlot {
    bool used;
    uint32_t width;
    uint32_t height;
};

struct VdecState {
    std::mutex lock;
    VdecDecoderSlot decoders[VDEC_DECODER_SLOTS];
    VdecDivxSlot divx[VDEC_DIVX_SLOTS];
    // Used by decoders opened from now on. Each slot keeps its own copy, so a change here leaves
    // open decoders with the back-end that created them.
    const VdecBackendOps *ops;
};
VdecState s_vdec;

// A PTS or DTS with this value means the AU has no time stamp.
constexpr uint64_t NO_TIME = 0xFFFFFFFFFFFFFFFFull;

// Lock held.
VdecDecoderSlot *decoder(uint64_t handle) {
    // The full 64-bit value is compared, so a handle with upper bits set is refused and not cut
    // down to a valid index.
    if (handle >= VDEC_DECODER_SLOTS) return nullptr;
    VdecDecoderSlot *d = &s_vdec.decoders[handle];
    return d->used ? d : nullptr;
}

// Lock held. Null for a closed slot or a handle outside the table, as for decoder.
VdecDivxSlot *divx(uint64_t handle) {
    if (handle >= VDEC_DIVX_SLOTS) return nullptr;
    VdecDivxSlot *d = &s_vdec.divx[handle];
    return d->used ? d : nullptr;
}

// Lock held. Frees the waiting pictures from head onwards, wrapping at the ring's end, then nulls
// the pointers so that no freed buffer is left behind.
void ring_clear(VdecDecoderSlot *d) {
    for (uint32_t i = 0; i < d->count; ++i) std::free(d->ring[(d->head + i) % VDEC_RING_SIZE].buffer);
    for (VdecRingPicture &p : d->ring) p.buffer = nullptr;
    d->head = 0;
    d->count = 0;
}

// Sends one message with the lock released; false when the decoder was closed (or reopened) meanwhile.
bool notify(std::unique_lock<std::mutex> *lk, uint32_t handle, uint32_t message) {
    VdecDecoderSlot &d = s_vdec.decoders[handle];
    // Copied while the lock is held, because the slot may be closed and reopened with another
    // callback once it is released.
    uint32_t generation = d.generation, callback = d.callback, argument = d.argument;
    GuestCallHook hook = guest_call_hook;
    if (callback != 0 && hook != nullptr) {
        // The callback may call back into this library, for example to fetch the picture. The
        // mutex is not recursive, so holding it here would deadlock.
        lk->unlock();
        hook(callback, handle, message, 0, argument, 0, 0, 0, 0);
        lk->lock();
    }
    // Testing used alone is not enough: a close raises generation 5 to 6 and a reopen to 7, with
    // used true again. On false the caller must leave the slot alone.
    return d.used && d.generation == generation;
}

// The back-end's picture callback: into the ring, the oldest dropped when it is full. Lock held (the
// back-end calls it from inside decode or flush).
void ring_push(void *slot, const VdecBackendPicture *pic) {
    VdecDecoderSlot *d = static_cast<VdecDecoderSlot *>(slot);
    if (d->count == VDEC_RING_SIZE) {
        std::printf("[cellVdec] picture queue full; dropping the oldest\n");
        // The dropped picture is freed here since nobody else will take it; moving head on makes
        // its place the free one at the end of the ring.
        std::free(d->ring[d->head].buffer);
        d->ring[d->head].buffer = nullptr;
        d->head = (d->head + 1) % VDEC_RING_SIZE;
        d->count--;
    }
    // Finds the AU the picture came from by the number passed to decode. The entry holds until
    // VDEC_AU_QUEUE further AUs have been queued, when its place is reused.
    const VdecAuEntry &au = d->queue[pic->au_index % VDEC_AU_QUEUE];
    VdecRingPicture &r = d->ring[(d->head + d->count) % VDEC_RING_SIZE];
    r.buffer = pic->buffer;
    r.codec = d->codec;
    r.au_address = au.address;
    r.au_size = au.size;
    r.au_index = pic->au_index;
    r.user_data = au.user_data;
    r.width = pic->width;
    r.height = pic->height;
    r.codes[0] = pic->codes[0];
    r.codes[1] = pic->codes[1];
    r.duration = pic->duration;
    // Without a PTS the picture follows the one before it. If that had PTS 90000 and duration 0,
    // the default of 3003 ticks (29.97 frames a second) gives 93003.
    r.pts = au.pts != NO_TIME ? au.pts : d->pts_estimate;
    d->pts_estimate = r.pts + (pic->duration != 0 ? pic->duration : 3003);
    r.dts = au.dts != NO_TIME ? au.dts : r.pts;
    d->count++;
    // Counted here and announced later: the back-end is still running with the lock held, so the
    // callback cannot be called from this point.
    d->pending++;
}

// The frame-rate code whose frame duration (90 kHz ticks) is nearest; ties go to the longer one.
uint8_t frame_rate_code(uint32_t duration) {
    // An unknown duration gets the code of 3003 ticks, the same default as in ring_push.
    if (duration == 0) return 4;
    static const struct {
        uint32_t ticks;
        uint8_t code;
    } codes[] = {{1500, 8}, {1502, 7}, {1800, 6}, {3000, 5}, {3003, 4}, {3600, 3}, {3750, 2}, {3754, 1}};
    uint8_t best = 0;
    uint64_t best_diff = UINT64_MAX;
    for (const auto &c : codes) {
        uint64_t diff = duration > c.ticks ? duration - c.ticks : c.ticks - duration;
        // The <= lets a later entry win a tie, so the table must stay sorted by rising ticks. 3752
        // is 2 away from both 3750 and 3754 and gets code 1.
        if (diff <= best_diff) {
            best_diff = diff;
            best = c.code;
        }
    }
    return best;
}

// Stores big-endian, the guest's byte order, whatever the host's order is. Bits above the low 16
// are dropped, which put32 relies on for its second half.
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

// Each handle has one fixed place in guest memory, so a new GetPicItem overwrites the item the
// previous one returned for that handle.
uint32_t item_address(uint32_t handle) {
    return GCM_CONTROL_BASE + VDEC_ITEM_OFFSET + handle * VDEC_ITEM_SIZE;
}

// Builds the whole item on the host and copies it to the guest in one go, with unset fields zero.
// The caller must have checked that the item's range is inside the window.
void write_item(uint32_t handle, uint32_t codec, uint32_t au_address, uint32_t au_size, uint64_t pts, uint64_t dts,
                uint64_t user_data, uint16_t width, uint16_t height, const uint8_t *info /* 15 bytes or null */) {
    uint8_t item[VDEC_ITEM_SIZE] = {};
    uint32_t at = item_address(handle);
    put32(item + 0x00, codec);
    put32(item + 0x04, au_address);
    put32(item + 0x08, au_size);
    item[0x0C] = 1;
    put64(item + 0x10, pts);
    put32(item + 0x18, 0xFFFFFFFFu);
    put32(item + 0x1C, 0xFFFFFFFFu);
    put64(item + 0x20, dts);
    put32(item + 0x28, 0xFFFFFFFFu);
    put32(item + 0x2C, 0xFFFFFFFFu);
    put64(item + 0x30, user_data);
    // A guest address pointing into the same item, at the picture details that begin at 0x80.
    put32(item + 0x48, at + 0x80);
    put16(item + 0x80, width);
    put16(item + 0x82, height);
    // Fills 0x84 to 0x92, right after width and height; with null these bytes stay zero.
    if (info != nullptr) std::memcpy(item + 0x84, info, 15);
    guest_bulk_copy(at, item, sizeof item);
}

// The output format as the guest asks for it: type picks the pixel layout, matrix the colour
// coefficients, and alpha is used by types 0 and 1.
struct PictureFormat {
    uint32_t type;
    uint32_t matrix;
    uint8_t alpha;
};

// GetPicture has alpha at byte 8, GetPictureExt at byte 12. The caller checks that the record is
// readable up to and including that byte.
PictureFormat read_format(uint32_t a, uint32_t alpha_offset) {
    return PictureFormat{vm_peek32(a), vm_peek32(a + 4), vm_peek8(a + alpha_offset)};
}

// One chroma plane of a 4:2:0 picture. Odd sizes round up: 5x3 gives 3 * 2 = 6 bytes.
uint64_t chroma_size(uint32_t w, uint32_t h) {
    return static_cast<uint64_t>((w + 1) / 2) * ((h + 1) / 2);
}

// Bytes a picture of w x h takes in the output format.
uint64_t output_size(uint32_t type, uint32_t w, uint32_t h) {
    // For 5x3, types 0 and 1 take 60 bytes (4 per pixel), type 2 takes 36 (4 per started pair of
    // pixels) and the planar types 27 (15 luma and two planes of 6).
    if (type <= 1) return static_cast<uint64_t>(w) * h * 4;
    if (type == 2) return static_cast<uint64_t>(h) * ((w + 1) / 2) * 4;
    return static_cast<uint64_t>(w) * h + 2 * chroma_size(w, h);
}

// The black (or, with alpha 0, transparent) 1280x720 picture of a decoder without back-end.
void write_blank(uint32_t out, const PictureFormat &f) {
    std::vector<uint8_t> row;
    if (f.type <= 1) {
        row.assign(VDEC_BLANK_WIDTH * 4, 0);
        // Colour bytes stay 0, so just the alpha is set: byte 0 for type 0 (alpha first), byte 3
        // for type 1 (alpha last).
        for (uint32_t x = 0; x < VDEC_BLANK_WIDTH; ++x) row[x * 4 + (f.type == 0 ? 0 : 3)] = f.alpha;
    } else if (f.type == 2) {
        // U, Y, V, Y for two pixels: luma 16 and chroma 128 are black in video range.
        static const uint8_t uyvy[4] = {128, 16, 128, 16};
        row.resize(VDEC_BLANK_WIDTH * 2);
        for (size_t i = 0; i < row.size(); ++i) row[i] = uyvy[i % 4];
    }
    // The row is empty just for the planar types, which are written below as whole planes.
    if (!row.empty()) {
        for (uint32_t y = 0; y < VDEC_BLANK_HEIGHT; ++y)
            guest_bulk_copy(out + y * static_cast<uint32_t>(row.size()), row.data(), row.size());
        return;
    }
    uint32_t luma = VDEC_BLANK_WIDTH * VDEC_BLANK_HEIGHT;
    vm_bulk_write(out, luma, [luma](uint8_t *p) { std::memset(p, 16, luma); });
    // Both chroma planes at once: 1280 / 2 * 720 = 460800 bytes, which is two planes of 640 x 360.
    uint32_t chroma = VDEC_BLANK_WIDTH / 2 * VDEC_BLANK_HEIGHT;
    vm_bulk_write(out + luma, chroma, [chroma](uint8_t *p) { std::memset(p, 128, chroma); });
}

// Conversion can leave the byte range: luma 255 with neutral chroma comes out as 278 and must
// become 255, not wrap round.
uint8_t clamp8(int32_t v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// A decoded 4:2:0 frame into the output format; one bulk write.
void write_converted(uint32_t out, const VdecRingPicture &pic, const PictureFormat &f) {
    // Chroma rows are (w + 1) / 2 bytes wide, matching chroma_size; the plane addresses below
    // depend on the back-end packing the planes without padding.
    uint32_t w = pic.width, h = pic.height, cw = (w + 1) / 2;
    const uint8_t *y_plane = pic.buffer;
    const uint8_t *u_plane = y_plane + static_cast<size_t>(w) * h;
    const uint8_t *v_plane = u_plane + chroma_size(w, h);
    uint64_t size = output_size(f.type, w, h);
    // The buffer is already planar, so it is copied unchanged.
    if (f.type >= 3) {
        guest_bulk_copy(out, pic.buffer, size);
        return;
    }
    vm_bulk_write(out, size, [&](uint8_t *dst) {
        if (f.type == 2) {
            for (uint32_t i = 0; i < h; ++i) {
                const uint8_t *yr = y_plane + static_cast<size_t>(i) * w;
                const uint8_t *ur = u_plane + static_cast<size_t>(i / 2) * cw;
                const uint8_t *vr = v_plane + static_cast<size_t>(i / 2) * cw;
                // Two pixels per step. At an odd width the last luma is repeated: with w 5, k = 4
                // writes yr[4] twice, which keeps to the size from output_size.
                for (uint32_t k = 0; k < w; k += 2) {
                    *dst++ = ur[k / 2];
                    *dst++ = yr[k];
                    *dst++ = vr[k / 2];
                    *dst++ = k + 1 < w ? yr[k + 1] : yr[k];
                }
            }
            return;
        }
        // Coefficients in 16.16 fixed point: a is V to red, b V to green, c U to green, d U to
        // blue. These are the BT.601 values (104597 / 65536 is about 1.596); matrix 1 selects the
        // BT.709 ones.
        int32_t a = 104597, b = -53279, c = -25675, d = 132201;
        if (f.matrix == 1) {
            a = 117489;
            b = -34925;
            c = -13954;
            d = 138438;
        }
        for (uint32_t i = 0; i < h; ++i) {
            for (uint32_t j = 0; j < w; ++j) {
                int32_t yv = y_plane[static_cast<size_t>(i) * w + j];
                // One chroma sample serves a 2x2 block of pixels; subtracting 128 centres it on
                // zero.
                int32_t u = u_plane[static_cast<size_t>(i / 2) * cw + j / 2] - 128;
                int32_t v = v_plane[static_cast<size_t>(i / 2) * cw + j / 2] - 128;
                // 76309 / 65536 is about 1.164, which stretches luma 16..235 to 0..255. The
                // constant 1188176 is 16 * 76309 - 32768, so it removes the offset of 16 and adds
                // one half for rounding. With neutral chroma, 16 gives 0 and 235 gives 255.
                int32_t y1 = 76309 * yv;
                uint8_t r = clamp8((y1 + a * v - 1188176) >> 16);
                uint8_t g = clamp8((y1 + b * v + c * u - 1188176) >> 16);
                uint8_t bl = clamp8((y1 + d * u - 1188176) >> 16);
                if (f.type == 0) {
                    *dst++ = f.alpha;
                    *dst++ = r;
                    *dst++ = g;
                    *dst++ = bl;
                } else {
                    *dst++ = r;
                    *dst++ = g;
                    *dst++ = bl;
                    *dst++ = f.alpha;
                }
            }
        }
    });
}

// The oldest ring picture into the output (when out is not 0), then freed. Lock held.
uint64_t take_ring_picture(VdecDecoderSlot *d, uint32_t format_at, uint32_t alpha_offset, uint32_t out) {
    if (d->count == 0) return CELL_VDEC_ERROR_EMPTY;
    VdecRingPicture &pic = d->ring[d->head];
    PictureFormat f = read_format(format_at, alpha_offset);
    // Tested before the picture is taken, so after this error it is still in the ring and the game
    // can ask again.
    if (out != 0 && !vm_range_ok(out, output_size(f.type, pic.width, pic.height))) return CELL_VDEC_ERROR_ARG;
    if (out != 0) write_converted(out, pic, f);
    // Reached with out 0 as well, which is how a game discards a picture without copying it.
    std::free(pic.buffer);
    pic.buffer = nullptr;
    d->head = (d->head + 1) % VDEC_RING_SIZE;
    d->count--;
    return 0;
}

}  // namespace

// Null makes later decoders open without a back-end.
void cellVdec_set_backend_ops(const VdecBackendOps *ops) {
    std::lock_guard<std::mutex> g(s_vdec.lock);
    s_vdec.ops = ops;
}

// Gives the same answer for any codec: the type record's address is tested against 0 but the
// record is not read. Bytes 5 to 7 of the output are left as they were.
uint64_t cellVdecQueryAttr_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r4);
    if (hle_lo32(r3) == 0 || !su_range_ok(out, 16)) return CELL_VDEC_ERROR_ARG;
    guest_store32(out, 0x100000);
    guest_store8(out + 4, 4);
    guest_store32(out + 8, 0x10000);
    guest_store32(out + 12, 0);
    return 0;
}

uint64_t cellVdecOpen_hle(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t type_record = hle_lo32(r3), callback_record = hle_lo32(r5), out = hle_lo32(r6);
    bool readable = su_range_ok(type_record, 4);
    std::printf("[cellVdec] Open(codecType=%u)\n", readable ? vm_peek32(type_record) : 0u);
    // A callback record of 0 is allowed and gives a decoder that sends no messages.
    if (!readable || !su_range_ok(out, 4) || (callback_record != 0 && !vm_range_ok(callback_record, 8)))
        return CELL_VDEC_ERROR_ARG;
    std::lock_guard<std::mutex> g(s_vdec.lock);
    for (uint32_t i = 0; i < VDEC_DECODER_SLOTS; ++i) {
        VdecDecoderSlot &d = s_vdec.decoders[i];
        if (d.used) continue;
        // Saved across the memset, which would reset it to 0 and let a notify still waiting on
        // this slot take the new decoder for its own.
        uint32_t generation = d.generation + 1;
        std::memset(static_cast<void *>(&d), 0, sizeof d);
        d.used = true;
        d.generation = generation;
        d.codec = vm_peek32(type_record);
        if (callback_record != 0) {
            d.callback = vm_peek32(callback_record);
            d.argument = vm_peek32(callback_record + 4);
        }
        if (s_vdec.ops != nullptr) {
            // If create returns null, Open still succeeds and the decoder produces blank pictures.
            d.backend = s_vdec.ops->create(d.codec);
            if (d.backend != nullptr) d.ops = s_vdec.ops;
        }
        // The handle is the slot index, so 0 is a valid handle.
        guest_store32(out, i);
        std::printf("[cellVdec] Open -> handle=%u\n", i);
        if (d.backend != nullptr) std::printf("[cellVdec] decoding with libavcodec\n");
        return 0;
    }
    return CELL_VDEC_ERROR_BUSY;
}

uint64_t cellVdecClose_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellVdec] Close(handle=%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> g(s_vdec.lock);
    VdecDecoderSlot *d = decoder(r3);
    if (d == nullptr) return CELL_VDEC_ERROR_ARG;
    if (d->backend != nullptr) {
        // Pictures the game never fetched are freed here; the memset of a later Open would lose
        // their pointers.
        ring_clear(d);
        d->ops->destroy(d->backend);
        d->backend = nullptr;
    }
    d->used = false;
    // Tells a notify whose callback is running that its decoder is gone, even if the slot is
    // reopened before that callback returns.
    d->generation++;
    return 0;
}

uint64_t cellVdecStartSeq_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellVdec] StartSeq(handle=%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> g(s_vdec.lock);
    VdecDecoderSlot *d = decoder(r3);
    if (d == nullptr) return CELL_VDEC_ERROR_ARG;
    // Starts afresh: the back-end is reset, the time estimate returns to 0 and unfetched pictures
    // are dropped. Without a back-end nothing changes, and a blank picture still waiting stays
    // available.
    if (d->backend != nullptr) {
        d->ops->reset(d->backend);
        d->pts_estimate = 0;
        ring_clear(d);
    }
    return 0;
}

uint64_t cellVdecEndSeq_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellVdec] EndSeq(handle=%u)\n", hle_lo32(r3));
    std::unique_lock<std::mutex> lk(s_vdec.lock);
    VdecDecoderSlot *d = decoder(r3);
    if (d == nullptr) return CELL_VDEC_ERROR_ARG;
    uint32_t handle = hle_lo32(r3);
    if (d->backend != nullptr) {
        d->pending = 0;
        // Makes the back-end give up the pictures it still holds back; ring_push adds them to the
        // ring and counts them in pending.
        d->ops->flush(d->backend, ring_push, d);
        while (d->pending > 0) {
            // Lowered before the callback, because the slot may belong to another decoder
            // afterwards and may then not be touched.
            d->pending--;
            if (!notify(&lk, handle, VDEC_MSG_PICTURE_OUT)) return 0;
        }
    }
    // Sent last, after the flushed pictures have been announced, and also when there were none.
    notify(&lk, handle, VDEC_MSG_SEQUENCE_DONE);
    return 0;
}

uint64_t cellVdecDecodeAu_hle(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t info = hle_lo32(r5), handle = hle_lo32(r3);
    std::unique_lock<std::mutex> lk(s_vdec.lock);
    VdecDecoderSlot *d = decoder(r3);
    if (d == nullptr || !su_range_ok(info, 32)) return CELL_VDEC_ERROR_ARG;
    // The 32-byte record is copied now, before any callback can run and change it.
    VdecAuEntry au{vm_peek32(info), vm_peek32(info + 4), vm_peek64(info + 8), vm_peek64(info + 16),
                   vm_peek64(info + 24)};
    std::printf("[cellVdec] DecodeAu(handle=%u, addr=0x%X, size=%u, pts=%llu)\n", handle, au.address, au.size,
                static_cast<unsigned long long>(au.pts));
    if (d->backend == nullptr) {
        // The AU was accepted, so the call returns 0 even though the callback closed the decoder.
        if (!notify(&lk, handle, VDEC_MSG_AU_DONE)) return 0;
        d->au_counter++;
        d->picture = VdecPicture{d->codec, au.address, au.size, d->au_counter, au.pts, au.dts, au.user_data,
                                 VDEC_BLANK_WIDTH, VDEC_BLANK_HEIGHT};
        // Set before the message, so that the callback can fetch the picture straight away.
        d->available = true;
        notify(&lk, handle, VDEC_MSG_PICTURE_OUT);
        return 0;
    }
    // With 16 pictures waiting the AU is refused and nothing is changed; the game has to fetch one
    // and send the AU again.
    if (d->count > 15) return CELL_VDEC_ERROR_BUSY;
    // The back-end reads the AU where it lies: only inside guest memory.
    if (au.size != 0 && !vm_range_ok(au.address, au.size)) return CELL_VDEC_ERROR_ARG;
    d->au_counter++;
    // Must be stored before decode, since ring_push may look the entry up during that call.
    d->queue[d->au_counter % VDEC_AU_QUEUE] = au;
    d->pending = 0;
    // Runs with the lock held, so other threads' calls on any decoder wait. An empty AU is not
    // decoded but still gets its number and its AU_DONE.
    if (au.size != 0) d->ops->decode(d->backend, vm_base + au.address, au.size, d->au_counter, ring_push, d);
    if (!notify(&lk, handle, VDEC_MSG_AU_DONE)) return 0;
    // One message per picture, after AU_DONE. A decode that produced two pictures sends
    // PICTURE_OUT twice; one that produced none skips the loop.
    while (d->pending > 0) {
        d->pending--;
        if (!notify(&lk, handle, VDEC_MSG_PICTURE_OUT)) return 0;
    }
    return 0;
}

// Describes the oldest waiting picture without removing it, so repeated calls report the same one
// until GetPicture or GetPictureExt takes it.
uint64_t cellVdecGetPicItem_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint32_t out = hle_lo32(r4), handle = hle_lo32(r3);
    std::lock_guard<std::mutex> g(s_vdec.lock);
    VdecDecoderSlot *d = decoder(r3);
    if (d == nullptr || !su_range_ok(out, 4) || !vm_range_ok(item_address(handle), VDEC_ITEM_SIZE))
        return CELL_VDEC_ERROR_ARG;
    if (d->backend == nullptr) {
        if (!d->available) return CELL_VDEC_ERROR_EMPTY;
        const VdecPicture &p = d->picture;
        write_item(handle, p.codec, p.au_address, p.au_size, p.pts, p.dts, p.user_data, p.width, p.height, nullptr);
    } else {
        if (d->count == 0) return CELL_VDEC_ERROR_EMPTY;
        const VdecRingPicture &p = d->ring[d->head];
        uint8_t info[15] = {};  // bytes 0x84 to 0x92
        uint32_t code = p.codes[0];
        bool small = code >= 1 && code <= 3;
        if (d->codec == 0) {
            // Tests for 16:9 without division: 1280x720 gives 11520 on both sides and so 3, while
            // 720x480 gives 6480 against 7680 and so 2.
            info[0] = static_cast<uint32_t>(p.width) * 9 == static_cast<uint32_t>(p.height) * 16 ? 3 : 2;
            info[1] = frame_rate_code(p.duration);
            info[2] = 1;
            info[14] = small ? static_cast<uint8_t>(code) : 0;
        } else if (d->codec == 1) {
            // Codes 1 to 3 become 0 to 2; anything else becomes 3.
            info[0] = small ? static_cast<uint8_t>(code - 1) : 3;
            info[1] = 3;
            info[2] = code == 1 && p.codes[1] != 0 ? 1 : 0;
        }
        write_item(handle, p.codec, p.au_address, p.au_size, p.pts, p.dts, p.user_data, p.width, p.height, info);
    }
    guest_store32(out, item_address(handle));
    return 0;
}

uint64_t cellVdecGetPicture_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint32_t format = hle_lo32(r4), out = hle_lo32(r5);
    std::lock_guard<std::mutex> g(s_vdec.lock);
    VdecDecoderSlot *d = decoder(r3);
    // Two words and the alpha byte at offset 8 make 9 bytes.
    if (d == nullptr || !su_range_ok(format, 9)) return CELL_VDEC_ERROR_ARG;
    if (d->backend != nullptr) return take_ring_picture(d, format, 8, out);
    if (!d->available) return CELL_VDEC_ERROR_EMPTY;
    PictureFormat f = read_format(format, 8);
    // The whole picture must fit before any of it is written; else the picture stays.
    if (out != 0 && !vm_range_ok(out, output_size(f.type, VDEC_BLANK_WIDTH, VDEC_BLANK_HEIGHT)))
        return CELL_VDEC_ERROR_ARG;
    d->available = false;
    if (out != 0) write_blank(out, f);
    return 0;
}

uint64_t cellVdecGetPictureExt_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t format = hle_lo32(r4);
    std::lock_guard<std::mutex> g(s_vdec.lock);
    VdecDecoderSlot *d = decoder(r3);
    // Without a back-end this returns 0 and writes nothing; a blank picture stays available for
    // GetPicture.
    if (d == nullptr || d->backend == nullptr) return 0;
    // Here alpha is at offset 12, so 13 bytes must be readable.
    if (!su_range_ok(format, 13)) return CELL_VDEC_ERROR_ARG;
    return take_ring_picture(d, format, 12, hle_lo32(r5));
}

// Checks the handle; the code is logged but not kept, so picture times and the reported rate do
// not depend on it.
uint64_t cellVdecSetFrameRate_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    std::printf("[cellVdec] SetFrameRate(handle=%u, code=%u)\n", hle_lo32(r3), hle_lo32(r4));
    std::lock_guard<std::mutex> g(s_vdec.lock);
    return decoder(r3) != nullptr ? 0 : CELL_VDEC_ERROR_ARG;
}

uint64_t cellVdecDivxOpen_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellVdecDivx] Open()\n");
    uint32_t config = hle_lo32(r3), out = hle_lo32(r4);
    if (!su_range_ok(out, 4) || (config != 0 && !vm_range_ok(config, 12))) return CELL_VDEC_DIVX_ERROR_ARG;
    std::lock_guard<std::mutex> g(s_vdec.lock);
    for (uint32_t i = 0; i < VDEC_DIVX_SLOTS; ++i) {
        VdecDivxSlot &d = s_vdec.divx[i];
        if (d.used) continue;
        d.used = true;
        // Width and height are the second and third words of the config; without one the size is
        // 1920x1080. Decode later reports these values.
        d.width = config != 0 ? vm_peek32(config + 4) : 1920;
        d.height = config != 0 ? vm_peek32(config + 8) : 1080;
        guest_store32(out, i);
        return 0;
    }
    return CELL_VDEC_DIVX_ERROR_BUSY;
}

uint64_t cellVdecDivxClose_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellVdecDivx] Close(%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> g(s_vdec.lock);
    VdecDivxSlot *d = divx(r3);
    if (d == nullptr) return CELL_VDEC_DIVX_ERROR_ARG;
    d->used = false;
    return 0;
}

uint64_t cellVdecDivxDecode_hle(uint64_t r3, uint64_t, uint64_t, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t,
                                uint64_t) {
    uint32_t out = hle_lo32(r6), size = hle_lo32(r7), info = hle_lo32(r8);
    std::lock_guard<std::mutex> g(s_vdec.lock);
    VdecDivxSlot *d = divx(r3);
    if (d == nullptr) return CELL_VDEC_DIVX_ERROR_ARG;
    // An output address or size of 0 skips the picture, but the info record is still written.
    bool fill = out != 0 && size != 0;
    // Both ranges are checked before either is written.
    if ((fill && !vm_range_ok(out, size)) || (info != 0 && !vm_range_ok(info, 32))) return CELL_VDEC_DIVX_ERROR_ARG;
    // No decoding takes place: the output is zeros for as many bytes as the caller gave.
    if (fill) guest_bulk_zero(out, size);
    if (info != 0) {
        guest_store32(info, d->width);
        guest_store32(info + 4, d->height);
        // Words 2 to 7, at offsets 8 to 28, complete the 32 bytes checked above.
        for (uint32_t k = 2; k < 8; ++k) guest_store32(info + 4 * k, 0);
    }
    return 0;
}

// There is no decoding state to reset, so just the handle is checked.
uint64_t cellVdecDivxReset_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_vdec.lock);
    return divx(r3) != nullptr ? 0 : CELL_VDEC_DIVX_ERROR_ARG;
}
