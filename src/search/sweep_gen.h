// The part of the sweep's table kernels (sweep_table.wgsl) that the plane-pair
// table fixes, emitted as WGSL: its counts as constants and the three functions
// that walk its planes, written out plane by plane so that the device never
// indexes a local array at run time.
#pragma once

#include <cstdint>
#include <string>

#include "score/pair_table.h"

namespace pm {

// N_REAL, N_CPLX, N_OUT, NF (features compared, 3 or 4) and KIND (the score kind).
void emitSweepConstants(std::string& text, const PlanePairTable& table, uint32_t scoreKind);

// pack_planes(v, o, area): real slots 2c and 2c + 1 of a sample as complex plane c.
void emitPackPlanes(std::string& text, const PlanePairTable& table);

// cross_spectra(ia, t, tm, ow, owm, area): every output's spectrum X1 + i·X2 at
// a point t (written from ow on) and at its mirror point tm (from owm on, unless
// tm is t), each real slot unpacked once per point from its packed planes'
// values at t and tm.
void emitCrossSpectra(std::string& text, const PlanePairTable& table);

// moment_ratios(ic, area, den): the 45 moment-sum ratios of one shift.
void emitMomentRatios(std::string& text, const PlanePairTable& table);

// All of the above for one table and score kind.
std::string sweepTableHeader(const PlanePairTable& table, uint32_t scoreKind);

}  // namespace pm
