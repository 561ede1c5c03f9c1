// Every tunable of the library in one record, held by value in the aligner.
// Members are named after their JSON keys and declared in the order the
// settings text lists them; the member initialisers are the defaults.
// Values are stored as given: each user applies its own clamps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace pm {

// Enumerations: the tag is the stored number, the value name is the JSON text.
enum class Metric : uint8_t { smi = 0, smi_edge = 1, e4 = 2, lmax = 3, ncc = 4 };
enum class SmiFeatures : int32_t { laplacian = 0, three = 1, cubic = 2 };
enum class PoseGroup : uint32_t { affine = 0, homography = 1 };
enum class FftSizes : uint8_t { ladder = 0, compact = 1 };
enum class Detector : uint8_t { pos_gift = 0, gls_mift = 1 };
enum class MatchMethod : uint8_t { lofsc = 0, prosac = 1, magsac = 2 };
enum class SearchMode : uint8_t { sweep = 0, cloud = 1 };

struct Settings {
  // Similarity score and dense maps.
  Metric metric = Metric::smi;
  SmiFeatures smi_features = SmiFeatures::laplacian;
  bool exact = true;
  bool calibrated = true;
  bool symmetric = true;
  PoseGroup group = PoseGroup::homography;
  uint32_t map_res = 0;
  double min_overlap = 0.05;
  double rs_smin = 0.2;
  double rs_smax = 5;
  // Spline refinement.
  bool ffd = false;
  uint32_t ffd_grid = 4;
  bool ffd_source = false;
  double ffd_stiffness = 0.15;
  // Climb.
  bool hop = true;
  bool hop_fm = false;
  double g_a0 = 0.08;
  double g_decay = 0.5;
  uint32_t g_steps = 7;
  uint32_t g_iters = 100;
  // Image preparation.
  bool clahe = true;
  uint32_t clahe_grid = 4;
  uint32_t clahe_bins = 64;
  bool band = false;
  double bp_fine = 1;
  double bp_coarse = 6;
  bool invert = false;
  bool half = true;
  FftSizes fft_sizes = FftSizes::ladder;
  // Feature detection (GLS-MIFT) and model fitting. Detection reads n_octaves
  // (0 counts as 1), max_points per level (used within [16, 8100]: the selection
  // grid holds at most 90 x 90 cells), the structure n_sigma (2 to 8), n_angle
  // (1 to 16) and n_r (at least 1, with 2 n_angle² n_r a multiple of 4), and a
  // positive tau and radius (radius at most 256); pm_detect refuses the rest.
  Detector detector = Detector::pos_gift;
  uint32_t n_octaves = 3;
  uint32_t max_points = 2000;
  double min_contrast = 0.01;
  double tau = 0.8;
  double radius = 36;
  double nt = 0;
  bool auto_nt = true;
  bool second_ori = true;
  double inlier_px = 10;
  double scale_lo = 0.2;
  double scale_hi = 5;
  double max_aniso = 5;
  double max_persp = 3;
  uint32_t n_trials = 100000;
  uint32_t seed = 12345;
  uint32_t n_sigma = 4;
  uint32_t n_angle = 6;
  uint32_t n_r = 3;
  MatchMethod match_method = MatchMethod::lofsc;
  bool per_octave = true;
  bool mutual = false;
  // POS-GIFT.
  uint32_t pg_n_octaves = 3;
  uint32_t pg_max_points = 5000;
  double pg_min_contrast = 0.01;
  double pg_p1 = 10;
  bool pg_search = true;
  bool pg_corners = true;
  double pg_desc_pow = 1.5;
  uint32_t pg_n_orient = 6;
  uint32_t pg_n_rings = 3;
  uint32_t pg_n_scales = 4;
  double pg_min_wl = 3;
  double pg_mult = 1.6;
  double pg_sigma_onf = 0.75;
  double pg_pc_k = 1;
  double pg_cutoff = 0.5;
  double pg_pc_g = 3;
  double pg_gsig = 3;
  double pg_pos_p1 = 20;
  uint32_t pg_pos_k = 20;
  double pg_ratio = 0.6;
  bool pg_pos = true;
  double pg_pos_search_px = 10;
  double pg_pos_px = 3;
  bool pg_released = false;
  // Global search: sweep.
  SearchMode search_mode = SearchMode::sweep;
  uint32_t sw_grid = 128;
  uint32_t sw_nth = 90;
  double sw_rot = 180;
  bool sw_rot_range = false;
  double sw_rot_lo = -180;
  double sw_rot_hi = 180;
  bool sw_shear = false;
  double sw_shear_max = 0.1;
  uint32_t sw_nshear = 3;
  bool sw_aniso = false;
  double sw_aniso_max = 0.1;
  uint32_t sw_naniso = 3;
  uint32_t sw_ns = 20;
  double sw_smin = 0.5;
  double sw_smax = 2;
  uint32_t sw_k = 32;
  uint32_t sw_fin = 4;
  bool sw_rel = false;
  // Global search: cloud.
  bool hho_auto = true;
  uint32_t hho_n = 100;
  uint32_t hho_t = 20;
  double hho_sg = 0.01;
  double hho_sh = 0.01;
  double hho_p = 0.0001;
  double hho_tx = 0.01;
  double hho_th = 0.01;
  double hho_phi = 0.01;
  uint32_t hho_seed = 1;
  bool hho_rel = true;
};

struct Aligner;
struct FfdLattice;

// The settings text: one minified JSON object with every key in declaration
// order, enumerations by value name, doubles as the shortest positional decimal
// that reads back to the same value. Appends to `out`; may throw std::bad_alloc.
void writeSettingsJson(std::string& out, const Settings& settings);

// Reads `text` as one JSON object and stores its members into `settings` in the
// order of the text. A text that is not JSON, repeats a member name or is not an
// object applies nothing; otherwise the first member that names no setting or
// holds a value the setting cannot take stops the walk, the members before it
// staying applied; `failedMember` then gets that member's name. May throw
// std::bad_alloc.
Error applySettingsJson(Settings& settings, std::string_view text,
                        std::string* failedMember = nullptr);

// The lattice's share of deriveSettings: its side from `ffd_grid` (a new side
// zeroes every coefficient) and its active and on-moving flags.
void deriveLattice(const Settings& settings, FfdLattice& lattice);

// Refreshes the values other parts of the aligner cache from the settings: the
// recorder's compact-FFT flag, the lattice side (a new side zeroes the
// coefficients) and its active and on-moving flags, and, when called for a
// configure (`afterConfigure`), a pending precision rebuild when `half` differs
// from `halfBefore`. Never clears a pending rebuild. Cannot fail.
void deriveSettings(Aligner& aligner, bool halfBefore, bool afterConfigure);

}  // namespace pm
