/*
 * Converts a Settings record to and from a JSON object whose keys are the names in kSettingKeys.
 * Each key pairs with a pointer to a Settings member held in a variant, so one generic visitor
 * picks the conversion by the member's type: doubles, u32s, bools, or enumerations written by
 * name. The writer emits every key in table order. The reader parses the whole document, then
 * looks up each member by name, converts it and stores it. It stops at the first unknown key or
 * bad value and reports that key's name; members applied before it stay applied, and keys absent
 * from the text keep their current values.
 */
#include <cmath>
#include <type_traits>
#include <variant>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/settings.h"

namespace pm {
namespace {

// Value names of each enumeration, indexed by tag.
template <class E>
struct EnumNames;
// Each specialization's array length sets the valid tag range: enumFromTag rejects any tag at or
// beyond it, and the writer prints a number instead of a name for a tag outside it.
template <>
struct EnumNames<Metric> {
  // A tag is the array index, so "smi" is tag 0 and "ncc" tag 4; reordering these names changes
  // which value each written name reads back as.
  static constexpr std::string_view names[] = {"smi", "smi_edge", "e4", "lmax", "ncc"};
};
template <>
struct EnumNames<SmiFeatures> {
  static constexpr std::string_view names[] = {"laplacian", "three", "cubic"};
};
template <>
struct EnumNames<PoseGroup> {
  static constexpr std::string_view names[] = {"affine", "homography"};
};
template <>
struct EnumNames<FftSizes> {
  static constexpr std::string_view names[] = {"ladder", "compact"};
};
template <>
struct EnumNames<Detector> {
  static constexpr std::string_view names[] = {"pos_gift", "gls_mift"};
};
template <>
struct EnumNames<MatchMethod> {
  static constexpr std::string_view names[] = {"lofsc", "prosac", "magsac"};
};
template <>
struct EnumNames<SearchMode> {
  static constexpr std::string_view names[] = {"sweep", "cloud"};
};

using SettingMember =
    std::variant<double Settings::*, uint32_t Settings::*, bool Settings::*, Metric Settings::*,
                 SmiFeatures Settings::*, PoseGroup Settings::*, FftSizes Settings::*,
                 Detector Settings::*, MatchMethod Settings::*, SearchMode Settings::*>;

// One row of the key table; which variant alternative the member pointer fills decides how
// storeValue and writeSettingsJson convert the value.
struct SettingKey {
  std::string_view name;
  SettingMember member;
};

// Every key in declaration order, which is also the order of the settings text.
const SettingKey kSettingKeys[] = {
    {"metric", &Settings::metric},
    {"smi_features", &Settings::smi_features},
    {"exact", &Settings::exact},
    {"calibrated", &Settings::calibrated},
    {"symmetric", &Settings::symmetric},
    {"group", &Settings::group},
    {"map_res", &Settings::map_res},
    {"min_overlap", &Settings::min_overlap},
    {"rs_smin", &Settings::rs_smin},
    {"rs_smax", &Settings::rs_smax},
    {"ffd", &Settings::ffd},
    {"ffd_grid", &Settings::ffd_grid},
    {"ffd_source", &Settings::ffd_source},
    {"ffd_stiffness", &Settings::ffd_stiffness},
    {"hop", &Settings::hop},
    {"hop_fm", &Settings::hop_fm},
    {"g_a0", &Settings::g_a0},
    {"g_decay", &Settings::g_decay},
    {"g_steps", &Settings::g_steps},
    {"g_iters", &Settings::g_iters},
    {"clahe", &Settings::clahe},
    {"clahe_grid", &Settings::clahe_grid},
    {"clahe_bins", &Settings::clahe_bins},
    {"band", &Settings::band},
    {"bp_fine", &Settings::bp_fine},
    {"bp_coarse", &Settings::bp_coarse},
    {"invert", &Settings::invert},
    {"half", &Settings::half},
    {"fft_sizes", &Settings::fft_sizes},
    {"detector", &Settings::detector},
    {"n_octaves", &Settings::n_octaves},
    {"max_points", &Settings::max_points},
    {"min_contrast", &Settings::min_contrast},
    {"tau", &Settings::tau},
    {"radius", &Settings::radius},
    {"nt", &Settings::nt},
    {"auto_nt", &Settings::auto_nt},
    {"second_ori", &Settings::second_ori},
    {"inlier_px", &Settings::inlier_px},
    {"scale_lo", &Settings::scale_lo},
    {"scale_hi", &Settings::scale_hi},
    {"max_aniso", &Settings::max_aniso},
    {"max_persp", &Settings::max_persp},
    {"n_trials", &Settings::n_trials},
    {"seed", &Settings::seed},
    {"n_sigma", &Settings::n_sigma},
    {"n_angle", &Settings::n_angle},
    {"n_r", &Settings::n_r},
    {"match_method", &Settings::match_method},
    {"per_octave", &Settings::per_octave},
    {"mutual", &Settings::mutual},
    {"pg_n_octaves", &Settings::pg_n_octaves},
    {"pg_max_points", &Settings::pg_max_points},
    {"pg_min_contrast", &Settings::pg_min_contrast},
    {"pg_p1", &Settings::pg_p1},
    {"pg_search", &Settings::pg_search},
    {"pg_corners", &Settings::pg_corners},
    {"pg_desc_pow", &Settings::pg_desc_pow},
    {"pg_n_orient", &Settings::pg_n_orient},
    {"pg_n_rings", &Settings::pg_n_rings},
    {"pg_n_scales", &Settings::pg_n_scales},
    {"pg_min_wl", &Settings::pg_min_wl},
    {"pg_mult", &Settings::pg_mult},
    {"pg_sigma_onf", &Settings::pg_sigma_onf},
    {"pg_pc_k", &Settings::pg_pc_k},
    {"pg_cutoff", &Settings::pg_cutoff},
    {"pg_pc_g", &Settings::pg_pc_g},
    {"pg_gsig", &Settings::pg_gsig},
    {"pg_pos_p1", &Settings::pg_pos_p1},
    {"pg_pos_k", &Settings::pg_pos_k},
    {"pg_ratio", &Settings::pg_ratio},
    {"pg_pos", &Settings::pg_pos},
    {"pg_pos_search_px", &Settings::pg_pos_search_px},
    {"pg_pos_px", &Settings::pg_pos_px},
    {"pg_released", &Settings::pg_released},
    {"search_mode", &Settings::search_mode},
    {"sw_grid", &Settings::sw_grid},
    {"sw_nth", &Settings::sw_nth},
    {"sw_rot", &Settings::sw_rot},
    {"sw_rot_range", &Settings::sw_rot_range},
    {"sw_rot_lo", &Settings::sw_rot_lo},
    {"sw_rot_hi", &Settings::sw_rot_hi},
    {"sw_shear", &Settings::sw_shear},
    {"sw_shear_max", &Settings::sw_shear_max},
    {"sw_nshear", &Settings::sw_nshear},
    {"sw_aniso", &Settings::sw_aniso},
    {"sw_aniso_max", &Settings::sw_aniso_max},
    {"sw_naniso", &Settings::sw_naniso},
    {"sw_ns", &Settings::sw_ns},
    {"sw_smin", &Settings::sw_smin},
    {"sw_smax", &Settings::sw_smax},
    {"sw_k", &Settings::sw_k},
    {"sw_fin", &Settings::sw_fin},
    {"sw_rel", &Settings::sw_rel},
    {"hho_auto", &Settings::hho_auto},
    {"hho_n", &Settings::hho_n},
    {"hho_t", &Settings::hho_t},
    {"hho_sg", &Settings::hho_sg},
    {"hho_sh", &Settings::hho_sh},
    {"hho_p", &Settings::hho_p},
    {"hho_tx", &Settings::hho_tx},
    {"hho_th", &Settings::hho_th},
    {"hho_phi", &Settings::hho_phi},
    {"hho_seed", &Settings::hho_seed},
    {"hho_rel", &Settings::hho_rel},
};
// Pins the table at 105 entries, so any change to the table's length must also change this count
// or the file fails to compile.
static_assert(std::size(kSettingKeys) == 105);

// --- Reading values ---------------------------------------------------------------

// A double must be integral and within 0..4294967295 to become a u32; the
// fraction test comes first, so NaN is InvalidNumber and an infinity Overflow.
Error u32FromDouble(double value, uint32_t& out) {
  // NaN fails this negated equality because it compares unequal to everything, while an infinity
  // rounds to itself and is left to the range test. Example: 3.5 rounds to 4 and is InvalidNumber,
  // -2.0 and 4294967296.0 are Overflow, and 7.0 becomes 7.
  if (!(std::round(value) == value)) return Error::InvalidNumber;
  if (value < 0 || value > 4294967295.0) return Error::Overflow;
  // By now the value is integral and within range, so the conversion is exact.
  out = uint32_t(value);
  return Error::Ok;
}

// Text with a decimal point or an exponent, or exactly "-0", takes the float path; for example
// "1e3" becomes 1000 and "2.5" is InvalidNumber.
bool holdsFloatMarks(std::string_view text) {
  return text.find_first_of(".eE") != std::string_view::npos || text == "-0";
}

Error u32FromText(std::string_view text, uint32_t& out) {
  if (holdsFloatMarks(text)) {
    double value;
    if (Error e = parseFloatText(text, value); e != Error::Ok) return e;
    return u32FromDouble(value, out);
  }
  IntegerText integer;
  if (Error e = parseIntegerText(text, integer); e != Error::Ok) return e;
  // A minus sign on a zero magnitude is not treated as negative, so "-00" gives 0, while "-5" and
  // "4294967296" are Overflow.
  bool negative = integer.negative && integer.magnitude != 0;
  if (negative || integer.overflowed || integer.magnitude > 4294967295u) return Error::Overflow;
  out = uint32_t(integer.magnitude);
  return Error::Ok;
}

// Numbers of any JSON form, and strings holding a number, become doubles; booleans and every other
// kind are UnexpectedToken.
Error readValue(const JsonValue& value, double& out) {
  switch (value.kind) {
    case JsonKind::Integer: out = double(value.integer); return Error::Ok;
    case JsonKind::Float: out = value.number; return Error::Ok;
    case JsonKind::NumberText:
    case JsonKind::String: return parseFloatText(value.text, out);
    default: return Error::UnexpectedToken;
  }
}

Error readValue(const JsonValue& value, uint32_t& out) {
  switch (value.kind) {
    case JsonKind::Integer:
      // For example, -1 and 4294967296 are both Overflow rather than wrapping around.
      if (value.integer < 0 || value.integer > 4294967295) return Error::Overflow;
      out = uint32_t(value.integer);
      return Error::Ok;
    case JsonKind::Float: return u32FromDouble(value.number, out);
    case JsonKind::NumberText:
    case JsonKind::String: return u32FromText(value.text, out);
    default: return Error::UnexpectedToken;
  }
}

// Only a JSON true or false is accepted; a string "true" or the number 1 is UnexpectedToken.
Error readValue(const JsonValue& value, bool& out) {
  if (value.kind != JsonKind::Bool) return Error::UnexpectedToken;
  out = value.boolean;
  return Error::Ok;
}

template <class E>
Error enumFromTag(uint64_t tag, E& out) {
  // For example, tag 2 for PoseGroup, which has two names, is InvalidEnumTag.
  if (tag >= std::size(EnumNames<E>::names)) return Error::InvalidEnumTag;
  out = E(tag);
  return Error::Ok;
}

// Accepts a non-negative integer tag, a value name, or a string holding an integer tag. A float or
// raw number text is always InvalidEnumTag, even when it is integral.
template <class E>
Error readEnum(const JsonValue& value, E& out) {
  switch (value.kind) {
    case JsonKind::Integer:
      if (value.integer < 0) return Error::InvalidEnumTag;
      return enumFromTag(uint64_t(value.integer), out);
    case JsonKind::Float:
    case JsonKind::NumberText: return Error::InvalidEnumTag;
    case JsonKind::String: {
      const auto& names = EnumNames<E>::names;
      for (size_t tag = 0; tag < std::size(names); ++tag) {
        // Names are tried first, so "homography" gives tag 1 without any numeric parse.
        if (value.text == names[tag]) return enumFromTag(tag, out);
      }
      // A string that matches no name may still be a tag: "1" gives tag 1, "-0" gives tag 0, and
      // "x" or "-3" is InvalidEnumTag.
      IntegerText integer;
      if (parseIntegerText(value.text, integer) != Error::Ok || integer.overflowed ||
          (integer.negative && integer.magnitude != 0)) {
        return Error::InvalidEnumTag;
      }
      return enumFromTag(integer.magnitude, out);
    }
    default: return Error::UnexpectedToken;
  }
}

// Converts into a temporary and assigns it only on Ok, so a rejected value leaves the member
// exactly as it was.
Error storeValue(Settings& settings, const SettingMember& member, const JsonValue& value) {
  return std::visit(
      [&](auto Settings::*field) {
        auto& target = settings.*field;
        using T = std::remove_reference_t<decltype(target)>;
        T converted{};
        Error error;
        if constexpr (std::is_enum_v<T>) {
          error = readEnum(value, converted);
        } else {
          error = readValue(value, converted);
        }
        if (error == Error::Ok) target = converted;
        return error;
      },
      member);
}

}  // namespace

// Writes one object holding every key of the table in order, choosing the writer call by the
// member's type.
void writeSettingsJson(std::string& out, const Settings& settings) {
  JsonWriter writer(out);
  writer.beginObject();
  for (const SettingKey& key : kSettingKeys) {
    writer.key(key.name);
    std::visit(
        [&](auto Settings::*field) {
          const auto& value = settings.*field;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, double>) {
            writer.number(value);
          } else if constexpr (std::is_same_v<T, uint32_t>) {
            writer.unsignedInteger(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            writer.boolean(value);
          } else {
            // The enum is cast to its underlying type so that the bounds test below also handles
            // signed values; tags within the name array are written as names.
            auto tag = static_cast<std::underlying_type_t<T>>(value);
            const auto& names = EnumNames<T>::names;
            if (tag >= 0 && size_t(tag) < std::size(names)) {
              writer.text(names[size_t(tag)]);
            } else {
              writer.unsignedInteger(uint64_t(tag));  // never stored by the reader
            }
          }
        },
        key.member);
  }
  writer.endObject();
}

Error applySettingsJson(Settings& settings, std::string_view text, std::string* failedMember) {
  JsonDocument document;
  // A document that fails to parse is rejected before any setting is touched.
  if (Error e = readJsonDocument(text, document); e != Error::Ok) return e;
  if (document.rootKind != JsonKind::Object) return Error::ExpectedObject;
  for (const JsonMember& member : document.members) {
    const SettingKey* key = nullptr;
    // A linear search over the 105 keys. If a name appears twice among the members, both are
    // stored in order, so the later value stays.
    for (const SettingKey& candidate : kSettingKeys) {
      if (candidate.name == member.name) {
        key = &candidate;
        break;
      }
    }
    Error e = key ? storeValue(settings, key->member, member.value) : Error::UnknownSetting;
    if (e != Error::Ok) {
      // failedMember is optional; when it is null, only the error code reports the failure.
      if (failedMember) *failedMember = member.name;
      return e;
    }
  }
  return Error::Ok;
}

}  // namespace pm
