"""Activation capture: find a PyTorch model's leaf layers, choose shallow, middle and deep
ones from a probe pass, and keep their latest outputs.

AutoInstrumentor watches a model through PyTorch forward hooks, so neither the model's
code nor its outputs change. The captured tensors are what the caller turns into the
activation matrix Z of zeptrel.core.kelvane's monitor."""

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
    the output's storage; `close` removes every hook.

    Parameters
    ----------
    model : torch.nn.Module
        The network to watch. Its leaf layers (modules without children) are listed once,
        under the dotted names of `named_modules()`; its mode, device and parameters are
        left alone.

    Attributes
    ----------
    model : torch.nn.Module
        The watched network.
    selected : list of str
        Names of the layers that `enable_selected_hooks` hooks; filled by
        `auto_select_layers`, or by the caller.

    See Also
    --------
    zeptrel.core.kelvane.BlockwiseAssociationMonitor : Scores the captured activations
        against the input's context.

    Examples
    --------
    >>> import torch
    >>> from zeptrel.core.instrumentor import AutoInstrumentor
    >>> model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(),
    ...                             torch.nn.Linear(16, 4))
    >>> watch = AutoInstrumentor(model)
    >>> watch.auto_select_layers(torch.zeros(2, 8))
    ['0', '1']
    >>> watch.enable_selected_hooks()
    >>> _ = model(torch.randn(5, 8))
    >>> {name: tuple(t.shape) for name, t in watch.get_activations().items()}
    {'0': (5, 16), '1': (5, 16)}
    >>> watch.close()"""

    model: nn.Module
    _leaf_by_name: Dict[str, nn.Module]
    _probe_handles: List[RemovableHandle]
    _keep_handles: List[RemovableHandle]
    _records: List[Tuple[str, torch.Size]]
    _latest_acts: Dict[str, torch.Tensor]
    selected: List[str]

    def __init__(self, model: nn.Module):
        """List the model's leaf layers; nothing is hooked yet.

        Parameters
        ----------
        model : torch.nn.Module
            The network to watch.

        Raises
        ------
        AttributeError
            If model has no named_modules() or children() (not a module)."""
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
        positions and repeated names collapse). Returns `selected` itself, not a copy.

        Parameters
        ----------
        example_batch : torch.Tensor or dict
            A batch the model accepts, already on the model's device; it is not moved,
            copied or checked. The model runs in whatever mode it is in.

        Returns
        -------
        selected : list of str
            Zero to three distinct layer names, shallow to deep; empty when no leaf returned
            a tensor of two or more dimensions.

        Raises
        ------
        Exception
            Whatever the model's forward pass raises, unchanged. `selected` keeps its
            previous value, and the probe hooks are removed again."""
    def enable_selected_hooks(self):
        """Replace the keep hooks with one on every leaf named in `selected` (other names are
        skipped) and drop the captured activations.

        Call it after `auto_select_layers` or after changing `selected`; calling it again
        replaces the hooks rather than adding to them."""
    def get_activations(self) -> Dict[str, torch.Tensor]:
        """A new dict from layer name to the detached output of that layer's latest forward call.
        The tensors share storage with the model's outputs: clone one to keep it unchanged.

        Returns
        -------
        activations : dict of str to torch.Tensor
            One entry per kept layer that has run since the hooks were attached, in the order
            the layers first ran; each tensor keeps its layer's full shape, dtype and device
            and carries no autograd history. A layer that did not run in the latest forward
            pass still shows its output from an earlier one."""
    def close(self):
        """Remove every hook this instrumentor attached and drop the captured activations;
        `selected` stays, so `enable_selected_hooks` can attach the keep hooks again."""
