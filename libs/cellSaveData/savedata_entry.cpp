// cellSaveData's entry points, the scratch region, the directory scan, the fixed-directory and
// delete flows, the picker and read-hook installation and the ninth-argument read of the
// context-record entry points.
//
// One lock serialises the entry points: the scratch region, its cursor and the cancel flag are
// shared by every flow. A save-data call made from inside one of the game's save-data callbacks on
// the same thread would clobber the records its caller is using; it is refused as having no scratch
// space. Before any flow reads the root, the lock holder clears what a killed runner left behind.
//
// The flows in progress are counted, so that the runner's tear-down can let a save in flight
// finish before the process ends; once the tear-down has begun, no new flow starts.
#include "libs/cellSaveData/savedata_internal.h"

#include "libs/cellSysutil/sysutil_guest.h"
#include "platform/platform_file.h"
#include "runtime/env_switch.h"
#include "runtime/hle/hle.h"
#include "runtime/ppu/ppu_context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Starts with a slash because cellSaveData_root_of joins it to the gamedata root by plain
// concatenation.
constexpr const char *SAVEDATA_SUBPATH = "/dev_hdd0/home/00000001/savedata";
constexpr const char *DEFAULT_GAMEDATA_ROOT = "./gamedata";
constexpr size_t PREFIX_MAX = 1023;
constexpr uint64_t ARG9_DEFAULT_OFFSET = 112;

// entry_lock guards scratch_base, scratch_size, cursor and cancelled, which are plain fields and
// may only be touched by the thread holding an EntryLock. picker and read_hook are atomics because
// their setters take no lock. root and arg9_offset are each filled once, under their own
// once_flag.
struct SaveDataState {
    std::mutex entry_lock;
    uint32_t scratch_base = SAVEDATA_SCRATCH_BASE;
    uint32_t scratch_size = SAVEDATA_SCRATCH_SIZE;
    uint32_t cursor = 0;
    bool cancelled = false;
    std::atomic<SaveDataPicker> picker{nullptr};
    std::atomic<SaveDataReadHook> read_hook{nullptr};
    std::once_flag root_once;
    std::string root;
    std::once_flag arg9_once;
    uint64_t arg9_offset = ARG9_DEFAULT_OFFSET;
};

SaveDataState s_save;
// Per thread, so it tells a nested call on this thread from a call on another thread. The other
// thread simply waits for entry_lock, while a nested call would block for good on a std::mutex its
// own thread already holds.
thread_local bool t_in_flow = false;

// Counts flows separately from entry_lock, so the tear-down can wait with a timeout without ever
// taking entry_lock. One condition variable serves both kinds of waiter: threads wanting to start
// and cellSaveData_finish_flows.
struct FlowGate {
    std::mutex lock;
    std::condition_variable changed;
    uint32_t flows = 0;   // entry points between their start and their answer
    bool closed = false;  // the tear-down has begun
};
FlowGate s_gate;

// A flow that would start once the runner is ending never does: its thread waits here until the
// process ends, so every save stays as it is.
void gate_enter() {
    std::unique_lock<std::mutex> hold(s_gate.lock);
    // Nothing sets closed back to false, so a thread that finds it true stays in this wait. The
    // wait releases the gate lock, so running flows can still get through gate_leave.
    s_gate.changed.wait(hold, [] { return !s_gate.closed; });
    ++s_gate.flows;
}

void gate_leave() {
    std::lock_guard<std::mutex> hold(s_gate.lock);
    --s_gate.flows;
    // Wakes every waiter because threads parked in gate_enter share this condition variable.
    // Waking just one could pick such a thread and leave cellSaveData_finish_flows asleep until
    // its timeout.
    s_gate.changed.notify_all();
}

// Zero-extends a 32-bit result code into the 64-bit return value of the _hle entry points; set_r3
// is the sign-extending counterpart for the context-record ones.
uint64_t code(uint32_t c) { return c; }

// Held for a whole entry point. ok is false for a call made from inside another flow's callbacks
// on this thread.
class EntryLock {
public:
    EntryLock() {
        // This test must come before gate_enter and the mutex. The outer flow on this thread
        // cannot finish until the nested call returns, so waiting here would deadlock both. ok_
        // stays false, so the destructor undoes nothing.
        if (t_in_flow) {
            std::printf("[cellSaveData] save-data call from inside a save-data callback refused\n");
            return;
        }
        // The flow is counted before it waits for entry_lock, so calls queued behind a running
        // flow are also waited for by cellSaveData_finish_flows. The gate lock is released again
        // before entry_lock is taken, so the two are never held together here.
        gate_enter();
        hold_ = std::unique_lock<std::mutex>(s_save.entry_lock);
        t_in_flow = true;
        ok_ = true;
        // Runs with entry_lock held, so no other flow can be working under the root while
        // leftovers are cleared. It also means each successful entry, even one that only moves the
        // scratch region, passes through recovery first.
        savedata_recover(cellSaveData_root());
    }
    ~EntryLock() {
        if (!ok_) return;
        // Undoes the constructor in reverse. The flow is uncounted last, so once the count reaches
        // zero no flow still holds entry_lock.
        t_in_flow = false;
        hold_.unlock();
        gate_leave();
    }
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;
    bool ok() const { return ok_; }

private:
    std::unique_lock<std::mutex> hold_;
    bool ok_ = false;
};

// Drops the success flag of su_read_text, so callers judge the text itself: names go through
// savedata_dir_name_ok, and an empty prefix matches every folder. Use su_read_text directly where
// a bad address must be told apart from empty text, as print_auto does.
std::string guest_text(uint32_t a, size_t max) {
    std::string s;
    su_read_text(a, max, &s);
    return s;
}

// ---- Scan --------------------------------------------------------------------------------------------

bool prefix_matches(const std::string &prefix, const std::string &name) {
    // The prefix is a list of alternatives separated by '|'. With "ABC|DEF", find gives 3, so
    // "ABC" is tried first, then at becomes 4 and "DEF" is tried as the last piece. An empty list
    // accepts every name.
    if (prefix.empty()) return true;
    size_t at = 0;
    while (at <= prefix.size()) {
        size_t bar = prefix.find('|', at);
        std::string piece = prefix.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        // Empty pieces are skipped, otherwise a trailing bar as in "ABC|" would yield a piece that
        // matches every folder. A prefix of just "|" therefore matches nothing, unlike an empty
        // prefix.
        if (!piece.empty() && name.compare(0, piece.size(), piece) == 0) return true;
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return false;
}

// Unlike prefix_matches this compares whole names: "A|B" holds "A" and "B" but not "AB". A null or
// empty list holds nothing, which is how savedata_scan switches hiding off.
bool named_in(const char *list, const std::string &name) {
    if (list == nullptr || *list == '\0') return false;
    std::string l = list;
    size_t at = 0;
    for (;;) {
        size_t bar = l.find('|', at);
        if (l.compare(at, bar == std::string::npos ? std::string::npos : bar - at, name) == 0) return true;
        if (bar == std::string::npos) return false;
        at = bar + 1;
    }
}

// Sort type 1 compares sub-titles first and times second; any other value compares times first and
// sub-titles second. The folder name breaks the remaining ties, and since names are unique within
// the root, the order does not depend on how the directory was read.
int compare_entries(const SaveDataListEntry &a, const SaveDataListEntry &b, uint32_t sort_type) {
    int sub = std::strcmp(a.sub_title, b.sub_title);
    int time = a.mtime < b.mtime ? -1 : a.mtime > b.mtime ? 1 : 0;
    int r = sort_type == 1 ? (sub != 0 ? sub : time) : (time != 0 ? time : sub);
    return r != 0 ? r : std::strcmp(a.dir_name, b.dir_name);
}

// FixedSave's free slot: "NAME-NN" with the first NN whose folder is missing or holds no PARAM.SFO.
std::string find_new_slot(const std::string &name) {
    size_t n = name.size();
    // Only names ending in a hyphen and two digits qualify, from 3 to 29 characters long. The cast
    // to unsigned char is needed because isdigit is undefined for negative char values, which
    // guest text can contain.
    if (n < 3 || n > 29 || name[n - 3] != '-' || !std::isdigit(static_cast<unsigned char>(name[n - 2])) ||
        !std::isdigit(static_cast<unsigned char>(name[n - 1])))
        return {};
    // Keeps the hyphen: "GAME-07" has 7 characters, so the stem is "GAME-" and the slots tried are
    // "GAME-00", "GAME-01" and so on. The search starts at 00 whatever number the game asked for,
    // so it may return a lower one.
    std::string stem = name.substr(0, n - 2);
    for (int nn = 0; nn < 100; ++nn) {
        char slot[40];
        std::snprintf(slot, sizeof slot, "%s%02d", stem.c_str(), nn);
        std::string dir = cellSaveData_root() + "/" + slot;
        if (platform_path_state(dir) != PLATFORM_PATH_DIRECTORY ||
            platform_path_state(dir + "/PARAM.SFO") != PLATFORM_PATH_FILE)
            return slot;
    }
    // Reached when all hundred slots hold a save, and also the answer for a name of the wrong
    // form. The caller then keeps the game's own name.
    return {};
}

bool set_records_ok(uint32_t set_list, uint32_t set_buf) {
    return su_range_ok(set_list, SAVE_SET_LIST_SIZE) && su_range_ok(set_buf, SAVE_SET_BUF_SIZE);
}

// Reads the sort type at offset 0 of the set list, the sort order at offset 4 and the address of
// the prefix text at offset 8. Callers must have passed set_list through set_records_ok first, as
// these reads are unchecked.
void scan_for(uint32_t set_list, uint32_t capacity, bool hide_stubs, SaveScan *scan) {
    std::string prefix = guest_text(vm_peek32(set_list + 8), PREFIX_MAX);
    savedata_scan(prefix, capacity, vm_peek32(set_list), vm_peek32(set_list + 4), hide_stubs, scan);
}

// The fixed list for funcFixed: SaveCbResult, SaveListGet, SaveFixedSet and the items, in that
// order from the scratch base. False when any does not fit.
bool fixed_records(const SaveScan &scan, uint32_t listed, uint32_t userdata, uint32_t *cb, uint32_t *get,
                   uint32_t *set) {
    // Starting over at the base discards every record taken before, so this must not run while a
    // callback's records are still in use. EntryLock makes sure no other flow has any.
    savedata_scratch_reset();
    *cb = savedata_scratch_take(SAVE_CB_RESULT_SIZE);
    *get = savedata_scratch_take(SAVE_FIXED_LIST_GET_SIZE);
    *set = savedata_scratch_take(SAVE_FIXED_SET_SIZE);
    // listed is at most SAVEDATA_DIRLIST_MAX in both callers, which keeps the product small. With
    // nothing listed no block is taken and list is 0, so the check below treats 0 as a failure
    // only when there were items to place.
    uint32_t list = listed > 0 ? savedata_scratch_take(listed * SAVE_DIR_ITEM_SIZE) : 0;
    if (*cb == 0 || *get == 0 || *set == 0 || (listed > 0 && list == 0)) return false;
    // Userdata goes at offset 16 of the result record, where the callback can read and replace it;
    // savedata_fixed reads it back from there afterwards.
    guest_store32(*cb + 16, userdata);
    // The game gets both the number of matching saves and the number actually listed. With 10
    // found and room for 4, it sees 10, 4 and the address of four items.
    guest_store32(*get, scan.found);
    guest_store32(*get + 4, listed);
    guest_store32(*get + 8, list);
    // Each item is a 32-byte folder name followed by the 8-byte list parameter. Names accepted by
    // savedata_dir_name_ok have at most 31 characters, so the name field keeps its terminator.
    for (uint32_t i = 0; i < listed; ++i) {
        su_write_bytes(list + i * SAVE_DIR_ITEM_SIZE, scan.items[i].name, 32);
        su_write_bytes(list + i * SAVE_DIR_ITEM_SIZE + 32, scan.items[i].list_param, 8);
    }
    return true;
}

uint32_t fixed_fail(const char *reason, uint32_t rc) {
    std::printf("[cellSaveData] %s: %s (rc=0x%08X)\n", "savedata_fixed", reason, rc);
    return rc;
}

// Lists the matching saves, lets funcFixed pick a folder and then hands that folder to
// savedata_run. Shared by the fixed and the list-auto entry points; the caller must hold an
// EntryLock. new_slot allows an occupied folder to be swapped for a free one.
uint32_t savedata_fixed(bool is_save, bool new_slot, uint32_t set_list, uint32_t set_buf, uint32_t func_fixed,
                        uint32_t func_stat, uint32_t func_file, uint32_t userdata) {
    if (!set_records_ok(set_list, set_buf) || func_fixed == 0)
        return fixed_fail("setList/setBuf/funcFixed is NULL", CELL_SAVEDATA_ERROR_PARAM);
    if (guest_call_hook_missing()) return fixed_fail("no guest caller installed", CELL_SAVEDATA_ERROR_INTERNAL);
    uint32_t list_max = vm_peek32(set_buf);
    if (list_max > SAVEDATA_DIRLIST_MAX)
        return fixed_fail("dirListMax over CELL_SAVEDATA_DIRLIST_MAX", CELL_SAVEDATA_ERROR_PARAM);
    SaveScan scan;
    // Stubs may be hidden only from loads; a save still sees each folder it could overwrite.
    scan_for(set_list, list_max, !is_save, &scan);
    // A maximum of 0 is valid here: nothing is listed, yet the found count still reaches the game.
    // list_flow differs, taking 0 to mean the largest list. The minimum equals the number of items
    // the scan kept, so fixed_records indexes within them.
    uint32_t listed = std::min(scan.found, list_max);
    uint32_t cb, get, set;
    if (!fixed_records(scan, listed, userdata, &cb, &get, &set)) return CELL_SAVEDATA_ERROR_INTERNAL;
    int32_t result = savedata_call(func_fixed, cb, get, set);
    // Results 1 and 2 end the flow successfully without touching any save, so neither funcStat nor
    // the folder name is looked at. Only 0 goes on to savedata_run.
    if (result == 1 || result == 2) return 0;
    if (result != 0) {
        std::printf("[cellSaveData] savedata_fixed: cbresult=%d listed=%u/%u prefix='%s' root='%s'\n", result, listed,
                    scan.found, guest_text(vm_peek32(set_list + 8), PREFIX_MAX).c_str(), cellSaveData_root().c_str());
        const char *reason = "funcFixed returned an unknown cbresult";
        switch (result) {
        case -1: reason = "funcFixed: ERR_NOSPACE"; break;
        case -2: reason = "funcFixed: ERR_FAILURE"; break;
        case -3: reason = "funcFixed: ERR_BROKEN"; break;
        case -4: reason = "funcFixed: ERR_NODATA -- it found nothing it wanted in our dirList"; break;
        case -5: reason = "funcFixed: ERR_INVALID"; break;
        default: break;
        }
        return fixed_fail(reason, CELL_SAVEDATA_ERROR_CBRESULT);
    }
    // Checked only after the callback, so a game whose funcFixed ends the flow itself may pass no
    // funcStat.
    if (func_stat == 0) return fixed_fail("funcStat is NULL", CELL_SAVEDATA_ERROR_PARAM);
    // The callback answers in the set record: the address of the folder name at offset 0 and the
    // option at offset 8. If it writes no name, the address is still 0 and the flow is refused.
    uint32_t name_addr = vm_peek32(set), option = vm_peek32(set + 8);
    if (name_addr == 0 || option >= 2)
        return fixed_fail("funcFixed set no dirName, or an out-of-range option", CELL_SAVEDATA_ERROR_PARAM);
    std::string name = guest_text(name_addr, 32);
    // The name is about to be joined to the save root, so separators, leading dots and control
    // characters must be refused before any path is built from it.
    if (!savedata_dir_name_ok(name)) return fixed_fail("funcFixed set an unusable dirName", CELL_SAVEDATA_ERROR_PARAM);
    if (new_slot) {
        const char *flag = std::getenv("PS3_SAVEDATA_NEW_SLOT_FIXED");
        std::string dir = cellSaveData_root() + "/" + name;
        // The switch is off unless the variable starts with '1'. Even then the name changes only
        // when its folder already holds a PARAM.SFO; a first save goes where the game asked. The
        // variable is read on each save, not cached.
        if (flag != nullptr && flag[0] == '1' && platform_path_state(dir + "/PARAM.SFO") == PLATFORM_PATH_FILE) {
            std::string slot = find_new_slot(name);
            if (!slot.empty()) {
                std::printf("[cellSaveData] %s: '%s' exists, saving to new slot '%s'\n", "savedata_fixed",
                            name.c_str(), slot.c_str());
                name = slot;
            }
        }
    }
    std::printf("[cellSaveData] %s: proceeding with dir='%s' (%u listed)\n", "savedata_fixed", name.c_str(), listed);
    // Userdata is read back from the result record because funcFixed may have replaced it; the
    // value passed in could be stale by now.
    return savedata_run(name, is_save, set_buf, func_stat, func_file, vm_peek32(cb + 16));
}

uint32_t list_flow(bool is_save, uint32_t set_list, uint32_t set_buf, uint32_t func_list, uint32_t func_stat,
                   uint32_t func_file, uint32_t userdata) {
    if (!set_records_ok(set_list, set_buf) || func_list == 0 || func_stat == 0) return CELL_SAVEDATA_ERROR_PARAM;
    uint32_t capacity = vm_peek32(set_buf);
    // A game that gives no list size gets the largest list rather than an empty one.
    if (capacity == 0) capacity = SAVEDATA_DIRLIST_MAX;
    SaveScan scan;
    scan_for(set_list, capacity, !is_save, &scan);
    std::string chosen;
    int32_t r = savedata_list_choose(func_list, scan, set_buf, is_save, userdata, &chosen);
    // Cancellation is tested before the result, so a cancelled choice is reported as such whatever
    // r holds.
    if (savedata_cancelled()) return CELL_SAVEDATA_RESULT_CANCEL;
    if (r < 0) return CELL_SAVEDATA_ERROR_CBRESULT;
    // With no choice made, the first save in sort order is used. If the scan is empty as well
    // there is nothing to run, and the answer is NODATA, for a save as well as for a load.
    if (chosen.empty() && !scan.items.empty()) chosen = scan.items[0].name;
    if (chosen.empty()) return CELL_SAVEDATA_ERROR_NODATA;
    return savedata_run(chosen, is_save, set_buf, func_stat, func_file, userdata);
}

// Needs no scan or choice, since the game names the folder itself; the name goes to savedata_run
// as read.
uint32_t auto_flow(bool is_save, uint32_t dir_addr, uint32_t set_buf, uint32_t func_stat, uint32_t func_file,
                   uint32_t userdata) {
    if (!su_range_ok(set_buf, SAVE_SET_BUF_SIZE) || func_stat == 0 || !su_range_ok(dir_addr, 1))
        return CELL_SAVEDATA_ERROR_PARAM;
    uint32_t rc = savedata_run(guest_text(dir_addr, 32), is_save, set_buf, func_stat, func_file, userdata);
    // A load that finds no data counts as success for the game. For a save the same code is passed
    // on unchanged.
    return !is_save && rc == CELL_SAVEDATA_ERROR_NODATA ? 0 : rc;
}

void print_auto(const char *what, uint32_t version, uint32_t dir_addr) {
    std::string dir;
    bool given = su_read_text(dir_addr, 32, &dir);
    std::printf("[cellSaveData] %s(version=%u, dir='%s')\n", what, version, given ? dir.c_str() : "<null>");
}

// The ninth argument of the context-record entry points: the low word of the doubleword at the
// caller's stack pointer + offset (112: the ninth slot of the parameter save area).
uint32_t stack_userdata(PpuContext *ctx) {
    // Guest addresses are 32 bits wide, so only the low half of r1 is used.
    uint32_t sp = static_cast<uint32_t>(ctx->gpr[1]);
    auto doubleword = [&](uint64_t off) -> uint64_t {
        uint64_t a = static_cast<uint64_t>(sp) + off;
        // The sum is kept in 64 bits so that a stack pointer near the top of memory cannot wrap to
        // a low address: 0xFFFFFFF0 + 112 gives 0x100000060 and is rejected. A slot that cannot be
        // read yields 0, hence userdata 0.
        return a + 8 <= 0x100000000ull && su_range_ok(static_cast<uint32_t>(a), 8) ? vm_peek64(static_cast<uint32_t>(a))
                                                                                   : 0;
    };
    // The offset is settled by the first call and kept for the rest of the process. That call also
    // prints the slots from SP+48 to SP+136 and marks the one in use, so a wrong offset can be
    // spotted. Slots are 8 bytes, so the ninth lies at 48 + 8 * 8 = 112.
    std::call_once(s_save.arg9_once, [&] {
        s_save.arg9_offset = env_number("PS3_SAVEDATA_ARG9_OFF", ARG9_DEFAULT_OFFSET, 0);
        std::printf("[cellSaveData] caller SP=0x%08X param-save-area window:\n", sp);
        for (uint64_t off = 48; off <= 136; off += 8) {
            std::printf("    SP+%3u = 0x%016llX%s\n", static_cast<unsigned>(off),
                        static_cast<unsigned long long>(doubleword(off)),
                        off == s_save.arg9_offset ? "   <- taking as arg9 (userdata)" : "");
        }
    });
    return static_cast<uint32_t>(doubleword(s_save.arg9_offset));
}

// Sign-extends the code to fill the 64-bit register: 0x80000001 becomes 0xFFFFFFFF80000001, while
// 0 stays 0.
void set_r3(PpuContext *ctx, uint32_t rc) { ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rc))); }

uint32_t list_auto(bool is_save, uint32_t version, uint32_t err_dialog, uint32_t set_list, uint32_t set_buf,
                   uint32_t func_fixed, uint32_t func_stat, uint32_t func_file, uint32_t userdata) {
    // Refused before the lock is taken, so a bad value neither waits for a running flow nor
    // triggers recovery.
    if (err_dialog > 2) return CELL_SAVEDATA_ERROR_PARAM;
    std::printf("[cellSaveData] %s(version=%u)\n", is_save ? "ListAutoSave" : "ListAutoLoad", version);
    EntryLock lock;
    if (!lock.ok()) return CELL_SAVEDATA_ERROR_INTERNAL;
    // new_slot is false, so a list-auto save always goes to the very folder funcFixed named.
    return savedata_fixed(is_save, false, set_list, set_buf, func_fixed, func_stat, func_file, userdata);
}

// The user number is only logged; every user shares the one save root.
uint32_t user_auto(bool is_save, uint32_t user, uint32_t dir_addr, uint32_t set_buf, uint32_t func_stat,
                   uint32_t func_file, uint32_t userdata) {
    std::printf("[cellSaveData] %s(user=%u, userdata=0x%08X)\n", is_save ? "UserAutoSave" : "UserAutoLoad", user,
                userdata);
    EntryLock lock;
    if (!lock.ok()) return CELL_SAVEDATA_ERROR_INTERNAL;
    return auto_flow(is_save, dir_addr, set_buf, func_stat, func_file, userdata);
}

}  // namespace

// ---- Module state ------------------------------------------------------------------------------------

void savedata_scratch_reset() { s_save.cursor = 0; }

// Hands out blocks from the scratch region at offsets rounded up to 16. With the cursor at 20, a
// request for 10 bytes starts at offset 32 and leaves the cursor at 42. Returns 0 on failure, and
// the cursor then stays where it was.
uint32_t savedata_scratch_take(uint32_t bytes) {
    uint32_t at = (s_save.cursor + 15) & ~15u;
    // Compares the request with the room left instead of adding it to the offset, so a huge size
    // cannot wrap and appear to fit.
    if (at > s_save.scratch_size || bytes > s_save.scratch_size - at) return 0;
    uint32_t a = s_save.scratch_base + at;
    if (!su_zero(a, bytes)) return 0;
    s_save.cursor = at + bytes;
    return a;
}

// A picker set by the host wins; otherwise the one from the UI is used. Setting a null picker
// therefore brings the UI's back.
SaveDataPicker savedata_picker() {
    SaveDataPicker set = s_save.picker.load(std::memory_order_acquire);
    return set != nullptr ? set : savedata_ui_installed_picker();
}
SaveDataReadHook savedata_read_hook() { return s_save.read_hook.load(std::memory_order_acquire); }
void savedata_set_cancelled(bool cancelled) { s_save.cancelled = cancelled; }
bool savedata_cancelled() { return s_save.cancelled; }

void cellSaveData_set_picker(SaveDataPicker picker) { s_save.picker.store(picker, std::memory_order_release); }
void cellSaveData_set_read_hook(SaveDataReadHook hook) { s_save.read_hook.store(hook, std::memory_order_release); }

// An empty root selects the default, giving "./gamedata/dev_hdd0/home/00000001/savedata".
std::string cellSaveData_root_of(const std::string &gamedata_root) {
    return (gamedata_root.empty() ? std::string(DEFAULT_GAMEDATA_ROOT) : gamedata_root) + SAVEDATA_SUBPATH;
}

// The environment is read on the first call only, and later changes to it have no effect. An unset
// variable and an empty one both select the default root.
const std::string &cellSaveData_root() {
    std::call_once(s_save.root_once, [] {
        const char *g = std::getenv("PS3_GAMEDATA_ROOT");
        s_save.root = cellSaveData_root_of(g != nullptr ? g : "");
    });
    return s_save.root;
}

void savedata_set_gamedata_root_for_tests(const std::string &gamedata_root) {
    // Uses up the once_flag first; otherwise the first later call to cellSaveData_root would
    // overwrite the test's root with the one from the environment.
    cellSaveData_root();
    s_save.root = cellSaveData_root_of(gamedata_root);
}

// Calls a guest callback with its three records and returns the first word of the result record,
// which is where the callback leaves its verdict. Without a hook it returns -2, which
// savedata_fixed reports the same way as a failure signalled by the game.
int32_t savedata_call(uint32_t func, uint32_t cb, uint32_t get, uint32_t set) {
    GuestCallHook hook = guest_call_hook;
    if (hook == nullptr) return -2;
    hook(func, cb, get, set, 0, 0, 0, 0, 0);
    return static_cast<int32_t>(vm_peek32(cb));
}

// Accepts 1 to 31 characters, so the name and its terminator fit the 32-byte field of a list item.
// Any leading dot is refused, which covers "." and ".." as well. Every name that becomes a folder
// path in this code's fixed and delete flows must pass here.
bool savedata_dir_name_ok(const std::string &name) {
    if (name.empty() || name.size() > 31 || name == "." || name == ".." || name[0] == '.') return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Like the folder check, but the limit is 12 characters and a leading dot is allowed, so "." and
// ".." must be refused by name.
bool savedata_file_name_ok(const std::string &name) {
    if (name.empty() || name.size() > 12 || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// A stub is a folder holding PARAM.SFO and at most PARAM.PFD beside it; one more entry of any kind
// makes it a real save.
bool savedata_is_stub(const std::string &folder) {
    if (platform_path_state(folder + "/PARAM.SFO") != PLATFORM_PATH_FILE) return false;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n != "PARAM.SFO" && n != "PARAM.PFD") return false;
    }
    // If the folder could not be read to its end, the answer is false, so a save is never hidden
    // on partial evidence.
    return !ec;
}

// Fills out with the saves under the root that match the prefix, sorted. found counts all matches,
// while items and entries hold at most capacity of them, index for index the same saves.
void savedata_scan(const std::string &prefix, uint32_t capacity, uint32_t sort_type, uint32_t sort_order,
                   bool hide_stubs, SaveScan *out) {
    out->items.clear();
    out->entries.clear();
    out->found = 0;
    const std::string &root = cellSaveData_root();
    // Creates the root if need be, so even a load on a fresh installation leaves the folder behind
    // and simply finds no saves.
    platform_create_directories(root);
    const char *hide = hide_stubs ? std::getenv("PS3_SAVEDATA_HIDE_LOAD") : nullptr;
    std::vector<SaveDataListEntry> found;
    std::error_code ec;
    try {
        // Uses the error_code forms, so a directory that cannot be opened or read further ends the
        // loop instead of throwing; the saves gathered up to then are kept.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            // symlink_status does not follow links, so a symbolic link to a folder is not listed
            // as a save.
            if (!fs::is_directory(it->symlink_status(sec))) continue;
            std::string name = it->path().filename().string();
            if (!savedata_dir_name_ok(name) || !prefix_matches(prefix, name)) continue;
            std::string dir = it->path().string();
            // A folder without PARAM.SFO is not a save, the same test find_new_slot uses to call a
            // slot free.
            if (platform_path_state(dir + "/PARAM.SFO") != PLATFORM_PATH_FILE) continue;
            // Both conditions must hold: the folder is named in the variable and is a stub. A
            // named folder with real data stays visible, and the cheap name test avoids reading
            // every folder.
            if (named_in(hide, name) && savedata_is_stub(dir)) {
                std::printf("[cellSaveData] load: hiding stub '%s'\n", name.c_str());
                continue;
            }
            SaveDataListEntry e;
            // Clearing the whole entry gives the fields set only on success, such as mtime and
            // host_path, a defined zero value when their step fails.
            std::memset(&e, 0, sizeof e);
            std::snprintf(e.dir_name, sizeof e.dir_name, "%s", name.c_str());
            SaveParamInfo info;
            paramsfo_read_save_params(dir, &info);
            std::memcpy(e.title, info.title, sizeof e.title);
            std::memcpy(e.sub_title, info.sub_title, sizeof e.sub_title);
            std::memcpy(e.detail, info.detail, sizeof e.detail);
            std::memcpy(e.list_param, info.list_param, sizeof e.list_param);
            long long atime = 0, mtime = 0, ctime = 0;
            if (platform_path_times(dir, &atime, &mtime, &ctime)) e.mtime = mtime;
            uint64_t bytes = 0;
            std::error_code dec;
            for (fs::directory_iterator f(dir, dec), fend; !dec && f != fend; f.increment(dec)) {
                std::error_code fec;
                if (f->is_regular_file(fec)) bytes += f->file_size(fec);
            }
            // Rounds up to whole kilobytes: 1 byte gives 1, 1024 bytes give 1 and 1025 give 2. The
            // cap keeps the narrowing to 32 bits from wrapping. Only files directly in the folder
            // are counted.
            e.size_kb = static_cast<uint32_t>(std::min<uint64_t>((bytes + 1023) / 1024, 0xFFFFFFFFu));
            // A path too long for the field is left empty rather than cut, since a cut path could
            // name a different folder.
            if (dir.size() < sizeof e.host_path) std::memcpy(e.host_path, dir.c_str(), dir.size() + 1);
            found.push_back(e);
        }
    } catch (const std::bad_alloc &) {
        found.clear();  // as when growing the list fails: nothing found
    }
    std::sort(found.begin(), found.end(), [&](const SaveDataListEntry &a, const SaveDataListEntry &b) {
        int c = compare_entries(a, b, sort_type);
        // Order 0 is descending, so with the time-based sort the newest save comes first and is
        // the one list_flow falls back on. Any other order is ascending. Both comparisons are
        // strict, as std::sort requires.
        return sort_order == 0 ? c > 0 : c < 0;
    });
    // Taken before the list is cut to capacity, so the game can tell that there are more saves
    // than it was given.
    out->found = static_cast<uint32_t>(found.size());
    size_t keep = std::min<size_t>(found.size(), capacity);
    for (size_t i = 0; i < keep; ++i) {
        SaveDirItem item;
        std::memcpy(item.name, found[i].dir_name, sizeof item.name);
        std::memcpy(item.list_param, found[i].list_param, sizeof item.list_param);
        out->items.push_back(item);
        out->entries.push_back(found[i]);
    }
}

// ---- Entry points ------------------------------------------------------------------------------------

void cellSaveData_register_ctx_handlers() {
    ppu_hle_override(nid_from_name("cellSaveDataUserAutoLoad"), "cellSaveDataUserAutoLoad",
                     cellSaveDataUserAutoLoad_ctx);
    ppu_hle_override(nid_from_name("cellSaveDataUserAutoSave"), "cellSaveDataUserAutoSave",
                     cellSaveDataUserAutoSave_ctx);
    ppu_hle_override(nid_from_name("cellSaveDataListAutoSave"), "cellSaveDataListAutoSave",
                     cellSaveDataListAutoSave_ctx);
}

uint64_t cellSaveData_register_ctx_handlers_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                uint64_t) {
    std::printf("[cellSaveData] register_ctx_handlers from the game ignored\n");
    return 0;
}

uint64_t cellSaveData_set_scratch_region_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3), size = hle_lo32(r4);
    // The base must be a multiple of 16 because savedata_scratch_take aligns only the offset
    // within the region. The size may not fall below the default, and the end must stay under 4
    // GiB so that 32-bit addresses inside it cannot wrap.
    if (a == 0 || (a & 15u) != 0 || size < SAVEDATA_SCRATCH_SIZE || static_cast<uint64_t>(a) + size >= 0x100000000ull ||
        !vm_range_ok(a, size))
        return code(CELL_SAVEDATA_ERROR_PARAM);
    // Not while a flow on this thread uses the region (its records would move under it).
    EntryLock lock;
    if (!lock.ok()) return code(CELL_SAVEDATA_ERROR_INTERNAL);
    s_save.scratch_base = a;
    s_save.scratch_size = size;
    // The old cursor counts from the old base, so it is reset together with the region.
    s_save.cursor = 0;
    return 0;
}

namespace {

uint64_t list_entry(bool is_save, uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_list,
                    uint64_t func_stat, uint64_t func_file, uint64_t userdata) {
    std::printf("[cellSaveData] %s(version=%u)\n", is_save ? "ListSave2" : "ListLoad2", hle_lo32(version));
    EntryLock lock;
    if (!lock.ok()) return code(CELL_SAVEDATA_ERROR_INTERNAL);
    return code(list_flow(is_save, hle_lo32(set_list), hle_lo32(set_buf), hle_lo32(func_list), hle_lo32(func_stat),
                          hle_lo32(func_file), hle_lo32(userdata)));
}

uint64_t fixed_entry(bool is_save, uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_fixed,
                     uint64_t func_stat, uint64_t func_file, uint64_t userdata) {
    std::printf("[cellSaveData] %s(version=%u)\n", is_save ? "FixedSave2" : "FixedLoad2", hle_lo32(version));
    EntryLock lock;
    if (!lock.ok()) return code(CELL_SAVEDATA_ERROR_INTERNAL);
    // is_save is passed twice, the second time as new_slot: a fixed save may be moved to a free
    // slot, a fixed load never.
    return code(savedata_fixed(is_save, is_save, hle_lo32(set_list), hle_lo32(set_buf), hle_lo32(func_fixed),
                               hle_lo32(func_stat), hle_lo32(func_file), hle_lo32(userdata)));
}

uint64_t auto_entry(bool is_save, uint64_t version, uint64_t dir, uint64_t set_buf, uint64_t func_stat,
                    uint64_t func_file, uint64_t userdata) {
    EntryLock lock;
    if (!lock.ok()) return code(CELL_SAVEDATA_ERROR_INTERNAL);
    (void)version;
    return code(auto_flow(is_save, hle_lo32(dir), hle_lo32(set_buf), hle_lo32(func_stat), hle_lo32(func_file),
                          hle_lo32(userdata)));
}

}  // namespace

// The "2" variants take userdata from r10 and leave r9 unused. The older list and fixed variants
// below pass 0 instead.
uint64_t cellSaveDataListSave2_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                   uint64_t, uint64_t r10) {
    return list_entry(true, r3, r4, r5, r6, r7, r8, r10);
}

uint64_t cellSaveDataListLoad2_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                   uint64_t, uint64_t r10) {
    return list_entry(false, r3, r4, r5, r6, r7, r8, r10);
}

uint64_t cellSaveDataListSave_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                  uint64_t, uint64_t) {
    return list_entry(true, r3, r4, r5, r6, r7, r8, 0);
}

uint64_t cellSaveDataListLoad_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                  uint64_t, uint64_t) {
    return list_entry(false, r3, r4, r5, r6, r7, r8, 0);
}

uint64_t cellSaveDataFixedSave2_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                    uint64_t, uint64_t r10) {
    return fixed_entry(true, r3, r4, r5, r6, r7, r8, r10);
}

uint64_t cellSaveDataFixedLoad2_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                    uint64_t, uint64_t r10) {
    return fixed_entry(false, r3, r4, r5, r6, r7, r8, r10);
}

uint64_t cellSaveDataFixedSave_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                   uint64_t, uint64_t) {
    return fixed_entry(true, r3, r4, r5, r6, r7, r8, 0);
}

uint64_t cellSaveDataFixedLoad_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                   uint64_t, uint64_t) {
    return fixed_entry(false, r3, r4, r5, r6, r7, r8, 0);
}

uint64_t cellSaveDataAutoSave2_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7, uint64_t r8,
                                   uint64_t, uint64_t r10) {
    print_auto("AutoSave2", hle_lo32(r3), hle_lo32(r4));
    print_auto("AutoSave", hle_lo32(r3), hle_lo32(r4));
    return auto_entry(true, r3, r4, r6, r7, r8, r10);
}

// The folder name's address is in r4 and r5 is not used, so the set buffer and the callbacks
// follow from r6 on. Here the older variant takes userdata from r10 too.
uint64_t cellSaveDataAutoSave_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7, uint64_t r8,
                                  uint64_t, uint64_t r10) {
    print_auto("AutoSave", hle_lo32(r3), hle_lo32(r4));
    return auto_entry(true, r3, r4, r6, r7, r8, r10);
}

uint64_t cellSaveDataAutoLoad2_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7, uint64_t r8,
                                   uint64_t, uint64_t r10) {
    print_auto("AutoLoad2", hle_lo32(r3), hle_lo32(r4));
    return auto_entry(false, r3, r4, r6, r7, r8, r10);
}

uint64_t cellSaveDataAutoLoad_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7, uint64_t r8,
                                  uint64_t, uint64_t r10) {
    print_auto("AutoLoad", hle_lo32(r3), hle_lo32(r4));
    return auto_entry(false, r3, r4, r6, r7, r8, r10);
}

uint64_t cellSaveDataDelete2_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellSaveData] Delete2(container=%u)\n", hle_lo32(r3));
    return 0;
}

uint64_t cellSaveDataDelete_hle(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    std::string dir;
    bool given = su_read_text(hle_lo32(r4), 32, &dir);
    std::printf("[cellSaveData] Delete(dir='%s', container=%u)\n", given ? dir.c_str() : "<null>", hle_lo32(r5));
    return 0;
}

// Same opening as savedata_fixed, but the chosen folder goes to savedata_delete_dir with funcDone.
// Stubs are never hidden, so they can be deleted as well. A missing guest caller is reported as a
// parameter error.
uint64_t cellSaveDataFixedDelete_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t r8,
                                     uint64_t, uint64_t) {
    std::printf("[cellSaveData] FixedDelete()\n");
    uint32_t set_list = hle_lo32(r3), set_buf = hle_lo32(r4), func_fixed = hle_lo32(r5), func_done = hle_lo32(r6);
    if (!set_records_ok(set_list, set_buf) || func_fixed == 0 || func_done == 0 || guest_call_hook_missing())
        return code(CELL_SAVEDATA_ERROR_PARAM);
    EntryLock lock;
    if (!lock.ok()) return code(CELL_SAVEDATA_ERROR_INTERNAL);
    uint32_t list_max = vm_peek32(set_buf);
    if (list_max > SAVEDATA_DIRLIST_MAX) return code(CELL_SAVEDATA_ERROR_CBRESULT);
    SaveScan scan;
    scan_for(set_list, list_max, false, &scan);
    uint32_t listed = std::min(scan.found, list_max);
    uint32_t cb, get, set;
    if (!fixed_records(scan, listed, hle_lo32(r8), &cb, &get, &set)) return code(CELL_SAVEDATA_ERROR_CBRESULT);
    int32_t result = savedata_call(func_fixed, cb, get, set);
    // Stricter than savedata_fixed: a positive result is not a success but NODATA, and only 0
    // leads to a deletion.
    if (result < 0) return code(CELL_SAVEDATA_ERROR_CBRESULT);
    if (result > 0) return code(CELL_SAVEDATA_ERROR_NODATA);
    std::string name = guest_text(vm_peek32(set), 32);
    if (!savedata_dir_name_ok(name)) return code(CELL_SAVEDATA_ERROR_CBRESULT);
    return code(savedata_delete_dir(name, func_done, hle_lo32(r8)));
}

uint64_t cellSaveDataListDelete_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t r8,
                                    uint64_t, uint64_t) {
    std::printf("[cellSaveData] ListDelete()\n");
    uint32_t set_list = hle_lo32(r3), set_buf = hle_lo32(r4), func_list = hle_lo32(r5), func_done = hle_lo32(r6);
    if (!set_records_ok(set_list, set_buf) || func_list == 0 || func_done == 0 || guest_call_hook_missing())
        return code(CELL_SAVEDATA_ERROR_PARAM);
    EntryLock lock;
    if (!lock.ok()) return code(CELL_SAVEDATA_ERROR_INTERNAL);
    uint32_t capacity = vm_peek32(set_buf);
    if (capacity == 0) capacity = SAVEDATA_DIRLIST_MAX;
    SaveScan scan;
    scan_for(set_list, capacity, false, &scan);
    std::string chosen;
    int32_t r = savedata_list_choose(func_list, scan, set_buf, false, hle_lo32(r8), &chosen);
    if (savedata_cancelled()) return code(CELL_SAVEDATA_RESULT_CANCEL);
    if (r < 0) return code(CELL_SAVEDATA_ERROR_CBRESULT);
    // There is no fallback to the first save as in list_flow; without an explicit choice nothing
    // is deleted.
    if (chosen.empty()) return code(CELL_SAVEDATA_ERROR_NODATA);
    // The chosen name becomes a folder to remove: one that could name anything but a save is
    // refused as FixedDelete refuses it.
    if (!savedata_dir_name_ok(chosen)) return code(CELL_SAVEDATA_ERROR_CBRESULT);
    return code(savedata_delete_dir(chosen, func_done, hle_lo32(r8)));
}

// Passes userdata 0, because the ninth argument is not among the eight registers this form
// receives.
uint64_t cellSaveDataListAutoLoad_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                      uint64_t r9, uint64_t) {
    return code(list_auto(false, hle_lo32(r3), hle_lo32(r4), hle_lo32(r5), hle_lo32(r6), hle_lo32(r7), hle_lo32(r8),
                          hle_lo32(r9), 0));
}

uint64_t cellSaveDataListAutoSave_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                      uint64_t r9, uint64_t) {
    return code(list_auto(true, hle_lo32(r3), hle_lo32(r4), hle_lo32(r5), hle_lo32(r6), hle_lo32(r7), hle_lo32(r8),
                          hle_lo32(r9), 0));
}

uint64_t cellSaveDataUserAutoLoad_hle(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t r7, uint64_t r8,
                                      uint64_t r9, uint64_t) {
    return code(user_auto(false, hle_lo32(r4), hle_lo32(r5), hle_lo32(r7), hle_lo32(r8), hle_lo32(r9), 0));
}

uint64_t cellSaveDataUserAutoSave_hle(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t r7, uint64_t r8,
                                      uint64_t r9, uint64_t) {
    return code(user_auto(true, hle_lo32(r4), hle_lo32(r5), hle_lo32(r7), hle_lo32(r8), hle_lo32(r9), 0));
}

void cellSaveDataListAutoLoad_ctx(PpuContext *ctx) {
    // The stack slot is read before list_auto runs any guest callback, while r1 and the caller's
    // frame are still as they were at the call.
    uint32_t userdata = stack_userdata(ctx);
    const uint64_t *r = ctx->gpr;
    set_r3(ctx, list_auto(false, hle_lo32(r[3]), hle_lo32(r[4]), hle_lo32(r[5]), hle_lo32(r[6]), hle_lo32(r[7]),
                          hle_lo32(r[8]), hle_lo32(r[9]), userdata));
}

void cellSaveDataListAutoSave_ctx(PpuContext *ctx) {
    uint32_t userdata = stack_userdata(ctx);
    const uint64_t *r = ctx->gpr;
    set_r3(ctx, list_auto(true, hle_lo32(r[3]), hle_lo32(r[4]), hle_lo32(r[5]), hle_lo32(r[6]), hle_lo32(r[7]),
                          hle_lo32(r[8]), hle_lo32(r[9]), userdata));
}

void cellSaveDataUserAutoLoad_ctx(PpuContext *ctx) {
    uint32_t userdata = stack_userdata(ctx);
    const uint64_t *r = ctx->gpr;
    // r3 and r6 are not passed on: user, folder, set buffer, funcStat and funcFile sit in r4, r5,
    // r7, r8 and r9.
    set_r3(ctx, user_auto(false, hle_lo32(r[4]), hle_lo32(r[5]), hle_lo32(r[7]), hle_lo32(r[8]), hle_lo32(r[9]),
                          userdata));
}

void cellSaveDataUserAutoSave_ctx(PpuContext *ctx) {
    uint32_t userdata = stack_userdata(ctx);
    const uint64_t *r = ctx->gpr;
    set_r3(ctx, user_auto(true, hle_lo32(r[4]), hle_lo32(r[5]), hle_lo32(r[7]), hle_lo32(r[8]), hle_lo32(r[9]),
                          userdata));
}

// Closes the gate, then waits up to timeout_ms for the counted flows to end. Returns true once
// none is left and false on timeout. The gate stays closed either way, so later save-data calls
// never return to the game.
bool cellSaveData_finish_flows(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> hold(s_gate.lock);
    s_gate.closed = true;
    // wait_for gives up the gate lock while it sleeps, which lets running flows reach gate_leave.
    // Called from a thread that is itself inside a flow, it can only time out, since that flow
    // cannot end meanwhile.
    if (s_gate.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [] { return s_gate.flows == 0; }))
        return true;
    std::printf("[cellSaveData] a save-data call still runs after %u ms; the runner ends without it\n",
                static_cast<unsigned>(timeout_ms));
    return false;
}
