"""The Python package on the user-space edition (kelvane.host) and, where no
module is loaded, the real-node edition's refusals."""
import asyncio
import errno
import select
import threading
import time

import numpy as np
import pytest

import kelvane
import kelvane.host as kh

IMU = "f32 x, be i16 y, u8[3] raw, char[4] tag, pad[1]"  # 4 + 2 + 3 + 4 + 1 = 14


def imu_record(c, i):
    r = np.zeros((), c.dtype)
    r["x"], r["y"], r["raw"], r["tag"] = i * 0.5, -i, [i, i + 1, i + 2], b"t%d" % i
    return r


def fill(c, n, t0=100.0, step=0.25):
    for i in range(n):
        c.write(imu_record(c, i), at=t0 + i * step)


def test_field_list_decodes_every_type_and_byte_order(node, name):
    c = node.create(name, 14, 16, fields=IMU)
    s = node.subscribe(name, fields=IMU)
    raw = bytes([0, 0, 0xC0, 0x3F, 0xFF, 0xFE, 1, 2, 3]) + b"ab\0\0" + b"\0"
    c.write(raw, at=(7, 250000))
    r = s.latest()
    assert r["timestamp"] == 7.25
    assert r["x"] == 1.5 and r["y"] == -2  # big-endian 0xFFFE
    assert list(r["raw"]) == [1, 2, 3] and r["tag"] == b"ab"
    assert s.dtype.itemsize == 14 and s.sample_dtype.names == ("timestamp", "x", "y", "raw", "tag")
    # The payload goes back byte for byte: the record is the entry after its stamp.
    assert np.array(r).tobytes()[8:] == raw


@pytest.mark.parametrize("mode,before,after,want", [
    (kelvane.LATEST, 3, 5, [7, 8, 9]),
    (kelvane.OLDEST, 2, 4, [0, 1, 2, 3]),
    (kelvane.LATEST, 100, 0, list(range(10))),   # stops at the ring's end
    (kelvane.CLOSEST, 2, 2, [4, 5, 6, 7]),       # at 101.25 = entry 5: last before
    (kelvane.NEXT, 2, 3, [0, 1, 2]),             # fresh: nothing before
    (kelvane.LATEST, 0, 0, []),
])
def test_window_modes(node, name, mode, before, after, want):
    c = node.create(name, 14, 64, fields=IMU)
    fill(c, 10)
    s = node.subscribe(name, fields=IMU)
    w = s.window(mode, before=before, after=after, at=101.25 if mode == kelvane.CLOSEST else None)
    assert isinstance(w, np.ndarray) and w.dtype == s.sample_dtype
    assert list(np.rint((w["timestamp"] - 100) / 0.25).astype(int)) == want
    assert list(w["y"]) == [-i for i in want]
    assert [bytes(t) for t in w["tag"]] == [b"t%d" % i for i in want]


def test_window_of_4096_and_next_continues(node, name):
    c = node.create(name, 8, 8192, fields="u32 n, f32 v")
    rec = np.zeros(4100, c.dtype)
    rec["n"] = np.arange(4100)
    rec["v"] = np.arange(4100) * 0.5
    c.write(rec)  # one entry per row
    s = node.subscribe(name, fields="u32 n, f32 v")
    w = s.window(kelvane.LATEST, before=4096)
    assert len(w) == 4096 and s.last_before == 4096
    assert (w["n"] == np.arange(4, 4100)).all() and (np.diff(w["timestamp"]) >= 0).all()
    assert s.read(kelvane.NEXT) is None  # the window read the newest


def test_read_modes_and_none_when_caught_up(node, name):
    c = node.create(name, 14, 8, fields=IMU)
    s = node.subscribe(name, fields=IMU)
    assert s.next() is None  # empty ring
    fill(c, 3)
    assert [s.next()["y"] for _ in range(3)] == [0, -1, -2]
    assert s.next() is None and not s.newer
    assert s.oldest()["y"] == 0 and s.newer
    assert s.closest(100.3)["y"] == -1
    assert s.read(kelvane.CLOSEST)["y"] == -2  # 0.0: the latest


def test_lost_counts_overwritten_entries(node, name):
    c = node.create(name, 4, 4, fields="u32 n")  # holds 3
    s = node.subscribe(name, fields="u32 n")
    assert s.lost() == 0
    for i in range(10):
        c.write(np.array([i], c.dtype))
    assert s.lost() == 7 and s.lost() == 0
    assert [s.next()["n"] for _ in range(3)] == [7, 8, 9]


def test_closest_across_caches(node, name):
    a = node.create(name + "a", 14, 16, fields=IMU)
    b = node.create(name + "b", 4, 16, fields="u32 n")
    e = node.create(name + "e", 4, 16)
    fill(a, 5)  # 100 .. 101
    for i in range(5):
        b.write(np.array([i], b.dtype), at=100.1 + i * 0.3)
    subs = [node.subscribe(name + x, fields=f) for x, f in (("a", IMU), ("b", "u32 n"), ("e", None))]
    samples, dist = node.closest(subs, 100.5)
    assert samples[0]["y"] == -2 and dist[0] == 0
    assert samples[1]["n"] == 1 and dist[1] == -100000  # 100.4
    assert samples[2] is None and dist[2] is None        # nothing written


def test_wait_until_and_wait_across_threads(node, name):
    c = node.create(name, 4, 16)
    s = node.subscribe(name)
    assert node.wait_until([s], 50.0, timeout=0.05) is False
    assert node.wait(timeout=0) is False
    t = threading.Timer(0.05, lambda: c.write(b"abcd", at=60.0))
    t.start()
    assert node.wait_until([s], 55.0, timeout=5) is True
    t.join()
    assert s.latest()["data"].tobytes() == b"abcd"


def test_fileno_with_select_and_asyncio(node, name):
    c = node.create(name, 4, 16)
    s = node.subscribe(name, notify=True)
    fd = node.fileno()
    assert select.select([fd], [], [], 0.05)[0] == []
    c.write(b"1234")
    assert select.select([fd], [], [], 5)[0] == [fd]
    assert s.next()["data"].tobytes() == b"1234"  # the read takes the signal back
    assert select.select([fd], [], [], 0.05)[0] == []

    async def main():
        loop = asyncio.get_running_loop()
        loop.call_later(0.05, c.write, b"5678")
        return await node.wait_async(timeout=5)

    assert asyncio.run(main()) is True
    assert s.next()["data"].tobytes() == b"5678"


@pytest.mark.parametrize("call,exc,code", [
    (lambda n, nm: n.subscribe("x" * 21), kelvane.NameTooLong, errno.ENAMETOOLONG),
    (lambda n, nm: n.create("x" * 21, 4, 4), kelvane.NameTooLong, errno.ENAMETOOLONG),
    (lambda n, nm: n.subscribe(""), kelvane.InvalidArgument, errno.EINVAL),
    (lambda n, nm: n.subscribe("a\0b"), kelvane.InvalidArgument, errno.EINVAL),
    (lambda n, nm: n.subscribe(nm + "none"), kelvane.InvalidArgument, errno.EINVAL),
    (lambda n, nm: n.create(nm, 4, 4, fields="f32 x, f16 y"), kelvane.InvalidArgument, errno.EINVAL),
    (lambda n, nm: n.create(nm, 4, 4, fields="f64 x"), kelvane.InvalidArgument, errno.EINVAL),
    (lambda n, nm: n.create(nm, 8, 4, fields="f64 timestamp"), kelvane.InvalidArgument, errno.EINVAL),
    (lambda n, nm: kh.open("/dev/nothing"), kelvane.NotFound, errno.ENOENT),
    (lambda n, nm: kelvane.open(97), kelvane.NotFound, errno.ENOENT),  # no module loaded here
])
def test_errors_carry_errno(node, name, call, exc, code):
    with pytest.raises(exc) as e:
        call(node, name)
    assert isinstance(e.value, OSError) and e.value.errno == code
    assert node.find(name) is None  # nothing made by a refused call


def test_refused_calls_change_nothing(node, name):
    c = node.create(name, 4, 8, fields="u32 n")
    s = node.subscribe(name, fields="u32 n")
    with pytest.raises(kelvane.InvalidArgument):
        node.subscribe(name, fields="u16 n")  # does not cover the 4-byte entries
    assert node.find(name).nbr_subscribers == 1
    with pytest.raises(kelvane.Exists):
        node.subscribe(name)  # notify twice through one node
    c8 = node.create(name + "o", 8, 4)
    with pytest.raises(kelvane.InvalidArgument):
        c8.write(np.array([None]))  # 8 bytes, but pointers to Python objects
    for bad in (b"abc", np.zeros(1, "u2"), "text", np.zeros(0, "u4")):
        with pytest.raises((kelvane.InvalidArgument, TypeError)):
            c.write(bad)
    with pytest.raises(kelvane.InvalidArgument):
        s.window(kelvane.LATEST, before=-1)
    c.write(b"abcd", at=1.0)
    c.write(b"efgh", at=2.0)
    for mode in (-1, 4):
        with pytest.raises(kelvane.InvalidArgument):
            s.read(mode)
    assert s.next()["timestamp"] == 1.0  # the refused reads moved nothing
    assert node.find(name).nbr_entries == 2
    with pytest.raises(kelvane.InvalidArgument):
        c.write(b"abcd", at=-1.0)
    assert len(s.window(kelvane.LATEST, before=10**9)) == 2  # bounded by the ring


def test_placeholder_until_created_and_list(node, name):
    with kh.open(0) as consumer:
        s = consumer.subscribe(name, create=True, fields="u32 n")
        assert s.next() is None and s.window(kelvane.LATEST, before=4).dtype == s.sample_dtype
        info = node.find(name)
        assert info.allocated is False
        c = node.create(name, 4, 8, fields="u32 n")
        c.write(np.array([42], c.dtype), at=3.5)
        r = s.next()
        assert r["n"] == 42 and r["timestamp"] == 3.5
        assert name in [i.name for i in node.caches()]
        assert node.info(c.idx).entry_size == 4 and node.info(node.max_idx + 1) is None


def test_context_managers_release(name):
    with kh.open(0) as n:
        n.create(name, 4, 8)
        with n.subscribe(name) as s:
            assert n.find(name).nbr_subscribers == 1
        assert not s.active and n.find(name).nbr_subscribers == 0
        s2 = n.subscribe(name)
    assert n.closed
    with pytest.raises(kelvane.Closed) as e:
        s2.next()
    assert e.value.errno == errno.EBADF
    with kh.open(0) as n:
        assert n.find(name).nbr_subscribers == 0  # closing released it


def test_window_written_back_keeps_stamps(node, name):
    c = node.create(name, 14, 16, fields=IMU)
    fill(c, 4)
    s = node.subscribe(name, fields=IMU)
    w = s.window(kelvane.OLDEST, after=4)
    c2 = node.create(name + "c", 14, 16, fields=IMU)
    c2.write(w)
    s2 = node.subscribe(name + "c", fields=IMU)
    assert (s2.window(kelvane.OLDEST, after=4) == w).all()


def test_dtype_of_a_field_list():
    d = kelvane.dtype("u16be a, f64 b, pad[2]")
    assert d.itemsize == 12 and d["a"] == np.dtype(">u2") and d.fields["b"][1] == 2
    assert kelvane.dtype("u8 a", timestamp=True).names == ("timestamp", "a")


@pytest.mark.parametrize("how", ["wait", "wait_until"])
def test_ctrl_c_stops_a_wait_for_ever(node, name, how):
    import _thread

    node.create(name, 4, 8)
    s = node.subscribe(name)
    t = threading.Timer(0.1, _thread.interrupt_main)
    t.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        if how == "wait":
            node.wait(None)
        else:
            node.wait_until([s], 4e9, None)
    t.join()
    assert time.monotonic() - start < 5


def test_real_node_edition_reaches_the_descriptor():
    """kelvane (not kelvane.host) goes through open(2)/ioctl(2): on a device
    that is not a kelvane node, the ioctl's ENOTTY comes back as Error."""
    import os
    import stat

    with kelvane.Node("/dev/null") as n:
        assert stat.S_ISCHR(os.fstat(n.fileno()).st_mode)
        with pytest.raises(kelvane.Error) as e:
            n.caches()
        assert e.value.errno == errno.ENOTTY
        assert n.wait(0) in (True, False)
    assert n.closed
