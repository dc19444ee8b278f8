"""The novelty views' native kernel: the einsum formula's scores to float rounding, the same bits
for a row alone and in any batch, and refusals of inputs it cannot read."""
import threading

import numpy as np
import pytest

from zeptrel.core._watch_alarm import GaussianNovelty
from zeptrel.core.kelvane import _novelty_scores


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


@pytest.fixture(params=[(300, 12), (40, 90)], ids=["axes span the columns", "wide: a residual term"])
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


def test_an_empty_batch_scores_nothing(fitted):
    view, rows = fitted
    assert view.score(rows[:0]).shape == (0,)


def good_arguments():
    return [np.ones((3, 4)), np.zeros(4), np.eye(4)[:, :2].copy(), np.ones(2), 1.0]


@pytest.mark.parametrize("position, value, error", [
    (0, np.ones((3, 5)), ValueError),                     # rows wider than the mean
    (2, np.ones((4, 5)), ValueError),                     # more axes than columns
    (3, np.ones(3), ValueError),                          # a variance per axis, not more
    (0, np.ones((3, 4), np.float32), TypeError),          # float64 only, no silent copy
    (0, np.ones((4, 3)).T, TypeError),                    # C-contiguous only
    (0, np.ones(4), TypeError),                           # a matrix of rows
    (0, np.array([[1.0, np.nan, 0, 0]] * 3), ValueError),
    (2, np.array([[np.inf, 0], [0, 1], [0, 0], [0, 0]]), ValueError),
    (3, np.array([1.0, 0.0]), ValueError),                # variances must be positive
    (4, 0.0, ValueError),                                 # so must the floor
    (4, float("nan"), ValueError),
])
def test_inputs_it_cannot_read_are_refused(position, value, error):
    arguments = good_arguments()
    arguments[position] = value
    with pytest.raises(error):
        _novelty_scores(*arguments)
