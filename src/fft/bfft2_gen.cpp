#include "fft/bfft2_gen.h"

namespace pm {
namespace {

// The declarations, the load of every item's butterfly and its results held in
// registers until the whole stage has read the array.
void emitBfft2Item(std::string& text, uint32_t item, uint32_t radix, uint32_t ns,
                   uint32_t butterflies, uint32_t perWorkgroup, uint32_t workgroupSize,
                   uint32_t lineStride, uint32_t twiddleFactor, double sign) {
  const std::string i = std::to_string(item);
  text += "      var q" + i + ": u32;";
  for (uint32_t k = 0; k < radix; ++k) {
    const std::string v = "v" + i + "_" + std::to_string(k);
    text += " var " + v + "r: f32; var " + v + "i: f32;";
  }
  text += "\n      let x" + i + " = tid + " + u32Literal(uint64_t{item} * workgroupSize) + ";\n";
  text += "      if (x" + i + " < " + u32Literal(perWorkgroup) + ") {";
  text += kStatementBreak;
  text += "let ll=x" + i + "/" + u32Literal(butterflies) + "; let j=x" + i + "%" +
          u32Literal(butterflies) + "; let so=ll*" + u32Literal(lineStride) + ";";
  text += kStatementBreak;
  emitStageOutIndex(text, ns, radix);
  for (uint32_t k = 0; k < radix; ++k) {
    emitStageInput(text, "sa", "so+j", k, butterflies, ns, twiddleFactor);
  }
  emitButterfly(text, radix, sign);
  text += kStatementBreak;
  text += "q" + i + "=so+od;";
  for (uint32_t k = 0; k < radix; ++k) {
    const std::string v = "v" + i + "_" + std::to_string(k);
    const std::string o = "o" + std::to_string(k);
    text += " " + v + "r=" + o + "r; " + v + "i=" + o + "i;";
  }
  text += "\n      }\n";
}

}  // namespace

uint32_t bfft2LinesPerWorkgroup(uint32_t axis, uint32_t length, uint32_t lines,
                                uint32_t workgroupStorage, uint32_t limit) {
  if (limit == 0) limit = axis == kRows ? 1 : 4;
  uint64_t lpw = 1;
  while (lpw < limit && 16 * uint64_t{length} * lpw <= workgroupStorage &&
         lines % (2 * lpw) == 0) {
    lpw *= 2;
  }
  return static_cast<uint32_t>(lpw);
}

uint32_t bfft2WorkgroupSize(uint32_t axis, uint32_t length, uint32_t tuned) {
  if (tuned != 0) return tuned;
  if (axis == kColumns && length == 1024) return 128;
  if (length < 64) return 32;
  if (length < 128) return 64;
  if (axis == kRows) return length <= 512 ? 128 : 256;
  return length < 256 ? 128 : 256;
}

Error shapeBfft2(uint32_t width, uint32_t height, uint32_t workgroupStorage,
                 const FftTuning& tuning, Bfft2AxisShape shapes[2]) {
  if (8 * uint64_t{width} > workgroupStorage || 8 * uint64_t{height} > workgroupStorage) {
    return Error::FftTooLong;
  }
  // The module indexes a grid with u32 arithmetic.
  if (uint64_t{width} * height > UINT32_MAX) return Error::DeviceLimit;
  for (uint32_t axis : {kRows, kColumns}) {
    Bfft2AxisShape& shape = shapes[axis];
    shape = {};
    shape.length = axis == kRows ? width : height;
    shape.lines = axis == kRows ? height : width;
    if (Error error = factorRadices(shape.length, tuning.mergeRadix, shape.radices);
        error != Error::Ok) {
      return error;
    }
    shape.linesPerWorkgroup = bfft2LinesPerWorkgroup(axis, shape.length, shape.lines,
                                                     workgroupStorage,
                                                     tuning.linesPerGroupLimit[axis]);
    shape.workgroupSize = bfft2WorkgroupSize(axis, shape.length, tuning.workgroupSize[axis]);
  }
  return Error::Ok;
}

std::string bfft2Label(const Bfft2AxisShape& shape, uint32_t axis, bool inverse,
                       bool mergeRadix) {
  std::string label = "bfft2/";
  for (uint32_t value : {shape.length, shape.lines, axis, shape.linesPerWorkgroup,
                         shape.workgroupSize}) {
    label += std::to_string(value) + "/";
  }
  label += inverse ? "i/" : "f/";
  label += mergeRadix ? "b" : "g";
  return label;
}

void emitBfft2Stages(std::string& text, uint32_t length, const RadixList& radices,
                     uint32_t workgroupSize, double sign, uint32_t linesPerWorkgroup,
                     uint32_t lineStride) {
  uint32_t ns = 1;
  for (size_t stage = 0; stage < radices.size(); ++stage) {
    const uint32_t r = radices[stage];
    const uint32_t butterflies = length / r;
    const uint32_t perWorkgroup = linesPerWorkgroup * butterflies;
    const uint32_t items = (perWorkgroup + workgroupSize - 1) / workgroupSize;
    const uint32_t twiddleFactor = length / (ns * r);
    text += "\n    // stage " + std::to_string(stage) + ": radix " + std::to_string(r) +
            ", Ns=" + std::to_string(ns) + ", in place\n    {\n";
    for (uint32_t item = 0; item < items; ++item) {
      emitBfft2Item(text, item, r, ns, butterflies, perWorkgroup, workgroupSize, lineStride,
                    twiddleFactor, sign);
    }
    text += "      workgroupBarrier();\n";
    for (uint32_t item = 0; item < items; ++item) {
      const std::string i = std::to_string(item);
      text += "      if (x" + i + " < " + u32Literal(perWorkgroup) + ") {";
      for (uint32_t k = 0; k < r; ++k) {
        const std::string v = "v" + i + "_" + std::to_string(k);
        text += " sa[q" + i + "+" + u32Literal(uint64_t{k} * ns) + "]=vec2<f32>(" + v + "r, " +
                v + "i);";
      }
      text += " }\n";
    }
    text += "      workgroupBarrier();\n    }\n";
    ns *= r;
  }
}

std::string emitBfft2Module(uint32_t width, uint32_t height, uint32_t axis,
                            const Bfft2AxisShape& shape, bool inverse) {
  const uint32_t length = shape.length;
  const uint32_t lpw = shape.linesPerWorkgroup;
  const uint32_t wg = shape.workgroupSize;
  std::string text;
  text +=
      "struct U { n_lines: u32, grid_x: u32, axis: u32, pad: u32 };\n"
      "@group(0) @binding(0) var<storage, read_write> data: array<vec2<f32>>;\n"
      "@group(0) @binding(1) var<storage, read> tw: array<vec2<f32>>;\n"
      "@group(0) @binding(2) var<uniform> u: U;\n";
  text += "const N: u32 = " + u32Literal(length) + "; const M: u32 = " + u32Literal(shape.lines) +
          "; const NN: u32 = " + u32Literal(uint64_t{width} * height) +
          "; const SC: f32 = " + shortestDecimal(passScale(length, inverse)) + "; const LPW: u32 = " + u32Literal(lpw) +
          "; const NP: u32 = " + u32Literal(length) + ";\n";
  text += "const AX: u32 = " + u32Literal(axis) + ";\n";
  text += "var<workgroup> sa: array<vec2<f32>, " + std::to_string(uint64_t{lpw} * length) + ">;\n";
  text +=
      "fn gidx(l: u32, p: u32, pbase: u32) -> u32 {\n"
      "  if (AX == 0u) { return pbase + l * N + p; }\n"
      "  return pbase + p * M + l;\n"
      "}\n"
      "fn split(e: u32) -> vec2<u32> {\n"
      "  if (AX == 0u) { return vec2<u32>(e / N, e % N); }\n"
      "  return vec2<u32>(e % LPW, e / LPW);\n"
      "}\n";
  text += "@compute @workgroup_size(" + std::to_string(wg) + ")\n";
  text +=
      "fn main(@builtin(workgroup_id) wid: vec3<u32>,\n"
      "        @builtin(local_invocation_id) lid: vec3<u32>) {\n"
      "    let line0 = (wid.y * u.grid_x + wid.x) * LPW;\n"
      "    if (line0 >= u.n_lines) { return; }\n"
      "    _ = tw[0];\n"
      "    let pbase = (line0 / M) * NN;\n"
      "    let l0 = line0 % M;\n"
      "    let tid = lid.x;\n";
  const std::string step = u32Literal(wg);
  text += "    for (var e = tid; e < LPW * N; e += " + step + ") {\n"
          "      let q = split(e);\n"
          "      sa[q.x * NP + q.y] = data[gidx(l0 + q.x, q.y, pbase)];\n"
          "    }\n"
          "    workgroupBarrier();\n";
  emitBfft2Stages(text, length, shape.radices, wg, inverse ? 1.0 : -1.0, lpw, length);
  text += "    for (var e = tid; e < LPW * N; e += " + step + ") {\n"
          "      let q = split(e);\n"
          "      data[gidx(l0 + q.x, q.y, pbase)] = sa[q.x * NP + q.y] * SC;\n"
          "    }\n"
          "}\n";
  return text;
}

}  // namespace pm
