// The GPU climb's bookkeeping as the host sees it: the words of its state buffer,
// the trail records in it and the uniform block every climb.wgsl kernel reads.
// The names are those of climb.wgsl.
#pragma once

#include <cstdint>

#include "gpu/gpu.h"

namespace pm::climb {

// Words of the state (f32; flags compare with 0.5, counters hold whole numbers).
inline constexpr uint32_t S_DONE = 0;    // the climb has stopped
inline constexpr uint32_t S_CUR = 1;     // the current pose's score
inline constexpr uint32_t S_MOVED = 2;   // a stage moved the pose in this iteration
inline constexpr uint32_t S_STALL = 3;   // iterations in a row without a move
inline constexpr uint32_t S_ITER = 4;    // iterations done
inline constexpr uint32_t S_GNSTOP = 5;  // no step beat the score in this block; gates it
inline constexpr uint32_t S_NREC = 6;    // trail records written
inline constexpr uint32_t S_FWD = 7;     // the current pose's forward score
inline constexpr uint32_t S_INV = 8;     // its inverse score, 0 when one-way
inline constexpr uint32_t S_START = 9;   // the start pose's score
// The last candidate pick kept the current pose (and its lattice): its gradient
// and selection are still those of the current pose. Gates the gradient work.
inline constexpr uint32_t S_KEPT = 10;
inline constexpr uint32_t S_H = 16;      // the current pose, row-major
inline constexpr uint32_t S_HI = 25;     // its inverse
inline constexpr uint32_t S_G = 40;      // gradient over the tangent coordinates
inline constexpr uint32_t S_A = 48;      // Gauss-Newton matrix, nk x nk, row stride nk
inline constexpr uint32_t S_MU = 112;    // step factor of each candidate of the last stage
inline constexpr uint32_t S_REC = 128;   // the trail
inline constexpr uint32_t MAX_REC = 256;
inline constexpr uint32_t REC = 16;
inline constexpr uint32_t S_AMPS = 4224;   // first line-search ladder (16 words)
inline constexpr uint32_t S_SAMPS = 4240;  // second line-search ladder (16 words)
inline constexpr uint32_t S_LAM = 4256;    // the spline's bending weight; < 0 until set
inline constexpr uint32_t S_FOK = 4257;    // the spline step was solved
inline constexpr uint32_t S_FD = 4272;     // the spline step, one word per parameter
inline constexpr uint32_t kStateFloats = 4784;
inline constexpr uint64_t kStateBytes = kStateFloats * sizeof(float);

// Stage kinds: the candidate pick's `kind` and the trail record's kind.
enum StageKind : uint32_t {
  KIND_PLAIN = 0,       // the current pose only
  KIND_SHIFT_HOP = 1,
  KIND_GN = 2,
  KIND_SPLINE = 3,
  KIND_RS_HOP = 4,
  KIND_LINE_SEARCH = 5,
};

// One trail record: 16 floats at S_REC + 16·r.
struct TrailRecord {
  float kind;
  float iteration;  // 1 for the first iteration
  float score;      // mean of the scored directions
  float forward;
  float inverse;    // 0 when one-way
  float factor;     // the step factor of Gauss-Newton and line-search steps
  float unused;
  float pose[9];
};
static_assert(sizeof(TrailRecord) == REC * sizeof(float));

// Binding 0 of every climb.wgsl kernel (112 bytes). The driver fills one
// template per climb; each kernel call changes only the words it reads.
struct ClimbUniform {
  uint32_t n = 0;        // candidates besides the current pose (index n)
  uint32_t nk = 8;       // tangent coordinates in use
  uint32_t homog = 1;    // the homography group
  uint32_t sym = 1;      // both directions scored
  uint32_t hop = 1;      // a hop is on: two stalled iterations end the climb
  uint32_t kind = 0;     // candidate pick: stage kind; line search: ladder
  uint32_t n_iters = 1;  // iteration budget
  uint32_t np = 0;       // partial tangent rows of the forward direction
  uint32_t stride = 0;
  uint32_t mx = 0;  // shift hop: map width; roto-scale hop: map side
  uint32_t my = 0;  // shift hop: map height; roto-scale hop: angles per turn
  uint32_t cw = 0;  // shift hop: cells across and down the canvas
  uint32_t ch = 0;
  uint32_t fw = 0;  // shift hop: canvas width and height in pixels
  uint32_t fh = 0;
  uint32_t first_stage = 0;  // candidate pick: the climb's first stage, which sets S_START
  float rw = 1;  // fixed image size: the pose algebra's normalization
  float rh = 1;
  float lw = 1;  // moving image size: the inverse direction's
  float lh = 1;
  float ox = 0;  // canvas origin, or the roto-scale centre in fixed pixels
  float oy = 0;
  float p0 = 0;  // roto-scale hop: log-scale per map row
  float p1 = 0;
  uint32_t np1 = 0;  // partial tangent rows of the inverse direction
  uint32_t gate = kNoGate;  // the state word that gates the kernel
  // Candidate pick: the current pose was not scored again, its scores are the
  // state's.
  uint32_t stored_current = 0;
  // Iteration end: the batch holds another iteration after this one.
  uint32_t next_in_batch = 0;
};
static_assert(sizeof(ClimbUniform) == 112);

}  // namespace pm::climb
