// Game data the patches compare against: digests of the game's stock textures and the species
// names some texture names carry. The values come from the game's archive and are not shipped with
// this tree; each has its own present flag, so a missing value never matches anything (no value,
// not even 0, stands for "absent").
//
// Threads: set once before the patches run (start-up, or a test); read without a lock afterwards.
#pragma once

#include <cstdint>
#include <string>

struct GameDigest {
    bool present;
    uint64_t value;
};

struct GameSpeciesName {
    bool present;
    std::string name;
};

struct GameData {
    // The stock portrait placeholders: one digest per texture kind 0, 1, 2, and a second for kind 0.
    GameDigest stock_kind0;
    GameDigest stock_kind1;
    GameDigest stock_kind2;
    GameDigest stock_kind0_second;
    // The stock model textures of species 50 and 56 that get a fixed recolour.
    GameDigest fixed_a;     // species 50, "_P_A_WI.gtf"
    GameDigest fixed_b;     // species 56, "_P_A_WA.gtf" and "_P_A_DA.gtf"
    GameDigest fixed_c[4];  // species 56, "_U_A_03_WA.gtf": entries 0, 2, 3, 4
    GameDigest fixed_d[4];  // species 56, "_U_A_03_DA.gtf": entries 0, 2, 3, 4
    // The species' own names inside texture names ("50_<name>_P_A_WI.gtf").
    GameSpeciesName species06;
    GameSpeciesName species50;
    GameSpeciesName species56;
};

// The table in force: empty unless game_data_set filled it.
const GameData &game_data();
void game_data_set(const GameData &data);
// Whether the digest is present and equals d.
inline bool game_digest_is(const GameDigest &g, uint64_t d) { return g.present && g.value == d; }
