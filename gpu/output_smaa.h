// Whether the output pass runs with SMAA anti-aliasing (shown in the information panel).
#pragma once

bool output_smaa_active();
