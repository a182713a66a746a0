// Writes the save PARAM.SFO files that psf_check.py reads with its own parser:
//   psf_write_fixture <folder>   -> <folder>/full/PARAM.SFO and <folder>/empty/PARAM.SFO
#include "libs/cellGame/param_sfo.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    std::string base = argv[1];
    SaveParamInfo info;
    std::memset(&info, 0, sizeof info);
    // Longer than each field allows where the field has room, to check the cuts.
    std::string title(127, 'T'), sub = "Sub title \xC3\xA7", detail(1023, 'd');
    std::memcpy(info.title, title.data(), title.size());
    std::memcpy(info.sub_title, sub.data(), sub.size());
    std::memcpy(info.detail, detail.data(), detail.size());
    std::memcpy(info.list_param, "LP12345", 7);
    info.attribute = 0x12345678u;
    std::filesystem::create_directories(base + "/full");
    std::filesystem::create_directories(base + "/empty");
    bool ok = paramsfo_write_save(base + "/full", "BLES09143-SAVE-0123456789-LONG-NAME-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123",
                                  info);
    SaveParamInfo none;
    std::memset(&none, 0, sizeof none);
    ok = paramsfo_write_save(base + "/empty", "S", none) && ok;
    return ok ? 0 : 1;
}
