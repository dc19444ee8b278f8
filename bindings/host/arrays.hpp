#pragma once
// One array policy for every module: host values become C-contiguous float32 NumPy arrays on
// entry, and native code reads them only after their dtype, rank and layout have been checked.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace zeptrel::host {

namespace nb = nanobind;

nb::module_ numpy();

// np.asarray(value, dtype=np.float32, order="C"): the host's conversion, with its own errors,
// made once; a C-contiguous float32 array comes back as it is. Whatever the layout of the input,
// every later step then sees the same memory order, so its results are those of the C-ordered
// array to the bit (NumPy's summation order, for one, follows the layout).
nb::object asarray_float32(nb::handle value);

// A checked, read-only view of a two-dimensional C-contiguous float32 array.
struct MatrixView {
  nb::object owner;  // keeps the (possibly copied) array alive
  const float* data;
  std::int64_t rows;
  std::int64_t cols;
};

// Views a float32 NumPy array as a matrix, copying it into C order if needed. `what` names the
// operation in the ValueError raised for another rank.
MatrixView float32_matrix(nb::handle array, const char* what);

// The same for a one-dimensional float32 array of exactly `length` entries.
const float* float32_vector(nb::handle array, std::int64_t length, nb::object& owner,
                            const char* what);

// The (rows, columns) of `array` when it is exactly a C-contiguous, aligned NumPy float32 matrix
// (the form in which native float32 arithmetic on it is exactly what NumPy does, and which
// torch.from_numpy takes without complaint), read without NumPy calls; nothing otherwise.
std::optional<std::pair<std::int64_t, std::int64_t>> exact_float32_matrix_shape(nb::handle array);

// The (rows, columns) of `array` when it is exactly a two-dimensional NumPy array, of any dtype
// and layout, read without NumPy calls; nothing otherwise.
std::optional<std::pair<std::int64_t, std::int64_t>> ndarray_matrix_shape(nb::handle array);

// The data of `array` when it is exactly a C-contiguous NumPy float32 array of shape (length,),
// read in place without NumPy calls; null for anything else.
const float* exact_float32_vector(nb::handle array, std::int64_t length);

// A matrix of reals for native code to read where it lies: exactly one of the two pointers is
// set, and `owner` keeps that memory alive (hold it while the GIL is released).
struct RealMatrix {
  nb::object owner;
  const float* floats = nullptr;
  const double* doubles = nullptr;
};

// A rows x cols matrix of reals, read in place when it is a C-contiguous float32 or float64
// NumPy array and converted to a new float64 array otherwise; nothing when it has another shape.
std::optional<RealMatrix> real_matrix(nb::handle array, std::int64_t rows, std::int64_t cols);

// New C-contiguous NumPy arrays for results, with a pointer to write into.
nb::object new_float32_matrix(std::int64_t rows, std::int64_t cols, float** data);
nb::object new_float32_vector(std::int64_t length, float** data);
nb::object new_float64_vector(std::int64_t length, double** data);

}  // namespace zeptrel::host
