// SDL2 virtual joysticks standing in for game pads: the game-controller type with 21 buttons and 6
// axes, chosen USB ids and name, and a log of the vibration SDL sends them. SDL's joystick subsystem
// must be up before a pad is attached. A name with "Xbox" in it makes SDL2 read the pad through its
// XInput mapping instead of the one it makes for virtual pads: tests avoid such names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct _SDL_Joystick;

struct VirtualPad {
    _SDL_Joystick *joystick = nullptr;
    uint32_t instance_id = 0;  // as the pad layer counts them: SDL2's id plus one
    int device_index = -1;
    struct Log *log = nullptr;
};

// Attaches a pad; false (with SDL's error on standard error) when SDL refuses.
bool virtual_pad_attach(VirtualPad *pad, uint16_t vendor, uint16_t product, const char *name);
void virtual_pad_detach(VirtualPad *pad);
// Values SDL reads at its next update. Triggers (axes 4 and 5) rest at -32768 on the joystick and
// read 0 to 32767 as pad axes: virtual_pad_trigger takes the pad value.
void virtual_pad_button(VirtualPad *pad, int button, bool down);
void virtual_pad_axis(VirtualPad *pad, int axis, int16_t value);
void virtual_pad_trigger(VirtualPad *pad, int axis, int16_t value);
// Every (low, high) pair SDL sent the pad so far, oldest first; cleared by the read.
std::vector<std::pair<uint16_t, uint16_t>> virtual_pad_take_rumble(VirtualPad *pad);
// SDL's GUID text of the pad.
std::string virtual_pad_guid(const VirtualPad *pad);
