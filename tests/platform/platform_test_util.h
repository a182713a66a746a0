// Scratch folders, environment changes that undo themselves, and small file helpers for the
// platform tests. Each test works in its own folder so CTest can run them side by side.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// A fresh folder from mkdtemp, removed with everything in it at the end of the scope.
struct TestFolder {
    std::string path;
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder &) = delete;
    TestFolder &operator=(const TestFolder &) = delete;
    std::string join(const std::string &name) const { return path + "/" + name; }
};

// Sets or unsets variables and puts the old values back at the end of the scope.
struct ScopedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    void set(const std::string &name, const std::optional<std::string> &value);
};

std::string test_read_text(const std::string &path);
void test_write_text(const std::string &path, const std::string &text);
// Names in the folder, sorted, without "." and "..".
std::vector<std::string> test_list_folder(const std::string &path);
// Polls until the file holds exactly text; false after timeout_ms.
bool test_wait_for_text(const std::string &path, const std::string &text, unsigned timeout_ms);
