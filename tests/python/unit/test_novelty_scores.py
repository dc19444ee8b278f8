"""The novelty views' native kernel: the einsum formula's scores to float rounding, the same bits
for a row alone and in any batch, and refusals of inputs it cannot read."""
import threading

import numpy as np
import pytest

from zeptrel.core._watch_alarm import GaussianNovelty
from zeptrel.core.kelvane import _novelty_pack, _novelty_scores


def einsum_scores(view, rows):
    centred = np.asarray(rows, np.float64) - view.mean
    scores = []
    for row in centred:
        inside = np.einsum("j,jk->k", row, view.axes)
        score = np.einsum("k,k->", inside * inside, 1.0 / view.variances)
        if view.axes.shape[1] < len(view.mean):
            outside = row - np.einsum("jk,k->j", view.axes, inside)
            score += np.einsum("j,j->", outside, outside) / view.floor
        scores.append(score)
    return np.array(scores)


@pytest.fixture(params=[(300, 12), (40, 90), (70, 530)],
                ids=["axes span the columns", "wide: a residual term", "wider than 512 columns"])
def fitted(request):
    count, width = request.param
    generator = np.random.default_rng(7)
    rows = generator.normal(size=(count, width)) @ generator.normal(size=(width, width)) + 3.0
    view = GaussianNovelty().fit(rows)
    return view, generator.normal(size=(200, width)) * 2.0 + 3.0


def test_scores_agree_with_the_einsum_formula(fitted):
    view, rows = fitted
    np.testing.assert_allclose(view.score(rows), einsum_scores(view, rows), rtol=1e-12, atol=0)


def test_a_row_has_the_same_bits_alone_in_any_batch_and_on_any_thread(fitted):
    view, rows = fitted
    alone = np.concatenate([view.score(rows[i:i + 1]) for i in range(len(rows))])
    for size in range(1, 201):
        assert view.score(rows[:size]).tobytes() == alone[:size].tobytes(), size
    results = [None] * 4

    def score(index):
        results[index] = view.score(rows[index * 7:])

    threads = [threading.Thread(target=score, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for index, result in enumerate(results):
        assert result.tobytes() == alone[index * 7:].tobytes()
    for native_threads in (2, 3, 0):
        assert view.score(rows, threads=native_threads).tobytes() == alone.tobytes(), native_threads


def test_the_view_keeps_float32_axes_and_repacks_them_when_they_change(fitted):
    view, rows = fitted
    assert view.axes.dtype == np.float32 and view.arrays()["axes"].dtype == np.float32
    before = view.score(rows)
    view.axes = view.axes * np.float32(0.5)
    np.testing.assert_allclose(view.score(rows), einsum_scores(view, rows), rtol=1e-12, atol=0)
    assert not np.array_equal(view.score(rows), before)
    with pytest.raises(ValueError, match="read-only"):  # a write in place would leave the packed copy stale
        view.axes[0, 0] = 1.0


def test_an_empty_batch_scores_nothing(fitted):
    view, rows = fitted
    assert view.score(rows[:0]).shape == (0,)


def good_arguments():
    return [np.ones((3, 4)), np.zeros(4), _novelty_pack(np.eye(4, dtype=np.float32)[:, :2].copy()), np.ones(2), 1.0,
            1]


@pytest.mark.parametrize("position, value, error", [
    (0, np.ones((3, 5)), ValueError),                     # rows wider than the mean
    (2, _novelty_pack(np.ones((4, 3), np.float32)), ValueError),  # axes packed for another shape
    (2, np.ones(7, np.float32), ValueError),
    (3, np.ones(3), ValueError),                          # a variance per axis, not more
    (3, np.ones(5), ValueError),                          # nor more than columns
    (0, np.ones((3, 4), np.float32), TypeError),          # float64 only, no silent copy
    (0, np.ones((4, 3)).T, TypeError),                    # C-contiguous only
    (0, np.ones(4), TypeError),                           # a matrix of rows
    (2, np.ones(16, np.float64), TypeError),              # packed axes are float32
    (0, np.array([[1.0, np.nan, 0, 0]] * 3), ValueError),
    (1, np.array([0.0, np.inf, 0, 0]), ValueError),
    (3, np.array([1.0, 0.0]), ValueError),                # variances must be positive
    (4, 0.0, ValueError),                                 # so must the floor
    (4, float("nan"), ValueError),
    (5, -1, ValueError),                                  # threads: 0 (every core) or more
    (5, 1.5, TypeError),
])
def test_inputs_it_cannot_read_are_refused(position, value, error):
    arguments = good_arguments()
    arguments[position] = value
    with pytest.raises(error):
        _novelty_scores(*arguments)


@pytest.mark.parametrize("axes, error", [
    (np.ones((4, 2)), TypeError),                         # float32 only
    (np.ones((2, 4), np.float32), ValueError),            # more axes than columns
    (np.ones((4, 0), np.float32), ValueError),
    (np.ones((4, 2), np.float32).T.copy().T, TypeError),  # C-contiguous only
    (np.array([[np.inf, 0], [0, 1], [0, 0], [0, 0]], np.float32), ValueError),
])
def test_axes_it_cannot_pack_are_refused(axes, error):
    with pytest.raises(error):
        _novelty_pack(axes)
