#pragma once
// Readers of the records the filter designer, the measurement and the
// exports share: pipeline stages (notch sections, FIR taps, cutoff, despike
// kernel), the user's specification and tonal-peak entries. Every module
// reads these records here, through core's reading rules; records stay
// `Value` at the edges and the readers return typed values or the record
// values themselves.
//
// Where modules accept a record differently, the difference is a named
// option of the one reader; each option says whose behaviour it keeps.
// Every reader raises the error kinds and messages listed with it; none of
// them catches anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tonewell/core/value.h"
#include "tonewell/dsp/filters.h"

namespace tonewell::filter_designer::records {

// How a reader refuses a value of the wrong kind (always TypeError).
enum class Wording {
  // "<what> must be a map, got <value>" / "... a list, got <value>", the value
  // as core::describe prints it. The measurement, the verification and the
  // designer.
  names_value,
  // "<what> must be a map, not <type>" with the runtime's type names (dict,
  // list, str, int, float, bool, NoneType). The C header export.
  names_type,
};

// The runtime's name of a value's type: dict, list, str, int, float, bool,
// NoneType.
const char* type_name(const Value& v);

// How a number is looked up in a map (stage, specification, peak entry).
enum class Missing {
  // Absent: the fallback; present (even none): converted (`m.get(key, fallback)`).
  absent_only,
  // Not set (absent, none, false, 0, "", [], {}): the fallback; set: converted
  // (`m.get(key) or fallback`).
  unset,
  // Absent: KeyError naming the key; present: converted (`m[key]`).
  required,
};

// The number under `key` of the map `m` (a float by core::to_double).
// ValueError "<name>: cannot convert <value> to a number" when it does not
// convert; `name` defaults to the key.
double number(const Value& m, std::string_view key, Missing missing, double fallback = 0.0,
              std::string_view name = {});

// ===== Pipeline stages =====================================================

struct StageListOptions {
  Wording wording = Wording::names_value;
  // false: a `pipeline` that is not set means no stages (the measurement,
  // the verification). true: only an absent `pipeline` means no stages and
  // any other value that is not a list is refused (the C header export).
  bool only_absent_is_empty = false;
};

// The stage list of a design. Refuses a design that is not a map
// ("design must be a map, got X" / "the design must be a map, not T") and a
// pipeline that is not a list ("pipeline must be a list, got X" / "the
// design's pipeline must be a list of stage maps, not T").
const Value& pipeline(const Value& design, const StageListOptions& options = {});

// Stage `index` of a stage list as a map: TypeError "pipeline stage must be
// a map, got X" (names_value) or "pipeline stage <index> must be a map, not
// T" (names_type).
const Value& stage(const Value& stages, std::size_t index, Wording wording = Wording::names_value);

// Whether the stage's `type` is the text `type` (exact, case-sensitive); a
// stage without a text `type` matches no type.
bool is_type(const Value& stage, std::string_view type);

// The first or the last stage of `type`, checking every stage walked on the
// way to be a map (as stage() does); nullptr when there is none.
enum class Which { first, last };
const Value* find_stage(const Value& stages, std::string_view type, Which which,
                        Wording wording = Wording::names_value);

// ---- Notch sections (the `sos` of an iir_notch or high_pass stage) ----
//
// A `sos` whose first element is not a list is one flat row; otherwise each
// element is a row b0, b1, b2, a0, a1, a2.
enum class SectionShape {
  // Every row is a list of exactly six numbers, or the stage is refused:
  // ValueError "sos array must be shape (n_sections, 6)"; a value that does
  // not convert raises ValueError "sos: cannot convert ..."; a0 must be 1
  // (ValueError "sos[:, 3] should be all ones"). The measurement's filtering
  // and the figure set.
  matrix,
  // Rows whose length (of a list, a map or a text) is not six are skipped
  // without a message; the rows are returned unread. A `sos` that is set but
  // neither a list nor a text raises TypeError "the sos of <where> must be a
  // list, not T"; a row without a length raises TypeError "object of type 'T'
  // has no len(): sos row <r> of <where>". The C header export.
  rows_of_six,
};

// When a stage's `sos` holds sections at all.
enum class SectionsPresent {
  // `sos` holds at least one number somewhere (so none, [] and [[]] hold
  // none): the measurement skips such a stage.
  holds_a_value,
  // `sos` is set (truthy): the C header export and the figure set.
  set,
  // The key `sos` is present, whatever it holds: none, [] and [[]] are
  // refused by the shape (SectionShape::matrix), as the filtering library
  // refuses them. The production flow's apply_pipeline.
  key_present,
};

struct Sections {
  std::vector<const Value*> rows;  // the rows taken, in order, as stored
  dsp::Sos values;                 // SectionShape::matrix only: the rows as numbers
};

// The sections of `stage` (nullopt when it holds none, by `present`).
// `where` names the stage in messages of SectionShape::rows_of_six.
std::optional<Sections> notch_sections(const Value& stage, SectionShape shape, SectionsPresent present,
                                       std::string_view where = {});

// ---- FIR taps and cutoff (of a fir_lpf stage) ----

enum class TapsReading {
  // The taps as numbers: nullopt when `taps` is absent, none or holds no
  // number (the stage is skipped); ValueError "taps must be a list of
  // numbers, got X" for a non-list, "taps: cannot convert ..." for a value.
  // The measurement (filtering and the FIR response figures).
  numbers,
  // The stored list: nullopt when `taps` is not set; TypeError "the taps of
  // the fir_lpf stage must be a list of reals, not T" when it is set but not
  // a list. Values are not read. The C header export and the figure set.
  list,
  // The taps as numbers whenever the key `taps` is present: nullopt only
  // when it is absent; none or another non-list raises ValueError "taps must
  // be a list of numbers, got X", an empty list ValueError "v cannot be
  // empty", a nested list or a value that does not convert "taps: cannot
  // convert ...". The production flow's apply_pipeline.
  numbers_when_present,
};

struct Taps {
  const Value* list = nullptr;  // the stored `taps`
  std::vector<double> values;   // TapsReading::numbers only
};

std::optional<Taps> fir_taps(const Value& stage, TapsReading reading);

// The stage's `cutoff` in Hz: `fallback` when absent, otherwise read as a
// number (ValueError "cutoff: cannot convert ..."). A none cutoff raises.
double fir_cutoff(const Value& stage, double fallback);

// The same for the measurement's band edge: `fallback` also when the cutoff
// does not convert. No error.
double fir_band_edge(const Value& stage, double fallback);

// The stored `cutoff` when it is set, else nullptr (the C header export,
// which writes the value as it stands).
const Value* fir_cutoff_value(const Value& stage);

// ---- Notch centre and the despike kernel ----

// An iir_notch stage's `center` in Hz; nullopt when absent or when it does
// not convert to a number (such a stage is passed over by the measurement
// and the tonal-frequency picker). No error.
std::optional<double> notch_center(const Value& stage);

enum class KernelReading {
  // Any value that converts to a whole number (core::to_int): ValueError
  // "kernel: cannot convert ..." otherwise.
  whole_number,
  // A positive odd integer, checked before any conversion: none is the
  // median filter's own default 3; a value that is not an integer (a real,
  // a text, a truth value) raises TypeError "kernel must be an integer, got
  // X"; an even one ValueError "Each element of kernel_size should be odd.",
  // a negative one ValueError "kernel must be a positive odd integer, got N".
  // The production flow's apply_pipeline.
  positive_odd_integer,
};

// A despike stage's median-filter length: `kernel` of its `params`, 3 when
// either is missing (TypeError "params must be a map, got X"), read by
// `reading`.
std::int64_t despike_kernel(const Value& stage, KernelReading reading = KernelReading::whole_number);

// ===== The user's specification ============================================

// The specification kept in a design's notes: `user_spec` of `design_notes`,
// each level an empty map when not set. TypeError "design_notes must be a
// map, got X" / "user_spec must be a map, got X".
const Value& design_user_spec(const Value& design);

// A specification given as an argument: none is an empty map, any other
// value must be a map (TypeError "user_spec must be a map, got X").
const Value& user_spec_argument(const Value& user_spec);

// When a specification value counts as given.
enum class SpecPresence {
  // Present and not none (`main_tone_hz`, `max_useful_band_hz`,
  // `min_prominence_db`).
  present,
  // Set: present and truthy (the designer's `main_tone_tol_hz`,
  // `min_tonal_suppression_db` in choose_Q).
  set,
  // A target: present, not none and not the empty text (the verification's
  // targets; 0 and false are given and read as 0).
  target,
};

// The specification's number under `key`, nullopt when not given by
// `presence`; ValueError "<key>: cannot convert X to a number".
std::optional<double> spec_number(const Value& spec, std::string_view key, SpecPresence presence);
// The same as a whole number (core::to_int): ValueError "<key>: cannot
// convert X to a whole number".
std::optional<std::int64_t> spec_count(const Value& spec, std::string_view key, SpecPresence presence);

// The tolerance around the main tone in Hz.
enum class MainToneTolerance {
  // `main_tone_tol_hz` when that key is present, else `main_tone_tolerance_hz`
  // when present, else 25.0; a present value that is not set gives 0.0. The
  // tonal-frequency picker of the measurement.
  picker,
  // `main_tone_tol_hz` when set, else 1.0. The designer.
  designer,
};
double main_tone_tolerance_hz(const Value& spec, MainToneTolerance rule);

// ===== Tonal-peak entries ==================================================

// The analysis's `tonal_peaks` (not set: an empty list; TypeError
// "tonal_peaks must be a list, got X").
const Value& tonal_peaks(const Value& analysis);

// A `tonal_peaks` entry as a map: TypeError "tonal peak must be a map, got X".
const Value& peak_entry(const Value& entry);

// The entry's frequency value, unread.
enum class PeakFrequencyKeys {
  // `freq` only: nullptr when absent. The measurement.
  freq,
  // `freq` when set, else `freq_hz` when present and not none, else nullptr.
  // The designer.
  freq_or_freq_hz,
};
const Value* peak_frequency_value(const Value& peak, PeakFrequencyKeys keys);

// The entry's number under `key` as the measurement reads it where an
// unreadable entry is passed over: nullopt when the entry is not a map, when
// the key is absent and there is no `fallback`, or when the value does not
// convert (a none included). No error.
std::optional<double> readable_peak_number(const Value& entry, std::string_view key,
                                           std::optional<double> fallback);

// The entry's coverage value: `frame_coverage` when set, else
// `frames_present_ratio` (none when absent).
const Value& peak_coverage_value(const Value& peak);

// "tonal_peaks[<i>].<key>", the name the designer's messages give an entry's value.
std::string peak_value_name(std::size_t index, std::string_view key);

}  // namespace tonewell::filter_designer::records
