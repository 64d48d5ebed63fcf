"""Ingestion straight from Python columns: TDigest.update against add_arrow on the same values,
a chunked column with nulls against the same chunks without, and two Python threads feeding
two digests at once against one thread feeding both in turn."""

import statistics
import sys
import threading
import time

import numpy as np
import pyarrow as pa
from common import REPO_DIR, fmt_rate, interleave, perf, quiet_stdout, say, table

import vorn

sys.path.insert(0, str(REPO_DIR / "tests"))
from arrow_records import export  # noqa: E402  (the tests' C data export helper)

COMPRESSION = 100
BUFFER = 500
CHUNKS = 10
NULL_SHARE = 0.1

ADD_ARROW = "add_arrow (pyarrow array exported by address)"
NUMPY = "update(NumPy float64 array)"
ARROW = "update(pyarrow Array)"
DENSE = f"update({CHUNKS}-chunk ChunkedArray, no nulls)"
NULLS = f"update({CHUNKS}-chunk ChunkedArray, {NULL_SHARE:.0%} nulls)"
ONE_THREAD = "1 thread: update(a) into one digest, then update(b) into another"
TWO_THREADS = "2 threads: update(a) and update(b), each into its own digest"


def answers(digest):
    return [digest.quantile(q) for q in (0.0, 0.001, 0.1, 0.5, 0.9, 0.999, 1.0)]


def bench_update(cfg, peers, rounds, report, plot_data):
    n = cfg["ingest_n"]
    rng = np.random.default_rng(31)
    values = rng.standard_normal(n)
    second = rng.lognormal(0.0, 1.0, n)
    arrow = pa.array(values)  # over the NumPy buffer: both read the same memory
    exported = export(arrow)
    bounds = np.linspace(0, n, CHUNKS + 1).astype(int)
    parts = list(zip(bounds[:-1], bounds[1:]))
    valid = rng.random(n) >= NULL_SHARE
    dense = pa.chunked_array([pa.array(values[a:b]) for a, b in parts])
    with_nulls = pa.chunked_array([pa.array(values[a:b], mask=~valid[a:b]) for a, b in parts])
    say(f"\n[update] {n:,} float64 values, {rounds} rounds ...")

    def ingest(feed):
        def run():
            with quiet_stdout():  # add_arrow writes two report lines per call
                start = perf()
                digest = vorn.TDigest(COMPRESSION, BUFFER)
                feed(digest)
                seconds = perf() - start
            return seconds, digest
        return run

    busy = {ONE_THREAD: [], TWO_THREADS: []}  # process CPU seconds per wall second

    def one_thread():
        start, cpu = perf(), time.process_time()
        digests = [vorn.TDigest(COMPRESSION, BUFFER), vorn.TDigest(COMPRESSION, BUFFER)]
        digests[0].update(values)
        digests[1].update(second)
        seconds = perf() - start
        busy[ONE_THREAD].append((time.process_time() - cpu) / seconds)
        return seconds, digests

    def two_threads():
        start, cpu = perf(), time.process_time()
        digests = [vorn.TDigest(COMPRESSION, BUFFER), vorn.TDigest(COMPRESSION, BUFFER)]
        threads = [threading.Thread(target=d.update, args=(c,))
                   for d, c in zip(digests, (values, second))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = perf() - start
        busy[TWO_THREADS].append((time.process_time() - cpu) / seconds)
        return seconds, digests

    cases = {
        ADD_ARROW: ingest(lambda d: d.add_arrow(exported.array, exported.schema)),
        NUMPY: ingest(lambda d: d.update(values)),
        ARROW: ingest(lambda d: d.update(arrow)),
        DENSE: ingest(lambda d: d.update(dense)),
        NULLS: ingest(lambda d: d.update(with_nulls)),
        ONE_THREAD: one_thread,
        TWO_THREADS: two_threads,
    }
    medians, products, errors = interleave(cases, rounds)
    rows_fed = {name: (2 * n if name in (ONE_THREAD, TWO_THREADS) else n) for name in cases}
    rates = {name: rows_fed[name] / s for name, s in medians.items()}

    # The timings only count if every path built the digest the reference builds.
    reference = products.get(ADD_ARROW)
    for name in (NUMPY, ARROW, DENSE):
        if reference and name in products and answers(products[name]) != answers(reference):
            report.fail(f"{name} answers differ from add_arrow on the same values")
    if NULLS in products:
        kept = vorn.TDigest(COMPRESSION, BUFFER)
        kept.update(values[valid])
        if answers(products[NULLS]) != answers(kept):
            report.fail(f"{NULLS} answers differ from update of the valid values")
    if ONE_THREAD in products and TWO_THREADS in products:
        if [answers(d) for d in products[ONE_THREAD]] != [answers(d) for d in products[TWO_THREADS]]:
            report.fail("two threads on two digests answer differently from one thread")

    rows = []
    for name in cases:
        if name in errors:
            rows.append([name, "error: " + errors[name], "", ""])
            continue
        base = rates.get(ADD_ARROW) if name in (NUMPY, ARROW, DENSE, NULLS) else None
        cpu = f"{statistics.median(busy[name]):.2f}" if busy.get(name) else ""
        rows.append([name, fmt_rate(rates[name]), f"{rates[name] / base:.2f}x" if base else "",
                     cpu])
    report.section(
        f"Update: {n:,} float64 values (compression 100, buffer 500)",
        table(["case", "Mrows/s", "vs add_arrow", "CPU s / wall s"], rows)
        + f"\n\nRates count rows, nulls included; the threaded cases feed {2 * n:,} rows in all. "
        "CPU s / wall s of the two threads stays well below 2 when other jobs hold the second "
        "core.")

    def target(name, base, least, text):
        if name in rates and base in rates:
            ratio = rates[name] / rates[base]
            report.target("PASS" if ratio >= least else "FAIL", f"{text} >= {least}x: {ratio:.2f}x")
    target(NUMPY, ADD_ARROW, 0.95, "update(NumPy float64) vs add_arrow, same values")
    target(ARROW, ADD_ARROW, 0.95, "update(pyarrow Array) vs add_arrow, same values")
    target(NULLS, DENSE, 0.8,
           f"update({CHUNKS}-chunk ChunkedArray) with {NULL_SHARE:.0%} nulls vs without, rows/s")
    target(TWO_THREADS, ONE_THREAD, 1.8, "update on two digests, 2 Python threads vs 1")
    plot_data["update"] = rates
    return rates
