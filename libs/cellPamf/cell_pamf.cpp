// cellPamf's main-table rows. The header stays in guest memory and is read where it lies; its
// location and size were checked at initialisation, so every later read lies inside both.
#include "libs/cellPamf/cell_pamf.h"

#include "libs/cellSysutil/sysutil_guest.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// One reader's view of a header in guest memory: offsets count from header, and a header of 0
// makes the entry points answer as if no movie were set.
struct PamfReaderState {
    uint32_t header;  // 0: none
    // The header size given at initialisation; entry point lookups are checked against it again.
    uint32_t size;
    uint32_t data_offset;
    uint32_t data_size;
    uint32_t stream_table;
    uint8_t stream_count;
    // Index into the stream table. A new initialisation puts it back to 0, and the two SetStream
    // calls change it only on success.
    uint8_t current;
};

// A slot is never released: nothing clears used, so a table filled by 8 addresses refuses every
// new one.
struct PamfReaderSlot {
    uint32_t key;
    bool used;
    PamfReaderState state;
};

// The lock covers the slots and the states that reader() points into, so an entry point holds it
// until it has finished with the pointer.
struct PamfState {
    std::mutex lock;
    PamfReaderSlot slots[PAMF_READER_SLOTS];
};
PamfState s_pamf;

// The reader's state, claiming a slot for a new address; null for address 0 or a full table.
// Lock held.
PamfReaderState *reader(uint64_t r3) {
    uint32_t key = hle_lo32(r3);
    if (key == 0) return nullptr;
    // Existing claims are searched first, so one address never gets two slots.
    for (PamfReaderSlot &s : s_pamf.slots)
        if (s.used && s.key == key) return &s.state;
    for (PamfReaderSlot &s : s_pamf.slots) {
        if (s.used) continue;
        s.used = true;
        s.key = key;
        // The fresh state has header 0, so a query made before initialisation finds no streams
        // rather than stale ones.
        s.state = PamfReaderState{};
        return &s.state;
    }
    return nullptr;
}

// Callers check header for 0 first. The highest fixed offset used is 40, whose word ends at byte
// 44, exactly PAMF_HEADER_MIN.
uint32_t header_word(const PamfReaderState *r, uint32_t offset) {
    return vm_peek32(r->header + offset);
}

// Does not check index; callers keep it below stream_count. With a table offset of 80, index 2
// lies at header + 80 + 2 * 24 = header + 128.
uint32_t entry_address(const PamfReaderState *r, uint32_t index) {
    return r->header + r->stream_table + index * PAMF_STREAM_ENTRY;
}

// A code above 8 falls back to 2 channels, which also keeps the index inside the table: code 6
// gives 6, code 8 gives 8, code 9 gives 2.
uint8_t channel_count(uint8_t code) {
    static const uint8_t counts[9] = {2, 1, 2, 2, 2, 2, 6, 2, 8};
    return code <= 8 ? counts[code] : 2;
}

// The sign test must stay: -1 cut to a byte is 255 and would otherwise match a wanted value of
// 255. Only the low byte of wanted takes part.
bool type_matches(uint8_t raw, uint64_t wanted) {
    int32_t t = cellPamf_stream_type(raw);
    return t >= 0 && static_cast<uint8_t>(t) == static_cast<uint8_t>(wanted);
}

// The time word at header offset into r4 as a u64.
uint64_t store_time(uint64_t r3, uint64_t r4, uint32_t offset) {
    // Takes the lock itself, so callers must not hold it; std::mutex is not recursive.
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    uint32_t out = hle_lo32(r4);
    if (r == nullptr || !su_range_ok(out, 8)) return CELL_PAMF_ERROR_INVALID_ARG;
    if (r->header == 0) return CELL_PAMF_ERROR_STREAM_NOT_FOUND;
    // The header holds 32 bits, so the upper half of the stored value is zero.
    guest_store64(out, header_word(r, offset));
    return 0;
}

}  // namespace

// The order is not a plain shift by one: raw 4 gives 4 and raw 5 gives 3. Raw 0 and anything above
// 6 give -1.
int32_t cellPamf_stream_type(uint8_t raw) {
    static const int32_t types[7] = {-1, 0, 1, 2, 4, 3, 5};
    return raw <= 6 ? types[raw] : -1;
}

// Builds the new state in a local and copies it to the slot only after the table check, so a
// failed call leaves the reader without a header, never with a half-filled one.
uint64_t cellPamfReaderInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    // The slot is claimed before the arguments are checked, so a failed initialisation still uses
    // one up.
    PamfReaderState *r = reader(r3);
    uint32_t header = hle_lo32(r4), size = hle_lo32(r5);
    std::printf("[cellPamf] ReaderInitialize(addr=%p, size=%u)\n",
                reinterpret_cast<void *>(static_cast<uintptr_t>(header)), size);
    if (r == nullptr) return CELL_PAMF_ERROR_INVALID_ARG;
    // A new initialisation forgets the old header, whatever becomes of this one.
    *r = PamfReaderState{};
    // The minimum size covers all fixed header words, so later reads of them need no check of
    // their own.
    if (size < PAMF_HEADER_MIN || header == 0 || !vm_range_ok(header, size)) return CELL_PAMF_ERROR_INVALID_ARG;
    if (std::memcmp(vm_base + header, "PAMF", 4) != 0) {
        std::printf("[cellPamf] Invalid PAMF magic: 0x%08X\n", vm_peek32(header));
        return CELL_PAMF_ERROR_UNKNOWN_TYPE;
    }
    PamfReaderState h{};
    h.header = header;
    h.size = size;
    h.data_offset = vm_peek32(header + 8);
    h.data_size = vm_peek32(header + 12);
    h.stream_table = vm_peek32(header + 16);
    h.stream_count = vm_peek8(header + 21);
    // Summed in 64 bits so that a huge table offset cannot wrap past the check. An offset of 80
    // with 3 streams ends at 80 + 72 = 152, and size must be at least that.
    uint64_t table_end = static_cast<uint64_t>(h.stream_table) + static_cast<uint64_t>(h.stream_count) * PAMF_STREAM_ENTRY;
    if (table_end > size) return CELL_PAMF_ERROR_INVALID_ARG;
    *r = h;
    std::printf("[cellPamf] PAMF v%08X: %u streams, dataOffset=0x%X, dataSize=%u, streamTableOff=0x%X, muxRate=%u\n",
                vm_peek32(header + 4), h.stream_count, h.data_offset, h.data_size, h.stream_table,
                vm_peek32(header + 32));
    for (uint32_t i = 0; i < h.stream_count; ++i) {
        uint32_t e = entry_address(&h, i);
        uint8_t raw = vm_peek8(e);
        std::printf("[cellPamf]   stream[%u]: rawType=%u (sdk=%d) channel=%u\n", i, raw, cellPamf_stream_type(raw),
                    vm_peek8(e + 1));
    }
    return 0;
}

uint64_t cellPamfReaderGetPresentationStartTime_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                                    uint64_t, uint64_t) {
    return store_time(r3, r4, 24);
}

uint64_t cellPamfReaderGetPresentationEndTime_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                                  uint64_t, uint64_t) {
    return store_time(r3, r4, 28);
}

uint64_t cellPamfReaderGetMuxRateBound_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    // Has no error code to give: an unknown reader and one without a header both answer 0.
    return r != nullptr && r->header != 0 ? header_word(r, 32) : 0;
}

uint64_t cellPamfReaderGetNumberOfStreams_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    // Count and error share the return value. A reader without a header has a zeroed count and so
    // answers 0.
    return r != nullptr ? r->stream_count : CELL_PAMF_ERROR_INVALID_ARG;
}

uint64_t cellPamfReaderGetNumberOfSpecificStreams_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                                      uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    if (r == nullptr) return CELL_PAMF_ERROR_INVALID_ARG;
    uint32_t n = 0;
    for (uint32_t i = 0; r->header != 0 && i < r->stream_count; ++i)
        if (type_matches(vm_peek8(entry_address(r, i)), r4)) ++n;
    return n;
}

// r5 is a zero-based position among the streams of type r4, not a table index. With types 0, 2, 0,
// asking for type 0 at position 1 selects table index 2. When nothing matches, the earlier
// selection stays.
uint64_t cellPamfReaderSetStreamWithType_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    if (r == nullptr) return CELL_PAMF_ERROR_INVALID_ARG;
    uint64_t seen = 0;
    for (uint32_t i = 0; r->header != 0 && i < r->stream_count; ++i) {
        if (!type_matches(vm_peek8(entry_address(r, i)), r4)) continue;
        if (seen++ == r5) {
            r->current = static_cast<uint8_t>(i);
            return 0;
        }
    }
    return CELL_PAMF_ERROR_STREAM_NOT_FOUND;
}

uint64_t cellPamfReaderSetStreamWithIndex_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    if (r == nullptr) return CELL_PAMF_ERROR_INVALID_ARG;
    // Compared at full width before the cast; stream_count is at most 255, so the narrowing below
    // loses nothing.
    if (r->header == 0 || r4 >= r->stream_count) return CELL_PAMF_ERROR_STREAM_NOT_FOUND;
    r->current = static_cast<uint8_t>(r4);
    return 0;
}

// Describes the current stream. The raw type picks the record: 18 bytes for raw 1, 8 bytes for raw
// 3 to 5, and an error for the rest. The record is put together in a host buffer and copied out in
// one go at the end.
uint64_t cellPamfReaderGetStreamInfo_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    uint32_t out = hle_lo32(r4);
    if (r == nullptr || out == 0) return CELL_PAMF_ERROR_INVALID_ARG;
    // Also catches a header with no streams, where current is 0 and the count is 0 too.
    if (r->header == 0 || r->current >= r->stream_count) return CELL_PAMF_ERROR_STREAM_NOT_FOUND;
    uint32_t e = entry_address(r, r->current);
    uint8_t raw = vm_peek8(e);
    // Zeroed because the audio branch leaves bytes unset: 6 and 7 for each audio type, and 5 as
    // well unless raw is 5.
    uint8_t rec[18] = {};
    uint32_t need;
    if (raw == 1) {
        need = 18;
    } else if (raw >= 3 && raw <= 5) {
        need = 8;
    } else {
        return CELL_PAMF_ERROR_NOT_AVAILABLE;
    }
    // A record size below the record's own leaves the guest record untouched.
    if (r5 < need) return 0;
    // Checked only now because the length depends on the stream type. A larger r5 does not
    // lengthen the write.
    if (!vm_range_ok(out, need)) return CELL_PAMF_ERROR_INVALID_ARG;
    if (raw == 1) {
        uint8_t flags = vm_peek8(e + 4), rate_aspect = vm_peek8(e + 5);
        uint16_t width = vm_peek16(e + 14), height = vm_peek16(e + 16);
        rec[0] = vm_peek8(e + 2);
        rec[1] = vm_peek8(e + 3);
        // Split by hand, high byte first, as the guest is big-endian: a width of 1280 (0x0500)
        // becomes 05 00.
        rec[2] = static_cast<uint8_t>(width >> 8);
        rec[3] = static_cast<uint8_t>(width);
        rec[4] = static_cast<uint8_t>(height >> 8);
        rec[5] = static_cast<uint8_t>(height);
        for (int i = 0; i < 4; ++i) rec[6 + i] = vm_peek8(e + 18 + i);
        // The shift binds tighter than the mask, so this takes bit 7 and the next line bit 6.
        rec[10] = flags >> 7 & 1;
        rec[11] = flags >> 6 & 1;
        // Two values share the byte: 0x41 gives 4 here and 1 in the next field.
        rec[12] = rate_aspect >> 4;
        rec[13] = rate_aspect & 0xF;
        rec[14] = vm_peek8(e + 6);
        rec[15] = vm_peek8(e + 7);
        rec[16] = vm_peek8(e + 8);
        rec[17] = vm_peek8(e + 9);
        std::printf("[cellPamf] AVC info: profile=%u level=%u %ux%u frameRate=%u aspect=%u\n", rec[0], rec[1], width,
                    height, rec[12], rec[13]);
    } else {
        // Code 1 alone means 44100; every other code counts as 48000, stored below as 00 00 BB 80.
        uint32_t rate = vm_peek8(e + 12) == 1 ? 44100 : 48000;
        uint8_t channels = channel_count(vm_peek8(e + 10));
        rec[0] = static_cast<uint8_t>(rate >> 24);
        rec[1] = static_cast<uint8_t>(rate >> 16);
        rec[2] = static_cast<uint8_t>(rate >> 8);
        rec[3] = static_cast<uint8_t>(rate);
        rec[4] = channels;
        if (raw == 5) {
            rec[5] = vm_peek8(e + 11) == 2 ? 24 : 16;
            std::printf("[cellPamf] LPCM info: %u ch, %u Hz, %u bits\n", channels, rate, rec[5]);
        } else {
            std::printf(raw == 3 ? "[cellPamf] ATRAC3+ info: %u ch, %u Hz\n" : "[cellPamf] AC3 info: %u ch, %u Hz\n",
                        channels, rate);
        }
    }
    guest_bulk_copy(out, rec, need);
    return 0;
}

uint64_t cellPamfReaderGetStreamIndex_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    return r != nullptr ? r->current : CELL_PAMF_ERROR_INVALID_ARG;
}

// Needs no reader and no lock: it only writes the low bytes of r3 and r4 side by side at the
// address in r5.
uint64_t cellPamfStreamTypeToEsFilterId_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r5);
    if (!su_range_ok(out, 2)) return CELL_PAMF_ERROR_INVALID_ARG;
    guest_store8(out, static_cast<uint8_t>(r3));
    guest_store8(out + 1, static_cast<uint8_t>(r4));
    return 0;
}

uint64_t cellPamfReaderGetNumberOfEp_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    uint32_t out = hle_lo32(r4);
    if (r == nullptr || !su_range_ok(out, 4)) return CELL_PAMF_ERROR_INVALID_ARG;
    if (r->header == 0) return CELL_PAMF_ERROR_STREAM_NOT_FOUND;
    guest_store32(out, header_word(r, 40));
    return 0;
}

uint64_t cellPamfReaderGetEp_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    std::lock_guard<std::mutex> g(s_pamf.lock);
    PamfReaderState *r = reader(r3);
    uint32_t out = hle_lo32(r5);
    if (r == nullptr || !su_range_ok(out, 8)) return CELL_PAMF_ERROR_INVALID_ARG;
    // r4 is compared in full 64 bits with a 32-bit count, so past this test r4 * 8 cannot
    // overflow.
    if (r->header == 0 || r4 >= header_word(r, 40)) return CELL_PAMF_ERROR_EP_NOT_FOUND;
    // The entry must lie inside the header's size: the table offset and index come from the file.
    uint64_t at = static_cast<uint64_t>(header_word(r, 36)) + r4 * 8;
    // A table offset of 200 and index 3 give bytes 224 to 231, so size must be at least 232.
    // Passing also proves that the cast below loses nothing.
    if (at + 8 > r->size) return CELL_PAMF_ERROR_EP_NOT_FOUND;
    uint32_t e = r->header + static_cast<uint32_t>(at);
    guest_store32(out, vm_peek32(e));
    guest_store32(out + 4, vm_peek32(e + 4));
    return 0;
}
