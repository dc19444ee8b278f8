import pytest
import torch

from zeptrel.core.kelvane import _BlockPredictor


def build(**overrides):
    args = dict(input_dim=3, hidden=(8, 6), block_sizes=(2, 3), context_dim=4, dropout=0.1)
    args.update(overrides)
    return _BlockPredictor(**args)


@pytest.mark.parametrize(
    "overrides, names",
    [
        ({}, ["backbone.0.weight", "backbone.0.bias", "backbone.3.weight", "backbone.3.bias"]),
        (dict(dropout=0.0), ["backbone.0.weight", "backbone.0.bias", "backbone.2.weight", "backbone.2.bias"]),
        (dict(dropout=float("nan")), ["backbone.0.weight", "backbone.0.bias", "backbone.2.weight", "backbone.2.bias"]),
        (dict(hidden=()), []),
    ],
)
def test_state_dict_names_and_order(overrides, names):
    model = build(**overrides)
    heads = [f"{kind}.{j}.{p}" for kind in ("mu_heads", "log_var_heads") for j in (0, 1) for p in ("weight", "bias")]
    assert list(model.state_dict()) == names + ["context.weight", "context.bias"] + heads


def test_module_structure_shapes_and_forward():
    model = build()
    assert isinstance(model, torch.nn.Module) and model.training
    assert [name for name, _ in model.named_children()] == ["backbone", "context", "mu_heads", "log_var_heads"]
    kinds = [type(layer).__name__ for layer in model.backbone]
    assert kinds == ["Linear", "ReLU", "Dropout", "Linear", "ReLU", "Dropout"]
    sd = model.state_dict()
    assert sd["backbone.0.weight"].shape == (8, 3) and sd["context.weight"].shape == (4, 6)
    assert sd["mu_heads.1.weight"].shape == (3, 4) and sd["log_var_heads.0.bias"].shape == (2,)
    ctx, mus, log_vars = model.eval()(torch.randn(5, 3))
    assert ctx.shape == (5, 4) and (ctx >= 0).all()
    assert [m.shape for m in mus] == [(5, 2), (5, 3)] == [v.shape for v in log_vars]


def test_log_variances_are_clamped():
    model = build(hidden=())
    head = model.log_var_heads[0]
    with torch.no_grad():
        head.weight.zero_()
        head.bias.copy_(torch.tensor([-10.0, 7.5]))
        _, _, log_vars = model(torch.randn(2, 3))
        assert log_vars[0].tolist() == [[-4.0, 4.0], [-4.0, 4.0]]
        head.bias.copy_(torch.tensor([-3.5, 2.0]))
        assert model(torch.randn(1, 3))[2][0].tolist() == [[-3.5, 2.0]]


def test_empty_blocks_and_hidden():
    model = build(block_sizes=(), hidden=())
    ctx, mus, log_vars = model(torch.randn(2, 3))
    assert ctx.shape == (2, 4) and mus == [] and log_vars == []


def test_same_seed_same_weights_and_hooks_work():
    torch.manual_seed(3)
    a = build()
    torch.manual_seed(3)
    b = build()
    assert all(torch.equal(x, y) for x, y in zip(a.state_dict().values(), b.state_dict().values()))
    seen = []
    a.context.register_forward_hook(lambda m, i, o: seen.append(o.shape))
    a(torch.randn(4, 3))
    assert seen == [(4, 4)]


@pytest.mark.parametrize(
    "overrides",
    [dict(hidden=[8]), dict(block_sizes=[2]), dict(input_dim="3"), dict(dropout="x"), dict(hidden=None)],
)
def test_argument_types(overrides):
    with pytest.raises(TypeError):
        build(**overrides)
    with pytest.raises(TypeError):
        _BlockPredictor(3, (8,), (2,), 4)  # all five are required
