"""The association monitor: learns how activation blocks depend on the input's context.

A trained network's activations are not arbitrary: given what went into the model (its
context S, one row of features per sample), they follow a pattern that can be learnt on
clean data. BlockwiseAssociationMonitor learns that pattern, block by block of the
activation matrix Z (for example a shallow, a middle and a deep layer), and scores new
samples by how far their activations depart from what their context predicts. A score
above the monitor's threshold `tau` flags a sample that does not behave like the clean
data did: shifted, corrupted or adversarial inputs, or a network that changed.

The module holds the monitor class, the function `_default_block_sizes` that picks the
block layout when none is given, and `_BlockPredictor`, the network inside the monitor.
A fitted monitor is saved with `to_dict` as a plain dictionary and restored with
`BlockwiseAssociationMonitor.from_dict`. The caller builds S and Z, for instance from
the layer outputs that zeptrel.core.instrumentor captures."""

from typing import Any, Dict, Iterable, List, Tuple

import numpy as np
import torch
from torch import nn

from zeptrel.core.tolvern import NeuralFeatureEngineer as NeuralFeatureEngineer

def _default_block_sizes(z_dim: int) -> Tuple[int, ...]:
    """Default split of z_dim activation columns into consecutive blocks summing to z_dim.

    `fit` uses it when the monitor was built with block_sizes=None. Widths of ten or more
    are cut into blocks of five, with the rest as a last, narrower block ((5, 5, 2) for
    12, (5, 5, 5, 1) for 16); 4, 6 and 8 columns give blocks of two, and other widths
    below ten one block ((9,) for 9).

    Parameters
    ----------
    z_dim : int
        Number of columns of Z; any number is taken by integer conversion.

    Returns
    -------
    block_sizes : tuple of int
        Block widths in column order; they sum to z_dim.

    Raises
    ------
    TypeError
        If z_dim is not a number.
    OverflowError
        If z_dim does not fit in a 64-bit integer."""

class _BlockPredictor(nn.Module):
    backbone: nn.Sequential
    context: nn.Linear
    mu_heads: nn.ModuleList
    log_var_heads: nn.ModuleList
    def __init__(
        self,
        input_dim: int,
        hidden: Tuple[int, ...],
        block_sizes: Tuple[int, ...],
        context_dim: int,
        dropout: float,
    ) -> None: ...
    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, list[torch.Tensor], list[torch.Tensor]]: ...

class BlockwiseAssociationMonitor:
    """Context-conditioned blockwise monitor.

    Keeps the Zeptrel idea intact by preserving the association between S, the input or batch
    context, and the Z blocks: shallow, mid and deep activations, or grouped update behaviour.

    In plain words: on clean data the monitor learns which activations Z to expect for a given
    context S, and how far they normally stray from that expectation. It then scores each new
    sample by how far its activations depart from what its own context predicts: a sample whose
    activations do not fit its input scores high.

    How `fit` learns and `score_batch` scores:

    1. Z is cut into consecutive column blocks (`block_sizes`), for example one block per
       watched layer, and every block is standardised with its column means and spreads.
    2. The context feature engineer `s_engineer` turns S into features, from which a small
       network (a shared trunk, a context layer and one head per block) predicts every
       standardised block.
    3. The residuals of the fitting data (each block minus its prediction, all blocks side by
       side) give a Ledoit-Wolf shrunk covariance; its inverse is `inv_cov`, so correlations
       within and across blocks count.
    4. A sample's score is the Mahalanobis-type distance r @ inv_cov @ r of its joined
       residuals r: near zero when the activations are as predicted, large when they depart
       from the prediction in directions where clean residuals seldom go.
    5. The threshold `tau` is the `tau_quantile` of the training scores, so about a fraction
       1 - tau_quantile of clean samples like the fitting data score above it.

    Use it to watch a trained network at run time and flag inputs whose internal response does
    not match what is normal for them: inputs from a shifted distribution, corrupted or
    adversarial ones, a broken preprocessing step, or layers (or grouped updates) that behave
    differently than during calibration. Fit it on data the network handles well; how layer
    outputs become columns of Z (flattening, pooling) and what describes an input in S are
    the caller's choice. A score above `tau` says "unusual for this context", not why.

    Parameters
    ----------
    hidden : tuple of int, default=(64, 64)
        Widths of the hidden layers of the network's shared trunk, in order (ReLU and
        dropout after each). Wider or more layers fit more intricate dependences of Z on
        S but need more samples; (64, 64) suits a few thousand samples.
    context_dim : int, default=32
        Width of the context layer between the trunk and the per-block heads. A few
        tens is plenty; more than the number of columns of Z rarely helps.
    epochs : int, default=120
        Largest number of passes over the fitting data; early stopping (`patience`)
        usually ends training sooner. Raise it when the last epochs still improve.
    batch_size : int, default=64
        Samples per optimiser step; `fit` needs at least 1. Smaller batches take more
        steps per epoch; larger ones are faster on big data sets.
    lr : float, default=0.001
        Learning rate of the AdamW optimiser. Lower it (by 3 to 10 times) when the
        training loss jumps about.
    weight_decay : float, default=0.0001
        AdamW's decoupled weight decay: a light pull of the weights toward zero that
        keeps a network trained on few samples from overfitting them.
    dropout : float, default=0.05
        Probability with which the trunk's dropout layers zero a unit during training,
        in [0, 1); 0 turns dropout off. Raise it (0.1 to 0.3) for small data sets.
    tau_quantile : float, default=0.995
        Quantile of the training scores that becomes the threshold `tau`, in [0, 1]:
        about a fraction 1 - tau_quantile of clean samples like the fitting data score
        above `tau`. Choose it from the false-alarm rate you can afford (0.995: one in
        two hundred).
    random_state : int, default=0
        Seed of PyTorch's and NumPy's global random generators, set at the start of
        every `fit`: initial weights, batch order and dropout follow it, so a fit on
        the same data, machine and thread count repeats.
    patience : int, default=20
        Number of consecutive epochs without a lower training loss after which
        training stops; the network keeps the weights of its best epoch.
    device : str, default="cpu"
        Device to compute on, as `torch.device` names it ("cpu", "cuda", "cuda:1").
        A CUDA device is used only when the name, trimmed and lower-cased, starts with
        "cuda" and CUDA is available; any other name means the CPU, without a
        warning. Change it later with `set_device`.
    block_sizes : tuple of int or None, default=None
        Widths of the consecutive column blocks of Z, in column order, for example the
        feature counts of a shallow, a middle and a deep layer; each block gets its own
        prediction head. They must sum to the number of columns of Z at `fit`. None
        lets `fit` choose blocks of about five columns (`_default_block_sizes`).

    Attributes
    ----------
    s_dim : int or None
        Number of columns of S at the last `fit`; None until fitted.
    z_dim : int or None
        Number of columns of Z at the last `fit`; None until fitted.
    input_dim : int or None
        Number of engineered context features, the network's input width; None until fitted.
    block_sizes : tuple of int or None
        Widths of the blocks of Z in column order; `fit` fills it when it is None.
    z_means : list of ndarray of shape (block_sizes[k],)
        Column means of each block of the fitting Z, float32; empty until fitted.
    z_scales : list of ndarray of shape (block_sizes[k],)
        Column population standard deviations plus 1e-6 of each block, float32; empty until
        fitted.
    inv_cov : ndarray of shape (z_dim, z_dim) or None
        Inverse of the Ledoit-Wolf covariance of the training residuals; None until fitted.
    tau : float or None
        Score threshold, the `tau_quantile` of the training scores; None until fitted.
    s_engineer : NeuralFeatureEngineer
        Turns S into the engineered context; learnt by `fit`, restored by `from_dict`.
    _model : _BlockPredictor or None
        The trained block predictor network (in evaluation mode, on the compute device);
        None until fitted. Not meant to be replaced by callers.

    See Also
    --------
    zeptrel.core.instrumentor.AutoInstrumentor : Captures the layer outputs that make up Z.
    zeptrel.core.tolvern.NeuralFeatureEngineer : The context feature engineer.

    Examples
    --------
    >>> import numpy as np
    >>> from zeptrel.core.kelvane import BlockwiseAssociationMonitor
    >>> rng = np.random.default_rng(0)
    >>> S = rng.normal(size=(512, 4)).astype(np.float32)
    >>> Z = np.tanh(S @ rng.normal(size=(4, 12))).astype(np.float32)
    >>> monitor = BlockwiseAssociationMonitor(epochs=30, block_sizes=(4, 4, 4))
    >>> train_scores = monitor.fit(S, Z)
    >>> shuffled = monitor.score_batch(S[:100], Z[100:200])  # activations of other inputs
    >>> bool(np.mean(shuffled > monitor.tau) > 0.5)
    True"""

    hidden: Tuple[int, ...]
    context_dim: int
    epochs: int
    batch_size: int
    lr: float
    weight_decay: float
    dropout: float
    tau_quantile: float
    random_state: int
    patience: int
    device: str
    block_sizes: Tuple[int, ...] | None
    tau: float | None
    s_dim: int | None
    z_dim: int | None
    input_dim: int | None
    s_engineer: NeuralFeatureEngineer
    z_means: List[np.ndarray]
    z_scales: List[np.ndarray]
    _model: _BlockPredictor | None
    inv_cov: np.ndarray | None
    _torch_device: torch.device
    fit_engine: str | None
    fit_fallback_reason: str | None
    score_engine: str | None
    score_fallback_reason: str | None
    training_losses: List[float]
    def __init__(
        self,
        hidden: Tuple[int, ...] = (64, 64),
        context_dim: int = 32,
        epochs: int = 120,
        batch_size: int = 64,
        lr: float = 0.001,
        weight_decay: float = 0.0001,
        dropout: float = 0.05,
        tau_quantile: float = 0.995,
        random_state: int = 0,
        patience: int = 20,
        device: str = "cpu",
        block_sizes: Tuple[int, ...] | None = None,
    ) -> None:
        """Store the configuration; nothing is learnt until `fit`.

        Every parameter is described in the class docstring:
        help(BlockwiseAssociationMonitor).

        Raises
        ------
        TypeError
            If an integer or real parameter gets something that is not a number, or
            hidden, device or block_sizes is not exactly of its type (a tuple, a str,
            a tuple or None; lists and subclasses are refused). Nothing is set then."""
    @staticmethod
    def _resolve_device(device: str) -> torch.device:
        """The device the monitor computes on: a CUDA device when `device` (trimmed, lower-cased)
        starts with 'cuda' and CUDA is available, else the CPU."""
    def set_device(self, device: str) -> "BlockwiseAssociationMonitor":
        """Switch the compute device, moving the network if there is one; returns the monitor.

        The new device also holds for later fits, scoring and restoring. The block
        statistics and inv_cov are NumPy arrays and stay where they are.

        Parameters
        ----------
        device : str
            Device to compute on, as `torch.device` names it ("cpu", "cuda", "cuda:1").
            A CUDA device is used only when the name, trimmed and lower-cased, starts with
            "cuda" and CUDA is available, and it is built from that trimmed, lower-cased
            name (" CUDA:1" means cuda:1); any other name means the CPU, without a warning.

        Returns
        -------
        self : BlockwiseAssociationMonitor
            The monitor itself, so that calls can be chained.

        Raises
        ------
        TypeError
            If device is not exactly a str.
        RuntimeError
            If PyTorch refuses the CUDA device ("cuda:x", say, or a device it cannot move
            the network to). Nothing changes unless the whole call succeeds: `device`,
            the compute device and the network stay as they were."""
    def _iter_slices(self) -> Iterable[tuple[int, int]]:
        """Yield the (start, end) column range of every block, in order."""
    def _normalize_blocks(self, Z: np.ndarray) -> list[np.ndarray]:
        """Cut Z into its blocks and standardise each with the fitted statistics."""
    def fit(self, S: np.ndarray, Z: np.ndarray, *, progress: bool = False, threads: int = 1) -> np.ndarray:
        """Fit the monitor on clean data and return the training scores.

        Seeds PyTorch and NumPy from `random_state` before anything else (a refused fit leaves
        them seeded), fixes the block layout, fits the context engineer, standardises every
        block through `_normalize_blocks` (a subclass's own included), trains a new block
        predictor with AdamW and early stopping, then estimates the inverse
        residual covariance (Ledoit-Wolf) and sets `tau` to the `tau_quantile` of the scores.
        S and Z may be any array-like; each is converted once to a C-ordered float32 array, so
        every layout and dtype fits exactly as that array does. They must have the same number
        of rows, be two-dimensional and hold at least two samples that differ (ValueError,
        before anything changes). fit warns (UserWarning, changing no
        result) about columns of Z or S that are constant on the fitting rows, and about fewer
        than 5 rows per column of Z, too few to trust the covariance and so tau.

        The native engine trains when all of these hold, PyTorch itself otherwise: the monitor
        computes on the CPU; `_use_native_engine` is unset or true; `input_dim`, `hidden`,
        `block_sizes` and `context_dim` are integers (tuples of them) that the engine takes; the
        engineered context and the standardised blocks are float32 matrices of the layout's
        widths; the network is the plain block predictor (its own class, forward and layers, no
        hook on it or global, no PyTorch function or dispatch mode active); and lr,
        weight_decay, dropout, batch_size and random_state are settings the engine takes. Both
        start from the same weights (the network built under the seed) and batch orders
        (torch.randperm), but the native engine draws dropout masks from its own generator,
        seeded from `random_state`: fits are reproducible on each engine, and the same settings
        can give different monitors on the two. The PyTorch path on the CPU trains with one
        PyTorch thread and restores the count afterwards; the native engine leaves the count
        alone. `epochs` and `batch_size` are used as they stand (a float assigned between fits
        is refused as `range` refuses it), `patience` is compared as it stands (1.5 stops after
        two stagnant epochs). Ctrl-C interrupts a long fit. After a fit,
        `fit_engine` names the engine that trained ("native" or "pytorch"),
        `fit_fallback_reason` says why PyTorch did (None otherwise) and `training_losses` holds
        the mean training loss of every epoch.

        A fit that raises leaves every attribute as it was, and puts back the context
        engineer's own attributes (what it refits inside objects it holds stays refitted).
        Fits of different monitors may run in several threads at once: each gives the monitor it
        gives alone (an engineer, hook or network of the caller's that draws random numbers may
        see them interleaved with another fit's), and PyTorch's thread count returns to its
        value before the first. A child forked during a fit fits as any process does.
        With `progress=True` a tqdm bar (which needs the tqdm package) shows the epochs, the
        loss and the best loss; nothing is printed otherwise.

        Parameters
        ----------
        S : array_like of shape (n, s_dim)
            Context of n clean samples; converted to float32.
        Z : array_like of shape (n, z_dim)
            Their activations (row i belongs to row i of S); converted to float32. The block
            layout must sum to z_dim.
        progress : bool, keyword-only, default=False
            Show a tqdm progress bar of the epochs, the loss and the best loss.
        threads : int, keyword-only, default=1
            Native threads that share each training step's head work, from 512 activation
            columns on; 0 means every core this process may run on (its affinity mask), and
            no more threads than those cores ever train. The fitted monitor is bit-identical
            for every count. The PyTorch path ignores it.

        Returns
        -------
        scores : ndarray of shape (n,)
            float64 training scores; `tau` is their `tau_quantile` quantile.

        Raises
        ------
        ValueError
            "Block sizes ... do not sum to z_dim=...", S or Z not two-dimensional, different
            row counts, fewer than 2 rows or only one distinct sample, residuals whose
            covariance cannot be inverted, batch_size below 1, tau_quantile outside [0, 1], or
            threads negative.
        RuntimeError
            "Association monitor failed to train" when no epoch gave a finite loss; the
            exception's cause says why: epochs below 1, the first NaN or infinity in the data
            (row and column), an empty block, or the first epoch's loss.
        TypeError
            If threads is not an integer, or epochs or batch_size is not one.
        ImportError
            If scikit-learn, or tqdm with progress=True, cannot be imported.
        KeyboardInterrupt
            On Ctrl-C; like every failure it leaves the monitor as it was."""
    def score_batch(self, S: np.ndarray, Z: np.ndarray, *, threads: int = 1) -> np.ndarray:
        """Score n samples: the squared Mahalanobis length, under `inv_cov`, of each row's joined
        block residuals (standardised activations minus the means predicted from the context).
        Returns a new float64 array of n scores; the quadratic form is taken in double precision.
        S and Z may be any array-like, converted once to C-ordered float32 arrays.

        S and Z must have the same number of rows and Z at least the layout's columns (columns
        past it are ignored); otherwise ValueError, the same on both engines. A row whose score is
        not a finite number (NaN or infinity in its S or Z, or an overflow inside the
        computation) scores +inf, so that it crosses any threshold; other rows are unaffected.
        Afterwards `score_engine` names the engine that scored ("native" or "pytorch") and
        `score_fallback_reason` says why PyTorch did (None otherwise).

        Parameters
        ----------
        S : array_like of shape (n, s_dim)
            Context of the n samples; converted to float32.
        Z : array_like of shape (n, z_dim) or wider
            Their activations; converted to float32.
        threads : int, keyword-only, default=1
            Native threads that share the rows, with the GIL released; 0 means every core this
            process may run on (its affinity mask). Scores are bit-identical for every count,
            and Ctrl-C still interrupts a long batch. Counts beyond 256 are taken as 256. The
            PyTorch path (see `fit` for when it runs) accepts the argument and ignores it.

        Returns
        -------
        scores : ndarray of shape (n,)
            float64 scores in row order.

        Raises
        ------
        RuntimeError
            If the monitor is neither fitted nor restored ("Detector not fit/loaded").
        TypeError
            If threads is not an integer.
        ValueError
            If threads is negative, or the shapes of S and Z do not fit each other or the layout."""
    def score(self, s: np.ndarray, z: np.ndarray, *, threads: int = 1) -> float:
        """Score one sample; `s` and `z` are flattened into one row each.

        An argument that holds several samples is refused (ValueError): one whose leading
        dimension counts more than one row, each as wide as the monitor reads (s_dim or
        z_dim), of which the flattened row would score the first alone. Score those with
        `score_batch`.

        Parameters
        ----------
        s : array_like
            Context of the sample, flattened into one row.
        z : array_like
            Its activations, flattened into one row.
        threads : int, keyword-only, default=1
            Passed on to `score_batch` when it is not 1 (a `score_batch` of a subclass that
            takes only S and Z works with the default); one row never needs more than one
            thread.

        Returns
        -------
        score : float
            The sample's score, +inf when it is not a finite number.

        Raises
        ------
        ValueError
            If s or z holds several samples, or as `score_batch` raises it.
        RuntimeError, TypeError
            As `score_batch` raises them."""
    def to_dict(self) -> Dict[str, Any]:
        """Save the fitted monitor as a plain dictionary of host values (22 keys).

        Returns
        -------
        d : dict
            Tagged "blockwise_association_monitor_v1"; only host lists, numbers and
            strings, so json.dumps takes it. `device` is saved as "cpu".

        Raises
        ------
        RuntimeError
            If the monitor is not fitted ("Detector not fit")."""
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> "BlockwiseAssociationMonitor":
        """Rebuild a ready monitor from a dictionary written by to_dict.

        Values that would score garbage are refused with ValueError naming the key (and the
        state entry): a tau that is not finite; NaN or infinity in a weight, `inv_cov`, `z_means`
        or `z_scales`; scales that are zero, negative or subnormal; statistics or an `inv_cov`
        whose shapes do not fit the block layout. The dictionary is only read.

        Parameters
        ----------
        d : dict
            A dictionary written by `to_dict` (exactly a dict, not a subclass).

        Returns
        -------
        monitor : BlockwiseAssociationMonitor
            A new monitor, ready to score.

        Raises
        ------
        TypeError
            If d is not a dict, or a value has the wrong type.
        KeyError
            If a key the monitor needs is missing.
        ValueError
            If a value is corrupted; the message names the key.
        RuntimeError
            PyTorch's size-mismatch error for weights of the wrong shape."""
