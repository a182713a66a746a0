// Frame generation (FSR3). It needs the FidelityFX libraries of a Direct3D 12 device, which this
// host does not have: start-up never asks for it (the effective setting is "off"), and the queries
// answer "inactive".
#pragma once

#include <cstdint>
#include <cstdio>

// Main thread, at start-up. 0 without doing anything unless PS3_FRAME_GEN is exactly "fsr3";
// then it prints that frame generation is unavailable and answers 0 without registering.
int fsr3_register();
// The library versions and scratch size, one "name=value" line each, for the boot report.
void fsr3_print_versions(FILE *file);
bool fsr3_active();
uint64_t fsr3_dispatch_count();
