// The fonts and time zone the picker's drawing tests and benchmarks see: only DejaVu (through a
// fontconfig file of their own, written into dir) and UTC, so images and figures do not depend on
// the host. Before the first font look-up of the process: fontconfig reads its file once.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace picker_test {

inline void use_test_fonts(const std::filesystem::path &dir) {
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / "fonts.conf");
    f << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
         "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>"
      << (dir / "cache").string() << "</cachedir>\n</fontconfig>\n";
    f.close();
    setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
}

}  // namespace picker_test
