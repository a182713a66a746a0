// The IO map against a plainly written model of its tables and slots, over random call sequences;
// and the map calls' edge cases.
#include "libs/gcm/gcm_context.h"

#include "libs/gcm/gcm_hle.h"
#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint32_t OUT = 0x0B000000u;  // out word of the calls
// Page 0x300 when counted in 1 MiB pages. With IO_SIZE the Init region covers pages 0x300 to
// 0x302, which map to IO pages 0 to 2.
constexpr uint32_t IO_EA = 0x30000000u;
constexpr uint32_t IO_SIZE = 0x00300000u;
constexpr uint32_t LOCAL = 0xC0000000u;

uint32_t code(uint64_t r3) {
    return static_cast<uint32_t>(r3);
}

// The rules of the IO map, written out directly.
struct Model {
    // Both tables are indexed by page number, address >> 20, and 0xFFFF means unmapped. A later
    // map may overwrite one direction only, so the two need not stay exact inverses.
    uint16_t ea_to_io[65536];
    uint16_t io_to_ea[65536];
    struct Slot {
        uint32_t ea, io, size, used;
    } slots[512];
    uint32_t count = 0;
    // The model has no method for reservations; the test adjusts this field itself in ops 6 and 7.
    uint32_t reserved = 0;
    // One flag for each 1 MiB page of offsets up to 0x3FFFFFFF. Once set, a mark is never cleared.
    bool marks[1024] = {};

    // Starts in the state that cellGcmInit leaves behind. The arguments in the fixture's SetUp
    // must match, or the first comparison fails.
    Model() {
        for (uint32_t i = 0; i < 65536; i++) ea_to_io[i] = io_to_ea[i] = 0xFFFF;
        for (Slot &s : slots) s = Slot{0, 0, 0, 0};
        // cellGcmInit(.., IO_SIZE, IO_EA)
        for (uint32_t i = 0; i < IO_SIZE >> 20; i++) {
            ea_to_io[(IO_EA >> 20) + i] = static_cast<uint16_t>(i);
            io_to_ea[i] = static_cast<uint16_t>((IO_EA >> 20) + i);
        }
        // The Init region occupies an ordinary slot, so it can be unmapped like any other and
        // counts against the map size.
        slots[0] = Slot{IO_EA, 0, IO_SIZE, 1};
        count = 1;
    }
    // Takes the lowest free index. The test compares slots index by index, so the choice is part
    // of the rule.
    int free_slot() const {
        for (int i = 0; i < 512; i++)
            if (slots[i].used == 0) return i;
        return -1;
    }
    // The 64-bit size keeps the rounding from overflowing. Entries already in the way are
    // overwritten, and a range that runs past the end of the tables is cut short there.
    void map(uint32_t ea, uint32_t io, uint64_t size) {
        uint64_t pages = (size + 0xFFFFF) >> 20;
        for (uint64_t i = 0; i < pages; i++) {
            if ((ea >> 20) + i >= 65536 || (io >> 20) + i >= 65536) break;
            ea_to_io[(ea >> 20) + i] = static_cast<uint16_t>((io >> 20) + i);
            io_to_ea[(io >> 20) + i] = static_cast<uint16_t>((ea >> 20) + i);
        }
    }
    // The order of the cases matters: local memory first, then the table, then the Init region,
    // and only then a new mapping. On failure the offset is 0.
    uint32_t address_to_offset(uint32_t ea, uint32_t *off) {
        if (ea >= LOCAL && ea - LOCAL < 0x10000000u) {
            *off = ea - LOCAL;
            // The mark lets resolve_offset tell this offset from an equal IO offset later on.
            if (*off <= 0x3FFFFFFF) marks[*off >> 20] = true;
            return 0;
        }
        uint16_t e = ea_to_io[ea >> 20];
        if (e != 0xFFFF && e < 4096) {
            *off = (ea & 0xFFFFF) | static_cast<uint32_t>(e) << 20;
            return 0;
        }
        // Reached when the region's table entry has gone. Even after the Init region is unmapped,
        // 0x30012340 still gives offset 0x12340.
        if (ea >= IO_EA && ea < IO_EA + IO_SIZE) {
            *off = ea - IO_EA;
            return 0;
        }
        *off = 0;
        if (ea <= 0xFFFFF) return 0x80210703u;
        // Local memory was handled above, so this is an unmapped address at 0xD0000000 or higher.
        // Those are not mapped automatically.
        if (ea >= LOCAL) return 0x802107FFu;
        // Picks the lowest free IO page and never page 0. Just after Init, pages 0 to 2 are taken,
        // so the first automatic mapping gets page 3.
        for (uint32_t p = 1; p <= 255; p++) {
            if (io_to_ea[p] != 0xFFFF) continue;
            ea_to_io[ea >> 20] = static_cast<uint16_t>(p);
            io_to_ea[p] = static_cast<uint16_t>(ea >> 20);
            int s = free_slot();
            // With no slot left, the table entries stay and the call still succeeds, but the
            // mapping is not counted and cannot be found by unmap.
            if (s >= 0) {
                slots[s] = Slot{ea & 0xFFF00000u, p << 20, 0x100000, 1};
                count++;
            }
            *off = (ea & 0xFFFFF) | p << 20;
            return 0;
        }
        return 0x802107FFu;
    }
    uint32_t map_main(uint32_t ea, uint32_t size, uint32_t *io) {
        if (size == 0 || (size & 0xFFFFF) != 0 || (ea & 0xFFFFF) != 0) return 0x80210704u;
        int s = free_slot();
        // Checked before the search for pages, so a lack of slots is reported even when no run of
        // pages would fit either.
        if (s < 0) return 0x802107FFu;
        uint32_t need = size >> 20, run = 0;
        for (uint32_t p = 1; p <= 255; p++) {
            // Counts consecutive free pages and starts over at a mapped one. For 0x200000 just
            // after Init, page 3 gives run 1 and page 4 gives run 2, so the mapping starts at page
            // 4 + 1 - 2 = 3.
            run = io_to_ea[p] == 0xFFFF ? run + 1 : 0;
            if (run == need) {
                *io = (p + 1 - need) << 20;
                slots[s] = Slot{ea, *io, size, 1};
                count++;
                map(ea, *io, size);
                return 0;
            }
        }
        return 0x80210701u;
    }
    uint32_t map_ea_io(uint32_t ea, uint32_t io, uint32_t size) {
        if ((ea & 0xFFFFF) != 0 || (io & 0xFFFFF) != 0) return 0x80210704u;
        if (size == 0 || (size & 0xFFFFF) != 0) return 0x80210704u;
        // Only an equal start address is a duplicate. Ranges that merely overlap are accepted, and
        // the newer one overwrites the shared table entries.
        for (const Slot &s : slots)
            if (s.used && s.ea == ea) return 0x80210705u;
        int s = free_slot();
        if (s < 0) return 0x802107FFu;
        slots[s] = Slot{ea, io, size, 1};
        count++;
        map(ea, io, size);
        return 0;
    }
    // Looks for an exact start, by IO offset or by address, and frees the first match in slot
    // order. An address inside a mapping finds nothing.
    uint32_t unmap(uint32_t key, bool by_io) {
        for (Slot &s : slots) {
            if (!s.used || (by_io ? s.io : s.ea) != key) continue;
            if (s.size >= 0x100000) {
                // Clears the slot's whole range, including entries that an overlapping mapping has
                // since written.
                for (uint32_t i = 0; i < (s.size >> 20); i++) {
                    if ((s.ea >> 20) + i < 65536) ea_to_io[(s.ea >> 20) + i] = 0xFFFF;
                    if ((s.io >> 20) + i < 65536) io_to_ea[(s.io >> 20) + i] = 0xFFFF;
                }
            }
            // Only the flag is reset. The other fields keep their old values, which is why the
            // test compares them for used slots only.
            s.used = 0;
            count--;
            return 0;
        }
        return 0x802107FFu;
    }
    // 256 MiB less the sizes of the used slots, so 0x0FD00000 just after Init. Overlapping
    // mappings count in full, so the sum can pass the limit, and the result is then 0.
    uint32_t max_map() const {
        uint64_t used = 0;
        for (const Slot &s : slots)
            if (s.used) used += s.size;
        return used > 0x10000000u ? 0 : static_cast<uint32_t>(0x10000000u - used);
    }
    uint32_t resolve_io(uint32_t io) const {
        uint16_t e = io_to_ea[io >> 20];
        // An entry of 0 counts as unmapped here, since 0 is also the result that means no address.
        if (e == 0 || e == 0xFFFF || e >= 4096) return 0;
        return (io & 0xFFFFF) | static_cast<uint32_t>(e) << 20;
    }
    // A marked page wins over an IO mapping at the same offset. An offset with neither is taken as
    // local.
    uint32_t resolve_offset(uint32_t off) const {
        if (off <= 0x3FFFFFFF && marks[off >> 20]) return LOCAL + off;
        uint32_t ea = resolve_io(off);
        return ea != 0 ? ea : LOCAL + off;
    }
};

class IoMapModel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        ASSERT_EQ(cellGcmInit(0x10000, IO_SIZE, IO_EA), 0u);
    }
};

TEST_F(IoMapModel, RandomCallSequencesAgreeWithTheModel) {
    // On the heap, because the two tables alone take 256 KiB.
    Model *m = new Model;
    // The fixed seed repeats the same sequence on each run, so a step named in a failure message
    // can be reached again.
    std::mt19937 mt(2024);
    auto rng = [&mt]() { return static_cast<uint32_t>(mt()); };
    // Addresses from a few pages so that calls collide, plus the odd unaligned or wild value.
    auto page = [&]() -> uint32_t {
        static const uint32_t pages[] = {0x000, 0x001, 0x0A0, 0x0A1, 0x0A2, 0x300, 0x301, 0x400,
                                         0x7FF, 0xBFF, 0xC00, 0xC01, 0xFFF, 0x0F1, 0x0F0, 0x200};
        // The modulus must equal the number of entries in the table above.
        return pages[rng() % 16] << 20;
    };
    auto size = [&]() -> uint32_t {
        // One in eight sizes is 0 and one in eight is not a whole number of pages; both must be
        // refused. The rest are 1 to 4 MiB.
        uint32_t k = rng() % 8;
        return k == 0 ? 0 : k == 1 ? 0x180000u : (rng() % 4 + 1) << 20;
    };
    testing::internal::CaptureStdout();
    for (int step = 0; step < 3000; step++) {
        uint32_t op = rng() % 9;
        uint32_t ea = page() | (rng() % 4 == 0 ? rng() & 0xFFFFF : 0);
        uint32_t io = (rng() % 12) << 20 | (rng() % 5 == 0 ? 0x40 : 0);
        uint32_t sz = size();
        // Calls without an out value leave both out variables at 0, so the shared comparison below
        // holds for them.
        uint32_t got = 0, want = 0, got_out = 0, want_out = 0;
        // Fills the word with a pattern so that a call which fails to write it shows up. Op 0
        // reads the word on errors too, where it must be 0.
        vm_poke32(OUT, 0xA5A5A5A5u);
        switch (op) {
        case 0:
            got = code(cellGcmAddressToOffset_hle(ea, OUT, 0, 0, 0, 0, 0, 0));
            got_out = vm_peek32(OUT);
            want = m->address_to_offset(ea, &want_out);
            break;
        case 1:
            got = code(cellGcmMapMainMemory_hle(ea & 0xFFF00000u, sz, OUT, 0, 0, 0, 0, 0));
            want = m->map_main(ea & 0xFFF00000u, sz, &want_out);
            // The out value is compared on success only, so both sides are forced to 0 when the
            // call is refused.
            got_out = got == 0 ? vm_peek32(OUT) : 0;
            if (want != 0) want_out = 0;
            break;
        case 2:
            got = code(cellGcmMapEaIoAddress_hle(ea, io, sz, 0, 0, 0, 0, 0));
            want = m->map_ea_io(ea, io, sz);
            break;
        case 3:
            got = code(cellGcmUnmapEaIoAddress_hle(ea, 0, 0, 0, 0, 0, 0, 0));
            want = m->unmap(ea, false);
            break;
        case 4:
            got = code(cellGcmUnmapIoAddress_hle(io, 0, 0, 0, 0, 0, 0, 0));
            want = m->unmap(io, true);
            break;
        case 5:
            got = code(cellGcmGetMaxIoMapSize_hle(0, 0, 0, 0, 0, 0, 0, 0));
            want = m->max_map();
            break;
        case 6: {
            uint32_t r = rng() % 0x4000000u;
            got = code(cellGcmReserveIoMapSize_hle(r, 0, 0, 0, 0, 0, 0, 0));
            uint32_t max = m->max_map();
            // The first test guards the unsigned subtraction in the second. Mapping ignores
            // reservations, so the room left can drop below what is already reserved.
            want = (max < m->reserved || max - m->reserved < r) ? 0x802107FFu : 0;
            if (want == 0) m->reserved += r;
            break;
        }
        case 7: {
            uint32_t r = rng() % 0x4000000u;
            got = code(cellGcmUnreserveIoMapSize_hle(r, 0, 0, 0, 0, 0, 0, 0));
            want = m->reserved < r ? 0x802107FFu : 0;
            if (want == 0) m->reserved -= r;
            break;
        }
        default: {
            // The mask keeps the offset below 1 GiB, so that LOCAL + off still fits in 32 bits.
            uint32_t off = rng() % 2 ? io : (ea & 0x3FFFFFFF);
            got = cellGcmResolveOffset(off);
            want = m->resolve_offset(off);
            got_out = cellGcmResolveIO(off);
            want_out = m->resolve_io(off);
            break;
        }
        }
        ASSERT_EQ(got, want) << "step " << step << " op " << op << std::hex << " ea " << ea << " io " << io << " size "
                             << sz;
        ASSERT_EQ(got_out, want_out) << "step " << step << " op " << op << std::hex << " ea " << ea;
        ASSERT_EQ(gcm_io_mapping_count(), m->count) << "step " << step;
        ASSERT_EQ(gcm_reserved_io_size(), m->reserved) << "step " << step;
        // Ops 0 to 4 can change the tables or slots, so they are compared after every one of them.
        // The other ops get the full comparison on every 50th step only.
        if (step % 50 == 0 || op <= 4) {
            // A 32-bit address reaches page 4095. The 4096 entries beyond it catch mappings that
            // run over the top, such as 4 MiB from page 0xFFF, which ends at page 0x1002.
            for (uint32_t p = 0; p < 8192; p++) {
                ASSERT_EQ(gcm_ea_to_io_entry(p), m->ea_to_io[p]) << "step " << step << " ea page " << p;
                ASSERT_EQ(gcm_io_to_ea_entry(p), m->io_to_ea[p]) << "step " << step << " io page " << p;
            }
            for (uint32_t s = 0; s < GCM_MAPPING_SLOTS; s++) {
                GcmIoMappingView v = gcm_io_mapping_slot(s);
                ASSERT_EQ(v.used, m->slots[s].used) << step << " slot " << s;
                if (v.used) {
                    ASSERT_EQ(v.address, m->slots[s].ea) << step << " slot " << s;
                    ASSERT_EQ(v.io_offset, m->slots[s].io) << step << " slot " << s;
                    ASSERT_EQ(v.size, m->slots[s].size) << step << " slot " << s;
                }
            }
        }
    }
    testing::internal::GetCapturedStdout();
    delete m;
}

TEST_F(IoMapModel, EdgeCases) {
    uint32_t offset = 0;
    // The Init region from offset 0.
    ASSERT_EQ(cellGcmAddressToOffset_hle(IO_EA + 0x12340, OUT, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x12340u);
    EXPECT_EQ(cellGcmResolveIO(0x12340), IO_EA + 0x12340);
    // A local address marks its page: the offset then resolves locally although IO page 1 is mapped.
    ASSERT_EQ(cellGcmAddressToOffset_hle(LOCAL + 0x100000, OUT, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x100000u);
    EXPECT_TRUE(gcm_local_page_marked(1));
    EXPECT_EQ(cellGcmResolveOffset(0x100010), LOCAL + 0x100010);
    // Offset page 2 carries no mark, so it resolves through the Init region instead of local
    // memory.
    EXPECT_EQ(cellGcmResolveOffset(0x200010), IO_EA + 0x200010);
    // Auto-map of an unmapped page, then the same offset again without a new mapping.
    testing::internal::CaptureStdout();
    ASSERT_EQ(cellGcmAddressToOffset_hle(0x45600000u, OUT, 0, 0, 0, 0, 0, 0), 0u);
    offset = vm_peek32(OUT);
    // IO page 3 is the first one free after the three pages of the Init region.
    EXPECT_EQ(offset, 3u << 20);
    uint32_t count = gcm_io_mapping_count();
    ASSERT_EQ(cellGcmAddressToOffset_hle(0x45600000u, OUT, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), offset);
    EXPECT_EQ(gcm_io_mapping_count(), count);
    // Page 0 is refused, and the out word gets 0.
    vm_poke32(OUT, 7);
    EXPECT_EQ(code(cellGcmAddressToOffset_hle(0x00080000u, OUT, 0, 0, 0, 0, 0, 0)), 0x80210703u);
    EXPECT_EQ(vm_peek32(OUT), 0u);
    // Sizes and flags.
    EXPECT_EQ(code(cellGcmMapMainMemory_hle(0x50000000u, 0x180000, OUT, 0, 0, 0, 0, 0)), 0x80210704u);
    EXPECT_EQ(gcm_io_mapping_count(), count);
    // Address, offset and size equal those of the accepted call below except for the IO page,
    // which is free here too, so flags = 0 causes the refusal.
    EXPECT_EQ(code(cellGcmMapEaIoAddressWithFlags_hle(0x50000000u, 0x400000, 0x100000, 0, 0, 0, 0, 0)),
              0x80210703u);
    // The flags are accepted here, but IO page 1 already belongs to the Init region.
    EXPECT_EQ(code(cellGcmMapEaIoAddressWithFlags_hle(0x50000000u, 0x100000, 0x100000, 2, 0, 0, 0, 0)),
              0x80210705u);
    // Two pages from 0xFFF00000 would run past the top of the 32-bit address space.
    EXPECT_EQ(code(cellGcmMapEaIoAddressWithFlags_hle(0xFFF00000u, 0x800000, 0x200000, 2, 0, 0, 0, 0)),
              0x80210703u);
    EXPECT_EQ(cellGcmMapEaIoAddressWithFlags_hle(0x50000000u, 0x800000, 0x100000, 2, 0, 0, 0, 0), 0u);
    // IoOffsetToAddress.
    EXPECT_EQ(cellGcmIoOffsetToAddress_hle(0x800010, OUT, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x50000010u);
    EXPECT_EQ(code(cellGcmIoOffsetToAddress_hle(0x9000000, OUT, 0, 0, 0, 0, 0, 0)), 0x802107FFu);
    EXPECT_EQ(vm_peek32(OUT), 0u);
    testing::internal::GetCapturedStdout();
}

TEST_F(IoMapModel, OutPointersOutsideGuestMemoryGetTheCodeAndNothingIsWritten) {
    // A 4-byte word at 0xFFFFFFFD or 0xFFFFFFFE would end beyond the 32-bit space; 0xFFFFFFFC is
    // the last address where one fits.
    const uint32_t bad[] = {0, 0xFFFFFFFEu, 0xFFFFFFFDu};
    testing::internal::CaptureStdout();
    for (uint32_t out : bad) {
        EXPECT_EQ(code(cellGcmAddressToOffset_hle(IO_EA, out, 0, 0, 0, 0, 0, 0)), 0x80210703u) << out;
        // Address and size are valid, so only the out pointer can be at fault. The pointer must be
        // checked before mapping, or the count at the end would exceed the one Init mapping.
        EXPECT_EQ(code(cellGcmMapMainMemory_hle(0x50000000u, 0x100000, out, 0, 0, 0, 0, 0)), 0x80210703u) << out;
        EXPECT_EQ(code(cellGcmIoOffsetToAddress_hle(0, out, 0, 0, 0, 0, 0, 0)), 0x80210703u) << out;
        EXPECT_EQ(code(cellGcmGetConfiguration_hle(out, 0, 0, 0, 0, 0, 0, 0)), 0x80210703u) << out;
        EXPECT_EQ(code(cellGcmGetOffsetTable_hle(out, 0, 0, 0, 0, 0, 0, 0)), 0x80210703u) << out;
        EXPECT_EQ(code(cellGcmMapLocalMemory_hle(out, OUT, 0, 0, 0, 0, 0, 0)), 0x80210703u) << out;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gcm_io_mapping_count(), 1u);
}

TEST_F(IoMapModel, OffsetTableCopyAndConfiguration) {
    ASSERT_EQ(cellGcmGetOffsetTable_hle(OUT, 0, 0, 0, 0, 0, 0, 0), 0u);
    // Both addresses are read out now, because the configuration call below reuses OUT.
    uint32_t ea_table = vm_peek32(OUT), io_table = vm_peek32(OUT + 4);
    EXPECT_EQ(ea_table, GCM_CONTROL_BASE + 0x3000);
    EXPECT_EQ(io_table, GCM_CONTROL_BASE + 0x5000);
    // Entries are 16 bits wide, so page p sits at byte 2 * p. Address page 0x300 holds IO page 0,
    // IO page 2 holds 0x302, and IO page 3 is still unmapped.
    EXPECT_EQ(vm_peek16(ea_table + 2 * (IO_EA >> 20)), 0u);
    EXPECT_EQ(vm_peek16(io_table + 2 * 2), (IO_EA >> 20) + 2);
    EXPECT_EQ(vm_peek16(io_table + 2 * 3), 0xFFFFu);
    ASSERT_EQ(cellGcmGetConfiguration_hle(OUT, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(OUT), LOCAL);
    EXPECT_EQ(vm_peek32(OUT + 4), IO_EA);
    EXPECT_EQ(vm_peek32(OUT + 12), IO_SIZE);
    EXPECT_EQ(vm_peek32(OUT + 20), 500000000u);
}

}  // namespace
