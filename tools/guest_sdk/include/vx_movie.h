/* The movie libraries for guest programs that test them: cellSail (the player the game uses),
 * cellPamf, cellDmux and cellVdec, as firmware imports (defined once in src/vx_movie_imports.c,
 * which such a program lists among its sources). Objects are blocks of guest memory the program
 * owns (a player 512 bytes, an adapter 256). Callbacks are VX_DESC(fn). Guest only. */
#ifndef VX_MOVIE_H
#define VX_MOVIE_H

#if defined(VX_NATIVE)
#error "vx_movie.h is for guest programs only"
#endif

#include "vx_types.h"

#define VX_SAIL_EINVAL 0x80610701u
#define VX_SAIL_ESTATE 0x80610702u
#define VX_SAIL_ENULL 0x80610703u

/* cellSail. The event handler gets (argument, event word: kind << 32 | detail, first, second). */
uint32_t cellSailPlayerInitialize2(void *player, void *allocator, vx_addr handler, uint32_t argument,
                                   void *attribute, void *resource);
uint32_t cellSailPlayerFinalize(void *player);
uint32_t cellSailPlayerReplaceEventHandler(void *player, vx_addr handler, uint32_t argument, uint32_t *old_handler,
                                           uint32_t *old_argument);
uint32_t cellSailGraphicsAdapterInitialize(void *adapter, const uint32_t *callbacks, uint32_t argument);
uint32_t cellSailSoundAdapterInitialize(void *adapter, const uint32_t *callbacks, uint32_t argument);
uint32_t cellSailPlayerSetGraphicsAdapter(void *player, uint32_t index, void *adapter);
uint32_t cellSailPlayerSetSoundAdapter(void *player, uint32_t index, void *adapter);
uint32_t cellSailPlayerCreateDescriptor(void *player, int32_t stream_type, void *media_info, const char *uri,
                                        uint32_t *descriptor);
uint32_t cellSailPlayerDestroyDescriptor(void *player, uint32_t descriptor);
uint32_t cellSailPlayerGetDescriptorCount(void *player);
uint32_t cellSailPlayerOpenStream(void *player, uint32_t unused, uint32_t value);
uint32_t cellSailPlayerCloseStream(void *player, uint32_t value);
uint32_t cellSailPlayerStart(void *player, uint32_t unused, uint32_t value);
uint32_t cellSailPlayerStop(void *player, uint32_t value);
uint32_t cellSailPlayerSetPaused(void *player, uint32_t paused);
uint32_t cellSailGraphicsAdapterGetFormat(void *adapter, void *format);
uint32_t cellSailGraphicsAdapterGetFrame(void *adapter, void *report);
uint32_t cellSailSoundAdapterGetFrame(void *adapter, void *report);

/* cellPamf: readers are 128-byte objects the program owns. */
uint32_t cellPamfReaderInitialize(void *reader, const void *header, uint64_t size, uint32_t attribute);
uint32_t cellPamfReaderGetNumberOfStreams(void *reader);
uint32_t cellPamfReaderSetStreamWithIndex(void *reader, uint32_t index);
uint32_t cellPamfReaderGetStreamInfo(void *reader, void *info, uint32_t size);
uint32_t cellPamfReaderGetNumberOfEp(void *reader, uint32_t *count);
uint32_t cellPamfReaderGetEp(void *reader, uint32_t index, void *entry);

/* cellDmux. */
uint32_t cellDmuxOpen(const uint32_t *type, void *resource, vx_addr callback, uint32_t argument, uint32_t *handle);
uint32_t cellDmuxClose(uint32_t handle);
uint32_t cellDmuxEnableEs(uint32_t handle, const uint32_t *filter, void *resource, vx_addr callback,
                          uint32_t argument, uint32_t *es);
uint32_t cellDmuxSetStream(uint32_t handle, const void *data, uint32_t size, uint32_t discontinuity,
                           uint64_t user_data);
uint32_t cellDmuxGetAu(uint32_t es, uint32_t *au_info, uint32_t *au_specific);
uint32_t cellDmuxReleaseAu(uint32_t es);

/* cellVdec. */
uint32_t cellVdecOpen(const uint32_t *type, void *resource, const uint32_t *callback, uint32_t *handle);
uint32_t cellVdecClose(uint32_t handle);
uint32_t cellVdecStartSeq(uint32_t handle);
uint32_t cellVdecEndSeq(uint32_t handle);
uint32_t cellVdecDecodeAu(uint32_t handle, uint32_t mode, const void *au_info);
uint32_t cellVdecGetPicture(uint32_t handle, const void *format, void *out);

#endif
