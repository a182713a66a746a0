/* The functions that vx_movie.h declares, as firmware imports: the runner dispatches each call by
 * the NID of its name. */
#include "vx_sdk.h"
#include "vx_movie.h"

/* Declares the imports for movie playback: the cellSail player and its adapters, the cellPamf
   reader, the cellDmux demultiplexer and the cellVdec video decoder. Sail and Pamf calls work on
   objects the caller passes by pointer, while Dmux and Vdec write a 32-bit handle at open that
   later calls take by value. Enabling an elementary stream yields a second handle, es, and access
   units are fetched and released through that one, not the demuxer's. Callbacks come in two forms
   that must not be swapped: a vx_addr with a separate argument, or a pointer to 32-bit words, as
   for the adapters and cellVdecOpen. */
VX_IMPORT(uint32_t, cellSailPlayerInitialize2, (void *player, void *allocator, vx_addr handler, uint32_t argument,
                                                void *attribute, void *resource))
VX_IMPORT(uint32_t, cellSailPlayerFinalize, (void *player))
VX_IMPORT(uint32_t, cellSailPlayerReplaceEventHandler, (void *player, vx_addr handler, uint32_t argument,
                                                        uint32_t *old_handler, uint32_t *old_argument))
VX_IMPORT(uint32_t, cellSailGraphicsAdapterInitialize, (void *adapter, const uint32_t *callbacks, uint32_t argument))
VX_IMPORT(uint32_t, cellSailSoundAdapterInitialize, (void *adapter, const uint32_t *callbacks, uint32_t argument))
VX_IMPORT(uint32_t, cellSailPlayerSetGraphicsAdapter, (void *player, uint32_t index, void *adapter))
VX_IMPORT(uint32_t, cellSailPlayerSetSoundAdapter, (void *player, uint32_t index, void *adapter))
VX_IMPORT(uint32_t, cellSailPlayerCreateDescriptor, (void *player, int32_t stream_type, void *media_info,
                                                     const char *uri, uint32_t *descriptor))
VX_IMPORT(uint32_t, cellSailPlayerDestroyDescriptor, (void *player, uint32_t descriptor))
VX_IMPORT(uint32_t, cellSailPlayerGetDescriptorCount, (void *player))
VX_IMPORT(uint32_t, cellSailPlayerOpenStream, (void *player, uint32_t unused, uint32_t value))
VX_IMPORT(uint32_t, cellSailPlayerCloseStream, (void *player, uint32_t value))
VX_IMPORT(uint32_t, cellSailPlayerStart, (void *player, uint32_t unused, uint32_t value))
VX_IMPORT(uint32_t, cellSailPlayerStop, (void *player, uint32_t value))
VX_IMPORT(uint32_t, cellSailPlayerSetPaused, (void *player, uint32_t paused))
VX_IMPORT(uint32_t, cellSailGraphicsAdapterGetFormat, (void *adapter, void *format))
VX_IMPORT(uint32_t, cellSailGraphicsAdapterGetFrame, (void *adapter, void *report))
VX_IMPORT(uint32_t, cellSailSoundAdapterGetFrame, (void *adapter, void *report))

VX_IMPORT(uint32_t, cellPamfReaderInitialize, (void *reader, const void *header, uint64_t size, uint32_t attribute))
VX_IMPORT(uint32_t, cellPamfReaderGetNumberOfStreams, (void *reader))
VX_IMPORT(uint32_t, cellPamfReaderSetStreamWithIndex, (void *reader, uint32_t index))
VX_IMPORT(uint32_t, cellPamfReaderGetStreamInfo, (void *reader, void *info, uint32_t size))
VX_IMPORT(uint32_t, cellPamfReaderGetNumberOfEp, (void *reader, uint32_t *count))
VX_IMPORT(uint32_t, cellPamfReaderGetEp, (void *reader, uint32_t index, void *entry))

VX_IMPORT(uint32_t, cellDmuxOpen, (const uint32_t *type, void *resource, vx_addr callback, uint32_t argument,
                                   uint32_t *handle))
VX_IMPORT(uint32_t, cellDmuxClose, (uint32_t handle))
VX_IMPORT(uint32_t, cellDmuxEnableEs, (uint32_t handle, const uint32_t *filter, void *resource, vx_addr callback,
                                       uint32_t argument, uint32_t *es))
VX_IMPORT(uint32_t, cellDmuxSetStream, (uint32_t handle, const void *data, uint32_t size, uint32_t discontinuity,
                                        uint64_t user_data))
VX_IMPORT(uint32_t, cellDmuxGetAu, (uint32_t es, uint32_t *au_info, uint32_t *au_specific))
VX_IMPORT(uint32_t, cellDmuxReleaseAu, (uint32_t es))

VX_IMPORT(uint32_t, cellVdecOpen, (const uint32_t *type, void *resource, const uint32_t *callback, uint32_t *handle))
VX_IMPORT(uint32_t, cellVdecClose, (uint32_t handle))
VX_IMPORT(uint32_t, cellVdecStartSeq, (uint32_t handle))
VX_IMPORT(uint32_t, cellVdecEndSeq, (uint32_t handle))
VX_IMPORT(uint32_t, cellVdecDecodeAu, (uint32_t handle, uint32_t mode, const void *au_info))
VX_IMPORT(uint32_t, cellVdecGetPicture, (uint32_t handle, const void *format, void *out))
