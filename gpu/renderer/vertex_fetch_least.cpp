// The decoded vertex layout before vertex decode exists: nothing is decoded, so there is no layout
// to rebuild.
#include "gpu/renderer/renderer.h"

void vertex_layout_rebuild(uint32_t) {}
