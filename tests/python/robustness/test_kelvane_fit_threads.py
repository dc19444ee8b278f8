# fit's `threads`: every thread count trains the monitor a single thread trains, bit for bit, at
# widths where the head work is split and where it is not; bad counts change nothing.
import numpy as np
import pytest
import torch

from zeptrel.core.kelvane import BlockwiseAssociationMonitor

pytestmark = pytest.mark.threads


def fitted_state(monitor):
    return (monitor.tau, monitor.inv_cov, monitor.training_losses,
            {k: v.clone() for k, v in monitor._model.state_dict().items()})


@pytest.mark.parametrize("z_dim, block_sizes", [(40, None), (600, (88, 512))])
def test_every_thread_count_fits_the_same_monitor(z_dim, block_sizes):
    rng = np.random.default_rng(5)
    S = rng.normal(size=(3100, 6)).astype(np.float32)
    Z = np.tanh(S @ rng.normal(size=(6, z_dim))).astype(np.float32)
    runs = []
    for threads in (1, 2, 4, 0):
        monitor = BlockwiseAssociationMonitor(epochs=2, hidden=(16,), context_dim=8, block_sizes=block_sizes)
        scores = monitor.fit(S, Z, threads=threads)
        assert monitor.fit_engine == "native"
        runs.append((scores, fitted_state(monitor)))
    (scores, (tau, inv_cov, losses, weights)), *others = runs
    for other_scores, (other_tau, other_inv_cov, other_losses, other_weights) in others:
        np.testing.assert_array_equal(other_scores, scores)
        np.testing.assert_array_equal(other_inv_cov, inv_cov)
        assert (other_tau, list(other_losses)) == (tau, list(losses))
        for name, tensor in weights.items():
            torch.testing.assert_close(other_weights[name], tensor, rtol=0, atol=0, msg=name)


@pytest.mark.parametrize("threads, error", [(-2, ValueError), (1.5, TypeError), ("2", TypeError)])
def test_bad_thread_counts_are_refused_before_anything_changes(threads, error):
    rng = np.random.default_rng(6)
    S = rng.normal(size=(200, 4)).astype(np.float32)
    Z = rng.normal(size=(200, 6)).astype(np.float32)
    monitor = BlockwiseAssociationMonitor(epochs=1)
    before = dict(vars(monitor))
    with pytest.raises(error, match="threads"):
        monitor.fit(S, Z, threads=threads)
    assert vars(monitor).keys() == before.keys()
    assert all(vars(monitor)[k] is v for k, v in before.items())
