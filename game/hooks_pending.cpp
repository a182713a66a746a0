// Placeholder until the hook layer lands.
#include "game/game_patches.h"

void video_hooks_install() {}
void pause_hooks_install() {}
void pointer_hooks_install() {}
void store_recolor_hooks_install(const char *) {}
void tex_dump_watch_thread(void *) {}
void tex_watch_thread(void *) {}
