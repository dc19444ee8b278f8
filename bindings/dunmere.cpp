// zeptrel.data.dunmere: CIFAR-10 loaders and the inverse of their normalisation.
#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "host/host_args.hpp"
#include "host/native_function.hpp"
#include "host/py_objects.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using zeptrel::host::CallArgs;
using zeptrel::host::Param;

namespace {

// Builds CIFAR-10 training and test loaders from torchvision data sets and maps normalised images
// back to displayable pixel values. Module initialisation imports torch and torchvision, publishes
// the constants, then binds both functions to one capture tuple holding the module and the two
// libraries. A loader call converts its arguments, composes a transform pipeline per data set, and
// wraps each data set in a DataLoader. Both directions read the same mean and standard deviation
// from the module, so they stay inverse to each other as long as the constants are not rebound in
// between.
constexpr const char* kModule = "zeptrel.data.dunmere";

// What the module binds when it loads; it lives as long as the process. The constants are read
// from the module and the library members looked up at every call, so that a caller who rebinds a
// constant or replaces a library class changes the next call.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* torch = nullptr;
  PyObject* torchvision = nullptr;
};
ModuleState state;

nb::object transform(const char* name) {
  return nb::handle(state.torchvision).attr("transforms").attr(name);
}

// A fresh list per pipeline, so that the training and test pipelines share no step object.
nb::list plain_steps(nb::handle mean, nb::handle std) {
  nb::list steps;
  steps.append(transform("ToTensor")());
  steps.append(transform("Normalize")(mean, std));
  return steps;
}

nb::object dunmere_loaders(const CallArgs& a) {
  namespace host = zeptrel::host;
  // Every argument is checked and converted before anything is built.
  nb::int_ batch_size = host::to_int(a[0], "batch_size");
  nb::str data_root = host::exact_str(a[1], "data_root");
  nb::int_ num_workers = host::to_int(a[2], "num_workers");
  const bool augment = host::truthy(a[3]);

  nb::handle module = state.module;
  nb::object mean = module.attr("DUNMERE_MEAN"), std = module.attr("DUNMERE_STD");
  nb::list train_steps;
  if (augment) {
    train_steps.append(transform("RandomCrop")(32, "padding"_a = 4));
    train_steps.append(transform("RandomHorizontalFlip")());
  }
  train_steps.extend(plain_steps(mean, std));
  nb::object compose = transform("Compose");
  nb::object train_transform = compose(train_steps);
  nb::object test_transform = compose(plain_steps(mean, std));

  nb::object cifar10 = nb::handle(state.torchvision).attr("datasets").attr("CIFAR10");
  nb::object train_set = cifar10("root"_a = data_root, "train"_a = true, "download"_a = true,
                                 "transform"_a = train_transform);
  nb::object test_set = cifar10("root"_a = data_root, "train"_a = false, "download"_a = true,
                                "transform"_a = test_transform);

  nb::object data_loader = nb::handle(state.torch).attr("utils").attr("data").attr("DataLoader");
  auto loader = [&](nb::handle data_set, bool shuffle) {
    return data_loader(data_set, "batch_size"_a = batch_size, "shuffle"_a = shuffle,
                       "drop_last"_a = true, "num_workers"_a = num_workers, "pin_memory"_a = false);
  };
  nb::object train_loader = loader(train_set, true);
  nb::object test_loader = loader(test_set, false);
  return nb::make_tuple(train_loader, test_loader);
}

nb::object unnormalize(const CallArgs& a) {
  nb::handle x = a[0], torch = state.torch;
  nb::object device = x.attr("device");
  auto channel_constant = [&](const char* name) {
    return torch.attr("tensor")(nb::handle(state.module).attr(name), "device"_a = device)
        .attr("view")(1, 3, 1, 1);
  };
  nb::object mean = channel_constant("DUNMERE_MEAN");
  nb::object std = channel_constant("DUNMERE_STD");
  return torch.attr("clamp")(x * std + mean, 0.0, 1.0);
}

// nanobind turns an error that leaves module initialisation into an ImportError of its own (a
// C++ exception's text, or a Python error chained under a generic ImportError). A library that
// fails to import must fail the loading with its own error, so that error leaves as this C++
// exception, whose destruction, once nanobind's handler has set its ImportError, puts the
// library's error back in that ImportError's place.
class ImportFailure : public std::exception {
 public:
  explicit ImportFailure(nb::object error) : error_(std::move(error)) {}
  // Only the thrown object itself puts the error back: a copy holds none, a moved-from one
  // none any more.
  ImportFailure(const ImportFailure&) noexcept {}
  ImportFailure(ImportFailure&&) = default;
  ~ImportFailure() override {
    if (!error_.is_valid() || !PyErr_Occurred()) return;
    PyErr_Clear();
    PyObject* type = nb::handle(error_.type()).inc_ref().ptr();
    PyObject* traceback = PyException_GetTraceback(error_.ptr());
    PyErr_Restore(type, error_.release().ptr(), traceback);
  }
  const char* what() const noexcept override { return "a library failed to import"; }

 private:
  nb::object error_;
};

// torchvision is optional (the zeptrel[cifar] extra), and one built for another torch release
// fails in its own initialisation with an error that names neither package: the error says what
// is missing and how to get it in a note.
std::string torchvision_note(nb::handle error, nb::handle torch) {
  const bool not_installed = PyErr_GivenExceptionMatches(error.ptr(), PyExc_ModuleNotFoundError) &&
                             nb::hasattr(error, "name") &&
                             error.attr("name").equal(nb::str("torchvision"));
  const std::string what = not_installed ? std::string(", which is not installed")
                                         : std::string(", but importing it failed (") +
                                               nb::type_name(error.type()).c_str() + ": " +
                                               nb::str(error).c_str() + ")";
  return std::string(kModule) + " needs torchvision" + what +
         ". Install the torchvision release made for the installed torch " +
         nb::str(torch.attr("__version__")).c_str() +
         " (PyTorch's install selector names it), or run pip install \"zeptrel[cifar]\" to let "
         "pip choose one, which may replace torch.";
}

// Imports the module `name`; a failure fails the loading with the library's own error. For a part
// of torchvision (`torch` given), an ordinary error (not an interrupt) carries a note saying what
// is missing and how to get it.
nb::module_ import_library(const char* name, nb::handle torch = nb::handle()) {
  try {
    return nb::module_::import_(name);
  } catch (nb::python_error& failure) {
    nb::object error = nb::borrow(failure.value());
    if (torch.is_valid() && failure.matches(PyExc_Exception))
      error.attr("add_note")(nb::str(torchvision_note(error, torch).c_str()));
    throw ImportFailure(std::move(error));
  }
}

const char* kModuleDoc =
    "\n"
    "CIFAR-10 data loaders for Zeptrel realistic evals.\n"
    "\n"
    "CIFAR-10: 60,000 32x32 RGB images, 10 classes:\n"
    "  airplane, automobile, bird, cat, deer, dog, frog, horse, ship, truck\n"
    "\n"
    "Normalization uses standard CIFAR-10 channel means and stds.\n";

}  // namespace

NB_MODULE(dunmere, m) {
  namespace host = zeptrel::host;
  m.doc() = kModuleDoc;
  nb::module_ torch = import_library("torch");
  // The calls reach these submodules as attributes of their parents, which they become on import.
  import_library("torch.utils.data");
  nb::module_ torchvision = import_library("torchvision", torch);
  import_library("torchvision.datasets", torch);
  import_library("torchvision.transforms", torch);

  m.attr("DUNMERE_MEAN") = nb::make_tuple(0.4914, 0.4822, 0.4465);
  m.attr("DUNMERE_STD") = nb::make_tuple(0.247, 0.2435, 0.2616);
  nb::list classes;
  for (const char* name :
       {"airplane", "automobile", "bird", "cat", "deer", "dog", "frog", "horse", "ship", "truck"})
    classes.append(name);
  m.attr("DUNMERE_CLASSES") = classes;

  state.module = host::keep(m);
  state.torch = host::keep(torch);
  state.torchvision = host::keep(torchvision);
  auto function = [](host::Declaration declaration, host::NativeImpl impl) {
    return host::function(kModule, std::move(declaration), impl);
  };
  m.attr("dunmere_loaders") = function({"dunmere_loaders",
                                        {{"batch_size", "int", nb::int_(64)},
                                         {"data_root", "str", nb::str("./data")},
                                         {"num_workers", "int", nb::int_(0)},
                                         {"augment_train", "bool", nb::bool_(true)}},
                                        nullptr,
                                        "\n"
                                        "    Returns (train_loader, test_loader) for CIFAR-10.\n"
                                        "    Downloads automatically on first run (~170MB).\n"
                                        "    "},
                                       dunmere_loaders);
  m.attr("unnormalize") = function({"unnormalize",
                                    {{"x", "torch.Tensor"}},
                                    "torch.Tensor",
                                    "Reverse CIFAR-10 normalization for visualization."},
                                   unnormalize);
}
