// What the launcher shows for a binding. Key names come from our own table of Windows virtual-key
// codes (player.ini stores those codes, so files stay interchangeable with the Windows build); pad
// names are the SDL3 game-pad names, taken from SDL2 where both agree.
#include "settings/settings.h"
#include "settings/settings_internal.h"

#include <SDL.h>

namespace {

// Turns a stored binding into the text shown for it, in English or Spanish. The kind of the
// binding picks the path: keys go through character ranges and a table, mouse buttons through a
// fixed list per language, and pad buttons and axes through SDL's names. The lookup helpers report
// an unknown code as an empty string or a null pointer, and the public function turns that into a
// fallback text or an empty result. Key and pad names stay the same in both languages.
struct KeyName {
    uint8_t vk;
    const char *name;
};

// The names a US layout gives the keys. The arrow keys, Insert and Delete are the cursor-block keys,
// not their numeric-pad twins.
constexpr KeyName KEY_NAMES[] = {
    {0x03, "Break"},        {0x08, "Backspace"},   {0x09, "Tab"},          {0x0C, "Clear"},
    {0x0D, "Enter"},        {0x10, "Shift"},       {0x11, "Ctrl"},         {0x12, "Alt"},
    {0x13, "Pause"},        {0x14, "Caps Lock"},   {0x1B, "Esc"},          {0x20, "Space"},
    {0x21, "Page Up"},      {0x22, "Page Down"},   {0x23, "End"},          {0x24, "Home"},
    {0x25, "Left"},         {0x26, "Up"},          {0x27, "Right"},        {0x28, "Down"},
    {0x2C, "Print Screen"}, {0x2D, "Insert"},      {0x2E, "Delete"},       {0x5B, "Left Windows"},
    {0x5C, "Right Windows"}, {0x5D, "Application"}, {0x60, "Num 0"},       {0x61, "Num 1"},
    {0x62, "Num 2"},        {0x63, "Num 3"},       {0x64, "Num 4"},        {0x65, "Num 5"},
    {0x66, "Num 6"},        {0x67, "Num 7"},       {0x68, "Num 8"},        {0x69, "Num 9"},
    {0x6A, "Num *"},        {0x6B, "Num +"},       {0x6D, "Num -"},        {0x6E, "Num Del"},
    {0x6F, "Num /"},        {0x90, "Num Lock"},    {0x91, "Scroll Lock"},  {0xA0, "Shift"},
    {0xA1, "Right Shift"},  {0xA2, "Ctrl"},        {0xA3, "Right Ctrl"},   {0xA4, "Alt"},
    {0xA5, "Right Alt"},    {0xBA, ";"},           {0xBB, "="},            {0xBC, ","},
    {0xBD, "-"},            {0xBE, "."},           {0xBF, "/"},            {0xC0, "`"},
    {0xDB, "["},            {0xDC, "\\"},          {0xDD, "]"},            {0xDE, "'"},
    {0xE2, "\\"},
};

// SDL3 buttons beyond SDL2's list.
constexpr const char *SDL3_EXTRA_BUTTONS[] = {"misc2", "misc3", "misc4", "misc5", "misc6"};
// Codes 0 to 20 are named by SDL2; the extra names start at 21, so 23 gives index 2, "misc4".
constexpr int SDL2_BUTTON_COUNT = 21;

std::u16string key_name(uint32_t vk) {
    char buf[8];
    // These codes equal the ASCII characters, so the code itself is the name: 0x41 gives "A".
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) {
        buf[0] = static_cast<char>(vk);
        buf[1] = 0;
        return ascii_u16(buf);
    }
    // The range is contiguous, so the number is an offset: 0x7B - 0x70 + 1 gives "F12". The
    // longest result, "F24", fits the buffer with its terminator.
    if (vk >= 0x70 && vk <= 0x87) {  // F1..F24
        SDL_snprintf(buf, sizeof buf, "F%u", vk - 0x70 + 1);
        return ascii_u16(buf);
    }
    // The comparison uses the full 32-bit code, so 0x10D does not match Enter's 0x0D.
    for (const KeyName &k : KEY_NAMES)
        if (k.vk == vk) return ascii_u16(k.name);
    return std::u16string();
}

// Returns null from code 26 on, so the caller must check before converting the name.
const char *pad_button_name(uint32_t code) {
    if (code < SDL2_BUTTON_COUNT)
        return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(code));
    if (code < SDL2_BUTTON_COUNT + 5) return SDL3_EXTRA_BUTTONS[code - SDL2_BUTTON_COUNT];
    return nullptr;
}

const char *pad_axis_name(uint32_t code) {
    // The bound is checked before the cast, so an out-of-range code from the settings never
    // becomes an enum value.
    if (code >= SDL_CONTROLLER_AXIS_MAX) return nullptr;
    return SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(code));
}

}  // namespace

std::u16string binding_display_text(Binding b, bool english) {
    switch (b.kind) {
    case BINDING_NONE:
        return english ? u"Unassigned" : u"Sin asignar";
    case BINDING_KEY: {
        std::u16string name = key_name(b.code);
        // A key without a name still shows its code, so 7 reads "Key 7" rather than blank.
        if (!name.empty()) return name;
        return (english ? u"Key " : u"Tecla ") + settings_format_int(b.code);
    }
    case BINDING_MOUSE: {
        static const char16_t *const en[] = {u"Mouse left", u"Mouse middle", u"Mouse right",
                                             u"Mouse X1", u"Mouse X2"};
        static const char16_t *const es[] = {u"Ratón izq.", u"Ratón centro", u"Ratón der.",
                                             u"Ratón X1", u"Ratón X2"};
        if (b.code == 0) return std::u16string();
        // Mouse codes count from 1: code 3 gives index 2, "Mouse right". Anything above 5 shares
        // the last entry, which keeps the index inside the arrays.
        uint32_t i = b.code > 5 ? 4 : b.code - 1;
        return english ? en[i] : es[i];
    }
    case BINDING_BUTTON: {
        const char *name = pad_button_name(b.code);
        return name ? ascii_u16(name) : std::u16string();
    }
    case BINDING_AXIS_POS:
    case BINDING_AXIS_NEG: {
        const char *name = pad_axis_name(b.code);
        // An unknown axis keeps a generic word, so the direction sign still has something to
        // follow: "axis +".
        std::u16string text = name ? ascii_u16(name) : std::u16string(english ? u"axis" : u"eje");
        text += b.kind == BINDING_AXIS_POS ? u" +" : u" -";
        return text;
    }
    default:
        return std::u16string();
    }
}
