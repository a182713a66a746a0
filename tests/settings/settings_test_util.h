// Fixture helpers for the settings tests: a private folder per test and files in either encoding.
#pragma once

#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

inline std::string make_temp_folder() {
    char tmpl[] = "/tmp/settings_test.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "";
}

inline std::vector<unsigned char> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes UTF-8 text as a UTF-16LE file with its byte-order mark, as the Windows build creates them.
inline void write_utf16_file(const std::string &path, const std::string &utf8) {
    std::u16string units = settings_utf16(utf8);
    std::vector<unsigned char> bytes = {0xFF, 0xFE};
    for (char16_t u : units) {
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
    write_bytes(path, bytes);
}

inline void write_8bit_file(const std::string &path, const std::string &text) {
    write_bytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// The file as text: UTF-16LE decoded when it has the mark, else bytes as they are.
inline std::string file_text(const std::string &path) {
    std::vector<unsigned char> b = read_bytes(path);
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        std::u16string u;
        for (size_t i = 2; i + 1 < b.size(); i += 2) u.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
        return settings_utf8(u);
    }
    return std::string(b.begin(), b.end());
}

inline ino_t file_inode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every test gets its own folder; the runtime folder (where the upgrade's lock file lives) is put in
// it too, and the launcher data variable is cleared because it decides a new file's encoding.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_folder();
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        unsetenv("DIZOZEVIRIVUVI_VORO");
        path = dir + "/player.ini";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string path;
};

inline std::string u8(const std::u16string &s) {
    return settings_utf8(s);
}
