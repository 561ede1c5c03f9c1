#include "fft/bfft2_gen.h"

#include <algorithm>

namespace pm {
namespace {

// Where a register stage reads its inputs and writes its outputs.
enum class Place { Memory, Workgroup };

// One register stage of the module.
struct Stage {
  const RadixList* radices;
  uint32_t radix;        // product of the radices
  uint32_t butterflies;  // B = L / radix
  uint32_t ns;           // product of the earlier stages' radices
  uint32_t items;        // butterflies (or butterfly pairs) per invocation
  Place from, to;
  bool extractPairs;     // memory outputs go to the correlation planes
};

bool twinned(const Bfft2AxisShape& shape) { return shape.twins != Bfft2Twins::None; }

std::string valueType(const Bfft2AxisShape& shape) {
  return twinned(shape) ? "vec2<f32>" : "f32";
}

// The parts of a loaded element: one complex value, or the two of a twin pair.
std::string splitParts(const Bfft2AxisShape& shape, const std::string& name) {
  if (!twinned(shape)) {
    return "let " + name + "r=" + name + "v.x; let " + name + "i=" + name + "v.y;";
  }
  return "let " + name + "r=" + name + "v.xz; let " + name + "i=" + name + "v.yw;";
}

// A value as the stored element: (re, im), or (re, im) of both twins.
std::string joinParts(const Bfft2AxisShape& shape, const std::string& name) {
  if (!twinned(shape)) return "vec2<f32>(" + name + "r, " + name + "i)";
  return "vec4<f32>(" + name + "r.x, " + name + "i.x, " + name + "r.y, " + name + "i.y)";
}

// The workgroup element of complex position `at` within the invocation's line.
std::string sharedElement(const Bfft2AxisShape& shape, const std::string& at) {
  switch (shape.twins) {
    case Bfft2Twins::Butterflies:
      return "sa[(so+" + at + ")/2u]";
    case Bfft2Twins::Lines:
      return "sa[so+" + at + "]";
    default:
      return "sa[so+" + at + "]";
  }
}

// The memory element of point `at` of the invocation's line (or line pair).
std::string memoryElement(const Bfft2AxisShape& shape, std::string_view array,
                          const std::string& at) {
  std::string element(array);
  element += "[gidx(l, " + at + ", pbase)";
  element += twinned(shape) ? "/2u]" : "]";
  return element;
}

// The twiddle of input k: loaded at k·stride from the table, or, between reloads,
// the previous twiddle times the first. Twin butterflies j and j+1 have bases
// base and base+1.
void emitTwiddle(std::string& text, const Bfft2AxisShape& shape, uint32_t k, uint32_t stride) {
  if (k != 1 && k % kTwiddleReload != 0) {
    emitTwiddleStep(text, k, k - 1);
    return;
  }
  if (shape.twins != Bfft2Twins::Butterflies) {
    emitTwiddleLoad(text, k, k * stride);
    return;
  }
  const std::string w = "w" + std::to_string(k);
  const std::string at = u32Literal(uint64_t{k} * stride);
  text += "let " + w + "v=tw[base*" + at + "]; let " + w + "u=tw[(base+1u)*" + at + "]; let " +
          w + "r=vec2<f32>(" + w + "v.x, " + w + "u.x); let " + w + "i=vec2<f32>(" + w +
          "v.y, " + w + "u.y);";
  text += kStatementBreak;
}

// Input k of the item's butterfly: point j + k·B, from memory or from the
// workgroup array with the stage's twiddle.
void emitInput(std::string& text, const Bfft2AxisShape& shape, const Stage& stage, uint32_t k,
               std::string_view source) {
  const std::string at = "j + " + u32Literal(uint64_t{k} * stage.butterflies);
  const bool twiddled = k != 0 && stage.ns != 1;
  const std::string name = (twiddled ? "z" : "a") + std::to_string(k);
  const std::string element = stage.from == Place::Memory ? memoryElement(shape, source, at)
                                                          : sharedElement(shape, at);
  text += "let " + name + "v=" + element + "; " + splitParts(shape, name);
  text += kStatementBreak;
  if (twiddled) {
    emitTwiddle(text, shape, k, shape.length / (stage.ns * stage.radix));
    emitTwiddleMul(text, k);
    text += kStatementBreak;
  }
}

// The outputs of the item's butterfly at od + m·Ns, or the held values v{item}_m
// at q{item} + m·Ns.
void emitOutputs(std::string& text, const Bfft2AxisShape& shape, const Stage& stage,
                 const std::string& prefix, const std::string& at) {
  for (uint32_t m = 0; m < stage.radix; ++m) {
    const std::string o = prefix + std::to_string(m);
    const std::string position = at + " + " + u32Literal(uint64_t{m} * stage.ns);
    if (m > 0) text += ' ';
    if (stage.to == Place::Memory && stage.extractPairs) {
      text += "put_pair(l, " + position + ", pbase, " + joinParts(shape, o) + "*SC);";
    } else if (stage.to == Place::Memory) {
      text += memoryElement(shape, "data", position) + "=" + joinParts(shape, o) + "*SC;";
    } else if (shape.twins == Bfft2Twins::Butterflies && stage.ns == 1) {
      // Twin butterflies j and j+1 write R apart, but outputs m and m+1 of one
      // butterfly are neighbours: each twin's pair of outputs goes in one access.
      if (m % 2 == 1) continue;
      const std::string next = prefix + std::to_string(m + 1);
      for (const char* twin : {"x", "y"}) {
        const std::string offset =
            twin[0] == 'x' ? position : position + " + " + u32Literal(stage.radix);
        text += sharedElement(shape, offset) + "=vec4<f32>(" + o + "r." + twin + ", " + o + "i." +
                twin + ", " + next + "r." + twin + ", " + next + "i." + twin + "); ";
      }
    } else {
      text += sharedElement(shape, position) + "=" + joinParts(shape, o) + ";";
    }
  }
}

// The guard of item i: the item's butterfly exists and the invocation has a line.
std::string itemGuard(const Bfft2AxisShape& shape, const Stage& stage, uint32_t item) {
  const uint64_t step = shape.twins == Bfft2Twins::Butterflies ? 2 : 1;
  const uint64_t first = step * item * shape.threads;
  const std::string j = step == 2 ? "2u * t + " + u32Literal(first) : "t + " + u32Literal(first);
  return "let j = " + j + "; if (live && j < " + u32Literal(stage.butterflies) + ") {";
}

// The butterfly of one item: output index, inputs, the register DFT.
void emitButterflyOfItem(std::string& text, const Bfft2AxisShape& shape, const Stage& stage,
                         double sign, std::string_view source) {
  emitStageOutIndex(text, stage.ns, stage.radix);
  for (uint32_t k = 0; k < stage.radix; ++k) emitInput(text, shape, stage, k, source);
  emitRegisterDft(text, *stage.radices, sign, valueType(shape));
  text += kStatementBreak;
}

// A register stage whose inputs and outputs are in different places: each item
// reads, transforms and writes in turn.
void emitDirectStage(std::string& text, const Bfft2AxisShape& shape, const Stage& stage,
                     double sign, std::string_view source) {
  for (uint32_t item = 0; item < stage.items; ++item) {
    text += "    {\n      " + itemGuard(shape, stage, item);
    text += kStatementBreak;
    emitButterflyOfItem(text, shape, stage, sign, source);
    emitOutputs(text, shape, stage, "o", "od");
    text += "\n      }\n    }\n";
  }
}

// A register stage from the workgroup array back into it: every item holds its
// results until all have read, then all write.
void emitInPlaceStage(std::string& text, const Bfft2AxisShape& shape, const Stage& stage,
                      double sign) {
  const std::string type = valueType(shape);
  text += "    {\n";
  for (uint32_t item = 0; item < stage.items; ++item) {
    const std::string i = std::to_string(item);
    text += "    var q" + i + ": u32;";
    for (uint32_t k = 0; k < stage.radix; ++k) {
      const std::string v = "v" + i + "_" + std::to_string(k);
      text += " var " + v + "r: " + type + "; var " + v + "i: " + type + ";";
    }
    text += "\n    {\n      " + itemGuard(shape, stage, item);
    text += kStatementBreak;
    emitButterflyOfItem(text, shape, stage, sign, "");
    text += "q" + i + "=od;";
    for (uint32_t k = 0; k < stage.radix; ++k) {
      const std::string v = "v" + i + "_" + std::to_string(k);
      const std::string o = "o" + std::to_string(k);
      text += " " + v + "r=" + o + "r; " + v + "i=" + o + "i;";
    }
    text += "\n      }\n    }\n";
  }
  text += "    workgroupBarrier();\n";
  for (uint32_t item = 0; item < stage.items; ++item) {
    const std::string i = std::to_string(item);
    text += "    {\n      " + itemGuard(shape, stage, item) + " ";
    emitOutputs(text, shape, stage, "v" + i + "_", "q" + i);
    text += " }\n    }\n";
  }
  text += "    }\n";
}

uint32_t largestStage(const std::vector<RadixList>& stages) {
  uint32_t largest = 1;
  for (const RadixList& stage : stages) largest = std::max(largest, productOf(stage));
  return largest;
}

// Twin butterflies need every stage to have an even number of butterflies, at
// least two register stages (so the last has an even Ns) and an even first radix
// (whose outputs pair up).
bool butterfliesPair(const Bfft2AxisShape& shape) {
  if (shape.stages.size() < 2 || productOf(shape.stages[0]) % 2 != 0) return false;
  for (const RadixList& stage : shape.stages) {
    if ((shape.length / productOf(stage)) % 2 != 0) return false;
  }
  return true;
}

}  // namespace

uint32_t bfft2LinesPerWorkgroup(uint32_t axis, uint32_t length, uint32_t lines,
                                uint32_t workgroupStorage, uint32_t limit,
                                uint32_t invocationsPerLine, uint32_t preferredWorkgroup) {
  if (limit == 0) {
    limit = std::max(1u, preferredWorkgroup / std::max(invocationsPerLine, 1u));
    if (axis == kColumns) limit = std::max(limit, 8u);
  }
  // The doubled lines must still fit the storage and, with their invocations, a
  // workgroup.
  const uint64_t perLine = std::max(invocationsPerLine, 1u);
  uint64_t lpw = 1;
  while (lpw < limit && 16 * uint64_t{length} * lpw <= workgroupStorage &&
         lines % (2 * lpw) == 0 && 2 * lpw * perLine <= kMaxFftWorkgroup) {
    lpw *= 2;
  }
  return static_cast<uint32_t>(lpw);
}

Error shapeBfft2(uint32_t width, uint32_t height, uint32_t workgroupStorage,
                 const FftTuning& tuning, Bfft2AxisShape shapes[2], uint32_t preferredWorkgroup) {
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
    shape.stages = groupRegisterStages(shape.radices, kRegisterRadixLimit);
    const uint32_t natural = shape.length / largestStage(shape.stages);
    const uint32_t limit = tuning.linesPerGroupLimit[axis];
    if (axis == kRows) {
      shape.twins = butterfliesPair(shape) ? Bfft2Twins::Butterflies : Bfft2Twins::None;
      const uint32_t perLine = shape.twins == Bfft2Twins::Butterflies ? natural / 2 : natural;
      shape.linesPerWorkgroup = bfft2LinesPerWorkgroup(axis, shape.length, shape.lines,
                                                       workgroupStorage, limit, perLine,
                                                       preferredWorkgroup);
      shape.threads = perLine;
    } else {
      // Each invocation takes two neighbouring lines when a workgroup has them.
      const uint32_t halfLine = std::max(1u, natural / 2);
      shape.linesPerWorkgroup = bfft2LinesPerWorkgroup(axis, shape.length, shape.lines,
                                                       workgroupStorage, limit, halfLine,
                                                       preferredWorkgroup);
      shape.twins = shape.linesPerWorkgroup >= 2 ? Bfft2Twins::Lines : Bfft2Twins::None;
      shape.threads = natural;
    }
    // A tuned workgroup size may add invocations that idle but takes none away:
    // fewer invocations would each run more butterflies, every one written out in
    // the module, and the module's build time grows faster than its text.
    const uint32_t units = shape.twins == Bfft2Twins::Lines ? shape.linesPerWorkgroup / 2
                                                            : shape.linesPerWorkgroup;
    const uint32_t needed = std::max(1u, shape.threads * units);
    const uint32_t tuned = std::min(tuning.workgroupSize[axis], kMaxFftWorkgroup);
    shape.workgroupSize = std::max(tuned, needed);
  }
  return Error::Ok;
}

std::string bfft2Label(const Bfft2AxisShape& shape, uint32_t axis, bool inverse,
                       bool mergeRadix, bool separateInput, bool extractPairs) {
  std::string label = "bfft2/";
  for (uint32_t value : {shape.length, shape.lines, axis, shape.linesPerWorkgroup,
                         shape.workgroupSize}) {
    label += std::to_string(value) + "/";
  }
  label += inverse ? "i/" : "f/";
  label += mergeRadix ? "b" : "g";
  if (separateInput) label += "/s";
  if (extractPairs) label += "/x";
  return label;
}

namespace {

// The store of an extracting module: the point's real part (of each twin line)
// into the first correlation plane of its pair-list entry, the imaginary part
// into the second, scaled for a log-polar grid. Only columns extract: their
// twins, if any, are neighbouring lines.
void emitPairStore(std::string& text, const Bfft2AxisShape& shape) {
  const bool twins = twinned(shape);
  text += "const NO_PAIR: u32 = 0xFFFFFFFFu;\n";
  text += "fn put_pair(l: u32, p: u32, pbase: u32, v: " +
          std::string(twins ? "vec4<f32>" : "vec2<f32>") + ") {\n";
  text +=
      "  let e = 6u * (u.first + pbase / NN);\n"
      "  var s = 1.0;\n"
      "  if (u.log_polar != 0u) {\n"
      "    var k = i32(p);\n"
      "    if (p > N / 2u) { k = i32(p) - i32(N); }\n"
      "    s = exp(f32(k) * u.d_lambda) * u.d_lambda * u.d_theta;\n"
      "  }\n"
      "  let t = p * M + l;\n";
  if (twins) {
    // l and M are even, so each twin pair is one vec2 of a plane.
    text +=
        "  planes[(pairs[e + 2u] * NN + t) / 2u] = vec2<f32>(v.x * s, v.z * s);\n"
        "  if (pairs[e + 5u] != NO_PAIR) {\n"
        "    planes[(pairs[e + 5u] * NN + t) / 2u] = vec2<f32>(v.y * s, v.w * s);\n"
        "  }\n";
  } else {
    text +=
        "  planes[pairs[e + 2u] * NN + t] = v.x * s;\n"
        "  if (pairs[e + 5u] != NO_PAIR) { planes[pairs[e + 5u] * NN + t] = v.y * s; }\n";
  }
  text += "}\n";
}

}  // namespace

void emitBfft2Stages(std::string& text, const Bfft2AxisShape& shape, double sign,
                     std::string_view source, bool extractPairs) {
  const size_t count = shape.stages.size();
  const uint32_t perItem = shape.twins == Bfft2Twins::Butterflies ? 2 : 1;
  uint32_t ns = 1;
  for (size_t s = 0; s < count; ++s) {
    const uint32_t radix = productOf(shape.stages[s]);
    const uint32_t butterflies = shape.length / radix;
    const uint32_t perPass = shape.threads * perItem;
    const Stage stage{&shape.stages[s],
                      radix,
                      butterflies,
                      ns,
                      (butterflies + perPass - 1) / perPass,
                      s == 0 ? Place::Memory : Place::Workgroup,
                      s + 1 == count ? Place::Memory : Place::Workgroup,
                      extractPairs};
    text += "\n    // register stage " + std::to_string(s) + ": radix " + std::to_string(radix) +
            ", Ns=" + std::to_string(ns) + "\n";
    if (stage.from == Place::Workgroup && stage.to == Place::Workgroup) {
      emitInPlaceStage(text, shape, stage, sign);
    } else {
      emitDirectStage(text, shape, stage, sign, source);
    }
    if (stage.to == Place::Workgroup) text += "    workgroupBarrier();\n";
    ns *= radix;
  }
}

std::string emitBfft2Module(uint32_t width, uint32_t height, uint32_t axis,
                            const Bfft2AxisShape& shape, bool inverse, bool separateInput,
                            bool extractPairs) {
  const uint32_t length = shape.length;
  const uint32_t lpw = shape.linesPerWorkgroup;
  const bool twins = twinned(shape);
  const std::string element = twins ? "vec4<f32>" : "vec2<f32>";
  std::string text;
  if (extractPairs) {
    text +=
        "struct U { n_lines: u32, grid_x: u32, axis: u32, pad: u32,\n"
        "           first: u32, log_polar: u32, d_lambda: f32, d_theta: f32 };\n";
  } else {
    text += "struct U { n_lines: u32, grid_x: u32, axis: u32, pad: u32 };\n";
  }
  text += "@group(0) @binding(0) var<storage, read_write> data: array<" + element + ">;\n";
  text +=
      "@group(0) @binding(1) var<storage, read> tw: array<vec2<f32>>;\n"
      "@group(0) @binding(2) var<uniform> u: U;\n";
  if (separateInput) {
    text += "@group(0) @binding(3) var<storage, read> src: array<" + element + ">;\n";
  }
  if (extractPairs) {
    text += "@group(0) @binding(4) var<storage, read_write> planes: array<" +
            std::string(twins ? "vec2<f32>" : "f32") + ">;\n";
    text += "@group(0) @binding(5) var<storage, read> pairs: array<u32>;\n";
  }
  text += "const N: u32 = " + u32Literal(length) + "; const M: u32 = " + u32Literal(shape.lines) +
          "; const NN: u32 = " + u32Literal(uint64_t{width} * height) +
          "; const SC: f32 = " + shortestDecimal(passScale(length, inverse)) +
          "; const LPW: u32 = " + u32Literal(lpw) + "; const NP: u32 = " + u32Literal(length) +
          ";\n";
  text += "const AX: u32 = " + u32Literal(axis) +
          "; const TPL: u32 = " + u32Literal(shape.threads) + ";\n";
  if (shape.stages.size() > 1) {
    const uint64_t elements = uint64_t{lpw} * length / (twins ? 2 : 1);
    text += "var<workgroup> sa: array<" + element + ", " + std::to_string(elements) + ">;\n";
  }
  text +=
      "fn gidx(l: u32, p: u32, pbase: u32) -> u32 {\n"
      "  if (AX == 0u) { return pbase + l * N + p; }\n"
      "  return pbase + p * M + l;\n"
      "}\n";
  if (extractPairs) emitPairStore(text, shape);
  text += "@compute @workgroup_size(" + std::to_string(shape.workgroupSize) + ")\n";
  text +=
      "fn main(@builtin(workgroup_id) wid: vec3<u32>,\n"
      "        @builtin(local_invocation_id) lid: vec3<u32>) {\n"
      "    let line0 = (wid.y * u.grid_x + wid.x) * LPW;\n"
      "    if (line0 >= u.n_lines) { return; }\n"
      "    _ = tw[0];\n"
      "    let pbase = (line0 / M) * NN;\n"
      "    let tid = lid.x;\n";
  // Rows: the invocations of a line are neighbours, so they read neighbouring
  // points. Columns: neighbouring invocations take neighbouring lines at one point,
  // which are neighbouring elements.
  switch (shape.twins) {
    case Bfft2Twins::Lines:
      text +=
          "    let ll = 2u * (tid % (LPW / 2u)); let t = tid / (LPW / 2u);\n"
          "    let live = tid < LPW / 2u * TPL;\n"
          "    let so = ll / 2u * NP;\n";
      break;
    default:
      text += axis == kRows ? "    let ll = tid / TPL; let t = tid % TPL;\n"
                            : "    let ll = tid % LPW; let t = tid / LPW;\n";
      text +=
          "    let live = tid < LPW * TPL;\n"
          "    let so = ll * NP;\n";
      break;
  }
  text += "    let l = line0 % M + ll;\n";
  const std::string source = separateInput ? "src" : "data";
  if (shape.stages.empty()) {
    // A length of 1: the module only copies.
    const std::string value = memoryElement(shape, source, "0u") + " * SC";
    if (extractPairs) {
      text += "    if (live) { put_pair(l, 0u, pbase, " + value + "); }\n";
    } else {
      text += "    if (live) { " + memoryElement(shape, "data", "0u") + " = " + value + "; }\n";
    }
  } else {
    emitBfft2Stages(text, shape, inverse ? 1.0 : -1.0, source, extractPairs);
  }
  text += "}\n";
  return text;
}

}  // namespace pm
