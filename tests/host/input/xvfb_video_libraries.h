// For tests that open SDL windows under Xvfb: the X11, Mesa and D-Bus libraries SDL's video driver
// loads keep a few allocations for the process. They stay loaded (so the leak check can name them)
// and their allocations are not reported: define __lsan_default_suppressions with
// XVFB_LSAN_SUPPRESSIONS and call xvfb_keep_video_libraries_loaded before the window opens.
#pragma once

#include <dlfcn.h>

#define XVFB_LSAN_SUPPRESSIONS                                                                          \
    "leak:libX11.so\nleak:libXext.so\nleak:libXi.so\nleak:libXrandr.so\nleak:libXcursor.so\n"          \
    "leak:libXfixes.so\nleak:libXss.so\nleak:libXinerama.so\nleak:libxkbcommon.so\n"                   \
    "leak:libdbus-1.so\nleak:libSDL2\nleak:libGLX_mesa.so\nleak:libGL.so\nleak:libglapi.so\n"          \
    "leak:swrast_dri.so\nleak:libLLVM\nleak:libdrm.so\nleak:libxcb\n"

inline void xvfb_keep_video_libraries_loaded() {
    const char *libs[] = {"libX11.so.6",       "libXext.so.6",    "libXi.so.6",      "libXrandr.so.2",
                          "libXcursor.so.1",   "libXfixes.so.3",  "libXss.so.1",     "libXinerama.so.1",
                          "libxkbcommon.so.0", "libdbus-1.so.3",  "libX11-xcb.so.1", "libGL.so.1",
                          "libGLX_mesa.so.0",  "libglapi.so.0",   "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"};
    for (const char *lib : libs) {
        dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
}
