// Helper process for the settings tests (spawned by them; never by hand):
//   load <path> <start realtime ns>   loads at the given moment, prints "ok=<0|1> keymap=<n> ino=<inode>"
//   save-loop <path>                   saves the two test records alternately until killed
#include "settings/settings.h"
#include "settings_test_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

int main(int argc, char **argv) {
    if (argc >= 4 && strcmp(argv[1], "load") == 0) {
        long long start = atoll(argv[3]);
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            long long ns = now.tv_sec * 1000000000LL + now.tv_nsec;
            if (ns >= start) break;
            struct timespec nap = {0, 100000};
            nanosleep(&nap, nullptr);
        }
        PlayerSettings s;
        player_settings_init(&s);
        std::u16string err;
        bool ok = player_ini_load(&s, argv[2], &err);
        struct stat st {};
        stat(argv[2], &st);
        printf("ok=%d keymap=%u ino=%llu lang=%s\n", ok ? 1 : 0, s.keymap_version,
               static_cast<unsigned long long>(st.st_ino), settings_utf8(s.Language).c_str());
        player_settings_destroy(&s);
        return ok ? 0 : 1;
    }
    if (argc >= 3 && strcmp(argv[1], "save-loop") == 0) {
        PlayerSettings rec[2];
        make_test_record(&rec[0], 0);
        make_test_record(&rec[1], 1);
        for (unsigned i = 0;; i++) {
            if (!player_ini_save(&rec[i & 1], argv[2], nullptr)) return 3;
        }
    }
    fprintf(stderr, "usage: %s load <path> <start ns> | save-loop <path>\n", argv[0]);
    return 2;
}
