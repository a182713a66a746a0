// cellSaveData's working core: the list choice (funcList and who picks the folder) and the engine
// that runs funcStat and funcFile for one folder and performs their reads, writes and deletes.
//
// Every change goes to the flow's copy of the folder (savedata_store.cpp); the engine commits it only
// when the whole run succeeded, so a failed write, a failed PARAM.SFO store or a callback that
// answers an error leaves the committed save as it was.
#include "libs/cellSaveData/savedata_internal.h"

#include "libs/cellSysutil/sysutil_guest.h"
#include "platform/platform_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Types 0 and 1 take the file's name from the game's record. Types 2 to 5 have no constants
// because the number itself indexes FIXED_FILE_NAMES.
constexpr uint32_t FILE_TYPE_SECURE = 0;
constexpr uint32_t FILE_TYPE_NORMAL = 1;
constexpr uint32_t FILE_OP_READ = 0;
constexpr uint32_t FILE_OP_WRITE = 1;
constexpr uint32_t FILE_OP_DELETE = 2;
constexpr uint32_t FILE_OP_WRITE_NOTRUNC = 3;

// Indexed by file type. The first two entries are null because those types carry their own name,
// so a lookup must start at 2: comparing a std::string with a null pointer is undefined.
const char *const FIXED_FILE_NAMES[] = {nullptr, nullptr, "ICON0.PNG", "ICON1.PAM", "PIC1.PNG", "SND0.AT3"};

// Host-side form of one entry of funcStat's file list. The name holds 12 characters and a
// terminator, the same 12 that savedata_run writes to the guest record.
struct SaveFileRecord {
    uint32_t type;
    uint64_t size;
    char name[13];
};

// The result of the read is not looked at; callers go by the text alone and take an empty string
// as "no name given".
std::string guest_name(uint32_t a, size_t max) {
    std::string s;
    su_read_text(a, max, &s);
    return s;
}

// Signed host times go into unsigned guest fields; a time before the epoch keeps its
// two's-complement bits.
uint64_t as_u64(int64_t v) { return static_cast<uint64_t>(v); }

// ---- PARAM.PFD: the names written as secure files, one per line ----------------------------------

bool pfd_contains(const std::string &folder, const std::string &name) {
    // The file is read afresh on each call, so a name added earlier in the same run is seen. A
    // missing or unreadable PARAM.PFD means that no name is secure.
    std::vector<unsigned char> bytes;
    if (!platform_file_read_all(folder + "/PARAM.PFD", &bytes)) return false;
    std::string text(bytes.begin(), bytes.end());
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Lines are compared by their first 63 characters, so a name longer than that never
        // matches.
        if (line.size() > 63) line.resize(63);
        if (line == name) return true;
        // A last line without a newline has been compared by now, so the search can stop here.
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return false;
}

// False when the name could not be recorded.
bool pfd_add(const std::string &folder, const std::string &name) {
    // A name already listed is left alone, so rewriting a secure file does not add a second line
    // for it.
    if (pfd_contains(folder, name)) return true;
    std::string path = folder + "/PARAM.PFD";
    // The append below changes the file in place, and the copy's PARAM.PFD may still be the
    // committed save's own file. Without a private copy first, a run that fails later would
    // already have altered the old save.
    if (!savedata_own_file(path)) return false;
    std::error_code ec;
    // The current size is the offset of the append; a file that is not there yet starts at 0. A
    // size that cannot be read must stop here, or the write would land at a wrong offset.
    uint64_t size = fs::exists(path, ec) ? fs::file_size(path, ec) : 0;
    if (ec) return false;
    std::string line = name + "\n";
    int err = 0;
    return platform_file_write_at(path, size, line.data(), line.size(), false, &err) ==
           static_cast<long long>(line.size());
}

// The folder's files for SaveStatGet (subfolders, PARAM.SFO and PARAM.PFD left out), in name order.
uint32_t list_files(const std::string &folder, uint32_t max, std::vector<SaveFileRecord> *out) {
    // Returns how many files the folder has, while out receives at most max of them. With 5 files
    // and max 3 it returns 5 and fills 3 records, and savedata_run passes both numbers to the
    // game.
    std::vector<std::pair<std::string, uint64_t>> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        std::string n = it->path().filename().string();
        if (n == "PARAM.SFO" || n == "PARAM.PFD") continue;
        files.emplace_back(n, it->file_size(fec));
    }
    // Directory order is unspecified. Sorting before the cut at max makes the same folder give the
    // same records each time.
    std::sort(files.begin(), files.end());
    for (const auto &[n, size] : files) {
        if (out->size() >= max) break;
        SaveFileRecord r{};
        // A longer host name is cut to 12 characters in the record; the type checks below still
        // use the full name.
        std::snprintf(r.name, sizeof r.name, "%s", n.c_str());
        r.size = size;
        r.type = FILE_TYPE_NORMAL;
        for (uint32_t t = 2; t <= 5; ++t) {
            if (n == FIXED_FILE_NAMES[t]) r.type = t;
        }
        // PARAM.PFD is consulted just for names that are not fixed, so ICON0.PNG keeps type 2 even
        // if it is listed there.
        if (r.type == FILE_TYPE_NORMAL && pfd_contains(folder, n)) r.type = FILE_TYPE_SECURE;
        out->push_back(r);
    }
    return static_cast<uint32_t>(files.size());
}

// "NAME-NN": the length of the part before the two digits, or 0 when the name has no such end.
size_t slot_stem(const std::string &name) {
    // The stem includes the dash: "GAME-03" has 7 characters and gives 5, so the digits start at
    // index 5. The length test comes first because n - 3 would wrap for a shorter name.
    size_t n = name.size();
    if (n < 3 || name[n - 3] != '-' || name[n - 2] < '0' || name[n - 2] > '9' || name[n - 1] < '0' || name[n - 1] > '9')
        return 0;
    return n - 2;
}

// An earlier stub of the same slot series that a save should fill first.
std::string incomplete_slot(const std::string &name) {
    if (name.size() < 3 || name.size() > 31) return {};
    size_t stem = slot_stem(name);
    if (stem == 0) return {};
    int nn = std::atoi(name.c_str() + stem);
    // Slot 00 has no earlier slot, so there is nothing to look for.
    if (nn <= 0) return {};
    // The highest-numbered stub below the requested slot wins, whatever order the folder is read
    // in. A request for "GAME-05" with stubs in 01 and 03 gives "GAME-03". Starting at -1 lets
    // slot 00 be chosen too.
    std::string best;
    int best_mm = -1;
    std::error_code ec;
    for (fs::directory_iterator it(cellSaveData_root(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        // Equal length and an equal stem keep other series out, and also the hidden ".new" and
        // ".del" siblings, whose names are longer.
        if (n.size() != name.size() || n.compare(0, stem, name, 0, stem) != 0 || slot_stem(n) != stem) continue;
        int mm = std::atoi(n.c_str() + stem);
        if (mm >= nn || mm <= best_mm) continue;
        std::error_code dec;
        // The checks that touch the disk come last, for names that would beat the best one so far.
        if (!it->is_directory(dec) || !savedata_is_stub(it->path().string())) continue;
        best = n;
        best_mm = mm;
    }
    return best;
}

// Commits a run that ended with 0; drops the copy of any other.
uint32_t finish_run(SaveFolder *f, uint32_t rc) {
    // The code that ended the run is returned unchanged; the commit is tried for 0 alone, and a
    // failed commit becomes an access error. Runs that wrote nothing, such as a plain load, end
    // here too.
    if (rc != 0) {
        savedata_folder_discard(f);
        return rc;
    }
    if (!savedata_folder_commit(f)) {
        savedata_folder_discard(f);
        return CELL_SAVEDATA_ERROR_ACCESS_ERROR;
    }
    return 0;
}

// The path comes from savedata_folder_path, as it does for writes, so a read after a write in the
// same run sees the new data. Returns the bytes read, which may be fewer than n.
int32_t file_read(const SaveFolder &f, const std::string &name, uint32_t offset, uint32_t buf, uint32_t n) {
    std::string path = savedata_folder_path(f) + "/" + name;
    if (platform_path_state(path) != PLATFORM_PATH_FILE) {
        std::printf("[cellSaveData] file read: cannot open '%s'\n", path.c_str());
        return static_cast<int32_t>(CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    }
    int err = 0;
    // Straight into guest memory: memory the host may not write (a guard page) is a read error.
    long long got = platform_file_read_at(path, offset, vm_base + buf, n, &err);
    if (got < 0) return static_cast<int32_t>(CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    // Reading at the end of the file gives 0, which is a success but calls no hook and marks no
    // memory.
    if (got > 0) {
        // The bytes went in through vm_base and not through the guest store helpers, so the
        // changed range has to be reported separately.
        vm_note_host_write(buf, static_cast<uint32_t>(got));
        if (SaveDataReadHook hook = savedata_read_hook()) hook();
    }
    return static_cast<int32_t>(got);
}

int32_t file_write(SaveFolder *f, const std::string &name, uint32_t op, uint32_t type, uint32_t offset, uint32_t buf,
                   uint32_t n) {
    // This must come before the path is built: it is what moves the flow to its copy, and a path
    // taken earlier could name the committed folder.
    if (!savedata_folder_begin_write(f)) return static_cast<int32_t>(CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    std::string path = savedata_folder_path(*f) + "/" + name;
    // Only a plain write at offset 0 starts the file over. A game can therefore write in pieces:
    // the write at 0 empties the file, and the next at 4096 keeps the first 4096 bytes.
    bool truncate = op == FILE_OP_WRITE && offset == 0;
    std::error_code ec;
    // The name in the copy may be the committed save's file: a truncating write gets a new file, an
    // in-place write a private copy first.
    if (truncate) {
        // A name that cannot be unlinked must not be emptied in place either.
        fs::remove(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) {
            std::printf("[cellSaveData] file write: cannot open '%s'\n", path.c_str());
            return static_cast<int32_t>(CELL_SAVEDATA_ERROR_ACCESS_ERROR);
        }
    } else if (!savedata_own_file(path)) {
        std::printf("[cellSaveData] file write: cannot open '%s'\n", path.c_str());
        return static_cast<int32_t>(CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    }
    int err = 0;
    long long put = platform_file_write_at(path, offset, vm_base + buf, n, truncate, &err);
    // These errors concern the data or the space for it, not opening the file, so the "cannot
    // open" line is left out for them. The call fails all the same.
    bool data_error = err == EFAULT || err == EIO || err == ENOSPC || err == EDQUOT || err == EFBIG;
    if (put < 0 && !data_error) std::printf("[cellSaveData] file write: cannot open '%s'\n", path.c_str());
    // A short write counts as a failure, and the negative result makes savedata_run drop the whole
    // copy, so a half-written file is not committed.
    if (put != static_cast<long long>(n)) return static_cast<int32_t>(CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    // The name is recorded after its data is fully written. If recording fails, the write fails
    // too, so no file goes in as secure without its line in PARAM.PFD.
    if (type == FILE_TYPE_SECURE && !pfd_add(savedata_folder_path(*f), name))
        return static_cast<int32_t>(CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    return static_cast<int32_t>(n);
}

// Only the copy's name is unlinked; the committed save keeps its file until the swap. Deleting a
// file that is not there gives 0 as well.
int32_t file_delete(SaveFolder *f, const std::string &name) {
    if (!savedata_folder_begin_write(f)) return static_cast<int32_t>(CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    std::error_code ec;
    fs::remove(savedata_folder_path(*f) + "/" + name, ec);
    return 0;
}

// One funcFile pass's operation; its result goes to the next pass's excSize.
int32_t file_operation(SaveFolder *f, uint32_t file_set) {
    // All fields are read from the guest record once, before any file work. A negative result ends
    // the run in savedata_run; 0 or a byte count lets the next pass follow.
    uint32_t op = vm_peek32(file_set), type = vm_peek32(file_set + 8), name_addr = vm_peek32(file_set + 28);
    uint32_t offset = vm_peek32(file_set + 32), size = vm_peek32(file_set + 36);
    uint32_t buf_size = vm_peek32(file_set + 40), buf = vm_peek32(file_set + 44);
    std::string game_name = name_addr != 0 ? guest_name(name_addr, 13) : std::string();
    int32_t r;
    std::string name;
    // This step only settles the name or an error. Types 2 to 5 ignore the game's name, while
    // types 0 and 1 cannot do without one.
    if (type > 5) {
        r = static_cast<int32_t>(CELL_SAVEDATA_ERROR_PARAM);
    } else if (type >= 2) {
        name = FIXED_FILE_NAMES[type];
        r = 0;
    } else if (name_addr == 0) {
        r = static_cast<int32_t>(CELL_SAVEDATA_ERROR_PARAM);
    } else {
        name = game_name;
        r = 0;
    }
    // The smaller of the two sizes is used, so a transfer stays inside the buffer the game
    // declared: size 1000 with a 512-byte buffer moves 512 bytes.
    uint32_t n = std::min(size, buf_size);
    // A delete moves no data, so it may come with a null buffer.
    bool needs_buffer = op != FILE_OP_DELETE;
    if (r == 0 && (!savedata_file_name_ok(name) || (needs_buffer && (buf == 0 || !su_range_ok(buf, n)))))
        r = static_cast<int32_t>(CELL_SAVEDATA_ERROR_PARAM);
    if (r == 0) {
        switch (op) {
        case FILE_OP_READ:
            r = file_read(*f, name, offset, buf, n);
            break;
        case FILE_OP_WRITE:
        case FILE_OP_WRITE_NOTRUNC:
            r = file_write(f, name, op, type, offset, buf, n);
            break;
        case FILE_OP_DELETE:
            r = file_delete(f, name);
            break;
        // An unknown operation touches no file and counts as success, so the passes go on.
        default:
            r = 0;
            break;
        }
    }
    std::printf("[cellSaveData] file op=%u type=%u name='%s' off=%u size=%u buf=%u -> %d\n", op, type,
                game_name.c_str(), offset, size, buf_size, r);
    return r;
}

// Callers pass negative results only; -4 is told apart as "no data" and the others become the
// general callback error.
uint32_t code_of_callback_error(int32_t result) {
    return result == -4 ? CELL_SAVEDATA_ERROR_NODATA : CELL_SAVEDATA_ERROR_CBRESULT;
}

}  // namespace

// ---- List choice -------------------------------------------------------------------------------------

int32_t savedata_list_choose(uint32_t func_list, const SaveScan &scan, uint32_t set_buf, bool is_save,
                             uint32_t userdata, std::string *out) {
    // Returns funcList's result, with the chosen folder name in out. A cancelled choice returns 0
    // with out empty and the cancelled flag set, so the flag is cleared first: one left from an
    // earlier call would be misread.
    out->clear();
    savedata_set_cancelled(false);
    savedata_scratch_reset();
    uint32_t cb = savedata_scratch_take(SAVE_CB_RESULT_SIZE);
    uint32_t get = savedata_scratch_take(SAVE_LIST_GET_SIZE);
    uint32_t set = savedata_scratch_take(SAVE_LIST_SET_SIZE);
    if (cb == 0 || get == 0 || set == 0) return -2;
    const uint32_t count = static_cast<uint32_t>(scan.items.size());
    uint32_t list_max = vm_peek32(set_buf), buf_size = vm_peek32(set_buf + 32), buf = vm_peek32(set_buf + 36);
    // The list is held to what the game asked for, what its buffer can take and what exists: a
    // maximum of 10, room for 6 and 8 saves give 6.
    uint32_t n = std::min({list_max, buf_size / SAVE_DIR_ITEM_SIZE, count});
    uint32_t listed = 0;
    if (buf != 0 && n > 0 && su_range_ok(buf, static_cast<uint64_t>(n) * SAVE_DIR_ITEM_SIZE)) {
        // The records are built zeroed on the host and written in one go, so the bytes after the
        // name and the list parameter are 0 and not leftovers in the game's buffer.
        std::vector<uint8_t> bytes(static_cast<size_t>(n) * SAVE_DIR_ITEM_SIZE, 0);
        for (uint32_t i = 0; i < n; ++i) {
            std::memcpy(&bytes[i * SAVE_DIR_ITEM_SIZE], scan.items[i].name, 32);
            std::memcpy(&bytes[i * SAVE_DIR_ITEM_SIZE + 32], scan.items[i].list_param, 8);
        }
        su_write_bytes(buf, bytes.data(), bytes.size());
        listed = n;
    }
    bool written = listed > 0;
    guest_store32(cb + 16, userdata);
    // The game gets the full number of saves and the number listed. When its buffer could not be
    // used, the second is 0 and the address is null, while the first still tells how many there
    // are.
    guest_store32(get, count);
    guest_store32(get + 4, listed);
    guest_store32(get + 8, written ? buf : 0);
    std::printf("[cellSaveData] dispatching %s OPD=0x%08X (dirNum=%u listed=%u)%c", "funcList", func_list, count,
                listed, '\n');
    int32_t result = savedata_call(func_list, cb, get, set);
    uint32_t focus_pos = vm_peek32(set), focus_name_addr = vm_peek32(set + 4);
    uint32_t fixed_num = vm_peek32(set + 8), fixed_list = vm_peek32(set + 12), new_data = vm_peek32(set + 16);
    // The name's address is the second word of the new-data record, so the record's 8 bytes are
    // checked before it is followed.
    uint32_t new_name_addr = new_data != 0 && su_range_ok(new_data, 8) ? vm_peek32(new_data + 4) : 0;
    std::string new_name = guest_name(new_name_addr, 31);
    std::string focus_name = guest_name(focus_name_addr, 31);
    // The focus is only a hint for the picker, with -1 for none. A focus name takes precedence
    // over a position, and a name that is not in the list leaves -1.
    int32_t focus = -1;
    if (!focus_name.empty()) {
        for (uint32_t i = 0; written && i < listed; ++i) {
            if (focus_name == scan.items[i].name) {
                focus = static_cast<int32_t>(i);
                break;
            }
        }
    } else if (focus_pos == 1 || focus_pos == 3 || focus_pos == 5) {
        focus = written ? 0 : -1;
    } else if (focus_pos == 2 || focus_pos == 4) {
        // The last entry; with nothing listed, 0 - 1 gives the same -1 that stands for no focus.
        focus = static_cast<int32_t>(listed) - 1;
    }
    if (result < 0) {
        std::printf("[cellSaveData] %s returned cbResult.result=%d%c", "funcList", result, '\n');
        return result;
    }
    auto cancel = [&]() {
        std::printf("[cellSaveData] %s: selection cancelled%c", "funcList", '\n');
        savedata_set_cancelled(true);
        out->clear();
        return 0;
    };
    // Entry names sit in 32-byte fields, so the length search is bounded instead of relying on a
    // terminator.
    auto take32 = [&](const char *name) { *out = std::string(name, strnlen(name, 31)); };
    // A save for which the game supplies a new name takes it without asking anyone. The name is
    // read again with a limit of 63 because new_name stops at 31; a longer one is thus passed on
    // whole and not shortened into a different name.
    if (is_save && !new_name.empty()) {
        *out = guest_name(new_name_addr, 63);
    } else {
        // The choice is sought in this order: the environment variable, the picker, then the
        // game's own defaults. The first that decides ends the search.
        bool decided = false;
        const char *choice = std::getenv("PS3_SAVEDATA_CHOICE");
        if (choice != nullptr && *choice != '\0') {
            decided = true;
            std::string c = choice;
            bool number = c.find_first_not_of("0123456789") == std::string::npos;
            if (c == "cancel") return cancel();
            if (c == "new") {
                if (new_name.empty()) return cancel();
                take32(new_name.c_str());
            } else if (c == "first" || c == "last" || number) {
                // Numbers count from 0, so "2" is the third listed save. With an empty list "last"
                // wraps to a huge index, which the next check turns into a cancel, as it does a
                // number too large for the list.
                unsigned long idx = c == "first" ? 0 : c == "last" ? listed - 1 : std::strtoul(c.c_str(), nullptr, 10);
                if (listed == 0 || idx >= listed) return cancel();
                take32(scan.items[idx].name);
            } else {
                // Other text is taken as the folder name itself, without looking for it in the
                // list.
                take32(c.c_str());
            }
        } else if (SaveDataPicker picker = savedata_picker()) {
            // A positive answer means a name was picked and 0 means the player cancelled. A
            // negative one leaves the choice open, and the defaults below apply.
            char picked[32] = {0};
            int32_t r = picker(is_save ? 1 : 0, scan.entries.data(), listed, focus,
                               new_name.empty() ? nullptr : new_name.c_str(), picked, sizeof picked);
            if (r > 0) {
                picked[31] = '\0';
                take32(picked);
                decided = true;
            } else if (r == 0) {
                return cancel();
            }
        }
        // The defaults favour the new-data name for a save, then the fixed list, then new data
        // again and last the focus name. Reading text at the start of the fixed list gives its
        // first name. If the game gave no address at all, the first listed save is used.
        if (!decided) {
            uint32_t name_addr;
            if (is_save && new_data != 0 && new_name_addr != 0) {
                name_addr = new_name_addr;
            } else if (fixed_num != 0 && fixed_list != 0) {
                name_addr = fixed_list;
            } else if (new_data != 0) {
                name_addr = new_name_addr;
            } else {
                name_addr = focus_name_addr;
            }
            if (name_addr != 0) {
                *out = guest_name(name_addr, 63);
            } else if (written) {
                *out = scan.items[0].name;
            }
        }
    }
    std::printf("[cellSaveData] %s returned cbResult.result=%d fixed=%u newData=%s -> '%s'%c", "funcList", result,
                fixed_num, new_name.empty() ? "no" : "yes", out->c_str(), '\n');
    return result;
}

// ---- Engine ------------------------------------------------------------------------------------------

uint32_t savedata_run(const std::string &requested, bool is_save, uint32_t set_buf, uint32_t func_stat,
                      uint32_t func_file, uint32_t userdata) {
    // The name becomes part of host paths, so it is checked before any path is built from it.
    if (!savedata_dir_name_ok(requested)) return CELL_SAVEDATA_ERROR_PARAM;
    std::string name = requested;
    bool incomplete = false;
    if (is_save) {
        // A save may be redirected to an earlier stub. That folder exists, but the incomplete flag
        // still makes the game see a new save, so it gets no old parameters and no file list.
        std::string stub = incomplete_slot(requested);
        if (!stub.empty()) {
            std::printf("[cellSaveData] SAVE: incomplete slot '%s', using it instead of '%s'\n", stub.c_str(),
                        requested.c_str());
            name = stub;
            incomplete = true;
        }
    }
    SaveFolder folder;
    savedata_folder_open(&folder, name);
    // Whatever way the run ends (an error, a guest thread ending inside a callback), an uncommitted
    // copy goes.
    struct Discard {
        // The destructor also runs after finish_run, so the discard has to accept a folder that is
        // already committed or dropped.
        SaveFolder *f;
        ~Discard() { savedata_folder_discard(f); }
    } discard{&folder};

    // A folder without PARAM.SFO does not count as a save: the game is told it is new.
    bool exists = platform_path_state(folder.live) == PLATFORM_PATH_DIRECTORY &&
                  platform_path_state(folder.live + "/PARAM.SFO") == PLATFORM_PATH_FILE;
    bool is_new = incomplete || !exists;
    std::printf("[cellSaveData] %s dir='%s' (new=%d)\n", is_save ? "SAVE" : "LOAD", name.c_str(), is_new ? 1 : 0);

    uint32_t file_list_max = vm_peek32(set_buf + 4);
    if (file_list_max > SAVEDATA_FILELIST_MAX) return CELL_SAVEDATA_ERROR_PARAM;
    std::vector<SaveFileRecord> files;
    uint32_t file_num = 0;
    if (file_list_max != 0) {
        // Space for the largest allowed list is reserved here, so a lack of memory gives an error
        // code before a callback has run.
        try {
            files.reserve(file_list_max);
        } catch (const std::bad_alloc &) {
            return CELL_SAVEDATA_ERROR_INTERNAL;
        }
        if (!is_new) file_num = list_files(folder.live, file_list_max, &files);
    }
    uint32_t file_list_num = static_cast<uint32_t>(files.size());

    savedata_scratch_reset();
    uint32_t cb = savedata_scratch_take(SAVE_CB_RESULT_SIZE);
    uint32_t get = savedata_scratch_take(SAVE_STAT_GET_SIZE);
    uint32_t set = savedata_scratch_take(SAVE_STAT_SET_SIZE);
    // The size is rounded up to a multiple of 16: 168 bytes become 176. With no files nothing is
    // taken, and the address handed to the game stays 0.
    uint32_t list = file_list_num > 0 ? savedata_scratch_take((file_list_num * SAVE_FILE_STAT_SIZE + 15) & ~15u) : 0;
    if (guest_call_hook_missing() || cb == 0 || get == 0 || set == 0 || (file_list_num > 0 && list == 0)) {
        if (!guest_call_hook_missing() && (cb == 0 || get == 0 || set == 0))
            std::printf("[cellSaveData] scratch alloc failed\n");
        std::printf("[cellSaveData] stat callback returned error %d\n", -2);
        return CELL_SAVEDATA_ERROR_CBRESULT;
    }
    guest_store32(cb + 16, userdata);
    guest_store32(get, SAVEDATA_HDD_FREE_KB);
    guest_store32(get + 4, is_new ? 1u : 0u);
    if (!is_new) {
        long long atime = 0, mtime = 0, ctime = 0;
        if (platform_path_times(folder.live, &atime, &mtime, &ctime)) {
            guest_store64(get + 8, as_u64(atime));
            guest_store64(get + 16, as_u64(mtime));
            guest_store64(get + 24, as_u64(ctime));
        }
        SaveParamInfo info;
        paramsfo_read_save_params(folder.live, &info);
        // The structure is copied to the guest as raw bytes, and the guest is big-endian, so its
        // integer field is swapped by hand. The same swap is made in reverse when the game's
        // parameters come back.
        info.attribute = __builtin_bswap32(info.attribute);
        su_write_bytes(get + 64, &info, sizeof info);
    }
    su_write_text(get + 32, name.c_str(), 31);
    // The first number is the total from list_files, the second the records really present; they
    // differ when the game's limit cut the list.
    guest_store32(get + 1628, file_num);
    guest_store32(get + 1632, file_list_num);
    guest_store32(get + 1636, list);
    for (uint32_t i = 0; i < file_list_num; ++i) {
        uint32_t e = list + i * SAVE_FILE_STAT_SIZE;
        guest_store32(e, files[i].type);
        guest_store64(e + 8, files[i].size);
        su_write_text(e + 40, files[i].name, 12);
    }
    std::printf("[cellSaveData] dispatching funcStat OPD=0x%08X (cb=0x%X get=0x%X set=0x%X, isNew=%d, "
                "userdata=0x%08X)\n",
                func_stat, cb, get, set, is_new ? 1 : 0, userdata);
    int32_t result = savedata_call(func_stat, cb, get, set);
    std::printf("[cellSaveData] funcStat returned cbResult.result=%d\n", result);
    if (result < 0) return finish_run(&folder, code_of_callback_error(result));

    uint32_t sys_param = vm_peek32(set);
    // Only a save stores parameters. A null pointer leaves PARAM.SFO as it is, and on a load the
    // pointer is ignored.
    if (is_save && sys_param != 0) {
        if (!su_range_ok(sys_param, SAVE_SYSTEM_FILE_PARAM_SIZE)) return finish_run(&folder, CELL_SAVEDATA_ERROR_PARAM);
        SaveParamInfo info;
        std::memcpy(&info, vm_base + sys_param, sizeof info);
        info.attribute = __builtin_bswap32(info.attribute);
        if (!savedata_folder_begin_write(&folder) ||
            !paramsfo_write_save(savedata_folder_path(folder), name.c_str(), info)) {
            std::printf("[cellSaveData] PARAM.SFO write failed for '%s'\n", name.c_str());
            return finish_run(&folder, CELL_SAVEDATA_ERROR_ACCESS_ERROR);
        }
    }
    // A result of 0 goes on to funcFile, and 1 does so for a save only. Otherwise the file passes
    // are skipped but the run still ends well, so a PARAM.SFO stored above is committed.
    bool go_on = func_file != 0 && (result == 0 || (is_save && result == 1));
    if (go_on) {
        // The userdata is read back from the callback's record because the game may have changed
        // it there; each pass hands its value to the next.
        uint32_t pass_userdata = vm_peek32(cb + 16);
        int32_t exc = 0;
        // The limit ends a run whose funcFile keeps answering 0; reaching it is treated like the
        // game saying it is done.
        for (uint32_t pass = 0; pass < SAVEDATA_FILE_PASSES; ++pass) {
            // Each pass reuses the same scratch space, so many passes cannot exhaust it. Whatever
            // is needed from a pass must be read before the next reset.
            savedata_scratch_reset();
            uint32_t fcb = savedata_scratch_take(SAVE_CB_RESULT_SIZE);
            uint32_t fget = savedata_scratch_take(SAVE_FILE_GET_SIZE);
            uint32_t fset = savedata_scratch_take(SAVE_FILE_SET_SIZE);
            if (fcb == 0 || fget == 0 || fset == 0 || guest_call_hook_missing())
                return finish_run(&folder, CELL_SAVEDATA_ERROR_CBRESULT);
            guest_store32(fcb + 16, pass_userdata);
            // The first pass sees 0; later ones see the previous operation's result, for example
            // the bytes it read.
            guest_store32(fget, static_cast<uint32_t>(exc));
            int32_t r = savedata_call(func_file, fcb, fget, fset);
            pass_userdata = vm_peek32(fcb + 16);
            if (r < 0) return finish_run(&folder, code_of_callback_error(r));
            // A positive answer means finished, and the operation described in this pass's record
            // is not carried out.
            if (r > 0) break;
            exc = file_operation(&folder, fset);
            // A failed operation ends the run at once: funcFile is not called again to hear of it,
            // and all earlier writes of the run are dropped.
            if (exc < 0) return finish_run(&folder, static_cast<uint32_t>(exc));
        }
    }
    uint32_t rc = finish_run(&folder, 0);
    if (rc == 0) std::printf("[cellSaveData] %s complete for '%s'\n", is_save ? "SAVE" : "LOAD", name.c_str());
    return rc;
}

uint32_t savedata_delete_dir(const std::string &name, uint32_t func_done, uint32_t userdata) {
    std::string folder = cellSaveData_root() + "/" + name;
    uint64_t bytes = 0;
    std::error_code ec;
    // The size has to be added up before the removal, since the game is told it afterwards. Only
    // files directly in the folder count.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) bytes += it->file_size(fec);
    }
    // Rounded up to whole kilobytes: 1 byte gives 1, and 2049 bytes give 3.
    uint32_t size_kb = static_cast<uint32_t>((bytes + 1023) / 1024);
    int removed = savedata_remove_folder(name);
    std::printf("[cellSaveData] delete dir='%s' -> %d%c", name.c_str(), removed, '\n');
    // The removal has already been done at this point; the error says only that the game could not
    // be told.
    if (func_done == 0 || guest_call_hook_missing()) return CELL_SAVEDATA_ERROR_CBRESULT;
    savedata_scratch_reset();
    uint32_t cb = savedata_scratch_take(SAVE_CB_RESULT_SIZE);
    uint32_t get = savedata_scratch_take(SAVE_DONE_GET_SIZE);
    if (cb == 0 || get == 0) return CELL_SAVEDATA_ERROR_CBRESULT;
    guest_store32(cb + 16, userdata);
    // The same code goes to the callback and, unless the callback fails, to the caller, so both
    // learn of a removal that did not work.
    uint32_t exc = removed == 0 ? 0u : CELL_SAVEDATA_ERROR_NODATA;
    guest_store32(get, exc);
    su_write_text(get + 4, name.c_str(), 31);
    guest_store32(get + 36, size_kb);
    guest_store32(get + 40, SAVEDATA_HDD_FREE_KB);
    // This callback has no record to fill in, so its third argument is 0.
    int32_t r = savedata_call(func_done, cb, get, 0);
    return r < 0 ? CELL_SAVEDATA_ERROR_CBRESULT : exc;
}
