// The picker's drawing tests see only DejaVu (through a fontconfig file of their own) and UTC, so
// their images do not depend on the host's fonts or time zone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace picker_test {

class FontEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("picker_fonts_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream f(dir_ / "fonts.conf");
        f << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
             "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>"
          << (dir_ / "cache").string() << "</cachedir>\n</fontconfig>\n";
        f.close();
        setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};

}  // namespace picker_test
