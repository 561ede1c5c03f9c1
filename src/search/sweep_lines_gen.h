// The sweep's kernels that transform whole lines of a plane, emitted as WGSL per
// line length: the forward transforms of packed planes (spectra_rows,
// spectra_columns), the output spectra with their column transforms
// (corr_columns, sweep_columns.wgsl) and the row transforms with the per-shift
// scores (rows_scores, sweep_rows.wgsl). On a device that runs a workgroup on one
// CPU thread a line transformed in one invocation's registers, neighbouring
// invocations taking neighbouring lines, needs no barrier; each transform is
// written out once per length with literal twiddles, and no kernel indexes a
// local array by a value it only knows at run time.
#pragma once

#include <cstdint>
#include <string>

#include "score/pair_table.h"

namespace pm {

// The invocations of a workgroup of the line kernels for lines of `length`
// points, of one complex value each or, with `twins`, two.
uint32_t sweepLineLanes(uint32_t length, bool twins);

// spectra_rows (axis 0) or spectra_columns (axis 1) for lines of `length` points:
// one line of packed planes per invocation, transformed forward in place, the
// points past the data (win_x, win_y) not read.
std::string sweepSpectraText(uint32_t length, uint32_t axis);

// The constants (before sweep_columns.wgsl) and the entry point (after it) of
// corr_columns for planes `ny` high: a column and its mirror column per
// invocation, of the candidate's packed planes transformed forward in place, then
// of every output spectrum of the table, transformed back.
std::string sweepColumnsConstants(const PlanePairTable& table, uint32_t ny);
std::string sweepColumnsEntry(uint32_t ny);

// The constants (before sweep_rows.wgsl) and the entry point (after it) of
// rows_scores for planes `nx` wide: the rows of the output planes transformed
// back, eight invocations a row, and every shift of the row scored.
std::string sweepRowsConstants(const PlanePairTable& table, uint32_t scoreKind, uint32_t nx);
std::string sweepRowsEntry(const PlanePairTable& table, uint32_t nx);

}  // namespace pm
