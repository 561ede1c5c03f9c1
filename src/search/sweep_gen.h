// What the plane-pair table and the score kind fix in the sweep's kernels,
// emitted as WGSL: the table's counts as constants, the packing of its real
// planes and the per-shift score, written out term by term so that the device
// never indexes a local array at run time.
#pragma once

#include <cstdint>
#include <string>

#include "score/pair_table.h"

namespace pm {

// N_REAL, N_CPLX, N_OUT, NF (features compared, 3 or 4) and KIND (the score kind).
void emitSweepConstants(std::string& text, const PlanePairTable& table, uint32_t scoreKind);

// pack_planes(v, o, area): real slots 2c and 2c + 1 of a sample as complex plane c.
void emitPackPlanes(std::string& text, const PlanePairTable& table);

// sweep_score(m, ridge): moment_smi(m, kind, features, ridge) written out for one
// kind and feature count, so that nothing indexes a local array at run time.
void emitSweepScore(std::string& text, uint32_t features, uint32_t scoreKind);

// The constants and pack_planes: what sweep_table.wgsl needs of one table and
// score kind.
std::string sweepTableHeader(const PlanePairTable& table, uint32_t scoreKind);

}  // namespace pm
