// Small questions to host objects shared by every module (see py_objects.hpp).
#include "py_objects.hpp"

#include <unordered_map>

namespace zeptrel::host {

PyObject* key(const char* text) {
  static auto* keys = new std::unordered_map<const char*, PyObject*>();
  auto [it, inserted] = keys->try_emplace(text, nullptr);
  if (inserted) {
    it->second = PyUnicode_InternFromString(text);
    if (!it->second) {
      keys->erase(it);
      throw nb::python_error();
    }
  }
  return it->second;
}

nb::object checked(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

bool truthy(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result == 1;
}

nb::object optional_attr(nb::handle value, const char* name) {
  PyObject* result = PyObject_GetAttr(value.ptr(), key(name));
  if (result) return nb::steal(result);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

nb::list as_list(nb::handle value) {
  PyObject* list = PySequence_List(value.ptr());
  if (!list) throw nb::python_error();
  return nb::steal<nb::list>(list);
}

nb::tuple as_tuple(nb::handle value) {
  PyObject* tuple = PySequence_Tuple(value.ptr());
  if (!tuple) throw nb::python_error();
  return nb::steal<nb::tuple>(tuple);
}

}  // namespace zeptrel::host
