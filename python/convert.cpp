/*
 * Converts Python objects to records and back, copies sample arrays across the boundary, and
 * carries exceptions in both directions. A value that JSON cannot hold becomes an unwritable
 * record value; if a ForeignObjects store is supplied, the value also carries a tag with the
 * object's place in that store, and to_python follows the tag back to the same object. The store
 * must therefore outlive the call and be the one used for both directions. Apart from call_python,
 * which takes the GIL itself, and native_lock, the functions here touch Python state and expect
 * the caller to hold the GIL.
 */
#include "convert.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "tonewell/core/json.h"

namespace tonewell::python {

namespace {

// The tag of an unwritable value that names its object in ForeignObjects.
constexpr std::string_view kTagPrefix = "#obj:";
// The same for a dict entry whose key JSON cannot hold: the object kept is
// the pair (key, value).
constexpr std::string_view kItemTag = "#item:";
constexpr int kMaxDepth = core::kMaxJsonDepth;

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

std::string utf8_of(py::handle str) {
  // Lone surrogates (from a file name's undecodable bytes) pass through.
  PyObject* bytes = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
  // A failed encoding yields an empty string. The pending Python error is cleared so that it
  // cannot surface in a later, unrelated call.
  if (bytes == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// Declared early because the recursion is mutual: convert calls unwritable, which calls plain_of,
// which calls convert again.
Value convert(py::handle obj, Foreign foreign, ForeignObjects* keep, int depth);

std::string repr_of(py::handle obj) {
  try {
    return utf8_of(py::repr(obj));
  } catch (py::error_already_set&) {
    return "<" + type_name(obj) + " object>";
  }
}

bool is_numpy(py::handle obj);

// What the reading rules see of a foreign object: the Python values a NumPy
// value holds, the items of a set; nothing for any other object.
std::optional<Value> plain_of(py::handle obj, int depth) {
  // The nested conversions get a null store, since only the outer object is tagged and restored. A
  // failing tolist or iteration just means there is no plain form, so the error is dropped.
  try {
    if (is_numpy(obj) && py::hasattr(obj, "tolist")) return convert(obj.attr("tolist")(), Foreign::as_data, nullptr, depth + 1);
    if (PyAnySet_Check(obj.ptr())) return convert(py::list(py::reinterpret_borrow<py::object>(obj)), Foreign::as_data, nullptr, depth + 1);
  } catch (py::error_already_set&) {
  }
  return std::nullopt;
}

Value unwritable(py::handle obj, const std::string& message, ForeignObjects* keep, int depth = 0) {
  core::Unwritable parts;
  parts.message = message;
  parts.repr = repr_of(obj);
  if (auto plain = plain_of(obj, depth)) {
    parts.has_plain = true;
    parts.plain = std::move(*plain);
  }
  if (keep != nullptr) parts.tag = keep->tag(obj, kTagPrefix);
  return core::unwritable_value(parts);
}

bool is_numpy(py::handle obj) {
  // Arrays are recognised by type; NumPy scalars are recognised by their type's module being
  // exactly "numpy".
  if (py::isinstance<py::array>(obj)) return true;
  const py::handle type = py::type::handle_of(obj);
  if (!py::hasattr(type, "__module__")) return false;
  const std::string module = py::str(type.attr("__module__"));
  return module == "numpy";
}

// A dictionary key as the JSON writer turns it into text, or nothing for a
// key it refuses.
std::optional<std::string> key_text(py::handle key) {
  if (PyUnicode_Check(key.ptr())) return utf8_of(key);
  // bool is a subclass of int, so it must be tested before PyLong_Check; otherwise True would
  // become "True" instead of "true".
  if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
  if (key.is_none()) return "null";
  if (PyLong_Check(key.ptr())) return std::string(py::str(key));
  if (PyFloat_Check(key.ptr())) {
    const double d = PyFloat_AsDouble(key.ptr());
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    // Rebuilding a plain float avoids the repr of a float subclass, such as a NumPy float64
    // scalar, whose text may differ from "1.5".
    return std::string(py::repr(py::float_(d)));
  }
  return std::nullopt;
}

Value convert(py::handle obj, Foreign foreign, ForeignObjects* keep, int depth) {
  PyObject* p = obj.ptr();
  if (obj.is_none()) return Value();
  if (PyBool_Check(p)) return Value(p == Py_True);
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    // -1 is both a legal value and the error return, so it is rejected only when an error is
    // pending.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return Value(static_cast<std::int64_t>(v));
    PyErr_Clear();
    // Positive overflow gets a second try as unsigned: 2^63 fits there and is kept, while 2^64
    // fails and becomes unwritable. Integers below -2^63 go straight to unwritable.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(p);
      if (!PyErr_Occurred()) return Value(static_cast<std::uint64_t>(u));
      PyErr_Clear();
    }
    return unwritable(obj, "integer beyond 64 bits: " + std::string(py::str(obj)), keep);
  }
  if (PyFloat_Check(p)) return Value(PyFloat_AsDouble(p));
  if (PyUnicode_Check(p)) return Value(utf8_of(obj));
  // Only values that are not plain scalars reach this test, so a number or text at the limit still
  // converts. It also ends the descent into a list or dict that contains itself.
  if (depth >= kMaxDepth) return unwritable(obj, "maximum recursion depth exceeded while encoding a JSON object", keep);
  if (PyDict_Check(p)) {
    Value out = Value::object();
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
      if (const auto key = key_text(item.first)) {
        // Different keys can share one text: 1 and "1" both become "1", and the later entry
        // replaces the earlier one.
        out[*key] = convert(item.second, foreign, keep, depth + 1);
        continue;
      }
      // A key JSON cannot hold: the entry stays in its place under the key's
      // repr, as a value the writer refuses there with the key's message and
      // that turns back into the original entry.
      core::Unwritable parts;
      parts.message = "keys must be str, int, float, bool or None, not " + type_name(item.first);
      parts.repr = repr_of(item.second);
      // Unwritable values are held as binary, so a binary result means the entry's value has no
      // plain form to record.
      if (const Value plain = convert(item.second, Foreign::as_data, nullptr, depth + 1); !plain.is_binary()) {
        parts.has_plain = true;
        parts.plain = plain;
      }
      if (keep != nullptr) parts.tag = keep->tag(py::make_tuple(item.first, item.second), kItemTag);
      out[repr_of(item.first)] = core::unwritable_value(parts);
    }
    return out;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    Value out = Value::array();
    for (auto item : py::reinterpret_borrow<py::sequence>(obj)) out.push_back(convert(item, foreign, keep, depth + 1));
    return out;
  }
  if (foreign == Foreign::as_data && is_numpy(obj) && py::hasattr(obj, "tolist")) {
    // NumPy arrays and scalars: the Python values they hold.
    py::object plain;
    try {
      plain = obj.attr("tolist")();
    } catch (py::error_already_set&) {
      return unwritable(obj, "Object of type " + type_name(obj) + " is not JSON serializable", keep);
    }
    // Some NumPy scalars return themselves from tolist. Converting such a result again would make
    // no progress, so it falls through to unwritable.
    if (!is_numpy(plain)) return convert(plain, foreign, keep, depth + 1);
  }
  return unwritable(obj, "Object of type " + type_name(obj) + " is not JSON serializable", keep);
}

py::object text_to_python(const std::string& s) {
  // The library holds an undecodable byte b of a file name as U+DC00 + b;
  // any other byte that is not UTF-8 becomes its surrogate escape.
  PyObject* out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (out == nullptr) {
    PyErr_Clear();
    out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  }
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

}  // namespace

std::string ForeignObjects::tag(py::handle obj, std::string_view kind) {
  // The store only grows, so an index stays valid once handed out. The first object kept under
  // "#obj:" gets the tag "#obj:0".
  const std::size_t index = objects_.size();
  objects_.append(obj);
  return std::string(kind) + std::to_string(index);
}

py::handle ForeignObjects::find(const Value& v, std::string_view kind) const {
  const auto parts = core::unwritable_parts(v);
  // The tag must begin with the requested kind, so an "#item:" pair is never returned for an
  // "#obj:" lookup. A value converted without a store has no such prefix and also gives a null
  // handle.
  if (!parts || parts->tag.rfind(kind, 0) != 0) return {};
  const std::size_t index = std::stoul(parts->tag.substr(kind.size()));
  if (index >= objects_.size()) return {};
  return objects_[index];
}

Value from_python(py::handle obj, Foreign foreign, ForeignObjects* keep) {
  try {
    return convert(obj, foreign, keep, 0);
  } catch (py::error_already_set&) {
    // A dict or sequence whose iteration fails: no record form.
    return core::unwritable_value("Object of type " + type_name(obj) + " is not JSON serializable");
  }
}

py::object to_python(const Value& v, const ForeignObjects* kept) {
  switch (v.type()) {
    case Value::value_t::null: return py::none();
    case Value::value_t::boolean: return py::bool_(v.get<bool>());
    case Value::value_t::number_integer: return py::int_(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
    case Value::value_t::number_float: return py::float_(v.get<double>());
    case Value::value_t::string: return text_to_python(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      // The list is created at full length with unfilled slots, so each index must be assigned
      // before the list is handed out.
      py::list out(v.size());
      std::size_t i = 0;
      for (const auto& e : v) out[i++] = to_python(e, kept);
      return out;
    }
    case Value::value_t::object: {
      py::dict out;
      for (const auto& [k, e] : v.items()) {
        if (kept != nullptr) {
          // Such an entry was stored under its key's repr. The kept pair supplies the original key
          // and value, so that repr text does not appear in the result.
          if (py::handle item = kept->find(e, kItemTag)) {
            out[item[py::int_(0)]] = item[py::int_(1)];
            continue;
          }
        }
        out[text_to_python(k)] = to_python(e, kept);
      }
      return out;
    }
    case Value::value_t::binary:
      if (kept != nullptr) {
        if (py::handle obj = kept->find(v, kTagPrefix)) return py::reinterpret_borrow<py::object>(obj);
      }
      return py::none();
    default: return py::none();
  }
}

py::array_t<double> to_array(std::span<const double> values) {
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

py::array_t<double> to_array(std::span<const double> values, const std::vector<std::size_t>& shape) {
  // The product of the dimensions must equal values.size(), because the copy length comes from the
  // values and not from the shape.
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  py::array_t<double> out(dims);
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

std::span<const float> FloatSamples::values() const {
  return {array.data(), static_cast<std::size_t>(array.size())};
}

ai_noise_analyzer::infer::SampleView FloatSamples::view() const {
  ai_noise_analyzer::infer::SampleView v(values());
  v.ndim = shape.size();
  v.frames = shape.empty() ? 0 : shape[0];
  // Channels are total values over frames: shape (48000, 2) gives 96000 / 48000 = 2, and (48000,)
  // gives 1. No dimensions or zero frames gives 1, which avoids a division by zero.
  v.channels = shape.empty() || shape[0] == 0 ? 1 : values().size() / shape[0];
  if (shape.empty()) v.frames = 0;
  return v;
}

std::span<const double> DoubleSamples::values() const {
  return {array.data(), static_cast<std::size_t>(array.size())};
}

FloatSamples float_samples(py::handle obj) {
  FloatSamples s;
  // C order is required because values() exposes the buffer as one contiguous span. forcecast
  // admits narrowing, so float64 input loses precision here.
  s.array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(obj);
  if (!s.array) throw py::error_already_set();
  for (py::ssize_t i = 0; i < s.array.ndim(); ++i) s.shape.push_back(static_cast<std::size_t>(s.array.shape(i)));
  return s;
}

DoubleSamples double_samples(py::handle obj) {
  DoubleSamples s;
  s.array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
  if (!s.array) throw py::error_already_set();
  return s;
}

bool is_float32_array(py::handle obj) {
  // The dtype is compared by identity with the native float32 descriptor, so a byte-swapped
  // float32 array answers false.
  return py::isinstance<py::array>(obj) &&
         py::reinterpret_borrow<py::array>(obj).dtype().is(py::dtype::of<float>());
}

bool truthy(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

void call_python(PyObject* fn, std::int64_t a, std::int64_t b) {
  // Declared outside the try block so that the GIL is still held in the handler, which reads and
  // moves Python objects.
  py::gil_scoped_acquire gil;
  try {
    py::handle callable(fn);
    callable(a, b);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) {
      // Kind and message are copied into C++ strings before the exception is moved, so library
      // code can read them without the GIL.
      const std::string kind = py::str(e.type().attr("__name__"));
      const std::string message = py::str(e.value());
      throw PythonError(kind, message, std::move(e));
    }
    throw PythonInterrupt{std::move(e)};
  }
}

std::recursive_mutex& native_lock() {
  static std::recursive_mutex lock;
  return lock;
}

void register_error_translation() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Handler order matters: PythonError and pybind11's exceptions are also std::exceptions, so
      // they must be caught before the general handler, which would replace the original exception
      // with a new one built from its text.
      if (p) std::rethrow_exception(p);
    } catch (PythonInterrupt& e) {
      e.original.restore();
    } catch (PythonError& e) {
      e.restore();
    } catch (const py::error_already_set&) {
      throw;  // pybind11's own exceptions keep their own translation
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::exception& e) {
      // Library errors by their kind; standard exceptions by the kind the
      // library gives them.
      const auto* error = dynamic_cast<const Error*>(&e);
      const std::string kind = error != nullptr ? error->kind() : error_kind(e);
      // A kind that matches none of the names below is raised as RuntimeError.
      PyObject* type = PyExc_RuntimeError;
      if (kind == "ValueError") type = PyExc_ValueError;
      else if (kind == "TypeError") type = PyExc_TypeError;
      else if (kind == "KeyError") type = PyExc_KeyError;
      else if (kind == "IndexError") type = PyExc_IndexError;
      else if (kind == "ZeroDivisionError") type = PyExc_ZeroDivisionError;
      else if (kind == "FileNotFoundError") type = PyExc_FileNotFoundError;
      else if (kind == "OSError") type = PyExc_OSError;
      else if (kind == "MemoryError") type = PyExc_MemoryError;
      PyErr_SetString(type, e.what());
    }
  });
}

}  // namespace tonewell::python
