"""Python threads and child processes around the digests, the bank and the matcher."""

import json
import subprocess
import sys
import threading
from functools import partial

import numpy as np
import pyarrow as pa
import pytest

import vorn
from arrow_records import HandBuilt, export
from helpers import bank_state, child_env, digest_state, fed, make_columns, run_limited

QS = [0.0, 0.01, 0.25, 0.5, 0.75, 0.99, 1.0]


def workload(seed, shared):
    """Every kind of call on objects of this workload alone, plus reads of `shared` records,
    which every thread reads at once. Returns everything it observed."""
    # Columns longer than the buffers below, so ingestion folds along the way.
    records = [export(c) for c in make_columns(seed, 5, max_length=400, min_length=50)] + shared
    observed = []

    digest = vorn.TDigest(50, 64)
    for r in records:
        digest.add_arrow(r.array, r.schema)
    for v in np.random.default_rng(seed).standard_normal(100):
        digest.add(float(v))
    observed.append([digest.quantile(q) for q in QS])

    bank = vorn.NTDigest(len(records), 30, 40)
    bank.batch_add_arrow([r.array for r in records], [r.schema for r in records])
    bank.add_arrow(seed % len(records), records[0].array, records[0].schema)
    observed.append([[bank.quantile(i, q) for q in QS] for i in range(len(records))])

    # A refused record on one thread leaves its objects, and the others, as they were.
    refused = HandBuilt(data=b"\0" * 16, null_count=1)
    with pytest.raises(ValueError, match="vorn kernels cannot handle nulls yet."):
        bank.batch_add_arrow([refused.array] * len(records), [refused.schema] * len(records))
    with pytest.raises(IndexError):
        bank.quantile(len(records), 0.5)
    observed.append([bank.quantile(i, 0.5) for i in range(len(records))])

    rng = np.random.default_rng(seed)
    timestamps = np.sort(rng.integers(0, 200, 60)).astype(np.uint64)
    conditions = [np.sort(rng.choice(60, 15)).astype(np.uint64) for _ in range(3)]
    columns = [export(pa.array(timestamps))] + [export(pa.array(c)) for c in conditions]
    matches = vorn.CEP([seed % 7 + 3, 10]).do_arrow_batch([c.array for c in columns],
                                                         [c.schema for c in columns])
    observed.append(matches.tolist())
    return observed


def test_threads_on_separate_objects_match_a_serial_run():
    shared = [export(c) for c in make_columns(999, 2, max_length=400, min_length=50)]
    seeds = list(range(8))
    serial = [workload(seed, shared) for seed in seeds]

    results = {}
    failures = []
    start = threading.Barrier(len(seeds))

    def run(seed):
        try:
            start.wait()
            for _ in range(3):  # the same work again, interleaved differently each round
                results.setdefault(seed, []).append(workload(seed, shared))
        except BaseException as error:  # reported on the main thread
            failures.append((seed, error))

    threads = [threading.Thread(target=run, args=(seed,)) for seed in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not failures, failures
    for seed, expected in zip(seeds, serial):
        # NaN answers compare equal through repr; nothing here is expected to be NaN anyway.
        assert json.dumps(results[seed]) == json.dumps([expected] * 3), seed


# ---- threads sharing one object ----

COMPRESSION = 25
BUFFER = 40  # far below the column lengths, so every call folds many times


def run_together(*calls):
    """Runs each call on its own thread, all released at once; re-raises the first failure."""
    start = threading.Barrier(len(calls))
    failures = []

    def run(call):
        try:
            start.wait()
            call()
        except BaseException as error:  # reported on the main thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if failures:
        raise failures[0]


def read_reprs(digest, readings):
    readings.extend(repr(digest) for _ in range(50))


def test_two_threads_on_one_digest_take_turns():
    rng = np.random.default_rng(17)
    first = rng.standard_normal(1_000_000)
    second = pa.chunked_array([rng.lognormal(size=500_000), rng.lognormal(size=500_000)])
    orders = []
    for a, b in ((first, second), (second, first)):
        digest = vorn.TDigest(COMPRESSION, BUFFER)
        digest.update(a)
        digest.update(b)
        orders.append(digest_state(digest))
    assert orders[0] != orders[1]
    for _ in range(3):
        digest = vorn.TDigest(COMPRESSION, BUFFER)
        readings = []
        run_together(partial(digest.update, first), partial(digest.update, second),
                     partial(read_reprs, digest, readings))
        assert digest_state(digest) in orders
        assert all(r.startswith("TDigest(compression=25, buffer_size=40, count=")
                   for r in readings)


def test_two_threads_on_one_bank_take_turns():
    rng = np.random.default_rng(18)
    many = [rng.standard_normal(300_000) for _ in range(2)]
    one = rng.standard_normal(600_000)
    orders = []
    for steps in (("many", "one"), ("one", "many")):
        bank = vorn.NTDigest(2, COMPRESSION, BUFFER)
        for step in steps:
            bank.update_many(many) if step == "many" else bank.update(1, one)
        orders.append(bank_state(bank, 2))
    for _ in range(3):
        bank = vorn.NTDigest(2, COMPRESSION, BUFFER)
        run_together(partial(bank.update_many, many), partial(bank.update, 1, one))
        assert bank_state(bank, 2) in orders


def test_two_threads_on_two_digests_answer_as_serial_calls():
    rng = np.random.default_rng(19)
    columns = [rng.standard_normal(1_000_000), pa.array(rng.lognormal(size=1_000_000))]
    digests = [vorn.TDigest(COMPRESSION, BUFFER) for _ in columns]
    run_together(*[partial(d.update, c) for d, c in zip(digests, columns)])
    for digest, column in zip(digests, columns):
        alone = vorn.TDigest(COMPRESSION, BUFFER)
        alone.update(column)
        assert digest_state(digest) == digest_state(alone)



def test_merges_listing_digests_in_opposite_orders_do_not_deadlock():
    # Each call locks its target and both sources; taken in the order listed, the two threads
    # would each hold one source and wait for the other.
    a, b = (fed(np.random.default_rng(seed).standard_normal(100), 100, 10) for seed in (34, 35))
    targets = [vorn.TDigest(100, 10), vorn.TDigest(100, 10)]

    def run(target, first, second):
        for _ in range(300):
            target.merge(first, second)
            target.quantile(0.5)

    threads = [threading.Thread(target=run, args=(targets[0], a, b)),
               threading.Thread(target=run, args=(targets[1], b, a))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert [t.count for t in targets] == [300 * 200, 300 * 200]



# A parent that has run a parallel batch, then a pool of two children doing bank work. The
# children's answers must equal the parent's own computation of the same work.
POOL_SCRIPT = r"""
import ctypes
import json
import multiprocessing
import sys

import numpy as np
import vorn
from arrow_records import export


def columns(seed):
    rng = np.random.default_rng(seed)
    return [export(rng.standard_normal(3000) * (i + 1)) for i in range(4)]


def batch(seed):
    records = columns(seed)
    bank = vorn.NTDigest(len(records), 100, 300)
    bank.batch_add_arrow([r.array for r in records], [r.schema for r in records])
    return [bank.quantile(i, q) for i in range(len(records)) for q in (0.1, 0.5, 0.9)]


def one_by_one(seed):
    # Everything but a parallel region: per-digest ingestion gives the batch's answers.
    records = columns(seed)
    bank = vorn.NTDigest(len(records), 100, 300)
    for i, r in enumerate(records):
        bank.add_arrow(i, r.array, r.schema)
    return [bank.quantile(i, q) for i in range(len(records)) for q in (0.1, 0.5, 0.9)]


def foreign_region():
    # A parallel region of another library: libgomp called directly, not through vorn.
    gomp = ctypes.CDLL("libgomp.so.1")
    gomp.GOMP_parallel.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
    task = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda data: None)
    gomp.GOMP_parallel(ctypes.cast(task, ctypes.c_void_p), None, 2, 0)


if __name__ == "__main__":
    method, parent_batch, child_work, timeout = sys.argv[1:]
    if parent_batch == "yes":
        batch(0)
    elif parent_batch == "foreign":
        foreign_region()
    work = {"batch": batch, "one_by_one": one_by_one}[child_work]
    context = multiprocessing.get_context(method)
    with context.Pool(2) as pool:
        job = pool.map_async(work, [1, 2])
        try:
            children = job.get(timeout=float(timeout))
        except multiprocessing.TimeoutError:
            children = "no answer within the timeout"
        pool.terminate()
    print(json.dumps({"children": children, "parent": [one_by_one(s) for s in (1, 2)]}))
"""

@pytest.mark.parametrize("method, parent_batch, child_work, threads, timeout", [
    # fork is the default start method on Linux.
    ("fork", "no", "batch", 2, 60),  # no parallel region before the fork: nothing inherited
    ("fork", "yes", "one_by_one", 2, 60),
    ("fork", "yes", "batch", 1, 60),  # a team of one thread starts no worker threads
    # libgomp's pool does not survive fork(): the child of a parent that ran a team batches on
    # its own thread; without that it would wait forever, hence the short timeout.
    ("fork", "yes", "batch", 2, 10),
    ("fork", "foreign", "batch", 2, 10),
    ("spawn", "yes", "batch", 2, 60),
    ("forkserver", "yes", "batch", 2, 60),
])
def test_pool_after_a_parallel_batch(tmp_path, method, parent_batch, child_work, threads,
                                     timeout):
    script = tmp_path / "pool.py"  # spawn and forkserver children import the main module
    script.write_text(POOL_SCRIPT)
    done = subprocess.run([sys.executable, str(script), method, parent_batch, child_work,
                           str(timeout)], env=child_env(threads), cwd=tmp_path,
                          capture_output=True, text=True, timeout=timeout + 120)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    assert answer["children"] == answer["parent"]


@pytest.mark.memory_limit
def test_more_threads_asked_for_than_the_process_can_create():
    # 1000 threads of 64 MiB stacks do not fit in 4 GiB of address space: the team shrinks to
    # what fits instead of libgomp ending the process.
    env = child_env(1000)
    env["OMP_STACKSIZE"] = "64M"
    answer = run_limited("""
        from arrow_records import export
        records = [export(np.arange(i, i + 300, dtype=np.float64) % 17) for i in range(1000)]
        batched = vorn.NTDigest(len(records), 20, 50)
        batched.batch_add_arrow([r.array for r in records], [r.schema for r in records])
        alone = vorn.NTDigest(len(records), 20, 50)
        for i, r in enumerate(records):
            alone.add_arrow(i, r.array, r.schema)
        print(json.dumps([bank.quantile(i, q) for bank in (batched, alone)
                          for i in range(len(records)) for q in (0.1, 0.5, 0.9)]))
    """, 4, env=env)
    assert answer[:len(answer) // 2] == answer[len(answer) // 2:]
