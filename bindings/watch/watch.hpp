#pragma once
// What the model watch's files share: the module's name, its class and how a watch attaches
// its capture to a model.
#include <nanobind/nanobind.h>

namespace zeptrel::watch {

namespace nb = nanobind;

inline constexpr const char* kModule = "zeptrel.core.watch";
inline constexpr const char* kFormat = "zeptrel_model_watch_v1";

// The ModelWatch class, set once when the module loads.
nb::handle watch_class();

// Gives `self` an instrumentor on `model` that keeps the outputs of `layers`.
void attach_instrumentor(nb::handle self, nb::handle model, nb::handle layers);

nb::object save_watch(nb::handle self, nb::handle path);
nb::object load_watch(nb::handle path, nb::handle model, nb::handle context);

}  // namespace zeptrel::watch
