/*
 * Gives tests throwaway state on disk and in the environment, plus small file helpers. A temporary
 * folder and changed variables last as long as the objects that own them, whose destructors undo
 * the changes. The waiting helper polls through the text reader, so a file that does not exist yet
 * simply counts as not matching.
 */
#include "platform_test_util.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <chrono>

TestFolder::TestFolder() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vextor-platform-XXXXXX";
    // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path = buf.data();
}

TestFolder::~TestFolder() {
    std::error_code ec;
    // Tests take permissions away to provoke errors; give them back so removal can get in.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on the next increment, so the mode is restored in
        // time; chmod would follow a symlink out of the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            chmod(it->path().c_str(), 0700);
        }
    }
    std::filesystem::remove_all(path, ec);
}

ScopedEnv::~ScopedEnv() {
    // Newest first, so a name set twice ends at its oldest value: unset, then "1", then "2" is
    // restored to "1", then unset.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnv::set(const std::string &name, const std::optional<std::string> &value) {
    const char *old = getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

std::string test_read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void test_write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here exposes write errors that the stream's destructor would swallow.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<std::string> test_list_folder(const std::string &path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(path, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool test_wait_for_text(const std::string &path, const std::string &text, unsigned timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The whole content must match, so a half-written file is retried; a timeout of 0 still
        // reads once.
        if (test_read_text(path) == text) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
