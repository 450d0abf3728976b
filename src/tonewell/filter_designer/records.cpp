/*
 * Turns loosely typed design, analysis and specification values into checked numbers, or into
 * pointers and references to the stored values. A typical reader finds a key, lets an option
 * decide whether the value counts as given, and then converts or refuses it. The stage readers
 * build on one another: pipeline yields the list, stage checks one entry, find_stage walks the
 * list with both stage and is_type, and the section, taps and kernel readers take one stage.
 * Returned pointers and references lead into the caller's record or to a shared empty value, so
 * the record must outlive them unchanged.
 */
#include "tonewell/filter_designer/records.h"

#include <algorithm>
#include <limits>
#include <string>

#include "tonewell/core/error.h"
#include "tonewell/core/read.h"

namespace tonewell::filter_designer::records {

namespace {

using core::find;

// The number of scalar values a (possibly nested) list holds.
std::size_t value_count(const Value& v) {
  // Anything but a list counts as one, a none or a map included, so callers test for none first.
  // [[1, 2], [3]] gives 3 and [[]] gives 0.
  if (!v.is_array()) return 1;
  std::size_t n = 0;
  for (const auto& e : v) n += value_count(e);
  return n;
}

// The runtime's len(): elements of a list, members of a map, characters of
// a text; anything else has no length.
std::size_t length_of(const Value& v, const std::string& what) {
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Counts the UTF-8 bytes that start a character; continuation bytes have the top bits 10 and
    // are left out. An e with an acute accent, stored as C3 A9, counts once.
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  }
  throw TypeError("object of type '" + std::string(type_name(v)) + "' has no len(): " + what);
}

const Value& map_if_set(const Value& m, std::string_view key, std::string_view what) {
  return core::require_map(core::get_set_or(m, key, core::empty_map()), what);
}

// Sections as sosfilt takes them: a flat row of six is one section, else
// every element must be a row of six; a0 = 1.
void read_matrix(const Value& sos, Sections& out) {
  auto fail_shape = [] { throw ValueError("sos array must be shape (n_sections, 6)"); };
  auto read_row = [&](const Value& row) {
    if (!row.is_array() || row.size() != 6) fail_shape();
    dsp::Section s{};
    for (std::size_t k = 0; k < 6; ++k) s[k] = core::to_double_named(row[k], "sos");
    // Reached only after all six values have converted, so rows and values stay the same length
    // and in the same order.
    out.rows.push_back(&row);
    out.values.push_back(s);
  };
  if (!sos.is_array() || sos.empty()) fail_shape();
  // The first element alone decides between one flat row and a list of rows. In [[six numbers], 5]
  // the 5 is then read as a row and refused for its shape.
  if (!sos[0].is_array()) {
    read_row(sos);
  } else {
    for (const auto& row : sos) read_row(row);
  }
  // Runs after every row has been converted, so an unreadable value in the last row is reported
  // before a wrong a0 in the first.
  for (const auto& s : out.values)
    if (s[3] != 1.0) throw ValueError("sos[:, 3] should be all ones");
}

// The rows of six of a set `sos`, others skipped.
void read_rows_of_six(const Value& sos, std::string_view where, Sections& out) {
  const std::string at(where);
  if (sos.is_array()) {
    // front() needs a non-empty list. The presence rules set and holds_a_value both turn an empty
    // list away before it gets here; key_present does not.
    if (sos.front().is_array()) {
      for (std::size_t r = 0; r < sos.size(); ++r)
        if (length_of(sos[r], "sos row " + std::to_string(r) + " of " + at) == 6) out.rows.push_back(&sos[r]);
    } else if (sos.size() == 6) {
      // A flat list is itself the one row. With any other length nothing is added, and the caller
      // still gets a Sections, with no rows.
      out.rows.push_back(&sos);
    }
  } else if (sos.is_string()) {
    // A text is a flat "row" of characters; one of length six is taken and
    // refused when its values are read.
    if (length_of(sos, "sos of " + at) == 6) out.rows.push_back(&sos);
  } else {
    throw TypeError("the sos of " + at + " must be a list, not " + type_name(sos));
  }
}

}  // namespace

const char* type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "NoneType";
    case Value::value_t::boolean:
      return "bool";
    // Signed and unsigned storage is a detail of the value library; both are int in messages.
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "int";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::string:
      return "str";
    case Value::value_t::array:
      return "list";
    case Value::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

// The three rules differ on what is absent and what is merely falsy. For a stored 0 and a fallback
// of 25, absent_only gives 0 and unset gives 25. A stored none is passed on to the conversion by
// absent_only and required.
double number(const Value& m, std::string_view key, Missing missing, double fallback, std::string_view name) {
  const std::string_view label = name.empty() ? key : name;
  const Value* v = find(m, key);
  switch (missing) {
    case Missing::absent_only:
      if (v == nullptr) return fallback;
      break;
    case Missing::unset:
      if (v == nullptr || !core::is_truthy(*v)) return fallback;
      break;
    case Missing::required:
      if (v == nullptr) throw KeyError(std::string(key));
      break;
  }
  // Each case above has returned or thrown on a null pointer, so v can be dereferenced here.
  return core::to_double_named(*v, label);
}

// ---- Pipeline stages -------------------------------------------------------

const Value& pipeline(const Value& design, const StageListOptions& options) {
  if (options.wording == Wording::names_type) {
    if (!design.is_object()) throw TypeError("the design must be a map, not " + std::string(type_name(design)));
  } else {
    core::require_map(design, "design");
  }
  // With only_absent_is_empty a stored none or 0 is found and then refused below as not a list;
  // otherwise it is replaced by the shared empty list. Only the first branch can yield a null
  // pointer.
  const Value* list = options.only_absent_is_empty ? find(design, "pipeline")
                                                   : &core::get_set_or(design, "pipeline", core::empty_list());
  if (list == nullptr) return core::empty_list();
  if (list->is_array()) return *list;
  if (options.wording == Wording::names_type)
    throw TypeError("the design's pipeline must be a list of stage maps, not " + std::string(type_name(*list)));
  throw TypeError("pipeline must be a list, got " + core::describe(*list));
}

const Value& stage(const Value& stages, std::size_t index, Wording wording) {
  // The index is not checked here and must be below stages.size().
  const Value& s = stages[index];
  if (wording == Wording::names_type) {
    if (!s.is_object())
      throw TypeError("pipeline stage " + std::to_string(index) + " must be a map, not " + type_name(s));
    return s;
  }
  return core::require_map(s, "pipeline stage");
}

bool is_type(const Value& stage, std::string_view type) {
  const Value* t = find(stage, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

const Value* find_stage(const Value& stages, std::string_view type, Which which, Wording wording) {
  const Value* found = nullptr;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // The map check comes before the type test, so an entry of the wrong kind raises even when
    // another stage is the one wanted.
    const Value& s = stage(stages, i, wording);
    if (!is_type(s, type)) continue;
    found = &s;
    // Stopping here leaves later entries unchecked; a search for the last stage walks and checks
    // them all.
    if (which == Which::first) break;
  }
  return found;
}

std::optional<Sections> notch_sections(const Value& stage, SectionShape shape, SectionsPresent present,
                                       std::string_view where) {
  const Value& sos = core::get_or(stage, "sos", core::none_value());
  bool holds = false;
  switch (present) {
    case SectionsPresent::set: holds = core::is_truthy(sos); break;
    // The none test is needed because value_count counts a none as one value.
    case SectionsPresent::holds_a_value: holds = !sos.is_null() && value_count(sos) > 0; break;
    // Looks for the key itself, since sos is already the none value both when the key is absent
    // and when it holds none.
    case SectionsPresent::key_present: holds = find(stage, "sos") != nullptr; break;
  }
  if (!holds) return std::nullopt;
  // The rows collected are pointers into the stage's own sos, not copies.
  Sections out;
  if (shape == SectionShape::matrix) {
    read_matrix(sos, out);
  } else {
    read_rows_of_six(sos, where, out);
  }
  return out;
}

std::optional<Taps> fir_taps(const Value& stage, TapsReading reading) {
  const Value& taps = core::get_or(stage, "taps", core::none_value());
  if (reading == TapsReading::list) {
    // An empty list is not set, so it skips the stage here, whereas numbers_when_present raises
    // for it.
    if (!core::is_truthy(taps)) return std::nullopt;
    if (!taps.is_array())
      throw TypeError("the taps of the fir_lpf stage must be a list of reals, not " + std::string(type_name(taps)));
    return Taps{&taps, {}};
  }
  if (reading == TapsReading::numbers_when_present) {
    if (find(stage, "taps") == nullptr) return std::nullopt;
    if (!taps.is_array()) throw ValueError("taps must be a list of numbers, got " + core::describe(taps));
    if (taps.empty()) throw ValueError("v cannot be empty");
  } else if (taps.is_null() || value_count(taps) == 0) {
    return std::nullopt;
  }
  if (!taps.is_array()) throw ValueError("taps must be a list of numbers, got " + core::describe(taps));
  Taps out{&taps, {}};
  out.values.reserve(taps.size());
  for (const auto& t : taps) out.values.push_back(core::to_double_named(t, "taps"));
  return out;
}

double fir_cutoff(const Value& stage, double fallback) {
  return number(stage, "cutoff", Missing::absent_only, fallback);
}

double fir_band_edge(const Value& stage, double fallback) {
  // The temporary holding the fallback lives until the end of this statement, so the result of
  // get_or must not be kept beyond it.
  return core::try_double(core::get_or(stage, "cutoff", Value(fallback))).value_or(fallback);
}

const Value* fir_cutoff_value(const Value& stage) {
  const Value* c = find(stage, "cutoff");
  return c != nullptr && core::is_truthy(*c) ? c : nullptr;
}

std::optional<double> notch_center(const Value& stage) {
  const Value* c = find(stage, "center");
  if (c == nullptr) return std::nullopt;
  return core::try_double(*c);
}

std::int64_t despike_kernel(const Value& stage, KernelReading reading) {
  const Value* params = find(stage, "params");
  if (params == nullptr) return 3;
  // Only an absent params gives the default; one that is present has to be a map.
  const Value* kernel = find(core::require_map(*params, "params"), "kernel");
  if (kernel == nullptr) return 3;
  // This reading returns the converted number as it is, without the parity and sign tests that
  // follow for the other one.
  if (reading == KernelReading::whole_number) return core::to_int_named(*kernel, "kernel");
  if (kernel->is_null()) return 3;
  // Must come before the signed branch: is_number_integer also holds for unsigned values, and one
  // above the int64 maximum would not fit the signed read. Parity is tested before size, so an
  // even value that is too large gets the message about odd sizes.
  if (kernel->is_number_unsigned()) {
    const std::uint64_t k = kernel->get<std::uint64_t>();
    if (k % 2 != 1) throw ValueError("Each element of kernel_size should be odd.");
    if (k > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ValueError("kernel is too large: " + core::py_str(*kernel));
    return static_cast<std::int64_t>(k);
  }
  if (!kernel->is_number_integer()) throw TypeError("kernel must be an integer, got " + core::describe(*kernel));
  const std::int64_t k = kernel->get<std::int64_t>();
  // The remainder of a negative odd number is -1, so the test is against 0. Thus -4 is refused
  // here as even, and -3 passes on to the sign test.
  if (k % 2 == 0) throw ValueError("Each element of kernel_size should be odd.");
  if (k < 0) throw ValueError("kernel must be a positive odd integer, got " + std::to_string(k));
  return k;
}

// ---- The user's specification ---------------------------------------------

const Value& design_user_spec(const Value& design) {
  // Any falsy value at either level, such as none or [], becomes an empty map, so a design without
  // notes reads as an empty specification.
  const Value& notes = map_if_set(design, "design_notes", "design_notes");
  return map_if_set(notes, "user_spec", "user_spec");
}

const Value& user_spec_argument(const Value& user_spec) {
  // Only none is replaced here; an empty list, unlike in design_user_spec, goes to the map check.
  return user_spec.is_null() ? core::empty_map() : core::require_map(user_spec, "user_spec");
}

namespace {

// None never counts as given, whatever the rule. For a stored 0, present and target return it
// while set does not; for an empty text only present returns it.
const Value* spec_value(const Value& spec, std::string_view key, SpecPresence presence) {
  const Value* v = find(spec, key);
  if (v == nullptr || v->is_null()) return nullptr;
  switch (presence) {
    case SpecPresence::present:
      return v;
    case SpecPresence::set:
      return core::is_truthy(*v) ? v : nullptr;
    case SpecPresence::target:
      return v->is_string() && v->get_ref<const std::string&>().empty() ? nullptr : v;
  }
  return v;
}

}  // namespace

std::optional<double> spec_number(const Value& spec, std::string_view key, SpecPresence presence) {
  const Value* v = spec_value(spec, key, presence);
  if (v == nullptr) return std::nullopt;
  return core::to_double_named(*v, key);
}

std::optional<std::int64_t> spec_count(const Value& spec, std::string_view key, SpecPresence presence) {
  const Value* v = spec_value(spec, key, presence);
  if (v == nullptr) return std::nullopt;
  return core::to_int_named(*v, key);
}

double main_tone_tolerance_hz(const Value& spec, MainToneTolerance rule) {
  if (rule == MainToneTolerance::designer)
    return spec_number(spec, "main_tone_tol_hz", SpecPresence::set).value_or(1.0);
  // The key's presence chooses, not its value.
  for (const char* key : {"main_tone_tol_hz", "main_tone_tolerance_hz"}) {
    const Value* tol = find(spec, key);
    // The first key present ends the search. With main_tone_tol_hz none and main_tone_tolerance_hz
    // 5, the result is 0.0 and the 5 is not looked at.
    if (tol != nullptr) return core::is_truthy(*tol) ? core::to_double_named(*tol, key) : 0.0;
  }
  return 25.0;
}

// ---- Tonal-peak entries ----------------------------------------------------

const Value& tonal_peaks(const Value& analysis) {
  return core::require_list(core::get_set_or(analysis, "tonal_peaks", core::empty_list()), "tonal_peaks");
}

const Value& peak_entry(const Value& entry) { return core::require_map(entry, "tonal peak"); }

const Value* peak_frequency_value(const Value& peak, PeakFrequencyKeys keys) {
  if (keys == PeakFrequencyKeys::freq) return find(peak, "freq");
  // A freq of 0 is not set, so {freq: 0, freq_hz: 60} yields 60, while the freq rule yields the 0.
  // For freq_hz a stored 0 is accepted, because only none is ruled out.
  if (core::is_set(peak, "freq")) return find(peak, "freq");
  if (core::is_present_not_none(peak, "freq_hz")) return find(peak, "freq_hz");
  return nullptr;
}

std::optional<double> readable_peak_number(const Value& entry, std::string_view key,
                                           std::optional<double> fallback) {
  if (!entry.is_object()) return std::nullopt;
  const Value* v = find(entry, key);
  // The fallback serves an absent key only; a value that is there but does not convert gives
  // nullopt, not the fallback.
  if (v == nullptr) return fallback;
  return core::try_double(*v);
}

const Value& peak_coverage_value(const Value& peak) {
  // The dereference is sound because a set key is present. A frame_coverage of 0 is not set, so it
  // gives way to frames_present_ratio, and to none when that is absent.
  return core::is_set(peak, "frame_coverage") ? *find(peak, "frame_coverage")
                                              : core::get_or(peak, "frames_present_ratio", core::none_value());
}

std::string peak_value_name(std::size_t index, std::string_view key) {
  return "tonal_peaks[" + std::to_string(index) + "]." + std::string(key);
}

}  // namespace tonewell::filter_designer::records
