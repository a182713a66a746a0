// The ATRAC3plus frame decoder behind cellAtrac: libavcodec's, one frame of block-align bytes at a
// time into two planes of 2048 floats.
#include "libs/cellAtrac/cell_atrac.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <vector>

struct AtracDecoder {
    AVCodecContext *ctx;
    AVPacket *packet;
    AVFrame *frame;
    uint32_t channels;
    // One frame plus the zeroed tail libavcodec's bit reader may read past the frame's end.
    std::vector<uint8_t> input;
};

AtracDecoder *atrac_decoder_create(uint32_t channels, uint32_t block_align) {
    if (channels < 1 || channels > 2 || block_align == 0) return nullptr;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
    if (codec == nullptr) return nullptr;
    AtracDecoder *d = new AtracDecoder{};
    d->channels = channels;
    d->ctx = avcodec_alloc_context3(codec);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->ctx == nullptr || d->packet == nullptr || d->frame == nullptr) {
        atrac_decoder_destroy(d);
        return nullptr;
    }
    av_channel_layout_default(&d->ctx->ch_layout, static_cast<int>(channels));
    d->ctx->sample_rate = 44100;
    d->ctx->block_align = static_cast<int>(block_align);
    d->ctx->thread_count = 1;
    if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
        atrac_decoder_destroy(d);
        return nullptr;
    }
    d->input.assign(block_align + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    return d;
}

int atrac_decoder_decode(AtracDecoder *d, const uint8_t *bytes, float *left, float *right) {
    size_t size = d->input.size() - AV_INPUT_BUFFER_PADDING_SIZE;
    std::memcpy(d->input.data(), bytes, size);
    d->packet->data = d->input.data();
    d->packet->size = static_cast<int>(size);
    // A frame the decoder refuses fails here; the decoder itself stays usable for the next one.
    if (avcodec_send_packet(d->ctx, d->packet) < 0) return -1;
    int rc = avcodec_receive_frame(d->ctx, d->frame);
    if (rc < 0) return -1;
    int n = d->frame->nb_samples;
    if (d->frame->format != AV_SAMPLE_FMT_FLTP) {
        n = -1;
    } else if (n == ATRAC_FRAME_SAMPLES) {
        std::memcpy(left, d->frame->data[0], ATRAC_FRAME_SAMPLES * sizeof(float));
        if (d->channels == 2) std::memcpy(right, d->frame->data[1], ATRAC_FRAME_SAMPLES * sizeof(float));
    }
    av_frame_unref(d->frame);
    return n;
}

void atrac_decoder_flush(AtracDecoder *) {}

void atrac_decoder_destroy(AtracDecoder *d) {
    if (d == nullptr) return;
    av_frame_free(&d->frame);
    av_packet_free(&d->packet);
    avcodec_free_context(&d->ctx);
    delete d;
}
