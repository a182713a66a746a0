// Internals of the settings store, shared by its source files and its tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- Private-profile file model ----------------------------------------------------------------
// player.ini must stay interchangeable with files the Windows build reads and writes through the
// Windows profile functions, so this model keeps their semantics: section and key names compare
// case-insensitively, values are trimmed (and a matching pair of quotes dropped), a value that would
// not fit the readers' 1024-unit buffer counts as absent, an overwritten key keeps its place, new
// keys go to the end of their section and new sections to the end of the file. A file that starts
// with FF FE is UTF-16LE; any other file is 8-bit, one byte per unit, so bytes round-trip (a leading
// UTF-8 byte-order mark is skipped on reading and not written back).

enum IniEncoding {
    INI_ENCODING_UTF16LE = 0,
    INI_ENCODING_8BIT = 1,
};

struct IniDocument {
    IniEncoding encoding = INI_ENCODING_UTF16LE;
    bool crlf = true;                  // line break written between lines
    std::vector<std::u16string> lines;  // without their line breaks
};

using IniEntry = std::pair<std::u16string, std::u16string>;

// The longest value a reader accepts; longer ones read as absent, as with the 1024-unit buffer.
constexpr size_t INI_MAX_VALUE_UNITS = 1022;

IniDocument ini_parse(const std::vector<unsigned char> &bytes);
std::vector<unsigned char> ini_serialize(const IniDocument &doc);

// The value of section/key, or def when the key is absent or its value is too long.
std::u16string ini_read(const IniDocument &doc, std::u16string_view section, std::u16string_view key,
                        std::u16string_view def);
// Sets one key as the profile write of one string does.
void ini_write(IniDocument *doc, std::u16string_view section, std::u16string_view key,
               std::u16string_view value);
// Replaces every key of the section with entries, as the profile write of a whole section does.
void ini_write_section(IniDocument *doc, std::u16string_view section,
                       const std::vector<IniEntry> &entries);

// ---- Texts and numbers --------------------------------------------------------------------------

std::u16string ascii_u16(std::string_view text);
std::u16string u16_lower(std::u16string_view text);  // A-Z only, as towlower does in the C locale
bool u16_iequal(std::u16string_view a, std::u16string_view b);

// A number by the grammar of wcstof in the C locale, whatever the process locale: leading blanks
// and a sign allowed, at least one character used, nothing left after it, and finite. A value too
// small for a float is a number (it reads as 0 or a subnormal), as wcstof returns it.
bool settings_parse_float(std::u16string_view text, float *out);
// An integer by the grammar of wcstol base 10 in the C locale, saturated to 32 bits as on Windows.
// *consumed_all says whether anything was left; false when no digit was read.
bool settings_parse_long(std::u16string_view text, int32_t *out, bool *consumed_all);
// "%f" in the C locale.
std::u16string settings_format_float(float value);
std::u16string settings_format_int(int64_t value);

// ---- Shared by the reader and the writer -------------------------------------------------------------

constexpr const char16_t *PLAYER_INI_FAMILY_SECTIONS[4] = {
    u"Gamepad.PlayStation", u"Gamepad.Xbox", u"Gamepad.Nintendo", u"Gamepad.Generic"};

inline void settings_set_error(std::u16string *error, const char16_t *text) {
    if (error) *error = text;
}

// ---- Store steps exposed for tests ------------------------------------------------------------------

float parse_clamped_float(std::u16string_view text, float def, float lo, float hi);
uint32_t player_ini_read_keymap_version(const IniDocument &doc);
struct PlayerSettings;
struct BindingTable;
// Applies every write of a save to the file image, in the order and form the file keeps them.
void player_ini_apply_writes(const PlayerSettings *settings, IniDocument *doc);
// Reads a binding section into table (present only when at least one binding was read).
void player_ini_read_binding_section(const IniDocument &doc, std::u16string_view section,
                                     BindingTable *table);
bool settings_table_is_default(const BindingTable &table);
// Replaces path in one step with a new file (encoding by the creation rule) that holds only the
// writes of a save of s; nothing of an old file survives. False when the file could not be written.
bool player_ini_write_new(const PlayerSettings *s, const std::string &path);
// Reads the file into *doc; an unreadable file or a folder gives false.
bool player_ini_read_document(const std::string &path, IniDocument *doc);

// The named mutex both programs take to upgrade an old file.
constexpr const char *PLAYER_INI_UPGRADE_MUTEX = "Local\\QuorlinVextor.PlayerIniUpgrade";
// How long a load waits for the other program's upgrade.
constexpr uint32_t PLAYER_INI_UPGRADE_WAIT_MS = 5000;
