// A scripted "game" for cellSaveData tests: its callbacks are C++ functions behind fake
// descriptors (fake_guest.h); funcStat, funcFile, funcFixed, funcList and funcDone do what the
// script says and record what the library handed them.
//
// Library state (the root, the picker) is not reset between cases: each case runs in a process of
// its own under ctest.
#pragma once

#include "libs/cellGame/param_sfo.h"
#include "libs/cellSaveData/cell_save_data.h"
#include "libs/cellSaveData/savedata_internal.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace save_test {

namespace fs = std::filesystem;

// Guest addresses, used as offsets from vm_base. Each record has a fixed slot, so anything that
// grows must stay below the next one: NEW_DATA at 0x10100300 has 0x40 bytes before NEW_NAME
// begins.
constexpr uint32_t SET_LIST = 0x10100000u;
constexpr uint32_t SET_BUF = 0x10100040u;
constexpr uint32_t PREFIX = 0x10100100u;
constexpr uint32_t DIR_NAME = 0x10100200u;
constexpr uint32_t NEW_DATA = 0x10100300u;
constexpr uint32_t NEW_NAME = 0x10100340u;
constexpr uint32_t FIXED_NAME = 0x10100380u;
constexpr uint32_t FOCUS_NAME = 0x101003C0u;
constexpr uint32_t SYS_PARAM = 0x10101000u;
// Holds 64 name slots of 32 bytes, 0x800 bytes in all; on_file picks the slot by op index.
constexpr uint32_t FILE_NAMES = 0x10102000u;
constexpr uint32_t LIST_BUF = 0x10110000u;
// One buffer shared by every read and write op, so its content lasts only until the next op is
// prepared.
constexpr uint32_t DATA = 0x10200000u;
constexpr uint32_t DATA_SIZE = 0x00400000u;

// These values go unconverted into the set record at +0, and the types below at +8, so the numbers
// must match the ones the library decodes.
enum : uint32_t { OP_READ = 0, OP_WRITE = 1, OP_DELETE = 2, OP_WRITE_NOTRUNC = 3 };
enum : uint32_t { TYPE_SECURE = 0, TYPE_NORMAL = 1, TYPE_ICON0 = 2 };

// One scripted file operation, turned into a set record by on_file. The defaults describe a
// normal-file write from DATA.
struct FileOp {
    uint32_t op = OP_WRITE;
    uint32_t type = TYPE_NORMAL;
    std::string name;
    uint32_t offset = 0;
    std::string data;    // written bytes; for a read, its size() is the read size
    // Only the address handed to the library changes with this. on_file still prepares written
    // bytes at DATA and collects read bytes from there.
    uint32_t buf = DATA;  // 0: no buffer
    // The marker is all ones because 0 is itself a useful value: it hands over a null name
    // pointer.
    uint32_t name_addr_override = 0xFFFFFFFFu;  // else the name's address (0: none)
};

// Holds both the script and the record of what happened. Set the script fields before starting a
// call and check the recorded fields after it; the counters and most vectors accumulate if one
// Game is used for several calls.
struct Game {
    // funcStat
    int32_t stat_result = 0;
    bool store_params = true;
    std::string title = "Title", sub_title = "Sub", detail = "Detail", list_param = "LP";
    uint32_t attribute = 0;
    // funcFile: the ops in order, then file_end (1: done); fail_at answers fail_result there.
    std::vector<FileOp> ops;
    int32_t file_end = 1;
    // An index into the funcFile calls, counted from 0, so -1 never matches. Setting it to
    // ops.size() fails the call that would otherwise have answered file_end.
    int fail_at = -1;
    int32_t fail_result = -2;
    // funcFixed
    std::string fixed_name;
    int32_t fixed_result = 0;
    uint32_t fixed_option = 0;
    bool fixed_no_name = false;
    // funcList
    int32_t list_result = 0;
    std::string new_name;       // for saves: the newData record's name
    bool new_data = false;      // a newData record at all
    uint32_t focus_pos = 0;
    std::string focus_name;
    std::string fixed_list_first;  // non-empty: one fixed-list item
    // funcDone
    int32_t done_result = 0;

    // What the library handed over.
    uint32_t stat_calls = 0, file_calls = 0, fixed_calls = 0, list_calls = 0, done_calls = 0;
    // Starts at a value that is neither 0 nor 1, so a test can tell that funcStat never ran.
    uint32_t is_new = 0xFFFFFFFFu;
    std::vector<std::pair<std::string, uint32_t>> stat_files;  // (name, type) from the file list
    uint32_t stat_file_num = 0;
    // Runs one entry ahead of the ops: exc[0] is what the first call saw before any op, and exc[k
    // + 1] is the outcome of ops[k].
    std::vector<int32_t> exc;          // excSize at each funcFile call
    std::vector<std::string> reads;    // bytes a read op brought, seen at the next call
    uint32_t dir_num = 0, dir_list_num = 0;
    std::vector<std::string> dir_list;  // names in the listGet's list
    uint32_t userdata_seen = 0;
    uint32_t done_exc = 0;
    std::string done_name;
    std::string stat_dir_name;
    SaveParamInfo stat_params{};

    uint32_t func_stat = 0, func_file = 0, func_fixed = 0, func_list = 0, func_done = 0;

    // Marks a read whose bytes are still to be collected; -1 means none. A read of size 0 counts
    // as pending too, so it still adds an entry to reads.
    int32_t last_read_size = -1;

    // Registers the five callbacks and keeps their descriptors for the wrappers below. The lambdas
    // capture this, so the Game must not be copied or moved afterwards and must outlive every
    // library call that uses the descriptors.
    void install() {
        func_stat = fake_guest::add([this](uint64_t cb, uint64_t get, uint64_t set, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) { return on_stat(lo(cb), lo(get), lo(set)); });
        func_file = fake_guest::add([this](uint64_t cb, uint64_t get, uint64_t set, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) { return on_file(lo(cb), lo(get), lo(set)); });
        func_fixed = fake_guest::add([this](uint64_t cb, uint64_t get, uint64_t set, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) { return on_fixed(lo(cb), lo(get), lo(set)); });
        func_list = fake_guest::add([this](uint64_t cb, uint64_t get, uint64_t set, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) { return on_list(lo(cb), lo(get), lo(set)); });
        func_done = fake_guest::add([this](uint64_t cb, uint64_t get, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) { return on_done(lo(cb), lo(get)); });
    }

    // Callback arguments arrive as 64-bit registers, while guest addresses are 32 bits wide.
    static uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }

    // Records the stat record, then answers with the scripted parameters. The verdict goes to the
    // first word of cb, as in the other callbacks; the returned 0 carries no result.
    uint64_t on_stat(uint32_t cb, uint32_t get, uint32_t set) {
        ++stat_calls;
        userdata_seen = vm_peek32(cb + 16);
        is_new = vm_peek32(get + 4);
        stat_dir_name = fake_guest::text_at(get + 32, 32);
        // A raw byte copy, so it relies on SaveParamInfo having the same layout as the block at
        // +64.
        std::memcpy(&stat_params, vm_base + get + 64, sizeof stat_params);
        stat_file_num = vm_peek32(get + 1628);
        uint32_t n = vm_peek32(get + 1632), list = vm_peek32(get + 1636);
        stat_files.clear();
        // Entries are 56 bytes, with the type at +0 and a name of up to 13 bytes at +40. For i = 2
        // the type is read at list + 112 and the name at list + 152.
        for (uint32_t i = 0; i < n; ++i)
            stat_files.push_back({fake_guest::text_at(list + 56 * i + 40, 13), vm_peek32(list + 56 * i)});
        // With store_params off, the pointer in the set record is left as the library prepared it,
        // which is how a test plays a game that supplies no parameters.
        if (store_params) {
            // Clearing first pads short strings with zeros and removes text from an earlier call.
            // A string that fills its field, such as a 128-byte title, ends up with no terminator.
            std::memset(vm_base + SYS_PARAM, 0, 1552);
            std::memcpy(vm_base + SYS_PARAM, title.data(), std::min<size_t>(title.size(), 128));
            std::memcpy(vm_base + SYS_PARAM + 128, sub_title.data(), std::min<size_t>(sub_title.size(), 128));
            std::memcpy(vm_base + SYS_PARAM + 256, detail.data(), std::min<size_t>(detail.size(), 1024));
            vm_poke32(SYS_PARAM + 1280, attribute);
            std::memcpy(vm_base + SYS_PARAM + 1288, list_param.data(), std::min<size_t>(list_param.size(), 8));
            vm_poke32(set, SYS_PARAM);
        }
        vm_poke32(cb, static_cast<uint32_t>(stat_result));
        return 0;
    }

    // Each call first collects the outcome of the previous op, then issues the next one. The
    // collecting must come first, because preparing an op overwrites DATA.
    uint64_t on_file(uint32_t cb, uint32_t get, uint32_t set) {
        int32_t excsize = static_cast<int32_t>(vm_peek32(get));
        exc.push_back(excsize);
        if (last_read_size >= 0) {
            // The length comes from what the library reported, not from what was asked for: a
            // 100-byte read that brought 40 bytes records 40. A negative or zero excSize records
            // an empty string.
            uint32_t n = excsize > 0 ? static_cast<uint32_t>(excsize) : 0;
            reads.push_back(std::string(reinterpret_cast<char *>(vm_base + DATA), n));
            last_read_size = -1;
        }
        size_t i = file_calls++;
        // Tested before the end of the script, and after the read was collected, so a failure
        // right after a read still keeps its bytes.
        if (static_cast<int>(i) == fail_at) {
            vm_poke32(cb, static_cast<uint32_t>(fail_result));
            return 0;
        }
        if (i >= ops.size()) {
            vm_poke32(cb, static_cast<uint32_t>(file_end));
            return 0;
        }
        const FileOp &op = ops[i];
        // Slots repeat after 64 ops, so op 64 reuses the slot of op 0. Names are cut to 31 bytes
        // to keep the terminator.
        uint32_t name_addr = FILE_NAMES + 32 * static_cast<uint32_t>(i % 64);
        std::memset(vm_base + name_addr, 0, 32);
        std::memcpy(vm_base + name_addr, op.name.data(), std::min<size_t>(op.name.size(), 31));
        if (op.name_addr_override != 0xFFFFFFFFu) name_addr = op.name_addr_override;
        uint32_t size = static_cast<uint32_t>(op.data.size());
        if (op.op == OP_WRITE || op.op == OP_WRITE_NOTRUNC) std::memcpy(vm_base + DATA, op.data.data(), size);
        if (op.op == OP_READ) {
            // Wipes what an earlier write left in DATA; otherwise a read that delivered nothing
            // could look as if it had brought the right bytes.
            std::memset(vm_base + DATA, 0, size);
            last_read_size = static_cast<int32_t>(size);
        }
        vm_poke32(set, op.op);
        vm_poke32(set + 8, op.type);
        vm_poke32(set + 28, name_addr);
        vm_poke32(set + 32, op.offset);
        // The same size is given at +36 and +40, so a scripted op never asks for more bytes than
        // the buffer size it declares.
        vm_poke32(set + 36, size);
        vm_poke32(set + 40, size);
        vm_poke32(set + 44, op.buf);
        vm_poke32(cb, 0);
        return 0;
    }

    // Shared by on_fixed and on_list; each call replaces the previous list. Entries are 48 bytes
    // and start with the name. A null list pointer leaves dir_list empty even when the count is
    // not zero.
    void read_list_get(uint32_t get) {
        dir_num = vm_peek32(get);
        dir_list_num = vm_peek32(get + 4);
        uint32_t list = vm_peek32(get + 8);
        dir_list.clear();
        for (uint32_t i = 0; list != 0 && i < dir_list_num; ++i) dir_list.push_back(fake_guest::text_at(list + 48 * i, 32));
    }

    uint64_t on_fixed(uint32_t cb, uint32_t get, uint32_t set) {
        ++fixed_calls;
        userdata_seen = vm_peek32(cb + 16);
        read_list_get(get);
        fake_guest::put_text(FIXED_NAME, fixed_name);
        // Two different cases: fixed_no_name passes a null pointer, while an empty fixed_name
        // passes a valid address holding an empty string.
        vm_poke32(set, fixed_no_name ? 0 : FIXED_NAME);
        vm_poke32(set + 8, fixed_option);
        vm_poke32(cb, static_cast<uint32_t>(fixed_result));
        return 0;
    }

    // Writes the optional fields only when the script sets them; the others keep what the library
    // put in the set record.
    uint64_t on_list(uint32_t cb, uint32_t get, uint32_t set) {
        ++list_calls;
        userdata_seen = vm_peek32(cb + 16);
        read_list_get(get);
        vm_poke32(set, focus_pos);
        if (!focus_name.empty()) {
            fake_guest::put_text(FOCUS_NAME, focus_name);
            vm_poke32(set + 4, FOCUS_NAME);
        }
        if (!fixed_list_first.empty()) {
            // Placed right behind the 0x8000 bytes that set_records gives the library by default.
            // A test that passes a larger buf_size would let the two overlap.
            fake_guest::put_text(LIST_BUF + 0x8000, fixed_list_first);
            vm_poke32(set + 8, 1);
            vm_poke32(set + 12, LIST_BUF + 0x8000);
        }
        if (new_data) {
            fake_guest::put_text(NEW_NAME, new_name);
            vm_poke32(NEW_DATA + 4, NEW_NAME);
            vm_poke32(set + 16, NEW_DATA);
        }
        vm_poke32(cb, static_cast<uint32_t>(list_result));
        return 0;
    }

    // Does not touch userdata_seen, so after a delete that field still holds what funcFixed or
    // funcList saw.
    uint64_t on_done(uint32_t cb, uint32_t get) {
        ++done_calls;
        done_exc = vm_peek32(get);
        done_name = fake_guest::text_at(get + 4, 32);
        vm_poke32(cb, static_cast<uint32_t>(done_result));
        return 0;
    }
};

// Cuts the 64-bit return register to 32 bits, so that results compare equal to 32-bit error codes.
inline uint32_t rc(uint64_t v) { return static_cast<uint32_t>(v); }

// setBuf: dirListMax, fileListMax, the game's list buffer. setList: sort, order, prefix.
inline void set_records(uint32_t dir_max = 0, uint32_t file_max = 16, const std::string &prefix = "",
                        uint32_t sort_type = 0, uint32_t sort_order = 1, uint32_t buf_size = 0x8000) {
    // Zeroes the whole 40-byte record, so the words between +8 and +31 that are not set here stay
    // 0.
    std::memset(vm_base + SET_BUF, 0, 40);
    vm_poke32(SET_BUF, dir_max);
    vm_poke32(SET_BUF + 4, file_max);
    vm_poke32(SET_BUF + 32, buf_size);
    vm_poke32(SET_BUF + 36, LIST_BUF);
    vm_poke32(SET_LIST, sort_type);
    vm_poke32(SET_LIST + 4, sort_order);
    fake_guest::put_text(PREFIX, prefix);
    // An empty prefix becomes a null pointer, not the address of an empty string.
    vm_poke32(SET_LIST + 8, prefix.empty() ? 0 : PREFIX);
}

// The wrappers need g.install() and set_records() to have run, since they pass g's descriptors and
// the records at their fixed addresses. The auto calls name their folder directly and use no
// SET_LIST.
inline uint32_t auto_save(Game &g, const std::string &dir, uint32_t userdata = 0) {
    fake_guest::put_text(DIR_NAME, dir);
    return rc(cellSaveDataAutoSave2_hle(0, DIR_NAME, 0, SET_BUF, g.func_stat, g.func_file, 0, userdata));
}
inline uint32_t auto_load(Game &g, const std::string &dir, uint32_t userdata = 0) {
    fake_guest::put_text(DIR_NAME, dir);
    return rc(cellSaveDataAutoLoad2_hle(0, DIR_NAME, 0, SET_BUF, g.func_stat, g.func_file, 0, userdata));
}
inline uint32_t list_save(Game &g, uint32_t userdata = 0) {
    return rc(cellSaveDataListSave2_hle(0, SET_LIST, SET_BUF, g.func_list, g.func_stat, g.func_file, 0, userdata));
}
inline uint32_t list_load(Game &g, uint32_t userdata = 0) {
    return rc(cellSaveDataListLoad2_hle(0, SET_LIST, SET_BUF, g.func_list, g.func_stat, g.func_file, 0, userdata));
}
inline uint32_t fixed_save(Game &g, uint32_t userdata = 0) {
    return rc(cellSaveDataFixedSave2_hle(0, SET_LIST, SET_BUF, g.func_fixed, g.func_stat, g.func_file, 0, userdata));
}
inline uint32_t fixed_load(Game &g, uint32_t userdata = 0) {
    return rc(cellSaveDataFixedLoad2_hle(0, SET_LIST, SET_BUF, g.func_fixed, g.func_stat, g.func_file, 0, userdata));
}
// The delete calls take no leading version argument and pair the selection callback with funcDone,
// so funcStat and funcFile never run. The trailing zeros only fill up the argument list.
inline uint32_t fixed_delete(Game &g, uint32_t userdata = 0) {
    return rc(cellSaveDataFixedDelete_hle(SET_LIST, SET_BUF, g.func_fixed, g.func_done, 0, userdata, 0, 0));
}
inline uint32_t list_delete(Game &g, uint32_t userdata = 0) {
    return rc(cellSaveDataListDelete_hle(SET_LIST, SET_BUF, g.func_list, g.func_done, 0, userdata, 0, 0));
}

inline FileOp write_op(const std::string &name, const std::string &data, uint32_t type = TYPE_NORMAL,
                       uint32_t offset = 0, uint32_t op = OP_WRITE) {
    FileOp f;
    f.op = op, f.type = type, f.name = name, f.data = data, f.offset = offset;
    return f;
}
// The size travels as a string of that many zero bytes, because on_file takes every op's size from
// data.
inline FileOp read_op(const std::string &name, uint32_t size, uint32_t type = TYPE_NORMAL, uint32_t offset = 0) {
    FileOp f;
    f.op = OP_READ, f.type = type, f.name = name, f.data = std::string(size, '\0'), f.offset = offset;
    return f;
}
inline FileOp delete_op(const std::string &name, uint32_t type = TYPE_NORMAL) {
    FileOp f;
    f.op = OP_DELETE, f.type = type, f.name = name, f.buf = 0;
    return f;
}

// A missing file gives an empty string, just like an empty file, so check existence separately
// where the difference matters.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so the bytes
// can be read back at once.
inline void spit(const std::string &path, const std::string &data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A save folder made by hand: PARAM.SFO with the title and sub-title, and the given files.
inline void make_save(const std::string &root, const std::string &name, const std::string &title,
                      const std::vector<std::pair<std::string, std::string>> &files = {},
                      const std::string &sub_title = "") {
    fs::create_directories(root + "/" + name);
    SaveParamInfo info{};
    std::snprintf(info.title, sizeof info.title, "%s", title.c_str());
    std::snprintf(info.sub_title, sizeof info.sub_title, "%s", sub_title.c_str());
    // ASSERT_TRUE returns from make_save only: on failure the extra files are not written, but the
    // calling test carries on.
    ASSERT_TRUE(paramsfo_write_save(root + "/" + name, name.c_str(), info));
    for (const auto &[f, d] : files) spit(root + "/" + name + "/" + f, d);
}

// Every path under a folder, sorted (for "nothing else changed").
inline std::vector<std::string> tree(const std::string &root) {
    std::vector<std::string> names;
    // With an error code the iterators do not throw, so a missing root gives an empty list.
    // Directories are listed as well as files, but a change of content alone does not show.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.push_back(it->path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Looks only at direct children whose name starts with a dot, and returns them in directory order,
// unsorted.
inline std::vector<std::string> hidden_entries(const std::string &root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (!n.empty() && n[0] == '.') out.push_back(n);
    }
    return out;
}

// The test's game-data root under a fresh folder; the library's save root inside it.
class SaveDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Guest memory comes first, because later steps, such as set_records(), write into it.
        fake_guest::reserve_and_clear(0x10100000u, 0x00120000u);
        std::memset(vm_base + DATA, 0, DATA_SIZE);
        fake_guest::install();
        setenv("PS3_GAMEDATA_ROOT", t.at("gamedata").c_str(), 1);
        // The root must be redirected before cellSaveData_root() is asked below, so that the saves
        // land in the temporary folder.
        savedata_set_gamedata_root_for_tests(t.at("gamedata"));
        root = cellSaveData_root();
        fs::create_directories(root);
        game.install();
        // Default records; a test that needs other limits, a prefix or another order calls
        // set_records again before its library call.
        set_records();
    }
    fake_guest::TempDir t;
    std::string root;
    // Being a fixture member, it stays at one address for the whole test, which the lambdas from
    // install() depend on.
    Game game;
};

}  // namespace save_test
