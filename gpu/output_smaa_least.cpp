// No output pass has SMAA yet.
#include "gpu/output_smaa.h"

bool output_smaa_active() {
    return false;
}
