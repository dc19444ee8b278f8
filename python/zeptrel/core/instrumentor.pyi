"""Activation capture: find a PyTorch model's leaf layers, choose shallow, middle and deep
ones from a probe pass, and keep their latest outputs."""

from typing import Dict, List, Tuple

import torch
from torch import nn
from torch.utils.hooks import RemovableHandle

def _is_leaf_module(m: nn.Module) -> bool:
    """True when `m` has no child modules, whatever parameters it holds itself."""

class AutoInstrumentor:
    """Captures intermediate activations of a PyTorch model through forward hooks, without
    changing the model's code or outputs.

    The model's leaf layers are found once, at construction. `auto_select_layers` chooses a
    shallow, a middle and a deep layer from one probe pass (or the caller fills `selected`);
    `enable_selected_hooks` attaches keep hooks to them; after every forward pass
    `get_activations` hands out each kept layer's latest output as a detached view that shares
    the output's storage; `close` removes every hook."""

    model: nn.Module
    _leaf_by_name: Dict[str, nn.Module]
    _probe_handles: List[RemovableHandle]
    _keep_handles: List[RemovableHandle]
    _records: List[Tuple[str, torch.Size]]
    _latest_acts: Dict[str, torch.Tensor]
    selected: List[str]

    def __init__(self, model: nn.Module): ...
    def _clear_probe(self):
        """Remove every probe hook; a remove() that fails is passed over."""
    def _clear_keep(self):
        """Remove every keep hook (a remove() that fails is passed over) and drop the captured
        activations."""
    def _probe_hook(self, name: str):
        """A new forward hook that records (name, output shape) in `_records` whenever its layer
        returns a tensor; it keeps no tensor alive."""
    def _keep_hook(self, name: str):
        """A new forward hook that stores its layer's output, detached, in `_latest_acts[name]`
        whenever the layer returns a tensor."""
    def auto_select_layers(self, example_batch) -> List[str]:
        """Choose up to three layers, shallow, middle and deep, from one forward pass of
        `example_batch` without gradient tracking, and store their names in `selected`.

        A dict batch is passed to the model as keyword arguments, anything else as its one
        positional argument. Among the leaf outputs with two or more dimensions, in the order
        they were produced, the positions 0.1, 0.5 and 0.9 of the way along are taken (equal
        positions and repeated names collapse). Returns `selected` itself, not a copy."""
    def enable_selected_hooks(self):
        """Replace the keep hooks with one on every leaf named in `selected` (other names are
        skipped) and drop the captured activations."""
    def get_activations(self) -> Dict[str, torch.Tensor]:
        """A new dict from layer name to the detached output of that layer's latest forward call.
        The tensors share storage with the model's outputs: clone one to keep it unchanged."""
    def close(self):
        """Remove every hook this instrumentor attached and drop the captured activations;
        `selected` stays, so `enable_selected_hooks` can attach the keep hooks again."""
