// The output pass's configuration and its content rectangle. Start-up reads the options once; the
// frame clock resizes the rectangle whenever the presentation size changes.
#include "gpu/output_pass.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

struct GradePreset {
    const char *name;
    float saturation;
    float contrast;
    float gamma;
    float flag;
};

constexpr GradePreset GRADE_PRESETS[] = {
    {"off", 1.0f, 1.0f, 1.0f, 0.0f},
    {"vivid", 1.18f, 1.06f, 1.0f, 1.0f},
    {"anime", 1.32f, 1.14f, 0.94f, 1.0f},
};

// Views are written only when the resource of their slot changes: record's sources and
// destinations per parity (0-2), record_hudless's (3-5) and smaa's (6-8).
constexpr uint32_t VIEW_CACHE_SLOTS = 9;

struct OutputPassState {
    GfxResource *source_views[VIEW_CACHE_SLOTS];
    GfxResource *destination_views[VIEW_CACHE_SLOTS];
    OutputConstants constants;
    OutputContentRect content;
    bool has_content;
    uint32_t present_width, present_height;
    uint32_t render_width, render_height;
    std::atomic<bool> smaa{true};
    std::atomic<bool> created{false};
};

OutputPassState s_pass;
OutputPassDesc s_desc;
bool s_configured;

bool is_empty(const char *value) {
    return value == nullptr || value[0] == '\0';
}

// "4k" is 2160; anything else is its leading decimal digits (none reads 0). Digits past any
// plausible height saturate rather than wrap into range.
uint32_t parse_output_height(const char *value) {
    if (strcasecmp(value, "4k") == 0) return 2160;
    uint32_t n = 0;
    for (const char *p = value; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + static_cast<uint32_t>(*p - '0');
        if (n > 100000) return 100000;
    }
    return n;
}

}  // namespace

int output_pass_configure(uint32_t default_height) {
    const char *mode = std::getenv("PS3_WINDOW_MODE");
    if (!is_empty(mode) && strcasecmp(mode, "windowed") != 0 && strcasecmp(mode, "borderless") != 0 &&
        strcasecmp(mode, "fullscreen") != 0) {
        std::fprintf(stderr, "[OUTPUT] PS3_WINDOW_MODE must be windowed, borderless or fullscreen\n");
        return -1;
    }

    uint32_t height = default_height;
    const char *output = std::getenv("PS3_OUTPUT");
    if (!is_empty(output)) {
        uint32_t h = parse_output_height(output);
        if (h >= 480 && h <= 4320) height = h;
    }
    uint32_t k = height / 9;

    bool smaa = true;
    const char *aa = std::getenv("PS3_AA");
    if (!is_empty(aa)) {
        if (strcasecmp(aa, "off") == 0 || std::strcmp(aa, "0") == 0) {
            smaa = false;
        } else if (strcasecmp(aa, "smaa") != 0 && std::strcmp(aa, "1") != 0) {
            std::fprintf(stderr, "[OUTPUT] PS3_AA must be smaa or off\n");
            return -1;
        }
    }

    const char *deband = std::getenv("PS3_DEBAND");
    float deband_flag = deband != nullptr && std::strcmp(deband, "0") == 0 ? 0.0f : 1.0f;

    const GradePreset *preset = &GRADE_PRESETS[0];
    const char *grade = std::getenv("PS3_GRADE");
    if (!is_empty(grade)) {
        preset = nullptr;
        for (const GradePreset &p : GRADE_PRESETS) {
            if (strcasecmp(grade, p.name) == 0) preset = &p;
        }
        if (preset == nullptr) {
            std::fprintf(stderr, "[OUTPUT] PS3_GRADE must be off, vivid or anime\n");
            return -1;
        }
    }

    std::fprintf(stderr, "[OUTPUT] aa=%s (3D scene only) grade=%s (sat=%.2f con=%.2f gam=%.2f)\n",
                 smaa ? "smaa" : "off", preset->name, static_cast<double>(preset->saturation),
                 static_cast<double>(preset->contrast), static_cast<double>(preset->gamma));

    s_pass.smaa.store(smaa);
    s_pass.constants.saturation = preset->saturation;
    s_pass.constants.contrast = preset->contrast;
    s_pass.constants.gamma = preset->gamma;
    s_pass.constants.grade = preset->flag;
    s_pass.constants.deband = deband_flag;

    // The device side (create, record, destroy, the SMAA passes) registers with the renderer once
    // the pass can draw; until then the renderer presents the scene target directly.
    s_desc = OutputPassDesc{};
    s_desc.width = 16 * k;
    s_desc.height = 9 * k;
    s_desc.resize = output_resize;
    s_configured = true;
    return 0;
}

const OutputPassDesc *output_pass_desc() {
    return s_configured ? &s_desc : nullptr;
}

const OutputConstants *output_pass_constants() {
    return &s_pass.constants;
}

int output_resize(void *, uint32_t width, uint32_t height) {
    uint32_t k = width / 16 < height / 9 ? width / 16 : height / 9;
    if (k == 0) return -1;
    bool changed = !s_pass.has_content || width != s_pass.present_width || height != s_pass.present_height;
    for (GfxResource *&view : s_pass.destination_views) view = nullptr;
    OutputContentRect c{(width - 16 * k) / 2, (height - 9 * k) / 2, 16 * k, 9 * k};
    s_pass.content = c;
    s_pass.has_content = true;
    s_pass.present_width = width;
    s_pass.present_height = height;
    OutputConstants &w = s_pass.constants;
    w.content_width = c.width;
    w.content_height = c.height;
    w.render_width = s_pass.render_width;
    w.render_height = s_pass.render_height;
    w.content_x = c.x;
    w.content_y = c.y;
    if (changed) {
        std::fprintf(stderr, "[OUTPUT] render=%ux%u client=%ux%u content=%ux%u+%u+%u\n", s_pass.render_width,
                     s_pass.render_height, width, height, c.width, c.height, c.x, c.y);
    }
    return 0;
}

OutputContentRect output_content_rect() {
    return s_pass.content;
}

bool output_smaa_active() {
    return s_pass.created.load() && s_pass.smaa.load();
}

bool output_smaa_enabled() {
    return s_pass.smaa.load();
}

void output_pass_reset() {
    for (uint32_t i = 0; i < VIEW_CACHE_SLOTS; ++i) {
        s_pass.source_views[i] = nullptr;
        s_pass.destination_views[i] = nullptr;
    }
    s_pass.constants = OutputConstants{};
    s_pass.content = OutputContentRect{};
    s_pass.has_content = false;
    s_pass.present_width = s_pass.present_height = 0;
    s_pass.render_width = s_pass.render_height = 0;
    s_pass.smaa.store(true);
    s_pass.created.store(false);
    s_desc = OutputPassDesc{};
    s_configured = false;
}
