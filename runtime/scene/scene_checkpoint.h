// Scene checkpoints (PS3_SCENE_DIR): F5 saves one, F9 reloads the newest by ending with code 9.
#pragma once

// Frame clock thread, once per loop iteration.
void scene_checkpoint_poll();
