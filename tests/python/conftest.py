"""Shared fixtures and command-line options of the Python tests."""
import numpy as np
import pytest


@pytest.fixture
def related_data():
    """Context S and activations Z with a learnable relation, 13 activation columns."""
    rng = np.random.default_rng(7)
    n = 400
    S = rng.normal(size=(n, 5)).astype(np.float32)
    W = rng.normal(size=(5, 13)).astype(np.float32)
    Z = (np.tanh(S @ W) + 0.05 * rng.normal(size=(n, 13))).astype(np.float32)
    return S, Z


@pytest.fixture
def fitted(related_data):
    """A small monitor fitted on `related_data`, with the data and its training scores."""
    from zeptrel.core.kelvane import BlockwiseAssociationMonitor

    S, Z = related_data
    monitor = BlockwiseAssociationMonitor(hidden=(32,), context_dim=16, epochs=40, lr=0.005, dropout=0.0)
    scores = monitor.fit(S, Z)
    return monitor, S, Z, scores


def pytest_addoption(parser):
    parser.addoption(
        "--cifar10-root",
        default=None,
        help="folder that holds the extracted CIFAR-10 archive (cifar-10-batches-py); the tests "
        "against real images run only when it is given here or in ZEPTREL_CIFAR10_ROOT",
    )
