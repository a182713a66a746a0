// What each listed save shows: its row's and details panel's texts, from the entry's folder name,
// modification time and details text (the game writes a name line and a play-time line in its
// own language; the play-time label tells which language that is).
#pragma once

#include "host/savedata_ui/savedata_picker.h"

#include <cstdint>
#include <string>

struct SaveLanguageRow {
    const char *play_time_label;
    const char *code;
    const char *name;
};

struct PickerEntryView {
    std::string name;       // UTF-8 throughout
    std::string play_time;
    std::string slot_label;
    std::string date;
    const SaveLanguageRow *language;
};

// The view of entry `index` of the list (its position decides the slot number when the folder
// name has none). Dates are local time.
void savedata_entry_view(const SaveDataListEntry *entry, int32_t index, PickerEntryView *out);
// Hours of any length, then minutes and seconds below 60: "12:34:56", "0:05:00".
bool savedata_is_duration(const std::string &value);
