// Linked into the GPU test programs. The Vulkan loader unloads the CPU driver and the validation
// layer when an instance goes; what they leak would then be reported from an unknown module, beyond
// any suppression. Keeping them loaded leaves their names on the stacks, and only the leaks of the
// loader, Mesa (its driver and LLVM) and the validation layer are suppressed: ours still fail.
//
// The programs also run without D-Bus: SDL's X11 video would load libdbus for its screen-saver and
// input-method requests, and libdbus keeps a buffer even past its own shut-down. SDL goes on
// without it.
#include <dlfcn.h>

#include <cstring>

extern "C" int dlclose(void *) {
    return 0;
}

extern "C" void *dlopen(const char *file, int mode) {
    using DlopenFn = void *(*)(const char *, int);
    static DlopenFn next = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strstr(file, "libdbus-1.so") != nullptr) return nullptr;
    return next(file, mode);
}

extern "C" const char *__lsan_default_suppressions() {
    return "leak:libvulkan.so\n"
           "leak:libvulkan_lvp.so\n"
           "leak:libVkLayer_khronos_validation.so\n"
           "leak:libLLVM-15.so\n"
           // The save picker's font caches, kept by fontconfig and pango for the process.
           "leak:libfontconfig.so\n"
           "leak:libpangoft2-1.0.so\n";
}
