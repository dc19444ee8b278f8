"""Strong peers for the monitor benchmark: a performance-minded PyTorch rewrite of the monitor's
training and scoring (all heads in one Linear, fused AdamW, foreach clipping) and a bare NumPy scorer.

Both follow the monitor's arithmetic; neither checks its inputs.
"""

import time

import numpy as np
import torch
from torch import nn


class FusedHeadsPredictor(nn.Module):
    """The block predictor with every mean and log-variance head in one Linear: means first, then
    log-variances, in column order of Z."""

    def __init__(self, backbone, context, z_dim):
        super().__init__()
        self.backbone = backbone
        self.context = context
        self.heads = nn.Linear(context.out_features, 2 * z_dim)
        self.z_dim = z_dim

    def forward(self, x):
        out = self.heads(torch.relu(self.context(self.backbone(x))))
        return out[:, :self.z_dim], torch.clamp(out[:, self.z_dim:], min=-4.0, max=4.0)

    def means(self, x):
        ctx = torch.relu(self.context(self.backbone(x)))
        return nn.functional.linear(ctx, self.heads.weight[:self.z_dim], self.heads.bias[:self.z_dim])


def fused_from_block_predictor(model):
    """A FusedHeadsPredictor holding a copy of `model`'s weights (the library's `_BlockPredictor`)."""
    import copy

    z_dim = sum(head.out_features for head in model.mu_heads)
    fused = FusedHeadsPredictor(copy.deepcopy(model.backbone), copy.deepcopy(model.context), z_dim)
    heads = [*model.mu_heads, *model.log_var_heads]
    with torch.no_grad():
        fused.heads.weight.copy_(torch.cat([h.weight for h in heads]))
        fused.heads.bias.copy_(torch.cat([h.bias for h in heads]))
    fused.train(model.training)
    return fused


def block_column_weights(block_sizes):
    """Weight of each column's row-mean in the loss: the mean over blocks of each block's mean."""
    return torch.cat([torch.full((int(w),), 1.0 / (len(block_sizes) * int(w))) for w in block_sizes])


def fused_loss(model, xb, zb, column_weights):
    mu, log_var = model(xb)
    return (((zb - mu) ** 2 * torch.exp(-log_var) + log_var).mean(0) * column_weights).sum()


def adamw_for(params, lr, weight_decay):
    """Fused AdamW where this torch build has it for CPU tensors, the foreach form otherwise."""
    params = list(params)
    try:
        return torch.optim.AdamW(params, lr=lr, weight_decay=weight_decay, fused=True)
    except (RuntimeError, TypeError, ValueError):
        return torch.optim.AdamW(params, lr=lr, weight_decay=weight_decay, foreach=True)


def compile_loss(model, x, z, column_weights, batch_size):
    """torch.compile the forward and backward of the loss, warmed on both batch shapes of an epoch.

    Returns (compiled loss, seconds spent compiling). The RNG state is restored afterwards, so the
    batch orders stay those of the eager loops."""
    start = time.perf_counter()  # the first torch.compile also imports the compiler stack
    compiled = torch.compile(fused_loss, dynamic=False)
    rng = torch.get_rng_state()
    last = x.shape[0] % batch_size
    for rows in {batch_size, last} - {0}:
        compiled(model, x[:rows], z[:rows], column_weights).backward()
    model.zero_grad(set_to_none=True)
    seconds = time.perf_counter() - start
    torch.set_rng_state(rng)
    return compiled, seconds


class FusedFit:
    """The monitor's whole fit rewritten for speed; `timings` holds the seconds of each stage."""

    def __init__(self, monitor, S, Z, compiled=False):
        from sklearn.covariance import LedoitWolf

        from zeptrel.core.kelvane import _BlockPredictor, _default_block_sizes

        total = time.perf_counter()
        self.timings = {"compile_s": 0.0}
        torch.manual_seed(monitor.random_state)
        np.random.seed(monitor.random_state)
        S = np.asarray(S, dtype=np.float32)
        Z = np.asarray(Z, dtype=np.float32)
        block_sizes = tuple(monitor.block_sizes or _default_block_sizes(Z.shape[1]))
        self.engineer = monitor.s_engineer
        S_eng = self.engineer.fit_transform(S)
        self.z_mean = Z.mean(0).astype(np.float32)
        self.z_scale = (Z.std(0) + 1e-6).astype(np.float32)
        # Built under the seed like the library's network, so both start from the same weights.
        reference = _BlockPredictor(input_dim=S_eng.shape[1], hidden=monitor.hidden, block_sizes=block_sizes,
                                    context_dim=monitor.context_dim, dropout=monitor.dropout)
        model = fused_from_block_predictor(reference)
        optimizer = adamw_for(model.parameters(), monitor.lr, monitor.weight_decay)
        x = torch.from_numpy(S_eng)
        z = torch.from_numpy((Z - self.z_mean) / self.z_scale)
        weights = block_column_weights(block_sizes)
        loss_fn = fused_loss
        if compiled:
            loss_fn, self.timings["compile_s"] = compile_loss(model, x, z, weights, monitor.batch_size)
        best, best_state, stagnant, self.steps = float("inf"), None, 0, 0
        train = time.perf_counter()
        for _ in range(monitor.epochs):
            perm = torch.randperm(x.shape[0])
            total_loss, batches = 0.0, 0
            for start in range(0, x.shape[0], monitor.batch_size):
                idx = perm[start:start + monitor.batch_size]
                optimizer.zero_grad(set_to_none=True)
                loss = loss_fn(model, x[idx], z[idx], weights)
                loss.backward()
                torch.nn.utils.clip_grad_norm_(model.parameters(), max_norm=5.0, foreach=True)
                optimizer.step()
                total_loss += float(loss.item())
                batches += 1
            self.steps += batches
            mean = total_loss / max(batches, 1)
            if mean + 1e-5 < best:
                best, stagnant = mean, 0
                best_state = {k: v.detach().clone() for k, v in model.state_dict().items()}
            else:
                stagnant += 1
                if stagnant >= monitor.patience:
                    break
        self.timings["train_s"] = time.perf_counter() - train
        model.load_state_dict(best_state)
        model.eval()
        self.model = model
        calibration = time.perf_counter()
        with torch.no_grad():
            residuals = (z - model.means(x)).numpy()
        # store_precision=False skips a precision matrix that nothing reads; covariance_ is the same.
        self.inv_cov = np.linalg.inv(LedoitWolf(store_precision=False).fit(residuals).covariance_)
        self.inv_cov_t = torch.from_numpy(np.ascontiguousarray(self.inv_cov, dtype=np.float64))
        self.scores = self.score_batch(S, Z)
        self.tau = float(np.quantile(self.scores, monitor.tau_quantile))
        self.timings["calibration_s"] = time.perf_counter() - calibration
        self.timings["fit_s"] = time.perf_counter() - total - self.timings["compile_s"]

    @classmethod
    def scorer_of(cls, monitor):
        """A FusedFit holding a fitted library monitor's state, for checking the rewrite's scoring."""
        fitted = cls.__new__(cls)
        fitted.engineer = monitor.s_engineer
        fitted.z_mean = np.concatenate(monitor.z_means).astype(np.float32)
        fitted.z_scale = np.concatenate(monitor.z_scales).astype(np.float32)
        fitted.model = fused_from_block_predictor(monitor._model).eval()
        fitted.inv_cov_t = torch.from_numpy(np.ascontiguousarray(monitor.inv_cov, dtype=np.float64))
        return fitted

    def score_batch(self, S, Z):
        x = torch.from_numpy(self.engineer.transform(np.asarray(S, dtype=np.float32)))
        z = torch.from_numpy((np.asarray(Z, dtype=np.float32) - self.z_mean) / self.z_scale)
        with torch.no_grad():
            r = (z - self.model.means(x)).double()
            return ((r @ self.inv_cov_t) * r).sum(1).numpy()

    def score(self, s, z):
        return float(self.score_batch(np.reshape(s, (1, -1)), np.reshape(z, (1, -1)))[0])


class NumpyScorer:
    """Twenty lines of NumPy doing a fitted monitor's scoring arithmetic, with no checks at all."""

    def __init__(self, monitor):
        self.s_mean = np.asarray(monitor.s_engineer.mean_, dtype=np.float32)
        self.s_scale = np.asarray(monitor.s_engineer.scale_, dtype=np.float32)
        state = {k: v.detach().numpy() for k, v in monitor._model.state_dict().items()}
        trunk = sorted({int(k.split(".")[1]) for k in state if k.startswith("backbone.")})
        self.layers = [(state[f"backbone.{i}.weight"].T.copy(), state[f"backbone.{i}.bias"]) for i in trunk]
        self.layers.append((state["context.weight"].T.copy(), state["context.bias"]))
        heads = sorted(int(k.split(".")[1]) for k in state if k.startswith("mu_heads.") and k.endswith(".weight"))
        self.head_w = np.concatenate([state[f"mu_heads.{j}.weight"] for j in heads]).T.copy()
        self.head_b = np.concatenate([state[f"mu_heads.{j}.bias"] for j in heads])
        self.z_mean = np.concatenate(monitor.z_means).astype(np.float32)
        self.z_scale = np.concatenate(monitor.z_scales).astype(np.float32)
        self.inv_cov = np.ascontiguousarray(monitor.inv_cov, dtype=np.float64)

    def score_batch(self, S, Z):
        h = (np.asarray(S, dtype=np.float32) - self.s_mean) / self.s_scale
        for w, b in self.layers:
            h = np.maximum(h @ w + b, 0.0)
        r = ((np.asarray(Z, dtype=np.float32) - self.z_mean) / self.z_scale - (h @ self.head_w + self.head_b))
        r = r.astype(np.float64)
        return ((r @ self.inv_cov) * r).sum(1)

    def score(self, s, z):
        # One sample as vectors: NumPy's matrix-vector products, no 2-D round trip.
        h = (np.asarray(s, dtype=np.float32) - self.s_mean) / self.s_scale
        for w, b in self.layers:
            h = np.maximum(h @ w + b, 0.0)
        r = ((np.asarray(z, dtype=np.float32) - self.z_mean) / self.z_scale - (h @ self.head_w + self.head_b))
        r = r.astype(np.float64)
        return float(r @ self.inv_cov @ r)


class OnnxScorer:
    """The NumPy scorer's arithmetic exported as an ONNX graph and run by ONNX Runtime on one
    thread: float32 throughout, the quadratic form included (a MatMul by a float32 `inv_cov`,
    a product with the residuals and a sum over columns)."""

    def __init__(self, monitor):
        import onnx
        import onnxruntime
        from onnx import TensorProto, helper, numpy_helper

        plain = NumpyScorer(monitor)
        weights = {"s_mean": plain.s_mean, "s_scale": plain.s_scale, "z_mean": plain.z_mean,
                   "z_scale": plain.z_scale, "head_w": plain.head_w, "head_b": plain.head_b,
                   "inv_cov": plain.inv_cov.astype(np.float32)}
        nodes = [helper.make_node("Sub", ["S", "s_mean"], ["s_centred"]),
                 helper.make_node("Div", ["s_centred", "s_scale"], ["h0"])]
        h = "h0"
        for i, (w, b) in enumerate(plain.layers):
            weights[f"w{i}"], weights[f"b{i}"] = w, b
            nodes += [helper.make_node("MatMul", [h, f"w{i}"], [f"p{i}"]),
                      helper.make_node("Add", [f"p{i}", f"b{i}"], [f"a{i}"]),
                      helper.make_node("Relu", [f"a{i}"], [f"h{i + 1}"])]
            h = f"h{i + 1}"
        nodes += [helper.make_node("MatMul", [h, "head_w"], ["mu_p"]),
                  helper.make_node("Add", ["mu_p", "head_b"], ["mu"]),
                  helper.make_node("Sub", ["Z", "z_mean"], ["z_centred"]),
                  helper.make_node("Div", ["z_centred", "z_scale"], ["z_std"]),
                  helper.make_node("Sub", ["z_std", "mu"], ["r"]),
                  helper.make_node("MatMul", ["r", "inv_cov"], ["r_a"]),
                  helper.make_node("Mul", ["r_a", "r"], ["terms"]),
                  helper.make_node("ReduceSum", ["terms", "axes"], ["scores"], keepdims=0)]
        initializers = [numpy_helper.from_array(np.ascontiguousarray(v, dtype=np.float32), name)
                        for name, v in weights.items()]
        initializers.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"))
        graph = helper.make_graph(
            nodes, "scorer",
            [helper.make_tensor_value_info("S", TensorProto.FLOAT, ["n", len(plain.s_mean)]),
             helper.make_tensor_value_info("Z", TensorProto.FLOAT, ["n", len(plain.z_mean)])],
            [helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["n"])], initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        onnx.checker.check_model(model)
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        self.session = onnxruntime.InferenceSession(model.SerializeToString(), options,
                                                    providers=["CPUExecutionProvider"])

    def score_batch(self, S, Z):
        feeds = {"S": np.asarray(S, dtype=np.float32), "Z": np.asarray(Z, dtype=np.float32)}
        return self.session.run(None, feeds)[0].astype(np.float64)

    def score(self, s, z):
        return float(self.score_batch(np.reshape(s, (1, -1)), np.reshape(z, (1, -1)))[0])
