/*
 * Generates WGSL text for the sweep kernels from a plane-pair table and a score kind. The table
 * header gives the table's counts as u32 constants and a pack_planes function that folds real
 * plane slots two at a time into complex planes. emitSweepScore writes the per-shift score for
 * kinds 0 and 1 as straight-line code, with every variable spelled from its indices, and hands
 * other kinds to copula_score.
 */
#include "search/sweep_gen.h"

#include <algorithm>

namespace pm {
namespace {

std::string u32Text(uint32_t value) { return std::to_string(value) + "u"; }

// Two real planes per complex plane, rounded up: 5 real planes give 3 complex ones, the last with
// imaginary part 0.0.
uint32_t complexPlanes(const PlanePairTable& table) { return (table.realPlanes + 1) / 2; }

// The real plane held by a slot: the slot itself without a mask, else the
// slot-th kept plane.
uint32_t slotPlane(uint32_t slot, uint32_t mask) {
  if (mask == 0) return slot;
  // Counts set bits among the low 15 mask bits: with mask 0b1011 and slot 2, bits 0 and 1 pass as
  // slots 0 and 1, and plane 3 is returned. A slot beyond the kept planes falls through to plane
  // 0.
  for (uint32_t p = 0, seen = 0; p < 15; ++p) {
    if ((mask & (1u << p)) == 0) continue;
    if (seen++ == slot) return p;
  }
  return 0;
}

// "plane c of the image at `base`": base + c·area.
std::string planeAt(const std::string& base, uint32_t c) {
  return c == 0 ? base : base + " + " + u32Text(c) + " * area";
}

}  // namespace

void emitSweepConstants(std::string& text, const PlanePairTable& table, uint32_t scoreKind) {
  text += "const N_REAL: u32 = " + u32Text(table.realPlanes) + ";\n";
  text += "const N_CPLX: u32 = " + u32Text(complexPlanes(table)) + ";\n";
  text += "const N_OUT: u32 = " + u32Text(table.entries) + ";\n";
  // A table with nf 0 is emitted as comparing 4 features.
  text += "const NF: u32 = " + u32Text(table.nf == 0 ? 4 : table.nf) + ";\n";
  text += "const KIND: u32 = " + u32Text(scoreKind) + ";\n";
}

void emitPackPlanes(std::string& text, const PlanePairTable& table) {
  text += "fn pack_planes(v: array<f32, 5>, o: u32, area: u32) {\n";
  for (uint32_t c = 0; c < complexPlanes(table); ++c) {
    const std::string re = "real_plane(v, " + u32Text(slotPlane(2 * c, table.realPlaneMask)) + ")";
    const std::string im = 2 * c + 1 < table.realPlanes
                               ? "real_plane(v, " + u32Text(slotPlane(2 * c + 1, table.realPlaneMask)) + ")"
                               : "0.0";
    text += "  planes_out[" + planeAt("o", c) + "] = vec2<f32>(" + re + ", " + im + ");\n";
  }
  text += "}\n";
}

std::string sweepTableHeader(const PlanePairTable& table, uint32_t scoreKind) {
  std::string text = "// ---- fixed by the plane-pair table ----\n";
  emitSweepConstants(text, table, scoreKind);
  emitPackPlanes(text, table);
  return text;
}

namespace {

// at("la", 1, 0) is "la10"; every index passed here is below 4, so each name stays unambiguous.
std::string at(const char* name, uint32_t i, uint32_t j) {
  return std::string(name) + std::to_string(i) + std::to_string(j);
}

// The lower Cholesky factor `l` of the 4 x 4 `g` as factor4 computes it, each
// pivot's test folded into `ok` (a failed factor's later values are not read).
void emitFactor(std::string& text, const char* g, const char* l, const char* ok) {
  text += "  var " + std::string(ok) + " = true;\n";
  // For column j, the pivot is g_jj less the squares of row j so far, and each entry below it is
  // g_ij less the row products, divided by the pivot's root. Every step is emitted whatever ok
  // becomes.
  for (uint32_t j = 0; j < 4; ++j) {
    const std::string d = std::string("d") + l + std::to_string(j);
    text += "  var " + d + " = " + at(g, j, j) + ";";
    for (uint32_t k = 0; k < j; ++k) text += " " + d + " -= " + at(l, j, k) + " * " + at(l, j, k) + ";";
    text += "\n  " + std::string(ok) + " = " + ok + " && " + d + " > 0.0;\n";
    text += "  let " + at(l, j, j) + " = sqrt(" + d + ");\n";
    for (uint32_t i = j + 1; i < 4; ++i) {
      const std::string v = std::string("s") + l + std::to_string(i) + std::to_string(j);
      text += "  var " + v + " = " + at(g, i, j) + ";";
      for (uint32_t k = 0; k < j; ++k) text += " " + v + " -= " + at(l, i, k) + " * " + at(l, j, k) + ";";
      text += " let " + at(l, i, j) + " = " + v + " / " + at(l, j, j) + ";\n";
    }
  }
}

}  // namespace

void emitSweepScore(std::string& text, uint32_t features, uint32_t scoreKind) {
  text += "// moment_smi of this score kind and feature count, written out term by term\n"
          "// in the same order of operations.\n";
  text += "fn sweep_score(m: array<f32, 45>, ridge: f32) -> f32 {\n";
  if (scoreKind >= 2) {
    text += "  return copula_score(m, " + u32Text(scoreKind) + ", ridge);\n}\n";
    return;
  }
  const uint32_t nf = features;
  // Cross-covariances from the moments, with m[1..4] and m[5..8] serving as the two sides' means;
  // entries outside the nf features are 0, so they add nothing to either sum.
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t j = 0; j < 4; ++j) {
      text += "  let " + at("c", i, j) + " = ";
      text += i < nf && j < nf ? "m[" + std::to_string(9 + 4 * i + j) + "] - m[" + std::to_string(1 + i) +
                                     "] * m[" + std::to_string(5 + j) + "];\n"
                               : std::string("0.0;\n");
    }
  }
  // Kind 0 sums the squared covariances, each clamped to [-1, 1] first.
  if (scoreKind == 0) {
    text += "  var acc = 0.0;\n";
    for (uint32_t i = 0; i < 4; ++i) {
      for (uint32_t j = 0; j < 4; ++j) {
        text += "  { let v = clamp(" + at("c", i, j) + ", -1.0, 1.0); acc += v * v; }\n";
      }
    }
    text += "  return acc;\n}\n";
    return;
  }
  // Offset of (i, j) among the 10 packed entries of a symmetric 4 x 4: (0,3) is 3, (1,1) is 4,
  // (3,3) is 9. So side A's second moments are read from m[25..34] and side B's from m[35..44].
  const auto tri = [](uint32_t i, uint32_t j) {
    const uint32_t a = std::min(i, j), b = std::max(i, j);
    return 4 * a - a * (a + 1) / 2 + b;
  };
  text += "  var trace_a = 0.0;\n  var trace_b = 0.0;\n";
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t j = 0; j < 4; ++j) {
      if (i < nf && j < nf) {
        text += "  var " + at("ga", i, j) + " = m[" + std::to_string(25 + tri(i, j)) + "] - m[" +
                std::to_string(1 + i) + "] * m[" + std::to_string(1 + j) + "];";
        text += " var " + at("gb", i, j) + " = m[" + std::to_string(35 + tri(i, j)) + "] - m[" +
                std::to_string(5 + i) + "] * m[" + std::to_string(5 + j) + "];\n";
      } else {
        // Outside the nf features this forms an identity block: its pivots are 1 and never fail,
        // and with zero covariance rows it adds nothing.
        const char* one = i == j ? "1.0" : "0.0";
        text += "  var " + at("ga", i, j) + " = " + one + "; var " + at("gb", i, j) + " = " + one + ";\n";
      }
    }
    if (i < nf) text += "  trace_a += " + at("ga", i, i) + ";\n  trace_b += " + at("gb", i, i) + ";\n";
  }
  // The ridge scales with the mean diagonal over all 4 slots, floored at 1e-12, and goes only onto
  // the nf real diagonals.
  text += "  if (min(trace_a, trace_b) < FLAT_TRACE * 4.0) { return 0.0; }\n"
          "  let ridge_a = ridge * max(trace_a / 4.0, 1e-12);\n"
          "  let ridge_b = ridge * max(trace_b / 4.0, 1e-12);\n";
  for (uint32_t i = 0; i < nf; ++i) {
    text += "  " + at("ga", i, i) + " += ridge_a;\n  " + at("gb", i, i) + " += ridge_b;\n";
  }
  emitFactor(text, "ga", "la", "ok_a");
  emitFactor(text, "gb", "lb", "ok_b");
  text += "  if (!ok_a || !ok_b) { return 0.0; }\n";
  // X = L_A⁻¹·C column by column, then each row of X against L_B.
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t i = 0; i < 4; ++i) {
      const std::string v = at("sx", i, j);
      text += "  var " + v + " = " + at("c", i, j) + ";";
      for (uint32_t k = 0; k < i; ++k) text += " " + v + " -= " + at("la", i, k) + " * " + at("x", k, j) + ";";
      text += " let " + at("x", i, j) + " = " + v + " / " + at("la", i, i) + ";\n";
    }
  }
  text += "  var acc = 0.0;\n";
  // Solving each row of X against L_B gives Y = X·L_B⁻ᵀ, so acc, the squared Frobenius norm of
  // L_A⁻¹·C·L_B⁻ᵀ, equals trace(G_A⁻¹·C·G_B⁻¹·Cᵀ) with the ridged G matrices.
  for (uint32_t r = 0; r < 4; ++r) {
    for (uint32_t i = 0; i < 4; ++i) {
      const std::string v = at("sy", r, i);
      text += "  var " + v + " = " + at("x", r, i) + ";";
      for (uint32_t k = 0; k < i; ++k) text += " " + v + " -= " + at("lb", i, k) + " * " + at("y", r, k) + ";";
      text += " let " + at("y", r, i) + " = " + v + " / " + at("lb", i, i) + "; acc += " + at("y", r, i) + " * " +
              at("y", r, i) + ";\n";
    }
  }
  text += "  return acc;\n}\n";
}

}  // namespace pm
