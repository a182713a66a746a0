// Scene checkpoints before they exist: the keys are never polled.
#include "runtime/scene/scene_checkpoint.h"

void scene_checkpoint_poll() {}
