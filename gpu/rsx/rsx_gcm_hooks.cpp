// The record cellGcmSys fills; zero (every member null) until the library initialises.
#include "gpu/rsx/rsx_gcm_hooks.h"

RsxGcmHooks rsx_gcm_hooks{};
