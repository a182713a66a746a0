// Upload streams: persistently mapped upload-heap buffers, one vertex and one index stream per
// parity, filled front to back during a frame. Growth doubles (to at most 1 GiB) and keeps the used
// prefix, so every offset handed out earlier in the frame stays valid. The shader-visible
// descriptor heap made beside them holds one range per parity, every descriptor a null view.
#include "gpu/renderer/renderer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t MIB = 1u << 20;
constexpr uint32_t MIN_INITIAL_MIB = 48;
constexpr uint32_t MAX_INITIAL_MIB = 1024;

}  // namespace

uint32_t upload_stream_initial_size() {
    const char *v = std::getenv("RSX_VB_INITIAL_MIB");
    if (v == nullptr || v[0] == '\0') return MIN_INITIAL_MIB * MIB;
    char *end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    bool digits = v[0] >= '0' && v[0] <= '9';
    if (!digits || *end != '\0' || n < MIN_INITIAL_MIB || n > MAX_INITIAL_MIB) {
        std::fprintf(stderr, "[VP stream] RSX_VB_INITIAL_MIB must be between %u and %u\n", MIN_INITIAL_MIB,
                     MAX_INITIAL_MIB);
        return MIN_INITIAL_MIB * MIB;
    }
    // 1024 MiB is 2^30, which a u32 still holds.
    return static_cast<uint32_t>(n * MIB);
}

uint64_t upload_stream_grow_size(uint32_t capacity, uint64_t needed, uint32_t initial) {
    uint64_t size = capacity != 0 ? capacity : initial;
    while (size < needed && size < UPLOAD_LIMIT) size = size < (512ull << 20) ? size * 2 : UPLOAD_LIMIT;
    return size < needed ? 0 : size;
}

int upload_stream_reserve(UploadStream *s, uint32_t used, uint64_t needed, uint32_t initial) {
    if (needed <= s->capacity) return 1;
    uint64_t size = upload_stream_grow_size(s->capacity, needed, initial);
    if (size == 0) {
        std::fprintf(stderr, "[VP stream] %llu bytes exceed upload limit\n", static_cast<unsigned long long>(needed));
        return 0;
    }
    const char *phase = initial == UPLOAD_INDEX_INITIAL ? "ib-grow" : "vb-grow";
    double t = stall_trace_begin();
    GfxResourceDesc desc{GFX_DIMENSION_BUFFER, size, 1, 1, 1, GFX_FORMAT_UNKNOWN, 1, 0};
    GfxResource *buffer = nullptr;
    int32_t hr = g_renderer.device != nullptr
                     ? gfx_create_committed_resource(g_renderer.device, GFX_HEAP_UPLOAD, &desc, GFX_STATE_GENERIC_READ,
                                                     nullptr, &buffer)
                     : GFX_E_FAIL;
    void *mapped = nullptr;
    if (hr >= 0) hr = gfx_resource_map(buffer, &mapped);
    t = stall_trace_end(phase, t, static_cast<uint32_t>(size));
    if (hr < 0) {
        if (buffer != nullptr) gfx_resource_release(buffer);
        std::fprintf(stderr, "[VP stream] upload allocation failed (%u bytes, hr=%08X)\n", static_cast<uint32_t>(size),
                     static_cast<uint32_t>(hr));
        return 0;
    }
    if (used != 0 && s->mapped != nullptr) {
        std::memcpy(mapped, s->mapped, std::min<uint64_t>(used, s->capacity));
        stall_trace_end("upload-prefix-copy", t, used);
    }
    // The previous frame of this parity is done, but draws recorded earlier in this frame still
    // point into the old buffer until the list executes: it stays alive until the parity returns.
    if (s->buffer != nullptr) {
        GfxResource *old = s->buffer;
        if (retain_in_flight(&old, nullptr) == 0) gfx_resource_release(old);
    }
    s->buffer = buffer;
    s->mapped = static_cast<uint8_t *>(mapped);
    s->capacity = static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu));
    return 1;
}

int32_t descriptor_heap_create() {
    RendererBackend &b = g_renderer;
    uint32_t count = DESCRIPTORS_PER_PARITY * b.parity_count;
    int32_t hr = gfx_create_descriptor_heap(b.device, GFX_HEAP_TYPE_CBV_SRV_UAV, count, GFX_HEAP_FLAG_SHADER_VISIBLE,
                                            &b.srv_heap);
    if (hr < 0) return hr;
    b.srv_increment = gfx_descriptor_increment(b.device, GFX_HEAP_TYPE_CBV_SRV_UAV);
    GfxCpuHandle cpu = gfx_descriptor_heap_cpu_start(b.srv_heap);
    GfxGpuHandle gpu = gfx_descriptor_heap_gpu_start(b.srv_heap);
    for (uint32_t k = 0; k < b.parity_count; ++k) {
        b.parity[k].srv_cpu = GfxCpuHandle{cpu.ptr + static_cast<uint64_t>(DESCRIPTORS_PER_PARITY) * k * b.srv_increment};
        b.parity[k].srv_gpu = GfxGpuHandle{gpu.ptr + static_cast<uint64_t>(DESCRIPTORS_PER_PARITY) * k * b.srv_increment};
    }
    GfxSrvDesc null_view{GFX_FORMAT_R8G8B8A8_UNORM, GFX_SRV_DIMENSION_TEXTURE2D, GFX_DEFAULT_COMPONENT_MAPPING, 0, 1, 0, 0, 0};
    for (uint32_t i = 0; i < count; ++i)
        gfx_create_srv(b.device, nullptr, &null_view, GfxCpuHandle{cpu.ptr + static_cast<uint64_t>(i) * b.srv_increment});
    return 0;
}
