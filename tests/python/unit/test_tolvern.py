import json
import signal
import threading

import numpy as np
import pytest

from zeptrel.core.tolvern import NeuralFeatureEngineer


def test_fit_transform_standardises_and_transform_reuses_the_statistics():
    rng = np.random.default_rng(0)
    S = rng.normal(3.0, 2.0, size=(50, 4))
    S[:, 2] = 5.0  # a constant column gets the 1e-6 scale and comes out as zeros
    engineer = NeuralFeatureEngineer()
    out = engineer.fit_transform(S)
    assert out.dtype == np.float32 and out.flags.c_contiguous and out.shape == (50, 4)
    S32 = S.astype(np.float32)
    np.testing.assert_allclose(engineer.mean_, S32.mean(axis=0), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(engineer.scale_, S32.std(axis=0) + 1e-6, rtol=1e-5)
    assert np.all(out[:, 2] == 0.0)
    np.testing.assert_array_equal(engineer.transform(S), out)
    fresh = engineer.transform(S[:3] + 1.0)
    assert fresh.shape == (3, 4) and fresh is not out


def test_round_trip_through_json_is_bit_identical():
    S = np.random.default_rng(1).normal(size=(20, 3)).astype(np.float32)
    engineer = NeuralFeatureEngineer()
    engineer.fit_transform(S)
    restored = NeuralFeatureEngineer.from_dict(json.loads(json.dumps(engineer.to_dict())))
    np.testing.assert_array_equal(restored.transform(S), engineer.transform(S))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.transform(np.zeros((2, 3))), "not fitted"),
        (lambda e: e.fit_transform(np.zeros(3)), "2-D"),
        (lambda e: e.fit_transform(np.zeros((0, 3))), "at least one row"),
        (lambda e: (e.fit_transform(np.zeros((2, 3))), e.transform(np.zeros((2, 4)))), "3"),
        (lambda e: (e.fit_transform(np.zeros((2, 3))), e.transform(np.zeros((2, 3, 1)))), "2-D"),
    ],
)
def test_bad_input_raises_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call(NeuralFeatureEngineer())


@pytest.mark.parametrize(
    "mutate, error, message",
    [
        (lambda d: d.pop("mean"), KeyError, "mean"),
        (lambda d: d.update(scale=[1.0]), ValueError, "same length"),
        (lambda d: d.update(scale=[1.0, 0.0]), ValueError, "at least 1e-06"),
        (lambda d: d.update(mean="ab"), TypeError, "mean"),
        (lambda d: d.update(mean=[1.0, "x"]), TypeError, "mean"),
        (lambda d: d.update(type="other"), ValueError, "type"),
    ],
)
def test_from_dict_refuses_malformed_dicts(mutate, error, message):
    engineer = NeuralFeatureEngineer()
    engineer.fit_transform(np.arange(6, dtype=np.float32).reshape(3, 2))
    d = engineer.to_dict()
    mutate(d)
    with pytest.raises(error, match=message):
        NeuralFeatureEngineer.from_dict(d)


def test_from_dict_requires_an_exact_dict():
    class Sub(dict):
        pass

    with pytest.raises(TypeError, match="expected dict, got Sub"):
        NeuralFeatureEngineer.from_dict(Sub(mean=[], scale=[]))


def test_an_interrupted_fit_transform_keeps_the_previous_statistics():
    engineer = NeuralFeatureEngineer()
    engineer.fit_transform(np.array([[0.0, 1.0], [2.0, 5.0]], np.float32))
    before = engineer.to_dict()
    # 50 million rows (400 MB) take far longer to learn from and standardise than the timer
    big = np.full((50_000_000, 2), 7.0, np.float32)
    # a shell that starts the tests in the background leaves SIGINT ignored
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.05, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            engineer.fit_transform(big)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    assert engineer.to_dict() == before
