/*
 * Puts the guest memory globals into a known state for a test and stores an image's two parts side
 * by side in one host folder.
 */
#include "tests/game/game_test_util.h"

#include "runtime/memory/vm.h"
#include "tests/libs/cellFs/cellfs_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

void game_test_guest_memory() {
    ASSERT_TRUE(vm_reserve());
    vm_size_limit = 0;
    vm_fast_read = 1;
}

void write_paa(const std::string &folder, const PaaImage &image) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    write_host_file(folder + "/D00.BIN", image.bin);
    write_host_file(folder + "/D00.ARC", image.arc);
}
