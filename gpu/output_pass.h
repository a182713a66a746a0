// The output pass (anti-aliasing of the 3D scene, colour grading, debanding) as start-up configures
// it before the frame clock creates the device.
#pragma once

#include <cstdint>

struct OutputPassConfig {
    uint32_t render_height;
    const char *window_mode;  // "windowed", "borderless", "fullscreen"
    const char *aa;           // "smaa", "off"
    const char *grade;        // "off", "vivid", "anime"
    float saturation;
    float contrast;
    float gamma;
    bool deband;
};

// Main thread, at start-up. Reads PS3_WINDOW_MODE, PS3_OUTPUT, PS3_AA, PS3_DEBAND and PS3_GRADE
// (values compared ignoring case); an invalid one prints its "[OUTPUT] ... must be ..." line and
// gives -1. Otherwise prints "[OUTPUT] aa=%s (3D scene only) grade=%s (sat=%.2f con=%.2f
// gam=%.2f)" and registers the pass with the renderer: 0 when registered.
int output_pass_configure(uint32_t render_height);
// The registered configuration, or null before a successful output_pass_configure.
const OutputPassConfig *output_pass_config();
