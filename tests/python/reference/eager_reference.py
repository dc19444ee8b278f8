"""The monitor's training loop written by hand in eager PyTorch, as a user would write it.

Tests check the library against it; the benchmarks time it beside the native engine.
"""

import numpy as np
import torch


def eager_fit(monitor, S, Z):
    """Train `monitor`'s configuration the hand-written way; returns (model, best_loss, epochs_run)."""
    from zeptrel.core.kelvane import _BlockPredictor, _default_block_sizes

    torch.manual_seed(monitor.random_state)
    np.random.seed(monitor.random_state)
    S = np.asarray(S, dtype=np.float32)
    Z = np.asarray(Z, dtype=np.float32)
    block_sizes = monitor.block_sizes or _default_block_sizes(Z.shape[1])
    S_eng = monitor.s_engineer.fit_transform(S)
    bounds = np.cumsum((0,) + tuple(block_sizes))
    blocks = [Z[:, a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    normed = [((b - b.mean(0).astype(np.float32)) / (b.std(0) + 1e-6).astype(np.float32)).astype(np.float32)
              for b in blocks]
    model = _BlockPredictor(input_dim=S_eng.shape[1], hidden=monitor.hidden, block_sizes=tuple(block_sizes),
                            context_dim=monitor.context_dim, dropout=monitor.dropout)
    optimizer = torch.optim.AdamW(model.parameters(), lr=monitor.lr, weight_decay=monitor.weight_decay)
    x = torch.from_numpy(S_eng)
    zs = [torch.from_numpy(b) for b in normed]
    best, best_state, stagnant, epochs_run = float("inf"), None, 0, 0
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        for _ in range(monitor.epochs):
            epochs_run += 1
            perm = torch.randperm(x.shape[0])
            total, batches = 0.0, 0
            for start in range(0, x.shape[0], monitor.batch_size):
                idx = perm[start:start + monitor.batch_size]
                optimizer.zero_grad(set_to_none=True)
                _, mus, log_vars = model(x[idx])
                losses = [((z[idx] - mu) ** 2 * torch.exp(-lv) + lv).mean()
                          for z, mu, lv in zip(zs, mus, log_vars)]
                loss = torch.stack(losses).mean()
                loss.backward()
                torch.nn.utils.clip_grad_norm_(model.parameters(), max_norm=5.0)
                optimizer.step()
                total += float(loss.item())
                batches += 1
            mean = total / max(batches, 1)
            if mean + 1e-5 < best:
                best, stagnant = mean, 0
                best_state = {k: v.detach().cpu().clone() for k, v in model.state_dict().items()}
            else:
                stagnant += 1
                if stagnant >= monitor.patience:
                    break
    finally:
        torch.set_num_threads(previous)
    model.load_state_dict(best_state)
    model.eval()
    return model, best, epochs_run


def eager_fit_and_calibrate(monitor, S, Z):
    """The whole fit by hand: training, then the residual covariance, the scores and tau."""
    from types import SimpleNamespace

    from sklearn.covariance import LedoitWolf

    from zeptrel.core.kelvane import _default_block_sizes

    model, _, _ = eager_fit(monitor, S, Z)
    S = np.asarray(S, dtype=np.float32)
    Z = np.asarray(Z, dtype=np.float32)
    block_sizes = monitor.block_sizes or _default_block_sizes(Z.shape[1])
    bounds = np.cumsum((0,) + tuple(block_sizes))
    fitted = SimpleNamespace(
        s_engineer=monitor.s_engineer, block_sizes=block_sizes, _model=model,
        z_means=[Z[:, a:b].mean(0).astype(np.float32) for a, b in zip(bounds[:-1], bounds[1:])],
        z_scales=[(Z[:, a:b].std(0) + 1e-6).astype(np.float32) for a, b in zip(bounds[:-1], bounds[1:])])
    S_eng = monitor.s_engineer.transform(S)
    with torch.no_grad():
        _, mus, _ = model(torch.from_numpy(S_eng))
    blocks = [(Z[:, a:b] - m) / s for a, b, m, s in zip(bounds[:-1], bounds[1:], fitted.z_means, fitted.z_scales)]
    residuals = np.concatenate([(torch.from_numpy(b.astype(np.float32)) - mu).numpy()
                                for b, mu in zip(blocks, mus)], axis=1)
    fitted.inv_cov = np.linalg.inv(LedoitWolf().fit(residuals).covariance_)
    scores = eager_score_batch(fitted, S, Z)
    fitted.tau = float(np.quantile(scores, monitor.tau_quantile))
    return fitted, scores


def eager_score_batch(monitor, S, Z):
    """Score rows the hand-written eager way, with the fitted state of `monitor`."""
    S_eng = monitor.s_engineer.transform(np.asarray(S, dtype=np.float32))
    Z = np.asarray(Z, dtype=np.float32)
    bounds = np.cumsum((0,) + tuple(monitor.block_sizes))
    blocks = [(Z[:, a:b] - m) / s for a, b, m, s in zip(bounds[:-1], bounds[1:], monitor.z_means, monitor.z_scales)]
    with torch.no_grad():
        _, mus, _ = monitor._model(torch.from_numpy(S_eng))
        r = np.concatenate([(torch.from_numpy(b.astype(np.float32)) - mu).numpy()
                            for b, mu in zip(blocks, mus)], axis=1)
    r = r.astype(np.float64)
    return np.einsum("ni,ij,nj->n", r, np.asarray(monitor.inv_cov, dtype=np.float64), r)
