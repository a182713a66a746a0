// cellPamf on headers built here, with tables that leave the size they were given, and cellDmux's
// access units with their callbacks (one of them closing its demuxer).
#include "libs/cellDmux/cell_dmux.h"
#include "libs/cellPamf/cell_pamf.h"
#include "runtime/memory/vm.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Builds big-endian records in guest memory through vm_base, calls the cellPamf and cellDmux entry
// points with raw register-style arguments, and reads the results back from the same memory. The
// Pamf tests write a header, bind a reader address to it with Initialize and then query that
// reader, while the fixture clears the shared region before each test. The Dmux tests go from open
// to enabling a stream, feeding chunks and fetching units, with host lambdas registered as guest
// callbacks. The last test opens and closes demuxers from eight threads.
constexpr uint32_t HDR = 0x00200000;     // the header
constexpr uint32_t OUT = 0x00210000;     // out records
constexpr uint32_t READER = 0x00220000;  // reader objects (only their address matters)

// Stores the most significant byte at the lowest address, whatever the host's byte order: 0x107AC
// becomes 00 01 07 AC.
void be32(uint32_t a, uint32_t v) {
    for (int k = 0; k < 4; ++k) vm_base[a + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

uint32_t rd32(uint32_t a) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | vm_base[a + k];
    return v;
}

// The high word comes first in memory. It is widened before the shift, because shifting a 32-bit
// value by 32 is undefined.
uint64_t rd64(uint32_t a) {
    return static_cast<uint64_t>(rd32(a)) << 32 | rd32(a + 4);
}

// Arguments left out are passed as zero, and the seventh and eighth are zero in every call, so a
// test names only the registers it uses.
uint64_t call(uint64_t (*fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t),
              uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0, uint64_t r7 = 0, uint64_t r8 = 0) {
    return fn(r3, r4, r5, r6, r7, r8, 0, 0);
}

// A header of `size` bytes: an AVC stream (1280x720) and an AC3 stream, times 900..90900, two entry
// points at 0x60.
void make_header(uint32_t at, uint32_t size) {
    // Clearing first leaves each field not set below at zero and removes edits a test made to an
    // earlier header.
    std::memset(vm_base + at, 0, size);
    std::memcpy(vm_base + at, "PAMF", 4);
    std::memcpy(vm_base + at + 4, "0041", 4);
    be32(at + 8, 0x800);      // data offset
    be32(at + 12, 0x10000);   // data size
    be32(at + 16, 0x30);      // stream table
    vm_base[at + 21] = 2;     // streams
    be32(at + 24, 900);       // start
    be32(at + 28, 90900);     // end
    be32(at + 32, 0x107AC);   // mux rate
    be32(at + 36, 0x60);      // entry points
    be32(at + 40, 2);
    // Stream entries are 24 bytes, so two of them fill 0x30 to 0x5F and the entry points follow
    // directly at 0x60.
    uint32_t v = at + 0x30;
    vm_base[v] = 1;           // AVC
    vm_base[v + 2] = 77;      // profile
    vm_base[v + 3] = 41;      // level
    vm_base[v + 5] = 0x41;    // frame rate 4, aspect 1
    // 16-bit sizes are stored high byte first: 1280 is 0x500, bytes 05 00, and 720 is 0x2D0, bytes
    // 02 D0.
    vm_base[v + 14] = 1280 >> 8;
    vm_base[v + 15] = 1280 & 0xFF;
    vm_base[v + 16] = 720 >> 8;
    vm_base[v + 17] = 720 & 0xFF;
    uint32_t a = at + 0x30 + 24;
    vm_base[a] = 4;           // AC3
    vm_base[a + 10] = 6;      // 5.1
    // An entry point takes 8 bytes. The four words all differ, so a read from the wrong entry or
    // half shows up.
    be32(at + 0x60, 0x11111111);
    be32(at + 0x64, 0x22222222);
    be32(at + 0x68, 0x33333333);
    be32(at + 0x6C, 0x44444444);
}

class Pamf : public ::testing::Test {
protected:
    // The cleared range runs from HDR up to 0x00230000 and so covers the header, the out records
    // and the reader objects.
    void SetUp() override { fake_guest::reserve_and_clear(HDR, 0x30000); }
};

TEST_F(Pamf, ReadsAWellFormedHeader) {
    make_header(HDR, 0x800);
    uint32_t rd = READER;
    ASSERT_EQ(call(cellPamfReaderInitialize_hle, rd, HDR, 0x800), 0u);
    EXPECT_EQ(call(cellPamfReaderGetNumberOfStreams_hle, rd), 2u);
    EXPECT_EQ(call(cellPamfReaderGetNumberOfSpecificStreams_hle, rd, 0), 1u);  // AVC
    EXPECT_EQ(call(cellPamfReaderGetMuxRateBound_hle, rd), 0x107ACu);
    ASSERT_EQ(call(cellPamfReaderGetPresentationStartTime_hle, rd, OUT), 0u);
    EXPECT_EQ(rd64(OUT), 900u);
    ASSERT_EQ(call(cellPamfReaderGetPresentationEndTime_hle, rd, OUT), 0u);
    EXPECT_EQ(rd64(OUT), 90900u);
    // GetStreamInfo takes no stream index. It reports on the stream selected here, so the
    // selection has to come first.
    ASSERT_EQ(call(cellPamfReaderSetStreamWithIndex_hle, rd, 0), 0u);
    ASSERT_EQ(call(cellPamfReaderGetStreamInfo_hle, rd, OUT, 18), 0u);
    EXPECT_EQ(vm_base[OUT], 77);
    EXPECT_EQ(vm_base[OUT + 1], 41);
    EXPECT_EQ(vm_base[OUT + 2] << 8 | vm_base[OUT + 3], 1280);
    EXPECT_EQ(vm_base[OUT + 4] << 8 | vm_base[OUT + 5], 720);
    ASSERT_EQ(call(cellPamfReaderSetStreamWithIndex_hle, rd, 1), 0u);
    ASSERT_EQ(call(cellPamfReaderGetStreamInfo_hle, rd, OUT, 8), 0u);
    // make_header writes only the type and channel bytes of this stream and no rate, so the reader
    // supplies the 48000.
    EXPECT_EQ(rd32(OUT), 48000u);
    EXPECT_EQ(vm_base[OUT + 4], 6);
    // Indexes start at 0, so with two streams 2 is the first one refused.
    EXPECT_EQ(call(cellPamfReaderSetStreamWithIndex_hle, rd, 2), CELL_PAMF_ERROR_STREAM_NOT_FOUND);
    ASSERT_EQ(call(cellPamfReaderGetNumberOfEp_hle, rd, OUT), 0u);
    EXPECT_EQ(rd32(OUT), 2u);
    ASSERT_EQ(call(cellPamfReaderGetEp_hle, rd, 1, OUT), 0u);
    // Entry 1 starts at 0x60 + 8, which holds the third and fourth words written by make_header.
    EXPECT_EQ(rd32(OUT), 0x33333333u);
    EXPECT_EQ(rd32(OUT + 4), 0x44444444u);
    EXPECT_EQ(call(cellPamfReaderGetEp_hle, rd, 2, OUT), CELL_PAMF_ERROR_EP_NOT_FOUND);
}

TEST_F(Pamf, TablesOutsideTheGivenSizeAreRefused) {
    // The table at 0x7F0 would end at 0x7F0 + 2 * 24 = 0x820, past 0x800. The one at 0xFFFFFFF0
    // would end at 0x20 in 32-bit arithmetic and seem to fit, so the sum must not wrap. Size 40
    // cuts off the entry point count at offset 40, and its zero streams keep the stream table from
    // being the cause.
    struct Row {
        const char *what;
        uint32_t header, size, table, streams;
        uint32_t want;
    } rows[] = {
        {"fits", HDR, 0x800, 0x30, 2, 0},
        {"table past the size", HDR, 0x800, 0x7F0, 2, CELL_PAMF_ERROR_INVALID_ARG},
        {"table offset wraps 32 bits", HDR, 0x800, 0xFFFFFFF0u, 2, CELL_PAMF_ERROR_INVALID_ARG},
        {"size below the fixed part", HDR, 40, 0x30, 0, CELL_PAMF_ERROR_INVALID_ARG},
        {"size leaves the window", 0xFFFFF000u, 0x2000, 0x30, 2, CELL_PAMF_ERROR_INVALID_ARG},
        {"null header", 0, 0x800, 0x30, 2, CELL_PAMF_ERROR_INVALID_ARG},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Only rows that use HDR get a header written. The other two addresses are passed on as
        // they are, since a header there would be written outside the cleared region.
        if (row.header == HDR) {
            make_header(HDR, 0x800);
            be32(HDR + 16, row.table);
            vm_base[HDR + 21] = static_cast<uint8_t>(row.streams);
        }
        // All rows share one reader, and the first row initialises it successfully. The empty
        // answers after a refused row therefore also show that the earlier binding is gone.
        uint32_t rd = READER + 0x10;
        EXPECT_EQ(call(cellPamfReaderInitialize_hle, rd, row.header, row.size), row.want);
        if (row.want != 0) {
            // The reader is left empty: no stream, no entry point, no times.
            EXPECT_EQ(call(cellPamfReaderGetNumberOfStreams_hle, rd), 0u);
            EXPECT_EQ(call(cellPamfReaderGetPresentationStartTime_hle, rd, OUT), CELL_PAMF_ERROR_STREAM_NOT_FOUND);
            EXPECT_EQ(call(cellPamfReaderGetNumberOfEp_hle, rd, OUT), CELL_PAMF_ERROR_STREAM_NOT_FOUND);
            EXPECT_EQ(call(cellPamfReaderGetMuxRateBound_hle, rd), 0u);
            EXPECT_EQ(call(cellPamfReaderGetEp_hle, rd, 0, OUT), CELL_PAMF_ERROR_EP_NOT_FOUND);
        }
    }
    // Bad magic.
    make_header(HDR, 0x800);
    // Everything but the first magic byte stays valid, so the error is the unknown type and not a
    // bad argument.
    vm_base[HDR] = 'X';
    EXPECT_EQ(call(cellPamfReaderInitialize_hle, READER + 0x20, HDR, 0x800), CELL_PAMF_ERROR_UNKNOWN_TYPE);
}

TEST_F(Pamf, EntryPointsPastTheSizeAreNotFound) {
    make_header(HDR, 0x800);
    // An entry at 0x7FC would end at 0x804. Initialize still succeeds below, so entry points are
    // checked at lookup and not when the reader is bound.
    be32(HDR + 36, 0x7FC);           // the second half of entry 0 lies past the size
    be32(HDR + 40, 0xFFFFFFFFu);     // and the count is huge
    uint32_t rd = READER + 0x30;
    ASSERT_EQ(call(cellPamfReaderInitialize_hle, rd, HDR, 0x800), 0u);
    // All four indexes are below the huge count, so only the size check can refuse them. In 32
    // bits 0x1FFFFFFF * 8 + 0x7FC wraps to 0x7F4, which would look valid, so the offset needs
    // wider arithmetic.
    for (uint64_t i : {0ull, 1ull, 0x1FFFFFFFull, 0xFFFFFFFEull})
        EXPECT_EQ(call(cellPamfReaderGetEp_hle, rd, i, OUT), CELL_PAMF_ERROR_EP_NOT_FOUND) << i;
    // The header changes after Initialize and the reader has to see it, so lookups read the offset
    // from guest memory again. Entry 0 now ends exactly at 0x800 and is accepted, while entry 1
    // would end at 0x808.
    be32(HDR + 36, 0x7F8);
    EXPECT_EQ(call(cellPamfReaderGetEp_hle, rd, 0, OUT), 0u);
    EXPECT_EQ(call(cellPamfReaderGetEp_hle, rd, 1, OUT), CELL_PAMF_ERROR_EP_NOT_FOUND);
    // Out-pointers: null, straddling the end of memory.
    EXPECT_EQ(call(cellPamfReaderGetEp_hle, rd, 0, 0), CELL_PAMF_ERROR_INVALID_ARG);
    // Four bytes remain below the top of the 32-bit space, but an entry point needs eight.
    EXPECT_EQ(call(cellPamfReaderGetEp_hle, rd, 0, 0xFFFFFFFCu), CELL_PAMF_ERROR_INVALID_ARG);
    EXPECT_EQ(call(cellPamfReaderGetPresentationStartTime_hle, rd, 0xFFFFFFFCu), CELL_PAMF_ERROR_INVALID_ARG);
    EXPECT_EQ(call(cellPamfReaderGetStreamInfo_hle, rd, 0xFFFFFFF8u, 18), CELL_PAMF_ERROR_INVALID_ARG);
}

// ---- cellDmux ----------------------------------------------------------------------------------

constexpr uint32_t DM = 0x00230000;  // records of the demuxer test

TEST(Dmux, EveryChunkBecomesOneAuPerStreamAndACallbackMayClose) {
    fake_guest::reserve_and_clear(DM, 0x10000);
    fake_guest::install();
    std::vector<std::pair<uint64_t, uint64_t>> es_calls;
    uint32_t demux_calls = 0;
    uint32_t handle_at = DM, es_at = DM + 8, type = DM + 0x10, filter = DM + 0x20, au_out = DM + 0x30;
    // The stream callback captures this by reference, so the callback already registered starts
    // closing the demuxer once the flag is set later.
    bool close_in_callback = false;
    uint32_t es_cb = fake_guest::add([&](uint64_t dmux, uint64_t es, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
        es_calls.emplace_back(dmux, es);
        if (close_in_callback) {
            EXPECT_EQ(call(cellDmuxClose_hle, dmux), 0u);
        }
        return 0;
    });
    uint32_t dmux_cb = fake_guest::add([&](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
        ++demux_calls;
        return 0;
    });
    be32(type, 0);
    // The open call takes the demuxer callback and writes the handle to handle_at. EnableEs then
    // needs that handle and writes its own to es_at.
    ASSERT_EQ(call(cellDmuxOpen_hle, type, 0, dmux_cb, 0, handle_at), 0u);
    uint32_t dmux = rd32(handle_at);
    be32(filter, 0xE0);
    be32(filter + 4, 0);
    ASSERT_EQ(call(cellDmuxEnableEs_hle, dmux, filter, 0, es_cb, 0, es_at), 0u);
    uint32_t es = rd32(es_at);
    EXPECT_EQ(call(cellDmuxGetAu_hle, es, au_out, 0), CELL_DMUX_ERROR_EMPTY);
    for (uint32_t k = 0; k < 3; ++k) {
        // GetAu is called straight after SetStream with no waiting, so the unit has to be queued
        // by the time SetStream returns.
        ASSERT_EQ(call(cellDmuxSetStream_hle, dmux, 0x00240000 + k * 2048, 2048, 0, 77), 0u);
        ASSERT_EQ(call(cellDmuxGetAu_hle, es, au_out, 0), 0u);
        uint32_t rec = rd32(au_out);
        ASSERT_TRUE(vm_range_ok(rec, DMUX_AU_RECORD));
        EXPECT_EQ(rd32(rec), 0x00240000 + k * 2048);
        EXPECT_EQ(rd32(rec + 4), 2048u);
        // Both timestamps advance by 3003 for each chunk: 0, 3003, 6006.
        EXPECT_EQ(rd64(rec + 8), k * 3003ull);
        EXPECT_EQ(rd64(rec + 16), k * 3003ull);
        // The last SetStream argument comes back unchanged in the unit's record.
        EXPECT_EQ(rd64(rec + 24), 77u);
        EXPECT_EQ(rd32(rec + 32), k == 0 ? 1u : 0u);
        // Releasing the unit leaves the queue empty again, so each pass starts from the same
        // state.
        ASSERT_EQ(call(cellDmuxReleaseAu_hle, es), 0u);
        EXPECT_EQ(call(cellDmuxGetAu_hle, es, au_out, 0), CELL_DMUX_ERROR_EMPTY);
    }
    EXPECT_EQ(es_calls.size(), 3u);
    EXPECT_EQ(demux_calls, 3u);
    // Hostile arguments: a record pointer at the very end of memory, bad handles.
    ASSERT_EQ(call(cellDmuxSetStream_hle, dmux, 0x00240000, 2048, 0, 0), 0u);
    EXPECT_EQ(call(cellDmuxGetAu_hle, es, 0xFFFFFFFEu, 0), CELL_DMUX_ERROR_ARG);
    EXPECT_EQ(call(cellDmuxGetAu_hle, es + 100, au_out, 0), CELL_DMUX_ERROR_ARG);
    // The low 32 bits are the valid handle, so this is refused only if the whole 64-bit argument
    // is checked.
    EXPECT_EQ(call(cellDmuxSetStream_hle, 0xFFFFFFFF00000000ull | dmux, 0, 0, 0, 0), CELL_DMUX_ERROR_ARG);
    EXPECT_EQ(call(cellDmuxEnableEs_hle, dmux, 0xFFFFFFFCu, 0, es_cb, 0, es_at), CELL_DMUX_ERROR_ARG);
    // The callback closes the demuxer: the delivery ends there, and the handles are gone.
    close_in_callback = true;
    es_calls.clear();
    demux_calls = 0;
    // SetStream still returns 0 although its demuxer is closed during the call. The stream
    // callback runs first, and after the close no demuxer callback may follow.
    ASSERT_EQ(call(cellDmuxSetStream_hle, dmux, 0x00240000, 2048, 1, 0), 0u);
    EXPECT_EQ(es_calls.size(), 1u);
    EXPECT_EQ(demux_calls, 0u);
    // Closing the demuxer also ends its elementary streams, so the stream handle is refused too.
    EXPECT_EQ(call(cellDmuxGetAu_hle, es, au_out, 0), CELL_DMUX_ERROR_ARG);
    EXPECT_EQ(call(cellDmuxClose_hle, dmux), CELL_DMUX_ERROR_ARG);
    // The hook is global and the callbacks capture locals of this test, so it must not outlive the
    // test.
    guest_call_hook = nullptr;
}

TEST(Dmux, TablesFillAndFreeUnderConcurrentOpens) {
    fake_guest::reserve_and_clear(DM, 0x10000);
    uint32_t type = DM + 0x10;
    be32(type, 0);
    // Eight threads open and close at once: no two ever hold the same handle.
    std::vector<std::thread> threads;
    std::atomic<uint32_t> clashes{0};
    // The handle itself is the index, so this relies on handles being smaller than
    // DMUX_DEMUXER_SLOTS.
    std::atomic<uint32_t> holders[DMUX_DEMUXER_SLOTS] = {};
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread gets its own output record 16 bytes apart, so no thread overwrites
            // another's handle. The type record is shared but only read.
            uint32_t out = DM + 0x100 + t * 16;
            for (int i = 0; i < 500; ++i) {
                // A failed open, for instance with every slot taken, is skipped and does not count
                // as a test failure.
                if (call(cellDmuxOpen_hle, type, 0, 0, 0, out) != 0) continue;
                uint32_t h = rd32(out);
                // fetch_add returns the count before the addition, so a nonzero value means
                // another thread holds this handle now.
                if (holders[h].fetch_add(1) != 0) clashes++;
                // The count must drop before the close. After it another thread may be given the
                // same handle and would record a false clash.
                holders[h].fetch_sub(1);
                EXPECT_EQ(call(cellDmuxClose_hle, h), 0u);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(clashes.load(), 0u);
}

}  // namespace
