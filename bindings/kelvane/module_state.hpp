#pragma once
// The objects zeptrel.core.kelvane binds when it loads, which every file of the module reads, and
// the load steps module.cpp runs. Private to this module.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "host/native_function.hpp"
#include "host/py_objects.hpp"

namespace zeptrel::kelvane {

namespace nb = nanobind;
using host::CallArgs;

inline constexpr const char* kModule = "zeptrel.core.kelvane";

// Objects the module binds when it loads; they live as long as the process.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* np = nullptr;
  PyObject* torch = nullptr;
  PyObject* nn = nullptr;
  PyObject* normalize_blocks = nullptr;  // the monitor's own _normalize_blocks
  PyObject* score_batch = nullptr;       // and its own score_batch
  // What the native engine reproduces: the block predictor class with its own forward and call,
  // PyTorch's layer classes, and the module that holds PyTorch's global hooks.
  PyObject* predictor_class = nullptr;
  PyObject* predictor_forward = nullptr;
  PyObject* module_call = nullptr;
  PyObject* linear = nullptr;
  PyObject* relu = nullptr;
  PyObject* dropout = nullptr;
  PyObject* sequential = nullptr;
  PyObject* module_list = nullptr;
  PyObject* hooks_module = nullptr;
  PyObject* tensor = nullptr;     // torch.Tensor
  PyObject* parameter = nullptr;  // torch.nn.Parameter
  PyObject* strided = nullptr;    // torch.strided, the layout the engine reads
  PyObject* float32 = nullptr;    // torch.float32
  PyObject* device = nullptr;     // torch.device
  PyObject* cpu = nullptr;        // torch.device("cpu")
  // torch._C's queries for active function and dispatch modes (null when this PyTorch lacks one)
  PyObject* function_mode_enabled = nullptr;
  PyObject* dispatch_stack_length = nullptr;
  // PyTorch's DLPack exchange call that describes a tensor's memory (address, device, element
  // type, shape, strides) in one native call without allocating; null when this PyTorch lacks it.
  int (*describe_tensor)(void* tensor, nb::dlpack::dltensor* out) = nullptr;
};
extern ModuleState state;

inline nb::handle np() { return state.np; }
inline nb::handle torch() { return state.torch; }
inline nb::object module_attr(const char* name) { return nb::handle(state.module).attr(name); }
using host::keep;

// The load steps, in the order module.cpp runs them: module.cpp, block_predictor.cpp and
// monitor_declarations.cpp.
void init_module_state(nb::module_& m);
void init_block_predictor(nb::module_& m);
void init_monitor(nb::module_& m);

}  // namespace zeptrel::kelvane
