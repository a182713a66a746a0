// Stands in for QuorlinVextor in the launcher's tests. Steered by "fake_runner.cfg" beside its own
// executable (a file the launcher's environment export cannot touch), one "key value" a line:
//   out PATH     write "argv <arg>", "cwd <folder>" and "env <NAME=value>" lines there
//   exit N       end with code N (default 0)
//   sleep MS     sleep first
//   sigill       die of SIGILL
// It also prints one line to stdout and one to stderr, for the log checks.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return 99;
    }
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    std::ifstream cfg(dir + "/fake_runner.cfg");
    std::string key, out_path;
    int code = 0;
    long sleep_ms = 0;
    bool sigill = false;
    while (cfg >> key) {
        if (key == "out") {
            std::getline(cfg >> std::ws, out_path);
        } else if (key == "exit") {
            cfg >> code;
        } else if (key == "sleep") {
            cfg >> sleep_ms;
        } else if (key == "sigill") {
            sigill = true;
        }
    }
    if (!out_path.empty()) {
        std::ofstream out(out_path);
        for (int i = 0; i < argc; ++i) {
            out << "argv " << argv[i] << "\n";
        }
        char cwd[PATH_MAX];
        out << "cwd " << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
        for (char **e = environ; *e; ++e) {
            out << "env " << *e << "\n";
        }
    }
    printf("fake runner out\n");
    fflush(stdout);
    fprintf(stderr, "fake runner err\n");
    if (sleep_ms > 0) {
        usleep(static_cast<useconds_t>(sleep_ms) * 1000);
    }
    if (sigill) {
        signal(SIGILL, SIG_DFL);
        raise(SIGILL);
    }
    return code;
}
