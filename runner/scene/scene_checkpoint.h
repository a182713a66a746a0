// Scene checkpoints (PS3_SCENE_DIR): F5 saves one, F9 reloads the newest by ending with code 9.
//
// A checkpoint is a folder "<scene dir>/<name>-quick-<timestamp>" holding the pad input that led to
// the moment (scene.padrec), a copy of the save data (savedata/) and scene.ini, written last, so a
// folder with a scene.ini is complete. F9 writes the newest checkpoint's path into
// "<scene dir>/.reload" and ends the runner with 9; the launcher starts it again with the recording
// as PAD_REPLAY. Nothing here reads a checkpoint back.
//
// Threads: scene_checkpoint_poll runs on the frame-clock thread only; each F5 starts one snapshot
// thread, which reads only files and the environment, never guest memory. The busy flag is the
// only state the two share.
#pragma once

#include <cstddef>

// What the poll samples, replaceable by tests (the off-screen video driver never has focus).
struct SceneCheckpointOps {
    // False when no window of this process has keyboard focus; else F5's and F9's down state now.
    bool (*keys)(bool *f5_down, bool *f9_down);
    // The PAD_REPLAY sample being played, negative when no replay runs.
    int (*replay_position)();
};
extern SceneCheckpointOps scene_checkpoint_ops;

// Frame clock thread, once per loop iteration (after the event pump). The first call reads
// PS3_SCENE_DIR; without it every call returns at once.
void scene_checkpoint_poll();

// Writes one checkpoint and clears the busy flag (the F5 thread's body; the argument is ignored).
void scene_snapshot_thread(void *arg);

// True while a snapshot thread is writing its checkpoint.
bool scene_snapshot_running();

// Formats to standard error and flushes it.
void scene_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Copies the folder tree src into dst, replacing files that exist there. 1 when every folder could
// be listed and every file copied; 0 when src is empty or missing, a listing cannot start or
// breaks off, or any copy failed (a checkpoint must never claim saves it does not hold).
int copy_tree(const char *src, const char *dst);

// The whole file with a zero byte after it (malloc'd; the caller frees it) and its length in
// *length, or null when it cannot be opened or is above 64 MiB. Reading stops early at a failed or
// empty read (a file still being written may have grown or shrunk since it was opened).
char *read_whole_file(const char *path, size_t *length);
