// cellAtrac's entry points: the RIFF/WAVE header parser, the sixteen track slots, decoding with
// positions and loops, and the track queries.
#include "libs/cellAtrac/cell_atrac.h"

#include "runtime/memory/vm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Codes returned inside the query lambdas must stay uint64_t, because a lambda's returns have to
// agree on one type and success returns uint64_t{0}. The two 32-bit ones match the header parser's
// return type.
constexpr uint64_t ATRAC_ERROR_API = 0x80610301u;  // null or bad address, no slot, no decoder made
constexpr uint32_t ATRAC_ERROR_UNKNOWN_FORMAT = 0x80610312u;
constexpr uint32_t ATRAC_ERROR_READSIZE = 0x80610315u;
constexpr uint64_t ATRAC_ERROR_NO_DECODER = 0x80610321u;
constexpr uint64_t ATRAC_ERROR_NO_HANDLE = 0x80610322u;
constexpr uint64_t ATRAC_ERROR_DECODER_EXISTS = 0x80610323u;
constexpr uint64_t ATRAC_ERROR_ALL_DECODED = 0x80610331u;
constexpr uint64_t ATRAC_ERROR_NO_LOOP = 0x80610361u;
constexpr uint64_t ATRAC_ERROR_BAD_POSITION = 0x80610371u;

constexpr uint32_t ATRAC_SLOTS = 16;

// E923AABF-CB58-4471-A119-FFFA01E4CE62 as it lies in the file.
constexpr uint8_t ATRAC3PLUS_GUID[16] = {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                                         0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62};

struct AtracSlot {
    uint32_t key;      // the guest address of the caller's handle record; 0 = free
    uint32_t data_ea;  // the track's first byte
    AtracTrackInfo info;
    AtracDecoder *decoder;
    // The next sample to hand out, counted from the start of the decoded stream, not from
    // first_sample.
    int32_t position;
    int32_t loops;  // 0 none, negative endless, positive remaining
    // The frame the decoder expects next; it carries state between frames, so any other needs a
    // catch-up run or a step back.
    int32_t next_frame;
    int32_t buffered_frame;
    uint32_t present;  // the track's bytes on memory, as SetData was told
    float pcm[2][ATRAC_FRAME_SAMPLES];
};

// Guards the slots and the frame counter. The helpers take no lock, so callers must hold it for as
// long as they use a slot pointer.
std::mutex s_lock;
AtracSlot s_slots[ATRAC_SLOTS];
uint64_t s_frames_decoded = 0;

uint32_t le16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

uint32_t le32(const uint8_t *p) {
    return le16(p) | (le16(p + 2) << 16);
}

int32_t clamp_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Key 0 is turned away first: free slots carry 0, and the search would otherwise hand one out as a
// match.
AtracSlot *find(uint64_t key) {
    uint32_t k = hle_lo32(key);
    if (k == 0) return nullptr;
    for (AtracSlot &s : s_slots) {
        if (s.key == k) return &s;
    }
    return nullptr;
}

void clear(AtracSlot *s) {
    atrac_decoder_destroy(s->decoder);
    *s = AtracSlot{};
}

bool has_loop(const AtracSlot &s) {
    return s.info.loop_start >= 0;
}

bool loop_pending(const AtracSlot &s) {
    return has_loop(s) && s.loops != 0;
}

// Once the loop count is used up the limit moves from loop_end to end_sample, so the last pass
// runs on through the rest of the track.
int32_t limit_of(const AtracSlot &s) {
    return loop_pending(s) ? s.info.loop_end : s.info.end_sample;
}

// Frame f into the planes. A frame the decoder refuses, or one whose bytes would leave guest memory
// (a header that claims more data than there is), is silence; only the last frame of a catch-up
// run is kept, so the planes are cleared only for that one.
void decode_frame(AtracSlot *s, int64_t f, bool last) {
    ++s_frames_decoded;
    uint64_t ba = s->info.block_align;
    // Summed in 64 bits, so an address past 4 GiB is seen and refused below; a 32-bit sum would
    // wrap round to an unrelated guest address.
    uint64_t at = static_cast<uint64_t>(s->data_ea) + s->info.data_offset + static_cast<uint64_t>(f) * ba;
    int n = -1;
    if (at <= 0xFFFFFFFFull && vm_range_ok(static_cast<uint32_t>(at), ba))
        n = atrac_decoder_decode(s->decoder, vm_base + at, s->pcm[0], s->pcm[1]);
    if (last && n != ATRAC_FRAME_SAMPLES) std::memset(s->pcm, 0, sizeof s->pcm);
}

// A u32 result through the store sequence at a non-zero address (checked by the caller).
void store(uint32_t a, int64_t v) {
    guest_store32(a, static_cast<uint32_t>(v));
}

}  // namespace

// Walks the chunks from offset 12 up to the data chunk, then turns what it found into sample
// positions. On failure out holds zeros with both loop fields -1. Chunks behind data are not
// looked at, so fmt, fact and smpl count only ahead of it.
uint32_t atrac_parse_header(const uint8_t *p, uint64_t n, AtracTrackInfo *out) {
    AtracTrackInfo info{};
    info.loop_start = -1;
    info.loop_end = -1;
    *out = info;
    if (n < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return ATRAC_ERROR_UNKNOWN_FORMAT;
    if (n < 20) return ATRAC_ERROR_READSIZE;
    bool fact = false;
    bool smpl = false;
    bool data = false;
    uint64_t total = 0;
    uint64_t delay = 0;
    uint64_t loop_base = 0;
    uint64_t loop_begin = 0;
    uint64_t loop_finish = 0;
    uint64_t data_size = 0;
    // Each step keeps offset + 8 <= n, so a chunk's header can always be read.
    for (uint64_t off = 12;;) {
        const uint8_t *c = p + off;
        uint64_t size = le32(c + 4);
        if (std::memcmp(c, "fmt ", 4) == 0) {
            // The chunk header and 40 bytes of WAVE_FORMAT_EXTENSIBLE (tag 0xFFFE), whose
            // sub-format GUID sits 24 bytes into the body, at c + 32.
            if (off + 48 > n || size < 40 || le16(c + 8) != 0xFFFE || std::memcmp(c + 32, ATRAC3PLUS_GUID, 16) != 0)
                return ATRAC_ERROR_UNKNOWN_FORMAT;
            info.channels = le16(c + 10);
            info.block_align = le16(c + 20);
        } else if (std::memcmp(c, "fact", 4) == 0 && size >= 8 && off + 16 <= n) {
            fact = true;
            total = le32(c + 8);
            delay = le32(c + 12);
            loop_base = (size >= 12 && off + 20 <= n) ? le32(c + 16) : delay;
        } else if (std::memcmp(c, "smpl", 4) == 0 && size >= 60 && off + 68 <= n && le32(c + 36) != 0) {
            smpl = true;
            loop_begin = le32(c + 52);
            loop_finish = le32(c + 56);
        } else if (std::memcmp(c, "data", 4) == 0) {
            data = true;
            info.data_offset = static_cast<uint32_t>(off + 8);
            data_size = size;
            info.data_size = static_cast<uint32_t>(size);
            break;
        }
        // The next header starts at off + size + 8 and needs 8 bytes itself, hence 16. A size of 0
        // still moves on by 8, so the walk ends.
        if (off + size + 16 > n) break;
        off += size + 8;
    }
    if (!data || info.block_align == 0 || (info.channels != 1 && info.channels != 2)) return ATRAC_ERROR_READSIZE;
    int64_t first = static_cast<int64_t>(fact ? delay : 0) + 368;
    // Only whole frames count. With 10000 bytes, a block align of 1000, a fact total of 15000 and
    // a delay of 1000: first = 1368, the data gives 10 * 2048 = 20480, and the fact total cuts end
    // to 16368.
    int64_t end = static_cast<int64_t>(data_size / info.block_align) * ATRAC_FRAME_SAMPLES;
    if (fact) end = std::min<int64_t>(end, static_cast<int64_t>(total) + first);
    info.first_sample = clamp_i32(first);
    info.end_sample = clamp_i32(end);
    // Together these comparisons keep the unsigned subtractions below from wrapping.
    if (smpl && loop_finish >= loop_begin && loop_begin >= loop_base) {
        int64_t start = static_cast<int64_t>(loop_begin - loop_base) + first;
        int64_t last = static_cast<int64_t>(loop_finish - loop_base) + first;
        int32_t loop_start = clamp_i32(start);
        // The file's loop end is the last sample played, loop_end the one after it. In the example
        // above, with loop_base 1000 and a loop from 3000 to 9000, loop_start = 2000 + 1368 = 3368
        // and loop_end = 8000 + 1368 + 1 = 9369.
        int32_t loop_end = last >= end ? info.end_sample : clamp_i32(last + 1);
        // A loop that would start at or past its end (the end sample, where it is cut) is no loop: a
        // track looping for ever would never finish, every Decode at its end answering 0 samples.
        if (loop_start < loop_end) {
            info.loop_start = loop_start;
            info.loop_end = loop_end;
        }
    }
    *out = info;
    return 0;
}

SU_ROW(cellAtracSetDataAndGetMemSize_hle) {
    uint32_t key = hle_lo32(r3);
    uint32_t track = hle_lo32(r4);
    uint32_t present = hle_lo32(r5);
    uint32_t work = hle_lo32(r7);
    if (key == 0 || track == 0 || !vm_range_ok(track, present) || (work != 0 && !su_range_ok(work, 4)))
        return ATRAC_ERROR_API;
    std::lock_guard<std::mutex> hold(s_lock);
    AtracSlot *s = find(key);
    if (s == nullptr) {
        for (AtracSlot &free : s_slots) {
            if (free.key == 0) {
                s = &free;
                break;
            }
        }
    }
    if (s == nullptr) return ATRAC_ERROR_API;
    AtracTrackInfo info;
    // Parsed before the slot is touched, so a refused file leaves the handle's earlier track and
    // decoder as they were.
    uint32_t rc = atrac_parse_header(vm_base + track, present, &info);
    if (rc != 0) {
        std::fprintf(stderr, "[cellAtrac] SetData: not an ATRAC3plus file (0x%08X)\n", rc);
        return rc;
    }
    uint64_t whole = static_cast<uint64_t>(info.data_offset) + info.data_size;
    if (present < whole)
        std::fprintf(stderr,
                     "[cellAtrac] SetData: %u of %u bytes on memory -- STREAMING is not implemented; this track will "
                     "decode garbage\n",
                     present, static_cast<uint32_t>(std::min<uint64_t>(whole, 0xFFFFFFFFull)));
    clear(s);
    s->key = key;
    s->data_ea = track;
    s->info = info;
    // clear left loops at 0: a loop found in the file is not played until SetLoopNum asks for it.
    s->position = info.first_sample;
    // The cleared 0 would claim that frame 0 is already in pcm, and its samples would come out as
    // silence.
    s->buffered_frame = -1;
    s->present = present;
    if (work != 0) guest_store32(work, 4096);
    std::fprintf(stderr, "[cellAtrac] SetData handle=0x%08X ch=%u frames=%u first=%d end=%d loop=[%d,%d)\n", key,
                 info.channels, info.data_size / info.block_align, info.first_sample, info.end_sample, info.loop_start,
                 info.loop_end);
    return 0;
}

// Needs the slot SetData filled, as channels and block align come from its header. After a failure
// decoder stays null and the call can be repeated.
SU_ROW(cellAtracCreateDecoder_hle) {
    std::lock_guard<std::mutex> hold(s_lock);
    AtracSlot *s = find(r3);
    if (s == nullptr) return ATRAC_ERROR_NO_HANDLE;
    if (s->decoder != nullptr) return ATRAC_ERROR_DECODER_EXISTS;
    s->decoder = atrac_decoder_create(s->info.channels, s->info.block_align);
    return s->decoder != nullptr ? 0 : ATRAC_ERROR_API;
}

SU_ROW(cellAtracCreateDecoderExt_hle) {
    return cellAtracCreateDecoder_hle(r3, r4, r5, r6, r7, r8, r9, r10);
}

// Frees the whole slot, not just the decoder, so the handle is unknown until SetData is called
// again.
SU_ROW(cellAtracDeleteDecoder_hle) {
    std::lock_guard<std::mutex> hold(s_lock);
    AtracSlot *s = find(r3);
    if (s == nullptr) return ATRAC_ERROR_NO_HANDLE;
    clear(s);
    return 0;
}

// Hands out at most the rest of one frame per call: jump to the loop start if the limit is
// reached, bring the decoder to the wanted frame, then write that frame's remaining samples
// interleaved.
SU_ROW(cellAtracDecode_hle) {
    uint32_t pcm = hle_lo32(r4);
    uint32_t samples = hle_lo32(r5);
    uint32_t finish = hle_lo32(r6);
    uint32_t remain = hle_lo32(r7);
    std::lock_guard<std::mutex> hold(s_lock);
    AtracSlot *s = find(r3);
    if (s == nullptr) return ATRAC_ERROR_NO_HANDLE;
    if (s->decoder == nullptr) return ATRAC_ERROR_NO_DECODER;
    uint32_t channels = s->info.channels;
    if (!su_range_ok(pcm, static_cast<uint64_t>(ATRAC_FRAME_SAMPLES) * channels * 4) ||
        (samples != 0 && !su_range_ok(samples, 4)) || (finish != 0 && !su_range_ok(finish, 4)) ||
        (remain != 0 && !su_range_ok(remain, 4)))
        return ATRAC_ERROR_API;
    if (samples != 0) store(samples, 0);
    int32_t limit = limit_of(*s);
    if (s->position >= limit) {
        if (!loop_pending(*s)) {
            if (finish != 0) store(finish, 1);
            return ATRAC_ERROR_ALL_DECODED;
        }
        s->position = s->info.loop_start;
        // A negative count is left alone and loops for ever. When the last repeat is taken here,
        // limit_of must be asked again, as the limit is now end_sample.
        if (s->loops > 0) --s->loops;
        limit = limit_of(*s);
    }
    int32_t frame = s->position / ATRAC_FRAME_SAMPLES;
    int32_t offset = s->position % ATRAC_FRAME_SAMPLES;
    // At position 1368 this gives frame 0, offset 1368 and 680 samples, and the next call starts
    // on frame 1. A limit inside the frame cuts the count further.
    int64_t count = std::min<int64_t>(ATRAC_FRAME_SAMPLES - offset, static_cast<int64_t>(limit) - s->position);
    if (count < 0) count = 0;
    if (frame != s->buffered_frame) {
        // Going back restarts one frame early, so that the decoder's carried state comes from the
        // frame before the wanted one: for frame 5 it decodes 4, then 5. The flush does nothing;
        // this run-up replaces the old state.
        if (s->next_frame > frame) {
            atrac_decoder_flush(s->decoder);
            s->next_frame = frame >= 2 ? frame - 1 : 0;
        }
        // The catch-up decodes only frames whose bytes are on memory: past them lies no track, and a
        // header claiming 4 GiB of data would otherwise send one call through a million frames.
        int64_t on_memory = 0;
        // The comparison keeps the unsigned subtraction from wrapping when the memory ends before
        // the data begins.
        if (s->present > s->info.data_offset) on_memory = (s->present - s->info.data_offset) / s->info.block_align;
        for (int64_t f = s->next_frame; f < std::min<int64_t>(frame, on_memory); ++f) decode_frame(s, f, false);
        decode_frame(s, frame, true);
        // Recorded even if the frame came out as silence, so it is not tried again while it stays
        // buffered.
        s->buffered_frame = frame;
        s->next_frame = frame + 1;
    }
    std::vector<uint8_t> out(static_cast<size_t>(count) * channels * 4);
    for (int64_t i = 0; i < count; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            uint32_t bits;
            std::memcpy(&bits, &s->pcm[c][offset + i], 4);
            bits = __builtin_bswap32(bits);
            std::memcpy(&out[(static_cast<size_t>(i) * channels + c) * 4], &bits, 4);
        }
    }
    if (!out.empty()) su_write_bytes(pcm, out.data(), out.size());
    s->position = static_cast<int32_t>(s->position + count);
    if (samples != 0) store(samples, count);
    // Set along with the last samples; the call after that answers ALL_DECODED with 0 samples.
    if (finish != 0) store(finish, (!loop_pending(*s) && s->position >= s->info.end_sample) ? 1 : 0);
    if (remain != 0) store(remain, -1);
    return 0;
}

namespace {

// The shared shape of the queries: the slot of r3 and a checked output address.
template <class Fn>
uint64_t query(uint64_t key, std::initializer_list<uint64_t> outs, Fn &&fn) {
    std::lock_guard<std::mutex> hold(s_lock);
    AtracSlot *s = find(key);
    if (s == nullptr) return ATRAC_ERROR_NO_HANDLE;
    // The addresses are checked before fn runs, so a bad one leaves every output unwritten.
    for (uint64_t a : outs) {
        if (!su_range_ok(hle_lo32(a), 4)) return ATRAC_ERROR_API;
    }
    return fn(s);
}

}  // namespace

SU_ROW(cellAtracGetRemainFrame_hle) {
    return query(r3, {r4}, [&](AtracSlot *) {
        store(hle_lo32(r4), -1);
        return uint64_t{0};
    });
}

SU_ROW(cellAtracGetChannel_hle) {
    return query(r3, {r4}, [&](AtracSlot *s) {
        store(hle_lo32(r4), s->info.channels);
        return uint64_t{0};
    });
}

SU_ROW(cellAtracGetMaxSample_hle) {
    return query(r3, {r4}, [&](AtracSlot *) {
        store(hle_lo32(r4), ATRAC_FRAME_SAMPLES);
        return uint64_t{0};
    });
}

SU_ROW(cellAtracGetNextSample_hle) {
    return query(r3, {r4}, [&](AtracSlot *s) {
        // Up to the frame's end only; Decode gives fewer when the track or the loop ends sooner.
        store(hle_lo32(r4), ATRAC_FRAME_SAMPLES - s->position % ATRAC_FRAME_SAMPLES);
        return uint64_t{0};
    });
}

SU_ROW(cellAtracGetSoundInfo_hle) {
    return query(r3, {r4, r5, r6}, [&](AtracSlot *s) {
        const AtracTrackInfo &i = s->info;
        bool loop = i.loop_start >= 0;
        // Counted from first_sample and inclusive: first 1368 and end 16368 give 14999, the last
        // of 15000 samples.
        store(hle_lo32(r4), static_cast<int64_t>(i.end_sample) - i.first_sample - 1);
        store(hle_lo32(r5), loop ? static_cast<int64_t>(i.loop_start) - i.first_sample : -1);
        store(hle_lo32(r6), loop ? static_cast<int64_t>(i.loop_end) - i.first_sample - 1 : -1);
        return uint64_t{0};
    });
}

SU_ROW(cellAtracGetNextDecodePosition_hle) {
    return query(r3, {r4}, [&](AtracSlot *s) {
        if (s->position >= s->info.end_sample) return ATRAC_ERROR_ALL_DECODED;
        store(hle_lo32(r4), static_cast<int64_t>(s->position) - s->info.first_sample);
        return uint64_t{0};
    });
}

SU_ROW(cellAtracGetBitrate_hle) {
    return query(r3, {r4}, [&](AtracSlot *s) {
        // 64-bit: the product passes 2^32 from a block align of 11185 up.
        store(hle_lo32(r4), static_cast<int64_t>(static_cast<uint64_t>(s->info.block_align) * 384000u / 2048000u));
        return uint64_t{0};
    });
}

SU_ROW(cellAtracGetLoopInfo_hle) {
    return query(r3, {r4, r5}, [&](AtracSlot *s) {
        store(hle_lo32(r4), s->loops);
        store(hle_lo32(r5), has_loop(*s) ? 1 : 0);
        return uint64_t{0};
    });
}

SU_ROW(cellAtracSetLoopNum_hle) {
    return query(r3, {}, [&](AtracSlot *s) {
        int32_t count = static_cast<int32_t>(hle_lo32(r4));
        // 0 is accepted on a track with no loop, as it asks for none.
        if (count != 0 && !has_loop(*s)) return ATRAC_ERROR_NO_LOOP;
        s->loops = count;
        return uint64_t{0};
    });
}

SU_ROW(cellAtracResetPlayPosition_hle) {
    return query(r3, {}, [&](AtracSlot *s) {
        // r4 is unsigned and the sum 64-bit, so a guest's -1 becomes a position far past the end
        // and is refused.
        int64_t target = static_cast<int64_t>(hle_lo32(r4)) + s->info.first_sample;
        if (target >= s->info.end_sample) return ATRAC_ERROR_BAD_POSITION;
        // Only the position moves; the next Decode compares frames and brings the decoder along.
        // The loop count stays.
        s->position = static_cast<int32_t>(target);
        return uint64_t{0};
    });
}

// s_frames_decoded is left running, so a test has to compare two readings.
void cellAtrac_reset_for_tests() {
    std::lock_guard<std::mutex> hold(s_lock);
    for (AtracSlot &s : s_slots) clear(&s);
}

uint64_t cellAtrac_frames_decoded() {
    std::lock_guard<std::mutex> hold(s_lock);
    return s_frames_decoded;
}
