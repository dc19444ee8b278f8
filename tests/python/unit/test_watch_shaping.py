import io
import json

import numpy as np
import pytest

from zeptrel.core._watch_shaping import FeatureShaper


def low_rank_rows(rows, widths, rank=6, seed=0):
    """Blocks that share a few latent factors, as a network's layers do, plus a little noise."""
    rng = np.random.default_rng(seed)
    factors = rng.normal(size=(rows, rank))
    blocks = [
        factors @ rng.normal(size=(rank, width)) * rng.uniform(0.1, 10.0, size=width)
        + 0.05 * rng.normal(size=(rows, width))
        for width in widths
    ]
    return np.concatenate(blocks, axis=1)


def saved_and_restored(shaper):
    arrays, scalars = shaper.state()
    buffer = io.BytesIO()
    np.savez(buffer, **arrays)
    buffer.seek(0)
    with np.load(buffer, allow_pickle=False) as loaded:
        return FeatureShaper.from_state(dict(loaded), json.loads(json.dumps(scalars)))


@pytest.mark.parametrize("residual_energy", [True, False])
def test_restored_shaper_transforms_bit_identically_in_every_layout(residual_energy):
    widths = (40, 7, 120)
    rows = low_rank_rows(500, widths)
    shaper = FeatureShaper(residual_energy=residual_energy).fit(rows, widths)
    restored = saved_and_restored(shaper)
    new = low_rank_rows(300, widths, seed=1)
    expected = shaper.transform(new)
    assert restored.block_sizes == shaper.block_sizes and restored.input_sizes == widths
    for layout in (new, np.asfortranarray(new), new.astype(np.float32), new[::-1][::-1].copy(), new.tolist()):
        assert np.array_equal(restored.transform(layout), shaper.transform(layout))
    assert np.array_equal(restored.transform(new), expected)
    assert expected.dtype == np.float32 and expected.flags.c_contiguous


@pytest.mark.parametrize(
    "rows, widths, rows_per_column, residual_energy",
    [
        (1000, (384, 384, 1536), 10.0, True),  # wide transformer layers
        (1000, (385,), 10.0, True),  # a wide context
        (400, (3, 500, 64), 10.0, True),  # one block narrower than its share
        (300, (50, 50), 5.0, False),
        (120, (2, 2, 2), 10.0, True),  # blocks narrower than the budget
    ],
)
def test_shaped_width_stays_within_the_rows(rows, widths, rows_per_column, residual_energy):
    shaper = FeatureShaper(rows_per_column, residual_energy).fit(
        low_rank_rows(rows, widths, rank=min(rows // 2, 200)), widths
    )
    assert sum(shaper.block_sizes) <= rows / rows_per_column
    for width, shaped in zip(widths, shaper.block_sizes):
        assert 1 <= shaped <= width + residual_energy
    if rows / rows_per_column >= sum(widths) + len(widths):  # every component kept, no energy outside
        assert shaper.block_sizes == widths


def test_fitting_rows_come_out_centred_and_whitened():
    widths = (30, 30)
    rows = low_rank_rows(2000, widths, rank=12)
    shaper = FeatureShaper(residual_energy=False).fit(rows, widths)
    shaped = shaper.transform(rows).astype(np.float64)
    for start, end in zip(np.cumsum((0,) + shaper.block_sizes[:-1]), np.cumsum(shaper.block_sizes)):
        block = shaped[:, start:end]
        np.testing.assert_allclose(block.mean(0), 0.0, atol=1e-4)
        np.testing.assert_allclose(np.cov(block, rowvar=False, ddof=1), np.eye(end - start), atol=1e-3)


def test_residual_column_flags_a_departure_outside_the_kept_components():
    widths = (200,)
    rows = low_rank_rows(400, widths, rank=4)
    shaper = FeatureShaper().fit(rows, widths)
    assert shaper.block_sizes[0] < 200  # the budget cuts the components
    clean = shaper.transform(rows[50:])
    odd = rows[:50] + np.random.default_rng(3).normal(size=(50, 200)) * rows.std(0)
    assert shaper.transform(odd)[:, -1].min() > clean[:, -1].max()


@pytest.mark.parametrize(
    "row, column, value, kind",
    [(0, 0, np.nan, "NaN"), (17, 3, np.inf, "an infinite value"), (298, 41, -np.inf, "an infinite value")],
)
def test_non_finite_rows_are_refused_naming_the_first_and_nothing_changes(row, column, value, kind):
    widths = (20, 22)
    rows = low_rank_rows(300, widths)
    shaper = FeatureShaper().fit(rows, widths)
    before = shaper.transform(rows)
    bad = rows.copy()
    bad[row, column] = value
    bad[-1, -1] = np.nan  # a later bad row is not the one named
    message = f"row {row} holds {kind} in column {column}"
    with pytest.raises(ValueError, match=message):
        shaper.fit(bad, widths)
    with pytest.raises(ValueError, match=message):
        shaper.transform(bad)
    assert shaper.fitted_rows == 300 and np.array_equal(shaper.transform(rows), before)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.fit(np.ones((30, 8)), (4, 4)), "30 fitting rows .* too few for 2 blocks; fit on at least 40 rows"),
        (lambda s: s.fit(np.ones((300, 8)), (4, 5)), r"block sizes \(4, 5\) do not split 8 columns"),
        (lambda s: s.fit(np.ones(300)), "expected a \\(rows, columns\\) matrix, got 1 dimensions"),
        (lambda s: s.transform(np.ones((3, 8))), "before fit"),
    ],
)
def test_unusable_calls_are_refused_with_the_reason(call, message):
    with pytest.raises((ValueError, RuntimeError), match=message):
        call(FeatureShaper())


def test_wrong_width_at_transform_and_a_foreign_state_are_refused():
    shaper = FeatureShaper().fit(low_rank_rows(300, (10,)))
    with pytest.raises(ValueError, match="expected 10 columns, got 9"):
        shaper.transform(np.ones((2, 9)))
    arrays, scalars = shaper.state()
    with pytest.raises(ValueError, match="not a saved shaper"):
        FeatureShaper.from_state(arrays, {**scalars, "tag": "something else"})
    broken = {**arrays, "block0.components": arrays["block0.components"][:, :-1]}
    with pytest.raises(ValueError, match="components has shape"):
        FeatureShaper.from_state(broken, scalars)
