#include "search/sweep_gen.h"

#include <bit>

namespace pm {
namespace {

std::string u32Text(uint32_t value) { return std::to_string(value) + "u"; }

uint32_t complexPlanes(const PlanePairTable& table) { return (table.realPlanes + 1) / 2; }

// The real plane held by a slot: the slot itself without a mask, else the
// slot-th kept plane.
uint32_t slotPlane(uint32_t slot, uint32_t mask) {
  if (mask == 0) return slot;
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

void emitCrossSpectra(std::string& text, const PlanePairTable& table) {
  // A point t and its mirror point tm share their packed values: the slots at tm
  // unpack from the same two with their roles swapped, so one call serves both.
  text += "fn cross_spectra(ia: u32, t: u32, tm: u32, ow: u32, owm: u32, area: u32) {\n";
  for (uint32_t c = 0; c < complexPlanes(table); ++c) {
    const std::string n = std::to_string(c);
    text += "  let za" + n + " = spectra_a[" + planeAt("ia + t", c) + "];\n";
    text += "  let za" + n + "m = spectra_a[" + planeAt("ia + tm", c) + "];\n";
    text += "  let zf" + n + " = spectra_b[" + planeAt("t", c) + "];\n";
    text += "  let zf" + n + "m = spectra_b[" + planeAt("tm", c) + "];\n";
  }
  // Moving slot r is a<r>, fixed slot r is f<r>, at t and then at tm.
  for (const bool mirror : {false, true}) {
    const std::string at = mirror ? "owm" : "ow";
    const std::string first = mirror ? "m" : "", second = mirror ? "" : "m";
    text += mirror ? "  if (tm == t) { return; }\n  {\n" : "  {\n";
    for (uint32_t c = 0; c < complexPlanes(table); ++c) {
      const std::string n = std::to_string(c);
      for (uint32_t half = 0; half < 2 && 2 * c + half < table.realPlanes; ++half) {
        const std::string r = std::to_string(2 * c + half), h = u32Text(half);
        text += "    let a" + r + " = unpack(" + h + ", za" + n + first + ", za" + n + second + ");\n";
        text += "    let f" + r + " = unpack(" + h + ", zf" + n + first + ", zf" + n + second + ");\n";
      }
    }
    for (uint32_t o = 0; o < table.entries; ++o) {
      const uint32_t* e = table.pairs[o];
      const std::string v = "v" + std::to_string(o);
      text += "    var " + v + " = cross_spectrum(a" + std::to_string(e[0]) + ", f" + std::to_string(e[1]) + ");\n";
      if (e[5] != PlanePairTable::kNoPlane) {
        const std::string x = "x" + std::to_string(o);
        text += "    let " + x + " = cross_spectrum(a" + std::to_string(e[3]) + ", f" + std::to_string(e[4]) + ");\n";
        text += "    " + v + " = vec2<f32>(" + v + ".x - " + x + ".y, " + v + ".y + " + x + ".x);\n";
      }
      text += "    planes_out[" + planeAt(at, o) + "] = " + v + ";\n";
    }
    text += "  }\n";
  }
  text += "}\n";
}

void emitMomentRatios(std::string& text, const PlanePairTable& table) {
  text += "fn moment_ratios(ic: u32, area: u32, den: f32) -> array<f32, 45> {\n";
  text += "  var m: array<f32, 45>;\n";
  for (uint32_t o = 0; o < table.entries; ++o) {
    const uint32_t* e = table.pairs[o];
    const std::string c = "c" + std::to_string(o);
    text += "  let " + c + " = corr[" + planeAt("ic", o) + "];\n";
    // Correlation 0, the overlap itself, is the divisor and not a ratio.
    if (e[2] != 0) text += "  m[" + std::to_string(e[2]) + "] = " + c + ".x / den;\n";
    if (e[5] != PlanePairTable::kNoPlane) text += "  m[" + std::to_string(e[5]) + "] = " + c + ".y / den;\n";
  }
  text += "  return m;\n}\n";
}

std::string sweepTableHeader(const PlanePairTable& table, uint32_t scoreKind) {
  std::string text = "// ---- fixed by the plane-pair table ----\n";
  emitSweepConstants(text, table, scoreKind);
  emitPackPlanes(text, table);
  emitCrossSpectra(text, table);
  emitMomentRatios(text, table);
  return text;
}

}  // namespace pm
