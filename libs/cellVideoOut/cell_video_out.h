// cellAudioOut, cellVideoOut and the video export and upload stubs: one fixed output, 48 kHz PCM with
// 2, 6 or 8 channels and a 16:9 progressive display from a fixed resolution table; gamma is kept
// and answered but changes no picture.
//
// Threads: guest threads; the module state is single words, read and written without a lock.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

// Main thread, at start-up: appends the context rows of cellVideoOutSetGamma (its argument is in
// f1) and cellAvconfExt_display_gamma (a single-precision result: f1, and its bits in r3) to the
// HLE override table.
void cellVideoOut_register_ctx_handlers();

SU_ROW_DECL(cellAudioOutGetSoundAvailability_hle);
SU_ROW_DECL(cellAudioOutGetSoundAvailability2_hle);
SU_ROW_DECL(cellAudioOutGetDeviceInfo_hle);
SU_ROW_DECL(cellAudioOutGetConfiguration_hle);
SU_ROW_DECL(cellAudioOutGetState_hle);
SU_ROW_DECL(cellAudioOutConfigure_hle);
SU_ROW_DECL(cellAudioOutSetCopyControl_hle);
SU_ROW_DECL(cellAudioOutGetNumberOfDevice_hle);
SU_ROW_DECL(cellVideoOutGetGamma_hle);
SU_ROW_DECL(cellVideoOut_set_resolution_hle);
SU_ROW_DECL(cellVideoOutGetState_hle);
SU_ROW_DECL(cellVideoOutGetResolution_hle);
SU_ROW_DECL(cellVideoOutConfigure_hle);
SU_ROW_DECL(cellVideoOutGetConfiguration_hle);
SU_ROW_DECL(cellVideoOutGetDeviceInfo_hle);
SU_ROW_DECL(cellVideoOutGetNumberOfDevice_hle);
SU_ROW_DECL(cellVideoOutGetResolutionAvailability_hle);
SU_ROW_DECL(cellVideoExportInit_hle);
SU_ROW_DECL(cellVideoExportEnd_hle);
SU_ROW_DECL(cellVideoExportStart_hle);
SU_ROW_DECL(cellVideoExportAbort_hle);
SU_ROW_DECL(cellVideoExportGetProgress_hle);
SU_ROW_DECL(cellVideoUploadInit_hle);
SU_ROW_DECL(cellVideoUploadTerm_hle);
SU_ROW_DECL(cellVideoUploadStart_hle);
SU_ROW_DECL(cellVideoUploadCancel_hle);
SU_ROW_DECL(cellVideoUploadGetStatus_hle);
