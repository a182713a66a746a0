// cellGame, cellGameExec and cellGameRecording (see cell_game.h).
//
// Host paths keep '/' separators. A game-data directory name becomes a host folder name, so a name
// that could leave the content root ("." or "..", or one holding a separator) makes no folder.
#include "libs/cellGame/cell_game.h"

#include "libs/cellGame/param_sfo.h"
#include "libs/cellSysutil/sysutil_guest.h"
#include "platform/platform_file.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/lv2/lv2_process.h"
#include "runtime/ppu/guest_call.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Upper bounds for the stored texts, in characters without the terminator. Longer input is
// shortened, not refused: a 70-character title id keeps its first 63 characters.
constexpr size_t TITLE_ID_MAX = 63;
constexpr size_t TITLE_MAX = 255;
constexpr size_t VERSION_MAX = 15;
constexpr size_t DIR_MAX = 63;
// Host paths of the content root and the game folders. The record's own field is 127 characters;
// a player's game folder can lie deeper than that, so longer roots are kept whole up to this bound
// and refused beyond it, never cut.
constexpr size_t HOST_PATH_MAX = 1023;
constexpr size_t GUEST_PATH_MAX = 127;  // the game's path buffers hold 128 bytes
// Stays in force when neither PS3_HDD0_ROOT nor a usable vfs_root names another root, or when the
// root they give is too long.
constexpr const char *DEFAULT_CONTENT_ROOT = "./gamedata/dev_hdd0/game";
// Bytes in an exit record. Its first four bytes are a big-endian type and the next 16 hold a title
// id; the rest is carried through unread.
constexpr size_t EXIT_PARAM_SIZE = 52;

// State shared by the host services and the guest rows. BootCheck and DataCheck leave their choice
// in disc_boot and current_dir, and ContentPermit and CreateGameData act on it later, so the order
// of the game's calls matters. The lock is recursive: a thread that already holds it may take it
// again. Helpers that end in _locked, and decide_content_root, expect the caller to hold it.
struct GameState {
    std::recursive_mutex lock;
    std::string title_id = CELL_GAME_DEFAULT_TITLE_ID;
    std::string title = "Unknown Title";
    std::string version = "01.00";
    std::string system_version = "00.0000";
    std::string app_version = "01.00";
    // Set from CATEGORY in PARAM.SFO: HG makes it true, DG false, and other values leave it alone.
    // BootCheck reports it as type 2 or 1.
    bool hdd_game = false;
    // The content kind picked by the last BootCheck or DataCheck. ContentPermit answers with the
    // fixed disc paths while it is true.
    bool disc_boot = true;
    std::string content_root = DEFAULT_CONTENT_ROOT;
    // Becomes true at the first decision or at an explicit cellGame_set_content_path; from then on
    // the environment and vfs_root are no longer consulted.
    bool content_root_decided = false;
    // Guest directory name from the last BootCheck or DataCheck, empty before either has run.
    std::string current_dir;
    // Host paths filled in by BootCheck. An empty game_dir tells ContentPermit that BootCheck has
    // not run yet.
    std::string game_dir, game_usrdir, game_tmp;
    // Raw guest bytes, still big-endian, and meaningful only while exit_param_set is true.
    uint8_t exit_param[EXIT_PARAM_SIZE];
    bool exit_param_set = false;
    bool recording_init = false;
    bool recording = false;
};

GameState s_game;

// Widens an error code to the 64-bit return register without sign extension: 0x80000001 becomes
// 0x0000000080000001, with the upper half zero.
uint64_t code(uint32_t c) { return c; }

// strnlen stops at the terminator or at max, so no more than max bytes are read, and text that
// fills its buffer without a terminator still gives a bounded copy.
std::string cut(const char *text, size_t max) { return std::string(text, strnlen(text, max)); }

// A directory name that stays inside its parent folder (empty names the parent itself).
bool folder_name_ok(const std::string &name) {
    // Both separators are refused because a host may accept either one. Dots inside a longer name
    // are fine: "A..B" passes, while ".." and "A/.." do not.
    return name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Picks the host folder behind /dev_hdd0/game once, in this order: PS3_HDD0_ROOT, then vfs_root,
// then the root already stored. The caller holds s_game.lock.
void decide_content_root() {
    if (s_game.content_root_decided) return;
    // Set before the choice is made, so a root refused for its length is not tried again and the
    // stored one stays for good unless cellGame_set_content_path replaces it.
    s_game.content_root_decided = true;
    std::string root;
    // An empty variable counts as unset, and a vfs_root of "." counts as no root, which leaves the
    // default in place.
    const char *hdd0 = std::getenv("PS3_HDD0_ROOT");
    if (hdd0 != nullptr && *hdd0 != '\0') {
        root = std::string(hdd0) + "/game";
    } else if (vfs_root != nullptr && vfs_root[0] != '\0' && std::strcmp(vfs_root, ".") != 0) {
        root = std::string(vfs_root) + "/game";
    }
    // A root given with backslashes is brought to the '/' form before it is stored: "D:\hdd0" ends
    // up as "D:/hdd0/game".
    std::replace(root.begin(), root.end(), '\\', '/');
    // The length includes the added "/game", so a base of 1018 characters is the longest that fits
    // (1018 + 5 = 1023).
    if (root.size() > HOST_PATH_MAX) {
        std::printf("[cellGame] content root too long (%zu characters); keeping %s\n", root.size(),
                    s_game.content_root.c_str());
    } else if (!root.empty()) {
        s_game.content_root = root;
    }
    std::printf("[cellGame] content root (host /dev_hdd0/game): %s\n", s_game.content_root.c_str());
}

// Free space at the content root in KiB, or 0 when the platform query fails, so a caller cannot
// tell a failed query from a full disk. The caller holds s_game.lock.
uint32_t free_kb_locked() {
    unsigned long long bytes = 0;
    int err = 0;
    // An empty root can come from cellGame_set_content_path(""); the query then asks about the
    // working directory.
    if (!platform_free_bytes(s_game.content_root.empty() ? std::string(".") : s_game.content_root, &bytes, &err))
        return 0;
    // 2 TiB is 2^41 bytes, or 2^31 KiB, which would read as negative in a signed 32-bit field.
    // From there on the answer stays at 0x7FFFFFFF, which is also what one byte less than 2 TiB
    // gives.
    if (bytes >= (2ull << 40)) return 0x7FFFFFFFu;
    return static_cast<uint32_t>(bytes / 1024);
}

// +0 free KiB, +4 -1 (size unknown), +8 0: the size record of BootCheck and DataCheck.
void write_size_record(uint32_t a) {
    // All 12 bytes are checked together, so the record is written whole or not at all. A bad
    // address is no error to the caller.
    if (!su_range_ok(a, 12)) return;
    guest_store32(a, free_kb_locked());
    guest_store32(a + 4, 0xFFFFFFFFu);
    guest_store32(a + 8, 0);
}

// The guest name at a (at most DIR_MAX characters); the title id for address 0.
std::string guest_dir_or_title(uint32_t a) {
    std::string name;
    // The fallback applies whenever the read reports failure. It reads s_game, so the caller holds
    // the lock.
    if (!su_read_text(a, DIR_MAX, &name)) name = s_game.title_id;
    return name;
}

// Address 0 means the game does not want this path. The limit leaves one byte of the 128-byte
// buffer for the terminator.
void write_guest_path(uint32_t a, const std::string &path) {
    if (a != 0) su_write_text(a, path.c_str(), GUEST_PATH_MAX);
}

bool make_folders(const std::string &path) {
    // An overlong path is refused instead of cut, because a cut path would name a different
    // folder.
    return path.size() <= HOST_PATH_MAX && platform_create_directories(path);
}

// Runs the game's stat callback for DataCheckCreate2 and HddGameCheck. It fills the get record in
// guest scratch memory, calls the guest function, then reads the result the function left there.
// The return value carries a signed number, and both callers treat a negative one as refusal.
uint32_t run_stat_callback(const char *name, uint32_t version, uint32_t dir_addr, uint32_t func_stat) {
    std::string dir;
    su_read_text(dir_addr, 31, &dir);
    std::printf("[cellGame] %s(version=%u dir='%s' funcStat=0x%08X)\n", name, version, dir.c_str(), func_stat);
    // The pointer is copied so that the value tested is the value called. With no hook installed
    // the callback is skipped and the answer is 0, which the callers report as success.
    GuestCallHook hook = guest_call_hook;
    if (hook == nullptr) return 0;
    // Cleared through the set record, which lies after the get record's last field.
    su_zero(CELL_GAME_SCRATCH, CELL_GAME_SCRATCH_CLEAR);
    const uint32_t g = CELL_GAME_STAT_GET;
    // Title and version are copied under the lock, which is released before the callback runs.
    // Guest code can take any length of time or call back into these services, and other threads
    // must not wait on the lock meanwhile.
    std::string title, app_version;
    {
        std::lock_guard<std::recursive_mutex> hold(s_game.lock);
        guest_store32(g, free_kb_locked());
        title = s_game.title;
        app_version = s_game.app_version;
    }
    guest_store32(g + 4, 0);
    // The limit of 95 is never reached: the prefix has 15 characters, dir at most 31 and "/USRDIR"
    // 7, which makes 53.
    su_write_text(g + 8, ("/dev_hdd0/game/" + dir).c_str(), 95);
    su_write_text(g + 1063, ("/dev_hdd0/game/" + dir + "/USRDIR").c_str(), 95);
    su_write_text(g + 2144, title.c_str(), 127);
    guest_store32(g + 2972, 0xFFFFFFFFu);
    guest_store32(g + 2976, 0);
    // Nine characters and a terminator end at offset 4842, before the next field at 4844. Five
    // characters of the version end at 4850, before the one at 4856. Raising either limit must
    // respect these gaps.
    su_write_text(g + 4832, dir.c_str(), 9);
    su_write_text(g + 4844, app_version.c_str(), 5);
    guest_store32(g + 4856, 0);
    // The guest function receives the addresses of the result, get and set records, in that order.
    // Its result is read on return, so the hook has to run the call to its end first.
    hook(func_stat, CELL_GAME_STAT_RESULT, CELL_GAME_STAT_GET, CELL_GAME_STAT_SET, 0, 0, 0, 0, 0);
    int32_t r = static_cast<int32_t>(vm_peek32(CELL_GAME_STAT_RESULT));
    std::printf("[cellGame] %s: funcStat returned result=%d\n", name, r);
    return static_cast<uint32_t>(r);
}

// The path translators look for an HDD game's "/game/<id>/" paths too: they get its id whenever the
// id or the game type changes. Caller holds s_game.lock.
void note_hdd_title_locked() {
    vfs_set_hdd_title_id(s_game.hdd_game && !s_game.title_id.empty() ? s_game.title_id.c_str() : nullptr);
}

// Copies text to the guest buffer at r3, which holds r4 bytes, and returns the full length of the
// text even when it was cut: a 9-character id and a 4-byte buffer give 9. A result of 0 means
// either failure or an empty text.
uint64_t copy_out(uint64_t r3, uint64_t r4, const char *text) {
    uint32_t buf = hle_lo32(r3), size = hle_lo32(r4);
    // Size 0 is tested first because size - 1 would wrap round to 0xFFFFFFFF and lift the limit.
    if (size == 0 || !su_write_text(buf, text, size - 1)) return 0;
    return std::strlen(text);
}

}  // namespace

// ---- Host services ---------------------------------------------------------------------------------

void cellGame_init_from_paramsfo(const char *path) {
    // Each key replaces its field only when it is present and not empty, so defaults and values
    // set earlier survive a partial or unreadable file. The lock is held throughout, so other lock
    // holders see either the old set or the new one.
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    char value[256];
    const char *p = path != nullptr ? path : "";
    // Read once for all six keys (an unreadable file answers none of them).
    std::vector<uint8_t> sfo;
    paramsfo_read_file(p, &sfo);
    if (paramsfo_string_in(sfo, "TITLE_ID", value) == 0 && value[0] != '\0') {
        s_game.title_id = cut(value, TITLE_ID_MAX);
        std::fprintf(stderr, "[cellGame] title id from PARAM.SFO ('%s'): '%s'\n", p, s_game.title_id.c_str());
    } else {
        std::fprintf(stderr, "[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n", p,
                     s_game.title_id.c_str());
    }
    // Categories other than HG and DG leave the game type as it was; the log line then shows the
    // kept type.
    if (paramsfo_string_in(sfo, "CATEGORY", value) == 0 && value[0] != '\0') {
        if (std::strcmp(value, "HG") == 0) s_game.hdd_game = true;
        if (std::strcmp(value, "DG") == 0) s_game.hdd_game = false;
        std::fprintf(stderr, "[cellGame] CATEGORY '%s' -> game type %u\n", value, s_game.hdd_game ? 2u : 1u);
    }
    // One row ties a key to its field and length limit, so a further text key needs just one more
    // row.
    struct Text {
        const char *key;
        std::string *field;
        size_t max;
    };
    const Text texts[] = {{"TITLE", &s_game.title, TITLE_MAX},
                          {"VERSION", &s_game.version, VERSION_MAX},
                          {"PS3_SYSTEM_VER", &s_game.system_version, VERSION_MAX},
                          {"APP_VER", &s_game.app_version, VERSION_MAX}};
    for (const Text &t : texts) {
        if (paramsfo_string_in(sfo, t.key, value) == 0 && value[0] != '\0') *t.field = cut(value, t.max);
    }
    // Called once at the end, when both the title id and the game type are final, since the value
    // passed on depends on both.
    note_hdd_title_locked();
}

// A null id is ignored, but an empty one is stored; the path translators are then given null even
// for an HDD game.
void cellGame_set_title_id(const char *id) {
    if (id == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    s_game.title_id = cut(id, TITLE_ID_MAX);
    note_hdd_title_locked();
}

void cellGame_set_title(const char *title) {
    if (title == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    s_game.title = cut(title, TITLE_MAX);
}

// These pointers lead into the stored strings and hold only until the field is next changed.
// Callers that keep the text need their own copy.
const char *cellGame_get_title_id() { return s_game.title_id.c_str(); }
const char *cellGame_get_title() { return s_game.title.c_str(); }
const char *cellGame_get_version() { return s_game.version.c_str(); }
const char *cellGame_get_app_version() { return s_game.app_version.c_str(); }

// Null for a disc game or an empty id. The pointer leads into the stored title id, so it lasts
// only until that id changes.
const char *cellGame_get_hdd_title_id() {
    if (!s_game.hdd_game || s_game.title_id.empty()) return nullptr;
    return s_game.title_id.c_str();
}

// Takes the path as it stands: no "/game" is added and separators are not converted, so the caller
// passes the folder that directly holds the game directories, written with '/'.
void cellGame_set_content_path(const char *path) {
    if (path == nullptr) return;
    if (std::strlen(path) > HOST_PATH_MAX) {
        std::printf("[cellGame] content root too long (%zu characters); not changed\n", std::strlen(path));
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    s_game.content_root = path;
    // Marks the root as decided, so a later decide_content_root does not replace the explicit path
    // with the environment or vfs_root.
    s_game.content_root_decided = true;
}

// Makes the decision on first use. After that only cellGame_set_content_path changes the string,
// and until it does the returned pointer stays good.
const char *cellGame_content_root() {
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    decide_content_root();
    return s_game.content_root.c_str();
}

uint32_t cellGame_free_kb() {
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    return free_kb_locked();
}

// ---- Rows of the host services ---------------------------------------------------------------------

uint64_t cellGame_set_title_id_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::string id;
    // The guest text is copied to the host before the setter takes the lock. An unreadable address
    // leaves the old id and still returns 0.
    if (su_read_text(hle_lo32(r3), TITLE_ID_MAX, &id)) cellGame_set_title_id(id.c_str());
    return 0;
}

uint64_t cellGame_set_title_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::string title;
    if (su_read_text(hle_lo32(r3), TITLE_MAX, &title)) cellGame_set_title(title.c_str());
    return 0;
}

uint64_t cellGame_get_title_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    // The lock covers the copy to guest memory too, since the text pointer leads into a string
    // that another thread could replace.
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    return copy_out(r3, r4, s_game.title.c_str());
}

uint64_t cellGame_get_title_id_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    return copy_out(r3, r4, s_game.title_id.c_str());
}

uint64_t cellGame_get_hdd_title_id_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    const char *id = cellGame_get_hdd_title_id();
    // A disc game gets an empty text and the result 0, not an error.
    return copy_out(r3, r4, id != nullptr ? id : "");
}

// Host paths are start-up's business: a game cannot point these at other folders.
uint64_t cellGame_set_content_path_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    std::printf("[cellGame] set_content_path from the game ignored\n");
    return 0;
}

uint64_t cellGame_init_from_paramsfo_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    std::printf("[cellGame] init_from_paramsfo from the game ignored\n");
    return 0;
}

// ---- Firmware rows ---------------------------------------------------------------------------------

uint64_t cellGameBootCheck_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    // Reports the booted game's type (r3), attributes (r4), size record (r5) and directory name
    // (r6), and prepares the state that ContentPermit uses. No folder is made here. It returns 0
    // even when an output address cannot be written.
    std::printf("[cellGame] BootCheck()\n");
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    // The root has to be settled before the paths are built and before the free space is measured,
    // because both depend on it.
    decide_content_root();
    const std::string &root = s_game.content_root;
    const std::string &id = s_game.title_id;
    // With root "./gamedata/dev_hdd0/game" and id "ABCD12345", the game folder is
    // "./gamedata/dev_hdd0/game/ABCD12345", and USRDIR lies inside it.
    s_game.game_dir = root + "/" + id;
    s_game.game_usrdir = root + "/" + id + "/USRDIR";
    s_game.game_tmp = root + "/" + id + "_TMP";
    uint32_t type = s_game.hdd_game ? 2u : 1u;
    su_store32(hle_lo32(r3), type);
    su_store32(hle_lo32(r4), 0);
    write_size_record(hle_lo32(r5));
    if (hle_lo32(r6) != 0) su_write_text(hle_lo32(r6), id.c_str(), 31);
    // Keeps the same choice as the reported type, so a following ContentPermit hands out disc
    // paths for type 1 and game-data paths for type 2.
    s_game.disc_boot = !s_game.hdd_game;
    s_game.current_dir = cut(id.c_str(), DIR_MAX);
    std::printf("[cellGame] BootCheck: type=%u, titleId='%s'\n", type, id.c_str());
    return 0;
}

uint64_t cellGameDataCheck_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    // Answers 0 when the content is there and 2 when its folder is missing. The name is remembered
    // in both cases, so that a following CreateGameData knows which folder to make.
    uint32_t type = hle_lo32(r3);
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    std::string dir = guest_dir_or_title(hle_lo32(r4));
    std::printf("[cellGame] DataCheck(type=%u, dir='%s')\n", type, dir.c_str());
    s_game.disc_boot = type == 1;
    s_game.current_dir = cut(dir.c_str(), DIR_MAX);
    // Comes before the size record, whose free space is measured at the content root.
    decide_content_root();
    uint32_t size = hle_lo32(r5);
    write_size_record(size);
    // Type 1 is disc content, so no host folder is looked up.
    if (type == 1) return 0;
    if (platform_path_state(s_game.content_root + "/" + dir) == PLATFORM_PATH_DIRECTORY) return 0;
    // Replaces the -1 that write_size_record just stored: a folder that does not exist has a known
    // size of 0.
    if (size != 0) su_store32(size + 4, 0);
    return 2;
}

uint64_t cellGameContentPermit_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    // Turns the last check into paths the game can open. Disc content gets fixed paths and touches
    // no host folder; game data gets its folders made first, so the returned paths can be used at
    // once.
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    std::printf("[cellGame] ContentPermit() -> %s\n", s_game.disc_boot ? "/dev_bdvd/PS3_GAME" : "game-data dir");
    if (s_game.disc_boot) {
        write_guest_path(hle_lo32(r3), "/dev_bdvd/PS3_GAME");
        write_guest_path(hle_lo32(r4), "/dev_bdvd/PS3_GAME/USRDIR");
        return 0;
    }
    const std::string &dir = s_game.current_dir;
    bool game_paths = !s_game.game_dir.empty();
    // Both names become host folders below, so both are checked before anything is made. The title
    // id matters only after BootCheck, when game_dir was built from it. With directory "SAVE" and
    // title id "..", the call fails and writes no path.
    if (!folder_name_ok(dir) || (game_paths && !folder_name_ok(s_game.title_id))) return code(CELL_GAME_ERROR_PARAM);
    if (game_paths) {
        make_folders(s_game.game_dir);
        make_folders(s_game.game_usrdir);
    }
    // This folder hangs from vfs_root, not from content_root, and the two can differ, for example
    // when PS3_HDD0_ROOT is set. A vfs_root of "/data" gives "/data/game/<dir>/USRDIR".
    const char *base = vfs_root != nullptr ? vfs_root : ".";
    make_folders(std::string(base) + "/game/" + dir + "/USRDIR");
    write_guest_path(hle_lo32(r3), "/dev_hdd0/game/" + dir);
    write_guest_path(hle_lo32(r4), "/dev_hdd0/game/" + dir + "/USRDIR");
    return 0;
}

uint64_t cellGameDataCheckCreate2_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    // Version must be 0 and a callback is required. Testing one byte at dir is enough to refuse a
    // null or unmapped name before it is read.
    uint32_t version = hle_lo32(r3), dir = hle_lo32(r4), func_stat = hle_lo32(r6);
    if (version != 0 || func_stat == 0 || !su_range_ok(dir, 1)) return code(CELL_GAME_ERROR_PARAM);
    int32_t r = static_cast<int32_t>(run_stat_callback("DataCheckCreate2", version, dir, func_stat));
    // Zero and positive callback results all count as success; a negative one becomes the
    // parameter error.
    return r < 0 ? code(CELL_GAME_ERROR_PARAM) : 0;
}

uint64_t cellGameDataCheckCreate_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                     uint64_t r9, uint64_t r10) {
    std::printf("[cellGame] DataCheckCreate -> Create2%c", '\n');
    // The registers are passed on unchanged, so the same checks and error codes apply.
    return cellGameDataCheckCreate2_hle(r3, r4, r5, r6, r7, r8, r9, r10);
}

// Works like DataCheckCreate2 with two differences: the version is logged but not checked, and a
// refusal by the callback has its own error code, apart from the one for bad arguments.
uint64_t cellHddGameCheck_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    uint32_t version = hle_lo32(r3), dir = hle_lo32(r4), func_stat = hle_lo32(r6);
    if (func_stat == 0 || !su_range_ok(dir, 1)) return code(CELL_HDDGAME_ERROR_PARAM);
    int32_t r = static_cast<int32_t>(run_stat_callback("HddGameCheck", version, dir, func_stat));
    return r < 0 ? code(CELL_HDDGAME_ERROR_CBRESULT) : 0;
}

uint64_t cellGameCreateGameData_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::printf("[cellGame] CreateGameData()\n");
    // r3 must not be 0, but what it points to is not read.
    if (hle_lo32(r3) == 0) return code(CELL_GAME_ERROR_PARAM);
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    decide_content_root();
    // Uses the directory named by the last check, or the title id if no check has run. The folders
    // go under content_root, where DataCheck looks, so a later DataCheck finds them.
    std::string dir = s_game.current_dir.empty() ? s_game.title_id : s_game.current_dir;
    if (!folder_name_ok(dir)) return code(CELL_GAME_ERROR_PARAM);
    std::string folder = s_game.content_root + "/" + dir;
    make_folders(folder);
    make_folders(folder + "/USRDIR");
    write_guest_path(hle_lo32(r4), "/dev_hdd0/game/" + dir);
    write_guest_path(hle_lo32(r5), "/dev_hdd0/game/" + dir + "/USRDIR");
    return 0;
}

uint64_t cellGameDeleteGameData_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::string dir;
    bool given = su_read_text(hle_lo32(r3), DIR_MAX, &dir);
    std::printf("[cellGame] DeleteGameData(dir='%s')\n", given ? dir.c_str() : "<null>");
    // A name that cannot be read is the only error. A readable name gets 0 while the folder stays
    // on the host.
    if (!given) return code(CELL_GAME_ERROR_PARAM);
    std::printf("[cellGame] WARNING: DeleteGameData not performing recursive delete for safety\n");
    return 0;
}

uint64_t cellGameGetParamString_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    int32_t id = static_cast<int32_t>(r3);
    uint32_t buf = hle_lo32(r4), size = hle_lo32(r5);
    std::printf("[cellGame] GetParamString(id=%d, bufsize=%u)\n", id, size);
    // The text is padded over the full size, so the whole buffer has to be valid, not just the
    // part the text needs.
    if (size == 0 || !su_range_ok(buf, size)) return code(CELL_GAME_ERROR_PARAM);
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    std::string text;
    // Ids 0 to 21 share the one stored title. An unknown id leaves text empty, so the game
    // receives a cleared buffer and 0 instead of an error.
    if (id >= 0 && id <= 21) {
        text = s_game.title;
    } else if (id == 100) {
        text = s_game.title_id;
    } else if (id == 101) {
        text = s_game.version;
    } else if (id == 105) {
        text = s_game.system_version;
    } else if (id == 106) {
        text = s_game.app_version;
    } else {
        std::printf("[cellGame] WARNING: unknown param string id %d\n", id);
    }
    su_write_text_padded(buf, text.c_str(), size);
    return 0;
}

uint64_t cellGameSetParamString_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    // Changes the value in memory, where GetParamString and the later checks read it; nothing is
    // written to a PARAM.SFO. An unknown id is logged and answered with 0.
    int32_t id = static_cast<int32_t>(r3);
    std::string text;
    // Reads up to the longest limit, since the field is not known yet; the cut below then applies
    // the field's own. A 20-character version keeps 15 characters.
    if (!su_read_text(hle_lo32(r4), TITLE_MAX, &text)) return code(CELL_GAME_ERROR_PARAM);
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    std::string *field = nullptr;
    size_t max = 0;
    if (id >= 0 && id <= 21) {
        field = &s_game.title, max = TITLE_MAX;
    } else if (id == 100) {
        field = &s_game.title_id, max = TITLE_ID_MAX;
    } else if (id == 101) {
        field = &s_game.version, max = VERSION_MAX;
    } else if (id == 105) {
        field = &s_game.system_version, max = VERSION_MAX;
    } else if (id == 106) {
        field = &s_game.app_version, max = VERSION_MAX;
    }
    if (field == nullptr) {
        std::printf("[cellGame] SetParamString: unknown param id %d (ignored)\n", id);
        return 0;
    }
    *field = cut(text.c_str(), max);
    // The path translators follow the title id, so they must hear of this change; the other fields
    // do not concern them.
    if (field == &s_game.title_id) note_hdd_title_locked();
    std::printf("[cellGame] SetParamString(id=%d) = \"%s\"\n", id, field->c_str());
    return 0;
}

uint64_t cellGameGetParamInt_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    int32_t id = static_cast<int32_t>(r3);
    std::printf("[cellGame] GetParamInt(id=%d)\n", id);
    uint32_t out = hle_lo32(r4);
    if (!su_range_ok(out, 4)) return code(CELL_GAME_ERROR_PARAM);
    // Ids 102 to 104 merely avoid the warning. The stored answer is 0 for every id.
    if (id < 102 || id > 104) std::printf("[cellGame] WARNING: unknown param int id %d\n", id);
    guest_store32(out, 0);
    return 0;
}

uint64_t cellGameGetSizeKB_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellGame] GetSizeKB()\n");
    // The size is reported as 0 KiB; the store itself doubles as the address check.
    if (!su_store32(hle_lo32(r3), 0)) return code(CELL_GAME_ERROR_PARAM);
    return 0;
}

uint64_t cellGameGetLocalWebContentPath_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
    std::printf("[cellGame] GetLocalWebContentPath()\n");
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    // Built from the title id, not from current_dir, so an earlier DataCheck for another directory
    // does not change it. The folder is not created here.
    std::string path = "/dev_hdd0/game/" + s_game.title_id + "/USRDIR/web";
    if (!su_write_text(hle_lo32(r3), path.c_str(), GUEST_PATH_MAX)) return code(CELL_GAME_ERROR_PARAM);
    return 0;
}

uint64_t cellGameContentErrorDialog_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    // No dialog is shown: the request is logged and the call returns at once.
    int32_t type = static_cast<int32_t>(r3);
    const char *name = "<unknown type>";
    switch (type) {
    case 0: name = "BROKEN_GAMEDATA"; break;
    case 1: name = "BROKEN_HDDGAME"; break;
    case 2: name = "NOSPACE"; break;
    case 100: name = "BROKEN_EXIT_GAMEDATA"; break;
    case 101: name = "BROKEN_EXIT_HDDGAME"; break;
    case 102: name = "NOSPACE_EXIT"; break;
    default: break;
    }
    std::string dir;
    bool given = su_read_text(hle_lo32(r5), DIR_MAX, &dir);
    std::printf("[cellGame] *** ContentErrorDialog: %s (type=%d) dir='%s' needSizeKB=%d\n", name, type,
                given ? dir.c_str() : "<null>", static_cast<int32_t>(r4));
    if (type > 99) std::printf("[cellGame] *** this is an EXIT dialog -- the title quits after this\n");
    // Flushed because the title may quit right after an exit dialog, and buffered output could
    // then be lost.
    std::fflush(stdout);
    return 0;
}

uint64_t cellGameSetExitParam_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t rec = hle_lo32(r3);
    // The record is copied straight from host memory at vm_base + rec, so the full 52 bytes must
    // pass this check first.
    if (!su_range_ok(rec, EXIT_PARAM_SIZE)) {
        std::printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", 0u, "(null)");
        return code(CELL_GAME_EINVAL);
    }
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    std::memcpy(s_game.exit_param, vm_base + rec, EXIT_PARAM_SIZE);
    s_game.exit_param_set = true;
    // The 16 id bytes may fill their field without a terminator, so the copy has one extra byte
    // for it.
    char id[17];
    std::memcpy(id, s_game.exit_param + 4, 16);
    id[16] = '\0';
    std::printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", vm_peek32(rec), id);
    return 0;
}

uint64_t cellGameGetExitParam_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellGameExec] GetExitParam()\n");
    uint32_t rec = hle_lo32(r3);
    if (!su_range_ok(rec, EXIT_PARAM_SIZE)) return code(CELL_GAME_EINVAL);
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    // Tells a record that was never set from one full of zeros. Reading does not clear the flag,
    // so the game can fetch the record again.
    if (!s_game.exit_param_set) return code(CELL_GAME_ENOENT);
    su_write_bytes(rec, s_game.exit_param, EXIT_PARAM_SIZE);
    return 0;
}

uint64_t cellGameExitToShelf_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellGameExec] ExitToShelf() -- terminating process\n");
    {
        // The inner scope releases the lock before the process ends, so that shutdown work on
        // other threads is not left waiting for it.
        std::lock_guard<std::recursive_mutex> hold(s_game.lock);
        if (s_game.exit_param_set) {
            char id[17];
            std::memcpy(id, s_game.exit_param + 4, 16);
            id[16] = '\0';
            // Puts the big-endian type together byte by byte, whatever the host's byte order: 00
            // 00 00 02 gives 2.
            uint32_t type = static_cast<uint32_t>(s_game.exit_param[0]) << 24 | s_game.exit_param[1] << 16 |
                            s_game.exit_param[2] << 8 | s_game.exit_param[3];
            std::printf("[cellGameExec]   Next title: %.16s (type=%u)\n", id, type);
        }
    }
    // No value is returned after this call, so it relies on process_end not coming back.
    process_end(0);
}

uint64_t cellGameGetBootGameInfo_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    std::printf("[cellGameExec] GetBootGameInfo() -> DISC\n");
    // A fixed answer that does not look at the stored game type: type 1, a zeroed 32-byte name if
    // the game asked for one, and 0 in the last field.
    su_store32(hle_lo32(r3), 1);
    if (hle_lo32(r4) != 0) su_zero(hle_lo32(r4), 32);
    su_store32(hle_lo32(r5), 0);
    return 0;
}

// ---- cellGameRecording -------------------------------------------------------------------------------

uint64_t cellGameRecordingInit_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellGameRecording] Init()\n");
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    // A second Init without an End in between is an error and leaves a running recording as it is.
    if (s_game.recording_init) return code(CELL_GAMERECORDING_ERROR_ALREADY_INITIALIZED);
    s_game.recording_init = true;
    s_game.recording = false;
    return 0;
}

uint64_t cellGameRecordingEnd_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellGameRecording] End()\n");
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    // End succeeds even without an Init, and it also stops a recording, so the next Init starts
    // from a clear state.
    s_game.recording_init = false;
    s_game.recording = false;
    return 0;
}

namespace {

// Common body of Start, Stop, Pause and Resume, which differ in the flag value and the log. A null
// log name keeps the call silent. Without a prior Init the flag stays unchanged.
uint64_t recording_set(const char *log, bool on) {
    if (log != nullptr) std::printf("[cellGameRecording] %s()\n", log);
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    if (!s_game.recording_init) return code(CELL_GAMERECORDING_ERROR_NOT_INITIALIZED);
    s_game.recording = on;
    return 0;
}

}  // namespace

uint64_t cellGameRecordingStart_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return recording_set("Start", true);
}

uint64_t cellGameRecordingStop_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return recording_set("Stop", false);
}

uint64_t cellGameRecordingPause_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Pause sets the same flag as Stop, so no paused state is kept, and Resume works after either.
    return recording_set(nullptr, false);
}

uint64_t cellGameRecordingResume_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return recording_set(nullptr, true);
}

uint64_t cellGameRecordingIsRecording_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    // The error shares the return value with the answer, so a caller must compare with 1 and not
    // just test for nonzero.
    if (!s_game.recording_init) return code(CELL_GAMERECORDING_ERROR_NOT_INITIALIZED);
    return s_game.recording ? 1 : 0;
}

uint64_t cellGameRecordingGetDuration_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    std::lock_guard<std::recursive_mutex> hold(s_game.lock);
    // The Init test comes before the address test, so a bad pointer without Init reports the
    // missing Init. The duration stored is 0.
    if (!s_game.recording_init) return code(CELL_GAMERECORDING_ERROR_NOT_INITIALIZED);
    if (!su_store32(hle_lo32(r3), 0)) return code(CELL_GAMERECORDING_ERROR_PARAM);
    return 0;
}
