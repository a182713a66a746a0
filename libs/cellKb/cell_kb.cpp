// cellKb's ports and conversion.
#include "libs/cellKb/cell_kb.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <mutex>

namespace {

// Holds the state of two keyboard ports and, separately, four key conversion handles, each group
// under its own mutex. Key events update a port's key table and modifiers and, in read mode 1,
// queue the presses; GetData then reports either that queue or the keys held down, passed through
// convert(). The port calls need cellKbInit first. The cellKey2Char calls do not depend on it:
// they need only an open handle, and key_to_char() works from its arguments and constant tables
// alone.
constexpr uint32_t KB_PORTS = 2;
constexpr uint32_t KB_BUFFER = 62;
// A 12-byte header (LEDs, modifiers, count) and 62 two-byte codes, 136 bytes in all.
constexpr uint32_t KB_DATA_BYTES = 12 + 2 * KB_BUFFER;

struct KbPort {
    uint32_t connected;
    uint32_t read_mode;
    uint32_t code_type;
    // One bit for each of the codes 224 to 231, bit 0 being 224.
    uint32_t modifiers;
    uint32_t leds;
    // Nonzero while the key of that code is down; GetData scans it when the read mode is not 1.
    uint8_t keys[256];
    // Presses in order of arrival, filled only in read mode 1 and emptied by GetData or ClearBuf.
    uint16_t buffer[KB_BUFFER];
    uint32_t buffered;
};

struct KbState {
    std::mutex lock;
    bool initialised = false;
    uint32_t max_connect = 0;
    KbPort ports[KB_PORTS] = {};
};

KbState s_kb;

// Shifted characters for codes 30 to 38; convert() handles code 39 itself, so nine entries are
// enough.
const char SHIFTED_DIGITS[] = "!@#$%^&*(";

// A raw code as the port's code type gives it to the game.
uint16_t convert(const KbPort &p, uint32_t code) {
    // Any code type but 1 passes the raw code through.
    if (p.code_type != 1) return static_cast<uint16_t>(code);
    // Bits 1 and 5 are codes 225 and 229, the left and right shift keys. The state is the port's
    // at the time of the read, not of the press.
    bool shift = (p.modifiers & 0x22) != 0;
    // Code 11 is 7 past the first letter, so it gives 'h', or 'H' with shift. The LED state plays
    // no part here, unlike in key_to_char().
    if (code >= 4 && code <= 29) return static_cast<uint16_t>((shift ? 'A' : 'a') + (code - 4));
    if (code >= 30 && code <= 38) return static_cast<uint16_t>(shift ? SHIFTED_DIGITS[code - 30] : '1' + (code - 30));
    // Zero follows nine on the keyboard but precedes one in ASCII, so it cannot share the
    // arithmetic above.
    if (code == 39) return shift ? ')' : '0';
    switch (code) {
    case 40: return 10;
    case 41: return 27;
    case 42: return 8;
    case 43: return 9;
    case 44: return 32;
    default: return static_cast<uint16_t>(code);
    }
}

struct Key2CharSlot {
    uint32_t open;
    uint32_t arrangement;
    uint32_t mode;
};

struct Key2CharState {
    std::mutex lock;
    Key2CharSlot slots[4] = {};
};

Key2CharState s_k2c;

const char K2C_DIGITS[] = "1234567890";
const char K2C_SHIFTED_DIGITS[] = "!@#$%^&*()";
// Indexed by code - 30 like the table above, so both need ten entries in the same order, with zero
// last.
const char K2C_PUNCT[] = "-=[]\\#;'`,./";
// Indexed by code - 45 for codes 45 to 56, so both punctuation tables must keep twelve entries in
// step: code 51 is index 6, ';' or ':' with shift.
const char K2C_SHIFTED_PUNCT[] = "_+{}|~:\"~<>?";

// The character of a key code; false when the code has none.
bool key_to_char(uint32_t modifiers, uint32_t leds, uint32_t code, uint16_t *out) {
    bool shift = (modifiers & 0x22) != 0;
    bool caps = (leds & 0x02) != 0;
    // Shift and caps lock cancel out: code 4 gives 'A' with either one and 'a' with both or
    // neither. Digits and punctuation look at shift alone.
    if (code >= 4 && code <= 29) {
        *out = static_cast<uint16_t>((shift == caps ? 'a' : 'A') + (code - 4));
    } else if (code >= 30 && code <= 39) {
        *out = static_cast<uint16_t>(shift ? K2C_SHIFTED_DIGITS[code - 30] : K2C_DIGITS[code - 30]);
    } else if (code >= 40 && code <= 44) {
        const uint16_t controls[5] = {10, 27, 8, 9, 32};
        *out = controls[code - 40];
    } else if (code >= 45 && code <= 56) {
        *out = static_cast<uint16_t>(shift ? K2C_SHIFTED_PUNCT[code - 45] : K2C_PUNCT[code - 45]);
    } else {
        // The output is left untouched, so the caller must test the result before using it.
        return false;
    }
    return true;
}

}  // namespace

uint64_t cellKb_keyEvent_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t code = hle_lo32(r4);
    bool pressed = hle_lo32(r5) != 0;
    std::lock_guard<std::mutex> hold(s_kb.lock);
    // Events before Init, after End or for an unknown port are dropped, yet still answer 0.
    if (port >= KB_PORTS || !s_kb.initialised) return 0;
    KbPort &p = s_kb.ports[port];
    // The first event connects a port; this is how port 1 becomes connected, since Init connects
    // only port 0.
    p.connected = 1;
    if (code <= 255) p.keys[code] = pressed ? 1 : 0;
    if (code >= 224 && code <= 231) {
        // Code 229 gives bit 5, 0x20, one of the two bits convert() tests for shift.
        uint32_t bit = 1u << (code - 224);
        if (!pressed) {
            p.modifiers &= ~bit;
            return 0;
        }
        p.modifiers |= bit;
    }
    // Only presses are queued, modifier presses among them. Once 62 are waiting, new ones are
    // dropped and the older ones kept.
    if (pressed && p.read_mode == 1 && p.buffered < KB_BUFFER) p.buffer[p.buffered++] = static_cast<uint16_t>(code);
    return 0;
}

uint64_t cellKbInit_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t max_connect = hle_lo32(r3);
    std::printf("[cellKb] Init(max_connect=%u)\n", max_connect);
    std::lock_guard<std::mutex> hold(s_kb.lock);
    if (s_kb.initialised) return CELL_KB_ERROR_ALREADY_INITIALIZED;
    if (max_connect != 1 && max_connect != 2) return CELL_KB_ERROR_INVALID_PARAMETER;
    s_kb.initialised = true;
    s_kb.max_connect = max_connect;
    // End clears only the initialised flag, so keys, modes and queued codes of the previous
    // session are wiped here.
    for (KbPort &p : s_kb.ports) p = KbPort{};
    s_kb.ports[0].connected = 1;
    s_kb.ports[0].code_type = 1;
    return 0;
}

uint64_t cellKbEnd_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellKb] End()\n");
    std::lock_guard<std::mutex> hold(s_kb.lock);
    if (!s_kb.initialised) return CELL_KB_ERROR_UNINITIALIZED;
    s_kb.initialised = false;
    return 0;
}

uint64_t cellKbGetData_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t data = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_kb.lock);
    if (!s_kb.initialised) return CELL_KB_ERROR_UNINITIALIZED;
    // The full 136 bytes must be valid even when few codes will be written, because the count is
    // not known yet.
    if (!vm_record_ok(data, KB_DATA_BYTES) || port >= s_kb.max_connect) return CELL_KB_ERROR_INVALID_PARAMETER;
    KbPort &p = s_kb.ports[port];
    // The header is zeroed before the error, so a caller that ignores the result sees no keys.
    if (p.connected == 0) {
        guest_store32(data, 0);
        guest_store32(data + 4, 0);
        guest_store32(data + 8, 0);
        return CELL_KB_ERROR_NO_DEVICE;
    }
    guest_store32(data, p.leds);
    guest_store32(data + 4, p.modifiers);
    if (p.read_mode == 1) {
        guest_store32(data + 8, p.buffered);
        for (uint32_t i = 0; i < p.buffered; i++) guest_store16(data + 12 + 2 * i, convert(p, p.buffer[i]));
        // Reading consumes the queue, so each press is reported once.
        p.buffered = 0;
    } else {
        uint32_t n = 0;
        // Held keys come out in ascending code order, not in order of pressing, and stay set, so a
        // key is reported on each call until it is released or the buffer is cleared. The scan
        // stops at 62 codes to stay inside the checked record.
        for (uint32_t code = 0; code < 256 && n < KB_BUFFER; code++)
            if (p.keys[code] != 0) guest_store16(data + 12 + 2 * n++, convert(p, code));
        guest_store32(data + 8, n);
    }
    return 0;
}

uint64_t cellKbGetInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t info = hle_lo32(r3);
    std::lock_guard<std::mutex> hold(s_kb.lock);
    if (!s_kb.initialised) return CELL_KB_ERROR_UNINITIALIZED;
    // Three words and then one connection byte per port, so the size depends on max_connect: 14
    // bytes for two ports.
    if (!vm_record_ok(info, 12 + s_kb.max_connect)) return CELL_KB_ERROR_INVALID_PARAMETER;
    uint32_t count = 0;
    guest_store32(info, s_kb.max_connect);
    guest_store32(info + 8, 0);
    for (uint32_t p = 0; p < s_kb.max_connect; p++) {
        guest_store8(info + 12 + p, static_cast<uint8_t>(s_kb.ports[p].connected));
        count += s_kb.ports[p].connected != 0 ? 1 : 0;
    }
    guest_store32(info + 4, count);
    return 0;
}

uint64_t cellKbSetReadMode_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t mode = hle_lo32(r4);
    std::printf("[cellKb] SetReadMode(port=%u, rmode=%u)\n", port, mode);
    std::lock_guard<std::mutex> hold(s_kb.lock);
    if (!s_kb.initialised) return CELL_KB_ERROR_UNINITIALIZED;
    // Both ports are accepted whatever max_connect was given to Init.
    if (port > 1 || mode > 1) return CELL_KB_ERROR_INVALID_PARAMETER;
    s_kb.ports[port].read_mode = mode;
    return 0;
}

uint64_t cellKbSetCodeType_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t type = hle_lo32(r4);
    std::printf("[cellKb] SetCodeType(port=%u, codetype=%u)\n", port, type);
    std::lock_guard<std::mutex> hold(s_kb.lock);
    if (!s_kb.initialised) return CELL_KB_ERROR_UNINITIALIZED;
    if (port > 1 || type > 1) return CELL_KB_ERROR_INVALID_PARAMETER;
    s_kb.ports[port].code_type = type;
    return 0;
}

uint64_t cellKbClearBuf_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    std::lock_guard<std::mutex> hold(s_kb.lock);
    if (!s_kb.initialised) return CELL_KB_ERROR_UNINITIALIZED;
    if (port > 1) return CELL_KB_ERROR_INVALID_PARAMETER;
    // A key still held disappears from the scan until its next press event. The modifier bits are
    // kept.
    for (uint8_t &k : s_kb.ports[port].keys) k = 0;
    s_kb.ports[port].buffered = 0;
    return 0;
}

uint64_t cellKey2CharOpen_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t arrangement = hle_lo32(r3);
    uint32_t handle_addr = hle_lo32(r4);
    std::printf("[cellKey2char] Open(arrangement=%u)\n", arrangement);
    if (!vm_record_ok(handle_addr, 4)) return CELL_K2C_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(s_k2c.lock);
    for (uint32_t i = 0; i < 4; i++) {
        Key2CharSlot &s = s_k2c.slots[i];
        if (s.open != 0) continue;
        // Sets all three fields, so the mode of an earlier owner does not carry over.
        s = Key2CharSlot{1, arrangement, 0};
        guest_store32(handle_addr, i);
        return 0;
    }
    return CELL_K2C_ERROR_NO_HANDLE;
}

uint64_t cellKey2CharClose_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t handle = hle_lo32(r3);
    std::printf("[cellKey2char] Close(handle=%u)\n", handle);
    std::lock_guard<std::mutex> hold(s_k2c.lock);
    if (handle > 3 || s_k2c.slots[handle].open == 0) return CELL_K2C_ERROR_INVALID_HANDLE;
    s_k2c.slots[handle].open = 0;
    return 0;
}

uint64_t cellKey2CharKeyCodeToChar_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                       uint64_t, uint64_t) {
    uint32_t handle = hle_lo32(r3);
    uint32_t char_addr = hle_lo32(r7);
    uint32_t processed_addr = hle_lo32(r8);
    {
        // The lock covers only the handle check; the conversion below reads no shared state.
        std::lock_guard<std::mutex> hold(s_k2c.lock);
        if (handle > 3 || s_k2c.slots[handle].open == 0) return CELL_K2C_ERROR_INVALID_HANDLE;
    }
    if (!vm_record_ok(char_addr, 2) || !vm_record_ok(processed_addr, 4)) return CELL_K2C_ERROR_INVALID_PARAMETER;
    // Cleared first, so a code without a character returns success with processed at 0 and the
    // character address unwritten.
    guest_store32(processed_addr, 0);
    uint16_t c = 0;
    if (!key_to_char(hle_lo32(r4), hle_lo32(r5), hle_lo32(r6), &c)) return 0;
    guest_store16(char_addr, c);
    guest_store32(processed_addr, 1);
    return 0;
}

uint64_t cellKey2CharSetMode_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t handle = hle_lo32(r3);
    std::lock_guard<std::mutex> hold(s_k2c.lock);
    if (handle > 3 || s_k2c.slots[handle].open == 0) return CELL_K2C_ERROR_INVALID_HANDLE;
    s_k2c.slots[handle].mode = hle_lo32(r4);
    return 0;
}

uint64_t cellKey2CharGetMode_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t handle = hle_lo32(r3);
    uint32_t out = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_k2c.lock);
    if (handle > 3 || s_k2c.slots[handle].open == 0) return CELL_K2C_ERROR_INVALID_HANDLE;
    if (!vm_record_ok(out, 4)) return CELL_K2C_ERROR_INVALID_PARAMETER;
    guest_store32(out, s_k2c.slots[handle].mode);
    return 0;
}
