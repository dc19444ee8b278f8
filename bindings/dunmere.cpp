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

// nanobind reports a C++ exception that leaves module initialisation as ImportError(what()), but
// buries a Python error under an ImportError of its own that names nothing. So the failure to
// import torchvision leaves as this C++ exception, which, when nanobind's handler lets go of it
// (the ImportError already raised), sets the library's own error as that ImportError's cause.
class TorchvisionUnavailable : public std::exception {
 public:
  TorchvisionUnavailable(std::string message, nb::object cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  TorchvisionUnavailable(const TorchvisionUnavailable&) = default;
  TorchvisionUnavailable(TorchvisionUnavailable&&) = default;  // leaves no cause behind
  ~TorchvisionUnavailable() override {
    if (!cause_.is_valid() || !PyErr_Occurred()) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyException_SetCause(value, cause_.inc_ref().ptr());
    PyException_SetContext(value, cause_.inc_ref().ptr());
    PyErr_Restore(type, value, traceback);
  }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  nb::object cause_;
};

// torchvision is optional (the zeptrel[cifar] extra), and one built for another torch release
// fails in its own initialisation with an error that names neither package: say what is missing
// and how to get it.
nb::module_ import_torchvision(nb::handle torch) {
  try {
    nb::module_ torchvision = nb::module_::import_("torchvision");
    nb::module_::import_("torchvision.datasets");
    nb::module_::import_("torchvision.transforms");
    return torchvision;
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) throw;
    nb::object failure = nb::borrow(error.value());
    const bool not_installed = error.matches(PyExc_ModuleNotFoundError) &&
                               nb::hasattr(failure, "name") &&
                               failure.attr("name").equal(nb::str("torchvision"));
    const std::string what = not_installed ? std::string(", which is not installed")
                                           : std::string(", but importing it failed (") +
                                                 nb::type_name(failure.type()).c_str() + ": " +
                                                 nb::str(failure).c_str() + ")";
    throw TorchvisionUnavailable(
        std::string(kModule) + " needs torchvision" + what +
            ". Install the torchvision release made for the installed torch " +
            nb::str(torch.attr("__version__")).c_str() +
            " (PyTorch's install selector names it), or run pip install \"zeptrel[cifar]\" to "
            "let pip choose one, which may replace torch.",
        failure);
  }
}

const char* kModuleDoc =
    "\n"
    "CIFAR-10 data loaders for Zeptrel realistic evals.\n"
    "\n"
    "CIFAR-10: 60,000 32x32 RGB images, 10 classes:\n"
    "  airplane, automobile, bird, cat, deer, dog, frog, horse, ship, truck\n"
    "\n"
    "Normalization uses standard CIFAR-10 channel means and stds.\n"
    "\n"
    "Functions\n"
    "---------\n"
    "dunmere_loaders\n"
    "    The training and test loaders, images normalised with the constants below.\n"
    "unnormalize\n"
    "    The inverse of that normalisation, for showing images.\n"
    "\n"
    "Constants\n"
    "---------\n"
    "DUNMERE_MEAN : tuple of float\n"
    "    Channel means (red, green, blue) that the normalisation subtracts.\n"
    "DUNMERE_STD : tuple of float\n"
    "    Channel standard deviations (red, green, blue) that it divides by.\n"
    "DUNMERE_CLASSES : list of str\n"
    "    The ten class names; a label is an index into this list.\n"
    "\n"
    "Both functions read DUNMERE_MEAN and DUNMERE_STD from the module at every call. The\n"
    "module needs torchvision (the zeptrel[cifar] extra); without a working one, importing\n"
    "it raises ImportError saying what is missing and how to install it.\n";

}  // namespace

NB_MODULE(dunmere, m) {
  namespace host = zeptrel::host;
  m.doc() = kModuleDoc;
  nb::module_ torch = nb::module_::import_("torch");
  // The calls reach these submodules as attributes of their parents, which they become on import.
  nb::module_::import_("torch.utils.data");
  nb::module_ torchvision = import_torchvision(torch);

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
  m.attr("dunmere_loaders") = function(
      {"dunmere_loaders",
       {{"batch_size", "int", nb::int_(64)},
        {"data_root", "str", nb::str("./data")},
        {"num_workers", "int", nb::int_(0)},
        {"augment_train", "bool", nb::bool_(true)}},
       nullptr,
       "\n"
       "    Returns (train_loader, test_loader) for CIFAR-10.\n"
       "    Downloads automatically on first run (~170MB).\n"
       "\n"
       "    Parameters\n"
       "    ----------\n"
       "    batch_size : int, default=64\n"
       "        Images per batch in both loaders. Both drop the last incomplete batch: with\n"
       "        64, the test loader yields 156 batches and leaves out 16 of its images.\n"
       "    data_root : str, default=\"./data\"\n"
       "        Folder that the CIFAR-10 archive is downloaded into on first use and read\n"
       "        from afterwards.\n"
       "    num_workers : int, default=0\n"
       "        Worker processes of each loader; 0 loads in the calling process.\n"
       "    augment_train : bool, default=True\n"
       "        Random 32x32 crops of the image padded by 4 pixels and random horizontal\n"
       "        flips for the training images; test images are never augmented.\n"
       "\n"
       "    Returns\n"
       "    -------\n"
       "    train_loader : torch.utils.data.DataLoader\n"
       "        The 50,000 training images, reshuffled on every pass.\n"
       "    test_loader : torch.utils.data.DataLoader\n"
       "        The 10,000 test images, always in the same order. A batch of either loader\n"
       "        is (images, labels): float32 images of shape (batch_size, 3, 32, 32) in the\n"
       "        normalised scale, and labels 0 to 9 that index DUNMERE_CLASSES.\n"
       "\n"
       "    Raises\n"
       "    ------\n"
       "    TypeError\n"
       "        If batch_size or num_workers is not a number, or data_root is not exactly\n"
       "        a str.\n"
       "    ValueError\n"
       "        If the DataLoader refuses batch_size or num_workers (below 1, below 0).\n"
       "    OSError\n"
       "        If the archive is not in data_root and cannot be downloaded or written.\n"
       "    RuntimeError\n"
       "        If the archive in data_root fails its integrity check.\n"
       "    "},
      dunmere_loaders);
  m.attr("unnormalize") =
      function({"unnormalize",
                {{"x", "torch.Tensor"}},
                "torch.Tensor",
                "Reverse CIFAR-10 normalization for visualization.\n\n"
                "Computes clamp(x * DUNMERE_STD + DUNMERE_MEAN, 0, 1), with the channels on the\n"
                "third axis from the end.\n\n"
                "Parameters\n"
                "----------\n"
                "x : torch.Tensor of shape (n, 3, height, width) or (3, height, width)\n"
                "    Normalised images, as the loaders deliver them, on any device.\n\n"
                "Returns\n"
                "-------\n"
                "images : torch.Tensor of shape (n, 3, height, width)\n"
                "    Pixel values in 0 to 1 on the device of x, float64 for float64 input; a\n"
                "    single image comes back with a leading axis of 1.\n\n"
                "Raises\n"
                "------\n"
                "AttributeError\n"
                "    If x is not a tensor (it has no device).\n"
                "RuntimeError\n"
                "    If the channel axis of x does not broadcast against three channels."},
               unnormalize);
}
