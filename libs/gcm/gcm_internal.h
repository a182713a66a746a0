// Shared between the GCM library's own files only.
#pragma once

// cellGcmInit's reset of the frame clock's vblank count.
void gcm_frame_reset_vblank_count();
