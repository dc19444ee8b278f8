// zeptrel.core.instrumentor: activation capture (being written).
#include <nanobind/nanobind.h>
NB_MODULE(instrumentor, m) { m.doc() = "Activation capture."; }
