// zeptrel.core.kelvane: the association monitor. This file only loads what the module needs
// and runs each file's declarations; the work lives in the files named after it.
#include "host/py_objects.hpp"
#include "kelvane/module_state.hpp"
#include "kelvane/novelty.hpp"

namespace zeptrel::kelvane {

// The one definition behind the extern declaration in module_state.hpp. Its pointers start out
// null and are filled while the module loads, so np(), torch() and module_attr() must not be used
// before init_module_state has run.
ModuleState state;

namespace {

// The head of the DLPack exchange interface (ABI 1.3 and later 1.x), as far as it is read here.
struct DLPackExchange {
  // The capsule's pointer is cast straight to this struct, so the order and types of the fields
  // must match the interface's. The pointers in the middle are never read here, but they put
  // describe_tensor at its right offset.
  std::uint32_t major, minor;
  const void* previous;
  const void* allocator;
  const void* managed_from_object;
  const void* managed_to_object;
  int (*describe_tensor)(void* tensor, nb::dlpack::dltensor* out);
};

// PyTorch's description call, when its exchange interface has an ABI this module knows.
void find_tensor_description(nb::handle torch_c) {
  nb::object published = host::optional_attr(torch_c, "_dlpack_exchange_api");
  if (published.is_none()) return;
  nb::object capsule = published();
  const auto* api = static_cast<const DLPackExchange*>(
      PyCapsule_GetPointer(capsule.ptr(), "dlpack_exchange_api"));
  // A capsule under another name yields null with a Python error set. The error has to be cleared,
  // or it would still be pending while the import goes on; describe_tensor then stays null.
  if (!api) {
    PyErr_Clear();
    return;
  }
  // Versions 1.3 and 1.4 pass, while 1.2 and 2.0 leave describe_tensor null.
  if (api->major != 1 || api->minor < 3) return;
  keep(capsule);  // the interface lives as long as the capsule that hands it out
  state.describe_tensor = api->describe_tensor;
}

}  // namespace

void init_module_state(nb::module_& m) {
  // module_attr looks names up through this pointer at call time, so an attribute replaced on the
  // module later is what the monitor's code then gets.
  state.module = keep(m);
  m.doc() =
      "The association monitor: learns how activation blocks depend on the input's context.\n\n"
      "A trained network's activations are not arbitrary: given what went into the model (its\n"
      "context S, one row of features per sample), they follow a pattern that can be learnt on\n"
      "clean data. BlockwiseAssociationMonitor learns that pattern, block by block of the\n"
      "activation matrix Z (for example a shallow, a middle and a deep layer), and scores new\n"
      "samples by how far their activations depart from what their context predicts. A score\n"
      "above the monitor's threshold `tau` flags a sample that does not behave like the clean\n"
      "data did: shifted, corrupted or adversarial inputs, or a network that changed.\n\n"
      "The module holds the monitor class, the function `_default_block_sizes` that picks the\n"
      "block layout when none is given, and `_BlockPredictor`, the network inside the monitor.\n"
      "A fitted monitor is saved with `to_dict` as a plain dictionary and restored with\n"
      "`BlockwiseAssociationMonitor.from_dict`. The caller builds S and Z, for instance from\n"
      "the layer outputs that zeptrel.core.instrumentor captures.";
  nb::module_ typing = nb::module_::import_("typing");
  for (const char* name : {"Any", "Dict", "Iterable", "List", "Tuple"})
    m.attr(name) = typing.attr(name);
  nb::module_ numpy = nb::module_::import_("numpy");
  nb::module_ torch_module = nb::module_::import_("torch");
  nb::module_ nn = nb::module_::import_("torch.nn");
  m.attr("np") = numpy;
  m.attr("torch") = torch_module;
  m.attr("nn") = nn;
  m.attr("NeuralFeatureEngineer") =
      nb::module_::import_("zeptrel.core.tolvern").attr("NeuralFeatureEngineer");
  // These three pointers are taken without keep: the module attributes set above hold the
  // references.
  state.np = numpy.ptr();
  state.torch = torch_module.ptr();
  state.nn = nn.ptr();
  // The first entry spells out std::pair to fix the element type for the bare braces after it.
  // Each slot's address is paired with the name it is filled from.
  for (auto [slot, name] : {std::pair{&state.linear, "Linear"},
                            {&state.relu, "ReLU"},
                            {&state.dropout, "Dropout"},
                            {&state.sequential, "Sequential"},
                            {&state.module_list, "ModuleList"}})
    *slot = keep(nn.attr(name));
  state.module_call = keep(nn.attr("Module").attr("__call__"));
  state.hooks_module = keep(nb::module_::import_("torch.nn.modules.module"));
  state.tensor = keep(torch_module.attr("Tensor"));
  state.parameter = keep(nn.attr("Parameter"));
  state.strided = keep(torch_module.attr("strided"));
  state.float32 = keep(torch_module.attr("float32"));
  state.device = keep(torch_module.attr("device"));
  state.cpu = keep(torch_module.attr("device")("cpu"));
  nb::object torch_c = torch_module.attr("_C");
  for (auto [slot, name] :
       {std::pair{&state.function_mode_enabled, "_is_torch_function_mode_enabled"},
        {&state.dispatch_stack_length, "_len_torch_dispatch_stack"}}) {
    // A query this PyTorch lacks leaves its slot null instead of failing the import, so readers
    // must check for null before calling it.
    nb::object query = host::optional_attr(torch_c, name);
    *slot = query.is_none() ? nullptr : keep(query);
  }
  find_tensor_description(torch_c);
}

}  // namespace zeptrel::kelvane

NB_MODULE(kelvane, m) {
  using namespace zeptrel::kelvane;
  // This step comes first because it fills the state and module attributes that the other files
  // read.
  init_module_state(m);
  init_block_predictor(m);
  init_monitor(m);
  init_novelty(m);
}
