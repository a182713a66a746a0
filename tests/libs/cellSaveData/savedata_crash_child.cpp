// The saver a crash test kills: saves one slot over and over through cellSaveData (two data files
// and PARAM.SFO, all stamped with a generation), or saves and deletes it in turn, printing each
// generation it finished, until it is killed.
//
//   savedata_crash_child <gamedata root> save|delete <first generation>
#include "tests/libs/cellSaveData/savedata_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Bytes that name their generation everywhere, so a file mixing two saves shows.
std::string stamped(uint32_t gen, size_t size) {
    std::string s(size, static_cast<char>('a' + gen % 26));
    std::snprintf(&s[0], size, "gen=%08u", gen);
    return s;
}

// The descriptor the generations go to: the standard output the child was started with.
int s_report = -1;

void say(const char *what, uint32_t gen) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "%s %u\n", what, gen);
    ssize_t w = write(s_report, line, static_cast<size_t>(n));
    (void)w;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace save_test;
    if (argc != 4) return 2;
    std::string mode = argv[2];
    uint32_t gen = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    if (!vm_reserve()) return 1;
    fake_guest::install();
    setenv("PS3_GAMEDATA_ROOT", argv[1], 1);
    // The library's own lines would bury the generations: they go to /dev/null, and the generations
    // to a copy of the original standard output taken first (freopen keeps descriptor 1 and points
    // it at the new file).
    s_report = dup(1);
    if (s_report < 0) return 1;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    Game game;
    game.install();
    set_records(0, 16);
    for (;; ++gen) {
        game.file_calls = 0;
        game.detail = "gen=" + std::to_string(gen);
        game.ops = {write_op("A.DAT", stamped(gen, 300000)), write_op("B.DAT", stamped(gen, 70000), TYPE_SECURE)};
        if (auto_save(game, "SLOT") != 0) return 3;
        say("saved", gen);
        if (mode == "delete") {
            game.fixed_name = "SLOT";
            if (fixed_delete(game) != 0) return 4;
            say("deleted", gen);
        }
    }
}
