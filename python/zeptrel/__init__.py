"""zeptrel: watch a PyTorch network while it works.

Capture a shallow, a middle and a deep layer's activations (``zeptrel.core.instrumentor``),
learn how they depend on the input's context and score departures from it
(``zeptrel.core.kelvane``), and evaluate on CIFAR-10 (``zeptrel.data.dunmere``).
"""

__version__ = "0.1.0"
