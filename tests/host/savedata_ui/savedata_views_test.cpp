// Each save's row and details texts: slot numbers, dates, the name line, the play-time line and its
// language, and hostile fields.
#include "host/savedata_ui/savedata_text.h"
#include "host/savedata_ui/savedata_views.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Each copy stops one byte short of its field in a zeroed entry, so the last byte stays NUL
// however long the text is.
SaveDataListEntry make(const char *dir, const char *detail, int64_t mtime = 0) {
    SaveDataListEntry e{};
    std::strncpy(e.dir_name, dir, sizeof e.dir_name - 1);
    std::strncpy(e.detail, detail, sizeof e.detail - 1);
    e.mtime = mtime;
    return e;
}

TEST(PickerViews, EntryTexts) {
    // The expected dates are written in UTC, so the zone is pinned before any entry is formatted;
    // elsewhere 1700000000 would not read 22:13.
    setenv("TZ", "UTC", 1);
    tzset();
    // Digits after the dash in dir give the slot number, otherwise it is index + 1: DATA-07 at
    // index 0 is slot 07, DATA-X1 at index 2 is slot 03. Minutes need two digits below 60, so
    // 1:60:00 is refused and 12:3:45 is passed over for the valid line after it. Of two valid play
    // times the first wins.
    struct Case {
        const char *dir;
        int32_t index;
        const char *detail;
        int64_t mtime;
        const char *name, *play_time, *slot, *date, *code;
    } cases[] = {
        {"DATA-07", 0, "", 0, "", "", "Save Slot 07", "unknown date", nullptr},
        {"DATA-X1", 2, "", -5, "", "", "Save Slot 03", "unknown date", nullptr},
        {"DATA-", 0, "", 0, "", "", "Save Slot 01", "unknown date", nullptr},
        {"SAVE-123", 0, "", 0, "", "", "Save Slot 123", "unknown date", nullptr},
        {"NODASH", 11, "", 0, "", "", "Save Slot 12", "unknown date", nullptr},
        {"DATA-01", 0, "Speltid: 1:02:03", 0, "", "1:02:03", "Save Slot 01", "unknown date", "SV"},
        {"DATA-01", 0, "  speltid :1:02:03\r\n", 0, "", "1:02:03", "Save Slot 01", "unknown date", "SV"},
        {"DATA-01", 0, "Play Time: 1:60:00", 0, "", "", "Save Slot 01", "unknown date", nullptr},
        {"DATA-01", 0, "Play Time: 123:59:59\nSpielzeit: 0:00:01", 0, "", "123:59:59", "Save Slot 01",
         "unknown date", "EN"},
        {"DATA-01", 0, "Tiempo de juego: 12:3:45\nTempo di gioco: 0:05:00", 0, "", "0:05:00", "Save Slot 01",
         "unknown date", "IT"},
        {"DATA-01", 0, ":1:00:00\nName\nName: Dan\nNom: Ana", 0, "Dan", "", "Save Slot 01", "unknown date", nullptr},
        {"DATA-01", 0, "NOMBRE:\tLía \nGespeeld: 10:00:00", 0, "Lía", "10:00:00", "Save Slot 01", "unknown date",
         "NL"},
        {"DATA-01", 0, "Name: <b>x</b>: y", 1700000000, "<b>x</b>: y", "", "Save Slot 01", "2023-11-14  22:13",
         nullptr},
        {"DATA-01", 0, "Play Time: 0:00:00", 1, "", "0:00:00", "Save Slot 01", "1970-01-01  00:00", "EN"},
    };
    for (const Case &c : cases) {
        SaveDataListEntry e = make(c.dir, c.detail, c.mtime);
        PickerEntryView v;
        savedata_entry_view(&e, c.index, &v);
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(v.name, c.name);
        EXPECT_EQ(v.play_time, c.play_time);
        EXPECT_EQ(v.slot_label, c.slot);
        EXPECT_EQ(v.date, c.date);
        // A null code goes with an empty play time: the language comes from the label of the line
        // whose time was accepted.
        if (c.code == nullptr) {
            EXPECT_EQ(v.language, nullptr);
        } else {
            // Ends the test here on null, before the next line reads through the pointer.
            ASSERT_NE(v.language, nullptr);
            EXPECT_STREQ(v.language->code, c.code);
        }
    }
}

TEST(PickerViews, FieldsWithoutNulAndInvalidUtf8) {
    SaveDataListEntry e{};
    std::memset(&e, 'A', sizeof e);  // no NUL anywhere
    // Copies six bytes without the literal's NUL, so the name runs to the very end of detail.
    std::memcpy(e.detail, "Name: ", 6);
    // The fill also overwrote mtime, so it goes back to the value that means no date.
    e.mtime = 0;
    PickerEntryView v;
    savedata_entry_view(&e, 0, &v);
    EXPECT_EQ(v.name.size(), sizeof e.detail - 6);  // read within the field
    EXPECT_EQ(v.slot_label, "Save Slot 01");
    // Each byte that fits no valid sequence becomes its own U+FFFD: C0 AF gives two, and F4 90 80
    // 80, which is above U+10FFFF, gives four. The literal "a\xFF" "b" is split because the hex
    // escape would otherwise take in the b.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA7", "\xC3\xA7"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xE2\x86\x91\xE2\x80\x94", "\xE2\x86\x91\xE2\x80\x94"},
    };
    for (const Case &c : cases) EXPECT_EQ(narrow_to_wide(c.in), c.out) << c.in;
    EXPECT_EQ(narrow_to_wide(nullptr), "");
    // The second argument limits the bytes read, not the characters produced.
    EXPECT_EQ(narrow_to_wide("abcdef", 3), "abc");
    EXPECT_EQ(narrow_to_wide("\xE2\x86\x91", 2), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut inside a sequence
}

}  // namespace
