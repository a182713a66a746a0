// A throw-away launcher installation: a folder holding copies of QuorlinLauncher and of the fake
// runner under the runner's names, and what the fake runner saw.
#pragma once

#include <map>
#include <string>
#include <vector>

struct LauncherTestDir {
    std::string path;  // the temporary root
    LauncherTestDir();
    ~LauncherTestDir();
    std::string join(const std::string &name) const;
};

void launcher_test_write(const std::string &path, const std::string &text);
std::string launcher_test_read(const std::string &path);
void launcher_test_copy_exe(const std::string &from, const std::string &to);
void launcher_test_mkdirs(const std::string &path);

struct FakeRun {
    bool ran = false;
    std::vector<std::string> argv;
    std::string cwd;
    std::map<std::string, std::string> env;
};
// Installs the fake runner in bin as "QuorlinVextor" (and "QuorlinVextor-US" when us) with config
// lines; its report goes to bin/fake_runner.out.
void fake_runner_install(const std::string &bin, const std::string &config, bool us = false,
                         bool normal = true);
FakeRun fake_runner_report(const std::string &bin);
