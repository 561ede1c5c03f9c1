/*
 * Chooses the shapes of the four-step passes and writes their WGSL. chooseFft4Split picks len1 and
 * len0 for N, and shapeFft4Pass fixes the radices, lines per workgroup and workgroup size for each
 * length. fft4Label names the module, and emitFft4Module writes it. Short lines get a register
 * module in which one invocation holds a whole line. Otherwise the module loads LPW lines into
 * workgroup memory, runs one stage per radix while ping-ponging between two arrays, then scales,
 * optionally twiddles and stores. Both kinds read their strided layouts from the uniform block
 * that dispatchFft4Pass fills.
 */
#include "fft/fft4_gen.h"

#include "fft/bfft2_gen.h"

namespace pm {
namespace {

// One radix stage: reads `current`, writes `next`, then a barrier.
void emitFft4Stage(std::string& text, uint32_t stage, uint32_t radix, uint32_t ns,
                   const Fft4PassShape& shape, double sign, std::string_view current,
                   std::string_view next) {
  const uint32_t length = shape.length;
  const uint32_t butterflies = length / radix;
  const bool manyLines = shape.linesPerWorkgroup > 1;
  const std::string step = u32Literal(shape.workgroupSize);
  text += "\n    // stage " + std::to_string(stage) + ": radix " + std::to_string(radix) +
          ", Ns=" + std::to_string(ns) + "\n";
  // With several lines per workgroup, one loop covers every butterfly of every line. so =
  // ll·length is the line's start in the shared arrays, matching the line·N + point layout of the
  // load.
  if (manyLines) {
    text += "    for (var idx = tid; idx < " +
            u32Literal(uint64_t{shape.linesPerWorkgroup} * butterflies) + "; idx += " + step +
            ") {";
    text += kStatementBreak;
    text += "let ll=idx/" + u32Literal(butterflies) + "; let j=idx%" + u32Literal(butterflies) +
            "; let so=ll*" + u32Literal(length) + ";";
  } else {
    text += "    for (var j = tid; j < " + u32Literal(butterflies) + "; j += " + step + ") {";
  }
  text += kStatementBreak;
  emitStageOutIndex(text, ns, radix);
  const std::string offset = manyLines ? "so+j" : "j";
  for (uint32_t k = 0; k < radix; ++k) {
    emitStageInput(text, current, offset, k, butterflies, ns, length / (ns * radix));
  }
  emitButterfly(text, radix, sign);
  text += kStatementBreak;
  const std::string target = manyLines ? "so+od" : "od";
  // Output m of each butterfly goes to next at od + m·ns, ns being the product of the radices of
  // earlier stages.
  for (uint32_t m = 0; m < radix; ++m) {
    if (m > 0) text += ' ';
    const std::string o = "o" + std::to_string(m);
    text += std::string(next) + "[" + target + " + " + u32Literal(uint64_t{m} * ns) +
            "]=vec2<f32>(" + o + "r, " + o + "i);";
  }
  // The barrier sits outside the loop, so every invocation reaches it, and the next stage reads
  // this stage's writes as its input only after all of them land.
  text += "\n    }\n    workgroupBarrier();\n";
}

}  // namespace

Error chooseFft4Split(uint32_t n, uint32_t workgroupStorage, bool forced, Fft4Split& split) {
  split = {};
  // Below 4, no divisor c >= 2 has c·c <= N.
  if (n < 4) return Error::FftTooLong;
  uint64_t chosen = 0;
  // c is 64-bit, so c·c cannot overflow for N near 2^32. Stopping at the square root keeps len1 <=
  // len0.
  for (uint64_t c = 2; c * c <= n; ++c) {
    if (n % c != 0) continue;
    const uint64_t other = n / c;
    // 16 bytes a point: the pass module keeps two vec2<f32> arrays of 8 bytes each, so one line of
    // length c needs 16·c bytes.
    if (16 * c > workgroupStorage || 16 * other > workgroupStorage) continue;
    if (forced && (c > kFft4ForcedMaxLength || other > kFft4ForcedMaxLength)) continue;
    // Each fitting c below the bound replaces the last; if none is below it, the first fitting c
    // stays. For N = 4096, 32·4096 = 131072 is below 262144 and 64·4096 is not, giving len1 = 32
    // and len0 = 128. When forced, only c = 64 keeps both lengths within 64, so the split is 64 ×
    // 64.
    if (chosen == 0 || c * n < kFft4SplitBound) chosen = c;
  }
  if (chosen == 0) return Error::FftTooLong;
  split.len1 = static_cast<uint32_t>(chosen);
  split.len0 = static_cast<uint32_t>(n / chosen);
  return Error::Ok;
}

Error shapeFft4Pass(uint32_t length, uint32_t workgroupStorage, bool mergeRadix,
                    Fft4PassShape& shape) {
  shape = {};
  shape.length = length;
  if (Error error = factorRadices(length, mergeRadix, shape.radices); error != Error::Ok) {
    return error;
  }
  if (length <= kRegisterRadixLimit) {
    // Each invocation holds a whole line in registers: no workgroup memory.
    shape.registersOnly = true;
    shape.linesPerWorkgroup = kPreferredFftWorkgroup;
    shape.workgroupSize = kPreferredFftWorkgroup;
    return Error::Ok;
  }
  // Doubles while twice as many lines still fit both arrays: with 16384 bytes and L = 128, lpw
  // goes 1, 2, 4, 8 (16·128·8 = 16384) and stops before 16.
  uint64_t lpw = 1;
  while (lpw < 64 && 16 * uint64_t{length} * (2 * lpw) <= workgroupStorage) lpw *= 2;
  shape.linesPerWorkgroup = static_cast<uint32_t>(lpw);
  const uint64_t points = uint64_t{length} * lpw;
  // The largest of 256, 128 and 64 not above the point count, else 32: L = 128 with 8 lines gives
  // 1024 points, so 256 invocations each loop over 4 points.
  shape.workgroupSize = points >= 256 ? 256 : points >= 128 ? 128 : points >= 64 ? 64 : 32;
  return Error::Ok;
}

// N is part of the label because NB bakes it into the module; /r separates a register module from
// a shared-memory one of the same L and LPW.
std::string fft4Label(uint32_t n, const Fft4PassShape& shape, bool inverse) {
  return "fft4/" + std::to_string(n) + "/" + std::to_string(shape.length) + "/" +
         std::to_string(shape.linesPerWorkgroup) + "/" + (inverse ? "i" : "f") +
         (shape.registersOnly ? "/r" : "");
}

namespace {

// The uniform block and bindings every four-step pass module declares.
constexpr const char* kFft4Bindings =
    "struct U { n_lines: u32, grid_x: u32, l1: u32, tw_on: u32,\n"
    "  i_base: u32, i_sl: u32, i_si: u32, i_sp: u32,\n"
    "  o_base: u32, o_sl: u32, o_si: u32, o_sp: u32,\n"
    "  tw_hi: u32, i_fast: u32, o_fast: u32, pad: u32 };\n"
    "@group(0) @binding(0) var<storage, read> src: array<vec2<f32>>;\n"
    "@group(0) @binding(1) var<storage, read> tw: array<vec2<f32>>;\n"
    "@group(0) @binding(2) var<uniform> u: U;\n"
    "@group(0) @binding(3) var<storage, read_write> dst: array<vec2<f32>>;\n"
    "@group(0) @binding(4) var<storage, read> twb: array<vec2<f32>>;\n";

// Each invocation takes line l = group·LPW + lid.x and loads its L points into registers through
// the input layout. It runs the emitted register DFT, then scales each output, twiddles it by
// twb[(t·m) mod N] when enabled, and stores it through the output layout.
std::string emitFft4RegisterModule(const Fft4PassShape& shape, bool inverse, uint32_t n) {
  const uint32_t length = shape.length;
  std::string text = kFft4Bindings;
  text += "const NB: u32 = " + u32Literal(n) + ";\n";
  text += "const SC: f32 = " + shortestDecimal(passScale(length, inverse)) + ";\n";
  text += "const LPW: u32 = " + u32Literal(shape.linesPerWorkgroup) + ";\n";
  text += "@compute @workgroup_size(" + std::to_string(shape.workgroupSize) + ", 1, 1)\n";
  // The per-invocation return is allowed because this module has no barriers. The phony read of tw
  // keeps binding 1 statically used, so the stage table stays in the module's interface even where
  // the emitted code does not read it.
  text +=
      "fn main(@builtin(workgroup_id) wid: vec3<u32>,\n"
      "        @builtin(local_invocation_id) lid: vec3<u32>) {\n"
      "    let l = (wid.y * u.grid_x + wid.x) * LPW + lid.x;\n"
      "    if (l >= u.n_lines) { return; }\n"
      "    _ = tw[0];\n"
      "    let hi = l / u.l1;\n"
      "    let lo = l % u.l1;\n"
      "    let ib = u.i_base + hi * u.i_sl + lo * u.i_si;\n"
      "    let ob = u.o_base + hi * u.o_sl + lo * u.o_si;\n"
      "    var t = lo;\n"
      "    if (u.tw_hi == 1u) { t = hi; }\n"
      "    {\n        ";
  for (uint32_t k = 0; k < length; ++k) {
    const std::string a = "a" + std::to_string(k);
    text += "let " + a + "v=src[ib + " + u32Literal(k) + " * u.i_sp]; let " + a + "r=" + a +
            "v.x; let " + a + "i=" + a + "v.y;";
    text += kStatementBreak;
  }
  emitRegisterDft(text, shape.radices, inverse ? 1.0 : -1.0);
  text += kStatementBreak;
  for (uint32_t m = 0; m < length; ++m) {
    const std::string o = "o" + std::to_string(m);
    // The product (v.x·w.x − v.y·w.y, v.x·w.y + v.y·w.x) is v·w as complex numbers; scaling by SC
    // comes before it.
    text += "{ var v = vec2<f32>(" + o + "r, " + o + "i) * SC; if (u.tw_on == 1u) { let w = twb[(t * " +
            u32Literal(m) + ") % NB]; v = vec2<f32>(v.x * w.x - v.y * w.y, v.x * w.y + v.y * w.x); } dst[ob + " +
            u32Literal(m) + " * u.o_sp] = v; }";
    text += kStatementBreak;
  }
  text += "}\n}\n";
  return text;
}

}  // namespace

std::string emitFft4Module(const Fft4PassShape& shape, bool inverse, uint32_t n) {
  if (shape.registersOnly) return emitFft4RegisterModule(shape, inverse, n);
  const uint32_t length = shape.length;
  const uint32_t lpw = shape.linesPerWorkgroup;
  const std::string points = u32Literal(uint64_t{lpw} * length);
  const std::string step = u32Literal(shape.workgroupSize);
  std::string text = kFft4Bindings;
  text += "const N: u32 = " + u32Literal(length) + ";\n";
  text += "const NB: u32 = " + u32Literal(n) + ";\n";
  text += "const SC: f32 = " + shortestDecimal(passScale(length, inverse)) + ";\n";
  text += "const LPW: u32 = " + u32Literal(lpw) + ";\n";
  const std::string arraySize = std::to_string(uint64_t{lpw} * length);
  // Two arrays of LPW·L points: with L = 128 and LPW = 8 that is 1024 points each, 16384 bytes
  // together, the amount shapeFft4Pass budgeted.
  text += "var<workgroup> sa: array<vec2<f32>, " + arraySize + ">;\n";
  text += "var<workgroup> sb: array<vec2<f32>, " + arraySize + ">;\n";
  // split returns (line within the group, point). With fast set, consecutive e step across lines
  // first, so where adjacent lines are adjacent elements, neighbouring invocations touch
  // neighbouring addresses; otherwise they step along one line.
  text +=
      "fn split(e: u32, fast: u32) -> vec2<u32> {\n"
      "  if (fast == 1u) { return vec2<u32>(e % LPW, e / LPW); }\n"
      "  return vec2<u32>(e / N, e % N);\n"
      "}\n";
  text += "@compute @workgroup_size(" + std::to_string(shape.workgroupSize) + ", 1, 1)\n";
  // l0 depends only on the group, so the early return is uniform across the workgroup and every
  // later barrier stays in uniform control flow.
  text +=
      "fn main(@builtin(workgroup_id) wid: vec3<u32>,\n"
      "        @builtin(local_invocation_id) lid: vec3<u32>) {\n"
      "    let l0 = (wid.y * u.grid_x + wid.x) * LPW;\n"
      "    if (l0 >= u.n_lines) { return; }\n"
      "    _ = tw[0];\n"
      "    let tid = lid.x;\n";
  // Lines past n_lines in the last group load zeros, so the stages work on defined values; the
  // store loop skips those lines.
  text += "    for (var e = tid; e < " + points + "; e += " + step + ") {\n"
          "      let s = split(e, u.i_fast);\n"
          "      let l = l0 + s.x;\n"
          "      var v = vec2<f32>(0.0, 0.0);\n"
          "      if (l < u.n_lines) {\n"
          "        v = src[u.i_base + (l / u.l1) * u.i_sl + (l % u.l1) * u.i_si + s.y * u.i_sp];\n"
          "      }\n"
          "      sa[s.x * N + s.y] = v;\n"
          "    }\n"
          "    workgroupBarrier();\n";
  // ns is the product of the radices already applied: radices {4, 4, 8} give 1, 4, 16.
  uint32_t ns = 1;
  for (size_t stage = 0; stage < shape.radices.size(); ++stage) {
    const bool even = stage % 2 == 0;
    emitFft4Stage(text, static_cast<uint32_t>(stage), shape.radices[stage], ns, shape,
                  inverse ? 1.0 : -1.0, even ? "sa" : "sb", even ? "sb" : "sa");
    ns *= shape.radices[stage];
  }
  // Even stages write sb and odd ones sa, so after an odd count the result is in sb: three stages
  // go sa→sb→sa→sb.
  const std::string last = shape.radices.size() % 2 == 0 ? "sa" : "sb";
  // Each point is scaled, then, when twiddles are on, point s.y of a line is multiplied by
  // twb[(t·s.y) mod N], with t = lo or, under tw_hi, hi.
  text += "    for (var e = tid; e < " + points + "; e += " + step + ") {\n"
          "      let s = split(e, u.o_fast);\n"
          "      let l = l0 + s.x;\n"
          "      if (l < u.n_lines) {\n"
          "        let hi = l / u.l1;\n"
          "        let lo = l % u.l1;\n"
          "        var v = " + last + "[s.x * N + s.y] * SC;\n"
          "        if (u.tw_on == 1u) {\n"
          "          var t = lo;\n"
          "          if (u.tw_hi == 1u) { t = hi; }\n"
          "          let w = twb[(t * s.y) % NB];\n"
          "          v = vec2<f32>(v.x * w.x - v.y * w.y, v.x * w.y + v.y * w.x);\n"
          "        }\n"
          "        dst[u.o_base + hi * u.o_sl + lo * u.o_si + s.y * u.o_sp] = v;\n"
          "      }\n"
          "    }\n"
          "}\n";
  return text;
}

}  // namespace pm
