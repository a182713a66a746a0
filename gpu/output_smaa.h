// Whether the output pass holds a device and runs SMAA anti-aliasing (shown in the information
// panel). Any thread.
#pragma once

bool output_smaa_active();
