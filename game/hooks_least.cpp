// The host hooks before they exist: the guest's own functions stay in the function table, and the
// texture watchers have nothing to watch.
#include "game/game_patches.h"

void video_hooks_install() {}

void pause_hooks_install() {}

void pointer_hooks_install() {}

void tex_dump_watch_thread(void *) {}

void tex_watch_thread(void *) {}
