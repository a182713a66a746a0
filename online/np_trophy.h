// Trophies: the NP trophy library's host side. Each trophy set's unlocked trophies live in a small
// JSON file, "<directory>/<first 9 characters of the communication id>.json", shared between runner
// processes: every unlock runs under the exclusive lock of "<file>.lock", re-reads the file and
// replaces it through "<file>.tmp" (written, flushed to disk, moved over the file, folder flushed),
// so readers never see a partial file and no process's unlock is lost.
//
// The directory is "gamedata/trophies" (relative to the working folder), or "<PS3_GAMEDATA_ROOT>/
// trophies" when start-up set that root, or the guest folder the game names with
// sceNpTrophySetStoragePath, translated and confined like every cellFs path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The set's listener (the session bridge): earlier is 1 for a trophy the file already held when the
// context was registered, 0 for one unlocked now.
using TrophyUnlockCallback = void (*)(uint32_t trophy_id, uint32_t earlier);

constexpr uint32_t TROPHY_MAX = 128;

// Registers the game's trophy set (once, at start-up): the communication id (its first 9
// characters are compared), one grade per trophy id (1 platinum .. 4 bronze), the count (above 128
// stores 0, which disables the table) and the listener or null.
void trophy_set_register(const char *comm_id, const uint8_t *grades, uint32_t count, TrophyUnlockCallback listener);

// The game's set.
constexpr const char *TROPHY_GAME_COMM_ID = "NPWR05213";
constexpr uint32_t TROPHY_GAME_COUNT = 57;
const uint8_t *trophy_game_grades();

// The trophy file of a communication id (the directory is decided at the first use).
std::string trophy_file_path(const char *comm_id);
// The folder the trophy files live in, created with its parents. False when it cannot be made.
bool trophy_dir_create();

// One set's state as a file holds it.
struct TrophyRecord {
    uint8_t unlocked[TROPHY_MAX];
    uint64_t times[TROPHY_MAX];  // seconds since 1970 UTC, 0 = unknown
    uint32_t count;              // trophies written (ids below it)
};

// The lock around every read-modify-write of a trophy file: the handle, or -1.
int trophy_file_lock(const std::string &path);
void trophy_file_unlock(int handle);
// Merges the file into the record (flags already set stay set). 1, also when the file does not
// exist; 0 when it exists but cannot be read.
int trophy_file_read(TrophyRecord *record, const std::string &path);
// The record's unlocked trophies, in the file's exact form. 1 on success; on failure the file is as
// it was and no temporary is left.
int trophy_file_write(const TrophyRecord *record, const std::string &path);
// The bytes trophy_file_write writes.
std::string trophy_file_text(const TrophyRecord *record);

// For tests: the library as a new process has it (no set, no directory decided).
void trophy_reset();
