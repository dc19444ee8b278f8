"""torchvision is an optional extra: the tests that need it skip, saying which extra brings it."""
import pytest


def require_torchvision():
    """The torchvision module, or a skip of the calling test (of its whole file, at import)."""
    return pytest.importorskip(
        "torchvision", reason="torchvision is not installed; it comes with the extra zeptrel[cifar]"
    )
