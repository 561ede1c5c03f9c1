// The printer for the f64 numbers of the transform file and the NRRD comment
// line: every finite non-zero value gets exactly 17 significant digits, converted
// exactly from its stored binary value with ties going to the larger magnitude,
// so any reader gets the same double back. Separate from the shortest-form
// printing of the settings and event texts.
#pragma once

#include <cstddef>

#include "core/errors.h"
#include "export/byte_sink.h"

namespace pm {

// Appends the values separated by single spaces. NaN and infinities print as
// "0" and both zeros as "0.0000000000000000". Positional notation for decimal
// exponents -6 to 16, else "d.dddddddddddddddde[+-]x". Fails only when the sink
// cannot grow.
Error writeF64List(ByteSink& sink, const double* values, size_t count);

}  // namespace pm
