// Shared by the game patch tests: guest memory set-up and the archive pair written to a folder (the
// archives themselves are built by archive_build.h).
#pragma once

#include "tests/game/archive_build.h"

#include <string>

// Guest memory reserved, fast reads on, no size limit.
void game_test_guest_memory();

// Writes both files into folder (created).
void write_paa(const std::string &folder, const PaaImage &image);
