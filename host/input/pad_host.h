// The seam between cellPad and the host input services. The input runtime offers its pads to
// cellPad (input_pad_provider, input_pad_sink, which cellPad asks for); cellPad hands the host
// services what they may know of its port settings through PadLibraryHooks, which it fills at
// cellPadInit. Buttons and states are in cellPad's layout, so either side reads the other's.
#pragma once

#include <atomic>
#include <cstdint>

// Buttons word bits (digital1 in the low byte, digital2 in the high byte).
constexpr uint16_t PAD_BTN_SELECT = 0x0001;
constexpr uint16_t PAD_BTN_L3 = 0x0002;
constexpr uint16_t PAD_BTN_R3 = 0x0004;
constexpr uint16_t PAD_BTN_START = 0x0008;
constexpr uint16_t PAD_BTN_UP = 0x0010;
constexpr uint16_t PAD_BTN_RIGHT = 0x0020;
constexpr uint16_t PAD_BTN_DOWN = 0x0040;
constexpr uint16_t PAD_BTN_LEFT = 0x0080;
constexpr uint16_t PAD_BTN_L2 = 0x0100;
constexpr uint16_t PAD_BTN_R2 = 0x0200;
constexpr uint16_t PAD_BTN_L1 = 0x0400;
constexpr uint16_t PAD_BTN_R1 = 0x0800;
constexpr uint16_t PAD_BTN_TRIANGLE = 0x1000;
constexpr uint16_t PAD_BTN_CIRCLE = 0x2000;
constexpr uint16_t PAD_BTN_CROSS = 0x4000;
constexpr uint16_t PAD_BTN_SQUARE = 0x8000;

// What a provider fills (host byte order).
struct PadHostState {
    uint16_t buttons;
    uint8_t lx, ly, rx, ry;
    uint8_t l2, r2;
    uint16_t sensor_x, sensor_y, sensor_z, sensor_g;
    uint8_t sensor_valid;  // 0: the sensor words are not to be used
    uint8_t reserved;
};

// Nonzero: the port is connected and out is filled.
using PadStateProvider = int (*)(uint32_t port, PadHostState *out, void *context);
// large: the game's large-motor byte x 257; small: 0xFFFF while the small motor is on. Nonzero:
// handled.
using PadActuatorSink = int (*)(uint32_t port, uint16_t large_motor, uint16_t small_motor, void *context);

// The input thread's snapshot provider and actuator sink (context null) from the moment a running
// input_init has started the thread until input_shutdown stops it; null otherwise (also for a
// passive start). cellPad takes them whenever no provider or sink of its own was set.
PadStateProvider input_pad_provider();
PadActuatorSink input_pad_sink();

// What cellPad hands the host services; filled by cellPadInit. A null member answers as a cellPad
// that was never initialised does.
struct PadLibraryHooks {
    // 1 when cellPad is initialised, port <= 6 and the port's setting has the sensor bit (null: 0).
    std::atomic<uint32_t (*)(uint32_t port)> sensor_enabled;
};
extern PadLibraryHooks pad_library_hooks;

inline uint32_t pad_sensor_enabled(uint32_t port) {
    auto f = pad_library_hooks.sensor_enabled.load(std::memory_order_acquire);
    return f != nullptr ? f(port) : 0;
}
