// cellMouse's ports.
#include "libs/cellMouse/cell_mouse.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

// Gathers mouse events per port and hands them to the game as 8-byte entries. The event calls add
// motion and set button bits through event_port(); GetData returns the accumulated state as one
// entry, while GetDataList passes it through a small ring. Both take the same pending motion and
// clear it, so what one has read the other no longer sees. One mutex guards all ports, and the
// calls need cellMouseInit first.
constexpr uint32_t MOUSE_PORTS = 2;
constexpr uint32_t RING = 8;
// Adds up as 12 + 2 * 127 + 2 * 127 + 127, which fits the three arrays GetInfo fills at offsets
// 12, 266 and 520.
constexpr uint32_t INFO_BYTES = 647;
// A count word and room for all eight entries, 68 bytes.
constexpr uint32_t LIST_BYTES = 4 + 8 * RING;

struct MouseEntry {
    uint8_t update, buttons;
    int8_t x, y, wheel;
};

struct MousePort {
    uint32_t connected;
    uint32_t tablet_mode;
    uint8_t buttons;
    // Motion summed since the last read, kept wide so that many small events add up without
    // wrapping; limited() narrows it on the way out.
    int32_t x, y, wheel;
    // Set by any event, even one without motion such as a button change, and cleared when the data
    // is read.
    uint32_t updated;
    MouseEntry ring[RING];
    uint32_t write_index;
    uint32_t count;
};

struct MouseState {
    std::mutex lock;
    bool initialised = false;
    uint32_t max_connect = 0;
    MousePort ports[MOUSE_PORTS] = {};
};

MouseState s_mouse;

int8_t limited(int32_t v) {
    // Clamps before the cast so that a large motion keeps its direction: 300 becomes 127, where a
    // bare cast would give 44.
    return static_cast<int8_t>(std::clamp(v, -128, 127));
}

void clear_motion(MousePort &p) {
    // Buttons are left out on purpose of this reset: they are a held state, not a change, and must
    // last until their release event.
    p.x = p.y = p.wheel = 0;
    p.updated = 0;
}

void store_entry(uint32_t a, const MouseEntry &e) {
    // The guest layout is five data bytes and three zero bytes; the signed values go out as two's
    // complement, so -1 is stored as 0xFF.
    guest_store8(a, e.update);
    guest_store8(a + 1, e.buttons);
    guest_store8(a + 2, static_cast<uint8_t>(e.x));
    guest_store8(a + 3, static_cast<uint8_t>(e.y));
    guest_store8(a + 4, static_cast<uint8_t>(e.wheel));
    guest_store8(a + 5, 0);
    guest_store8(a + 6, 0);
    guest_store8(a + 7, 0);
}

// Lock held: the port of an event entry, or null when it is ignored.
MousePort *event_port(uint32_t port) {
    if (port >= MOUSE_PORTS || !s_mouse.initialised) return nullptr;
    MousePort &p = s_mouse.ports[port];
    // Init leaves both ports disconnected, so the first event is what makes a port visible to
    // GetData and GetInfo.
    p.connected = 1;
    p.updated = 1;
    return &p;
}

// Lock held: the checks GetData and GetDataList share; 0 when the call may go on.
uint32_t data_checks(uint32_t port, uint32_t address, uint32_t bytes) {
    if (!s_mouse.initialised) return CELL_MOUSE_ERROR_UNINITIALIZED;
    // The port is held against max_connect, not the array size: after Init with 1, port 1 is
    // refused here although events may still reach it.
    if (!vm_record_ok(address, bytes) || port >= s_mouse.max_connect) return CELL_MOUSE_ERROR_INVALID_PARAMETER;
    return 0;
}

}  // namespace

uint64_t cellMouse_moveEvent_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    MousePort *p = event_port(hle_lo32(r3));
    if (p == nullptr) return 0;
    // Only the low byte counts, read as signed: 0xFF moves by -1. Two moves of 100 add up to 200,
    // which a read reports as 127.
    p->x += static_cast<int8_t>(r4);
    p->y += static_cast<int8_t>(r5);
    return 0;
}

uint64_t cellMouse_buttonEvent_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    MousePort *p = event_port(hle_lo32(r3));
    if (p == nullptr) return 0;
    uint8_t mask = static_cast<uint8_t>(r4);
    // The mask may carry several buttons at once. With 0x03 held, releasing mask 0x01 leaves 0x02.
    p->buttons = hle_lo32(r5) != 0 ? static_cast<uint8_t>(p->buttons | mask) : static_cast<uint8_t>(p->buttons & ~mask);
    return 0;
}

uint64_t cellMouse_wheelEvent_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    MousePort *p = event_port(hle_lo32(r3));
    if (p == nullptr) return 0;
    p->wheel += static_cast<int8_t>(r4);
    return 0;
}

uint64_t cellMouseInit_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t max_connect = hle_lo32(r3);
    std::printf("[cellMouse] Init(max_connect=%u)\n", max_connect);
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    if (s_mouse.initialised) return CELL_MOUSE_ERROR_ALREADY_INITIALIZED;
    if (max_connect != 1 && max_connect != 2) return CELL_MOUSE_ERROR_INVALID_PARAMETER;
    s_mouse.initialised = true;
    s_mouse.max_connect = max_connect;
    // End leaves the port data in place, so motion, buttons and connections from the previous
    // session are wiped here.
    for (MousePort &p : s_mouse.ports) p = MousePort{};
    return 0;
}

uint64_t cellMouseEnd_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellMouse] End()\n");
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    if (!s_mouse.initialised) return CELL_MOUSE_ERROR_UNINITIALIZED;
    s_mouse.initialised = false;
    return 0;
}

uint64_t cellMouseGetData_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t data = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    // A nonzero code ends the call before the port index is used.
    if (uint32_t rc = data_checks(port, data, 8)) return rc;
    MousePort &p = s_mouse.ports[port];
    if (p.connected == 0) {
        store_entry(data, MouseEntry{});
        return CELL_MOUSE_ERROR_NO_DEVICE;
    }
    // Buttons are reported even when nothing is new; in that case the update byte and the motion
    // are 0.
    store_entry(data, MouseEntry{static_cast<uint8_t>(p.updated != 0 ? 1 : 0), p.buttons, limited(p.x), limited(p.y),
                                 limited(p.wheel)});
    // Motion beyond the clamp is discarded too, not carried over to the next read.
    clear_motion(p);
    return 0;
}

uint64_t cellMouseGetDataList_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t list = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    if (uint32_t rc = data_checks(port, list, LIST_BYTES)) return rc;
    MousePort &p = s_mouse.ports[port];
    if (p.connected == 0) {
        guest_store32(list, 0);
        return CELL_MOUSE_ERROR_NO_DEVICE;
    }
    // Events since the last read are folded into a single entry here. As the ring is emptied below
    // on each call, a call returns one entry, or none when nothing happened.
    if (p.updated != 0) {
        p.ring[p.write_index % RING] = MouseEntry{1, p.buttons, limited(p.x), limited(p.y), limited(p.wheel)};
        p.write_index++;
        p.count = std::min(p.count + 1, RING);
        clear_motion(p);
    }
    guest_store32(list, p.count);
    // Goes from the oldest entry to the newest, starting count places behind the write position;
    // with write_index 1 and count 1 it reads ring[0].
    for (uint32_t i = 0; i < p.count; i++)
        store_entry(list + 4 + 8 * i, p.ring[(p.write_index - p.count + i) % RING]);
    p.write_index = 0;
    p.count = 0;
    return 0;
}

uint64_t cellMouseGetInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t info = hle_lo32(r3);
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    if (!s_mouse.initialised) return CELL_MOUSE_ERROR_UNINITIALIZED;
    if (!vm_record_ok(info, INFO_BYTES)) return CELL_MOUSE_ERROR_INVALID_PARAMETER;
    // Clears the whole record first, so the slots of ports that are not connected read as zero.
    for (uint32_t i = 0; i < INFO_BYTES; i++) guest_store8(info + i, 0);
    guest_store32(info, s_mouse.max_connect);
    uint32_t count = 0;
    for (uint32_t p = 0; p < s_mouse.max_connect && p < MOUSE_PORTS; p++) {
        if (s_mouse.ports[p].connected == 0) continue;
        count++;
        guest_store8(info + 520 + p, 1);
        guest_store16(info + 12 + 2 * p, 0x054C);
        guest_store16(info + 266 + 2 * p, 1);
    }
    // Written last, since the loop above counts the connected ports.
    guest_store32(info + 4, count);
    return 0;
}

uint64_t cellMouseSetTabletMode_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t mode = hle_lo32(r4);
    std::printf("[cellMouse] SetTabletMode(port=%u, mode=%u)\n", port, mode);
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    if (!s_mouse.initialised) return CELL_MOUSE_ERROR_UNINITIALIZED;
    if (port > 1) return CELL_MOUSE_ERROR_INVALID_PARAMETER;
    s_mouse.ports[port].tablet_mode = mode;
    return 0;
}

uint64_t cellMouseClearBuf_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    std::lock_guard<std::mutex> hold(s_mouse.lock);
    if (!s_mouse.initialised) return CELL_MOUSE_ERROR_UNINITIALIZED;
    if (port > 1) return CELL_MOUSE_ERROR_INVALID_PARAMETER;
    MousePort &p = s_mouse.ports[port];
    // Drops unread motion and ring entries but keeps the held buttons, the connection and the
    // tablet mode.
    clear_motion(p);
    p.write_index = 0;
    p.count = 0;
    return 0;
}
