import io
import os
import subprocess
import sys
import json
import math

import numpy as np
import pytest

from sklearn.covariance import LedoitWolf

from zeptrel.core._watch_alarm import CombinedAlarm, GaussianNovelty, surprisal

S_WIDTH, Z_WIDTH, PREDICTED = 6, 8, 4  # the monitor stand-in predicts the first 4 columns of Z


class LinearMonitor:
    """A stand-in for the association monitor: squared error of the first Z columns from a
    fixed linear map of S."""

    def __init__(self, weights):
        self.weights = weights

    def score_batch(self, S, Z):
        residual = np.asarray(Z, np.float64)[:, :PREDICTED] - np.asarray(S, np.float64) @ self.weights
        return np.einsum("ij,ij->i", residual, residual)


def fit_with(alarm, monitor, S_fit, Z_fit, S_heldout, Z_heldout):
    return alarm.fit(monitor.score_batch(S_heldout, Z_heldout), S_fit, Z_fit, S_heldout, Z_heldout)


def score_with(alarm, monitor, S, Z):
    return alarm.score(monitor.score_batch(S, Z), S, Z)


def clean_rows(count, rng, weights):
    S = rng.normal(size=(count, S_WIDTH))
    Z = np.concatenate(
        [S @ weights + 0.3 * rng.normal(size=(count, PREDICTED)), rng.normal(size=(count, Z_WIDTH - PREDICTED))], axis=1
    )
    return S.astype(np.float32), Z.astype(np.float32)


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(0)
    weights = rng.normal(size=(S_WIDTH, PREDICTED))
    weights[S_WIDTH - 2 :] = 0.0  # the last two context columns do not drive the activations
    monitor = LinearMonitor(weights)
    return monitor, weights, rng


@pytest.mark.parametrize("rate, heldout", [(0.01, 1000), (0.05, 400), (0.1, 200)])
def test_new_clean_rows_cross_tau_at_the_rate_asked(fitted, rate, heldout):
    monitor, weights, _ = fitted
    rng = np.random.default_rng(int(rate * 1000))
    alarm = CombinedAlarm(rate)
    fit_with(alarm, monitor, *clean_rows(2000, rng, weights), *clean_rows(heldout, rng, weights))
    new = 40_000
    _, alarms, _ = score_with(alarm, monitor, *clean_rows(new, rng, weights))
    spread = math.sqrt(rate * (1 - rate) * (1 / heldout + 1 / new))
    assert abs(alarms.mean() - rate) < 3 * spread, (alarms.mean(), rate, spread)
    assert abs(alarm.heldout_false_alarm_rate - rate) < 3 * spread


def test_each_alarm_names_the_view_that_raised_it(fitted):
    monitor, weights, rng = fitted
    alarm = CombinedAlarm(0.01)
    fit_with(alarm, monitor, *clean_rows(2000, rng, weights), *clean_rows(1000, rng, weights))
    S, Z = clean_rows(300, rng, weights)
    mismatched = Z.copy()
    mismatched[:, :PREDICTED] = Z[::-1, :PREDICTED]  # activations of other inputs, as likely on their own
    odd_activations = Z.copy()
    odd_activations[:, PREDICTED:] *= 4.0  # columns the monitor does not predict
    odd_input = S.copy()
    odd_input[:, S_WIDTH - 2 :] *= 4.0  # context columns the activations ignore
    for S_, Z_, view in ((S, mismatched, "association"), (S, odd_activations, "activations"), (odd_input, Z, "input")):
        _, alarms, raised_by = score_with(alarm, monitor, S_, Z_)
        assert alarms.mean() > 0.5
        assert np.mean(raised_by[alarms] == view) > 0.9, (
            view,
            dict(zip(*np.unique(raised_by[alarms], return_counts=True))),
        )


def test_scores_far_past_every_clean_score_stay_finite_and_ordered():
    reference = np.sort(np.random.default_rng(1).chisquare(5, size=500))
    far = np.array([1e2, 1e4, 1e8, 1e300])
    surprise = surprisal(reference, far)
    assert np.all(np.isfinite(surprise)) and np.all(np.diff(surprise) > 0)
    inside = surprisal(reference, reference, leave_one_out=True)
    assert inside.min() >= 0.0 and np.isclose(10 ** -inside[249], 251 / 500)  # the body ranks conformally
    # a reference with no spread (the distance of a context constant on the clean rows) still
    # ranks the scores past it above its smallest p-value, which a tau set on it may equal
    flat = np.zeros(100)
    past = surprisal(flat, np.array([0.0, 1e-3, 1.0, 1e6]))
    assert past[0] == 0.0 and np.isclose(past[1], -math.log10(10 / 101), atol=0.05) and np.all(np.diff(past[1:]) > 0)
    assert past[2] > -math.log10(1 / 101) + 1 and np.isfinite(past[3])


@pytest.mark.parametrize("rows, columns", [(400, 30), (120, 900), (60, 60)])
def test_novelty_is_the_ledoit_wolf_mahalanobis_distance_in_narrow_and_wide_rows(rows, columns):
    """The axes-only form against scikit-learn's full covariance, on rows with a few strong
    directions (as a layer's activations have), for new rows inside and far outside their span."""
    rng = np.random.default_rng(columns)
    mixing = rng.normal(size=(8, columns)) * 3.0
    clean = rng.normal(size=(rows, 8)) @ mixing + 0.2 * rng.normal(size=(rows, columns)) + 5.0
    new = np.concatenate([rng.normal(size=(50, 8)) @ mixing + 5.0, 10.0 * rng.normal(size=(50, columns))])
    expected = LedoitWolf().fit(clean).mahalanobis(new)
    got = GaussianNovelty().fit(clean.astype(np.float32)).score(new)
    np.testing.assert_allclose(got, expected, rtol=2e-4)


def test_restored_alarm_scores_identically(fitted):
    monitor, weights, rng = fitted
    alarm = CombinedAlarm(0.02)
    fit_with(alarm, monitor, *clean_rows(1000, rng, weights), *clean_rows(300, rng, weights))
    arrays, scalars = alarm.state()
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    buffer.seek(0)
    with np.load(buffer, allow_pickle=False) as loaded:
        restored = CombinedAlarm.from_state(dict(loaded), json.loads(json.dumps(scalars)))
    S, Z = clean_rows(200, rng, weights)
    for got, expected in zip(score_with(restored, monitor, S, Z), score_with(alarm, monitor, S, Z)):
        assert np.array_equal(got, expected)


def test_unusable_input_is_refused_and_leaves_the_alarm_as_it_was(fitted):
    monitor, weights, rng = fitted
    alarm = CombinedAlarm(0.01)
    fit_rows, heldout = clean_rows(500, rng, weights), clean_rows(200, rng, weights)
    fit_with(alarm, monitor, *fit_rows, *heldout)
    tau, before = alarm.tau, score_with(alarm, monitor, *heldout)[0]
    bad_S = heldout[0].copy()
    bad_S[12, 3] = np.nan
    with pytest.raises(ValueError, match="held-out S: row 12 holds NaN in column 3"):
        fit_with(alarm, monitor, *fit_rows, bad_S, heldout[1])
    with pytest.raises(ValueError, match="S: row 12 holds NaN"):
        score_with(alarm, monitor, bad_S, heldout[1])
    with pytest.raises(ValueError, match=r"association scores have shape \(3,\), expected \(200,\)"):
        alarm.score(np.zeros(3), *heldout)
    assert alarm.tau == tau and np.array_equal(score_with(alarm, monitor, *heldout)[0], before)
    with pytest.raises(ValueError, match=r"must lie in \(0, 1\)"):
        CombinedAlarm(1.0)
    with pytest.raises(RuntimeError, match="before fit"):
        CombinedAlarm().score(monitor, *heldout)


def test_a_context_constant_on_the_clean_rows_fits_and_a_moved_one_is_unusual(fitted):
    """A covariance of zeros has no inverse; with the shrunk one's floor the clean rows score 0
    and a row that moves scores far past them."""
    monitor, weights, rng = fitted
    alarm = CombinedAlarm(0.01)
    (S_fit, Z_fit), (S_held, Z_held) = clean_rows(500, rng, weights), clean_rows(200, rng, weights)
    constant = lambda rows: np.full_like(rows, 0.5)  # noqa: E731
    association = monitor.score_batch(S_held, Z_held)
    alarm.fit(association, constant(S_fit), Z_fit, constant(S_held), Z_held)
    moved = constant(S_held[:5])
    moved[:, 2] += 1.0
    _, alarms, raised_by, views = alarm.explain(association[:5], moved, Z_held[:5])
    assert np.isfinite(views["input"]).all() and alarms.all() and set(raised_by) == {"input"}
    _, alarms, _ = alarm.score(association, constant(S_held), Z_held)
    assert alarms.mean() <= 0.05


def test_a_rows_novelty_does_not_depend_on_the_rows_scored_beside_it():
    rng = np.random.default_rng(5)
    novelty = GaussianNovelty().fit(rng.normal(size=(150, 700)) @ rng.normal(size=(700, 700)))
    rows = rng.normal(size=(300, 700)) @ rng.normal(size=(700, 700))
    together = novelty.score(rows)
    for batch in (1, 7, 64):
        apart = np.concatenate([novelty.score(rows[start:start + batch]) for start in range(0, len(rows), batch)])
        assert np.array_equal(apart, together), batch


def test_a_rows_novelty_does_not_depend_on_how_many_threads_blas_runs(tmp_path):
    """The demo scores in a process of two BLAS threads, its restored watch is checked in one of
    another count: the scores must agree to the bit."""
    rng = np.random.default_rng(5)
    novelty = GaussianNovelty().fit(rng.normal(size=(150, 700)) @ rng.normal(size=(700, 700)))
    saved = tmp_path / "novelty.npz"
    np.savez(saved, rows=rng.normal(size=(40, 700)) @ rng.normal(size=(700, 700)), floor=novelty.floor,
             **novelty.arrays())
    script = (
        "import sys, numpy as np\n"
        "from zeptrel.core._watch_alarm import GaussianNovelty\n"
        "saved = np.load(sys.argv[1])\n"
        "novelty = GaussianNovelty(saved['mean'], saved['axes'].astype(np.float64), saved['variances'],\n"
        "                          float(saved['floor']))\n"
        "np.save(sys.argv[2], novelty.score(saved['rows']))\n"
    )
    outputs = []
    for threads in ("1", "4"):
        out = tmp_path / f"scores{threads}.npy"
        environment = {**os.environ, "OPENBLAS_NUM_THREADS": threads, "OMP_NUM_THREADS": threads,
                       "MKL_NUM_THREADS": threads}
        subprocess.run([sys.executable, "-c", script, str(saved), str(out)], env=environment, check=True,
                       timeout=120)
        outputs.append(np.load(out))
    assert np.array_equal(*outputs)
