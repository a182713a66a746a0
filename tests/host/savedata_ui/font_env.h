// The picker's drawing tests see only DejaVu (through a fontconfig file of their own) and UTC, so
// their images do not depend on the host's fonts or time zone.
#pragma once

#include "font_conf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace picker_test {

class FontEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("picker_fonts_" + std::to_string(getpid()));
        use_test_fonts(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};

}  // namespace picker_test
