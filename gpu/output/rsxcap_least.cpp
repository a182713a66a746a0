// Frame captures are not made yet: the replay's capture decisions reach this and nothing is written.
#include "gpu/output/rsxcap.h"

void rsxcap_capture_frame(uint32_t, uint32_t, uint32_t, GfxResource *) {}
