// Host fixture of the archive overlay guest program: it builds the game's archive pair and the mod
// folder inside the program's own game folder, with stock digests that name the one placeholder
// portrait, and (as start-up does when the overlay and the bridge are active) puts the archive
// wrappers in front of the plain cellFs rows while cellFs registers.
#include "game/d00_overlay.h"
#include "game/game_data.h"
#include "game/hue_shift.h"
#include "libs/cellFs/cellfs.h"
#include "runner/startup/startup.h"
#include "tests/game/archive_build.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

void write(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return;
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::perror(path.c_str());
    std::fclose(f);
}

std::vector<uint8_t> counting(size_t n, uint32_t k) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(k * 37 + i);
    return v;
}

void fixture_register() {
    // VEXTOR_GUEST_EBOOT is <game>/PS3_GAME/USRDIR/EBOOT.elf.
    std::filesystem::path usrdir = std::filesystem::path(VEXTOR_GUEST_EBOOT).parent_path();
    std::string game = usrdir.parent_path().parent_path().string();
    static std::string root = game;
    vfs_root = root.c_str();

    std::vector<uint8_t> stock[3];
    GameData g{};
    for (uint32_t k = 0; k < 3; k++) stock[k] = pattern_bytes(PORTRAIT_KIND_SIZE[k], 60 + k);
    g.stock_kind0 = {true, fnv1a64(stock[0].data(), stock[0].size())};
    g.stock_kind1 = {true, fnv1a64(stock[1].data(), stock[1].size())};
    g.stock_kind2 = {true, fnv1a64(stock[2].data(), stock[2].size())};
    game_data_set(g);

    // Rows 10..13 are portraits: the two fixed sources, species 4, and 71's placeholder.
    std::vector<PaaEntry> entries;
    for (uint32_t i = 0; i < 4020; i++) entries.push_back({"e" + std::to_string(i), counting(16, i)});
    entries[10] = {"texture/quorlin/56_WI.bin", build_portrait_par("s", 1)};
    entries[11] = {"texture/quorlin/50_WA.bin", build_portrait_par("s", 2)};
    entries[12] = {"texture/quorlin/04_WA.bin", build_portrait_par("s", 3)};
    entries[13] = {"texture/quorlin/71_EA.bin",
                   build_par({{"quor1_71_EA.gtf", 0xA8, stock[0]}, {"b", 0xA8, stock[1]}, {"c", 0xA8, stock[2]}})};
    PaaImage img = build_paa(entries);
    write(usrdir.string() + "/D00.BIN", img.bin);
    write(usrdir.string() + "/D00.ARC", img.arc);
    write(usrdir.string() + "/loose.bin", img.arc);
    std::string mods = game + "/mods/sollux";
    std::filesystem::create_directories(mods);
    const uint32_t numbers[7] = {811, 812, 813, 814, 815, 816, 4016};
    for (uint32_t k = 0; k < 7; k++) write(mods + "/" + std::to_string(numbers[k]) + ".bin", counting(k == 0 ? 300 : 0x1000, k));

    if (!d00_overlay_build(usrdir.string() + "/D00.BIN", mods, &g_d00_overlay, true))
        std::fprintf(stderr, "[fixture] overlay not built\n");
    if (!d00_portrait_bridge_build(game.c_str())) std::fprintf(stderr, "[fixture] bridge not built\n");
    d00_register_wrappers();
}

// Before main: cellFs calls this first when it registers its rows.
const bool s_installed = [] {
    cellfs_overlay_register = fixture_register;
    return true;
}();

}  // namespace
