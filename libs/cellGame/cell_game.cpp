#include "libs/cellGame/cell_game.h"

#include "libs/cellGame/param_sfo.h"
#include "platform/platform_file.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct CellGameTitle {
    std::string title_id = CELL_GAME_DEFAULT_TITLE_ID;
    std::string category;
    std::string title;
    std::string version;
    std::string system_version;
    std::string app_version;
};

CellGameTitle s_title;

void take_text(const ParamSfo &sfo, const char *key, std::string *field) {
    const ParamSfoEntry *e = param_sfo_find(sfo, key);
    if (e != nullptr && e->fmt != PARAM_SFO_FMT_INT32) *field = e->text;
}

}  // namespace

void cellGame_init_from_paramsfo(const char *path) {
    std::vector<unsigned char> bytes;
    ParamSfo sfo;
    if (path == nullptr || !platform_file_read_all(path, &bytes) ||
        !param_sfo_parse(bytes.data(), bytes.size(), &sfo)) {
        std::fprintf(stderr, "[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n",
                     path != nullptr ? path : "", s_title.title_id.c_str());
        return;
    }
    take_text(sfo, "TITLE_ID", &s_title.title_id);
    take_text(sfo, "CATEGORY", &s_title.category);
    take_text(sfo, "TITLE", &s_title.title);
    take_text(sfo, "VERSION", &s_title.version);
    take_text(sfo, "PS3_SYSTEM_VER", &s_title.system_version);
    take_text(sfo, "APP_VER", &s_title.app_version);
}

const char *cellGame_get_title_id() {
    return s_title.title_id.c_str();
}

const char *cellGame_get_hdd_title_id() {
    if (s_title.category != "HG" || s_title.title_id.empty()) return nullptr;
    return s_title.title_id.c_str();
}

const char *cellGame_get_category() {
    return s_title.category.c_str();
}

const char *cellGame_get_title() {
    return s_title.title.c_str();
}

const char *cellGame_get_version() {
    return s_title.version.c_str();
}

const char *cellGame_get_system_version() {
    return s_title.system_version.c_str();
}

const char *cellGame_get_app_version() {
    return s_title.app_version.c_str();
}
