#include "arrays.hpp"

#include <nanobind/ndarray.h>

#include "host_args.hpp"
#include "py_objects.hpp"

// NumPy's array and descriptor structs, read with its inline accessors only: no call goes
// through NumPy's C API table, so the module needs no import_array and runs with any NumPy
// whose headers share this layout (every release since 1.7, NumPy 2 included).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

namespace zeptrel::host {

using namespace nb::literals;

nb::module_ numpy() {
  static PyObject* module = keep(nb::module_::import_("numpy"));
  return nb::borrow<nb::module_>(module);
}

namespace {

// Exactly NumPy's ndarray, not a subclass (whose memory may be reported differently).
bool is_exact_ndarray(nb::handle value) {
  static PyObject* ndarray_type = keep(numpy().attr("ndarray"));
  return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray_type);
}

// The array's NumPy type number when native code can read its memory as it lies (C-contiguous,
// aligned, native byte order); -1 otherwise.
int type_in_place(nb::handle array) {
  if (!is_exact_ndarray(array)) return -1;
  auto* a = reinterpret_cast<PyArrayObject*>(array.ptr());
  constexpr int kReadable = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
  if ((PyArray_FLAGS(a) & kReadable) != kReadable || PyArray_DESCR(a)->byteorder == NPY_OPPBYTE)
    return -1;
  return PyArray_DESCR(a)->type_num;
}

// NumPy's callables and dtypes that every call needs, looked up once.
struct NumpyObjects {
  PyObject* asarray;
  PyObject* empty;
  PyObject* float32;
  PyObject* float64;
};

const NumpyObjects& numpy_objects() {
  static const NumpyObjects objects = [] {
    nb::module_ np = numpy();
    auto kept = [&](const char* name) { return keep(np.attr(name)); };
    // dtype instances, which np.empty takes without converting a type each call
    auto dtype = [&](const char* name) { return keep(np.attr("dtype")(name)); };
    return NumpyObjects{kept("asarray"), kept("empty"), dtype("float32"), dtype("float64")};
  }();
  return objects;
}

// np.empty(shape, dtype), with the pointer to its C-contiguous memory.
template <typename T>
nb::object new_array(nb::handle shape, PyObject* dtype, T** data) {
  PyObject* args[] = {shape.ptr(), dtype};
  nb::object result = nb::steal(PyObject_Vectorcall(numpy_objects().empty, args, 2, nullptr));
  if (!result.is_valid()) throw nb::python_error();
  if (!is_exact_ndarray(result)) throw std::logic_error("np.empty returned another type");
  *data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.ptr())));
  return result;
}

}  // namespace

nb::object asarray_float32(nb::handle value) {
  // What np.asarray hands back unchanged (an aligned, C-contiguous float32 ndarray) is handed
  // back here without the call: scoring one sample meets the same arrays several times.
  if (type_in_place(value) == NPY_FLOAT) return nb::borrow(value);
  // np.asarray(value, np.float32, "C"): dtype and order are its second and third positional
  // parameters; C order, so that every layout reaches the engine as the same buffer.
  PyObject* args[] = {value.ptr(), numpy_objects().float32, key("C")};
  PyObject* result = PyObject_Vectorcall(numpy_objects().asarray, args, 3, nullptr);
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

namespace {

enum class Element { float32, float64, other };

// The memory of a C-contiguous, aligned NumPy array of rank `rank` in native byte order, read
// from the array object itself: every scoring call asks this of each fitted statistic, so it
// makes no NumPy call; null for anything else (the caller then converts). The array object
// keeps the memory alive.
const void* direct_memory(nb::handle array, int rank, Py_ssize_t* shape, Element* element) {
  const int type = type_in_place(array);
  *element = type == NPY_FLOAT    ? Element::float32
             : type == NPY_DOUBLE ? Element::float64
                                  : Element::other;
  auto* a = reinterpret_cast<PyArrayObject*>(array.ptr());
  if (*element == Element::other || PyArray_NDIM(a) != rank) return nullptr;
  for (int d = 0; d < rank; ++d) shape[d] = PyArray_DIMS(a)[d];
  return PyArray_DATA(a);
}

const float* direct_float32(nb::handle array, int rank, Py_ssize_t* shape) {
  Element element;
  const void* data = direct_memory(array, rank, shape, &element);
  return element == Element::float32 ? static_cast<const float*>(data) : nullptr;
}

// Converts `array` to a C-contiguous, aligned float32 NumPy array of rank `rank`, or raises
// ValueError. (An array over a buffer may start at any byte; native code reads whole floats.)
nb::object contiguous_float32(nb::handle array, std::size_t rank, const char* what) {
  nb::object converted = asarray_float32(array);
  const auto ndim = nb::cast<std::size_t>(converted.attr("ndim"));
  if (ndim != rank)
    raise(PyExc_ValueError, "%s expects a %zu-D array, got an array of shape %S", what, rank,
          converted.attr("shape").ptr());
  return numpy().attr("require")(converted, "requirements"_a = nb::make_tuple("C", "A"));
}

}  // namespace

MatrixView float32_matrix(nb::handle array, const char* what) {
  Py_ssize_t shape[2];
  if (const float* data = direct_float32(array, 2, shape))
    return MatrixView{nb::borrow(array), data, shape[0], shape[1]};
  nb::object owner = contiguous_float32(array, 2, what);
  auto view =
      nb::cast<nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(owner, false);
  return MatrixView{owner, view.data(), static_cast<std::int64_t>(view.shape(0)),
                    static_cast<std::int64_t>(view.shape(1))};
}

const float* float32_vector(nb::handle array, std::int64_t length, nb::object& owner,
                            const char* what) {
  Py_ssize_t shape[1];
  const float* direct = direct_float32(array, 1, shape);
  if (direct && shape[0] == length) {
    owner = nb::borrow(array);
    return direct;
  }
  owner = contiguous_float32(array, 1, what);
  auto view =
      nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(owner, false);
  if (static_cast<std::int64_t>(view.shape(0)) != length)
    raise(PyExc_ValueError, "%s expects %lld entries, got %lld", what,
          static_cast<long long>(length), static_cast<long long>(view.shape(0)));
  return view.data();
}

std::optional<std::pair<std::int64_t, std::int64_t>> exact_float32_matrix_shape(nb::handle array) {
  Py_ssize_t shape[2];
  if (!direct_float32(array, 2, shape)) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{shape[0], shape[1]};
}

std::optional<std::pair<std::int64_t, std::int64_t>> ndarray_matrix_shape(nb::handle array) {
  if (!is_exact_ndarray(array)) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(array.ptr());
  if (PyArray_NDIM(a) != 2) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{PyArray_DIMS(a)[0], PyArray_DIMS(a)[1]};
}

const float* exact_float32_vector(nb::handle array, std::int64_t length) {
  Py_ssize_t shape[1];
  const float* data = direct_float32(array, 1, shape);
  return data && shape[0] == length ? data : nullptr;
}

std::optional<RealMatrix> real_matrix(nb::handle array, std::int64_t rows, std::int64_t cols) {
  Py_ssize_t shape[2];
  Element element;
  RealMatrix matrix;
  if (const void* data = direct_memory(array, 2, shape, &element)) {
    if (shape[0] != rows || shape[1] != cols) return std::nullopt;
    matrix.owner = nb::borrow(array);
    if (element == Element::float64)
      matrix.doubles = static_cast<const double*>(data);
    else
      matrix.floats = static_cast<const float*>(data);
    return matrix;
  }
  nb::module_ np = numpy();
  matrix.owner = np.attr("require")(array, "dtype"_a = np.attr("float64"),
                                    "requirements"_a = nb::make_tuple("C", "A"));
  if (!matrix.owner.attr("shape").equal(nb::make_tuple(rows, cols))) return std::nullopt;
  matrix.doubles =
      nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(matrix.owner, false)
          .data();
  return matrix;
}

nb::object new_float32_matrix(std::int64_t rows, std::int64_t cols, float** data) {
  return new_array(nb::make_tuple(rows, cols), numpy_objects().float32, data);
}

nb::object new_float32_vector(std::int64_t length, float** data) {
  return new_array(nb::int_(length), numpy_objects().float32, data);
}

nb::object new_float64_vector(std::int64_t length, double** data) {
  return new_array(nb::int_(length), numpy_objects().float64, data);
}

}  // namespace zeptrel::host
