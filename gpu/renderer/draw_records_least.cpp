// The draw roads before the draw path exists: draws pass the slots' gates but record nothing, so a
// frame shows its clear colour.
#include "gpu/renderer/renderer.h"

void draw_arrays_roads(uint32_t, uint32_t, uint32_t) {}

void draw_indexed_roads(uint32_t, uint32_t, uint32_t, int) {}
