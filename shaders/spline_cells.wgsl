// The layout of the spline's per-cell sums, shared by the kernel that writes
// them (ffd_cells in smi.wgsl) and the one that reads them (ffd_assemble in
// climb.wgsl). Per lattice cell and scoring direction FFD_CELL floats: for each
// pair of x taps (i <= i2) and pair of y taps (j <= j2) the products of their
// cubic B-spline weights times the pixel's Gauss-Newton terms (xx, xy, yy) at
// 3·(10·tri4(i, i2) + tri4(j, j2)); from FFD_TAPS the 16 taps' weights times the
// gradient terms (x, y) at FFD_TAPS + 2·(ii + 4·jj).
const FFD_CELL: u32 = 332u;
const FFD_TAPS: u32 = 300u;

// Index of the tap pair (a, b), a <= b, among (0,0) (0,1) (0,2) (0,3) (1,1)
// (1,2) (1,3) (2,2) (2,3) (3,3).
fn tri4(a: u32, b: u32) -> u32 {
  let lo = min(a, b);
  let hi = max(a, b);
  return 4u * lo - lo * (lo - 1u) / 2u + (hi - lo);
}

// The pair of index t: its first and second tap.
fn tri4First(t: u32) -> u32 {
  return select(select(select(3u, 2u, t < 9u), 1u, t < 7u), 0u, t < 4u);
}

fn tri4Second(t: u32) -> u32 {
  let a = tri4First(t);
  return a + t - (4u * a - a * (a - 1u) / 2u);
}
