/* Sound and AV configuration for guest programs that test them: cellAudio, cellAudioOut,
 * cellVideoOut with video export and upload, cellAdec and cellAtrac, as imports (defined once in
 * src/vx_audio_imports.c, which such a program lists among its sources). Records are laid out as
 * the firmware reads and writes them (big-endian on the guest); callbacks are VX_DESC(fn). Guest
 * only. */
#ifndef VX_AUDIO_H
#define VX_AUDIO_H

#if defined(VX_NATIVE)
#error "vx_audio.h is for guest programs only"
#endif

#include "vx_types.h"

/* ---- cellAudio ---- */
typedef struct vx_audio_port_param {
    /* The two counts and attr fill offsets 0 to 23, level sits at 24, and four bytes of tail
       padding bring the record to 32. The counts have to stay 64-bit: as 32-bit fields, 2 channels
       and 8 blocks would be read as the single number 0x0000000200000008. */
    uint64_t n_channel; /* 2 or 8 */
    uint64_t n_block;   /* 8, 16 or 32 */
    uint64_t attr;
    float level;
} vx_audio_port_param;

typedef struct vx_audio_port_config {
    /* Holds the address of the index, not the index itself. The mixer moves the index on while the
       guest runs, so read it through a volatile pointer, or a waiting loop may keep testing an old
       value. */
    vx_addr read_index_addr; /* big-endian u64: the next block the mixer reads */
    uint32_t status;         /* 1 open, 2 started */
    uint64_t n_channel;
    uint64_t n_block;
    /* Length of the port's ring buffer in bytes: channels * blocks * 256 samples * 4 bytes per
       float. Two channels and 8 blocks give 2 * 8 * 256 * 4 = 16384. */
    uint32_t port_size;
    vx_addr port_addr;
} vx_audio_port_config;

int32_t cellAudioInit(void);
int32_t cellAudioQuit(void);
int32_t cellAudioPortOpen(const vx_audio_port_param *param, uint32_t *port);
int32_t cellAudioPortClose(uint32_t port);
int32_t cellAudioPortStart(uint32_t port);
int32_t cellAudioPortStop(uint32_t port);
/* Turns a block number into the tag that cellAudioGetPortTimestamp takes, so the two are called in
   this order. A block number passed there directly would not name the same thing. */
int32_t cellAudioGetPortBlockTag(uint32_t port, uint64_t block, uint64_t *tag);
int32_t cellAudioGetPortTimestamp(uint32_t port, uint64_t tag, uint64_t *stamp);
/* Yields a 32-bit queue id and a 64-bit key. The id is for receiving events from the queue; the
   key is what cellAudioSetNotifyEventQueue and cellAudioRemoveNotifyEventQueue expect, so keep
   both until the queue has been removed. */
int32_t cellAudioCreateNotifyEventQueue(uint32_t *id, uint64_t *key);
int32_t cellAudioSetNotifyEventQueue(uint64_t key);
int32_t cellAudioRemoveNotifyEventQueue(uint64_t key);
int32_t cellAudioGetPortConfig(uint32_t port, vx_audio_port_config *config);
int32_t cellAudioPortGetStatus(uint32_t port, uint32_t *status);
int32_t cellAudioSetPersonalDevice(int32_t stream, int32_t device);
int32_t cellAudioUnsetPersonalDevice(int32_t stream);

/* ---- cellAudioOut, cellVideoOut, video export and upload ---- */
int32_t cellAudioOutGetSoundAvailability(uint32_t out, uint32_t type, uint32_t rate_bits, uint32_t option);
int32_t cellAudioOutGetSoundAvailability2(uint32_t out, uint32_t type, uint32_t rate_bits, uint32_t channels,
                                          uint32_t option);
int32_t cellAudioOutGetDeviceInfo(uint32_t out, uint32_t index, void *info);
int32_t cellAudioOutGetConfiguration(uint32_t out, void *config, void *option);
int32_t cellAudioOutGetState(uint32_t out, uint32_t index, void *state);
int32_t cellAudioOutConfigure(uint32_t out, const void *config, const void *option, uint32_t wait);
int32_t cellAudioOutSetCopyControl(uint32_t out, uint32_t control);
int32_t cellAudioOutGetNumberOfDevice(uint32_t out);
int32_t cellVideoOutGetGamma(uint32_t out, float *gamma);
int32_t cellVideoOutSetGamma(uint32_t out, float gamma);
/* Returns the float itself, in f1, where the other imports here return an int32_t in r3. Declaring
   it with an integer result would make callers read an unrelated register. */
float cellAvconfExt_display_gamma(void);
int32_t cellVideoOut_set_resolution(uint32_t id);
int32_t cellVideoOutGetState(uint32_t out, uint32_t index, void *state);
int32_t cellVideoOutGetResolution(uint32_t id, void *resolution);
int32_t cellVideoOutConfigure(uint32_t out, const void *config, const void *option, uint32_t wait);
int32_t cellVideoOutGetConfiguration(uint32_t out, void *config, void *option);
int32_t cellVideoOutGetDeviceInfo(uint32_t out, uint32_t index, void *info);
int32_t cellVideoOutGetNumberOfDevice(uint32_t out);
int32_t cellVideoOutGetResolutionAvailability(uint32_t out, uint32_t id, uint32_t aspect, uint32_t option);
int32_t cellVideoExportInit(void);
int32_t cellVideoExportEnd(void);
/* finish takes VX_DESC(fn), and userdata is a plain 32-bit value, so a 64-bit C pointer only fits
   after being narrowed to its guest address. */
int32_t cellVideoExportStart(uint32_t unused, vx_addr finish, uint32_t userdata);
int32_t cellVideoExportAbort(void);
int32_t cellVideoExportGetProgress(uint32_t *progress);
int32_t cellVideoUploadInit(void);
int32_t cellVideoUploadTerm(void);
int32_t cellVideoUploadStart(void);
int32_t cellVideoUploadCancel(void);
int32_t cellVideoUploadGetStatus(uint32_t *status);

/* ---- cellAdec ---- */
typedef struct vx_adec_cb {
    /* Store VX_DESC(fn) here, not the narrowed address of fn. That address leads to an .opd entry
       with a 64-bit code field, so firmware reading two 32-bit words would take its upper half,
       normally 0, as the code address and its lower half as the TOC. */
    vx_addr func; /* (handle, message, data, argument) */
    uint32_t arg;
} vx_adec_cb;

typedef struct vx_adec_au {
    /* Address and size share the first eight bytes, which puts pts at offset 8 and user_data at 16
       without padding, 24 bytes in all. */
    vx_addr addr;
    uint32_t size;
    uint64_t pts;
    uint64_t user_data;
} vx_adec_au;

int32_t cellAdecQueryAttr(const uint32_t *type, uint32_t *attr);
int32_t cellAdecOpen(const uint32_t *type, const void *resource, const vx_adec_cb *cb, uint32_t *handle);
int32_t cellAdecClose(uint32_t handle);
int32_t cellAdecStartSeq(uint32_t handle, const void *param);
int32_t cellAdecEndSeq(uint32_t handle);
int32_t cellAdecDecodeAu(uint32_t handle, const vx_adec_au *au);
int32_t cellAdecGetPcm(uint32_t handle, void *out);
/* The firmware writes a 32-bit address into item. An 8-byte C pointer variable would receive it in
   its upper half on this big-endian target, so read it into a uint32_t and widen it afterwards. */
int32_t cellAdecGetPcmItem(uint32_t handle, uint32_t *item);
int32_t cellAdecAtrac3pOpen(const uint32_t *param, uint32_t *handle);
int32_t cellAdecAtrac3pClose(uint32_t handle);
int32_t cellAdecAtrac3pDecode(uint32_t handle, const void *au, uint32_t au_size, void *pcm, uint32_t pcm_size,
                              uint32_t *info);
int32_t cellAdecAtrac3pReset(uint32_t handle);
int32_t cellAdecAtrac3pGetPcmInfo(uint32_t handle, uint32_t *info);
int32_t cellAdecCelp8Open(const uint32_t *param, uint32_t *handle);
int32_t cellAdecCelp8Close(uint32_t handle);
/* Unlike cellAdecAtrac3pDecode, this takes no capacity for pcm, so the caller has to provide a
   buffer large enough for the decoded output. */
int32_t cellAdecCelp8Decode(uint32_t handle, const void *au, uint32_t au_size, void *pcm, uint32_t *samples);
int32_t cellAdecCelp8Reset(uint32_t handle);

/* ---- cellAtrac (the handle is the address of the caller's own record) ---- */
typedef struct vx_atrac_handle {
    /* Since the address of this record is the handle, it must stay in place and alive from
       cellAtracSetDataAndGetMemSize until cellAtracDeleteDecoder. A copy of the bytes is a
       different handle. */
    uint8_t opaque[512];
} vx_atrac_handle;

/* Comes first for a track: present is how many bytes are already loaded and buffer is the full
   size of the area at track. The work_size it returns is the amount of memory to pass as work when
   creating the decoder. */
int32_t cellAtracSetDataAndGetMemSize(vx_atrac_handle *h, const void *track, uint32_t present, uint32_t buffer,
                                      uint32_t *work_size);
int32_t cellAtracCreateDecoder(vx_atrac_handle *h, void *work, uint32_t ppu_prio, uint32_t spu_prio);
int32_t cellAtracCreateDecoderExt(vx_atrac_handle *h, void *work, uint32_t ppu_prio, const void *ext);
int32_t cellAtracDeleteDecoder(vx_atrac_handle *h);
/* remain is signed because negative values report a state, not a number of frames. Test the sign
   before using it as a count. */
int32_t cellAtracDecode(vx_atrac_handle *h, float *pcm, uint32_t *samples, uint32_t *finish, int32_t *remain);
int32_t cellAtracGetRemainFrame(vx_atrac_handle *h, int32_t *remain);
int32_t cellAtracGetChannel(vx_atrac_handle *h, uint32_t *channels);
int32_t cellAtracGetMaxSample(vx_atrac_handle *h, uint32_t *max);
int32_t cellAtracGetNextSample(vx_atrac_handle *h, uint32_t *next);
int32_t cellAtracGetSoundInfo(vx_atrac_handle *h, int32_t *end, int32_t *loop_start, int32_t *loop_end);
int32_t cellAtracGetNextDecodePosition(vx_atrac_handle *h, uint32_t *position);
int32_t cellAtracGetBitrate(vx_atrac_handle *h, uint32_t *bitrate);
int32_t cellAtracGetLoopInfo(vx_atrac_handle *h, int32_t *loops, uint32_t *status);
int32_t cellAtracSetLoopNum(vx_atrac_handle *h, int32_t loops);
int32_t cellAtracResetPlayPosition(vx_atrac_handle *h, uint32_t sample, uint32_t write_byte);

#endif
