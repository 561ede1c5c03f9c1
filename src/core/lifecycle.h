#pragma once

#include "core/errors.h"

namespace pm {

struct Aligner;

// pm_create and pm_destroy without the C handle: a new aligner on the WebGPU
// library at `path` (the library file or its folder), or null with `error` and the
// create-error text set.
Aligner* createAligner(const char* path, Error& error);
void destroyAligner(Aligner* aligner);

}  // namespace pm
