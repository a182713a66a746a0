// The input runtime: the runner's front of the input subsystem. At start-up it loads the input
// configuration, decides whether the host input thread runs and starts it, and from then on offers
// the thread's pads to cellPad (pad_host.h); while the game runs it answers the game patches and
// the save picker about pads, the keyboard-and-mouse port, the cursor and the host quit dialog, and
// routes the game's button-prompt requests.
//
// Threads: input_init and input_shutdown on the start-up and tear-down threads; the queries and
// hooks from any thread (guest threads in game hooks, the frame-clock thread). Every accessor
// answers as if nothing ran until input_init started the thread and after input_shutdown.
#pragma once

#include "host/input/input_context.h"
#include "host/input/pad_host.h"
#include "settings/settings.h"

#include <cstdint>
#include <string>

// The frame-generation value in force: PS3_FRAME_GEN when it is exactly "off" or "fsr3", else the
// record's value. "fsr3" cannot run on this host: it is answered with "off" and one line
// "[fsr3] frame generation is not available on this system; running without it" (once per
// process).
std::u16string player_frame_gen_effective(const PlayerSettings *settings);

// The button-prompt value in force: PS3_BUTTON_PROMPTS (1 to 31 bytes) when it names a family or
// "auto", else the record's value normalised ("auto" when that names none).
std::u16string player_button_prompts_effective(const PlayerSettings *settings);

// Main thread, at start-up: loads the input configuration (PS3_PLAYER_CONFIG, else player.ini) and
// starts the input thread, or stays passive for a pad replay or the legacy input path. False ends
// start-up: PS3_PLAYER_CONFIG names a file that cannot be loaded ("[input] config failed\n"), or
// the thread or SDL's pad subsystem cannot start.
bool input_init();
// Withdraws the thread's pads from cellPad and stops it; nothing when it is not running.
void input_shutdown();

// Game patches: the game's quit screen is waiting (true) or not; the dialog is offered within
// 150 ms of the last true.
void input_quit_dialog_arm(bool waiting);
// 0 hidden, 1 "Cancelar" highlighted, 2 "Salir" highlighted.
int32_t input_quit_dialog_state();
// Port 0 when a game pad drives it (zeros otherwise) into out; false (out untouched) when the
// thread does not run.
bool input_first_gamepad_state(PadHostState *out);
bool input_pc_controls_enabled();
// 1 when the port (0 to 6) is connected and driven by a game pad.
uint32_t input_port_is_gamepad(uint32_t port);
// The port keyboard and mouse drive, -1 for none (or not running, PC controls off, Mode 2).
int32_t input_mouse_port();
bool input_mouse_port_active();
// The host cursor in the 1280 x 720 game canvas while keyboard and mouse drive a port; its
// validity. False (x, y untouched) otherwise. Either pointer may be null.
bool input_cursor_position(float *x, float *y);

// Prompt hooks of the game patches.
void input_set_prompt_port(int32_t port);
void input_set_duel_prompt_ports(int32_t left, int32_t right);
void input_prompts_follow_default();

// atoi(SIXAXIS_SHAKE_CONTEXT) when set and not empty, else 1.
int32_t input_shake_context_setting();
