// The NP trophy library: contexts and handles as slots, queries answered from the trophy file, and
// unlocks that merge what other runner processes unlocked meanwhile, with the set's platinum trophy
// unlocked automatically when only it remains.
//
// Threads: the library lock guards the slots and the directory; it is never held while the file
// lock is awaited, while the game's status callback runs or while the listener is told. The file
// lock orders every unlock of one set, in this process and in others.
#include "online/np_trophy.h"

#include "libs/cellSysutil/cell_sysutil.h"
#include "online/np.h"
#include "online/np_guest.h"
#include "online/nxrl.h"
#include "platform/platform_file.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/ppu/guest_call.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t TROPHY_NOT_INIT = 0x80551601u;
constexpr uint32_t TROPHY_ALREADY_INIT = 0x80551602u;
constexpr uint32_t TROPHY_INVALID = 0x80551603u;
constexpr uint32_t TROPHY_NO_SLOT = 0x80551604u;
constexpr uint32_t TROPHY_BAD_CONTEXT = 0x80551605u;
constexpr uint32_t TROPHY_BAD_HANDLE = 0x80551606u;
constexpr uint32_t TROPHY_NOT_REGISTERED = 0x80551607u;
constexpr uint32_t TROPHY_REGISTERED = 0x8055160Cu;
constexpr uint32_t TROPHY_FILE = 0x8055160Eu;
constexpr uint32_t TROPHY_NO_HOOK = 0x805516FFu;
constexpr uint32_t TROPHY_PLATINUM = 0x80022914u;
constexpr uint32_t TROPHY_ALREADY_UNLOCKED = 0x80022915u;

constexpr uint32_t SLOTS = 4;
// Longest directory kept. With a slash, a 9-character id and ".json" a path reaches at most 1167 +
// 1 + 9 + 5 = 1182 characters, below the cut in trophy_file_path.
constexpr uint32_t DIR_MAX = 1167;
constexpr uint64_t TICK_EPOCH = 62135596800000000ull;  // microseconds from 0001-01-01 to 1970-01-01

// The host's description of one game's set. Grades are 1 platinum, 2 gold, 3 silver and 4 bronze;
// a count of 0 means there is no usable table, and no context will match the set.
struct TrophySet {
    char comm_id[10];
    uint8_t grades[TROPHY_MAX];
    uint32_t count;
    TrophyUnlockCallback listener;
    bool registered;
};

struct TrophyContext {
    uint32_t in_use;
    uint32_t registered;
    uint32_t generation;  // changes when the slot is freed, so a late unlock never lands in a new context
    char comm_id[14];
    TrophyRecord record;
    const uint8_t *grades;  // the set's table when its id matches, else null
};

struct TrophyState {
    std::mutex lock;
    bool initialized = false;
    TrophyContext contexts[SLOTS + 1] = {};  // ids 1..4
    // Element 0 is unused here as in contexts, which leaves 0 free to mean "no slot" in the search
    // loops.
    bool handles[SLOTS + 1] = {};
    std::string directory = "gamedata/trophies";
    // True once the game has chosen the folder itself; the environment variable is then ignored.
    bool storage_path = false;
    // True once the directory is settled, so the environment is read at most once between resets.
    bool resolved = false;
    TrophySet set = {};
};

TrophyState s_trophy;

// The game's grades: platinum 0, gold 11 and 45, silver 7 and 26, bronze the rest.
const uint8_t *game_grades() {
    static uint8_t grades[TROPHY_GAME_COUNT];
    static std::once_flag once;
    // Built on first use, and only once even when threads race for it. Every entry starts as
    // bronze and the few exceptions are then overwritten.
    std::call_once(once, [] {
        for (uint8_t &g : grades) g = 4;
        grades[0] = 1;
        grades[11] = grades[45] = 2;
        grades[7] = grades[26] = 3;
    });
    return grades;
}

// Caller holds the lock.
const std::string &directory_locked() {
    // The directory is settled on first use rather than at start-up, which gives the game time to
    // set its own path. The returned reference points into shared state, so callers copy what they
    // need before they release the lock.
    if (!s_trophy.resolved) {
        s_trophy.resolved = true;
        const char *root = std::getenv("PS3_GAMEDATA_ROOT");
        if (!s_trophy.storage_path && root != nullptr && root[0] != '\0') {
            s_trophy.directory = std::string(root) + "/trophies";
            if (s_trophy.directory.size() > DIR_MAX) s_trophy.directory.resize(DIR_MAX);
        }
    }
    return s_trophy.directory;
}

// Counts only ids below the record's count; the second bound keeps the index inside the array.
uint32_t unlocked_count(const TrophyRecord &r) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < r.count && i < TROPHY_MAX; i++) n += r.unlocked[i] != 0;
    return n;
}

// A context without a grade table treats every trophy as bronze. The caller must have checked that
// id is in range.
uint32_t grade_of(const TrophyContext &c, uint32_t id) {
    return c.grades != nullptr ? c.grades[id] : 4;
}

// The checks every context call starts with; caller holds the lock. 0 when they pass.
uint32_t check_context(uint32_t ctx, bool need_registered) {
    if (!s_trophy.initialized) return TROPHY_NOT_INIT;
    // Ids run from 1 to 4. The range is tested before the slot is read, so a bad id from the game
    // never becomes an index.
    if (ctx < 1 || ctx > SLOTS || s_trophy.contexts[ctx].in_use == 0) return TROPHY_BAD_CONTEXT;
    if (need_registered && s_trophy.contexts[ctx].registered == 0) return TROPHY_NOT_REGISTERED;
    return 0;
}

// Caller holds the lock. Init and Term clear every handle, so one from an earlier session fails
// here until its number is given out again.
bool handle_ok(uint32_t h) {
    return h >= 1 && h <= SLOTS && s_trophy.handles[h];
}

// Caller holds the lock. Each slot's generation is carried over the wipe and raised by one; if it
// restarted at 0, an unlock begun before Term could match a context created after the next Init.
void clear_all_locked() {
    for (TrophyContext &c : s_trophy.contexts) {
        uint32_t g = c.generation + 1;
        c = TrophyContext{};
        c.generation = g;
    }
    for (bool &h : s_trophy.handles) h = false;
}

// Converts Unix seconds to microseconds since year 1: 1 second becomes 1000000 + 62135596800000000
// = 62135596801000000.
uint64_t trophy_tick(uint64_t seconds) {
    return seconds * 1000000ull + TICK_EPOCH;
}

// Cuts text that is too long and always ends it with a zero byte, so a fixed-size field cannot be
// overrun.
void put_text(uint8_t *field, size_t size, const char *text) {
    std::snprintf(reinterpret_cast<char *>(field), size, "%s", text);
}

}  // namespace

// ---- host side -------------------------------------------------------------------------------------

const uint8_t *trophy_game_grades() {
    return game_grades();
}

// Replaces the previous set as a whole. Matching happens in CreateContext, so the set has to be
// registered before the game creates its context; a later call does not give an unmatched context
// its grades.
void trophy_set_register(const char *comm_id, const uint8_t *grades, uint32_t count, TrophyUnlockCallback listener) {
    std::lock_guard<std::mutex> hold(s_trophy.lock);
    TrophySet &s = s_trophy.set;
    s = TrophySet{};
    std::snprintf(s.comm_id, sizeof s.comm_id, "%.9s", comm_id != nullptr ? comm_id : "");
    // A missing table or one that is too long is dropped entirely rather than cut, so grades are
    // either complete or absent.
    s.count = count > TROPHY_MAX || grades == nullptr ? 0 : count;
    if (s.count != 0) std::memcpy(s.grades, grades, s.count);
    s.listener = listener;
    s.registered = true;
}

// Takes the library lock itself. The mutex is not recursive, so callers must have released it
// first.
std::string trophy_file_path(const char *comm_id) {
    std::lock_guard<std::mutex> hold(s_trophy.lock);
    char name[16];
    std::snprintf(name, sizeof name, "%.9s", comm_id);
    std::string path = directory_locked() + "/" + name + ".json";
    // A backstop: the directory is already held to DIR_MAX wherever it is set, so paths normally
    // stay shorter than this.
    if (path.size() >= 1200) path.resize(1199);
    return path;
}

bool trophy_dir_create() {
    std::string dir;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        // Copied under the lock so that the disk work below runs without it.
        dir = directory_locked();
    }
    return platform_create_directories(dir);
}

// Waits until the lock is free; callers treat a negative handle as failure. The lock sits on a
// separate file because saving replaces the trophy file itself, and a lock on that file would stay
// with the replaced one.
int trophy_file_lock(const std::string &path) {
    return platform_file_lock_wait(path + ".lock");
}

void trophy_file_unlock(int handle) {
    platform_file_lock_release(handle);
}

// Merges the saved unlocks into the record: entries are added or their times overwritten, and
// nothing is cleared. It relies on trophy_file_text putting each id and its timestamp on one line,
// and is not a general JSON reader.
int trophy_file_read(TrophyRecord *record, const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    // A file that does not exist yet is a normal first run and counts as read; any other open
    // error is a failure.
    if (f == nullptr) return errno == ENOENT ? 1 : 0;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char *id_at = std::strstr(line, "\"id\":");
        if (id_at == nullptr) continue;
        unsigned id = 0;
        // Ids outside the arrays are skipped, and the rest of the file still counts.
        if (std::sscanf(id_at, "\"id\": %u", &id) != 1 || id >= TROPHY_MAX) continue;
        unsigned long long when = 0;
        const char *ts_at = std::strstr(line, "\"timestamp\":");
        // An entry without a readable timestamp still counts as unlocked, with time 0 for
        // "unknown".
        if (ts_at == nullptr || std::sscanf(ts_at, "\"timestamp\": %llu", &when) != 1) when = 0;
        record->unlocked[id] = 1;
        record->times[id] = when;
    }
    // After a read error the record may already hold some entries, so callers must throw it away
    // when the result is 0.
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok ? 1 : 0;
}

std::string trophy_file_text(const TrophyRecord *record) {
    std::string text = "{\n  \"trophies\": [";
    bool first = true;
    char entry[96];
    for (uint32_t id = 0; id < record->count && id < TROPHY_MAX; id++) {
        if (record->unlocked[id] == 0) continue;
        // The separator goes in front of every entry except the first, so no comma trails the
        // list. The newline in front gives each entry the line of its own that the reader needs.
        std::snprintf(entry, sizeof entry, "%s\n    { \"id\": %u, \"timestamp\": %llu }", first ? "" : ",", id,
                      static_cast<unsigned long long>(record->times[id]));
        text += entry;
        first = false;
    }
    text += "\n  ]\n}\n";
    return text;
}

// Writes a temporary file, flushes it and only then moves it over the old one, so a reader finds
// either the old contents or the new. If a step fails, the rest are skipped, the temporary file is
// removed and the old file stays. The temporary name is fixed, so callers must hold the file lock.
int trophy_file_write(const TrophyRecord *record, const std::string &path) {
    std::string tmp = path + ".tmp";
    std::string text = trophy_file_text(record);
    int err = 0;
    bool ok = platform_file_write_at(tmp, 0, text.data(), text.size(), true, &err) == static_cast<long long>(text.size()) &&
              platform_file_flush(tmp) && platform_file_move_replace(tmp, path);
    if (!ok) platform_file_remove(tmp);
    return ok ? 1 : 0;
}

// Returns the library to its start-up state, forgetting the host's set and the chosen folder.
// Generations keep counting, and the environment variable is read again on the next use.
void trophy_reset() {
    std::lock_guard<std::mutex> hold(s_trophy.lock);
    s_trophy.initialized = false;
    clear_all_locked();
    s_trophy.directory = "gamedata/trophies";
    s_trophy.storage_path = false;
    s_trophy.resolved = false;
    s_trophy.set = TrophySet{};
}

// ---- main-table rows -----------------------------------------------------------------------------------

NP_ROW(sceNpTrophySetStoragePath_hle) {
    uint32_t a = np_lo32(r3);
    // A null path is accepted and changes nothing.
    if (a == 0) return 0;
    // The game names a guest folder; it becomes a host folder only through the confined
    // translation every cellFs path takes, so ".." cannot climb out of the game's roots.
    char guest[DIR_MAX + 1];
    char host[CELLFS_HOST_PATH_SIZE];
    // The order matters: the path is copied out of guest memory before it is translated, and an
    // empty result is refused so that it never becomes the directory. All of this runs before the
    // lock is taken.
    if (vfs_copy_guest_path(a, guest, sizeof guest) != 0 || cellfs_host_path(host, guest) != 0 || host[0] == '\0')
        return np_r3(TROPHY_INVALID);
    std::lock_guard<std::mutex> hold(s_trophy.lock);
    s_trophy.directory = host;
    if (s_trophy.directory.size() > DIR_MAX) s_trophy.directory.resize(DIR_MAX);
    s_trophy.storage_path = true;
    // Marking the directory as settled stops directory_locked from replacing the game's choice.
    s_trophy.resolved = true;
    return 0;
}

NP_ROW(sceNpTrophyInit_hle) {
    std::printf("[sceNpTrophy] Init()\n");
    std::lock_guard<std::mutex> hold(s_trophy.lock);
    if (s_trophy.initialized) return np_r3(TROPHY_ALREADY_INIT);
    clear_all_locked();
    s_trophy.initialized = true;
    return 0;
}

NP_ROW(sceNpTrophyTerm_hle) {
    std::printf("[sceNpTrophy] Term()\n");
    std::lock_guard<std::mutex> hold(s_trophy.lock);
    if (!s_trophy.initialized) return np_r3(TROPHY_NOT_INIT);
    // Every context and handle ends here, so the game need not destroy them one by one.
    clear_all_locked();
    s_trophy.initialized = false;
    return 0;
}

NP_ROW(sceNpTrophyCreateContext_hle) {
    uint32_t out = np_lo32(r3), comm = np_lo32(r4);
    std::unique_lock<std::mutex> hold(s_trophy.lock);
    if (!s_trophy.initialized) return np_r3(TROPHY_NOT_INIT);
    if (!np_ptr(out, 4) || !np_ptr(comm, 14)) return np_r3(TROPHY_INVALID);
    char id[14];
    np_read(comm, id, sizeof id);
    // The id becomes part of a file name, so only capitals and digits are allowed in its nine
    // characters: "ABCD12345" passes, while a dot or slash is refused.
    for (int i = 0; i < 9; i++) {
        char ch = id[i];
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return np_r3(TROPHY_INVALID);
    }
    uint32_t slot = 0;
    for (uint32_t i = 1; i <= SLOTS && slot == 0; i++) {
        if (s_trophy.contexts[i].in_use == 0) slot = i;
    }
    if (slot == 0) return np_r3(TROPHY_NO_SLOT);
    TrophyContext &c = s_trophy.contexts[slot];
    // The generation outlives the reset of the slot, so an unlock still running for an earlier
    // context cannot take this one for its own.
    uint32_t g = c.generation + 1;
    c = TrophyContext{};
    c.generation = g;
    c.in_use = 1;
    std::memcpy(c.comm_id, id, sizeof id);
    // Without a matching set every id below TROPHY_MAX is accepted, but there are no grades, so no
    // automatic platinum and no calls to the listener.
    c.record.count = TROPHY_MAX;
    const TrophySet &set = s_trophy.set;
    if (set.registered && set.count != 0 && std::memcmp(set.comm_id, id, 9) == 0) {
        c.record.count = set.count;
        // Points at the shared table; the grades are not copied into the context.
        c.grades = set.grades;
    }
    hold.unlock();
    np_store32(out, slot);
    std::printf("[sceNpTrophy] CreateContext(commId=\"%.*s\") -> ctx=%d\n", 9, id, static_cast<int>(slot));
    return 0;
}

NP_ROW(sceNpTrophyDestroyContext_hle) {
    uint32_t ctx = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_trophy.lock);
    // Registration is not required, so a context can be destroyed before RegisterContext or after
    // it failed.
    if (uint32_t e = check_context(ctx, false)) return np_r3(e);
    TrophyContext &c = s_trophy.contexts[ctx];
    uint32_t g = c.generation + 1;
    c = TrophyContext{};
    c.generation = g;
    std::printf("[sceNpTrophy] DestroyContext(ctx=%d)\n", static_cast<int>(ctx));
    return 0;
}

NP_ROW(sceNpTrophyCreateHandle_hle) {
    uint32_t out = np_lo32(r3);
    uint32_t slot = 0;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        if (!s_trophy.initialized) return np_r3(TROPHY_NOT_INIT);
        if (!np_ptr(out, 4)) return np_r3(TROPHY_INVALID);
        for (uint32_t i = 1; i <= SLOTS && slot == 0; i++) {
            if (!s_trophy.handles[i]) slot = i;
        }
        if (slot == 0) return np_r3(TROPHY_NO_SLOT);
        // A handle is only a claimed number. It is not tied to a context, and destroying a context
        // leaves it in place.
        s_trophy.handles[slot] = true;
    }
    np_store32(out, slot);
    std::printf("[sceNpTrophy] CreateHandle() -> handle=%d\n", static_cast<int>(slot));
    return 0;
}

NP_ROW(sceNpTrophyDestroyHandle_hle) {
    uint32_t h = np_lo32(r3);
    std::lock_guard<std::mutex> hold(s_trophy.lock);
    if (!s_trophy.initialized) return np_r3(TROPHY_NOT_INIT);
    if (!handle_ok(h)) return np_r3(TROPHY_BAD_HANDLE);
    s_trophy.handles[h] = false;
    std::printf("[sceNpTrophy] DestroyHandle(handle=%d)\n", static_cast<int>(h));
    return 0;
}

NP_ROW(sceNpTrophyRegisterContext_hle) {
    uint32_t ctx = np_lo32(r3), h = np_lo32(r4), callback = np_lo32(r5), arg = np_lo32(r6);
    char comm[10];
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        if (uint32_t e = check_context(ctx, false)) return np_r3(e);
        if (!handle_ok(h)) return np_r3(TROPHY_BAD_HANDLE);
        if (s_trophy.contexts[ctx].registered != 0) return np_r3(TROPHY_REGISTERED);
        if (callback == 0) return np_r3(TROPHY_INVALID);
        if (guest_call_hook == nullptr) return np_r3(TROPHY_NO_HOOK);
        // The id is copied out because the slot may be freed once the lock is released, and
        // trophy_file_path takes that lock itself.
        std::snprintf(comm, sizeof comm, "%.9s", s_trophy.contexts[ctx].comm_id);
    }
    std::string path = trophy_file_path(comm);
    // Loaded into a scratch record, so a read that fails halfway leaves nothing in the context.
    TrophyRecord loaded{};
    bool read_ok = trophy_file_read(&loaded, path) != 0;
    // An unreadable file does not stop registration; the context simply goes on without the saved
    // unlocks.
    if (!read_ok) std::fprintf(stderr, "[sceNpTrophy] Could not read %s\n", path.c_str());
    TrophyRecord shown{};
    bool listed = false;
    TrophyUnlockCallback listener = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        // The lock was released during the file read, so another thread may have destroyed the
        // context meanwhile.
        if (uint32_t e = check_context(ctx, false)) return np_r3(e);
        TrophyContext &c = s_trophy.contexts[ctx];
        if (read_ok) {
            for (uint32_t i = 0; i < TROPHY_MAX; i++) {
                if (loaded.unlocked[i] == 0) continue;
                c.record.unlocked[i] = 1;
                c.record.times[i] = loaded.times[i];
            }
        }
        c.registered = 1;
        // Snapshot for the listener, which is told at the end, when the lock is no longer held.
        shown = c.record;
        listed = c.grades != nullptr;
        listener = s_trophy.set.listener;
    }
    std::printf("[sceNpTrophy] RegisterContext(ctx=%d, handle=%d, statusCb=0x%08X, arg=0x%08X) -> loaded saved data\n",
                static_cast<int>(ctx), static_cast<int>(h), callback, arg);
    GuestCallHook hook = guest_call_hook;
    // The game's callback runs at once with status 3 and outside the lock: it may call back into
    // this library, which would deadlock on a held mutex. Status 8 follows through the sysutil
    // queue.
    if (hook != nullptr) hook(callback, ctx, 3, 0, 0, arg, 0, 0, 0);
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        // The callback may have destroyed the context or the handle, so both are checked again
        // before the second status is queued.
        if (uint32_t e = check_context(ctx, false)) return np_r3(e);
        if (!handle_ok(h)) return np_r3(TROPHY_BAD_HANDLE);
    }
    uint64_t args[8] = {ctx, 8, 0, 0, arg, 0, 0, 0};
    if (cellSysutilQueueGuestCallbackArgs(callback, args) != 0) {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        // If the second status cannot be queued, registration is undone, so the game can call
        // again without being told the context is already registered.
        if (s_trophy.contexts[ctx].in_use != 0) s_trophy.contexts[ctx].registered = 0;
        return np_r3(TROPHY_NO_SLOT);
    }
    if (listed && listener != nullptr) {
        for (uint32_t i = 0; i < shown.count && i < TROPHY_MAX; i++) {
            // The second argument 1 marks trophies that were already unlocked when loaded;
            // UnlockTrophy passes 0 for new ones.
            if (shown.unlocked[i] != 0) listener(i, 1);
        }
    }
    return 0;
}

NP_ROW(sceNpTrophyGetRequiredDiskSpace_hle) {
    uint32_t ctx = np_lo32(r3), out = np_lo32(r5);
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        if (uint32_t e = check_context(ctx, false)) return np_r3(e);
    }
    if (!np_ptr(out, 8)) return np_r3(TROPHY_INVALID);
    // A fixed 1 MiB, whatever the size of the set.
    np_store64(out, 1048576);
    std::printf("[sceNpTrophy] GetRequiredDiskSpace(ctx=%d) -> 1MB\n", static_cast<int>(ctx));
    return 0;
}

NP_ROW(sceNpTrophyGetGameInfo_hle) {
    uint32_t ctx = np_lo32(r3), details = np_lo32(r5), data = np_lo32(r6);
    TrophyContext c;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        if (uint32_t e = check_context(ctx, true)) return np_r3(e);
        // Copied under the lock, so the records below are built from one consistent state without
        // holding it.
        c = s_trophy.contexts[ctx];
    }
    if (!np_opt_ok(details, 1176) || !np_opt_ok(data, 20)) return np_r3(TROPHY_INVALID);
    if (np_ptr(details, 1176)) {
        uint8_t rec[1176] = {};
        // The order is total, platinum, gold, silver, bronze. The stand-by figures for a context
        // without grades agree with each other: 1 + 2 + 8 + 21 = 32.
        uint32_t totals[5] = {c.grades != nullptr ? c.record.count : 32, 1, 2, 8, 21};
        if (c.grades != nullptr) {
            totals[1] = totals[2] = totals[3] = totals[4] = 0;
            for (uint32_t i = 0; i < c.record.count; i++) {
                // The grade itself is the index, so gold (2) is counted in totals[2]. A grade
                // outside 1 to 4 counts only towards the total.
                if (c.grades[i] >= 1 && c.grades[i] <= 4) totals[c.grades[i]]++;
            }
        }
        for (int i = 0; i < 5; i++) np_put32(rec + 4 * i, totals[i]);
        put_text(rec + 20, 128, "PS3 Game");
        // The title takes 128 bytes from offset 20 and the description 1024 from 148, ending at
        // 1172; the last four bytes stay zero.
        put_text(rec + 148, 1024, "Trophy set");
        np_write(details, rec, sizeof rec);
    }
    if (np_ptr(data, 20)) {
        uint8_t rec[20] = {};
        uint32_t counts[5] = {};
        for (uint32_t i = 0; i < c.record.count && i < TROPHY_MAX; i++) {
            if (c.record.unlocked[i] == 0) continue;
            counts[0]++;
            // Without a grade table every unlocked trophy is counted as bronze.
            uint32_t g = grade_of(c, i);
            if (g >= 1 && g <= 4) counts[g]++;
        }
        for (int i = 0; i < 5; i++) np_put32(rec + 4 * i, counts[i]);
        np_write(data, rec, sizeof rec);
    }
    std::printf("[sceNpTrophy] GetGameInfo(ctx=%d)\n", static_cast<int>(ctx));
    return 0;
}

NP_ROW(sceNpTrophyGetTrophyInfo_hle) {
    uint32_t ctx = np_lo32(r3), id = np_lo32(r5), details = np_lo32(r6), data = np_lo32(r7);
    TrophyContext c;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        if (uint32_t e = check_context(ctx, true)) return np_r3(e);
        c = s_trophy.contexts[ctx];
    }
    // Checked before the id is used as an index into the grades and the record below.
    if (id >= c.record.count || id >= TROPHY_MAX) return np_r3(TROPHY_INVALID);
    if (!np_opt_ok(details, 1164) || !np_opt_ok(data, 16)) return np_r3(TROPHY_INVALID);
    if (np_ptr(details, 1164)) {
        // Id at 0, grade at 4, name in 128 bytes from 8, description in 1024 from 136; the last
        // four bytes stay zero.
        uint8_t rec[1164] = {};
        np_put32(rec, id);
        np_put32(rec + 4, grade_of(c, id));
        char text[64];
        std::snprintf(text, sizeof text, "Trophy %d", static_cast<int>(id));
        put_text(rec + 8, 128, text);
        std::snprintf(text, sizeof text, "Trophy #%d description", static_cast<int>(id));
        put_text(rec + 136, 1024, text);
        np_write(details, rec, sizeof rec);
    }
    if (np_ptr(data, 16)) {
        uint8_t rec[16] = {};
        // The time stays 0 for a locked trophy and for one unlocked at an unknown time; converting
        // 0 would show a date in 1970.
        if (c.record.unlocked[id] != 0 && c.record.times[id] != 0) np_put64(rec, trophy_tick(c.record.times[id]));
        np_put32(rec + 8, id);
        rec[12] = c.record.unlocked[id] != 0 ? 1 : 0;
        np_write(data, rec, sizeof rec);
    }
    return 0;
}

NP_ROW(sceNpTrophyUnlockTrophy_hle) {
    uint32_t ctx = np_lo32(r3), h = np_lo32(r4), id = np_lo32(r5), platinum_out = np_lo32(r6);
    char comm[10];
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        if (uint32_t e = check_context(ctx, false)) return np_r3(e);
        if (!handle_ok(h)) return np_r3(TROPHY_BAD_HANDLE);
        TrophyContext &c = s_trophy.contexts[ctx];
        if (c.registered == 0) return np_r3(TROPHY_NOT_REGISTERED);
        if (id >= c.record.count || id >= TROPHY_MAX) return np_r3(TROPHY_INVALID);
        // Checked before the file is touched: an unlock saved but not reported would be lost to the game.
        if (!np_opt_ok(platinum_out, 4)) return np_r3(TROPHY_INVALID);
        // The game may not unlock the platinum itself; it is awarded further down, when it is the
        // last one locked.
        if (c.grades != nullptr && c.grades[id] == 1) return np_r3(TROPHY_PLATINUM);
        std::snprintf(comm, sizeof comm, "%.9s", c.comm_id);
        // Remembered so that later steps can tell whether the slot was freed or reused while the
        // lock was not held.
        generation = c.generation;
    }
    // Comes before the file lock because the lock file lives in this directory.
    trophy_dir_create();
    std::string path = trophy_file_path(comm);
    // May wait for another process, so the library lock is not held. The steps below take the
    // library lock while holding the file lock; waiting in the opposite order could deadlock.
    int lock = trophy_file_lock(path);
    if (lock < 0) {
        std::fprintf(stderr, "[sceNpTrophy] Could not save trophies to %s\n", path.c_str());
        return np_r3(TROPHY_FILE);
    }
    // Adopting the copy is right only while the slot still holds the context the copy came from.
    auto adopt = [&](const TrophyContext &copy) {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        TrophyContext &c = s_trophy.contexts[ctx];
        if (c.in_use != 0 && c.generation == generation) c.record = copy.record;
    };
    TrophyContext copy;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        // Copied only after the file lock is won, so it includes what another thread unlocked in
        // this context during the wait.
        copy = s_trophy.contexts[ctx];
    }
    // The read adds the saved unlocks to the copy, so the write below keeps what other processes
    // stored. If the context has changed, the unlock is given up before anything is written.
    if (copy.generation != generation || trophy_file_read(&copy.record, path) == 0) {
        trophy_file_unlock(lock);
        std::fprintf(stderr, "[sceNpTrophy] Could not save trophies to %s\n", path.c_str());
        return np_r3(TROPHY_FILE);
    }
    if (copy.record.unlocked[id] != 0) {
        // The unlock may have come from another process, so the context takes over the merged
        // record before the game is told.
        adopt(copy);
        trophy_file_unlock(lock);
        return np_r3(TROPHY_ALREADY_UNLOCKED);
    }
    uint64_t now = nxrl_wall_seconds();
    if (now < 1) now = 0;
    copy.record.unlocked[id] = 1;
    copy.record.times[id] = now;
    int32_t platinum = -1;
    // The new trophy is already counted. In a set of 10 the test passes at 9 unlocked; if the
    // remaining one has grade 1 it is unlocked too, otherwise the loop finds nothing and platinum
    // stays -1.
    if (copy.grades != nullptr && unlocked_count(copy.record) + 1 == copy.record.count) {  // one still locked
        for (uint32_t i = 0; i < copy.record.count; i++) {
            if (copy.grades[i] == 1 && copy.record.unlocked[i] == 0) {
                copy.record.unlocked[i] = 1;
                copy.record.times[i] = now;
                platinum = static_cast<int32_t>(i);
                break;
            }
        }
    }
    // Only the copy has been changed so far, so a failed write leaves the context as it was and
    // the game can try again.
    if (trophy_file_write(&copy.record, path) == 0) {
        trophy_file_unlock(lock);
        std::fprintf(stderr, "[sceNpTrophy] Could not save trophies to %s\n", path.c_str());
        return np_r3(TROPHY_FILE);
    }
    // Done before the file lock is released; otherwise a later unlock could finish first and have
    // its newer record overwritten by this older copy.
    adopt(copy);
    trophy_file_unlock(lock);
    // When no platinum was awarded, -1 is stored as 0xFFFFFFFF.
    if (np_ptr(platinum_out, 4)) np_store32(platinum_out, static_cast<uint32_t>(platinum));
    std::printf("[sceNpTrophy] Unlocked trophy %d (context %d)\n", static_cast<int>(id), static_cast<int>(ctx));
    TrophyUnlockCallback listener;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        // Fetched under the lock but called outside it, so the listener can use functions that
        // take the lock.
        listener = s_trophy.set.listener;
    }
    if (copy.grades != nullptr && listener != nullptr) {
        // The trophy the game asked for is reported first, then the platinum it brought with it.
        listener(id, 0);
        if (platinum >= 0) listener(static_cast<uint32_t>(platinum), 0);
    }
    return 0;
}

NP_ROW(sceNpTrophyGetTrophyUnlockState_hle) {
    uint32_t ctx = np_lo32(r3), flags = np_lo32(r5), count = np_lo32(r6);
    TrophyRecord r;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        if (uint32_t e = check_context(ctx, true)) return np_r3(e);
        r = s_trophy.contexts[ctx].record;
    }
    if (!np_ptr(flags, 16) || !np_ptr(count, 4)) return np_r3(TROPHY_INVALID);
    uint32_t words[4] = {};
    for (uint32_t i = 0; i < r.count && i < TROPHY_MAX; i++) {
        // One bit per trophy, 32 to a word: id 45 is bit 13 of word 1.
        if (r.unlocked[i] != 0) words[i / 32] |= 1u << (i % 32);
    }
    uint8_t rec[16];
    for (int i = 0; i < 4; i++) np_put32(rec + 4 * i, words[i]);
    np_write(flags, rec, sizeof rec);
    // This is the size of the set, not the number of unlocked trophies.
    np_store32(count, r.count);
    return 0;
}

NP_ROW(sceNpTrophyGetGameProgress_hle) {
    uint32_t ctx = np_lo32(r3), out = np_lo32(r5);
    TrophyRecord r;
    {
        std::lock_guard<std::mutex> hold(s_trophy.lock);
        if (uint32_t e = check_context(ctx, true)) return np_r3(e);
        r = s_trophy.contexts[ctx].record;
    }
    if (!np_ptr(out, 4)) return np_r3(TROPHY_INVALID);
    // The division rounds down, so 100 appears only when everything is unlocked: 2 of 3 gives 200
    // / 3 = 66. An empty set reports 0 instead of dividing by zero.
    uint32_t percent = r.count == 0 ? 0 : unlocked_count(r) * 100 / r.count;
    np_store32(out, percent);
    std::printf("[sceNpTrophy] GetGameProgress(ctx=%d) -> %d%%\n", static_cast<int>(ctx), static_cast<int>(percent));
    return 0;
}
