#pragma once
// Native functions that behave like the host's own: bound as methods when stored on a class,
// called by position or keyword, and introspectable (__signature__, __annotations__, __doc__).
//
// Why not nanobind's own functions: our classes are plain host classes (one derives from
// torch.nn.Module, all keep their state in instance attributes), so their methods must be
// descriptors that bind `self` as a Python function does, report inspect.signature with the
// declared annotations and defaults, and refuse arguments with the host's own TypeError texts.
// nanobind's functions bind only inside an nb::class_ and convert arguments through their
// overload machinery before our argument rules can name the parameter at fault.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace zeptrel::host {

namespace nb = nanobind;

// One parameter: its name, its annotation as callers see it (nullptr for none), its default
// (an empty object for a required parameter) and whether it may only be passed by keyword
// (keyword-only parameters come last).
struct Param {
  const char* name;
  const char* annotation = nullptr;
  nb::object default_value = nb::object();
  bool keyword_only = false;
};

// The bound arguments of one call, in parameter order, and the function's captured objects.
class CallArgs {
 public:
  CallArgs(PyObject* const* slots, PyObject* captures) : slots_(slots), captures_(captures) {}
  nb::handle operator[](std::size_t i) const { return slots_[i]; }
  // Item i of the captures; a function whose captures the collector already cleared refuses.
  nb::handle capture(std::size_t i) const {
    if (!captures_ || static_cast<Py_ssize_t>(i) >= PyTuple_GET_SIZE(captures_))
      throw std::logic_error("native function called after its captured objects were released");
    return PyTuple_GET_ITEM(captures_, i);
  }

 private:
  PyObject* const* slots_;
  PyObject* captures_;
};

using NativeImpl = nb::object (*)(const CallArgs&);

struct FunctionSpec {
  const char* module;
  const char* name;
  const char* qualname;
  std::vector<Param> params;      // methods list `self` first
  const char* return_annotation;  // nullptr: none
  const char* doc;                // nullptr: none
  bool binds_self;                // looked up on an instance, the function binds it as `self`
  NativeImpl impl;
  std::vector<PyObject*> interned_names = {};  // filled by define()
  std::size_t positional_params = 0;  // the leading parameters that are not keyword-only; ditto
};

// Keeps a definition for the life of the process; functions made from it share it.
const FunctionSpec* define(FunctionSpec definition);

// A new function object for `definition`; `captures` (a tuple) is handed to every call.
nb::object make_function(const FunctionSpec* definition, nb::tuple captures = nb::tuple());

// What callers see of a function: its qualified name (the name is its last dotted part), its
// parameters, its return annotation (nullptr: none) and its docstring (nullptr: none).
struct Declaration {
  const char* qualname;
  std::vector<Param> params;
  const char* return_annotation = nullptr;
  const char* doc = nullptr;
};

// Specs of a plain function and of a method, whose `self` is added in front of the parameters.
const FunctionSpec* define_function(const char* module, Declaration declaration, NativeImpl impl);
const FunctionSpec* define_method(const char* module, Declaration declaration, NativeImpl impl);

// Shorthands that define and make at once.
nb::object function(const char* module, Declaration declaration, NativeImpl impl,
                    nb::tuple captures = nb::tuple());
nb::object method(const char* module, Declaration declaration, NativeImpl impl);
nb::object static_method(nb::object function);

// A plain host class, made as type(name, bases, namespace) would make it; the bases default to
// the host's root object.
nb::object make_class(const char* module, const char* name, nb::dict namespace_, const char* doc,
                      nb::tuple bases = nb::tuple());

}  // namespace zeptrel::host
