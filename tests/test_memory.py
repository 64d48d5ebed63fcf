"""The memory the matcher keeps for its next calls: back with the system about a second after its
last use (the resident size returns to its level before the call), at once with
release_memory(), bounded by set_memory_cap(), and safe across threads, forks and the
interpreter's exit."""

import textwrap
import threading

import numpy as np
import pytest

import vorn
from helpers import child_answer, dense_batch


def with_dense_batch(n, code):
    """What `code` printed in a child interpreter, run after `timestamps` and `lists` hold
    dense_batch(n) and `pattern` is CEP([6, 6]); resident_mib() is at hand."""
    return child_answer(textwrap.dedent(f"""
        from helpers import dense_batch, resident_mib
        timestamps, lists = dense_batch({n})
        pattern = vorn.CEP([6, 6])
    """) + textwrap.dedent(code))


@pytest.mark.resident_memory
@pytest.mark.parametrize("n", [1_000_000, 10_000_000])
def test_resident_size_returns_within_two_seconds_of_releasing_a_result(n):
    answer = with_dense_batch(n, """
        import time
        before = resident_mib()
        found = pattern.match(timestamps, lists)
        with_result, nbytes = resident_mib(), found.nbytes
        del found
        released = time.monotonic()
        time.sleep(2)
        print(json.dumps({"before": before, "with_result": with_result, "nbytes": nbytes,
                          "after": resident_mib(), "seconds": time.monotonic() - released}))
    """)
    assert answer["with_result"] - answer["before"] >= answer["nbytes"] / 2**20
    assert answer["seconds"] < 2.5
    assert answer["after"] - answer["before"] < 64, answer


@pytest.mark.resident_memory
def test_release_memory_gives_back_at_once_what_is_kept():
    answer = with_dense_batch(1_000_000, """
        before = resident_mib()
        found = pattern.match(timestamps, lists)
        nbytes = found.nbytes
        del found
        kept = resident_mib()
        released = vorn.release_memory()
        print(json.dumps({"before": before, "kept": kept, "after": resident_mib(),
                          "nbytes": nbytes, "released": released,
                          "again": vorn.release_memory()}))
    """)
    assert answer["kept"] - answer["before"] >= answer["nbytes"] / 2**20  # kept until released
    assert answer["released"] >= answer["nbytes"]
    assert answer["after"] - answer["before"] < 64, answer
    assert answer["again"] == 0


@pytest.mark.resident_memory
def test_memory_cap_bounds_what_is_kept():
    answer = with_dense_batch(1_000_000, """
        caps = [vorn.set_memory_cap(0)]
        before = resident_mib()
        found = pattern.match(timestamps, lists)
        del found
        after_none = resident_mib()
        released_none = vorn.release_memory()
        caps.append(vorn.set_memory_cap(64 << 20))
        found = pattern.match(timestamps, lists)
        del found
        released_some = vorn.release_memory()
        caps.append(vorn.set_memory_cap(2**70))
        caps.append(vorn.set_memory_cap(256 << 20))
        print(json.dumps({"caps": caps, "before": before, "after_none": after_none,
                          "released_none": released_none, "released_some": released_some}))
    """)
    # The default, then each cap set, 2**70 standing for no cap.
    assert answer["caps"] == [256 << 20, 0, 64 << 20, 2**64 - 1]
    assert answer["released_none"] == 0
    assert answer["after_none"] - answer["before"] < 64, answer
    assert 0 < answer["released_some"] <= 64 << 20


@pytest.mark.parametrize("bytes_, error, words", [
    (-1, ValueError, ["bytes", "non-negative", "-1"]),
    (1.5, TypeError, ["bytes", "integer", "float"]),
    (True, TypeError, ["bytes", "integer", "bool"]),
    ("256", TypeError, ["bytes", "integer", "str"]),
])
def test_memory_cap_refuses_what_is_no_size(bytes_, error, words):
    previous = vorn.set_memory_cap(1 << 20)
    try:
        with pytest.raises(error) as raised:
            vorn.set_memory_cap(bytes_)
        assert all(word in str(raised.value) for word in words), raised.value
        assert vorn.set_memory_cap(np.int64(3 << 20)) == 1 << 20  # left as it was
    finally:
        vorn.set_memory_cap(previous)


def test_threads_share_kept_memory_while_it_is_released_and_capped():
    # Results of a few megabytes, of sizes that reuse each other's memory, on four threads
    # while a fifth releases and caps what is kept: every answer stays right.
    batches = [dense_batch(n, seed) for seed, n in enumerate((300_000, 320_000, 400_000))]
    pattern = vorn.CEP([6, 6])
    expected = [pattern.match(*batch).copy() for batch in batches]
    assert min(found.nbytes for found in expected) > 4 << 20
    stop = threading.Event()
    failures = []

    def match(offset):
        for i in range(24):
            k = (i + offset) % len(batches)
            if not np.array_equal(pattern.match(*batches[k]), expected[k]):
                failures.append(k)

    def meddle():
        caps = [0, 8 << 20, 2**64 - 1, 256 << 20]
        i = 0
        while not stop.is_set():
            vorn.set_memory_cap(caps[i % len(caps)])
            vorn.release_memory()
            i += 1

    previous = vorn.set_memory_cap(256 << 20)
    meddler = threading.Thread(target=meddle)
    matchers = [threading.Thread(target=match, args=(offset,)) for offset in range(4)]
    meddler.start()
    for thread in matchers:
        thread.start()
    for thread in matchers:
        thread.join()
    stop.set()
    meddler.join()
    vorn.set_memory_cap(previous)
    assert failures == []


def test_forks_while_other_threads_match():
    # Each child forks while the parent's thread matches (its memory kept and given back, the
    # timer running): the child inherits nothing kept, matches right and ends; a child stuck on
    # a lock it inherited taken would be ended by its alarm.
    answer = with_dense_batch(300_000, """
        import os, signal, threading
        expected = pattern.match(timestamps, lists).copy()
        stop = threading.Event()

        def keep_matching():
            while not stop.is_set():
                pattern.match(timestamps, lists)

        worker = threading.Thread(target=keep_matching)
        worker.start()
        statuses = []
        for _ in range(12):
            pid = os.fork()
            if pid == 0:
                signal.alarm(20)
                inherited = vorn.release_memory()
                right = np.array_equal(pattern.match(timestamps, lists), expected)
                os._exit(0 if right and inherited == 0 else 1)
            statuses.append(os.waitpid(pid, 0)[1])
        stop.set()
        worker.join()
        print(json.dumps({"statuses": statuses}))
    """)
    assert answer["statuses"] == [0] * 12


@pytest.mark.parametrize("held", ["released", "alive"])
def test_interpreter_exits_with_memory_kept(held):
    # Right after a result is freed, the timer sleeps on what is kept; a result still alive is
    # freed while the interpreter shuts down. Either way the process ends cleanly.
    answer = with_dense_batch(1_000_000, f"""
        found = pattern.match(timestamps, lists)
        if "{held}" == "released":
            del found
        print(json.dumps("exiting"))
    """)
    assert answer == "exiting"
