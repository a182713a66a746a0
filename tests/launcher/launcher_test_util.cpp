/*
 * Builds a temporary folder tree for launcher tests and reads back what the fake runner recorded.
 * Files in the bin folder carry the data: fake_runner_install puts the runner copies and
 * fake_runner.cfg there and clears the old report, the test then starts the runner, and
 * fake_runner_report parses fake_runner.out. The folder lives only as long as its LauncherTestDir.
 */
#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

LauncherTestDir::LauncherTestDir() {
    char tmpl[] = "/tmp/launcher_test_XXXXXX";
    char *made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    // The canonical form: the launcher reports its own folder through /proc/self/exe.
    path = made ? fs::canonical(made).string() : std::string("/tmp");
}

LauncherTestDir::~LauncherTestDir() {
    // The error_code overload does not throw on a failed delete; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string LauncherTestDir::join(const std::string &name) const {
    return (fs::path(path) / name).string();
}

void launcher_test_write(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string launcher_test_read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void launcher_test_copy_exe(const std::string &from, const std::string &to) {
    fs::create_directories(fs::path(to).parent_path());
    // Unlinked first: a copy still running from an earlier case keeps its own inode.
    std::error_code ec;
    fs::remove(to, ec);
    // Without an overwrite option copy_file throws when the target exists, so this also relies on
    // the removal above.
    fs::copy_file(from, to);
    chmod(to.c_str(), 0755);
}

void launcher_test_mkdirs(const std::string &path) {
    fs::create_directories(path);
}

void fake_runner_install(const std::string &bin, const std::string &config, bool us, bool normal) {
    if (normal) {
        launcher_test_copy_exe(LAUNCHER_FAKE_RUNNER, bin + "/QuorlinVextor");
    }
    if (us) {
        launcher_test_copy_exe(LAUNCHER_FAKE_RUNNER, bin + "/QuorlinVextor-US");
    }
    std::error_code ec;
    // With the old report gone, a launcher that never starts the runner leaves ran false.
    fs::remove(bin + "/fake_runner.out", ec);
    launcher_test_write(bin + "/fake_runner.cfg", "out " + bin + "/fake_runner.out\n" + config);
}

FakeRun fake_runner_report(const std::string &bin) {
    FakeRun run;
    std::ifstream in(bin + "/fake_runner.out");
    std::string line;
    while (std::getline(in, line)) {
        run.ran = true;
        if (line.rfind("argv ", 0) == 0) {
            run.argv.push_back(line.substr(5));
        } else if (line.rfind("cwd ", 0) == 0) {
            run.cwd = line.substr(4);
        } else if (line.rfind("env ", 0) == 0) {
            std::string entry = line.substr(4);
            size_t eq = entry.find('=');
            // Splits at the first '=', so "A=b=c" gives A the value "b=c"; without one, the whole
            // entry becomes a name with an empty value.
            run.env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        }
    }
    return run;
}
