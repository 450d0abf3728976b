#include "tonewell/report_generator/c_header_export.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/read.h"

namespace tonewell::report_generator::c_header_export {

namespace {

constexpr const char* kFileName = "filter_coeffs.h";

// The record type names used in messages.
const char* type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "NoneType";
    case Value::value_t::boolean:
      return "bool";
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

// The length of a row candidate: elements of a list, members of a map,
// characters of a text. Anything else has no length.
std::size_t length_of(const Value& v, std::string_view what) {
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  }
  throw TypeError("object of type '" + std::string(type_name(v)) +
                  "' has no len(): " + std::string(what));
}

// What the header is made of, selected from the pipeline.
struct Selection {
  std::vector<const Value*> sections;  // rows of six, in pipeline order
  const Value* taps = nullptr;         // of the last fir_lpf stage
  const Value* cutoff = nullptr;       // of the last fir_lpf stage
};

Selection select_coefficients(const Value& design) {
  static const Value kEmptyList = Value::array();
  static const Value kZero = 0.0;

  Selection sel;
  if (!design.is_object()) {
    throw TypeError("the design must be a map, not " + std::string(type_name(design)));
  }
  const Value* pipeline = core::find(design, "pipeline");
  if (pipeline == nullptr) return sel;
  if (!pipeline->is_array()) {
    throw TypeError("the design's pipeline must be a list of stage maps, not " +
                    std::string(type_name(*pipeline)));
  }
  for (std::size_t i = 0; i < pipeline->size(); ++i) {
    const Value& stage = (*pipeline)[i];
    const std::string where = "pipeline stage " + std::to_string(i);
    if (!stage.is_object()) {
      throw TypeError(where + " must be a map, not " + type_name(stage));
    }
    const Value* type = core::find(stage, "type");
    if (type == nullptr || !type->is_string()) continue;
    const auto& kind = type->get_ref<const std::string&>();

    if (kind == "iir_notch") {
      const Value& sos = core::get_or(stage, "sos", kEmptyList);
      if (!core::is_truthy(sos)) continue;
      if (sos.is_array()) {
        if (sos.front().is_array()) {
          for (std::size_t r = 0; r < sos.size(); ++r) {
            const Value& row = sos[r];
            if (length_of(row, "sos row " + std::to_string(r) + " of " + where) == 6) {
              sel.sections.push_back(&row);
            }
          }
        } else if (sos.size() == 6) {
          sel.sections.push_back(&sos);
        }
      } else if (sos.is_string()) {
        // A text is a flat "row" of characters; one of length six is taken
        // and refused when its values are written.
        if (length_of(sos, "sos of " + where) == 6) sel.sections.push_back(&sos);
      } else {
        throw TypeError("the sos of " + where + " must be a list, not " + type_name(sos));
      }
    } else if (kind == "fir_lpf") {
      sel.taps = &core::get_or(stage, "taps", kEmptyList);
      sel.cutoff = &core::get_or(stage, "cutoff", kZero);
    }
  }
  return sel;
}

// "%.8f" of a number, followed by "f". Booleans count as 1 and 0.
std::string real_text(const Value& v, const std::string& what) {
  double x = 0.0;
  if (v.is_number()) {
    x = v.get<double>();
  } else if (v.is_boolean()) {
    x = v.get<bool>() ? 1.0 : 0.0;
  } else {
    throw TypeError(what + " must be a real number, not " + type_name(v));
  }
  return core::format_fixed(x, 8) + "f";
}

std::string real_text(double x) { return core::format_fixed(x, 8) + "f"; }

}  // namespace

namespace detail {

std::string render_c_header(const Value& design, double fs) {
  const Selection sel = select_coefficients(design);
  const std::size_t n_sections = std::max<std::size_t>(1, sel.sections.size());

  const bool have_taps = sel.taps != nullptr && core::is_truthy(*sel.taps);
  if (have_taps && !sel.taps->is_array()) {
    throw TypeError("the taps of the fir_lpf stage must be a list of reals, not " +
                    std::string(type_name(*sel.taps)));
  }
  const bool have_cutoff = sel.cutoff != nullptr && core::is_truthy(*sel.cutoff);

  std::string out;
  out.reserve(1024 + 64 * sel.sections.size() * 6 + (have_taps ? 40 * sel.taps->size() : 0));

  out += "/* Auto-generated filter coefficients.\n";
  out += " * Generated by Tonewell. DO NOT EDIT BY HAND.\n";
  out += " */\n";
  out += "\n";
  out += "#ifndef FILTER_COEFFS_H_\n";
  out += "#define FILTER_COEFFS_H_\n";
  out += "\n";
  out += "#include <stdint.h>\n";
  out += "\n";
  out += "#define FILTER_FS_HZ              (" + real_text(fs) + ")\n";
  out += "#define FILTER_IIR_NUM_SECTIONS   (" + std::to_string(n_sections) + "u)\n";
  if (have_taps) {
    out += "#define FILTER_FIR_NUM_TAPS       (" + std::to_string(sel.taps->size()) + "u)\n";
  } else {
    out += "#define FILTER_FIR_NUM_TAPS       (0u)\n";
  }
  if (have_cutoff) {
    out += "#define FILTER_FIR_CUTOFF_HZ      (" + real_text(*sel.cutoff, "the FIR cutoff") + ")\n";
  } else {
    out += "#define FILTER_FIR_CUTOFF_HZ      (0.0f)\n";
  }
  out += "\n";
  out += "/* IIR notch cascade coefficients (SOS)\n";
  out += " * Layout per section: [b0, b1, b2, a0, a1, a2]\n";
  out += " * a0 is expected to be 1.0f.\n";
  out += " */\n";

  if (!sel.sections.empty()) {
    out += "static const float g_filter_iir_sos[FILTER_IIR_NUM_SECTIONS][6] =\n";
    out += "{\n";
    for (std::size_t s = 0; s < sel.sections.size(); ++s) {
      const Value& row = *sel.sections[s];
      const std::string what = "section " + std::to_string(s) + " value";
      if (!row.is_array()) {
        throw TypeError(what + "s must be real numbers, not " + type_name(row));
      }
      out += "    { ";
      for (std::size_t k = 0; k < row.size(); ++k) {
        if (k > 0) out += ", ";
        out += real_text(row[k], what + " " + std::to_string(k));
      }
      out += s + 1 < sel.sections.size() ? " },  /* section " : " }   /* section ";
      out += std::to_string(s) + " */\n";
    }
    out += "};\n";
  } else {
    out += "static const float g_filter_iir_sos[1][6] =\n";
    out += "{\n";
    out += "    { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f },  /* bypass section */\n";
    out += "};\n";
  }
  out += "\n";

  out += "/* FIR low-pass coefficients */\n";
  if (have_taps) {
    out += "static const float g_filter_fir_taps[FILTER_FIR_NUM_TAPS] =\n";
    out += "{\n";
    for (std::size_t t = 0; t < sel.taps->size(); ++t) {
      out += "    " + real_text((*sel.taps)[t], "FIR tap " + std::to_string(t)) + ",  /* h[" +
             std::to_string(t) + "] */\n";
    }
    out += "};\n";
  } else {
    out += "static const float g_filter_fir_taps[1] =\n";
    out += "{\n";
    out += "    1.0f  /* bypass */\n";
    out += "};\n";
  }
  out += "\n";
  out += "#endif /* FILTER_COEFFS_H_ */\n";
  return out;
}

std::filesystem::path generate_c_header_impl(const Value& design, double fs,
                                             const std::filesystem::path& output_dir) {
  // The whole text is made before the file is touched, so a design that
  // cannot be written leaves an existing header as it was.
  const std::string text = render_c_header(design, fs);
  const std::filesystem::path path = output_dir / kFileName;

  // Text mode: the platform's line ends.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    const int err = errno;
    const std::string msg =
        "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
    if (err == ENOENT) throw FileNotFoundError(msg);
    throw OSError(msg);
  }
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), f);
  const int write_err = written == text.size() ? 0 : errno;
  const int close_rc = std::fclose(f);
  const int close_err = close_rc == 0 ? 0 : errno;
  if (write_err != 0 || written != text.size() || close_rc != 0) {
    const int err = write_err != 0 ? write_err : close_err;
    throw OSError("could not write '" + path.string() + "'" +
                  (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
  }
  return path;
}

}  // namespace detail

std::filesystem::path export_c_header(const Value& design, double fs,
                                      const std::filesystem::path& output_dir) {
  return detail::generate_c_header_impl(design, fs, output_dir);
}

std::filesystem::path generate_c_header(const Value& design, double fs,
                                        const std::filesystem::path& output_dir) {
  return detail::generate_c_header_impl(design, fs, output_dir);
}

}  // namespace tonewell::report_generator::c_header_export
