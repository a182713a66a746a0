// Vertex-shader selection before the draw path exists: no vertex program is translated yet, so
// every draw takes the generic layout of all sixteen attributes.
#include "gpu/renderer/renderer.h"

uint32_t vs_select_input_mask(const RsxState *) {
    return 0xFFFF;
}
