// Helper for the reload tests: drives the checkpoint keys by hand ("save-reload": F5, then F9 once
// the checkpoint is written; "reload": F9 alone) and expects the F9 poll never to return.
#include "runner/scene/scene_checkpoint.h"

#include "platform/platform_thread.h"

#include <cstdio>
#include <cstring>

namespace {

bool s_f5;
bool s_f9;

bool child_keys(bool *f5, bool *f9) {
    *f5 = s_f5;
    *f9 = s_f9;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 90;
    scene_checkpoint_ops.keys = child_keys;
    std::printf("child before reload\n");  // left in the stdio buffer: the exit must flush it
    scene_checkpoint_poll();
    if (std::strcmp(argv[1], "save-reload") == 0) {
        s_f5 = true;
        scene_checkpoint_poll();
        s_f5 = false;
        scene_checkpoint_poll();
        // Bounded only so that a broken snapshot cannot hang the test run.
        for (int i = 0; i < 60000 && scene_snapshot_running(); ++i) platform_sleep_ms(1);
        if (scene_snapshot_running()) return 92;
    } else if (std::strcmp(argv[1], "reload") != 0) {
        return 91;
    }
    s_f9 = true;
    scene_checkpoint_poll();
    return 93;
}
