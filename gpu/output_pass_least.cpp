// The output pass before the renderer draws it: the options are validated and kept exactly as the
// pass will take them, but nothing is drawn yet.
#include "gpu/output_pass.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

struct GradeParams {
    const char *name;
    float saturation;
    float contrast;
    float gamma;
};

constexpr GradeParams GRADES[] = {
    {"off", 1.00f, 1.00f, 1.00f},
    {"vivid", 1.25f, 1.10f, 1.00f},
    {"anime", 1.40f, 1.15f, 0.95f},
};

OutputPassConfig s_config;
bool s_registered;

// The canonical spelling of value among choices (ignoring case), def when value is unset or empty,
// null when it is none of them.
const char *pick(const char *value, const char *const *choices, int n, const char *def) {
    if (value == nullptr || value[0] == '\0') return def;
    for (int i = 0; i < n; ++i) {
        if (strcasecmp(value, choices[i]) == 0) return choices[i];
    }
    return nullptr;
}

}  // namespace

int output_pass_configure(uint32_t render_height) {
    static const char *const modes[] = {"windowed", "borderless", "fullscreen"};
    static const char *const aas[] = {"smaa", "off"};
    static const char *const grades[] = {"off", "vivid", "anime"};
    const char *mode = pick(std::getenv("PS3_WINDOW_MODE"), modes, 3, "borderless");
    if (mode == nullptr) {
        std::fprintf(stderr, "[OUTPUT] PS3_WINDOW_MODE must be windowed, borderless or fullscreen\n");
        return -1;
    }
    const char *aa = pick(std::getenv("PS3_AA"), aas, 2, "smaa");
    if (aa == nullptr) {
        std::fprintf(stderr, "[OUTPUT] PS3_AA must be smaa or off\n");
        return -1;
    }
    const char *grade = pick(std::getenv("PS3_GRADE"), grades, 3, "off");
    if (grade == nullptr) {
        std::fprintf(stderr, "[OUTPUT] PS3_GRADE must be off, vivid or anime\n");
        return -1;
    }
    const GradeParams *g = &GRADES[0];
    for (const GradeParams &p : GRADES) {
        if (p.name == grade || strcasecmp(p.name, grade) == 0) g = &p;
    }
    // PS3_OUTPUT selects the pass's debugging views and PS3_DEBAND switches debanding; neither can
    // be wrong, an unknown view simply shows the normal picture.
    const char *deband = std::getenv("PS3_DEBAND");
    s_config.render_height = render_height;
    s_config.window_mode = mode;
    s_config.aa = aa;
    s_config.grade = g->name;
    s_config.saturation = g->saturation;
    s_config.contrast = g->contrast;
    s_config.gamma = g->gamma;
    s_config.deband = deband != nullptr && deband[0] != '\0' && deband[0] != '0';
    std::printf("[OUTPUT] aa=%s (3D scene only) grade=%s (sat=%.2f con=%.2f gam=%.2f)\n", aa, g->name,
                static_cast<double>(g->saturation), static_cast<double>(g->contrast),
                static_cast<double>(g->gamma));
    s_registered = true;
    return 0;
}

const OutputPassConfig *output_pass_config() {
    return s_registered ? &s_config : nullptr;
}
