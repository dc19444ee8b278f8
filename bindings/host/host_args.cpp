/*
 * Turns Python argument values into C++ numbers or typed nanobind handles and, where a value does
 * not qualify, raises a Python error that names the argument. Failures leave as nb::python_error,
 * either through raise() or by throwing the error the C API has already set, so a caller needs no
 * result check. to_int64 and to_saturated_int64 both start from to_int and differ only beyond 64
 * bits; thread_count takes the stricter index protocol instead. The exact_ functions rest on
 * require_exact. All of it uses the Python C API, so the GIL must be held.
 */
#include "host_args.hpp"

#include <algorithm>
#include <cstdarg>
#include <limits>

#include "zeptrel/core/parallel.hpp"

namespace zeptrel::host {

// The Python error has to be set before the throw, because nb::python_error takes over whatever
// error is pending when it is constructed.
void raise(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw nb::python_error();
}

nb::int_ to_int(nb::handle value, const char* name) {
  // Only a plain int skips conversion; a bool or another int subclass goes on and comes out as a
  // plain int.
  if (PyLong_CheckExact(value.ptr())) return nb::borrow<nb::int_>(value);
  // PyNumber_Check admits what has an integer, index or float conversion; strings do not.
  if (!PyNumber_Check(value.ptr()))
    raise(PyExc_TypeError, "Argument '%.200s' must be a number (got %.200s)", name,
          Py_TYPE(value.ptr())->tp_name);
  // Passing the check above does not guarantee a conversion: a float NaN gets this far and fails
  // here with the host's ValueError, which is passed on unchanged.
  PyObject* converted = PyNumber_Long(value.ptr());
  if (!converted) throw nb::python_error();
  return nb::steal<nb::int_>(converted);
}

std::int64_t to_int64(nb::handle value, const char* name) {
  nb::int_ integer = to_int(value, name);
  int overflow = 0;
  // Out of range, this returns -1 and sets `overflow` without raising, so `overflow`, not the
  // result, tells failure from a real -1.
  const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow != 0)
    raise(PyExc_OverflowError, "Argument '%.200s' is too large for a 64-bit integer", name);
  return static_cast<std::int64_t>(result);
}

std::int64_t thread_count(nb::handle value, const char* name) {
  // An integer in the host's sense (an int, a NumPy integer), not a float or a string; a bool is
  // an int to the host and is taken as one.
  if (!PyIndex_Check(value.ptr()))
    raise(PyExc_TypeError,
          "Argument '%.200s' must be an integer number of threads, or 0 for every core this "
          "process may run on (got %.200s)",
          name, Py_TYPE(value.ptr())->tp_name);
  nb::object integer = nb::steal(PyNumber_Index(value.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow == 0 && count == -1 && PyErr_Occurred()) throw nb::python_error();
  // The sign of `overflow` keeps the error types consistent: -2**70 is a ValueError just as -1 is,
  // while 2**70 falls through to the OverflowError below.
  if (overflow < 0 || (overflow == 0 && count < 0))
    raise(PyExc_ValueError,
          "Argument '%.200s' must be 0 (every core this process may run on) or a positive "
          "number of threads, got %S",
          name, integer.ptr());
  if (overflow > 0)
    raise(PyExc_OverflowError,
          "Argument '%.200s' is %S, too large for a 64-bit number of threads; 0 means every core "
          "this process may run on",
          name, integer.ptr());
  // More threads than cores to run them only wait for one another: a count beyond the cores of
  // the affinity mask is taken as those cores.
  const std::int64_t cores = std::min(core::available_cores(), kMaxThreads);
  // With 8 cores available, 0 gives 8, 4 gives 4 and 100 gives 8; with 512 cores, 0 gives 256.
  return count == 0 ? cores : std::min<std::int64_t>(count, cores);
}

std::int64_t to_saturated_int64(nb::handle value, const char* name) {
  nb::int_ integer = to_int(value, name);
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  // For example, 2**70 becomes 2**63 - 1 and -2**70 becomes -2**63.
  if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
  if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(result);
}

double to_double(nb::handle value, const char* name) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  const double result = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid value, so the error indicator decides. Only a TypeError is reworded to
  // name the argument; others, such as the OverflowError for 10**400, pass through.
  if (result == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    raise(PyExc_TypeError, "Argument '%.200s' must be a real number (got %.200s)", name,
          Py_TYPE(value.ptr())->tp_name);
  }
  return result;
}

nb::float_ to_float(nb::handle value, const char* name) {
  if (PyFloat_CheckExact(value.ptr())) return nb::borrow<nb::float_>(value);
  return nb::float_(to_double(value, name));
}

void require_exact(nb::handle value, PyTypeObject* expected, const char* name) {
  PyTypeObject* given = Py_TYPE(value.ptr());
  if (given == expected) return;
  // An OrderedDict given for a dict gets this longer message; a list given for a tuple gets the
  // short one below.
  if (PyType_IsSubtype(given, expected))
    raise(PyExc_TypeError,
          "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). "
          "Subclasses of built-in types are not accepted; pass a plain %.200s.",
          name, expected->tp_name, given->tp_name, expected->tp_name);
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
        expected->tp_name, given->tp_name);
}

nb::tuple exact_tuple(nb::handle value, const char* name) {
  require_exact(value, &PyTuple_Type, name);
  return nb::borrow<nb::tuple>(value);
}

nb::str exact_str(nb::handle value, const char* name) {
  require_exact(value, &PyUnicode_Type, name);
  return nb::borrow<nb::str>(value);
}

nb::dict exact_dict(nb::handle value, const char* name) {
  require_exact(value, &PyDict_Type, name);
  return nb::borrow<nb::dict>(value);
}

}  // namespace zeptrel::host
