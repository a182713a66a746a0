// The launcher window: SDL2 + OpenGL 3.0 + Dear ImGui. One undecorated ImGui window covers the
// client area; every control of the settings page sits at the layout transform of its base
// rectangle, and the background, the owner-drawn buttons and the pad picture are painted with draw
// lists in the launcher's theme.
#include "launcher/launcher_ui.h"

#include "host/input/sdl_gamepad.h"
#include "launcher/settings_page.h"
#include "platform/platform_sanitizer.h"
#include "settings/vk_keys.h"

#include <SDL.h>
#include <curl/curl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <GL/gl.h>
#include <stb_image.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// 0xAARRGGBB as the theme's tables give colours.
ImU32 argb(uint32_t c) {
    // The bytes are picked out one by one because ImGui packs its colours in another order.
    // 0xffb02c3f becomes red 176, green 44, blue 63, alpha 255.
    return IM_COL32((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, (c >> 24) & 0xFF);
}
ImU32 rgb(int r, int g, int b) {
    return IM_COL32(r, g, b, 255);
}

const char *const FONT_REGULAR = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *const FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// Beyond Latin-1, the few symbols the launcher's texts use.
const char *const EXTRA_GLYPHS = "▲▶▼◀△○✕□↕↔–—·×«»…";

// The order is shared with the want and bold tables in rebuild_fonts_if_needed, which are filled
// by position. A new role needs an entry in both, at the same place.
enum FontRole {
    FONT_PAGE,
    FONT_PAGE_BOLD,
    FONT_TITLE,
    FONT_VERSION,
    FONT_LABEL,
    FONT_LABEL_SMALL,
    FONT_BADGE,
    FONT_INFO_TITLE,
    FONT_INFO_TEXT,
    FONT_BINDING,
    FONT_ROLE_COUNT
};

// One waiting dialog. text is shown for MESSAGE and UPDATE, while PICKER leaves it empty and works
// from ui.picker_folder.
struct Modal {
    enum Kind { MESSAGE, UPDATE, PICKER } kind;
    std::string text;
};

// The window's whole state, put back to these defaults by launcher_window_open. The maps are
// filled while a frame is drawn and read by the event code before the next one, so a click is
// tested against what the user last saw.
struct UiState {
    SDL_Window *window = nullptr;
    SDL_GLContext gl = nullptr;
    bool imgui_up = false;
    bool quit = false;
    bool fullscreen = false;
    // The SDL event type that wake_loop pushes. It ends the wait in launcher_window_frame and is
    // kept from ImGui.
    uint32_t wake_event = 0;
    uint64_t next_pad_refresh = 0;
    uint64_t last_timer = 0;
    // Frames still to draw. Input or a change sets it back to 3, because ImGui can need more than
    // one frame to settle sizes and popups, and at 0 the window draws nothing.
    int redraw = 3;
    std::string last_look;
    float font_sizes[FONT_ROLE_COUNT] = {};
    ImFont *fonts[FONT_ROLE_COUNT] = {};
    std::map<int, UiRect> rects;     // last frame's control rectangles
    std::map<int, UiRect> interactive;  // the ones a click on cancels a capture
    std::map<int, UiText> texts;        // last frame's control texts, as drawn
    UiRect panel{0, 0, 0, 0};
    // The id of the button with keyboard focus in the last frame, or -1. route_event uses it to
    // let Enter press that button.
    int focused_button = -1;
    // Dialogs wait here in order. draw_modal shows the front one, and the next appears once that
    // is popped.
    std::deque<Modal> modals;
    std::string picker_folder;
    GLuint picture = 0;
    int picture_w = 0, picture_h = 0;
};
UiState ui;

uint64_t now_ms() {
    return SDL_GetTicks64();
}

bool file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Fonts are baked at their final pixel size, so a change of scale needs a new atlas. Page sizes
// round or truncate to whole pixels, panel sizes round to half pixels: 12 at scale 1.3 is 15.6,
// doubled and rounded 31, halved 15.5. None goes below 1. Call it outside an ImGui frame, since
// the atlas is locked during one.
void rebuild_fonts_if_needed(float page_scale, float panel_scale) {
    float want[FONT_ROLE_COUNT] = {
        std::max(1.0f, std::round(15.0f * page_scale)),
        std::max(1.0f, std::round(15.0f * page_scale)),
        std::max(1.0f, std::trunc(34.0f * page_scale)),
        std::max(1.0f, std::trunc(15.0f * page_scale)),
        std::max(1.0f, std::round(12.0f * panel_scale * 2) / 2),
        std::max(1.0f, std::round(10.5f * panel_scale * 2) / 2),
        std::max(1.0f, std::round(8.5f * panel_scale * 2) / 2),
        std::max(1.0f, std::round(14.5f * panel_scale * 2) / 2),
        std::max(1.0f, std::round(12.0f * panel_scale * 2) / 2),
        std::max(1.0f, std::round(14.0f * panel_scale * 2) / 2),
    };
    if (std::equal(want, want + FONT_ROLE_COUNT, ui.font_sizes) && ui.fonts[0]) {
        return;
    }
    // The atlas keeps a pointer to the ranges instead of a copy, so they must outlive this call.
    // They are static and built once.
    static ImVector<ImWchar> ranges;
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesDefault());
        builder.AddText(EXTRA_GLYPHS);
        builder.BuildRanges(&ranges);
    }
    ImFontAtlas *atlas = ImGui::GetIO().Fonts;
    // Clearing the atlas frees its old fonts, so the pointers in ui.fonts are dead until the loop
    // below has replaced them all.
    atlas->Clear();
    const bool bold[FONT_ROLE_COUNT] = {false, true, true, true, true, true, true, true, false, true};
    // Both font files must be there. If either is missing, all roles use ImGui's built-in font at
    // the wanted sizes, so text is still drawn.
    bool have = file_exists(FONT_REGULAR) && file_exists(FONT_BOLD);
    for (int i = 0; i < FONT_ROLE_COUNT; ++i) {
        ui.font_sizes[i] = want[i];
        if (have) {
            ui.fonts[i] = atlas->AddFontFromFileTTF(bold[i] ? FONT_BOLD : FONT_REGULAR, want[i], nullptr, ranges.Data);
        } else {
            ImFontConfig config;
            config.SizePixels = want[i];
            ui.fonts[i] = atlas->AddFontDefault(&config);
        }
    }
    atlas->Build();
    // At the first call the OpenGL backend is not up yet and creates the texture itself later.
    // After that, the texture has to be replaced with each rebuilt atlas.
    if (ui.imgui_up) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }
}

// Needs the GL context to be current. If the picture cannot be loaded, ui.picture stays 0 and
// draw_panel leaves the image out.
void load_picture() {
    std::string path = (fs::path(launcher_dir) / "assets/launcher/Control.png").string();
    int w = 0, h = 0, n = 0;
    // The last argument asks for four channels whatever the image holds, which matches the GL_RGBA
    // upload below.
    unsigned char *pixels = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!pixels) {
        return;
    }
    glGenTextures(1, &ui.picture);
    glBindTexture(GL_TEXTURE_2D, ui.picture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    stbi_image_free(pixels);
    ui.picture_w = w;
    ui.picture_h = h;
}

// ---- Seams the game start uses ---------------------------------------------------------------------

bool zenity_on_path() {
    // Searches the launcher's own copy of the environment. With "/usr/bin:/bin" the first colon is
    // at 8, so the first folder is characters 0 to 7 and the second starts at 9. Empty parts are
    // skipped.
    std::string path;
    if (!launcher_env_get(&launcher_env, "PATH", &path)) {
        return false;
    }
    size_t start = 0;
    // start may equal the size after a trailing colon. substr allows that and gives an empty
    // folder, which is passed over.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/zenity").c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

// A result of 0 or more from zenity is final and is returned as it is. A negative one, or no
// zenity on the path, falls back to the built-in picker. That picker needs later frames, so 2 is
// returned at once and draw_picker reports the choice through game_play_with_executable or
// game_play_pick_cancelled.
int ui_pick_executable(std::string *path) {
    if (zenity_on_path()) {
        int got = launcher_zenity_pick(path);
        if (got >= 0) {
            return got;
        }
    }
    char cwd[4096];
    ui.picker_folder = launcher_dir.empty() ? (getcwd(cwd, sizeof cwd) ? cwd : "/") : launcher_dir;
    ui.modals.push_back(Modal{Modal::PICKER, std::string()});
    return 2;
}

// Returns at once: the text is queued, and draw_modal shows it when the dialogs before it are
// closed.
void ui_message_box(const std::string &text) {
    ui.modals.push_back(Modal{Modal::MESSAGE, text});
}

void ui_close_window() {
    ui.quit = true;
}

// May run on the thread that called launcher_post. SDL_PushEvent can be called from other threads,
// and it does no more than end the loop's wait; the message itself travels through the post queue.
void wake_loop() {
    SDL_Event e{};
    e.type = ui.wake_event;
    SDL_PushEvent(&e);
}

// ---- Events -------------------------------------------------------------------------------------------

bool inside(const UiRect &r, float x, float y) {
    // The right and bottom edges are left out, so a point on the border of two touching rectangles
    // belongs to one of them.
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

void toggle_fullscreen() {
    ui.fullscreen = !ui.fullscreen;
    SDL_SetWindowFullscreen(ui.window, ui.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

// These codes are for capture events and differ from the indexes in held_keys: the middle button
// is 2 here and 4 there. Buttons without a case of their own give 5.
int sdl_mouse_code(uint8_t button) {
    switch (button) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_RIGHT: return 3;
    case SDL_BUTTON_X1: return 4;
    default: return 5;
    }
}

// Capture routing sees the event first; what it consumes never reaches ImGui.
bool route_event(const SDL_Event &e) {
    if (e.type == SDL_KEYDOWN) {
        uint32_t vk = settings_vk_generic(settings_vk_from_sdl(e.key.keysym.scancode, e.key.keysym.sym));
        // A running capture comes before the shortcuts, so F11, Escape and Enter can reach it as
        // input instead of changing the window or pressing a button.
        if (binding_capture.target >= 0) {
            return binding_capture_event(CaptureEvent{CaptureEvent::KEY_DOWN, vk, 0, false});
        }
        if (vk == VKEY_F11 || (vk == VKEY_ESCAPE && ui.fullscreen)) {
            // Key repeats are swallowed but do not toggle, so holding F11 switches once instead of
            // flickering between the modes.
            if (!e.key.repeat) {
                toggle_fullscreen();
            }
            return true;
        }
        // While a dialog is open Enter goes on to ImGui, so the button behind the dialog is not
        // pressed.
        if (vk == VKEY_RETURN && ui.focused_button >= 0 && ui.modals.empty()) {
            page_control_changed(ui.focused_button);
            return true;
        }
        return false;
    }
    if (e.type == SDL_MOUSEBUTTONDOWN && binding_capture.target >= 0) {
        bool other = false;
        // The capture is told whether the click landed on another control. Labels and the pad
        // panel are not in this map, so a click on the panel counts as plain mouse input.
        for (const auto &[id, r] : ui.interactive) {
            if (inside(r, static_cast<float>(e.button.x), static_cast<float>(e.button.y))) {
                other = true;
            }
        }
        return binding_capture_event(CaptureEvent{CaptureEvent::MOUSE_DOWN, 0, sdl_mouse_code(e.button.button), other});
    }
    return false;
}

// Fills a table indexed by virtual key code. A key sets both its own code and its generic one, so
// a left or right modifier is also found under the code that does not tell the sides apart.
void held_keys(bool held[256]) {
    std::fill(held, held + 256, false);
    int count = 0;
    const uint8_t *keys = SDL_GetKeyboardState(&count);
    for (int sc = 0; sc < count; ++sc) {
        if (keys[sc]) {
            uint32_t vk = settings_vk_from_sdl(sc, SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(sc)));
            if (vk > 0 && vk < 256) {
                held[vk] = true;
                held[settings_vk_generic(vk)] = true;
            }
        }
    }
    uint32_t mouse = SDL_GetMouseState(nullptr, nullptr);
    // The mouse buttons use the Windows virtual key codes: 1 left, 2 right, 4 middle, 5 and 6 the
    // extra buttons.
    held[1] = mouse & SDL_BUTTON_LMASK;
    held[2] = mouse & SDL_BUTTON_RMASK;
    held[4] = mouse & SDL_BUTTON_MMASK;
    held[5] = mouse & SDL_BUTTON_X1MASK;
    held[6] = mouse & SDL_BUTTON_X2MASK;
}

// Runs about every 16 ms from launcher_window_frame. The pad list is refreshed at most every 500
// ms, and on the ticks between the pads are just polled.
void timer_step() {
    uint64_t now = now_ms();
    if (now < ui.next_pad_refresh) {
        if (launcher_pads.initialised) {
            sdlpad_update();
        }
    } else {
        // The list is not refreshed during a capture, so the pads do not change under the user's
        // pending input. The next refresh time still moves on.
        if (binding_capture.target < 0) {
            pad_list_refresh(false);
        }
        ui.next_pad_refresh = now + 500;
    }
    // The capture also polls the held state, along with the time and whether the window has the
    // input focus. This path works beside the events sent through route_event.
    if (binding_capture.target >= 0) {
        bool foreground = (SDL_GetWindowFlags(ui.window) & SDL_WINDOW_INPUT_FOCUS) != 0;
        bool held[256];
        held_keys(held);
        binding_capture_poll(now, foreground, held);
    }
}

// Cuts the host out of the update address for the question to the user. The text starts after
// "://", or at the beginning without a scheme, and ends before the first ':' or '/', so a port and
// a path are dropped.
std::string service_name() {
    std::string url = update_endpoint.url;
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of(":/", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The queue was emptied when the messages were taken, so one posted by a handler here waits for
// the next pass.
void handle_messages() {
    for (LauncherMessage &m : launcher_take_messages()) {
        ui.redraw = 3;
        switch (m.message - LAUNCHER_WM_APP) {
        case 1:
            // A capture is ended before the rebuild, so it does not run on against a page that has
            // been replaced.
            if (binding_capture.target >= 0) {
                binding_capture_finish(Binding{BINDING_NONE, 0}, true);
            }
            settings_window_build();
            break;
        case 2:
            if (m.has_text) {
                hd_message_line(m.text);
            }
            break;
        case 3:
            hd_message_end(m.wparam);
            // Both controls are enabled again whatever the result was, so the user can retry. Just
            // a result of 0 also ticks box 124.
            page.disabled[124] = page.disabled[125] = false;
            if (m.wparam == 0) {
                page.value[124] = 1;
            }
            hd_button_caption_refresh();
            break;
        case 4:
            // The tag is stored and the label refreshed before the question is queued, so the
            // label stays correct whether the answer is yes or no.
            if (m.has_text && !m.text.empty()) {
                latest_release_tag = m.text;
                update_label_refresh();
                std::string text =
                    ui_english ? "A new update is available (" + m.text + ", current v" + LAUNCHER_VERSION +
                                     ").\n\nDo you want to open the download page on " + service_name() + "?"
                               : "Hay una nueva actualización disponible (" + m.text + ", actual v" +
                                     LAUNCHER_VERSION + ").\n\n¿Quieres abrir la página de descarga en " +
                                     service_name() + "?";
                ui.modals.push_back(Modal{Modal::UPDATE, text});
            }
            break;
        default: break;
        }
    }
}

// ---- Drawing --------------------------------------------------------------------------------------------

struct Xform {
    // Page coordinates belong to a base page of 1000 by 860. The offsets move the scaled page
    // inside the window.
    LayoutTransform t;
    ImVec2 pos(float x, float y) const {
        // Controls land on whole pixels. At scale 0.75, x = 33 gives 24.75 and so 25 pixels from
        // the offset.
        return ImVec2(static_cast<float>(t.offset_x) + std::round(x * t.scale),
                      static_cast<float>(t.offset_y) + std::round(y * t.scale));
    }
    ImVec2 size(float w, float h) const { return ImVec2(std::round(w * t.scale), std::round(h * t.scale)); }
    // The theme's painting truncates where the controls round.
    ImVec2 paint(float x, float y) const {
        // The result keeps its fraction: at scale 0.75, x = 33 stays at 24.75 from the offset.
        // paint_background truncates its text positions itself.
        return ImVec2(static_cast<float>(t.offset_x) + x * t.scale, static_cast<float>(t.offset_y) + y * t.scale);
    }
};

// Texts that do not fit their control are cut at their end with an ellipsis, as the Windows build
// draws them (DT_END_ELLIPSIS), never clipped mid-letter. U+2026 is in the font atlas.
const char *const ELLIPSIS = "\xE2\x80\xA6";

// Measures at the size the font was baked in. A wrap of 0 means one line; otherwise lines break at
// that width, and the height grows with them.
ImVec2 text_size(ImFont *font, const std::string &text, float wrap = 0.0f) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, text.c_str());
}

// The longest start of text (whole characters) that, with an ellipsis after it, passes fits; the
// ellipsis alone when none does.
template <class Fits>
std::string cut_with_ellipsis(const std::string &text, Fits fits) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are no place to cut. Just the
    // starts of characters are stored, so the longest result still lacks the last character;
    // callers have already found that the whole text does not fit.
    std::vector<size_t> cuts;  // where characters begin, and the end
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
    }
    size_t lo = 0, hi = cuts.size();  // cuts[lo] fits (or lo is 0); every cut from hi on does not
    // A binary search, which relies on a shorter start fitting whenever a longer one does. For
    // "abcdef" with room for three letters, lo and hi begin at 0 and 6; 3 fits, 4 does not, and
    // the result is "abc" with the ellipsis.
    while (lo + 1 < hi) {
        size_t mid = (lo + hi) / 2;
        if (fits(text.substr(0, cuts[mid]) + ELLIPSIS)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return text.substr(0, cuts.empty() ? 0 : cuts[lo]) + ELLIPSIS;
}

// A one-line text within a width.
std::string fit_line(ImFont *font, const std::string &text, float width) {
    if (text_size(font, text).x <= width) {
        return text;
    }
    return cut_with_ellipsis(text, [&](const std::string &t) { return text_size(font, t).x <= width; });
}

// A label's text, wrapped at its width, within its height.
std::string fit_wrapped(ImFont *font, const std::string &text, ImVec2 size) {
    // The width is held by the wrapping, so the height decides whether the text fits. Cutting
    // characters at the end removes lines until it does.
    if (text_size(font, text, size.x).y <= size.y) {
        return text;
    }
    return cut_with_ellipsis(text, [&](const std::string &t) { return text_size(font, t, size.x).y <= size.y; });
}

void paint_background(const Xform &xf, ImVec2 client) {
    ImDrawList *dl = ImGui::GetBackgroundDrawList();
    // The whole window is filled first, so the strips beside the scaled page are covered too, even
    // when the scale is not positive and the rest is skipped.
    dl->AddRectFilled(ImVec2(0, 0), client, rgb(16, 15, 18));
    // Written as a negated comparison so that a scale that is not a number also stops here.
    if (!(xf.t.scale > 0)) {
        return;
    }
    auto rect = [&](float x, float y, float w, float h, uint32_t fill, bool outline) {
        dl->AddRectFilled(xf.paint(x, y), xf.paint(x + w, y + h), argb(fill));
        if (outline) {
            dl->AddRect(xf.paint(x, y), xf.paint(x + w, y + h), argb(0xff463338));
        }
    };
    dl->AddRectFilledMultiColor(xf.paint(16, 18), xf.paint(984, 110), argb(0xff451823), argb(0xff181519),
                                argb(0xff181519), argb(0xff451823));
    dl->AddRect(xf.paint(16, 18), xf.paint(984, 110), argb(0xff463338));
    rect(16, 18, 4, 92, 0xffb02c3f, false);
    rect(692, 18, 292, 92, 0xff1c191d, false);
    rect(16, 128, 302, 641, 0xff1c191d, true);
    rect(332, 128, 652, 641, 0xff1c191d, true);
    rect(32, 156, 24, 2, 0xffedbf71, false);
    rect(348, 156, 24, 2, 0xffedbf71, false);
    dl->AddLine(xf.paint(16, 785), xf.paint(984, 785), argb(0xff463338));
    float s = xf.t.scale;
    // Edges are truncated one by one, and sizes come from their difference. At scale 0.75 the
    // title runs from 24 to 55 and is 31 high, where scaling its height of 42 directly would give
    // 31.5.
    auto tr = [&](float v) { return std::trunc(v * s); };
    ImVec2 title(xf.t.offset_x + tr(36), xf.t.offset_y + tr(32));
    float title_h = tr(74) - tr(32);
    ImFont *tf = ui.fonts[FONT_TITLE];
    float clip_r = xf.t.offset_x + tr(676);
    dl->AddText(tf, tf->FontSize, ImVec2(title.x, title.y + (title_h - tf->FontSize) / 2), rgb(247, 241, 236),
                fit_line(tf, "Quorlin: Videzo Vandrels", clip_r - title.x).c_str(), nullptr, 0.0f, nullptr);
    ImFont *vf = ui.fonts[FONT_VERSION];
    float vtop = xf.t.offset_y + tr(74);
    float vh = xf.t.offset_y + tr(99) - vtop;
    ImVec4 clip(title.x, vtop, clip_r, vtop + vh);
    dl->AddText(vf, vf->FontSize, ImVec2(xf.t.offset_x + tr(38), vtop + (vh - vf->FontSize) / 2), rgb(237, 191, 113),
                fit_line(vf, "v1.5.2.7", clip_r - xf.t.offset_x - tr(38)).c_str(), nullptr, 0.0f, &clip);
}

// Draws a control's text in its box, centred on one line (buttons) or wrapped from the top left
// (labels), and keeps it for the tests under the control's key.
void draw_text_in(ImDrawList *dl, ImFont *font, ImVec2 pos, ImVec2 size, ImU32 colour, const std::string &text,
                  bool centre, int key) {
    // The text was already shortened to fit. The clip rectangle still holds back glyph edges or a
    // single ellipsis wider than the box.
    ImVec4 clip(pos.x, pos.y, pos.x + size.x, pos.y + size.y);
    ImVec2 at = pos;
    std::string shown = centre ? fit_line(font, text, size.x) : fit_wrapped(font, text, size);
    ImVec2 ts = text_size(font, shown, centre ? 0.0f : size.x);
    if (centre) {
        at = ImVec2(pos.x + (size.x - ts.x) / 2, pos.y + (size.y - ts.y) / 2);
    }
    // Stores the used and the available extent in the direction that limits the text: width for
    // centred text, height for wrapped text. Call it at most once per key in a frame, as a later
    // call replaces the entry.
    ui.texts[key] = UiText{shown, centre ? ts.x : ts.y, centre ? size.x : size.y};
    dl->AddText(font, font->FontSize, at, colour, shown.c_str(), nullptr, centre ? 0.0f : size.x, &clip);
}

// ImGui's invisible button supplies clicks, hover and focus, and the visible button is painted by
// hand over the same rectangle. The states must be read before PopID and before another item is
// added, because they describe the last item.
void draw_button(int id, const char *caption, ImVec2 pos, ImVec2 size) {
    ImGui::SetCursorScreenPos(pos);
    ImGui::PushID(id);
    bool disabled = page.disabled[id];
    ImGui::BeginDisabled(disabled);
    bool pressed = ImGui::InvisibleButton("##button", size);
    ImGui::EndDisabled();
    bool hot = ImGui::IsItemHovered();
    bool held = ImGui::IsItemActive() && ImGui::IsMouseDown(0);
    bool focus = ImGui::IsItemFocused();
    ImGui::PopID();
    // Kept for route_event, which treats Enter as a press of this button when the next events
    // arrive.
    if (focus) {
        ui.focused_button = id;
    }
    bool primary = id == 111 || id == 127;
    ImU32 bg = primary ? (held ? rgb(129, 27, 43) : hot ? rgb(201, 55, 77) : rgb(172, 39, 61))
                       : (held ? rgb(60, 40, 46) : hot ? rgb(70, 47, 54) : rgb(40, 34, 38));
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 end(pos.x + size.x, pos.y + size.y);
    dl->AddRectFilled(pos, end, bg);
    dl->AddRect(pos, end, hot || focus ? rgb(237, 191, 113) : rgb(74, 56, 61));
    // A held button moves its caption one pixel right and down, which makes it look pressed.
    ImVec2 tp(pos.x + 4 + (held ? 1 : 0), pos.y + (held ? 1 : 0));
    draw_text_in(dl, ui.fonts[FONT_PAGE], tp, ImVec2(size.x - 8, size.y),
                 disabled ? rgb(161, 151, 154) : rgb(247, 241, 236), caption, true, id);
    // The handler runs after the painting, so what it changes in this button's look appears with
    // the next frame.
    if (pressed && !disabled) {
        page_control_changed(id);
    }
}

void draw_combo(int id, ImVec2 pos, ImVec2 size, float item_h) {
    std::vector<std::string> &items = page.items[id];
    int sel = page.value[id];
    // A choice outside the list, such as -1 for none, shows an empty field.
    const char *preview = sel >= 0 && sel < static_cast<int>(items.size()) ? items[static_cast<size_t>(sel)].c_str() : "";
    ImGui::SetCursorScreenPos(pos);
    ImGui::SetNextItemWidth(size.x);
    ImGui::PushID(id);
    // Chosen so that text plus padding fills the row: a font of 15 in a row of 24 gives 4.5 above
    // and below. The arrow is then 24 wide, and a field of 200 has 200 - 5 - 24 = 171 left for its
    // text.
    float pad_y = std::max(0.0f, (item_h - ImGui::GetFontSize()) / 2);
    // The closed field shows the choice between its left padding and the arrow, a square of the
    // field's height.
    float room = size.x - 5 - (ImGui::GetFontSize() + 2 * pad_y);
    std::string shown = fit_line(ImGui::GetFont(), preview, room);
    ui.texts[id] = UiText{shown, text_size(ImGui::GetFont(), shown).x, room};
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(5, pad_y));
    bool open = ImGui::BeginCombo("##combo", shown.c_str(), ImGuiComboFlags_HeightLarge);
    ImGui::PopStyleVar();
    if (open) {
        for (size_t i = 0; i < items.size(); ++i) {
            bool chosen = static_cast<int>(i) == sel;
            bool unavailable = page_item_unavailable(id, static_cast<int>(i));
            if (ImGui::Selectable(items[i].c_str(), chosen, unavailable ? ImGuiSelectableFlags_Disabled : 0,
                                  ImVec2(0, item_h))) {
                // Picking the current choice again changes nothing and does not notify the page.
                if (static_cast<int>(i) != page.value[id]) {
                    page.value[id] = static_cast<int>(i);
                    if (id == 112) {
                        // The page is rebuilt in the new language after this frame, with the values
                        // the controls hold now.
                        settings_read_controls();
                        // Posted instead of rebuilding here, because this loop still walks items,
                        // a reference into the page that settings_window_build sets up again.
                        launcher_post(LAUNCHER_WM_APP + 1, 0, nullptr);
                    } else {
                        page_control_changed(id);
                    }
                }
            }
            ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            // While the list is open, its entries are remembered under id * 1000 + index, so entry
            // 2 of combo 104 is 104002. This holds as long as a list has fewer than 1000 entries.
            ui.rects[id * 1000 + static_cast<int>(i)] = UiRect{a.x, a.y, b.x - a.x, b.y - a.y};
            if (chosen) {
                ImGui::SetItemDefaultFocus();
            }
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
}

// Draws the pad picture with its bindings and starts captures. The input part comes first, so
// hover and selection colours below already reflect this frame's mouse.
void draw_panel(ImVec2 pos, ImVec2 size) {
    ui.panel = UiRect{pos.x, pos.y, size.x, size.y};
    ImGui::SetCursorScreenPos(pos);
    // Reacts when the mouse button goes down, not when it comes up. route_event saw that same
    // click before the capture existed, so it is not taken as the new binding.
    bool pressed = ImGui::InvisibleButton("##panel", size, ImGuiButtonFlags_PressedOnClick);
    ImVec2 mouse = ImGui::GetIO().MousePos;
    int hit = ImGui::IsItemHovered() ? pad_hit_test(mouse.x - pos.x, mouse.y - pos.y, size.x, size.y) : -1;
    hovered_action = hit;
    if (hit >= 0) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (pressed && hit >= 0) {
        binding_capture_start(hit, now_ms());
        // Without this ImGui would keep the panel as its active item after the capture has taken
        // over the input.
        ImGui::ClearActiveID();
    }

    ImDrawList *dl = ImGui::GetWindowDrawList();
    // One scale for both directions keeps circles round. draw_frame works out the font scale with
    // the same formula, so a change here must be made there too, or the texts no longer fit their
    // spots.
    float s = std::min(size.y / PANEL_H, size.x / PANEL_W);
    auto P = [&](float x, float y) { return ImVec2(pos.x + x * s, pos.y + y * s); };
    dl->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), true);
    dl->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), argb(0xff0f0e11));
    dl->AddRect(P(0.5f, 0.5f), P(627.5f, 363.5f), argb(0xff413137));
    if (ui.picture) {
        // Just the part of the picture from pixel (200, 157) to (1320, 859) is shown. Those 1120
        // by 702 pixels are drawn at 0.385 of their size, which gives the 431.2 by 270.27 below.
        float u0 = 200.0f / ui.picture_w, v0 = 157.0f / ui.picture_h;
        float u1 = 1320.0f / ui.picture_w, v1 = 859.0f / ui.picture_h;
        dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(ui.picture)), P(98.4f, 4),
                     P(98.4f + 431.2f, 4 + 270.27f), ImVec2(u0, v0), ImVec2(u1, v1));
    }
    int family;
    const Binding *bindings = panel_bindings(&family);
    bool pad_profile = edit_mapping != 4;
    for (const PadHotspot &spot : pad_hotspots) {
        PanelRect r = pad_hotspot_rect(spot);
        BindingConflict c = binding_conflict(spot.action, pad_profile, bindings);
        bool target = binding_capture.target == spot.action;
        bool selected = selected_action == spot.action;
        bool hovered = hovered_action == spot.action;
        // The first state that applies sets the fill: being captured, selected, hovered, then in
        // conflict. So a selected spot in conflict keeps the selection colour and shows the
        // conflict by its badge.
        uint32_t fill = target ? 0xff5f4b14 : selected ? 0xff463410 : hovered ? 0xfa6a2a38 : c.conflict ? 0xff50191e
                                                                                                        : 0xe6231e24;
        // Unlike the fill, the outline stays red when a conflicting spot is hovered.
        uint32_t line = target || selected ? 0xffeec161
                        : hovered          ? (c.conflict ? 0xfff04141 : 0xffde7d8d)
                                           : (c.conflict ? 0xfff04141 : 0xff644b52);
        float width = (target || selected || c.conflict ? 2.0f : 1.0f) * s;
        ImVec2 a = P(r.x, r.y), b = P(r.x + r.w, r.y + r.h);
        if (spot.circle) {
            ImVec2 centre((a.x + b.x) / 2, (a.y + b.y) / 2);
            dl->AddCircleFilled(centre, (b.x - a.x) / 2, argb(fill), 24);
            dl->AddCircle(centre, (b.x - a.x) / 2, argb(line), 24, width);
        } else {
            dl->AddRectFilled(a, b, argb(fill));
            dl->AddRect(a, b, argb(line), 0, 0, width);
        }
        bool small = spot.action == 0 || spot.action == 3 ||
                     (family == BUTTON_PROMPT_KEYBOARD_MOUSE && (spot.action == 13 || spot.action == 14));
        std::string label = family_button_label(spot.action, spot.label, family);
        ImVec2 box(b.x - a.x, b.y - a.y);
        ImFont *f = ui.fonts[small ? FONT_LABEL_SMALL : FONT_LABEL];
        ImVec2 ts = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, label.c_str());
        dl->AddText(f, f->FontSize, ImVec2(a.x + (box.x - ts.x) / 2, a.y + (box.y - ts.y) / 2),
                    argb(family_label_colour(spot.action, family)), label.c_str());
        // The badge is centred 3 units left of the spot's right edge and 1 below its top, so it
        // overlaps the corner.
        if (c.conflict) {
            ImVec2 bc = P(r.x + r.w - 8 + 5, r.y - 4 + 5);
            dl->AddCircleFilled(bc, 5 * s, argb(0xffe63232), 16);
            ImFont *bf = ui.fonts[FONT_BADGE];
            ImVec2 bs = bf->CalcTextSizeA(bf->FontSize, FLT_MAX, 0, "!");
            dl->AddText(bf, bf->FontSize, ImVec2(bc.x - bs.x / 2, bc.y - bs.y / 2), argb(0xffffffff), "!");
        }
    }
    // Info box.
    dl->AddRectFilled(P(12, 282), P(616, 358), argb(0xff1c191d));
    dl->AddRect(P(12, 282), P(616, 358), argb(0xff44353b));
    // An action above 24 is described by entry 14. The result serves both as an action number and
    // as an index into pad_hotspots, so that table has to stay in action order.
    int shown = selected_action > 24 ? 14 : selected_action;
    BindingConflict c = binding_conflict(shown, pad_profile, bindings);
    const PadHotspot &spot = pad_hotspots[shown];
    std::string title = family_button_label(shown, spot.label, family) + " — " + (ui_english ? spot.english : spot.spanish);
    ImFont *it = ui.fonts[FONT_INFO_TITLE];
    ImFont *tx = ui.fonts[FONT_INFO_TEXT];
    ImFont *bl = ui.fonts[FONT_BINDING];
    dl->AddText(it, it->FontSize, P(24, 290), argb(0xffeec161), title.c_str());
    std::string current = std::string(launcher_text("Current binding: [ ", "Asignación actual: [ ")) +
                          panel_binding_text(shown) + " ]";
    dl->AddText(bl, bl->FontSize, P(24, 315), argb(0xfff0f5ff), current.c_str());
    dl->AddText(tx, tx->FontSize, P(24, 336), argb(0xffb6aaad), panel_pad_name_text().c_str());
    // The right half of the info box shows one thing at a time: the capture prompt, else the
    // conflict, else the motion status.
    if (binding_capture.target == shown) {
        dl->AddRectFilled(P(336, 288), P(608, 352), argb(0xff41320f));
        dl->AddRect(P(336, 288), P(608, 352), argb(0xffeec161), 0, 0, 1.5f * s);
        dl->AddText(it, it->FontSize, P(344, 294), argb(0xffffdc78), launcher_text("Press an input", "Pulsa una entrada"));
        dl->AddText(tx, tx->FontSize, P(344, 314), argb(0xfff0f5ff),
                    launcher_text("Press a key, button, or axis.\nEsc cancels · Del clears.",
                                  "Pulsa una tecla, botón o eje.\nEsc cancela · Supr desasigna."));
    } else if (c.conflict) {
        dl->AddRectFilled(P(336, 288), P(608, 352), argb(0xff411419));
        dl->AddRect(P(336, 288), P(608, 352), argb(0xfff03c3c), 0, 0, 1.5f * s);
        dl->AddText(it, it->FontSize, P(344, 294), argb(0xffff5a5a),
                    launcher_text("Binding conflict", "Conflicto de asignación"));
        std::string with = std::string(launcher_text("Clashes with: ", "Coincide con: ")) +
                           action_display_name(c.other, ui_english);
        dl->AddText(tx, tx->FontSize, P(344, 316), argb(0xfff0f5ff), with.c_str());
    } else {
        dl->AddText(it, it->FontSize, P(344, 294), argb(0xffeec161), "Sixaxis");
        // The status text wraps at 260 units, the distance from 344 to 604, and the clip stops a
        // long one at the box's lower edge.
        ImVec4 clip(P(344, 316).x, P(344, 316).y, P(604, 350).x, P(604, 350).y);
        dl->AddText(tx, tx->FontSize, P(344, 316), argb(0xffb6aaad), motion_status_text.c_str(), nullptr, 260 * s,
                    &clip);
    }
    // Must match the push above, or what the page draws after the panel would be clipped to it.
    dl->PopClipRect();
}

// Tests find the modal's entries by these keys.
constexpr int KEY_PICKER_ENTRY = 900000;
// These lie above the keys of the combo entries. Picker entries count up from 900000, so the
// buttons begin 1000 higher to leave room for them.
constexpr int KEY_MODAL_OK = 901000;
constexpr int KEY_MODAL_YES = 901001;
constexpr int KEY_MODAL_NO = 901002;
constexpr int KEY_MODAL_CANCEL = 901003;

// Reads the rectangle of the last item, so call it directly after the widget it is for.
void remember_item(int key) {
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ui.rects[key] = UiRect{a.x, a.y, b.x - a.x, b.y - a.y};
}

// The folder is read again with every frame the picker is drawn, so new files show up without a
// refresh. A folder that cannot be opened gives an empty list, and ".." still leads out of it.
void draw_picker() {
    ImGui::TextUnformatted(ui.picker_folder.c_str());
    std::vector<std::string> folders, files;
    if (DIR *dir = opendir(ui.picker_folder.c_str())) {
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            // With an error code the test does not throw: a broken link or an unreadable entry
            // counts as no folder.
            std::error_code ec;
            fs::path full = fs::path(ui.picker_folder) / name;
            if (fs::is_directory(full, ec)) {
                folders.push_back(name);
            } else if (name == "EBOOT.elf") {
                files.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(folders.begin(), folders.end());
    ImGui::BeginChild("##list", ImVec2(520, 300), true);
    std::string next;
    std::string chosen;
    int entry = KEY_PICKER_ENTRY;
    if (ImGui::Selectable("..")) {
        next = fs::path(ui.picker_folder).parent_path().string();
    }
    remember_item(entry++);
    for (const std::string &f : folders) {
        if (ImGui::Selectable((f + "/").c_str())) {
            next = (fs::path(ui.picker_folder) / f).string();
        }
        remember_item(entry++);
    }
    for (const std::string &f : files) {
        if (ImGui::Selectable(f.c_str())) {
            chosen = (fs::path(ui.picker_folder) / f).string();
        }
        remember_item(entry++);
    }
    ImGui::EndChild();
    bool cancel = ImGui::Button(launcher_text("Cancel", "Cancelar"));
    remember_item(KEY_MODAL_CANCEL);
    // The folder changes after the list is done, because the loops above still build their paths
    // from the old one. The parent of "/" is "/" itself, so ".." at the root stays there.
    if (!next.empty()) {
        ui.picker_folder = next.empty() ? "/" : next;
    }
    // The dialog is removed before the game code is told, so a message box that code asks for
    // becomes the next in the queue. Both outcomes must be reported, since ui_pick_executable has
    // already returned 2.
    if (!chosen.empty() || cancel) {
        ImGui::CloseCurrentPopup();
        ui.modals.pop_front();
        if (!chosen.empty()) {
            game_play_with_executable(chosen);
        } else {
            game_play_pick_cancelled();
        }
    }
}

void draw_modal() {
    if (ui.modals.empty()) {
        return;
    }
    // The reference stays valid when dialogs are added at the back, but not once this one is
    // popped. Nothing below a pop may read m, which is why the answer is kept in local flags.
    Modal &m = ui.modals.front();
    const char *caption = m.kind == Modal::UPDATE   ? launcher_text("Update available", "Actualización disponible")
                          : m.kind == Modal::PICKER ? launcher_text("Game executable (EBOOT.elf)",
                                                                    "Ejecutable del juego (EBOOT.elf)")
                                                    : "Quorlin: Videzo Vandrels";
    // ImGui takes the identity from the part starting at "###", so the popup stays the same one
    // when its caption changes with the kind or the language.
    std::string name = std::string(caption) + "###modal";
    // Called on every pass while a dialog waits, so the popup opens without a separate step when
    // one is queued.
    ImGui::OpenPopup(name.c_str());
    ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
    ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(name.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) {
        return;
    }
    // The picker may have popped its own dialog, so this path ends the popup and returns without
    // looking at m again.
    if (m.kind == Modal::PICKER) {
        draw_picker();
        ImGui::EndPopup();
        return;
    }
    // Lines wrap at 32 times the font size, which is 480 pixels for a font of 15.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
    ImGui::TextUnformatted(m.text.c_str());
    ImGui::PopTextWrapPos();
    bool close = false;
    bool open_page = false;
    if (m.kind == Modal::MESSAGE) {
        close = ImGui::Button("OK");
        remember_item(KEY_MODAL_OK);
    } else {
        open_page = ImGui::Button(launcher_text("Yes", "Sí"));
        remember_item(KEY_MODAL_YES);
        ImGui::SameLine();
        close = ImGui::Button("No");
        remember_item(KEY_MODAL_NO);
        // Yes also closes the dialog. The page is opened further down, after the pop.
        close = close || open_page;
    }
    if (close) {
        ImGui::CloseCurrentPopup();
        ui.modals.pop_front();
        if (open_page) {
            release_page_open();
        }
    }
    ImGui::EndPopup();
}

// Gives ImGui's own widgets the look of the hand-painted ones: square corners, and the same
// normal, hovered and held colours as the ordinary buttons in draw_button. A colour changed in one
// place has to be changed in the other.
void apply_theme() {
    ImGuiStyle &st = ImGui::GetStyle();
    st.WindowRounding = 0;
    st.FrameRounding = 0;
    st.PopupRounding = 0;
    st.WindowPadding = ImVec2(8, 8);
    ImVec4 *c = st.Colors;
    auto col = [](int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); };
    c[ImGuiCol_Text] = col(247, 241, 236);
    c[ImGuiCol_TextDisabled] = col(161, 151, 154);
    c[ImGuiCol_WindowBg] = col(28, 25, 29);
    c[ImGuiCol_PopupBg] = col(40, 34, 38);
    c[ImGuiCol_Border] = col(74, 56, 61);
    c[ImGuiCol_FrameBg] = col(40, 34, 38);
    c[ImGuiCol_FrameBgHovered] = col(70, 47, 54);
    c[ImGuiCol_FrameBgActive] = col(60, 40, 46);
    c[ImGuiCol_Header] = col(101, 39, 52);
    c[ImGuiCol_HeaderHovered] = col(101, 39, 52);
    c[ImGuiCol_HeaderActive] = col(129, 27, 43);
    c[ImGuiCol_Button] = col(40, 34, 38);
    c[ImGuiCol_ButtonHovered] = col(70, 47, 54);
    c[ImGuiCol_ButtonActive] = col(60, 40, 46);
    c[ImGuiCol_SliderGrab] = col(237, 191, 113);
    c[ImGuiCol_SliderGrabActive] = col(237, 191, 113);
    c[ImGuiCol_CheckMark] = col(237, 191, 113);
    c[ImGuiCol_NavHighlight] = col(237, 191, 113);
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.5f);
}

// One frame, in a fixed order: layout and fonts, the start of the ImGui frame, the background, the
// controls, the dialog, then render and swap. page_control_list drives the controls, and page
// holds their values.
void draw_frame() {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(ui.window, &w, &h);
    Xform xf{layout_transform(w, h)};
    ImVec2 panel_size = xf.size(628, 364);
    float panel_scale = std::min(panel_size.y / PANEL_H, panel_size.x / PANEL_W);
    // Has to come before NewFrame, since the fonts may be replaced here. A scale of 0 is swapped
    // for 1 so that fonts still exist for a window too small for a layout.
    rebuild_fonts_if_needed(xf.t.scale > 0 ? xf.t.scale : 1.0f, panel_scale > 0 ? panel_scale : 1.0f);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    ImGui::PushFont(ui.fonts[FONT_PAGE]);
    ImVec2 client(static_cast<float>(w), static_cast<float>(h));
    paint_background(xf, client);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(client);
    // The padding must be zero when Begin runs. It is popped right after, so combo lists and
    // dialogs keep the padding of the theme.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##page", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    // What is not drawn in this frame, such as a hidden control or a closed list, disappears from
    // the maps and can no longer be hit or found.
    ui.rects.clear();
    ui.interactive.clear();
    ui.texts.clear();
    ui.focused_button = -1;
    float item_h = std::round(24 * xf.t.scale);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    if (xf.t.scale > 0) {
        int index = 0;
        for (const PageControl &c : page_control_list()) {
            ++index;
            if (c.id && page.hidden[c.id]) {
                continue;
            }
            ImVec2 pos = xf.pos(static_cast<float>(c.x), static_cast<float>(c.y));
            ImVec2 size = xf.size(static_cast<float>(c.w), static_cast<float>(c.h));
            // Controls without an id get their negated place in the list: the third is -3. The
            // count goes on past hidden controls, so these keys do not shift when one is hidden.
            int key = c.id ? c.id : -index;
            // A closed combo is one row high, whatever height the list of controls gives it.
            if (c.kind == PAGE_COMBO) {
                size.y = item_h;
            }
            ui.rects[key] = UiRect{pos.x, pos.y, size.x, size.y};
            if (c.kind != PAGE_LABEL && c.kind != PAGE_PANEL) {
                ui.interactive[key] = ui.rects[key];
            }
            const char *caption = launcher_text(c.english, c.spanish);
            ImGui::PushID(key);
            switch (c.kind) {
            case PAGE_LABEL: {
                // The status label is known by its position, so a label moved to this y would show
                // the status text in place of its caption.
                bool status = c.y == PAGE_STATUS_Y;
                std::string text = status ? status_label : c.id == 120 || c.id == 126 ? page.text[c.id] : caption;
                bool semibold = c.id == 126;
                draw_text_in(dl, ui.fonts[semibold ? FONT_PAGE_BOLD : FONT_PAGE], pos, size,
                             c.id == 126 ? rgb(237, 191, 113) : rgb(247, 241, 236), text, false, key);
                break;
            }
            case PAGE_COMBO: draw_combo(c.id, pos, size, item_h); break;
            case PAGE_SLIDER: {
                ImGui::SetCursorScreenPos(pos);
                ImGui::SetNextItemWidth(size.x);
                int v = page.value[c.id];
                // The empty format hides the number ImGui would draw on the slider. The page is
                // updated and told just when the value moved.
                if (ImGui::SliderInt("##slider", &v, page.slider_min[c.id], page.slider_max[c.id], "")) {
                    page.value[c.id] = v;
                    page_control_changed(c.id);
                }
                break;
            }
            case PAGE_CHECK: {
                ImGui::SetCursorScreenPos(pos);
                if (c.id == 123) {
                    ImGui::PushFont(ui.fonts[FONT_PAGE_BOLD]);
                }
                bool v = page.value[c.id] > 0;
                // The caption follows the box and the inner spacing.
                float room = size.x - ImGui::GetFrameHeight() - ImGui::GetStyle().ItemInnerSpacing.x;
                std::string shown = fit_line(ImGui::GetFont(), caption, room);
                ui.texts[key] = UiText{shown, text_size(ImGui::GetFont(), shown).x, room};
                ImGui::BeginDisabled(page.disabled[c.id]);
                // The fixed part after "###" keeps the box the same item when its caption is
                // translated or cut to another length.
                if (ImGui::Checkbox((shown + "###check").c_str(), &v)) {
                    page.value[c.id] = v ? 1 : 0;
                    page_control_changed(c.id);
                }
                ImGui::EndDisabled();
                if (c.id == 123) {
                    ImGui::PopFont();
                }
                break;
            }
            case PAGE_BUTTON:
                draw_button(c.id, c.id == 125 ? page.text[125].c_str() : caption, pos, size);
                break;
            case PAGE_PANEL: draw_panel(pos, size); break;
            default: break;
            }
            ImGui::PopID();
        }
    }
    // Drawn last and inside the page window, so the popup is opened and begun at the same level of
    // the ImGui stack.
    draw_modal();
    ImGui::End();
    ImGui::PopFont();
    ImGui::Render();
    glViewport(0, 0, w, h);
    glClearColor(16 / 255.0f, 15 / 255.0f, 18 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(ui.window);
}

// Picks the starting size: the page at the screen's DPI, made smaller if the work area lacks room.
// The window must exist, and nothing is changed if the work area is unknown.
void dpi_fit() {
    int display = SDL_GetWindowDisplayIndex(ui.window);
    SDL_Rect area;
    if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, &area) != 0) {
        return;
    }
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(ui.window, &top, &left, &bottom, &right) != 0) {
        top = left = bottom = right = 0;
    }
    float ddpi = 0, hdpi = 0, vdpi = 0;
    // Falls back to 96, the DPI at which the page has its base size, when the display reports
    // none.
    double dpi = SDL_GetDisplayDPI(display < 0 ? 0 : display, &ddpi, &hdpi, &vdpi) == 0 && hdpi > 0 ? hdpi : 96.0;
    int frame_w = left + right, frame_h = top + bottom;
    // The smallest page still readable, scaled like the window, but never beyond the work area.
    SDL_SetWindowMinimumSize(ui.window, std::min(static_cast<int>(std::lround(750 * dpi / 96.0)), area.w),
                             std::min(static_cast<int>(std::lround(645 * dpi / 96.0)), area.h));
    // The lower limits keep the scale positive even on a tiny or wrongly reported work area.
    double avail_w = std::max(area.w - frame_w, 320);
    double avail_h = std::max(area.h - frame_h, 240);
    // The tightest limit wins. At 96 DPI, an area of 1366 by 728 with a title bar of 30 leaves 698
    // in height: the limits are 1, 1.366 and 0.812, so the window becomes 812 by 698.
    double scale = std::min({dpi / 96.0, avail_w / 1000.0, avail_h / 860.0});
    int w = static_cast<int>(std::lround(1000 * scale));
    int h = static_cast<int>(std::lround(860 * scale));
    SDL_SetWindowSize(ui.window, w, h);
    // The frame is centred, borders included. SDL positions the inside of the window, so the left
    // and top borders are added back.
    SDL_SetWindowPosition(ui.window, area.x + (area.w - (w + frame_w)) / 2 + left,
                          area.y + (area.h - (h + frame_h)) / 2 + top);
}

// What a frame shows, to draw only when it changed or input arrived (an idle window draws nothing).
std::string page_look() {
    // Covers what can change without input, such as the status, the number of entries in list 104
    // or a new dialog. Text shown on the page that other code changes by itself has to be added
    // here, or it stays stale until the next event. The separator keeps neighbouring parts from
    // running together.
    return status_label + "\x1f" + motion_status_text + "\x1f" + std::to_string(page.items[104].size()) + "\x1f" +
           std::to_string(binding_capture.target) + "\x1f" + std::to_string(ui.modals.size()) + page.text[125] +
           page.text[120] + page.text[126];
}

}  // namespace

// Brings up pads, SDL, the window, GL and ImGui in that order, then builds the page. A failure on
// the way undoes the earlier steps and returns false. Pads that fail to start are no reason to
// stop: the error goes to the status line.
bool launcher_window_open(const LauncherStart &start, bool start_update_check) {
    ui = UiState{};
    std::string pad_error;
    bool pads_ok = gamepads_init(&launcher_pads, &pad_error);
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        std::fprintf(stderr, "QuorlinLauncher: the window could not be opened: %s\n", SDL_GetError());
        gamepads_shutdown(&launcher_pads, true);
        return false;
    }
    // With no display server it can reach, SDL 2 comes up on its off-screen driver: a window
    // nobody sees, waiting for clicks that never come. Only a driver asked for by name may be one.
    const char *driver = SDL_GetCurrentVideoDriver();
    const char *asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if ((asked == nullptr || asked[0] == '\0') && driver != nullptr &&
        (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
        std::fprintf(stderr, "QuorlinLauncher: no display to show the window on\n");
        gamepads_shutdown(&launcher_pads, true);
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        return false;
    }
    // SDL reads these attributes when the window and the context are created, so they must be set
    // first.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    ui.window = SDL_CreateWindow("Quorlin: Videzo Vandrels — Launcher", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 1000, 860, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (ui.window) {
        ui.gl = SDL_GL_CreateContext(ui.window);
    }
    // A window without a context is destroyed as well. ui.window is set to null, which makes
    // launcher_window_frame return false.
    if (!ui.window || !ui.gl) {
        if (ui.window) {
            SDL_DestroyWindow(ui.window);
        }
        ui.window = nullptr;
        gamepads_shutdown(&launcher_pads, true);
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        return false;
    }
    SDL_GL_MakeCurrent(ui.window, ui.gl);
    // A swap does not wait for the display. The pace comes from the wait in launcher_window_frame
    // instead.
    SDL_GL_SetSwapInterval(0);
    // The event type must be registered before the hook is set, because another thread may call
    // wake_loop as soon as it is.
    ui.wake_event = SDL_RegisterEvents(1);
    launcher_post_wake = wake_loop;

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    // Keeps ImGui from writing its own settings and log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Keyboard navigation only: with pad navigation ImGui would open pad 0 itself, also during a
    // capture.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    apply_theme();
    // The sizes for scale 1 are a first set. imgui_up is still false, so the backend's font
    // texture is not touched before the backend exists.
    rebuild_fonts_if_needed(1.0f, 1.0f);
    ImGui_ImplSDL2_InitForOpenGL(ui.window, ui.gl);
    ImGui_ImplOpenGL3_Init("#version 130");
    ui.imgui_up = true;
    load_picture();

    // From here on the game start can reach the window. The hooks are in place before the page is
    // built and cleared again in launcher_window_close.
    launcher_ui_ops.read_controls = settings_read_controls;
    launcher_ui_ops.message_box = ui_message_box;
    launcher_ui_ops.close_window = ui_close_window;
    launcher_ui_ops.pick_executable = ui_pick_executable;

    settings_window_build();
    // The window is still hidden, so the user does not see it change size.
    dpi_fit();
    SDL_ShowWindow(ui.window);
    // No check is made when the data folder was preset or no update address is built in. The
    // thread gets its own copy of the endpoint, and its answer comes back as message 4.
    if (start_update_check && !start.data_preset && !update_endpoint.url.empty()) {
        std::thread(update_check_thread, new UpdateEndpoint(update_endpoint)).detach();
    }
    // There is one status line, so a failed settings load hides a pad error.
    if (start.load_failed) {
        status_label = store_message_to_english(start.load_error);
    } else if (!pads_ok) {
        status_label = "SDL2: " + pad_error;
    }
    ui.next_pad_refresh = now_ms() + 500;
    ui.last_timer = now_ms();
    return true;
}

// One turn of the loop: wait, route events, run the timer step, handle messages, and draw if
// needed. It returns false once the window is closed or should close, and the caller then calls
// launcher_window_close.
bool launcher_window_frame() {
    if (!ui.window) {
        return false;
    }
    SDL_Event e;
    bool any = false;
    uint64_t wait_until = ui.last_timer + 16;
    uint64_t now = now_ms();
    // Waits for the rest of the 16 ms: with the last step at 1000 and the time now 1010, that is 6
    // ms. While frames are due it does not wait at all.
    int wait = ui.redraw > 0 ? 0 : static_cast<int>(wait_until > now ? wait_until - now : 0);
    bool got = SDL_WaitEventTimeout(&e, wait) != 0;
    while (got) {
        any = true;
        if (e.type == SDL_QUIT) {
            ui.quit = true;
        } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) {
            ui.quit = true;
        }
        // The capture and the shortcuts see an event first, and ImGui gets just what they leave.
        if (e.type != ui.wake_event && !route_event(e)) {
            ImGui_ImplSDL2_ProcessEvent(&e);
        }
        got = SDL_PollEvent(&e) != 0;
    }
    if (now_ms() - ui.last_timer >= 16) {
        ui.last_timer = now_ms();
        timer_step();
    }
    handle_messages();
    // Compared after the timer step and the messages, so what they changed is drawn in this same
    // turn.
    std::string look = page_look();
    if (any || look != ui.last_look) {
        ui.redraw = 3;
        ui.last_look = look;
    }
    if (ui.redraw > 0) {
        --ui.redraw;
        draw_frame();
    }
    return !ui.quit;
}

// Takes things down in reverse. The wake hook goes first, so later posts are queued without using
// SDL. ImGui's backend and the picture need a live GL context, so they go before it, and the
// window goes last.
void launcher_window_close() {
    launcher_post_wake = nullptr;
    gamepads_shutdown(&launcher_pads, true);
    if (ui.imgui_up) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        ui.imgui_up = false;
    }
    if (ui.picture) {
        glDeleteTextures(1, &ui.picture);
        ui.picture = 0;
    }
    if (ui.gl) {
        SDL_GL_DeleteContext(ui.gl);
        ui.gl = nullptr;
    }
    if (ui.window) {
        SDL_DestroyWindow(ui.window);
        ui.window = nullptr;
    }
    launcher_ui_ops = LauncherUiOps{};
    page.built = false;
    SDL_Quit();
}

// Runs the window from opening to closing. It returns 1 when the window cannot be opened;
// otherwise the process ends here and control does not come back to the caller.
int launcher_window_road(const LauncherStart &start) {
    // curl's global state is set up here, before the update thread could touch it.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!launcher_window_open(start, true)) {
        return 1;
    }
    while (launcher_window_frame()) {
    }
    launcher_window_close();
    // _Exit does not flush the C streams, so buffered output would be lost without these two
    // calls.
    fflush(stdout);
    fflush(stderr);
    // A detached update thread may still run: exit handlers must not tear down what it uses.
    _Exit(platform_sanitizer_exit_code(0));
}

// Finds a text as the last frame drew it. For a key that was not drawn it returns false and leaves
// out untouched.
bool launcher_ui_item_text(int key, UiText *out) {
    auto it = ui.texts.find(key);
    if (it == ui.texts.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

// Takes the keys of controls, open combo entries (id * 1000 + index) and dialog items. The
// rectangle is from the last frame drawn.
bool launcher_ui_item_rect(int key, UiRect *out) {
    auto it = ui.rects.find(key);
    if (it == ui.rects.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

// Unlike the maps, the panel's rectangle is not cleared between frames. The result is false until
// the panel has been drawn once.
bool launcher_ui_panel_rect(UiRect *out) {
    *out = ui.panel;
    return ui.panel.w > 0;
}

SDL_Window *launcher_ui_window() {
    return ui.window;
}

// The picker has no text, so an open picker gives the same empty string as no dialog at all.
std::string launcher_ui_open_modal() {
    return ui.modals.empty() ? std::string() : ui.modals.front().text;
}
