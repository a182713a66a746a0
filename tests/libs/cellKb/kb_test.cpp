// cellKb and cellKey2Char: initialisation codes, the silent port 0, the key events' buffer and
// conversion, the information record, and hostile addresses (nothing written).
#include "libs/cellKb/cell_kb.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Drives the keyboard and key-to-character handlers through their eight-integer call form, then
// checks the return codes and the records left in emulated memory. Key events go in through
// cellKb_keyEvent_hle, cellKbGetData_hle brings them out at DATA, and the vm_peek calls read
// fields at fixed offsets from there. The handlers keep state from one call to the next, so order
// inside a test matters: Init comes before a successful read, and Open supplies the handle that
// the conversion calls need.
constexpr uint32_t DATA = 0x10010000u;

using Handler = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint32_t call(Handler fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
              uint64_t f = 0) {
    // Arguments seven and eight are passed as zero, and the result is cut to 32 bits so that it
    // compares directly with the error constants.
    return static_cast<uint32_t>(fn(a, b, c, d, e, f, 0, 0));
}

class KbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        // The non-zero fill makes a later zero prove that a handler wrote it; untouched memory
        // would read as 0xAA bytes.
        std::memset(vm_base + DATA, 0xAA, 0x200);
    }
};

TEST_F(KbTest, PortZeroIsConnectedButSilent) {
    EXPECT_EQ(call(cellKbGetData_hle, 0, DATA), CELL_KB_ERROR_UNINITIALIZED);
    // A refused port count leaves the library uninitialised: the next Init succeeds instead of
    // reporting that it was already done.
    EXPECT_EQ(call(cellKbInit_hle, 3), CELL_KB_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(call(cellKbInit_hle, 1), 0u);
    EXPECT_EQ(call(cellKbInit_hle, 1), CELL_KB_ERROR_ALREADY_INITIALIZED);
    ASSERT_EQ(call(cellKbGetData_hle, 0, DATA), 0u);
    EXPECT_EQ(vm_peek32(DATA), 0u);      // LEDs
    EXPECT_EQ(vm_peek32(DATA + 4), 0u);  // modifiers
    EXPECT_EQ(vm_peek32(DATA + 8), 0u);  // no keys
    // Init was given one port, so port 1 is out of range here. After Init with 2, the same port is
    // valid and reports a missing device instead.
    EXPECT_EQ(call(cellKbGetData_hle, 1, DATA), CELL_KB_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(call(cellKbGetInfo_hle, DATA), 0u);
    EXPECT_EQ(vm_peek32(DATA), 1u);
    EXPECT_EQ(vm_peek32(DATA + 4), 1u);
    EXPECT_EQ(vm_peek8(DATA + 12), 1);
    EXPECT_EQ(call(cellKbEnd_hle), 0u);
    EXPECT_EQ(call(cellKbEnd_hle), CELL_KB_ERROR_UNINITIALIZED);
}

TEST_F(KbTest, KeyEventsAreBufferedAndConverted) {
    ASSERT_EQ(call(cellKbInit_hle, 2), 0u);
    // Read mode 1 returns the buffered presses, while mode 0, used further down, returns the keys
    // held at the time of the read.
    ASSERT_EQ(call(cellKbSetReadMode_hle, 0, 1), 0u);
    call(cellKb_keyEvent_hle, 0, 225, 1);  // left Shift down
    call(cellKb_keyEvent_hle, 0, 4, 1);    // a
    call(cellKb_keyEvent_hle, 0, 30, 1);   // 1
    call(cellKb_keyEvent_hle, 0, 225, 0);  // left Shift up
    call(cellKb_keyEvent_hle, 0, 39, 1);   // 0
    call(cellKb_keyEvent_hle, 0, 44, 1);   // space
    ASSERT_EQ(call(cellKbGetData_hle, 0, DATA), 0u);
    EXPECT_EQ(vm_peek32(DATA + 4), 0u);
    // Six events give five entries, since the Shift release only changes the modifiers and queues
    // nothing. The codes follow from offset 12, two bytes each, in press order.
    ASSERT_EQ(vm_peek32(DATA + 8), 5u);
    // The Shift press itself, then A and ! with Shift (converted at the read: Shift is up now).
    EXPECT_EQ(vm_peek16(DATA + 12), 225);
    EXPECT_EQ(vm_peek16(DATA + 14), 'a');
    EXPECT_EQ(vm_peek16(DATA + 16), '1');
    EXPECT_EQ(vm_peek16(DATA + 18), '0');
    EXPECT_EQ(vm_peek16(DATA + 20), 32);
    // The previous read emptied the buffer, so this one succeeds with a key count of zero.
    ASSERT_EQ(call(cellKbGetData_hle, 0, DATA), 0u);
    EXPECT_EQ(vm_peek32(DATA + 8), 0u);
    // Read mode 0: the keys held now, raw codes with code type 0.
    ASSERT_EQ(call(cellKbSetReadMode_hle, 0, 0), 0u);
    ASSERT_EQ(call(cellKbSetCodeType_hle, 0, 0), 0u);
    ASSERT_EQ(call(cellKbGetData_hle, 0, DATA), 0u);
    // Keys 4, 30, 39 and 44 were never released and Shift was, which leaves four. Reading the
    // buffer did not make the library forget what is held.
    EXPECT_EQ(vm_peek32(DATA + 8), 4u);
    EXPECT_EQ(vm_peek16(DATA + 12), 4);
    // Clearing also drops the held keys: the mode 0 read after it finds none, although no release
    // event was sent.
    EXPECT_EQ(call(cellKbClearBuf_hle, 0), 0u);
    ASSERT_EQ(call(cellKbGetData_hle, 0, DATA), 0u);
    EXPECT_EQ(vm_peek32(DATA + 8), 0u);
    // Port 1 never had an event: no device, its three words cleared.
    EXPECT_EQ(call(cellKbGetData_hle, 1, DATA), CELL_KB_ERROR_NO_DEVICE);
    EXPECT_EQ(vm_peek32(DATA + 8), 0u);
    EXPECT_EQ(call(cellKbSetReadMode_hle, 2, 0), CELL_KB_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(call(cellKbSetCodeType_hle, 0, 2), CELL_KB_ERROR_INVALID_PARAMETER);
}

TEST_F(KbTest, HostileRecordsWriteNothing) {
    ASSERT_EQ(call(cellKbInit_hle, 1), 0u);
    for (uint32_t a : {0u, 0x800u, 0xFFFFFF80u}) {
        EXPECT_EQ(call(cellKbGetData_hle, 0, a), CELL_KB_ERROR_INVALID_PARAMETER) << a;
        // The information record is shorter than the data record, so the top address is moved up
        // to 0xFFFFFFFC. Only four bytes remain there before the 32-bit address space ends, too
        // few for the record.
        EXPECT_EQ(call(cellKbGetInfo_hle, a + (a == 0xFFFFFF80u ? 0x7Cu : 0u)), CELL_KB_ERROR_INVALID_PARAMETER) << a;
    }
}

TEST_F(KbTest, Key2CharConvertsWithShiftAndCapsLock) {
    ASSERT_EQ(call(cellKey2CharOpen_hle, 0, DATA), 0u);
    uint32_t h = vm_peek32(DATA);
    // Modifier bits 0x02 and 0x20 both act as Shift, and LED bit 0x02 as Caps Lock. The two cancel
    // out on a letter: code 4 gives 'A' with Caps Lock alone but 'a' with both. Codes 57 and 3
    // have no character, so the call still returns 0 but reports processed as 0 and leaves the
    // output at 0xAAAA.
    const struct {
        uint32_t mods, leds, code;
        uint32_t processed;
        uint16_t c;
    } rows[] = {
        {0, 0x02, 4, 1, 'A'}, {0x02, 0x02, 4, 1, 'a'}, {0x20, 0, 29, 1, 'Z'}, {0, 0, 4, 1, 'a'},
        {0x02, 0, 30, 1, '!'}, {0, 0, 39, 1, '0'},     {0x20, 0, 39, 1, ')'}, {0, 0, 45, 1, '-'},
        {0x02, 0, 49, 1, '|'}, {0x02, 0, 50, 1, '~'},  {0x02, 0, 53, 1, '~'}, {0x02, 0, 56, 1, '?'},
        {0, 0, 40, 1, 10},     {0, 0, 57, 0, 0xAAAA},  {0, 0, 3, 0, 0xAAAA},
    };
    for (const auto &r : rows) {
        // Refilled for each row, otherwise a character from the row before could hide a missing
        // write.
        vm_poke16(DATA + 16, 0xAAAA);
        ASSERT_EQ(call(cellKey2CharKeyCodeToChar_hle, h, r.mods, r.leds, r.code, DATA + 16, DATA + 20), 0u);
        EXPECT_EQ(vm_peek32(DATA + 20), r.processed) << r.code;
        EXPECT_EQ(vm_peek16(DATA + 16), r.c) << r.code;
    }
    EXPECT_EQ(call(cellKey2CharKeyCodeToChar_hle, 4, 0, 0, 4, DATA + 16, DATA + 20), CELL_K2C_ERROR_INVALID_HANDLE);
    EXPECT_EQ(call(cellKey2CharKeyCodeToChar_hle, h, 0, 0, 4, 0x800, DATA + 20), CELL_K2C_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(call(cellKey2CharKeyCodeToChar_hle, h, 0, 0, 4, DATA + 16, 0xFFFFFFFE), CELL_K2C_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(call(cellKey2CharSetMode_hle, h, 3), 0u);
    ASSERT_EQ(call(cellKey2CharGetMode_hle, h, DATA + 24), 0u);
    EXPECT_EQ(vm_peek32(DATA + 24), 3u);
    EXPECT_EQ(call(cellKey2CharGetMode_hle, h, 0), CELL_K2C_ERROR_INVALID_PARAMETER);
    // With h still open these three take the last free handles, four in all, and the next Open has
    // to fail.
    for (int i = 0; i < 3; i++) ASSERT_EQ(call(cellKey2CharOpen_hle, 0, DATA + 32), 0u);
    EXPECT_EQ(call(cellKey2CharOpen_hle, 0, DATA + 32), CELL_K2C_ERROR_NO_HANDLE);
    // All handles are still taken, yet the error is about the address, so the address is checked
    // before a free handle is looked for.
    EXPECT_EQ(call(cellKey2CharOpen_hle, 0, 0x10), CELL_K2C_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(call(cellKey2CharClose_hle, h), 0u);
    EXPECT_EQ(call(cellKey2CharClose_hle, h), CELL_K2C_ERROR_INVALID_HANDLE);
    EXPECT_EQ(call(cellKey2CharSetMode_hle, h, 1), CELL_K2C_ERROR_INVALID_HANDLE);
}

}  // namespace
