/*
 * Implements callable host objects that forward to C++ functions. define() fixes a FunctionSpec
 * for the life of the process, and make_function() joins it with a tuple of captures in a
 * garbage-collected object. A call enters native_vectorcall, which sorts positional and keyword
 * arguments into one slot per parameter, fills in defaults, runs the implementation and turns a
 * C++ exception into a host error. Binding, introspection and repr read the same spec as the call
 * does. The two object types are created on first use and cached without a lock, so callers must
 * hold the GIL.
 */
#include "native_function.hpp"

#include <structmember.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "host_args.hpp"

namespace zeptrel::host {

using namespace nb::literals;

namespace {

// Size of the slot array each call keeps on its stack. define() refuses longer parameter lists,
// which is what keeps the indexing in native_vectorcall within bounds; a method's self counts
// towards the limit.
constexpr std::size_t kMaxParams = 16;

// Layout of a function object. The definition is shared and not owned; captures and dict are owned
// references, and both may be null, dict until attributes are first stored and captures once the
// collector has cleared them.
struct NativeFunction {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionSpec* definition;
  PyObject* captures;
  PyObject* dict;
};

// Kinds without a case of their own end up as RuntimeError.
PyObject* exception_type_for(nb::exception_type type) {
  switch (type) {
    case nb::exception_type::stop_iteration:
      return PyExc_StopIteration;
    case nb::exception_type::index_error:
      return PyExc_IndexError;
    case nb::exception_type::key_error:
      return PyExc_KeyError;
    case nb::exception_type::value_error:
      return PyExc_ValueError;
    case nb::exception_type::type_error:
      return PyExc_TypeError;
    case nb::exception_type::buffer_error:
      return PyExc_BufferError;
    case nb::exception_type::import_error:
      return PyExc_ImportError;
    case nb::exception_type::attribute_error:
      return PyExc_AttributeError;
    default:
      return PyExc_RuntimeError;
  }
}

// Turns the C++ exception in flight into the host's error indicator; `operation` names the
// function for errors whose own text would not.
void set_error_from_current_exception(const char* operation) {
  // Must be called from inside a catch block, since it rethrows to find the type. The order of the
  // handlers matters: the specific types derive from std::exception and would be swallowed if that
  // handler came first. A python_error is restored as it was, keeping the host's original
  // exception.
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (nb::builtin_exception& e) {
    PyErr_SetString(exception_type_for(e.type()), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_Format(PyExc_MemoryError, "%s: out of memory", operation);
  } catch (const std::length_error&) {  // a container asked for more elements than it can hold
    PyErr_Format(PyExc_MemoryError, "%s: the result would not fit in memory", operation);
  } catch (const std::bad_cast&) {
    PyErr_SetString(PyExc_TypeError, "a value could not be converted to the expected type");
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
}

// Counts the empty slots first, because the separator depends on the total: two names read 'a' and
// 'b', three read 'a', 'b', and 'c'. Returns null with the TypeError set, so the caller can return
// the result directly.
PyObject* format_missing(const FunctionSpec& definition, PyObject** slots) {
  std::string names;
  std::size_t missing = 0, seen = 0;
  for (std::size_t i = 0; i < definition.params.size(); ++i)
    if (!slots[i]) ++missing;
  for (std::size_t i = 0; i < definition.params.size(); ++i) {
    if (slots[i]) continue;
    ++seen;
    if (seen > 1) names += (seen == missing) ? (missing > 2 ? ", and " : " and ") : ", ";
    names += "'";
    names += definition.params[i].name;
    names += "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
               definition.name, missing, missing == 1 ? "" : "s", names.c_str());
  return nullptr;
}

// The slots hold borrowed references: the caller keeps the arguments alive during the call, and
// the spec keeps the defaults.
PyObject* native_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  auto* self = reinterpret_cast<NativeFunction*>(callable);
  const FunctionSpec& definition = *self->definition;
  const std::size_t count = definition.params.size();
  const std::size_t accepted = definition.positional_params;
  // The macro strips the flag bit that the vectorcall protocol may set in nargsf; the raw value is
  // not a count.
  const std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  PyObject* slots[kMaxParams] = {};
  // Has to precede the copy below, which would otherwise write positional arguments into
  // keyword-only slots or past the array.
  if (positional > accepted)
    return PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given",
                        definition.name, accepted, accepted == 1 ? "" : "s", positional,
                        positional == 1 ? "was" : "were");
  for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // The value count stands for not found, and both searches stop as soon as index changes.
    std::size_t index = count;
    // Keyword names written in source are normally interned, so comparing pointers usually settles
    // it; the second loop compares text for names built at run time, as with **kwargs.
    for (std::size_t i = 0; i < count && index == count; ++i)
      if (definition.interned_names[i] == key) index = i;
    for (std::size_t i = 0; i < count && index == count; ++i)
      if (PyUnicode_Compare(definition.interned_names[i], key) == 0) index = i;
    if (index == count)
      return PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                          definition.name, key);
    // Catches a parameter given both ways, as in f(1, x=2) where x comes first. This works only
    // because defaults have not been filled in yet.
    if (slots[index])
      return PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                          definition.name, definition.params[index].name);
    // Keyword values follow the positional ones in args, in the order of kwnames: with two
    // positionals, the first keyword's value is args[2].
    slots[index] = args[positional + static_cast<std::size_t>(k)];
  }
  for (std::size_t i = 0; i < count; ++i)
    if (!slots[i] && definition.params[i].default_value.is_valid())
      slots[i] = definition.params[i].default_value.ptr();
  // Past this check every parameter has a value, so implementations can index CallArgs without
  // testing for null.
  for (std::size_t i = 0; i < count; ++i)
    if (!slots[i]) return format_missing(definition, slots);
  // No C++ exception may unwind into the interpreter. On success release() hands the result's
  // reference to the caller; on failure the error is set and null returned.
  try {
    return definition.impl(CallArgs(slots, self->captures)).release().ptr();
  } catch (...) {
    set_error_from_current_exception(definition.name);
    return nullptr;
  }
}

PyObject* native_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  const FunctionSpec& definition = *reinterpret_cast<NativeFunction*>(self)->definition;
  // Looked up on the class itself there is no instance, so the function comes back unbound, as it
  // does for plain functions stored on a class.
  if (!definition.binds_self || instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// Instances of heap types own a reference to their type, so the type is visited too; without it
// the collector could not account for cycles running through the type.
int native_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_VISIT(f->captures);
  Py_VISIT(f->dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Leaves the object callable in form but without captures, a state CallArgs::capture checks for.
int native_clear(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_CLEAR(f->captures);
  Py_CLEAR(f->dict);
  return 0;
}

// Untracking comes first so that the collector cannot visit a half-cleared object. The type is
// read beforehand and released last, since tp_free still needs it.
void native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  native_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

const FunctionSpec& spec_of(PyObject* self) {
  return *reinterpret_cast<NativeFunction*>(self)->definition;
}

PyObject* text_or_none(const char* text) {
  return text ? PyUnicode_FromString(text) : Py_NewRef(Py_None);
}

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(spec_of(self).name); }
PyObject* get_qualname(PyObject* self, void*) {
  return PyUnicode_FromString(spec_of(self).qualname);
}
PyObject* get_module(PyObject* self, void*) { return PyUnicode_FromString(spec_of(self).module); }
PyObject* get_doc(PyObject* self, void*) { return text_or_none(spec_of(self).doc); }

// Builds a new dictionary on each read, so changes a caller makes to it do not stick. Values are
// the annotation strings as declared, not evaluated types.
PyObject* get_annotations(PyObject* self, void*) {
  const FunctionSpec& definition = spec_of(self);
  nb::dict annotations;
  try {
    for (const Param& p : definition.params)
      if (p.annotation) annotations[p.name] = p.annotation;
    if (definition.return_annotation) annotations["return"] = definition.return_annotation;
  } catch (...) {
    set_error_from_current_exception(definition.name);
    return nullptr;
  }
  return annotations.release().ptr();
}

// Built on demand from the inspect module, with Parameter.empty marking a missing default or
// annotation. self is listed for methods; inspect drops it when asked about a bound method.
PyObject* get_signature(PyObject* self, void*) {
  const FunctionSpec& definition = spec_of(self);
  try {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object empty = parameter.attr("empty");
    nb::list params;
    for (const Param& p : definition.params)
      params.append(parameter(
          p.name, parameter.attr(p.keyword_only ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD"),
          "default"_a = p.default_value.is_valid() ? p.default_value : empty,
          "annotation"_a = p.annotation ? nb::object(nb::str(p.annotation)) : empty));
    nb::object ret =
        definition.return_annotation ? nb::object(nb::str(definition.return_annotation)) : empty;
    return inspect.attr("Signature")(params, "return_annotation"_a = ret).release().ptr();
  } catch (...) {
    set_error_from_current_exception(definition.name);
    return nullptr;
  }
}

PyObject* native_repr(PyObject* self) {
  const FunctionSpec& definition = spec_of(self);
  return PyUnicode_FromFormat("<native function %s.%s>", definition.module, definition.qualname);
}

// Copies of a function are the function itself, as for the host's own functions, so modules
// holding native hooks can still be copied.
PyObject* native_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

// __deepcopy__ receives the memo dictionary as its one argument, hence METH_O; the shared
// implementation ignores it.
PyMethodDef native_methods[] = {
    {"__copy__", native_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", native_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Apart from __dict__ these have no setter, so assigning to them raises AttributeError.
PyGetSetDef native_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These special member names are how PyType_FromSpec learns the two offsets. Without them the
// vectorcall flag would have no pointer to read and the generic __dict__ accessors no place to
// keep the dictionary.
PyMemberDef native_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot native_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(native_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(native_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(native_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(native_repr)},
    {Py_tp_getset, native_getset},
    {Py_tp_methods, native_methods},
    {Py_tp_members, native_members},
    {0, nullptr},
};

// Without the base-type flag, the types cannot be subclassed.
constexpr unsigned long kNativeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE;

// Methods get their own type, flagged so that the interpreter may call them without first
// building a bound method; plain functions must not carry that flag.
PyType_Spec method_type_spec = {"zeptrel.native_method", sizeof(NativeFunction), 0,
                                kNativeFlags | Py_TPFLAGS_METHOD_DESCRIPTOR, native_slots};
PyType_Spec function_type_spec = {"zeptrel.native_function", sizeof(NativeFunction), 0,
                                  kNativeFlags, native_slots};

// The cached reference is never released. A failed creation leaves the entry null, so the next
// call tries again.
PyTypeObject* native_type(bool binds_self) {
  static PyTypeObject* types[2] = {nullptr, nullptr};
  PyTypeObject*& type = types[binds_self ? 1 : 0];
  if (!type) {
    type = reinterpret_cast<PyTypeObject*>(
        PyType_FromSpec(binds_self ? &method_type_spec : &function_type_spec));
    if (!type) throw nb::python_error();
  }
  return type;
}

}  // namespace

const FunctionSpec* define(FunctionSpec definition) {
  if (definition.params.size() > kMaxParams) throw std::logic_error("too many parameters");
  auto* kept = new FunctionSpec(std::move(definition));  // lives as long as the process
  // Interned here once so that calls can match keywords by pointer.
  for (const Param& p : kept->params)
    kept->interned_names.push_back(PyUnicode_InternFromString(p.name));
  // Counts up to the first keyword-only parameter: self, x and a keyword-only y give 2. An
  // ordinary parameter placed after y would not be counted, which is why keyword-only ones must
  // come last.
  kept->positional_params = 0;
  while (kept->positional_params < kept->params.size() &&
         !kept->params[kept->positional_params].keyword_only)
    ++kept->positional_params;
  return kept;
}

// The allocation comes back with its fields uninitialised, so each one is set before the object is
// tracked; the collector may traverse it from then on. The allocation also takes the reference to
// the type that native_dealloc gives back.
nb::object make_function(const FunctionSpec* definition, nb::tuple captures) {
  PyTypeObject* type = native_type(definition->binds_self);
  auto* f = PyObject_GC_New(NativeFunction, type);
  if (!f) throw nb::python_error();
  f->vectorcall = native_vectorcall;
  f->definition = definition;
  // Moves the tuple's reference into the object, where native_clear later drops it.
  f->captures = captures.release().ptr();
  f->dict = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return nb::steal(reinterpret_cast<PyObject*>(f));
}

namespace {

const FunctionSpec* define_declared(const char* module, Declaration&& d, NativeImpl impl,
                                    bool binds_self) {
  // For "Outer.run" the name is "run", and without a dot it is the whole string. It points into
  // qualname, so that string must live as long as the spec, that is, for the life of the process.
  const char* dot = std::strrchr(d.qualname, '.');
  const char* name = dot ? dot + 1 : d.qualname;
  // Done before define() so that self is counted and interned like any other parameter, and can
  // receive the bound instance in slot 0.
  if (binds_self) d.params.insert(d.params.begin(), Param{"self"});
  return define({module, name, d.qualname, std::move(d.params), d.return_annotation, d.doc,
                 binds_self, impl});
}

}  // namespace

const FunctionSpec* define_function(const char* module, Declaration declaration, NativeImpl impl) {
  return define_declared(module, std::move(declaration), impl, false);
}

const FunctionSpec* define_method(const char* module, Declaration declaration, NativeImpl impl) {
  return define_declared(module, std::move(declaration), impl, true);
}

// Each call keeps a new spec for good; to make many functions of one kind, define once and call
// make_function repeatedly.
nb::object function(const char* module, Declaration declaration, NativeImpl impl,
                    nb::tuple captures) {
  return make_function(define_function(module, std::move(declaration), impl), captures);
}

nb::object method(const char* module, Declaration declaration, NativeImpl impl) {
  return make_function(define_method(module, std::move(declaration), impl));
}

// Calls the host's staticmethod type, so the result is a wrapper object to store in a class
// namespace.
nb::object static_method(nb::object function) {
  return nb::borrow(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(function);
}

// Writes the three special entries into the caller's dictionary, replacing existing ones, before
// calling type. A null doc is stored as None.
nb::object make_class(const char* module, const char* name, nb::dict namespace_, const char* doc,
                      nb::tuple bases) {
  if (nb::len(bases) == 0)
    bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  namespace_["__module__"] = module;
  namespace_["__qualname__"] = name;
  namespace_["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
  return nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, namespace_);
}

}  // namespace zeptrel::host
