// corr_columns: a batch's candidates' packed planes (transformed along the rows)
// transformed along the columns in place, their output spectra formed with the
// fixed image's slot spectra and transformed back along the columns. The host prepends sweep_shared.wgsl and the constants N_CPLX,
// N_OUT, NY (the plane height), SC (1/NY) and PAIRS (the plane-pair table's pair
// list, 6 words per output), and appends the entry point, whose column transform
// it writes out for NY, then the plane-correlation helpers. tw: the inverse
// twiddles of NY points (conjugated for the forward transforms).

@group(0) @binding(1) var<storage, read_write> spectra_a: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read> spectra_b: array<vec2<f32>>;
@group(0) @binding(4) var<storage, read_write> planes_out: array<vec2<f32>>;
@group(0) @binding(7) var<storage, read> tw: array<vec2<f32>>;

// A moving packed plane's values at point t and at the mirror point tm, from
// which each of its two slots unpacks.
fn moving_pair(ia: u32, r: u32, t: u32, tm: u32, area: u32) -> vec4<f32> {
  let c = ia + (r >> 1u) * area;
  return vec4<f32>(spectra_a[c + t], spectra_a[c + tm]);
}

// The fixed image's spectrum of slot r at point t (its own plane, after the
// packed ones).
fn fixed_slot(r: u32, t: u32, area: u32) -> vec2<f32> {
  return spectra_b[(N_CPLX + r) * area + t];
}

// Output e's spectrum X1 + i·X2 at point t (xy) and at the mirror point tm (zw),
// for the candidate whose packed spectra start at ia. Both planes of each
// correlation are real, so its spectrum at tm is the conjugate of the one at t;
// a plane the two correlations share is read once.
fn output_spectra(ia: u32, e: u32, t: u32, tm: u32, area: u32) -> vec4<f32> {
  let ra1 = PAIRS[6u * e];
  let rb1 = PAIRS[6u * e + 1u];
  let ra2 = PAIRS[6u * e + 3u];
  let rb2 = PAIRS[6u * e + 4u];
  let z1 = moving_pair(ia, ra1, t, tm, area);
  let f1 = fixed_slot(rb1, t, area);
  let x1 = cross_spectrum(unpack(ra1, z1.xy, z1.zw), f1);
  var x2 = vec2<f32>(0.0);
  if (PAIRS[6u * e + 5u] != NO_PAIR) {
    var z2 = z1;
    if ((ra2 >> 1u) != (ra1 >> 1u)) { z2 = moving_pair(ia, ra2, t, tm, area); }
    var f2 = f1;
    if (rb2 != rb1) { f2 = fixed_slot(rb2, t, area); }
    x2 = cross_spectrum(unpack(ra2, z2.xy, z2.zw), f2);
  }
  return vec4<f32>(x1.x - x2.y, x1.y + x2.x, x1.x + x2.y, x2.x - x1.y);
}
