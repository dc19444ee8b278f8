"""zeptrel: watch a PyTorch network while it works.

Start with ``zeptrel.core.watch.ModelWatch``: given a model and one example batch it hooks a
shallow, a middle and a deep layer (or the layers you name), fits on clean batches, and scores every
new batch (a tensor, a tokenizer's or image processor's output, a loader's batch), either running
the model itself or reading the pass the caller just ran; ``watch.tau`` is the threshold to alarm
on. ``help(zeptrel.core.watch.ModelWatch)`` describes every parameter.

The parts it joins can be used alone: capture a layer's activations
(``zeptrel.core.instrumentor``), learn how they depend on the input's context and score
departures from it (``zeptrel.core.kelvane``), turn the context into features
(``zeptrel.core.tolvern``), and evaluate on CIFAR-10 (``zeptrel.data.dunmere``).
"""

__version__ = "0.1.0"
