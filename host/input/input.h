// Input: the effective settings that start-up exports, and the input runtime's start and stop.
#pragma once

#include "settings/settings.h"

#include <string>

// The frame-generation value in force: PS3_FRAME_GEN when it is exactly "off" or "fsr3", else the
// record's value. "fsr3" cannot run on this host: it is answered with "off" and one line
// "[fsr3] frame generation is not available on this system; running without it" (once per
// process).
std::u16string player_frame_gen_effective(const PlayerSettings *settings);

// The button-prompt value in force: PS3_BUTTON_PROMPTS (1 to 31 bytes) normalised, else the record's
// value normalised; unknown values fall back to "auto".
std::u16string player_button_prompts_effective(const PlayerSettings *settings);

// Main thread, at start-up: loads the player configuration (PS3_PLAYER_CONFIG, else player.ini) and
// starts host input. False ("[input] config failed\n") when the configuration PS3_PLAYER_CONFIG
// names cannot be loaded.
bool input_init();
// Stops host input; safe to call when it never started.
void input_shutdown();
// The index of the PAD_REPLAY sample being played, or -1 when no replay is active.
int cellPad_replay_position();
