/* cellAdec and cellAtrac as a game calls them. cellAdec: a decoder with its callback, one access unit
 * (messages 0 and 1), the PCM fetched once and refused the second time, the end of the sequence
 * (message 3). cellAtrac: an ATRAC3plus track read from the game folder, played through its loop
 * once to the end. Then every row of both against null, straddling and out-of-window arguments and
 * bad handles. */
#include "vx_sdk.h"
#include "vx_fs.h"
#include "vx_audio.h"

#define DATA "/dev_bdvd/PS3_GAME/USRDIR/"

/* Holds the first 16 messages since the last printout, one row each as handle, msg, data and arg.
   on_adec fills it and show_messages empties it by resetting the count. */
static uint32_t messages[16][4];
static uint32_t message_count;

/* Reached through the descriptor handed to cellAdecOpen. The count keeps rising past 16 while
   storing stops there, so extra messages cannot write beyond the array; show_messages applies the
   same bound when it reads. */
static int32_t on_adec(uint32_t handle, uint32_t msg, uint32_t data, uint32_t arg) {
    if (message_count < 16) {
        messages[message_count][0] = handle;
        messages[message_count][1] = msg;
        messages[message_count][2] = data;
        messages[message_count][3] = arg;
    }
    ++message_count;
    return 0;
}

static uint8_t pcm[8192 * 2] __attribute__((aligned(16)));
static uint8_t track[64 * 1024] __attribute__((aligned(16)));
static vx_atrac_handle atrac;

/* Prints the call's source text beside its result, so the left side shows arguments as written,
   not their values. The expression is evaluated once, which matters because rows such as an open
   or a fetch change decoder state. */
#define ROW(expr) vx_printf("dec: %-64s -> 0x%08X\n", #expr, (uint32_t)(expr))

/* Resetting the count at the end splits the messages by stage: those up to the decode print first,
   those from the end of the sequence later. Data prints only as 0 or au, which keeps an address
   out of the output. */
static void show_messages(void) {
    for (uint32_t i = 0; i < message_count && i < 16; ++i) {
        vx_printf("dec: callback handle=%u msg=%u data=%s arg=0x%X\n", messages[i][0], messages[i][1],
                  messages[i][2] == 0 ? "0" : "au", messages[i][3]);
    }
    message_count = 0;
}

static void adec(void) {
    uint32_t type = 13;
    uint32_t attr[3];
    vx_adec_cb cb = {VX_DESC(on_adec), 0x5A};
    /* These 744 bytes are all zero, because main runs this function before atrac_track loads a
       file into the same buffer. */
    vx_adec_au au = {VX_ADDR(track), 744, 90000, 7};
    /* If the handle line below still shows 99, the open stored nothing. */
    uint32_t handle = 99;
    uint32_t item = 0;
    ROW(cellAdecQueryAttr(&type, attr));
    vx_printf("dec: attr %08X %08X %08X\n", attr[0], attr[1], attr[2]);
    ROW(cellAdecOpen(&type, 0, &cb, &handle));
    vx_printf("dec: handle %u\n", handle);
    ROW(cellAdecStartSeq(handle, 0));
    /* No access unit has gone in yet, so this row shows the answer when there is nothing to fetch. */
    ROW(cellAdecGetPcm(handle, pcm));
    ROW(cellAdecDecodeAu(handle, &au));
    show_messages();
    /* The fill makes the size of the fetch visible. If it writes 8192 zero bytes, the count below
       is 8192 and pcm[8192] still reads 0x77; a longer run of zeros would raise the count and
       clear that byte. */
    memset(pcm, 0x77, sizeof pcm);
    ROW(cellAdecGetPcmItem(handle, &item));
    /* item is a 32-bit guest address, widened through uintptr_t before the words at offsets 8 and
       12 are read. This relies on the row above having stored an address there. */
    vx_printf("dec: item 0x%08X pcm 0x%08X size %u\n", item, *(uint32_t *)(uintptr_t)(item + 8),
              *(uint32_t *)(uintptr_t)(item + 12));
    ROW(cellAdecGetPcm(handle, pcm));
    uint32_t zeros = 0;
    for (uint32_t i = 0; i < sizeof pcm; ++i) zeros += pcm[i] == 0;
    vx_printf("dec: %u zero bytes, then 0x%02X\n", zeros, pcm[8192]);
    ROW(cellAdecGetPcm(handle, pcm));
    ROW(cellAdecEndSeq(handle));
    show_messages();
    ROW(cellAdecClose(handle));

    /* Hostile arguments and bad handles. */
    void *edge = (void *)(uintptr_t)0xFFFFFFF9u;
    /* From edge only 7 bytes remain below 4 GiB, so a record of two or more words runs over the
       end. high is not null as a 64-bit pointer, but its low 32 bits are 0. */
    void *high = (void *)(uintptr_t)0x100000000ull;
    ROW(cellAdecQueryAttr(0, attr));
    ROW(cellAdecQueryAttr(&type, (uint32_t *)edge));
    ROW(cellAdecOpen(0, 0, &cb, &handle));
    ROW(cellAdecOpen(&type, 0, (vx_adec_cb *)edge, &handle));
    ROW(cellAdecOpen(&type, 0, &cb, (uint32_t *)high));
    ROW(cellAdecClose(4));
    ROW(cellAdecStartSeq(0xFFFFFFFFu, 0));
    ROW(cellAdecEndSeq(3));
    ROW(cellAdecDecodeAu(0, &au));
    /* Opens with no callback at all. The rows down to the next close use whatever handle this call
       leaves. */
    ROW(cellAdecOpen(&type, 0, 0, &handle));
    ROW(cellAdecDecodeAu(handle, 0));
    ROW(cellAdecDecodeAu(handle, (vx_adec_au *)edge));
    /* A well-formed unit goes in before the next fetch, so that fetch can turn on its destination:
       0xFFFFF000 leaves exactly 4096 bytes below 4 GiB. */
    ROW(cellAdecDecodeAu(handle, &au));
    ROW(cellAdecGetPcm(handle, (void *)(uintptr_t)0xFFFFF000u));
    ROW(cellAdecGetPcmItem(handle, (uint32_t *)edge));
    ROW(cellAdecGetPcmItem(7, &item));
    ROW(cellAdecClose(handle));

    uint32_t info[4];
    uint32_t samples = 0;
    uint32_t params[2] = {1, 44100};
    ROW(cellAdecAtrac3pOpen(params, &handle));
    ROW(cellAdecAtrac3pDecode(handle, track, 744, pcm, 4096, info));
    /* pcm[4095] is the last byte inside the 4096-byte size passed above and pcm[4096] the first
       one past it, which still holds what the earlier fetches left. */
    vx_printf("dec: atrac3p info %u %u %u %u, pcm[4095]=%u pcm[4096]=0x%02X\n", info[0], info[1], info[2], info[3],
              pcm[4095], pcm[4096]);
    /* One byte less room than in the decode above, with everything else unchanged. */
    ROW(cellAdecAtrac3pDecode(handle, track, 744, pcm, 4095, info));
    ROW(cellAdecAtrac3pDecode(handle, track, 744, (void *)(uintptr_t)0xFFFFFF00u, 4096, info));
    ROW(cellAdecAtrac3pDecode(handle, track, 744, pcm, 4096, (uint32_t *)edge));
    ROW(cellAdecAtrac3pGetPcmInfo(handle, info));
    ROW(cellAdecAtrac3pGetPcmInfo(8, info));
    ROW(cellAdecAtrac3pReset(handle));
    ROW(cellAdecAtrac3pClose(handle));
    ROW(cellAdecAtrac3pClose(handle));
    ROW(cellAdecAtrac3pOpen(0, (uint32_t *)high));
    ROW(cellAdecCelp8Open(0, &handle));
    ROW(cellAdecCelp8Decode(handle, track, 20, pcm, &samples));
    vx_printf("dec: celp8 samples %u\n", samples);
    ROW(cellAdecCelp8Decode(handle, track, 20, 0, &samples));
    ROW(cellAdecCelp8Decode(handle, track, 20, pcm, (uint32_t *)edge));
    ROW(cellAdecCelp8Reset(handle));
    ROW(cellAdecCelp8Reset(8));
    ROW(cellAdecCelp8Close(handle));
    ROW(cellAdecCelp8Open(0, 0));
}

static void atrac_track(void) {
    uint32_t fd = 0;
    uint64_t got = 0;
    uint32_t work = 0;
    uint32_t samples = 0;
    uint32_t finish = 0;
    int32_t remain = 0;
    int32_t end = 0, loop_start = 0, loop_end = 0;
    uint32_t value = 0;
    int32_t loops = 0;
    /* The read runs only if the open succeeded. It takes at most 64 KiB, and got, not the buffer
       size, is the track length used from here on. */
    if (sys_fs_open(DATA "loop.at3", VX_FS_O_RDONLY, &fd) != 0 || sys_fs_read(fd, track, sizeof track, &got) != 0) {
        vx_printf("dec: cannot read the track\n");
        return;
    }
    sys_fs_close(fd);
    vx_printf("dec: read %u bytes\n", (uint32_t)got);
    ROW(cellAtracSetDataAndGetMemSize(&atrac, track, (uint32_t)got, (uint32_t)got, &work));
    vx_printf("dec: work %u\n", work);
    /* Decoding before a decoder exists. The playback loop below starts only if finish is still 0
       after this row. */
    ROW(cellAtracDecode(&atrac, (float *)pcm, &samples, &finish, &remain));
    ROW(cellAtracCreateDecoder(&atrac, 0, 0, 0));
    ROW(cellAtracCreateDecoderExt(&atrac, 0, 0, 0));
    ROW(cellAtracGetSoundInfo(&atrac, &end, &loop_start, &loop_end));
    vx_printf("dec: end %d loop [%d, %d]\n", end, loop_start, loop_end);
    ROW(cellAtracGetChannel(&atrac, &value));
    vx_printf("dec: channels %u\n", value);
    ROW(cellAtracGetBitrate(&atrac, &value));
    vx_printf("dec: bitrate %u\n", value);
    ROW(cellAtracGetMaxSample(&atrac, &value));
    ROW(cellAtracGetNextSample(&atrac, &value));
    vx_printf("dec: next sample %u\n", value);
    /* Has to come before playback, since the loop below counts how often the position jumps back. */
    ROW(cellAtracSetLoopNum(&atrac, 1));
    ROW(cellAtracGetLoopInfo(&atrac, &loops, &value));
    vx_printf("dec: loops %d status %u\n", loops, value);
    uint32_t total = 0;
    uint32_t calls = 0;
    uint32_t wraps = 0;
    uint32_t last = 0;
    /* Playback ends when finish is set or a decode fails; the limit of 100 calls stops a run in
       which neither happens. */
    while (finish == 0 && calls < 100) {
        uint32_t pos = 0;
        cellAtracGetNextDecodePosition(&atrac, &pos);
        /* The position normally grows, so a smaller one means a jump back: 5000 followed by 2000
           adds one. The first pass cannot count, because last starts at 0. */
        if (pos < last) ++wraps;
        last = pos;
        if (cellAtracDecode(&atrac, (float *)pcm, &samples, &finish, &remain) != 0) break;
        total += samples;
        ++calls;
    }
    vx_printf("dec: %u samples in %u calls, %u return to the loop, finish %u remain %d\n", total, calls, wraps, finish,
              remain);
    /* One more decode after playback has stopped, to show what samples and finish become past the
       end. */
    ROW(cellAtracDecode(&atrac, (float *)pcm, &samples, &finish, &remain));
    vx_printf("dec: then samples %u finish %u\n", samples, finish);
    ROW(cellAtracGetNextDecodePosition(&atrac, &value));
    ROW(cellAtracResetPlayPosition(&atrac, 0, 0));
    ROW(cellAtracGetNextDecodePosition(&atrac, &value));
    vx_printf("dec: position %u\n", value);
    /* The largest signed 32-bit sample position, far past a track that fits in 64 KiB. */
    ROW(cellAtracResetPlayPosition(&atrac, 0x7FFFFFFF, 0));
    ROW(cellAtracGetRemainFrame(&atrac, &remain));
    vx_printf("dec: remain %d\n", remain);

    /* Hostile arguments and bad handles. */
    vx_atrac_handle other;
    /* Only 3 bytes remain below 4 GiB here, so even a single 32-bit result crosses the end. */
    void *edge = (void *)(uintptr_t)0xFFFFFFFDu;
    ROW(cellAtracDecode(&atrac, (float *)(uintptr_t)0xFFFFF000u, &samples, &finish, &remain));
    ROW(cellAtracDecode(&atrac, (float *)pcm, (uint32_t *)edge, &finish, &remain));
    ROW(cellAtracGetChannel(&atrac, 0));
    ROW(cellAtracGetSoundInfo(&atrac, &end, (int32_t *)edge, &loop_end));
    ROW(cellAtracGetLoopInfo(&atrac, &loops, 0));
    ROW(cellAtracSetDataAndGetMemSize(0, track, (uint32_t)got, 0, &work));
    ROW(cellAtracSetDataAndGetMemSize(&other, 0, (uint32_t)got, 0, &work));
    /* 0x20000 bytes from 0xFFFF0000 is twice the 64 KiB left below 4 GiB. */
    ROW(cellAtracSetDataAndGetMemSize(&other, (void *)(uintptr_t)0xFFFF0000u, 0x20000, 0, &work));
    ROW(cellAtracSetDataAndGetMemSize(&other, track, 11, 0, &work));
    ROW(cellAtracSetDataAndGetMemSize(&other, track, (uint32_t)got, 0, (uint32_t *)edge));
    /* Each set-data call on other had a null, crossing or too short argument, so the rows from
       here to its delete use a handle that no well-formed call has prepared. */
    ROW(cellAtracCreateDecoder(&other, 0, 0, 0));
    ROW(cellAtracDecode(&other, (float *)pcm, &samples, &finish, &remain));
    ROW(cellAtracGetRemainFrame(&other, &remain));
    ROW(cellAtracGetChannel(&other, &value));
    ROW(cellAtracGetMaxSample(&other, &value));
    ROW(cellAtracGetNextSample(&other, &value));
    ROW(cellAtracGetSoundInfo(&other, &end, &loop_start, &loop_end));
    ROW(cellAtracGetNextDecodePosition(&other, &value));
    ROW(cellAtracGetBitrate(&other, &value));
    ROW(cellAtracGetLoopInfo(&other, &loops, &value));
    ROW(cellAtracSetLoopNum(&other, 1));
    ROW(cellAtracResetPlayPosition(&other, 0, 0));
    ROW(cellAtracDeleteDecoder(&other));
    ROW(cellAtracDeleteDecoder(&atrac));
    /* Repeats an earlier query on the handle just deleted. */
    ROW(cellAtracGetChannel(&atrac, &value));
}

int main(void) {
    adec();
    atrac_track();
    return 0;
}
