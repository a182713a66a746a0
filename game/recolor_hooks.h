// The recolour hooks' model attribute map and request body (the hooks themselves are entered by
// store_recolor_hooks_install).
#pragma once

#include "runtime/ppu/ppu_context.h"

#include <cstddef>
#include <cstdint>

// The attribute 0..5 recorded for a model object or carried by its tag; 255 for none.
uint8_t model_attribute_lookup(uint32_t obj);
// The common body of the request hooks: the buffer of the request owner's descriptor recoloured to
// the model's attribute.
void model_request_recolor(PpuContext *ctx);
size_t model_attribute_count();
void model_attribute_clear();
