// ---- what every sweep kernel shares ----
// Images of one batch share an nx x ny FFT plane; candidate b of a batch is
// batch position cand0 + b. A sampling record (in_c, 12 f32 per image): the
// inverse pose (fixed to moving pixels, 1-based, row-major), the taps per cell
// axis, the window's first cell. Spectra and correlation planes are complex f32
// pairs, plane-major, image-major. Peaks travel as u32 words, never through f32
// stores.

struct SweepUniform {
  nx: u32, win_x: u32, n_real: u32, n_cplx: u32,
  n_out: u32, src_w: u32, src_h: u32, min_n: u32,
  ox: f32, oy: f32, cell: f32, ridge: f32,
  exact: u32, cand0: u32, n_peak: u32, n_corr: u32,
  ny: u32, win_y: u32, fx0: u32, fy0: u32,
  grid: u32, p0: u32, p1: u32, p2: u32,
  span_x: u32, span_y: u32, fwin_x: u32, fwin_y: u32,
}

@group(0) @binding(0) var<uniform> u: SweepUniform;
@group(0) @binding(1) var<storage, read> in_a: array<f32>;
@group(0) @binding(3) var<storage, read> in_c: array<f32>;
@group(0) @binding(4) var<storage, read_write> out_a: array<f32>;
@group(0) @binding(5) var<storage, read> il: array<vec4<f32>>;
@group(0) @binding(6) var<storage, read_write> il_out: array<vec4<f32>>;
@group(0) @binding(8) var<storage, read_write> peak_out: array<u32>;

const NO_INDEX: u32 = 0xFFFFFFFFu;
const RECORD: u32 = 12u;
