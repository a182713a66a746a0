// cellOskDialog: the on-screen keyboard, which answers at once with a canned text (the player's
// name set at start-up) so that name entry in the game completes without input. The game collects
// the answer with UnloadAsync or GetInputText.
//
// Host text is UTF-8; the game's text is big-endian UTF-16. The answer is decoded to UTF-16
// (ill-formed bytes become U+FFFD), counted in UTF-16 units, and cut at a character boundary to 512
// units and to the input field's own limit when the game gives one.
//
// Threads: any guest thread; one small lock guards the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t CELL_OSK_DEFAULT_RESPONSE_MAX = 512;  // bytes of host text
constexpr size_t CELL_OSK_TEXT_MAX = 512;              // UTF-16 units of any text

constexpr uint32_t CELL_OSKDIALOG_ERROR_NOT_INITIALIZED = 0x8002b301u;
constexpr uint32_t CELL_OSKDIALOG_ERROR_ALREADY_INITIALIZED = 0x8002b302u;
constexpr uint32_t CELL_OSKDIALOG_ERROR_PARAM = 0x8002b303u;
constexpr uint32_t CELL_OSKDIALOG_ERROR_NOT_LOADED = 0x8002b304u;
constexpr uint32_t CELL_OSKDIALOG_ERROR_ALREADY_LOADED = 0x8002b305u;

// Start-up's call with the host text of PS3_PLAYER_NAME (or "PLAYER"): at most 512 bytes, cut at a
// character boundary. Null empties the answer.
void cellOskDialogSetDefaultResponse(const char *text);
// The current answer as host text (empty until set).
const char *cellOskDialog_default_response();

// UTF-8 to UTF-16 units (the settings store's decoding: each byte of an ill-formed sequence becomes
// U+FFFD), cut before a character that would pass max_units. Exposed for tests.
std::u16string osk_utf8_to_utf16(const std::string &text, size_t max_units);

#define OSK_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

OSK_HANDLER(cellOskDialogSetDefaultResponse_hle);  // r3: guest address of the text; 0 changes nothing
OSK_HANDLER(cellOskDialogInit_hle);
OSK_HANDLER(cellOskDialogEnd_hle);
OSK_HANDLER(cellOskDialogLoadAsync_hle);
OSK_HANDLER(cellOskDialogUnloadAsync_hle);
OSK_HANDLER(cellOskDialogGetSize_hle);
OSK_HANDLER(cellOskDialogAbort_hle);
OSK_HANDLER(cellOskDialogSetInitialKeyLayout_hle);
OSK_HANDLER(cellOskDialogSetLayoutMode_hle);
OSK_HANDLER(cellOskDialogGetInputText_hle);

#undef OSK_HANDLER
