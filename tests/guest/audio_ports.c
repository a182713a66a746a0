/* cellAudio as a game uses it: two ports (stereo and 8 channels) whose rings are refilled, block by
 * block behind the read index, every time the mixer's notification event arrives, until each has
 * played TOTAL blocks; then stop, close and quit. audio_check.py recomputes the mix from the same
 * sample formulas and compares it with what reached the output. Before that, every row of the
 * library answers a table of hostile arguments. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_audio.h"

#define TOTAL 96u

/* sin(2 pi i / 64) rounded to single precision; audio_check.py builds the same table. */
static const float SINE[64] = {
    0.0f,          0.0980171412f,  0.195090324f,  0.290284663f,  0.382683426f,  0.471396744f,  0.555570245f,
    0.634393275f,  0.707106769f,   0.773010433f,  0.831469595f,  0.881921291f,  0.923879504f,  0.956940353f,
    0.980785251f,  0.99518472f,    1.0f,          0.99518472f,   0.980785251f,  0.956940353f,  0.923879504f,
    0.881921291f,  0.831469595f,   0.773010433f,  0.707106769f,  0.634393275f,  0.555570245f,  0.471396744f,
    0.382683426f,  0.290284663f,   0.195090324f,  0.0980171412f, 1.22464685e-16f, -0.0980171412f, -0.195090324f,
    -0.290284663f, -0.382683426f,  -0.471396744f, -0.555570245f, -0.634393275f, -0.707106769f, -0.773010433f,
    -0.831469595f, -0.881921291f,  -0.923879504f, -0.956940353f, -0.980785251f, -0.99518472f,  -1.0f,
    -0.99518472f,  -0.980785251f,  -0.956940353f, -0.923879504f, -0.881921291f, -0.831469595f, -0.773010433f,
    -0.707106769f, -0.634393275f,  -0.555570245f, -0.471396744f, -0.382683426f, -0.290284663f, -0.195090324f,
    -0.0980171412f};

/* A sine on a DC offset: no frame is ever all zero, so silence the output layer inserts can be told
 * apart. The two ports differ so a swapped or missing port shows. */
static float sample(int which, uint32_t t, uint32_t c) {
    if (which == 0) return 0.2f + 0.1f * SINE[(t + 16u * c) & 63u];
    return 0.05f + 0.03f * SINE[(3u * t + 8u * c) & 63u];
}

typedef struct Stream {
    int which;
    uint32_t port;
    uint32_t n_channel;
    uint32_t n_block;
    float *ring;
    volatile uint64_t *read_index;
    uint32_t filled;   /* blocks written so far */
    uint32_t consumed; /* blocks the mixer has taken */
    uint32_t last;
} Stream;

static void fill(Stream *s) {
    while (s->filled < TOTAL && s->filled < s->consumed + s->n_block) {
        float *b = s->ring + (s->filled % s->n_block) * s->n_channel * 256u;
        for (uint32_t f = 0; f < 256u; ++f)
            for (uint32_t c = 0; c < s->n_channel; ++c) b[f * s->n_channel + c] = sample(s->which, s->filled * 256u + f, c);
        s->filled++;
    }
}

static void account(Stream *s) {
    uint32_t r = (uint32_t)*s->read_index;
    s->consumed += (r + s->n_block - s->last) % s->n_block;
    s->last = r;
}

static int open_stream(Stream *s, int which, uint32_t n_channel, uint32_t n_block) {
    vx_audio_port_param param = {n_channel, n_block, 0, 1.0f};
    vx_audio_port_config config;
    int32_t rc = cellAudioPortOpen(&param, &s->port);
    if (rc != 0) return rc;
    rc = cellAudioGetPortConfig(s->port, &config);
    if (rc != 0) return rc;
    s->which = which;
    s->n_channel = n_channel;
    s->n_block = n_block;
    s->ring = (float *)(uintptr_t)config.port_addr;
    s->read_index = (volatile uint64_t *)(uintptr_t)config.read_index_addr;
    s->filled = 0;
    s->consumed = 0;
    s->last = 0;
    vx_printf("audio: port %u ring=0x%08X index=0x%08X size=%u status=%u\n", s->port, config.port_addr,
              config.read_index_addr, config.port_size, config.status);
    return 0;
}

#define HOSTILE(expr) vx_printf("audio: %-48s -> 0x%08X\n", #expr, (uint32_t)(expr))

static void hostile_rows(void) {
    void *edge4 = (void *)(uintptr_t)0xFFFFFFFDu; /* a u32 record straddling the window's end */
    void *edge8 = (void *)(uintptr_t)0xFFFFFFF9u;
    void *high = (void *)(uintptr_t)0x100000000ull; /* the low word, which the firmware sees, is 0 */
    vx_audio_port_param bad_shape = {6, 8, 0, 0.0f};
    uint32_t port = 0;
    uint64_t word = 0;
    HOSTILE(cellAudioPortOpen(0, &port));
    HOSTILE(cellAudioPortOpen((const vx_audio_port_param *)edge8, &port));
    HOSTILE(cellAudioPortOpen(&bad_shape, &port));
    HOSTILE(cellAudioPortOpen(&bad_shape, (uint32_t *)edge4));
    HOSTILE(cellAudioPortOpen(&bad_shape, (uint32_t *)high));
    HOSTILE(cellAudioPortStart(8));
    HOSTILE(cellAudioPortStop(0xFFFFFFFFu));
    HOSTILE(cellAudioPortClose(3));
    HOSTILE(cellAudioGetPortBlockTag(0, 0, (uint64_t *)edge8));
    HOSTILE(cellAudioGetPortBlockTag(9, 0, &word));
    HOSTILE(cellAudioGetPortTimestamp(0, 0, 0));
    HOSTILE(cellAudioGetPortTimestamp(0, 0, &word));
    HOSTILE(cellAudioCreateNotifyEventQueue((uint32_t *)edge4, &word));
    HOSTILE(cellAudioCreateNotifyEventQueue(&port, (uint64_t *)high));
    HOSTILE(cellAudioRemoveNotifyEventQueue(0x1234));
    HOSTILE(cellAudioGetPortConfig(0, (vx_audio_port_config *)(uintptr_t)0xFFFFFFF0u));
    HOSTILE(cellAudioGetPortConfig(0, 0));
    HOSTILE(cellAudioPortGetStatus(8, &port));
    HOSTILE(cellAudioPortGetStatus(0, (uint32_t *)edge4));
    HOSTILE(cellAudioSetPersonalDevice(1, 2));
    HOSTILE(cellAudioUnsetPersonalDevice(1));
}

int main(void) {
    Stream a;
    Stream b;
    uint32_t queue = 0;
    uint64_t key = 0;
    uint32_t status = 9;
    uint32_t events = 0;

    HOSTILE(cellAudioPortOpen(0, 0)); /* before initialisation */
    HOSTILE(cellAudioQuit());
    HOSTILE(cellAudioInit());
    HOSTILE(cellAudioInit());
    hostile_rows();

    if (open_stream(&a, 0, 2, 16) != 0 || open_stream(&b, 1, 8, 16) != 0) {
        vx_printf("audio: open failed\n");
        return 1;
    }
    HOSTILE(cellAudioCreateNotifyEventQueue(&queue, &key));
    vx_printf("audio: key 0x%016llX\n", (unsigned long long)key);
    fill(&a);
    fill(&b);
    HOSTILE(cellAudioPortStart(a.port));
    HOSTILE(cellAudioPortStart(b.port));
    HOSTILE(cellAudioPortGetStatus(a.port, &status));
    vx_printf("audio: status %u\n", status);
    while (a.consumed < TOTAL || b.consumed < TOTAL) {
        vx_event ev;
        uint32_t rc = sys_event_queue_receive(queue, &ev, 2000000);
        if (rc != 0 || ev.source != key) {
            vx_printf("audio: no notification (0x%08X)\n", rc);
            return 1;
        }
        ++events;
        account(&a);
        account(&b);
        fill(&a);
        fill(&b);
    }
    HOSTILE(cellAudioPortStop(a.port));
    HOSTILE(cellAudioPortStop(b.port));
    HOSTILE(cellAudioPortClose(a.port));
    HOSTILE(cellAudioPortClose(b.port));
    HOSTILE(cellAudioRemoveNotifyEventQueue(key));
    vx_printf("audio: filled %u and %u blocks, %s\n", a.filled, b.filled, events >= TOTAL / 4 ? "notified" : "too few events");
    HOSTILE(cellAudioQuit());
    HOSTILE(cellAudioPortStart(0));
    return 0;
}
