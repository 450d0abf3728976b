#pragma once
// The edge between Python and the library: records to and from Python
// objects, sample arrays in and out, Python truth values, Python exceptions
// carried through the library, and the rule for native calls (the GIL is
// released and one process-wide lock serialises them).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/error.h"
#include "tonewell/core/value.h"

namespace tonewell::python {

namespace py = pybind11;

// Objects with no record form met while converting one call's arguments.
// They travel through the library as unwritable values that name their place
// here, and come back as the very same objects in the call's results.
class ForeignObjects {
 public:
  // Keeps `obj` and returns the tag (`kind` and its place) that names it.
  std::string tag(py::handle obj, std::string_view kind);
  // The kept object behind an unwritable value tagged with `kind`, or a null
  // handle.
  py::handle find(const Value& v, std::string_view kind) const;

 private:
  py::list objects_;
};

// How values of foreign types (NumPy scalars and arrays, sets, ...) convert:
// `unwritable` as the JSON writer of the reference runtime would refuse them
// (the caller's specification map), `as_data` NumPy values as the numbers
// and lists they hold (records and samples handed in as data).
enum class Foreign { unwritable, as_data };

// A Python object as a record. Never raises: what has no record form becomes
// an unwritable value whose message is the one the JSON writer reports.
Value from_python(py::handle obj, Foreign foreign, ForeignObjects* keep = nullptr);

// A record as Python objects: maps as dicts in key order, lists as lists,
// integers as int, reals as float, texts as str (bytes that are not UTF-8 as
// surrogate escapes), none as None.
py::object to_python(const Value& v, const ForeignObjects* kept = nullptr);

// float64 arrays out.
py::array_t<double> to_array(std::span<const double> values);
py::array_t<double> to_array(std::span<const double> values, const std::vector<std::size_t>& shape);

// Samples in: a NumPy array or any sequence of numbers, as C-ordered float32
// or float64 values with their shape (a copy only where the dtype or layout
// differs).
struct FloatSamples {
  py::array_t<float, py::array::c_style | py::array::forcecast> array;
  std::vector<std::size_t> shape;
  std::span<const float> values() const;
  ai_noise_analyzer::infer::SampleView view() const;
};
struct DoubleSamples {
  py::array_t<double, py::array::c_style | py::array::forcecast> array;
  std::span<const double> values() const;
};
FloatSamples float_samples(py::handle obj);
DoubleSamples double_samples(py::handle obj);
// True for a NumPy array of float32 values.
bool is_float32_array(py::handle obj);

// The Python truth value of `obj` (its __bool__ / __len__); their errors pass.
bool truthy(py::handle obj);

// An ordinary Python exception (an Exception subclass) raised by a caller's
// function inside the library: an ordinary library error of the Python kind,
// which turns back into the original exception if it reaches Python.
class PythonError : public Error {
 public:
  PythonError(std::string kind, std::string message, py::error_already_set original)
      : Error(std::move(message)), kind_(std::move(kind)), original_(std::move(original)) {}
  const char* kind() const noexcept override { return kind_.c_str(); }
  void restore() { original_.restore(); }

 private:
  std::string kind_;
  py::error_already_set original_;
};

// Any other Python exception (KeyboardInterrupt, SystemExit, a
// BaseException subclass) on its way through the library: deliberately not a
// std::exception, so no guard of the library catches it.
struct PythonInterrupt {
  py::error_already_set original;
};

// Calls a caller's Python function with two integers, taking the GIL for
// the call; its exceptions become PythonError or PythonInterrupt. `fn` is
// borrowed: the caller keeps it alive.
void call_python(PyObject* fn, std::int64_t a, std::int64_t b);

// The lock that serialises the library's native work in this process (the
// FFT planner and its plan cache are shared). A caller's function run from
// inside a native call (the progress callback) may itself call the library
// on the same thread, hence recursive.
std::recursive_mutex& native_lock();

// Runs `f` with the GIL released and the native lock held (taken after the
// GIL is released, so a thread waiting for it never holds the GIL).
template <class F>
decltype(auto) native(F&& f) {
  struct Flush {
    ~Flush() { std::cout.flush(); }
  };
  py::gil_scoped_release release;
  std::lock_guard<std::recursive_mutex> lock(native_lock());
  Flush flush;
  return f();
}

// Registers the translation of library errors into Python exceptions.
void register_error_translation();

}  // namespace tonewell::python
