// The sweep's kernels that do not depend on the plane-pair table: the feature
// stacks interleaved once per image, and each score map reduced to its four best
// local maxima. The host prepends sweep_shared.wgsl and appends the
// plane-correlation helpers and smi.wgsl's copula functions.

// ---- interleaving ----

// Pixel i of a five-plane stack (in_a, plane-major) as two vec4s: w, w·f0, w·f1,
// w·f2 | w·f3, 0, 0, 0, so that one bilinear tap reads 32 bytes per pixel.
@compute @workgroup_size(256)
fn interleave(@builtin(global_invocation_id) gid: vec3<u32>,
              @builtin(num_workgroups) nwg: vec3<u32>) {
  let i = flat_index(gid, nwg);
  let n = u.src_w * u.src_h;
  if (i >= n) { return; }
  il_out[2u * i] = vec4<f32>(in_a[i], in_a[n + i], in_a[2u * n + i], in_a[3u * n + i]);
  il_out[2u * i + 1u] = vec4<f32>(in_a[4u * n + i], 0.0, 0.0, 0.0);
}


// ---- the fixed image's spectra, one per real slot ----

@group(0) @binding(4) var<storage, read_write> fixed_spectra: array<vec2<f32>>;

// Point gid of every real slot's spectrum, unpacked from the fixed image's packed
// spectra (planes 0 .. n_cplx − 1 of fixed_spectra) into planes n_cplx + r: the
// correlation kernels then read one value per slot and point.
@compute @workgroup_size(256)
fn unpack_fixed(@builtin(global_invocation_id) gid: vec3<u32>,
                @builtin(num_workgroups) nwg: vec3<u32>) {
  let area = u.nx * u.ny;
  let t = flat_index(gid, nwg);
  if (t >= area) { return; }
  let x = t % u.nx;
  let y = t / u.nx;
  let tm = ((u.ny - y) % u.ny) * u.nx + (u.nx - x) % u.nx;
  for (var r = 0u; r < u.n_real; r++) {
    let c = (r >> 1u) * area;
    fixed_spectra[(u.n_cplx + r) * area + t] = unpack(r, fixed_spectra[c + t], fixed_spectra[c + tm]);
  }
}


// ---- peaks ----

var<workgroup> pk_v: array<f32, 256>;
var<workgroup> pk_i: array<u32, 256>;

// Whether no one of the eight neighbours of point t (wrapping around the plane's
// edges) of the map at `base` (in_a) exceeds v.
fn is_local_max(base: u32, t: u32, v: f32) -> bool {
  let x = t % u.nx;
  let y = t / u.nx;
  for (var dy = 0u; dy < 3u; dy++) {
    let yn = (y + u.ny + dy - 1u) % u.ny;
    for (var dx = 0u; dx < 3u; dx++) {
      if (dx == 1u && dy == 1u) { continue; }
      let xn = (x + u.nx + dx - 1u) % u.nx;
      if (in_a[base + yn * u.nx + xn] > v) { return false; }
    }
  }
  return true;
}

// The n_peak best local maxima above 0 of candidate wid.x's score map (in_a), best
// first, as (value bits, index) pairs at pair (cand0 + b)·n_peak (peak_out).
// Each thread keeps its own best maximum, so two maxima that fall to the same
// thread keep only the larger; a map without one gives (0, NO_INDEX).
@compute @workgroup_size(256)
fn peaks_sweep(@builtin(local_invocation_id) lid: vec3<u32>,
               @builtin(workgroup_id) wid: vec3<u32>) {
  let l = lid.x;
  let area = u.nx * u.ny;
  let base = wid.x * area;
  var bv = 0.0;
  var bi = NO_INDEX;
  for (var t = l; t < area; t += 256u) {
    let v = in_a[base + t];
    if (v > bv && is_local_max(base, t, v)) {
      bv = v;
      bi = t;
    }
  }
  pk_v[l] = bv;
  pk_i[l] = bi;
  workgroupBarrier();
  // Bitonic sort, descending: blocks where l & k is set run ascending.
  for (var k = 2u; k <= 256u; k = k << 1u) {
    for (var j = k >> 1u; j > 0u; j = j >> 1u) {
      let p = l ^ j;
      if (p > l) {
        let ascending = (l & k) != 0u;
        let a = pk_v[l];
        let c = pk_v[p];
        if ((ascending && a > c) || (!ascending && a < c)) {
          pk_v[l] = c;
          pk_v[p] = a;
          let i = pk_i[l];
          pk_i[l] = pk_i[p];
          pk_i[p] = i;
        }
      }
      workgroupBarrier();
    }
  }
  if (l < u.n_peak) {
    let o = 2u * ((u.cand0 + wid.x) * u.n_peak + l);
    peak_out[o] = bitcast<u32>(pk_v[l]);
    peak_out[o + 1u] = pk_i[l];
  }
}
