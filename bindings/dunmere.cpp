// zeptrel.data.dunmere: CIFAR-10 loaders (being written).
#include <nanobind/nanobind.h>
NB_MODULE(dunmere, m) { m.doc() = "CIFAR-10 loaders."; }
