// SDL2 virtual joysticks for the input tests.
#include "virtual_pads.h"

#include <SDL.h>

#include <cstdio>
#include <mutex>

// Simulates game pads in SDL: attaching registers a virtual joystick and opens it, and the setters
// then change its raw button and axis state. Vibration comes back through a callback that appends
// to a log, which the pad owns from attach to detach. SDL may call back from another thread, so a
// mutex guards the list. The setters and readers need a pad whose attach succeeded.
struct Log {
    std::mutex lock;
    std::vector<std::pair<uint16_t, uint16_t>> rumble;
};

namespace {

int on_rumble(void *userdata, Uint16 low, Uint16 high) {
    Log *log = static_cast<Log *>(userdata);
    std::lock_guard<std::mutex> hold(log->lock);
    log->rumble.emplace_back(low, high);
    return 0;
}

// Returning 0 reports success, but trigger rumble is not logged.
int on_trigger_rumble(void *, Uint16, Uint16) {
    return 0;
}

int on_led(void *, Uint8, Uint8, Uint8) {
    return 0;
}

}  // namespace

bool virtual_pad_attach(VirtualPad *pad, uint16_t vendor, uint16_t product, const char *name) {
    pad->log = new Log();
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 21;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    desc.userdata = pad->log;
    desc.Rumble = on_rumble;
    desc.RumbleTriggers = on_trigger_rumble;
    desc.SetLED = on_led;
    pad->device_index = SDL_JoystickAttachVirtualEx(&desc);
    if (pad->device_index < 0) {
        std::fprintf(stderr, "virtual pad: %s\n", SDL_GetError());
        return false;
    }
    pad->joystick = SDL_JoystickOpen(pad->device_index);
    if (pad->joystick == nullptr) return false;
    // SDL ids start at 0, so adding one leaves 0 free to mean no pad.
    pad->instance_id = static_cast<uint32_t>(SDL_JoystickInstanceID(pad->joystick)) + 1;
    // A raw axis value of 0 would read as a half-pulled trigger, so both are put at rest.
    virtual_pad_trigger(pad, 4, 0);
    virtual_pad_trigger(pad, 5, 0);
    return true;
}

void virtual_pad_detach(VirtualPad *pad) {
    if (pad->joystick == nullptr) return;
    SDL_JoystickClose(pad->joystick);
    pad->joystick = nullptr;
    // The index may have moved since the attach: find the pad by its id.
    for (int i = 0; i < SDL_NumJoysticks(); i++)
        if (SDL_JoystickGetDeviceInstanceID(i) == static_cast<SDL_JoystickID>(pad->instance_id - 1))
            SDL_JoystickDetachVirtual(i);
    // Freed only after the detach, because the rumble callback holds this pointer.
    delete pad->log;
    pad->log = nullptr;
}

void virtual_pad_button(VirtualPad *pad, int button, bool down) {
    SDL_JoystickSetVirtualButton(pad->joystick, button, down ? SDL_PRESSED : SDL_RELEASED);
}

void virtual_pad_axis(VirtualPad *pad, int axis, int16_t value) {
    SDL_JoystickSetVirtualAxis(pad->joystick, axis, value);
}

void virtual_pad_trigger(VirtualPad *pad, int axis, int16_t value) {
    // Doubling 32767 gives only 32766, so full pull is set separately; 16384 maps to 0.
    int v = value <= 0 ? -32768 : value >= 32767 ? 32767 : 2 * value - 32768;
    SDL_JoystickSetVirtualAxis(pad->joystick, axis, static_cast<int16_t>(v));
}

std::vector<std::pair<uint16_t, uint16_t>> virtual_pad_take_rumble(VirtualPad *pad) {
    std::lock_guard<std::mutex> hold(pad->log->lock);
    std::vector<std::pair<uint16_t, uint16_t>> out;
    // Swapping under the lock means no pair is lost or returned twice.
    out.swap(pad->log->rumble);
    return out;
}

std::string virtual_pad_guid(const VirtualPad *pad) {
    char text[64];
    SDL_GUIDToString(SDL_JoystickGetGUID(pad->joystick), text, sizeof text);
    return text;
}
