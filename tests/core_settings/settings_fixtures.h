// The default settings text, written out from the table of defaults by hand so
// that it checks the record rather than restating it.
#pragma once

#include <string_view>

namespace pm::test {

// The exact text writeSettingsJson prints for a default-constructed Settings: one line, keys in
// the writer's fixed order, strings and enum names quoted, booleans as true or false, numbers in
// plain decimal without an exponent (hho_p prints as 0.0001). The json tests compare it byte for
// byte with the printed defaults, pin its length at 1596, use it as the starting point for mutated
// inputs, and use it to check that a refused text applied nothing. A changed default, a new key or
// a reordered key therefore needs this text and that length updated together.
inline constexpr std::string_view kDefaultSettingsText =
    "{"
    "\"metric\":\"smi\",\"smi_features\":\"laplacian\",\"exact\":true,\"calibrated\":true,\"symmetric\":true,"
    "\"group\":\"homography\",\"map_res\":0,\"min_overlap\":0.05,\"rs_smin\":0.2,\"rs_smax\":5,"
    "\"ffd\":false,\"ffd_grid\":4,\"ffd_source\":false,\"ffd_stiffness\":0.15,\"hop\":true,"
    "\"hop_fm\":false,\"g_a0\":0.08,\"g_decay\":0.5,\"g_steps\":7,\"g_iters\":100,"
    "\"clahe\":true,\"clahe_grid\":4,\"clahe_bins\":64,\"band\":false,\"bp_fine\":1,"
    "\"bp_coarse\":6,\"invert\":false,\"half\":true,\"fft_sizes\":\"ladder\",\"detector\":\"pos_gift\","
    "\"n_octaves\":3,\"max_points\":2000,\"min_contrast\":0.01,\"tau\":0.8,\"radius\":36,"
    "\"nt\":0,\"auto_nt\":true,\"second_ori\":true,\"inlier_px\":10,\"scale_lo\":0.2,"
    "\"scale_hi\":5,\"max_aniso\":5,\"max_persp\":3,\"n_trials\":100000,\"seed\":12345,"
    "\"n_sigma\":4,\"n_angle\":6,\"n_r\":3,\"match_method\":\"lofsc\",\"per_octave\":true,"
    "\"mutual\":false,\"pg_n_octaves\":3,\"pg_max_points\":5000,\"pg_min_contrast\":0.01,\"pg_p1\":10,"
    "\"pg_search\":true,\"pg_corners\":true,\"pg_desc_pow\":1.5,\"pg_n_orient\":6,\"pg_n_rings\":3,"
    "\"pg_n_scales\":4,\"pg_min_wl\":3,\"pg_mult\":1.6,\"pg_sigma_onf\":0.75,\"pg_pc_k\":1,"
    "\"pg_cutoff\":0.5,\"pg_pc_g\":3,\"pg_gsig\":3,\"pg_pos_p1\":20,\"pg_pos_k\":20,"
    "\"pg_ratio\":0.6,\"pg_pos\":true,\"pg_pos_search_px\":10,\"pg_pos_px\":3,\"pg_released\":false,"
    "\"search_mode\":\"sweep\",\"sw_grid\":128,\"sw_nth\":90,\"sw_rot\":180,\"sw_rot_range\":false,"
    "\"sw_rot_lo\":-180,\"sw_rot_hi\":180,\"sw_shear\":false,\"sw_shear_max\":0.1,\"sw_nshear\":3,"
    "\"sw_aniso\":false,\"sw_aniso_max\":0.1,\"sw_naniso\":3,\"sw_ns\":20,\"sw_smin\":0.5,"
    "\"sw_smax\":2,\"sw_k\":32,\"sw_fin\":4,\"sw_rel\":false,\"hho_auto\":true,"
    "\"hho_n\":100,\"hho_t\":20,\"hho_sg\":0.01,\"hho_sh\":0.01,\"hho_p\":0.0001,"
    "\"hho_tx\":0.01,\"hho_th\":0.01,\"hho_phi\":0.01,\"hho_seed\":1,\"hho_rel\":true"
    "}";

}  // namespace pm::test
