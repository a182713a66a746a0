// SDL keys to the Windows virtual-key codes player.ini stores: a wrong row silently rebinds a
// player's key, so the codes here are written out from the Windows list, not from the table.
#include "settings/vk_keys.h"

#include <SDL.h>
#include <gtest/gtest.h>

namespace {

struct Key {
    const char *what;
    int scancode;
    int keycode;
    uint32_t vk;
};

TEST(VkKeys, KeysReachTheirWindowsCodes) {
    const Key keys[] = {
        // Letters and digits follow the layout's character, as Windows codes do.
        {"A on QWERTY", SDL_SCANCODE_A, SDLK_a, 0x41},
        {"Z on QWERTY", SDL_SCANCODE_Z, SDLK_z, 0x5A},
        {"the A position on AZERTY types q", SDL_SCANCODE_A, SDLK_q, 0x51},
        {"the semicolon position on AZERTY types m", SDL_SCANCODE_SEMICOLON, SDLK_m, 0x4D},
        {"digit 0", SDL_SCANCODE_0, SDLK_0, 0x30},
        {"digit 9", SDL_SCANCODE_9, SDLK_9, 0x39},
        // A digit-row key whose layout character is not a digit keeps its position's digit.
        {"the 1 position on AZERTY types &", SDL_SCANCODE_1, SDLK_AMPERSAND, 0x31},
        {"the 0 position with an unknown keycode", SDL_SCANCODE_0, 0, 0x30},
        {"a letter position with an unknown keycode", SDL_SCANCODE_Q, 0, 0x51},
        // Function keys, both ranges.
        {"F1", SDL_SCANCODE_F1, SDLK_F1, 0x70},
        {"F12", SDL_SCANCODE_F12, SDLK_F12, 0x7B},
        {"F13", SDL_SCANCODE_F13, SDLK_F13, 0x7C},
        {"F24", SDL_SCANCODE_F24, SDLK_F24, 0x87},
        // The punctuation keys by position (OEM codes of a US keyboard).
        {";", SDL_SCANCODE_SEMICOLON, SDLK_SEMICOLON, 0xBA},
        {"=", SDL_SCANCODE_EQUALS, SDLK_EQUALS, 0xBB},
        {",", SDL_SCANCODE_COMMA, SDLK_COMMA, 0xBC},
        {"-", SDL_SCANCODE_MINUS, SDLK_MINUS, 0xBD},
        {".", SDL_SCANCODE_PERIOD, SDLK_PERIOD, 0xBE},
        {"/", SDL_SCANCODE_SLASH, SDLK_SLASH, 0xBF},
        {"`", SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE, 0xC0},
        {"[", SDL_SCANCODE_LEFTBRACKET, SDLK_LEFTBRACKET, 0xDB},
        {"backslash", SDL_SCANCODE_BACKSLASH, SDLK_BACKSLASH, 0xDC},
        {"]", SDL_SCANCODE_RIGHTBRACKET, SDLK_RIGHTBRACKET, 0xDD},
        {"'", SDL_SCANCODE_APOSTROPHE, SDLK_QUOTE, 0xDE},
        {"the ISO key beside left Shift", SDL_SCANCODE_NONUSBACKSLASH, SDLK_LESS, 0xE2},
        // Keypad: Enter is Return's code; the digits are the number-pad codes, not the row's.
        {"keypad Enter", SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, 0x0D},
        {"keypad 0", SDL_SCANCODE_KP_0, SDLK_KP_0, 0x60},
        {"keypad 9", SDL_SCANCODE_KP_9, SDLK_KP_9, 0x69},
        {"keypad *", SDL_SCANCODE_KP_MULTIPLY, SDLK_KP_MULTIPLY, 0x6A},
        {"keypad /", SDL_SCANCODE_KP_DIVIDE, SDLK_KP_DIVIDE, 0x6F},
        // Navigation and modifiers, sided.
        {"Escape", SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, 0x1B},
        {"Return", SDL_SCANCODE_RETURN, SDLK_RETURN, 0x0D},
        {"Space", SDL_SCANCODE_SPACE, SDLK_SPACE, 0x20},
        {"Left", SDL_SCANCODE_LEFT, SDLK_LEFT, 0x25},
        {"Down", SDL_SCANCODE_DOWN, SDLK_DOWN, 0x28},
        {"Delete", SDL_SCANCODE_DELETE, SDLK_DELETE, 0x2E},
        {"left Shift", SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, 0xA0},
        {"right Ctrl", SDL_SCANCODE_RCTRL, SDLK_RCTRL, 0xA3},
        {"right Alt", SDL_SCANCODE_RALT, SDLK_RALT, 0xA5},
        // Keys with no Windows code.
        {"unknown", SDL_SCANCODE_UNKNOWN, 0, 0},
        {"a media key", SDL_SCANCODE_AUDIOPLAY, SDLK_AUDIOPLAY, 0},
    };
    for (const Key &k : keys) EXPECT_EQ(settings_vk_from_sdl(k.scancode, k.keycode), k.vk) << k.what;
}

TEST(VkKeys, SidedModifiersFoldToTheirGenericCodes) {
    const uint32_t cases[][2] = {{0xA0, 0x10}, {0xA1, 0x10}, {0xA2, 0x11}, {0xA3, 0x11}, {0xA4, 0x12},
                                 {0xA5, 0x12}, {0x41, 0x41}, {0x10, 0x10}, {0x0D, 0x0D}, {0, 0}};
    for (const auto &c : cases) EXPECT_EQ(settings_vk_generic(c[0]), c[1]) << std::hex << c[0];
}

}  // namespace
