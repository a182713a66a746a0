// The movie readers on FFmpeg: a demuxer that reads only its one stream, the stream's decoder, and
// the conversion into what the players deliver (BGRA frames in the colours the ffmpeg tool would
// give, 48 kHz stereo float samples). Each reader lives on one thread; readers share nothing.
#include "host/movie/movie_engine.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

struct MovieDecoderState {
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    int stream = -1;
    AVRational time_base{0, 1};
    bool draining = false;  // the decoder got its flush packet
    // Video
    SwsContext *sws = nullptr;
    // Sound
    SwrContext *swr = nullptr;
    AVChannelLayout swr_in_layout{};
    int swr_in_rate = 0;
    int swr_in_format = -1;
    bool tail_flushed = false;
};

namespace {

std::atomic<uint32_t> s_reader_threads{0};

// A decoder that keeps failing without giving a frame is a broken stream, not a run of bad packets.
constexpr int MAX_DECODE_ERRORS_IN_A_ROW = 256;

void state_free(MovieDecoderState *s) {
    if (s == nullptr) return;
    sws_freeContext(s->sws);
    swr_free(&s->swr);
    av_channel_layout_uninit(&s->swr_in_layout);
    av_frame_free(&s->frame);
    av_packet_free(&s->packet);
    avcodec_free_context(&s->codec);
    avformat_close_input(&s->format);
    delete s;
}

uint32_t decoder_threads() {
    uint32_t n = s_reader_threads.load(std::memory_order_relaxed);
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    return std::min(n, 4u);
}

// Opens the file and the decoder of its first stream of the given type; every other stream is
// discarded at the demuxer.
int32_t state_open(const std::string &path, AVMediaType type, MovieDecoderState **out) {
    *out = nullptr;
    if (path.empty()) return MOVIE_E_INVALIDARG;
    // A damaged file would make FFmpeg report every bad packet; our own lines report the outcome.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    MovieDecoderState *s = new MovieDecoderState;
    AVDictionary *options = nullptr;
    // Only plain files: a name can never reach another protocol (or a playlist's references).
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    std::string url = "file:" + path;
    int r = avformat_open_input(&s->format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
        state_free(s);
        return r;
    }
    r = avformat_find_stream_info(s->format, nullptr);
    if (r < 0) {
        state_free(s);
        return r;
    }
    for (unsigned i = 0; i < s->format->nb_streams; ++i) {
        AVStream *st = s->format->streams[i];
        bool wanted = s->stream < 0 && st->codecpar->codec_type == type &&
                      (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
        if (wanted)
            s->stream = static_cast<int>(i);
        else
            st->discard = AVDISCARD_ALL;
    }
    if (s->stream < 0) {
        state_free(s);
        return AVERROR_STREAM_NOT_FOUND;
    }
    AVStream *st = s->format->streams[s->stream];
    s->time_base = st->time_base;
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) {
        state_free(s);
        return AVERROR_DECODER_NOT_FOUND;
    }
    s->codec = avcodec_alloc_context3(codec);
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    if (s->codec == nullptr || s->packet == nullptr || s->frame == nullptr) {
        state_free(s);
        return AVERROR(ENOMEM);
    }
    r = avcodec_parameters_to_context(s->codec, st->codecpar);
    if (r >= 0) {
        s->codec->pkt_timebase = st->time_base;
        if (type == AVMEDIA_TYPE_VIDEO) {
            s->codec->thread_count = static_cast<int>(decoder_threads());
            s->codec->thread_type = FF_THREAD_FRAME;
        }
        r = avcodec_open2(s->codec, codec, nullptr);
    }
    if (r < 0) {
        state_free(s);
        return r;
    }
    *out = s;
    return 0;
}

int64_t frame_time_100ns(const MovieDecoderState *s, const AVFrame *f) {
    int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) return MOVIE_NO_TIMESTAMP;
    return av_rescale_q(ts, s->time_base, AVRational{1, 10000000});
}

// The next decoded frame of the reader's stream into s->frame: 1, 0 at the end, or an error.
int decode_next(MovieDecoderState *s) {
    int errors = 0;
    for (;;) {
        int r = avcodec_receive_frame(s->codec, s->frame);
        if (r == 0) return 1;
        if (r == AVERROR_EOF) return 0;
        if (r != AVERROR(EAGAIN)) {
            // A frame the decoder could not make: the ffmpeg tool reports it and goes on.
            if (++errors > MAX_DECODE_ERRORS_IN_A_ROW) return r;
            continue;
        }
        if (s->draining) return 0;
        r = av_read_frame(s->format, s->packet);
        if (r == AVERROR_EOF) {
            // Drain the decoder: the frames it still holds come out before its end.
            avcodec_send_packet(s->codec, nullptr);
            s->draining = true;
            continue;
        }
        if (r < 0) return r;
        if (s->packet->stream_index == s->stream) {
            r = avcodec_send_packet(s->codec, s->packet);
            if (r < 0 && r != AVERROR(EAGAIN) && ++errors > MAX_DECODE_ERRORS_IN_A_ROW) {
                av_packet_unref(s->packet);
                return r;
            }
        }
        av_packet_unref(s->packet);
    }
}

// The YUV matrix and range the ffmpeg tool's scaler takes from the frame.
void set_colour_details(SwsContext *sws, const AVFrame *f) {
    int *inv = nullptr, *table = nullptr;
    int src_range = 0, dst_range = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(sws, &inv, &src_range, &table, &dst_range, &brightness, &contrast, &saturation) < 0)
        return;
    const int *coefficients = sws_getCoefficients(f->colorspace);
    int full = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(sws, coefficients, full, table, dst_range, brightness, contrast, saturation);
}

}  // namespace

void movie_reader_set_threads(uint32_t threads) {
    s_reader_threads.store(threads, std::memory_order_relaxed);
}

int32_t movie_reader_open(MovieFrameReader *reader, const std::string &path) {
    movie_reader_close(reader);
    return state_open(path, AVMEDIA_TYPE_VIDEO, &reader->state);
}

int32_t movie_reader_read_frame(MovieFrameReader *reader, MovieFrame *out, bool *end) {
    out->width = 0;
    out->height = 0;
    out->timestamp = 0;
    *end = false;
    MovieDecoderState *s = reader->state;
    if (s == nullptr) return MOVIE_E_NOT_INITIALIZED;
    if (reader->end_seen) {
        *end = true;
        return 0;
    }
    int r = decode_next(s);
    if (r < 0) return r;
    if (r == 0) {
        reader->end_seen = true;
        *end = true;
        return 0;
    }
    AVFrame *f = s->frame;
    int w = f->width, h = f->height;
    if (w < 1 || h < 1 || w > static_cast<int>(MOVIE_MAX_DIMENSION) || h > static_cast<int>(MOVIE_MAX_DIMENSION)) {
        av_frame_unref(f);
        return MOVIE_E_INVALIDMEDIATYPE;
    }
    AVPixelFormat format = static_cast<AVPixelFormat>(f->format);
    s->sws = sws_getCachedContext(s->sws, w, h, format, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (s->sws == nullptr) {
        av_frame_unref(f);
        return AVERROR(EINVAL);
    }
    set_colour_details(s->sws, f);
    size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    out->pixels.resize(bytes);
    uint8_t *dst[4] = {out->pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {w * 4, 0, 0, 0};
    int rows = sws_scale(s->sws, f->data, f->linesize, 0, h, dst, dst_stride);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    bool alpha = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    out->timestamp = frame_time_100ns(s, f);
    av_frame_unref(f);
    if (rows != h) return AVERROR(EINVAL);
    if (alpha) {
        // The plane shows every movie opaque, whatever the file's own alpha says.
        for (size_t i = 3; i < bytes; i += 4) out->pixels[i] = 255;
    }
    if (out->timestamp == MOVIE_NO_TIMESTAMP) out->timestamp = 0;
    out->width = static_cast<uint32_t>(w);
    out->height = static_cast<uint32_t>(h);
    return 0;
}

void movie_reader_close(MovieFrameReader *reader) {
    state_free(reader->state);
    reader->state = nullptr;
    reader->end_seen = false;
}

// ---- Sound -----------------------------------------------------------------------------------------

int32_t movie_sound_open(MovieSoundReader *reader, const std::string &path) {
    movie_sound_close(reader);
    return state_open(path, AVMEDIA_TYPE_AUDIO, &reader->state);
}

namespace {

// (Re)makes the resampler for the frame's format, rate and layout.
int sound_resampler(MovieDecoderState *s, const AVFrame *f) {
    AVChannelLayout in{};
    if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && f->ch_layout.nb_channels > 0)
        av_channel_layout_copy(&in, &f->ch_layout);
    else
        av_channel_layout_default(&in, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : 2);
    if (s->swr != nullptr && s->swr_in_rate == f->sample_rate && s->swr_in_format == f->format &&
        av_channel_layout_compare(&s->swr_in_layout, &in) == 0) {
        av_channel_layout_uninit(&in);
        return 0;
    }
    swr_free(&s->swr);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    int r = swr_alloc_set_opts2(&s->swr, &stereo, AV_SAMPLE_FMT_FLT, static_cast<int>(MOVIE_AUDIO_RATE), &in,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    if (r >= 0) r = swr_init(s->swr);
    av_channel_layout_uninit(&s->swr_in_layout);
    s->swr_in_layout = in;
    s->swr_in_rate = f->sample_rate;
    s->swr_in_format = f->format;
    if (r < 0) swr_free(&s->swr);
    return r;
}

// Converts (or, with f null, flushes) into out.
int sound_convert(MovieDecoderState *s, const AVFrame *f, std::vector<float> *out) {
    int in_samples = f != nullptr ? f->nb_samples : 0;
    int room = swr_get_out_samples(s->swr, in_samples);
    if (room < 0) return room;
    if (room == 0) return 0;
    size_t at = out->size();
    out->resize(at + static_cast<size_t>(room) * 2);
    uint8_t *dst = reinterpret_cast<uint8_t *>(out->data() + at);
    int got = f != nullptr ? swr_convert(s->swr, &dst, room, const_cast<const uint8_t **>(f->extended_data), in_samples)
                           : swr_convert(s->swr, &dst, room, nullptr, 0);
    if (got < 0) {
        out->resize(at);
        return got;
    }
    out->resize(at + static_cast<size_t>(got) * 2);
    return 0;
}

}  // namespace

int32_t movie_sound_read(MovieSoundReader *reader, std::vector<float> *out, int64_t *timestamp, bool *end) {
    *timestamp = MOVIE_NO_TIMESTAMP;
    *end = false;
    MovieDecoderState *s = reader->state;
    if (s == nullptr) return MOVIE_E_NOT_INITIALIZED;
    if (reader->end_seen) {
        *end = true;
        return 0;
    }
    int r = decode_next(s);
    if (r < 0) return r;
    if (r == 0) {
        // The resampler's tail: what it still holds back for its filter.
        if (s->swr != nullptr && !s->tail_flushed) {
            s->tail_flushed = true;
            r = sound_convert(s, nullptr, out);
            if (r < 0) return r;
        }
        reader->end_seen = true;
        *end = true;
        return 0;
    }
    AVFrame *f = s->frame;
    *timestamp = frame_time_100ns(s, f);
    r = sound_resampler(s, f);
    if (r >= 0) r = sound_convert(s, f, out);
    av_frame_unref(f);
    return r < 0 ? r : 0;
}

void movie_sound_close(MovieSoundReader *reader) {
    state_free(reader->state);
    reader->state = nullptr;
    reader->end_seen = false;
}
