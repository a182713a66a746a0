/*
 * Turns a raw save list entry into the strings the picker shows. savedata_entry_view takes the
 * slot number from the folder name, the date from the modification time, and then walks the
 * details text line by line for a name and a play time. The play-time label is looked up in a
 * fixed table, which also tells the save's language. Labels are compared ignoring case, and a play
 * time counts only when savedata_is_duration accepts its value.
 */
#include "host/savedata_ui/savedata_views.h"

#include "host/savedata_ui/savedata_text.h"

#include <cstdio>
#include <ctime>

namespace {

// Views keep pointers to these rows, which stay valid because the table has static storage.
constexpr SaveLanguageRow LANGUAGES[] = {
    {"Play Time", "EN", "English"},        {"Spielzeit", "DE", "Deutsch"},       {"Temps de jeu", "FR", "Français"},
    {"Tiempo de juego", "ES", "Español"},  {"Tempo di gioco", "IT", "Italiano"}, {"Gespeeld", "NL", "Nederlands"},
    {"Speltid", "SV", "Svenska"},
};
// Some of these labels serve several languages, so a name line never decides the language.
constexpr const char *NAME_LABELS[] = {"Name", "Nom", "Nombre", "Nome", "Naam", "Namn"};

std::string trim(const std::string &s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0;
    size_t e = s.size();
    while (b < e && blank(s[b])) b++;
    while (e > b && blank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Uses what follows the first dash if it is all digits: "GAME-3" gives "03" and "GAME-120" stays
// "120". Otherwise, as for "GAME-1-2", the list position counts from one, so index 4 gives "05".
std::string slot_number(const SaveDataListEntry *entry, int32_t index) {
    std::string dir = narrow_to_wide(entry->dir_name, sizeof entry->dir_name);
    size_t dash = dir.find('-');
    std::string number;
    if (dash != std::string::npos && dash + 1 < dir.size()) {
        number = dir.substr(dash + 1);
        for (char c : number)
            if (!digit(c)) {
                number.clear();
                break;
            }
    }
    // Widened before adding one, so the largest int32_t index does not overflow.
    if (number.empty()) number = std::to_string(static_cast<int64_t>(index) + 1);
    if (number.size() < 2) number = "0" + number;
    return number;
}

std::string date_text(int64_t mtime) {
    if (mtime > 0) {
        time_t t = static_cast<time_t>(mtime);
        struct tm tm {};
        if (localtime_r(&t, &tm) != nullptr) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d  %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min);
            return buf;
        }
    }
    return "unknown date";
}

}  // namespace

// For "12:34:56" the first colon is at 2, so the size must be 8 and the second colon at 5. The
// size test comes before the indexing and keeps every later index in range.
bool savedata_is_duration(const std::string &v) {
    size_t c = v.find(':');
    if (c == std::string::npos || c < 1 || v.size() != c + 6 || v[c + 3] != ':') return false;
    for (size_t i = 0; i < c; i++)
        if (!digit(v[i])) return false;
    for (size_t i : {c + 1, c + 2, c + 4, c + 5})
        if (!digit(v[i])) return false;
    return v[c + 1] <= '5' && v[c + 4] <= '5';
}

void savedata_entry_view(const SaveDataListEntry *entry, int32_t index, PickerEntryView *out) {
    PickerEntryView v{};
    v.language = nullptr;
    v.slot_label = "Save Slot " + slot_number(entry, index);
    v.date = date_text(entry->mtime);
    std::string details = narrow_to_wide(entry->detail, sizeof entry->detail);
    size_t start = 0;
    // After the last line start becomes size + 1, which ends the loop. A trailing newline yields
    // one more empty line, skipped for having no colon.
    while (start <= details.size()) {
        size_t end = details.find('\n', start);
        if (end == std::string::npos) end = details.size();
        std::string line = details.substr(start, end - start);
        start = end + 1;
        // Only the first colon splits, so "Play Time: 12:34:56" keeps the colons of its value.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        // The first non-empty name wins; a label with an empty value leaves the search open.
        if (v.name.empty())
            for (const char *label : NAME_LABELS)
                if (savedata_text_equal_fold(key, label)) {
                    v.name = value;
                    break;
                }
        if (v.language == nullptr && !key.empty() && savedata_is_duration(value))
            for (const SaveLanguageRow &row : LANGUAGES)
                if (savedata_text_equal_fold(key, row.play_time_label)) {
                    v.language = &row;
                    v.play_time = value;
                    break;
                }
    }
    *out = v;
}
