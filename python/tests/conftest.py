"""The user-space edition loaded once for the session; each test gets a
fresh node and caches of its own names."""
import itertools

import pytest

import kelvane.host as kh

_names = itertools.count()


@pytest.fixture(scope="session", autouse=True)
def store():
    kh.load(2)
    yield
    kh.unload()


@pytest.fixture
def node():
    with kh.open(0) as n:
        yield n


@pytest.fixture
def name():
    """A cache name no other test uses."""
    return f"t{next(_names)}"
