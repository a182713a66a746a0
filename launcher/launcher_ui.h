// QuorlinLauncher's window: SDL2 with an OpenGL 3.0 context and Dear ImGui drawing the settings page
// (settings_page.h) in the launcher's theme. The window road opens it, runs frames until it closes
// and ends the process; tests open it and run frames themselves.
#pragma once

#include "launcher/launcher.h"

#include <string>

// The window road of launcher_main: never returns (ends the process with _Exit).
int launcher_window_road(const LauncherStart &start);

// Opens the window and builds the page; false when SDL or OpenGL cannot give a window.
bool launcher_window_open(const LauncherStart &start, bool start_update_check);
// One round of the loop: waits up to 16 ms for events, handles them, the timer step, posted
// messages, and draws one frame. False once the window was closed.
bool launcher_window_frame();
// Shuts the pads, ImGui and SDL down (the process goes on).
void launcher_window_close();

// Tests: the screen rectangle (window coordinates) a control was drawn at in the last frame, by
// its identifier, or a combo item as id * 1000 + index while its list is open; the file picker's
// entries as 900000 + index (".." first, then folders, then EBOOT.elf), the modal's OK 901000,
// Yes 901001, No 901002, Cancel 901003. False when not drawn.
struct UiRect {
    float x, y, w, h;
};
bool launcher_ui_item_rect(int key, UiRect *out);
// The text a control showed in the last frame (a combo box: its closed field; labels, buttons and
// check boxes: their caption) with the room it needed and had in the control's font: across for the
// one-line texts, down for a label's wrapped lines.
struct UiText {
    std::string text;
    float used, room;
};
bool launcher_ui_item_text(int key, UiText *out);
// The panel's client rectangle in window coordinates.
bool launcher_ui_panel_rect(UiRect *out);
struct SDL_Window;
SDL_Window *launcher_ui_window();
// The message box and prompt texts currently open (empty when none).
std::string launcher_ui_open_modal();
