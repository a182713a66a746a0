// The firmware rows of cellGcmSys, cellResc and sys_rsx as the registration list names them (r3..r10
// in, r3 out; the override rows take the caller's context). For tests and host callers; the
// generated list declares them itself.
#pragma once

#include <cstdint>

// Declares the host entry points through which guest calls reach the graphics, rescaler and RSX
// code. A plain row sees only eight integer registers and returns one value, while an override
// receives the whole register context, reads what it needs and stores its own result in r3. Rows
// whose arguments do not fit the first shape appear in both forms, and a change to one must be
// matched in the other.
struct PpuContext;

// The parameters carry no names because only the shape matters here. A definition with a different
// parameter list would be a separate C++ overload, leaving the declared row unresolved at link
// time.
#define GCM_HLE_ROW(name) uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

// cellGcm
GCM_HLE_ROW(cellGcm_flip_request_count_hle);
// The cellGcm_take_flip_pending call exchanges the word with 0, so reading consumes it: a second
// take with no new flip between them gives 0.
GCM_HLE_ROW(cellGcm_take_flip_pending_hle);
GCM_HLE_ROW(cellGcmInit_hle);
GCM_HLE_ROW(cellGcmSetupContext_hle);
GCM_HLE_ROW(cellGcmGetConfiguration_hle);
GCM_HLE_ROW(cellGcmGetControlRegister_hle);
GCM_HLE_ROW(cellGcmSetFlipMode_hle);
GCM_HLE_ROW(cellGcmSetWaitFlip_hle);
GCM_HLE_ROW(cellGcmSetWaitFlipUnsafe_hle);
GCM_HLE_ROW(cellGcmResetFlipStatus_hle);
GCM_HLE_ROW(cellGcmGetFlipStatus_hle);
GCM_HLE_ROW(cellGcm_request_tick_hle);
// In cellGcmTickVBlank the count adds up but the pending bit does not: two ticks before the
// handlers are pumped raise the count by 2 and leave a single bit 0 set.
GCM_HLE_ROW(cellGcmTickVBlank_hle);
GCM_HLE_ROW(cellGcmTickFlip_hle);
GCM_HLE_ROW(cellGcm_take_flip_pending_synced_hle);
GCM_HLE_ROW(cellGcm_fifo_kick_event_hle);
// With GCM_FIFO_KICK=0 cellGcm_fifo_kick_wait sleeps the full time given; otherwise the kick event
// can end the wait early.
GCM_HLE_ROW(cellGcm_fifo_kick_wait_hle);
GCM_HLE_ROW(cellGcm_ref_on_poll_hle);
GCM_HLE_ROW(cellGcm_rsx_process_fifo_hle);
GCM_HLE_ROW(cellGcm_fifo_recycle_hle);
GCM_HLE_ROW(cellGcm_replay_display_buffers_to_engine_hle);
// Ids run from 0 to 7. The range check matters because cellGcm_display_buffer masks its id, so 8
// would read slot 0.
GCM_HLE_ROW(cellGcmSetDisplayBuffer_hle);
GCM_HLE_ROW(cellGcmOffsetIsDisplay_hle);
GCM_HLE_ROW(cellGcm_display_buffer_count_hle);
GCM_HLE_ROW(cellGcmSetFlipCommand_hle);
GCM_HLE_ROW(cellGcmSetFlip_hle);
GCM_HLE_ROW(cellGcmSetFlipCommandWithWaitLabel_hle);
GCM_HLE_ROW(cellGcmSetPrepareFlip_hle);
GCM_HLE_ROW(cellGcmGetDisplayBufferByFlipIndex_hle);
GCM_HLE_ROW(cellGcmGetCurrentDisplayBufferId_hle);
GCM_HLE_ROW(cellGcmSetFlipHandler_hle);
GCM_HLE_ROW(cellGcmSetVBlankHandler_hle);
GCM_HLE_ROW(cellGcmSetSecondVHandler_hle);
GCM_HLE_ROW(cellGcmSetUserHandler_hle);
GCM_HLE_ROW(cellGcmGetLastFlipTime_hle);
GCM_HLE_ROW(cellGcmGetOffsetTable_hle);
GCM_HLE_ROW(cellGcmAddressToOffset_hle);
GCM_HLE_ROW(cellGcmMapMainMemory_hle);
GCM_HLE_ROW(cellGcmMapEaIoAddress_hle);
GCM_HLE_ROW(cellGcmMapEaIoAddressWithFlags_hle);
GCM_HLE_ROW(cellGcmUnmapEaIoAddress_hle);
GCM_HLE_ROW(cellGcmUnmapIoAddress_hle);
GCM_HLE_ROW(cellGcmIoOffsetToAddress_hle);
GCM_HLE_ROW(cellGcmResolveOffset_hle);
GCM_HLE_ROW(cellGcmResolveIO_hle);
GCM_HLE_ROW(cellGcmResolveLocated_hle);
GCM_HLE_ROW(cellGcmGetLabelAddress_hle);
GCM_HLE_ROW(cellGcmGetReportDataAddress_hle);
GCM_HLE_ROW(cellGcmGetReport_hle);
GCM_HLE_ROW(cellGcmGetTimeStamp_hle);
GCM_HLE_ROW(cellGcmSetTile_hle);
// Eight registers cannot hold the twelve arguments. The override takes the last four from the
// stack, the low words at r1 + 116, 124, 132 and 140.
GCM_HLE_ROW(cellGcmSetZcull_hle);
GCM_HLE_ROW(cellGcmBindTile_hle);
GCM_HLE_ROW(cellGcmBindZcull_hle);
GCM_HLE_ROW(cellGcmUnbindTile_hle);
GCM_HLE_ROW(cellGcmUnbindZcull_hle);
GCM_HLE_ROW(cellGcmGetTiledPitchSize_hle);
GCM_HLE_ROW(cellGcmSetDebugOutputLevel_hle);
GCM_HLE_ROW(cellGcmGetNotifyDataAddress_hle);
GCM_HLE_ROW(cellGcmGetTimeStampLocation_hle);
GCM_HLE_ROW(cellGcmSetTileInfo_hle);
GCM_HLE_ROW(cellGcmSetDefaultFifoSize_hle);
GCM_HLE_ROW(_cellGcmSetFlipCommand_hle);
GCM_HLE_ROW(_cellGcmSetFlipCommandWithWaitLabel_hle);
GCM_HLE_ROW(cellGcmMapLocalMemory_hle);
GCM_HLE_ROW(cellGcmTerminate_hle);
GCM_HLE_ROW(cellGcmGetMaxIoMapSize_hle);
GCM_HLE_ROW(cellGcmReserveIoMapSize_hle);
GCM_HLE_ROW(cellGcmUnreserveIoMapSize_hle);
// cellGcm_vblank_count falls back to 0 on gcm_frame_reset_vblank_count, so readings from either
// side of a reset cannot be subtracted.
GCM_HLE_ROW(cellGcmGetVBlankCount_hle);
GCM_HLE_ROW(cellGcmGetTileInfo_hle);
GCM_HLE_ROW(cellGcmGetZcullInfo_hle);
GCM_HLE_ROW(cellGcmGetDisplayInfo_hle);
GCM_HLE_ROW(cellGcmInitDefaultFifoMode_hle);
GCM_HLE_ROW(cellGcmSetDefaultCommandBuffer_hle);
GCM_HLE_ROW(cellGcmDumpGraphicsError_hle);
GCM_HLE_ROW(cellGcmGetDefaultCommandWordSize_hle);
GCM_HLE_ROW(cellGcmGetDefaultSegmentWordSize_hle);
GCM_HLE_ROW(cellGcmSetFlipImmediate_hle);
GCM_HLE_ROW(cellGcmSetFlipStatus_hle);
GCM_HLE_ROW(cellGcmSetGraphicsHandler_hle);
GCM_HLE_ROW(cellGcmSetQueueHandler_hle);
GCM_HLE_ROW(cellGcmSetSecondVFrequency_hle);
GCM_HLE_ROW(cellGcmSetVBlankFrequency_hle);
GCM_HLE_ROW(cellGcmSetUserCommand_hle);
GCM_HLE_ROW(cellGcmQueueUserCommand_hle);
GCM_HLE_ROW(cellGcmSetInvalidateTile_hle);
GCM_HLE_ROW(cellGcmGetReportDataAddressLocation_hle);
GCM_HLE_ROW(cellGcmGetReportDataLocation_hle);
GCM_HLE_ROW(cellGcm_syscall_bringup_hle);
GCM_HLE_ROW(cellGcm_control_guest_addr_hle);
GCM_HLE_ROW(cellGcm_syscall_iomap_hle);
GCM_HLE_ROW(cellGcm_syscall_iounmap_hle);
GCM_HLE_ROW(cellGcm_syscall_set_fifo_hle);

// cellResc
GCM_HLE_ROW(cellRescInit_hle);
GCM_HLE_ROW(cellRescExit_hle);
GCM_HLE_ROW(cellRescSetDisplayMode_hle);
GCM_HLE_ROW(cellRescGetNumColorBuffers_hle);
GCM_HLE_ROW(cellRescGetBufferSize_hle);
GCM_HLE_ROW(cellRescSetBufferAddress_hle);
GCM_HLE_ROW(cellRescSetSrc_hle);
GCM_HLE_ROW(cellRescSetDsts_hle);
GCM_HLE_ROW(cellRescSetConvertAndFlip_hle);
GCM_HLE_ROW(cellRescSetFlipHandler_hle);
GCM_HLE_ROW(cellRescSetVBlankHandler_hle);
GCM_HLE_ROW(cellRescGetDisplayMode_hle);
GCM_HLE_ROW(cellRescGetLastFlipTime_hle);
GCM_HLE_ROW(cellRescResetFlipStatus_hle);
GCM_HLE_ROW(cellRescGetFlipStatus_hle);
// The PowerPC ABI passes floating-point arguments in their own registers, which this integer-only
// shape cannot see; the context form below can reach them.
GCM_HLE_ROW(cellRescSetPalInterpolateDropFlexRatio_hle);
GCM_HLE_ROW(cellRescCreateInterlaceTable_hle);
GCM_HLE_ROW(cellRescAdjustAspectRatio_hle);

// sys_rsx
GCM_HLE_ROW(sys_rsx_init_hle);

// Override rows.
void cellGcmSetZcull_override(PpuContext *ctx);
// _cellGcmInitBody: the system context built with the guest bump allocator (r3 = the CELL code).
void hle_cell_gcm_init_body(PpuContext *ctx);
// Registered in place of lifted code at the GCM control base + 0x2F00: the command-buffer wrap.
void gcm_wrap_callback(PpuContext *ctx);
// Being void, an override must write gpr[3] itself, or the guest finds its own first argument
// there as the result.
void cellRescSetPalInterpolateDropFlexRatio_override(PpuContext *ctx);
void cellRescAdjustAspectRatio_override(PpuContext *ctx);

#undef GCM_HLE_ROW
