#pragma once
// Small questions to host objects that every module asks the same way: interned names, kept
// handles, checked results, truth values, list/tuple unpacking and attributes that may be missing.
#include <nanobind/nanobind.h>

namespace zeptrel::host {

namespace nb = nanobind;

// The interned string for the literal `text`, made once: lookups that run on every call then
// hash a pointer instead of building a string.
PyObject* key(const char* text);

// A new reference to `value` that is never released. Host objects read on every call (modules,
// classes, functions, constants) are kept this way: each extension module's in a state struct of
// such handles that it fills when it loads, the host helpers' in a function-local static filled on
// first use; interned names are key()'s.
PyObject* keep(nb::handle value);

// Owns a new reference returned by the C API, raising the pending error for a null result.
nb::object checked(PyObject* result);

// The host's truth value of `value`.
bool truthy(nb::handle value);

// getattr(value, name, None), without raising for a missing attribute.
nb::object optional_attr(nb::handle value, const char* name);

// The instance dictionary of `value` (made now if it has none yet), raising when it cannot have
// one; and its entry under the interned `name`, or an invalid object. Plain lookup finds that
// entry first unless the class has a data descriptor of that name.
nb::object instance_dict(nb::handle value);
nb::object instance_entry(nb::handle value, PyObject* name);

// Whether `value.name` is `function` bound to `value`, as its class defines it: what a subclass
// or the instance itself puts in its place, or a class with its own attribute lookup, is not.
bool own_method(nb::handle value, PyObject* name, PyObject* function);

// list(value) and tuple(value) as the host spells them.
nb::list as_list(nb::handle value);
nb::tuple as_tuple(nb::handle value);

}  // namespace zeptrel::host
