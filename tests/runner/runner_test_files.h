// Files for the runner's tests: a temporary folder removed with its contents, and whole-file writes
// and reads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// Gives a test a scratch folder of its own and whole-file access to what lies in it. A TempFolder
// makes the folder when it is built and removes the tree when it goes out of scope; at() joins the
// paths that write_bytes and read_text take.
struct TempFolder {
    std::string path;
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vextor_runner_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        // mkdtemp fills in the XXXXXX in place, so it needs a writable, null-terminated copy.
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string at(const std::string &name) const { return path + "/" + name; }
};

inline void write_bytes(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
