import numpy as np
import pytest

import lorqdb


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def db3():
    """A small L2 database with three-dimensional vectors."""
    return lorqdb.open(":memory:", dimensions=3)
