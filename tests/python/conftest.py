"""Command-line options of the Python tests."""


def pytest_addoption(parser):
    parser.addoption(
        "--cifar10-root",
        default=None,
        help="folder that holds the extracted CIFAR-10 archive (cifar-10-batches-py); the tests "
        "against real images run only when it is given here or in ZEPTREL_CIFAR10_ROOT",
    )
