// Windows virtual-key codes for SDL's keys: player.ini stores keys as those codes, and the
// renderer's window messages carry them. Letters and digits follow the keyboard layout (as VK codes
// do); every other key follows its physical position. Generic Shift, Ctrl and Alt come from either
// side through settings_vk_generic.
#pragma once

#include <cstdint>

// The VK code of an SDL scancode and keycode (SDL_Scancode, SDL_Keycode values), 0 when none.
uint32_t settings_vk_from_sdl(int scancode, int keycode);
// VK_SHIFT, VK_CONTROL and VK_MENU for the left and right variants; other codes unchanged.
uint32_t settings_vk_generic(uint32_t vk);

// The codes other modules name.
constexpr uint32_t VKEY_BACK = 0x08;
constexpr uint32_t VKEY_TAB = 0x09;
constexpr uint32_t VKEY_RETURN = 0x0D;
constexpr uint32_t VKEY_MENU = 0x12;  // either Alt
constexpr uint32_t VKEY_ESCAPE = 0x1B;
constexpr uint32_t VKEY_SPACE = 0x20;
constexpr uint32_t VKEY_PRIOR = 0x21;  // Page Up
constexpr uint32_t VKEY_NEXT = 0x22;   // Page Down
constexpr uint32_t VKEY_END = 0x23;
constexpr uint32_t VKEY_HOME = 0x24;
constexpr uint32_t VKEY_LEFT = 0x25;
constexpr uint32_t VKEY_UP = 0x26;
constexpr uint32_t VKEY_RIGHT = 0x27;
constexpr uint32_t VKEY_DOWN = 0x28;
constexpr uint32_t VKEY_DELETE = 0x2E;
constexpr uint32_t VKEY_F11 = 0x7A;
constexpr uint32_t VKEY_LSHIFT = 0xA0;
