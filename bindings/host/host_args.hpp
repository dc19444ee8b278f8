#pragma once
// Argument rules shared by every extension module: how host values become parameters,
// and the errors raised when they cannot.
#include <nanobind/nanobind.h>

#include <cstdint>

namespace zeptrel::host {

namespace nb = nanobind;

// Raises `type` with a printf-style message formatted by the host (so %R, %S and %U work).
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// Integer parameter: an int is taken unchanged, any other number by integer conversion
// (2.9 -> 2, True -> 1); anything else raises TypeError.
nb::int_ to_int(nb::handle value, const char* name);
// Integer parameter converted on to a C++ integer; OverflowError when it does not fit.
std::int64_t to_int64(nb::handle value, const char* name);

// Integer parameter used as a count or a bound: values beyond the 64-bit range saturate, since
// no loop could tell them apart from the largest one.
std::int64_t to_saturated_int64(nb::handle value, const char* name);

// A `threads` argument: a positive integer is that many threads, 0 the cores this process may run
// on (its affinity mask); TypeError for anything but an integer, ValueError below 0,
// OverflowError beyond 64 bits. Counts beyond those cores, or beyond kMaxThreads (which bounds
// the memory each thread needs), are taken as the smaller of the two.
inline constexpr std::int64_t kMaxThreads = 256;
std::int64_t thread_count(nb::handle value, const char* name);

// Real-number parameter: the host's float conversion, TypeError when there is none.
double to_double(nb::handle value, const char* name);
nb::float_ to_float(nb::handle value, const char* name);

// Parameters that must have exactly one built-in type: subclasses, lists and None are refused.
void require_exact(nb::handle value, PyTypeObject* expected, const char* name);
nb::tuple exact_tuple(nb::handle value, const char* name);
nb::str exact_str(nb::handle value, const char* name);
nb::dict exact_dict(nb::handle value, const char* name);

}  // namespace zeptrel::host
