// Reads two frames from the virtual camera the way a game does and writes the guest frame buffer
// after each into <folder>/frame1.raw and frame2.raw, for camera_check.py to compare with the formula.
#include "libs/cellCamera/cell_camera.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2 || !vm_reserve()) return 2;
    const uint32_t frame_number = 0x10000000u;
    cellCameraInit_hle(0, 0, 0, 0, 0, 0, 0, 0);
    cellCameraStart_hle(0, 0, 0, 0, 0, 0, 0, 0);
    for (int i = 1; i <= 2; i++) {
        if (cellCameraRead_hle(0, frame_number, 0, 0, 0, 0, 0, 0) != 0 || vm_peek32(frame_number) != uint32_t(i)) return 3;
        std::string path = std::string(argv[1]) + "/frame" + std::to_string(i) + ".raw";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return 4;
        std::fwrite(vm_base + CAMERA_FRAME_ADDRESS, 1, CAMERA_FRAME_BYTES, f);
        std::fclose(f);
    }
    return 0;
}
