// Keeping a save whole (see cell_save_data.h): the copy a flow works in, its commit by renames,
// deletes by rename, and the recovery of what a killed runner left behind.
//
// The copy links to the committed save's files instead of copying their bytes, so starting a save
// costs one link per file. A linked file is never changed in place: a truncating write replaces the
// name with a new file, an in-place write first gives the name a private copy (savedata_own_file),
// and a delete unlinks only the copy's name. Symbolic links are copied as links; writes never go
// through them.
#include "libs/cellSaveData/savedata_internal.h"

#include "platform/platform_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char *NEW_SUFFIX = ".new";
constexpr const char *OLD_SUFFIX = ".old";
constexpr const char *DEL_SUFFIX = ".del";
// Longer than any file name a game may use, so it never meets one.
constexpr const char *OWN_SUFFIX = ".vextor-private";

std::string hidden(const std::string &root, const std::string &name, const char *suffix) {
    return root + "/." + name + suffix;
}

// Copies the tree at src to dst (which must not exist): folders made, files linked (copied when the
// file system has no links), symbolic links copied as links, anything else left out.
bool copy_tree_linked(const fs::path &src, const fs::path &dst) {
    std::error_code ec;
    if (!fs::create_directory(dst, ec) || ec) return false;
    fs::directory_iterator it(src, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const fs::path from = it->path();
        const fs::path to = dst / from.filename();
        fs::file_status st = fs::symlink_status(from, ec);
        if (ec) return false;
        if (fs::is_symlink(st)) {
            fs::copy_symlink(from, to, ec);
        } else if (fs::is_directory(st)) {
            if (!copy_tree_linked(from, to)) return false;
        } else if (fs::is_regular_file(st)) {
            fs::create_hard_link(from, to, ec);
            if (ec) {
                ec.clear();
                fs::copy_file(from, to, ec);
            }
        }
        if (ec) return false;
    }
    return !ec;
}

// Every regular file and every folder of a tree (symbolic links are not followed).
void collect_tree(const fs::path &dir, std::vector<std::string> *files, std::vector<std::string> *folders) {
    folders->push_back(dir.string());
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        fs::file_status st = fs::symlink_status(it->path(), ec);
        if (ec) break;
        if (fs::is_directory(st)) {
            collect_tree(it->path(), files, folders);
        } else if (fs::is_regular_file(st)) {
            files->push_back(it->path().string());
        }
    }
}

bool exists_no_follow(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

void savedata_folder_open(SaveFolder *f, const std::string &name) {
    const std::string &root = cellSaveData_root();
    f->name = name;
    f->live = root + "/" + name;
    f->copy = hidden(root, name, NEW_SUFFIX);
    f->writing = false;
    f->committed = false;
}

bool savedata_folder_begin_write(SaveFolder *f) {
    if (f->writing) return true;
    std::error_code ec;
    const std::string &root = cellSaveData_root();
    fs::create_directories(root, ec);
    ec.clear();
    fs::remove_all(f->copy, ec);
    ec.clear();
    bool ok;
    if (fs::is_directory(fs::symlink_status(f->live, ec))) {
        ok = copy_tree_linked(f->live, f->copy);
    } else {
        ec.clear();
        ok = fs::create_directory(f->copy, ec) && !ec;
    }
    if (!ok) {
        fs::remove_all(f->copy, ec);
        std::printf("[cellSaveData] cannot start writing '%s'\n", f->name.c_str());
        return false;
    }
    f->writing = true;
    return true;
}

bool savedata_own_file(const std::string &path) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return true;  // nothing there: a write makes a new file
    std::string tmp = path + OWN_SUFFIX;
    if (fs::is_symlink(st)) {
        // Writing through a link could reach any file; the save keeps the bytes, not the link.
        bool target = fs::is_regular_file(fs::status(path, ec));
        ec.clear();
        if (!target) {
            fs::remove(path, ec);
            return !ec;
        }
    } else if (!fs::is_regular_file(st)) {
        return false;
    } else if (fs::hard_link_count(path, ec) <= 1 && !ec) {
        return true;
    }
    fs::remove(tmp, ec);
    ec.clear();
    fs::copy_file(path, tmp, ec);  // follows a link
    if (!ec) fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(tmp, ignore);
        return false;
    }
    return true;
}

bool savedata_folder_commit(SaveFolder *f) {
    if (!f->writing) return true;
    const std::string &root = cellSaveData_root();
    std::vector<std::string> files, folders;
    collect_tree(f->copy, &files, &folders);
    bool ok = platform_files_flush(files);
    for (const std::string &d : folders) ok = platform_folder_flush(d) && ok;
    if (!ok) {
        std::printf("[cellSaveData] cannot flush '%s'; the old save is kept\n", f->name.c_str());
        return false;
    }
    std::string old = hidden(root, f->name, OLD_SUFFIX);
    std::error_code ec;
    fs::remove_all(old, ec);
    ec.clear();
    bool had_live = exists_no_follow(f->live);
    if (had_live) {
        fs::rename(f->live, old, ec);
        if (ec) {
            std::printf("[cellSaveData] cannot replace '%s' (%s); the old save is kept\n", f->name.c_str(),
                        ec.message().c_str());
            return false;
        }
    }
    fs::rename(f->copy, f->live, ec);
    if (ec) {
        std::printf("[cellSaveData] cannot replace '%s' (%s); the old save is kept\n", f->name.c_str(),
                    ec.message().c_str());
        std::error_code back;
        if (had_live) fs::rename(old, f->live, back);
        return false;
    }
    f->writing = false;
    f->committed = true;
    platform_folder_flush(root);
    if (had_live) fs::remove_all(old, ec);
    return true;
}

void savedata_folder_discard(SaveFolder *f) {
    if (!f->writing) return;
    std::error_code ec;
    fs::remove_all(f->copy, ec);
    f->writing = false;
}

void savedata_recover(const std::string &root) {
    std::error_code ec;
    std::vector<std::string> leftovers;
    std::vector<std::string> restore;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.size() < 6 || n[0] != '.') continue;
        std::string suffix = n.substr(n.size() - 4);
        if (suffix != NEW_SUFFIX && suffix != OLD_SUFFIX && suffix != DEL_SUFFIX) continue;
        std::string name = n.substr(1, n.size() - 5);
        if (!savedata_dir_name_ok(name)) continue;
        if (suffix == OLD_SUFFIX && !exists_no_follow(root + "/" + name)) {
            restore.push_back(name);
        } else {
            leftovers.push_back(it->path().string());
        }
    }
    for (const std::string &name : restore) {
        // The runner died between the two renames of a commit: the old save goes back.
        fs::rename(hidden(root, name, OLD_SUFFIX), root + "/" + name, ec);
        std::printf("[cellSaveData] recovered '%s' from an interrupted save\n", name.c_str());
        ec.clear();
    }
    if (!restore.empty()) platform_folder_flush(root);
    for (const std::string &path : leftovers) {
        fs::remove_all(path, ec);
        ec.clear();
    }
}

int savedata_remove_folder(const std::string &name) {
    const std::string &root = cellSaveData_root();
    std::string live = root + "/" + name;
    std::string del = hidden(root, name, DEL_SUFFIX);
    std::error_code ec;
    fs::remove_all(del, ec);
    ec.clear();
    if (!fs::is_directory(fs::symlink_status(live, ec))) return -1;
    fs::rename(live, del, ec);
    if (ec) return -1;
    platform_folder_flush(root);
    fs::remove_all(del, ec);  // a leftover is removed by the next recovery
    return 0;
}
