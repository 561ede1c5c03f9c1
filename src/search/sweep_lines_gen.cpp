#include "search/sweep_lines_gen.h"

#include "fft/radix.h"
#include "search/sweep_gen.h"

namespace pm {
namespace {

std::string u32Text(uint64_t value) { return std::to_string(value) + "u"; }

// The register transform of `length` points from inputs a{k}r, a{k}i to outputs
// o{m}r, o{m}i (sign −1 forward, +1 inverse), unscaled.
void emitLineTransform(std::string& text, uint32_t length, double sign, std::string_view valueType) {
  RadixList radices;
  factorRadices(length, true, radices);
  emitRegisterDft(text, radices, sign, valueType);
  text += '\n';
}

// The two factors of a line's length closest to its square root: the first and
// the second stage of a transform in one invocation.
constexpr uint64_t kLineStorage = 32768;  // the workgroup memory a device at least offers

void splitLine(uint32_t length, uint32_t& first, uint32_t& second) {
  first = 1;
  for (uint32_t d = 1; d * d <= length; ++d) {
    if (length % d == 0) first = d;
  }
  second = length / first;
}

// A transform of `length` points in one invocation, in two stages that each run
// in a loop over their butterflies, so that the written-out code stays small:
// first, for each j < R1, the R0 points j + R1·k (`input(index)` gives the
// statement that defines a{k}v, one complex value or, with `twins`, two as a
// vec4), transformed and turned by the twiddles tw[(j·m) % length] into mid;
// then, for each m0 < R0, the R1 values of mid transformed into the points
// m0 + R0·m1 (`output(index, re, im)` gives the statement that stores one).
// With `conjugate` the twiddles are the conjugates of tw's: a forward transform
// from the inverse table.
template <class Input, class Output>
void emitTwoStageLine(std::string& text, uint32_t length, double sign, bool twins, Input input,
                      Output output, bool conjugate = false) {
  uint32_t r0, r1;
  splitLine(length, r0, r1);
  const std::string type = twins ? "vec2<f32>" : "f32";
  const std::string r0Text = u32Text(r0), r1Text = u32Text(r1);
  // The invocation's own values of the workgroup's `mid`, value i at i·LANES + lane:
  // no other one reads them, and the lanes' accesses lie side by side.
  text += "  let mo = lid.x;\n";
  text += "  for (var j = 0u; j < " + r1Text + "; j++) {\n";
  for (uint32_t k = 0; k < r0; ++k) {
    const std::string n = std::to_string(k);
    text += "    " + input(k, "j + " + u32Text(uint64_t{r1} * k)) + "\n";
    text += twins ? "    let a" + n + "r = a" + n + "v.xz; let a" + n + "i = a" + n + "v.yw;\n"
                  : "    let a" + n + "r = a" + n + "v.x; let a" + n + "i = a" + n + "v.y;\n";
  }
  text += "    {\n";
  emitLineTransform(text, r0, sign, type);
  for (uint32_t m = 0; m < r0; ++m) {
    const std::string n = std::to_string(m), at = "j + " + u32Text(uint64_t{r1} * m);
    std::string re = "o" + n + "r", im = "o" + n + "i";
    if (m > 0) {
      text += "    let w" + n + " = tw[(j * " + u32Text(m) + ") % " + u32Text(length) + "]" +
              (conjugate ? " * vec2<f32>(1.0, -1.0)" : "") + ";\n";
      const std::string tr = "(" + re + " * w" + n + ".x - " + im + " * w" + n + ".y)";
      im = "(" + re + " * w" + n + ".y + " + im + " * w" + n + ".x)";
      re = tr;
    }
    text += twins ? "    { let wr = " + re + "; let wi = " + im + "; mid[(" + at +
                        ") * LANES + mo] = vec4<f32>(wr.x, wi.x, wr.y, wi.y); }\n"
                  : "    mid[(" + at + ") * LANES + mo] = vec2<f32>(" + re + ", " + im + ");\n";
  }
  text += "    }\n  }\n";
  text += "  for (var m0 = 0u; m0 < " + r0Text + "; m0++) {\n";
  for (uint32_t k = 0; k < r1; ++k) {
    const std::string n = std::to_string(k);
    text += "    let a" + n + "v = mid[(" + u32Text(k) + " + " + r1Text + " * m0) * LANES + mo];";
    text += twins ? " let a" + n + "r = a" + n + "v.xz; let a" + n + "i = a" + n + "v.yw;\n"
                  : " let a" + n + "r = a" + n + "v.x; let a" + n + "i = a" + n + "v.y;\n";
  }
  text += "    {\n";
  emitLineTransform(text, r1, sign, type);
  for (uint32_t m = 0; m < r1; ++m) {
    const std::string n = std::to_string(m);
    text += "    " + output("m0 + " + u32Text(uint64_t{r0} * m), "o" + n + "r", "o" + n + "i") + "\n";
  }
  text += "    }\n  }\n";
}

// The invocations of a workgroup of line kernels, each with `length` values of
// `bytes` in workgroup memory: 8, or fewer for long lines.
uint32_t lineLanes(uint32_t length, uint32_t bytes) {
  uint32_t lanes = 8;
  while (lanes > 1 && uint64_t{lanes} * length * bytes > kLineStorage) lanes /= 2;
  return lanes;
}

// The workgroup size and the workgroup memory of a two-stage line kernel.
std::string lineWorkgroup(uint32_t length, bool twins) {
  const uint32_t bytes = twins ? 16 : 8, lanes = lineLanes(length, bytes);
  return "const LANES: u32 = " + u32Text(lanes) + ";\nvar<workgroup> mid: array<" +
         (twins ? "vec4<f32>" : "vec2<f32>") + ", " + u32Text(uint64_t{lanes} * length) + ">;\n";
}

}  // namespace

uint32_t sweepLineLanes(uint32_t length, bool twins) { return lineLanes(length, twins ? 16 : 8); }

std::string sweepSpectraText(uint32_t length, uint32_t axis) {
  const bool rows = axis == 0;
  std::string text = "@group(0) @binding(4) var<storage, read_write> lines: array<vec2<f32>>;\n";
  text += "@group(0) @binding(7) var<storage, read> tw: array<vec2<f32>>;\n";
  text += lineWorkgroup(length, false);
  text += rows ? R"(
// Row gid.x (below win_y) of packed plane gid.y transformed forward in place; its
// points from win_x on are 0 and are not read.
@compute @workgroup_size(LANES)
fn spectra_rows(@builtin(global_invocation_id) gid: vec3<u32>,
                @builtin(local_invocation_id) lid: vec3<u32>) {
  if (gid.x >= u.win_y) { return; }
  let base = gid.y * u.nx * u.ny + gid.x * u.nx;
  let step = 1u;
  let ends = u.win_x;
)"
               : R"(
// Column gid.x of packed plane gid.y transformed forward in place; its rows from
// win_y on are 0 and are not read.
@compute @workgroup_size(LANES)
fn spectra_columns(@builtin(global_invocation_id) gid: vec3<u32>,
                   @builtin(local_invocation_id) lid: vec3<u32>) {
  if (gid.x >= u.nx) { return; }
  let base = gid.y * u.nx * u.ny + gid.x;
  let step = u.nx;
  let ends = u.win_y;
)";
  emitTwoStageLine(
      text, length, -1.0, false,
      [](uint32_t k, const std::string& at) {
        const std::string v = "a" + std::to_string(k) + "v";
        return "var " + v + " = vec2<f32>(0.0); if (" + at + " < ends) { " + v + " = lines[base + (" + at +
               ") * step]; }";
      },
      [](const std::string& at, const std::string& re, const std::string& im) {
        return "lines[base + (" + at + ") * step] = vec2<f32>(" + re + ", " + im + ");";
      });
  text += "}\n";
  return text;
}

std::string sweepColumnsConstants(const PlanePairTable& table, uint32_t ny) {
  std::string text = "const N_CPLX: u32 = " + u32Text((table.realPlanes + 1) / 2) + ";\n";
  text += "const N_OUT: u32 = " + u32Text(table.entries) + ";\n";
  text += "const NY: u32 = " + u32Text(ny) + ";\n";
  text += "const SC: f32 = " + shortestDecimal(1.0 / ny) + ";\n";
  text += "const PAIRS = array<u32, " + std::to_string(6 * table.entries) + ">(";
  for (uint32_t o = 0; o < table.entries; ++o) {
    for (uint32_t k = 0; k < 6; ++k) text += (o + k ? ", " : "") + u32Text(table.pairs[o][k]);
  }
  text += ");\n";
  return text;
}

std::string sweepColumnsEntry(uint32_t ny) {
  std::string text = lineWorkgroup(ny, true);
  text += R"(
// Column p (p <= nx/2) and, unless it is its own mirror, the mirror column nx − p
// of candidate gid.y: its packed planes transformed forward along the columns in
// place, then every output plane's spectrum formed and transformed back. Back,
// the two columns travel as the two parts of each value: the mirror column's
// spectrum read at rows ny − ky comes back as its values at rows ny − y.
@compute @workgroup_size(LANES)
fn corr_columns(@builtin(global_invocation_id) gid: vec3<u32>,
                @builtin(local_invocation_id) lid: vec3<u32>) {
  let p = gid.x;
  if (p > u.nx / 2u) { return; }
  let area = u.nx * NY;
  let pm = (u.nx - p) % u.nx;
  let ia = gid.y * N_CPLX * area;
  for (var c = 0u; c < N_CPLX; c++) {
  let ic = ia + c * area;
  for (var y = 0u; y < NY; y++) {
    var v = vec4<f32>(0.0);
    if (y < u.span_y) { v = vec4<f32>(spectra_a[ic + y * u.nx + p], spectra_a[ic + y * u.nx + pm]); }
    mid[y * LANES + lid.x] = v;
  }
)";
  // The candidate's packed planes are transformed along columns p and pm here, in
  // place, rather than in a pass of their own: the invocation reads back only what
  // it wrote, while it is still in the cache. Rows from span_y on are 0. Each
  // line is staged in `mid` by a plain loop first, so that the written-out first
  // stage reads only workgroup memory.
  emitTwoStageLine(
      text, ny, -1.0, true,
      [](uint32_t k, const std::string& at) {
        return "let a" + std::to_string(k) + "v = mid[(" + at + ") * LANES + lid.x];";
      },
      [](const std::string& at, const std::string& re, const std::string& im) {
        return "{ let y = ic + (" + at + ") * u.nx; spectra_a[y + p] = vec2<f32>(" + re + ".x, " + im +
               ".x); if (pm != p) { spectra_a[y + pm] = vec2<f32>(" + re + ".y, " + im + ".y); } }";
      },
      true);
  text += R"(  }
  for (var e = 0u; e < N_OUT; e++) {
  let ow = (gid.y * N_OUT + e) * area;
  for (var y = 0u; y < NY; y++) {
    mid[y * LANES + lid.x] = output_spectra(ia, e, y * u.nx + p, ((NY - y) % NY) * u.nx + pm, area);
  }
)";
  emitTwoStageLine(
      text, ny, 1.0, true,
      [](uint32_t k, const std::string& at) {
        return "let a" + std::to_string(k) + "v = mid[(" + at + ") * LANES + lid.x];";
      },
      [](const std::string& at, const std::string& re, const std::string& im) {
        return "{ let y = " + at + "; planes_out[ow + y * u.nx + p] = vec2<f32>(" + re + ".x, " + im +
               ".x) * SC; if (pm != p) { planes_out[ow + ((NY - y) % NY) * u.nx + pm] = vec2<f32>(" + re + ".y, " +
               im + ".y) * SC; } }";
      });
  text += "  }\n}\n";
  return text;
}

std::string sweepRowsConstants(const PlanePairTable& table, uint32_t scoreKind, uint32_t nx) {
  const uint32_t r0 = nx / 8;
  std::string text;
  emitSweepConstants(text, table, scoreKind);
  emitSweepScore(text, table.nf == 0 ? 4 : table.nf, scoreKind);
  text += "const NX: u32 = " + u32Text(nx) + ";\n";
  text += "const R0: u32 = " + u32Text(r0) + ";\n";
  text += "const ITEMS: u32 = " + u32Text((r0 + 7) / 8) + ";\n";
  text += "const SC: f32 = " + shortestDecimal(1.0 / nx) + ";\n";
  return text;
}

std::string sweepRowsEntry(const PlanePairTable& table, uint32_t nx) {
  // Eight invocations a row: a first register stage of radix nx/8, one butterfly
  // each, then radix 8 through workgroup memory; invocation t ends with the points
  // t + 8i + m·nx/8 of every output plane, each output's in a variable of its own.
  const uint32_t r0 = nx / 8;
  const uint32_t items = (r0 + 7) / 8;
  std::string text = R"(
// Row wid.x of candidate wid.y: every output plane's row transformed back, then
// the score of each shift of the row into out_a: n times the similarity of the
// moment sums, 0 where the overlap n falls below max(min_n, 8 % of the overlap at
// the shift that leaves the moving image where the candidate put it), and 0 at a
// lag no moving cell reaches.
@compute @workgroup_size(8)
fn rows_scores(@builtin(local_invocation_id) lid: vec3<u32>,
               @builtin(workgroup_id) wid: vec3<u32>) {
  let t = lid.x;
  let y = wid.x;
  let b = wid.y;
  let area = NX * u.ny;
  let ic = b * N_OUT * area;
  if (!lag_reached(y, u.span_y, u.fwin_y, u.ny)) {
    for (var x = t; x < NX; x += 8u) { out_a[b * area + y * NX + x] = 0.0; }
    return;
  }
)";
  for (uint32_t o = 0; o < table.entries; ++o) {
    text += "  var h" + std::to_string(o) + ": array<vec2<f32>, " + std::to_string(items * 8) + ">;\n";
  }
  // The radix-8 stage's twiddles, the same for every output.
  for (uint32_t i = 0; i < items; ++i) {
    for (uint32_t k = 1; k < 8; ++k) {
      text += "  let w" + std::to_string(i) + "_" + std::to_string(k) + " = tw[((t + " + u32Text(8 * i) + ") * " +
              u32Text(k) + ") % NX];\n";
    }
  }
  text += "  for (var e = 0u; e < N_OUT; e++) {\n    let row = ic + e * area + y * NX;\n    {\n";
  for (uint32_t k = 0; k < r0; ++k) {
    const std::string n = std::to_string(k);
    text += "      let a" + n + "v = corr[row + t + " + u32Text(8 * k) + "]; let a" + n + "r = a" + n + "v.x; let a" + n +
            "i = a" + n + "v.y;\n";
  }
  text += "      {\n";
  emitLineTransform(text, r0, 1.0, "f32");
  for (uint32_t m = 0; m < r0; ++m) {
    const std::string n = std::to_string(m);
    text += "      sa[t * R0 + " + u32Text(m) + "] = vec2<f32>(o" + n + "r, o" + n + "i);\n";
  }
  text += "      }\n    }\n    workgroupBarrier();\n";
  for (uint32_t i = 0; i < items; ++i) {
    text += "    {\n      let j = t + " + u32Text(8 * i) + ";\n";
    text += 8 * i + 8 <= r0 ? "      {\n" : "      if (j < R0) {\n";
    for (uint32_t k = 0; k < 8; ++k) {
      const std::string n = std::to_string(k), w = "w" + std::to_string(i) + "_" + n;
      text += "        let z" + n + " = sa[j + " + u32Text(k * r0) + "];";
      text += k == 0 ? " let a0r = z0.x; let a0i = z0.y;\n"
                     : " let a" + n + "r = z" + n + ".x * " + w + ".x - z" + n + ".y * " + w + ".y; let a" + n +
                           "i = z" + n + ".x * " + w + ".y + z" + n + ".y * " + w + ".x;\n";
    }
    text += "        ";
    emitButterfly(text, 8, 1.0);
    // The entry is known only at run time: a switch picks the variable.
    text += "\n        switch e {\n";
    for (uint32_t o = 0; o < table.entries; ++o) {
      text += "          case " + u32Text(o) + ": {";
      for (uint32_t m = 0; m < 8; ++m) {
        const std::string n = std::to_string(m);
        text += " h" + std::to_string(o) + "[" + u32Text(8 * i + m) + "] = vec2<f32>(o" + n + "r, o" + n + "i) * SC;";
      }
      text += " }\n";
    }
    text += "          default: {}\n        }\n      }\n    }\n";
  }
  text += "    workgroupBarrier();\n  }\n";
  text += R"(
  let r = RECORD * (u.cand0 + b);
  let zx = wrap_lag(u.fx0, u32(in_c[r + 10u]), NX);
  let zy = wrap_lag(u.fy0, u32(in_c[r + 11u]), u.ny);
  let floor_n = max(f32(u.min_n), 0.08 * max(overlap_at(ic, zx, zy, t), 0.0));
  for (var i = 0u; i < ITEMS; i++) {
    let j = t + 8u * i;
    if (j >= R0) { continue; }
    for (var m = 0u; m < 8u; m++) {
      let k = i * 8u + m;
      let n = h0[k].x;
      var score = 0.0;
      if (n >= floor_n && lag_reached(j + m * R0, u.span_x, u.fwin_x, NX)) {
        let den = max(n, 1e-8);
        var q: array<f32, 45>;
)";
  for (uint32_t o = 0; o < table.entries; ++o) {
    const uint32_t* e = table.pairs[o];
    const std::string h = "h" + std::to_string(o) + "[k]";
    if (e[2] != 0) text += "        q[" + std::to_string(e[2]) + "] = " + h + ".x / den;\n";
    if (e[5] != PlanePairTable::kNoPlane) text += "        q[" + std::to_string(e[5]) + "] = " + h + ".y / den;\n";
  }
  text += R"(        score = n * sweep_score(q, u.ridge);
        if (is_nan(score)) { score = 0.0; }
      }
      out_a[b * area + y * NX + j + m * R0] = score;
    }
  }
}
)";
  return text;
}

}  // namespace pm
