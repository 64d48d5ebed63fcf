"""vorn benchmark suite: t-digest ingestion and accuracy, the digest bank, the event matcher.

Every workload runs vorn and its peers in the same process (the bank's thread counts in child
processes of the same interpreter), interleaved round by round, and reports medians.

    bash bench/run.sh            full run, prints the tables and the target checks
    bash bench/run.sh --write    the same, then rewrites bench/RESULTS.md and bench/throughput.png
    bash bench/run.sh --smoke    tiny sizes, vorn and NumPy only, seconds; writes nothing

Exit status 1 means a correctness check failed (a matcher disagreeing with its references, a
bank disagreeing with separate digests, a sort reference that did not sort); slow results are
reported as FAIL lines but do not change the exit status, since this machine is shared and noisy.
"""

import argparse
import datetime
import importlib.metadata
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np
import pyarrow as pa
from column import bench_column
from common import (
    BENCH_DIR,
    PEER_MODULES,
    REPO_DIR,
    Report,
    fmt_rate,
    interleave,
    load_peers,
    load_sort_reference,
    perf,
    quiet_stdout,
    rank_errors,
    say,
    table,
    timed,
    timed_calls,
)
from dask_cluster import bench_dask
from engines import bench_ray, bench_spark
from update import bench_update
from values import bench_values
from weighted import bench_weighted

import vorn

sys.path.insert(0, str(REPO_DIR / "tests"))
from density import bench_density, check_density_targets, write_density_plot  # noqa: E402
from keyed import bench_keyed  # noqa: E402
from steps import bench_steps  # noqa: E402
from stream import bench_stream  # noqa: E402

from arrow_records import export  # noqa: E402  (the tests' C data export helper)

COMPRESSION = 100
BUFFERS = (500, 5000)
QS = np.array([0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999])
BANK_COLUMNS = 32
GAPS = {3: [8, 16], 4: [8, 16, 24]}
# Shares of view, cart, purchase, checkout among the events (the rest are other events): with
# the gaps above this gives about 0.19 three-step and 0.14 four-step matches per event.
EVENT_SHARES = (0.30, 0.10, 0.05, 0.03)

FULL = dict(ingest_n=10_000_000, pure_python_n=20_000, bank_n=1_000_000,
            matcher_sizes=(1_000_000, 10_000_000), latency_calls=100, values_n=1_000_000,
            dask_n=20_000_000, dask_events_n=10_000_000, engines_n=20_000_000)
SMOKE = dict(ingest_n=20_000, pure_python_n=2_000, bank_n=10_000,
             matcher_sizes=(20_000,), latency_calls=5, values_n=20_000, dask_n=200_000,
             dask_events_n=200_000, engines_n=None)


# ---------------------------------------------------------------- quantile ingestion

def ingest_columns(n, rng):
    normal = rng.standard_normal(n)
    return {
        "float64 normal": normal,
        "float64 lognormal": rng.lognormal(0.0, 1.0, n),
        "float64 sorted": np.sort(normal),
        # Latencies in microseconds: many repeated values.
        "int32": np.rint(rng.lognormal(7.0, 1.0, n)).astype(np.int32),
        "uint64": rng.integers(0, 2**40, n, dtype=np.uint64),
        "float32": rng.standard_normal(n, dtype=np.float32),
    }


def vorn_case(buffer_size, exported):
    def run():
        with quiet_stdout():
            start = perf()
            digest = vorn.TDigest(COMPRESSION, buffer_size)
            digest.add_arrow(exported.array, exported.schema)
            seconds = perf() - start
        return seconds, digest
    return run


def peer_digesters(peers):
    """name -> (ingest(values) -> digest, quantile(digest, q) -> float, quantiles(digest) -> 7)."""
    out = {}
    crick, fastdigest, pytdigest = peers.get("crick"), peers.get("fastdigest"), peers.get("pytdigest")
    if crick:
        def crick_ingest(values):
            digest = crick.TDigest(COMPRESSION)
            digest.update(values)
            return digest
        out["crick"] = (crick_ingest, lambda d, q: d.quantile(q), lambda d: d.quantile(QS))
    if fastdigest:
        def fastdigest_ingest(values):
            digest = fastdigest.TDigest(max_centroids=COMPRESSION)
            digest.batch_update(values)
            return digest
        out["fastdigest"] = (fastdigest_ingest, lambda d, q: d.quantile(q),
                             lambda d: [d.quantile(q) for q in QS])
    if pytdigest:
        def pytdigest_ingest(values):
            digest = pytdigest.TDigest(compression=COMPRESSION)
            digest.update(values)
            return digest
        out["pytdigest"] = (pytdigest_ingest, lambda d, q: d.inverse_cdf(q),
                            lambda d: d.inverse_cdf(QS))
    return out


def bench_ingest(cfg, peers, rounds, report, plot_data):
    n = cfg["ingest_n"]
    small = cfg["pure_python_n"]
    rng = np.random.default_rng(20240501)
    columns = ingest_columns(n, rng)
    sort_reference = load_sort_reference()
    digesters = peer_digesters(peers)
    tdigest = peers.get("tdigest")
    missing = [name for name in ("crick", "fastdigest", "pytdigest", "tdigest")
               if name in peers and peers[name] is None]
    buffer_label = {b: f"vorn TDigest(100, {b}).add_arrow" for b in BUFFERS}
    results = {}
    latency_rows = {}

    for label, values in columns.items():
        say(f"\n[ingest] {label}: {n:,} values, {rounds} rounds ...")
        exported = export(pa.array(values))
        as_double = values.astype(np.float64)
        sorted_values = as_double if label == "float64 sorted" else np.sort(as_double)
        subset = values[:small]
        sorted_subset = np.sort(subset.astype(np.float64))
        scratch = np.empty_like(as_double)

        cases = {buffer_label[b]: vorn_case(b, exported) for b in BUFFERS}
        for name, (ingest, _, _) in digesters.items():
            cases[name] = (lambda ingest=ingest: timed(lambda: ingest(values)))
        if tdigest:
            def pure_python():
                digest = tdigest.TDigest(delta=1.0 / COMPRESSION)
                digest.batch_update(subset)
                return digest
            cases[f"tdigest (pure Python, {small:,} values)"] = lambda: timed(pure_python)
        cases["numpy.quantile (exact, 7 q)"] = lambda: timed(lambda: np.quantile(values, QS))
        for b in BUFFERS:
            whole = n - n % b

            def numpy_sort(b=b, whole=whole):
                # Copy each buffer and sort it in place, as a digest fills and folds its buffer.
                start = perf()
                chunks = scratch[:whole].reshape(-1, b)  # noqa: F821  (bound before the del below)
                chunks[...] = as_double[:whole].reshape(-1, b)
                chunks.sort(axis=1)
                return perf() - start, None
            cases[f"sort only, numpy, chunks of {b}"] = numpy_sort
            if sort_reference:
                def hwy_sort(b=b):
                    return timed(lambda: sort_reference(as_double.ctypes.data, n, b))
                cases[f"sort only, Highway vqsort, chunks of {b}"] = hwy_sort

        medians, products, errors = interleave(cases, rounds)
        counts = {name: (small if name.startswith("tdigest") else n) for name in cases}
        rates = {name: counts[name] / s for name, s in medians.items()}
        results[label] = rates

        for b in BUFFERS:
            name = f"sort only, Highway vqsort, chunks of {b}"
            if name in products:
                expected = as_double[: n - n % b].reshape(-1, b).min(axis=1).sum()
                expected += as_double[n - n % b:].min() if n % b else 0.0
                if not np.isclose(products[name], expected, rtol=1e-9, atol=1e-9):
                    report.fail(f"the Highway sort reference did not sort ({label}, chunks of {b})")

        vorn_rates = {b: rates.get(buffer_label[b]) for b in BUFFERS}
        rows = []
        for name in cases:
            if name in errors:
                rows.append([name, "error: " + errors[name], "", ""])
                continue
            ratios = [f"{rates[name] / vorn_rates[b]:.2f}x" if vorn_rates[b] else "-" for b in BUFFERS]
            rows.append([name, fmt_rate(rates[name])] + ratios)
        rows += [[f"{name}", "not installed", "", ""] for name in missing]
        report.section(
            f"Ingest: {label} ({n:,} values, compression 100)",
            table(["library", "Mvalues/s", "vs vorn buf 500", "vs vorn buf 5000"], rows))

        # Accuracy of the digests just built (vorn beside each peer, compression 100).
        estimates = {}
        for b in BUFFERS:
            if buffer_label[b] in products:
                digest = products[buffer_label[b]]
                estimates[f"vorn (buffer {b})"] = ([digest.quantile(q) for q in QS], sorted_values)
        for name, (_, _, quantiles) in digesters.items():
            if name in products:
                estimates[name] = (quantiles(products[name]), sorted_values)
        tdigest_name = f"tdigest (pure Python, {small:,} values)"
        if tdigest_name in products:
            estimates[tdigest_name] = (
                [products[tdigest_name].percentile(100 * q) for q in QS], sorted_subset)
        if "numpy.quantile (exact, 7 q)" in products:
            estimates["numpy.quantile (exact)"] = (products["numpy.quantile (exact, 7 q)"],
                                                   sorted_values)
        rows = []
        for name, (values_at_q, reference) in estimates.items():
            errs = rank_errors(reference, QS, values_at_q)
            errs[np.isnan(np.asarray(values_at_q, dtype=np.float64))] = np.nan
            rows.append([name] + [f"{e:.1e}" for e in errs] + [f"{np.nanmax(errs):.1e}"])
        report.section(f"Accuracy: {label} (rank error |F(estimate) - q|)",
                       table(["library"] + [f"q={q:g}" for q in QS] + ["max"], rows))

        # Query latency after ingestion: the first call folds pending values, so it is left out.
        query = {f"vorn (buffer {b})": (products.get(buffer_label[b]), lambda d, q: d.quantile(q))
                 for b in BUFFERS}
        for name, (_, quantile, _) in digesters.items():
            query[name] = (products.get(name), quantile)
        if tdigest_name in products:
            query["tdigest (pure Python)"] = (products[tdigest_name],
                                              lambda d, q: d.percentile(100 * q))
        calls = cfg["latency_calls"]
        latency_cases = {}
        for name, (digest, quantile) in query.items():
            if digest is None:
                continue
            for q in QS:
                quantile(digest, q)

            def run(digest=digest, quantile=quantile):
                start = perf()
                for _ in range(calls):
                    for q in QS:
                        quantile(digest, q)
                return (perf() - start) / (calls * len(QS)), None
            latency_cases[name] = run
        latency, _, _ = interleave(latency_cases, rounds)
        for name, seconds in latency.items():
            latency_rows.setdefault(name, {})[label] = seconds
        del exported, scratch

    rows = [[name] + [f"{per[label] * 1e6:.2f}" if label in per else "-" for label in columns]
            for name, per in latency_rows.items()]
    report.section("Quantile query latency (microseconds per quantile() call, after ingestion)",
                   table(["library"] + list(columns), rows))
    plot_data["ingest"] = results
    return results


# ---------------------------------------------------------------- digest bank

def bank_worker(path):
    """Child process: OMP_NUM_THREADS was set before start-up, so the OpenMP team has that size."""
    data = np.load(path)
    arrays = [pa.array(row) for row in data]
    exported = [export(a) for a in arrays]
    bank = vorn.NTDigest(len(arrays), COMPRESSION, 500)
    start, cpu_start = perf(), time.process_time()
    bank.batch_add_arrow([e.array for e in exported], [e.schema for e in exported])
    seconds, cpu = perf() - start, time.process_time() - cpu_start
    quantiles = [[bank.quantile(i, q) for q in QS] for i in range(len(arrays))]
    print(json.dumps({"seconds": seconds, "cpu": cpu, "quantiles": quantiles}))


def bench_bank(cfg, peers, rounds, report, plot_data):
    n = cfg["bank_n"]
    rng = np.random.default_rng(7)
    data = np.stack([rng.normal(i, 1.0 + i / 8.0, n) for i in range(BANK_COLUMNS)])
    total = data.size
    say(f"\n[bank] {BANK_COLUMNS} columns x {n:,} float64 values, {rounds} rounds ...")
    workdir = tempfile.TemporaryDirectory(prefix="vorn-bench-")
    path = os.path.join(workdir.name, "bank.npy")
    np.save(path, data)
    exported = [export(pa.array(row)) for row in data]
    worker_quantiles, worker_cpu = {}, {}

    def batch(threads):
        def run():
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            child = subprocess.run([sys.executable, __file__, "--bank-worker", path], env=env,
                                   capture_output=True, text=True, check=True)
            result = json.loads(child.stdout.strip().splitlines()[-1])
            worker_quantiles[threads] = result["quantiles"]
            worker_cpu.setdefault(threads, []).append(result["cpu"] / result["seconds"])
            return result["seconds"], None
        return run

    def separate():
        digests = []
        with quiet_stdout():
            start = perf()
            for e in exported:
                digest = vorn.TDigest(COMPRESSION, 500)
                digest.add_arrow(e.array, e.schema)
                digests.append(digest)
            seconds = perf() - start
        return seconds, digests

    cases = {
        "vorn NTDigest(32, 100, 500).batch_add_arrow, OMP_NUM_THREADS=1": batch(1),
        "vorn NTDigest(32, 100, 500).batch_add_arrow, OMP_NUM_THREADS=2": batch(2),
        "vorn 32 x TDigest(100, 500).add_arrow": separate,
    }
    for name, (ingest, _, _) in peer_digesters(peers).items():
        if name in ("crick", "fastdigest"):
            cases[f"{name}, loop over the 32 columns"] = (
                lambda ingest=ingest: timed(lambda: [ingest(row) for row in data]))
    medians, products, errors = interleave(cases, rounds)
    rates = {name: total / s for name, s in medians.items()}
    one = rates.get("vorn NTDigest(32, 100, 500).batch_add_arrow, OMP_NUM_THREADS=1")

    # Every digest of the bank must answer exactly as a separately fed digest.
    separate_digests = products.get("vorn 32 x TDigest(100, 500).add_arrow")
    if separate_digests:
        expected = [[d.quantile(q) for q in QS] for d in separate_digests]
        for threads, got in worker_quantiles.items():
            if not np.array_equal(np.array(got), np.array(expected), equal_nan=True):
                report.fail(f"batch_add_arrow with {threads} thread(s) differs from separate "
                            "TDigest.add_arrow calls on the same columns")

    rows = []
    for name in cases:
        if name in errors:
            rows.append([name, "error: " + errors[name], "", ""])
            continue
        threads = int(name[-1]) if "OMP_NUM_THREADS" in name else None
        busy = f"{statistics.median(worker_cpu[threads]):.2f}" if threads in worker_cpu else ""
        rows.append([name, fmt_rate(rates[name]), f"{rates[name] / one:.2f}x" if one else "-", busy])
    rows += [[f"{name}, loop over the 32 columns", "not installed", "", ""]
             for name in ("crick", "fastdigest") if name in peers and peers[name] is None]
    report.section(
        f"Bank: {BANK_COLUMNS} columns x {n:,} float64 values (compression 100)",
        table(["library", "Mvalues/s", "vs vorn batch, 1 thread", "CPU s / wall s"], rows)
        + "\n\nCPU s / wall s is the process CPU time over the wall time of the batch call: "
        "with 2 threads it stays well below 2 when other jobs hold the second core.")
    plot_data["bank"] = rates
    workdir.cleanup()
    return rates


# ---------------------------------------------------------------- event matcher

def clickstream(n, rng):
    """Row positions of the view, cart, purchase and checkout events of a random batch.

    Timestamps are the row positions themselves (strictly ascending, one unit per event), so
    the matcher's timestamp windows and its position test coincide: its matches are exactly
    the tuples of listed rows with r(j) <= r(j+1) <= r(j) + gap(j), the join below.
    """
    shares = list(EVENT_SHARES) + [1.0 - sum(EVENT_SHARES)]
    kinds = rng.choice(len(shares), size=n, p=shares).astype(np.int8)
    timestamps = np.arange(n, dtype=np.uint64)
    conditions = [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(len(EVENT_SHARES))]
    return timestamps, conditions


def numpy_matches(conditions, gaps):
    """All tuples with r(j) <= r(j+1) <= r(j) + gap(j), by window enumeration over the sorted
    lists, in lexicographic order (the order vorn reports them in)."""
    tuples = [conditions[0]]
    last = conditions[0]
    for j, gap in enumerate(gaps, start=1):
        rows = conditions[j]
        begin = np.searchsorted(rows, last, side="left")
        end = np.searchsorted(rows, last + np.uint64(gap), side="right")
        counts = end - begin
        parents = np.repeat(np.arange(len(last)), counts)
        offsets = np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts)
        last = rows[begin[parents] + offsets]
        tuples = [t[parents] for t in tuples] + [last]
    return np.vstack(tuples)


def lexsorted(matches):
    return matches[:, np.lexsort(matches[::-1])] if matches.shape[1] else matches


def matcher_sql(conditions_count, gaps):
    joins = " ".join(f"JOIN c{j} ON c{j}.r BETWEEN c{j - 1}.r AND c{j - 1}.r + {gaps[j - 1]}"
                     for j in range(1, conditions_count))
    columns = ", ".join(f"c{j}.r AS r{j}" for j in range(conditions_count))
    return f"SELECT {columns} FROM c0 {joins}"


def bench_matcher(cfg, peers, rounds, report, plot_data):
    duckdb = peers.get("duckdb")
    rng = np.random.default_rng(99)
    plot_data["matcher"] = {}
    for n in cfg["matcher_sizes"]:
        say(f"\n[matcher] {n:,} events, {rounds} rounds ...")
        timestamps, conditions = clickstream(n, rng)
        arrays = [pa.array(timestamps)] + [pa.array(c) for c in conditions]
        exported = [export(a) for a in arrays]
        con = None
        if duckdb:
            con = duckdb.connect()
            for k, column in enumerate(arrays[1:]):
                con.register(f"c{k}", pa.table({"r": column}))
            threads = con.execute("SELECT current_setting('threads')").fetchall()[0][0]
        rows = []
        for m, gaps in GAPS.items():
            cep = vorn.CEP(gaps)
            addresses = ([e.array for e in exported[: m + 1]], [e.schema for e in exported[: m + 1]])
            sql = matcher_sql(m, gaps)
            pattern = f"{m} conditions, gaps {gaps}"

            # The three must agree before anything is timed.
            got = cep.do_arrow_batch(*addresses)
            reference = numpy_matches(conditions[:m], gaps)
            checks = {"NumPy window enumeration": reference}
            if con is not None:
                answer = con.sql(sql).fetchnumpy()
                checks["DuckDB"] = np.vstack([answer[f"r{j}"].astype(np.uint64) for j in range(m)])
            vorn_sorted = lexsorted(np.asarray(got))
            mismatch = [name for name, other in checks.items()
                        if other.shape != vorn_sorted.shape
                        or not np.array_equal(lexsorted(other), vorn_sorted)]
            if mismatch:
                report.fail(f"matcher, {n:,} events, {pattern}: vorn found {got.shape[1]:,} "
                            f"matches, " + ", ".join(f"{name} {checks[name].shape[1]:,}"
                                                     for name in mismatch)
                            + "; the match sets differ, so the matcher workload stops here")
                rows.append([pattern, "MISMATCH: not timed", "", "", ""])
                report.section(f"Matcher: {n:,} events (timestamps = row positions)",
                               table(["pattern", "library", "Mevents/s", "vs vorn", "matches"], rows))
                return
            matches = got.shape[1]

            cases = {"vorn CEP.do_arrow_batch":
                     lambda: timed_calls(lambda: cep.do_arrow_batch(*addresses))}
            if con is not None:
                cases[f"DuckDB range joins ({threads} threads)"] = (
                    lambda: timed_calls(lambda: con.sql(sql).to_arrow_table()))
            cases["NumPy window enumeration"] = lambda: timed_calls(
                lambda: numpy_matches(conditions[:m], gaps))
            medians, _, errors = interleave(cases, rounds)
            vorn_rate = n / medians["vorn CEP.do_arrow_batch"]
            for name in cases:
                if name in errors:
                    rows.append([pattern, name, "error: " + errors[name], "", ""])
                    continue
                rate = n / medians[name]
                rows.append([pattern, name, fmt_rate(rate), f"{rate / vorn_rate:.2f}x", f"{matches:,}"])
                plot_data["matcher"][(n, m, name)] = rate
            if duckdb is None and "duckdb" in peers:
                rows.append([pattern, "DuckDB", "not installed", "", ""])
        report.section(f"Matcher: {n:,} events (timestamps = row positions)",
                       table(["pattern", "library", "Mevents/s", "vs vorn", "matches"], rows))
        if con is not None:
            con.close()


# ---------------------------------------------------------------- targets, files

def check_targets(report, plot_data, smoke):
    ingest = plot_data.get("ingest", {})
    vorn_name = "vorn TDigest(100, 500).add_arrow"
    for label, rates in ingest.items():
        if not label.startswith("float64") or vorn_name not in rates:
            continue
        vorn_rate = rates[vorn_name]
        bulk = {name: rates[name] for name in ("crick", "fastdigest", "pytdigest") if name in rates}
        if bulk:
            fastest = max(bulk, key=bulk.get)
            ratio = vorn_rate / bulk[fastest]
            report.target("PASS" if ratio >= 3 else "FAIL",
                          f"add_arrow {label} (c=100, buf=500) >= 3x the fastest peer: "
                          f"{ratio:.2f}x {fastest}")
        else:
            report.target("SKIP", f"add_arrow {label} >= 3x the fastest peer: no peer measured")
        for sorter in ("Highway vqsort", "numpy"):
            name = f"sort only, {sorter}, chunks of 500"
            if name in rates:
                share = vorn_rate / rates[name]
                report.target("PASS" if share >= 0.6 else "FAIL",
                              f"add_arrow {label} (c=100, buf=500) >= 60% of sorting the same "
                              f"buffers ({sorter}): {100 * share:.0f}%")
                break
    bank = plot_data.get("bank", {})
    one = bank.get("vorn NTDigest(32, 100, 500).batch_add_arrow, OMP_NUM_THREADS=1")
    two = bank.get("vorn NTDigest(32, 100, 500).batch_add_arrow, OMP_NUM_THREADS=2")
    if one and two:
        report.target("PASS" if two / one >= 1.8 else "FAIL",
                      f"batch_add_arrow 2 threads >= 1.8x 1 thread: {two / one:.2f}x")
    matcher = plot_data.get("matcher", {})
    for (n, m, name), rate in matcher.items():
        if name.startswith("DuckDB"):
            ratio = matcher[(n, m, "vorn CEP.do_arrow_batch")] / rate
            report.target("PASS" if ratio >= 10 else "FAIL",
                          f"CEP.do_arrow_batch >= 10x DuckDB, {n:,} events, {m} conditions, "
                          f"identical matches: {ratio:.1f}x")
    check_density_targets(report, plot_data)
    for failure in report.failures:
        if failure.startswith("matcher"):
            report.target("FAIL", "CEP.do_arrow_batch matches identical to the references: " + failure)
    if smoke:
        report.targets = [t.replace("PASS", "SKIP", 1).replace("FAIL", "SKIP", 1)
                          for t in report.targets]
    say("\n## Targets" + (" (not judged in --smoke: the sizes are too small)" if smoke else ""))
    for line in report.targets:
        say(line)
    judged = [t for t in report.targets if not t.startswith("SKIP")]
    if judged:
        say(f"{sum(t.startswith('PASS') for t in judged)} of {len(judged)} targets met")


def machine_description():
    model, cpus = platform.processor() or "unknown", os.cpu_count()
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            key, _, value = line.partition(":")
            if key.strip() == "Model name":
                model = value.strip()
    except OSError:
        pass
    return f"{model}, {cpus} cores, Linux {platform.release()}"


def versions():
    out = {"python": platform.python_version()}
    for name in ("vorn", "numpy", "pyarrow") + PEER_MODULES + ("chdb", "dask", "distributed", "ray",
                                                               "pyspark", "matplotlib"):
        try:
            out[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            out[name] = "not installed"
    try:
        commit = subprocess.run(["git", "-C", str(REPO_DIR), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(REPO_DIR), "status", "--porcelain", "src"],
                               capture_output=True, text=True).stdout.strip()
        if commit:
            out["vorn"] += f" (commit {commit}{', src/ modified' if dirty else ''})"
    except OSError:
        pass
    return out


def write_plot(plot_data, path):
    if not plot_data.get("ingest"):
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception:
        say("matplotlib is not installed: no plot written")
        return False
    ingest = plot_data["ingest"]
    labels = list(ingest)
    libraries = []
    for rates in ingest.values():
        libraries += [name for name in rates if name not in libraries]
    fig, ax = plt.subplots(figsize=(11, 9))
    height = 0.8 / len(libraries)
    colours = plt.get_cmap("tab20").colors
    for i, library in enumerate(libraries):
        ys = [j + i * height for j in range(len(labels))]
        xs = [ingest[label].get(library, np.nan) / 1e6 for label in labels]
        ax.barh(ys, xs, height=height, label=library, color=colours[i % len(colours)])
    ax.set_yticks([j + 0.4 - height / 2 for j in range(len(labels))], labels)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.grid(axis="x", which="major", alpha=0.3)
    ax.set_xlabel("million values per second (log scale, median of rounds)")
    ax.set_title("Quantile ingestion throughput, compression 100")
    ax.legend(fontsize=8, ncol=3, loc="upper center", bbox_to_anchor=(0.5, -0.08))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def write_results(report, args, started, elapsed):
    info = versions()
    lines = [
        "# vorn benchmark results",
        "",
        f"Measured {started:%Y-%m-%d %H:%M} UTC in {elapsed / 60:.1f} minutes with "
        f"`bash bench/run.sh --write{f' --rounds {args.rounds}' if args.rounds != 5 else ''}`, "
        "which regenerates this file and `throughput.png`.",
        "",
        f"Machine: {machine_description()}. The machine is shared with other jobs, so every "
        f"workload interleaves the libraries round by round ({args.rounds} rounds, in an order "
        "that changes every round so that no library always follows the same one) and reports "
        "the median; vorn and every peer are measured in the same run.",
        "",
        "Versions: " + ", ".join(f"{name} {version}" for name, version in info.items()) + ".",
        "",
        "## Method",
        "",
        "- Ingest: each column is handed to vorn as a pyarrow array through the Arrow C data "
        "interface (`TDigest(100, buffer).add_arrow`, timed with construction, its two report "
        "lines sent to /dev/null outside the timed span) and to the peers as the NumPy array "
        "over the same buffer (crick `TDigest(100).update`, fastdigest "
        "`TDigest(max_centroids=100).batch_update`, pytdigest `TDigest(compression=100).update`). "
        "The pure-Python tdigest (`delta=0.01`) runs on the first values of the column only; "
        "its rate is per value. `numpy.quantile` computes the 7 exact quantiles from scratch.",
        "- Sort only: the column, converted to float64 beforehand, is copied buffer by buffer and "
        "each buffer is sorted, which is the part of a fold no digest can avoid. "
        "\"Highway vqsort\" is the sort vorn's fold uses (a small helper built by run.sh against "
        "the same libhwy); \"numpy\" copies into a preallocated (n/buffer, buffer) array and "
        "sorts it along axis 1 (NumPy's own SIMD sort). The 60% target uses the Highway "
        "reference when it was built, NumPy otherwise.",
        "- Accuracy: rank error |F(estimate) - q| against the exact empirical CDF F of the same "
        "data (np.searchsorted on the sorted values; on a run of equal values any q within the "
        "run counts as exact), for the digests built in the last timing round.",
        "- Bank: `NTDigest(32, 100, 500).batch_add_arrow` runs in a child process of the same "
        "interpreter per thread count, since OpenMP reads OMP_NUM_THREADS at start-up; its "
        "digests are checked to answer exactly like 32 separate `TDigest(100, 500).add_arrow` "
        "digests.",
        "- Update: `TDigest(100, 500).update` of the same float64 values as a NumPy array, as "
        "a pyarrow array and as a 10-chunk ChunkedArray (without and with 10% nulls), against "
        "`add_arrow` of the same pyarrow array by address, each timed with construction; two "
        "Python threads each feeding its own digest against one thread feeding both in turn. "
        "Every path is checked to build the digest the reference builds.",
        "- Weighted update: 10,000,000 latencies in whole microseconds (lognormal) with a "
        "count each (geometric, mean 20) as float64 NumPy arrays: vorn "
        "`TDigest(compression, 500).update(values, weights)` at compressions 100, 200 and 300 "
        "against "
        "crick `TDigest(100).update(values, weights)` and pytdigest "
        "`TDigest(compression=100).update(values, weights)`, each timed with construction. Rank "
        "error against the exact weighted distribution (the values sorted, their weights added "
        "up), averaged over q = 0.001 to 0.999; the target compares the fastest vorn setting at least as accurate as every peer "
        "with the fastest peer. Every vorn digest is checked to count the total weight.",
        "- Matcher: random clickstream batches whose timestamps are the row positions, so the "
        "timestamp windows and the position test of the matcher coincide and the match set is "
        "exactly the tuples with r(j) <= r(j+1) <= r(j) + gap(j), one row per condition. The "
        "same tuples are computed by DuckDB as chained range joins over the same Arrow arrays "
        "(timed to an Arrow result, with DuckDB's default thread count; vorn uses two threads "
        "for batches of over 16,384 start events) "
        "and by NumPy window enumeration; all three match sets are compared before timing.",
        "- Values: one `TDigest(100, 500)` of 1,000,000 normal values, folded. `quantiles` of "
        "1,000 q (0 to 1 in even steps) against a Python loop of 1,000 `quantile` calls, each "
        "sample timing 200 (resp. 10) repetitions; the answers are compared bit for bit. Round "
        "trips: `TDigest.from_bytes(d.to_bytes())` and `pickle.loads(pickle.dumps(d))` against "
        "the peers' pickles (and fastdigest's own bytes) of a compression-100 digest of the same "
        "values, 500 round trips per sample. Accuracy at equal memory: each digest's rank error "
        "over q = 0.001 to 0.999 against the number of centroids it keeps (crick "
        "`centroids()`, fastdigest `n_centroids`, pytdigest `get_centroids()` after "
        "`force_merge()`, vorn `centroids()`).",
        "- Matcher density sweep (`bench/density.py`): batches of equal condition shares, "
        "timestamps either the row positions or bursty (many rows per timestamp, never more "
        "than one tick per row, so the timestamp windows hold every position match), gaps "
        "chosen for about 0.1, 1, 4.5 and 10 matches per event. vorn `CEP.match` on NumPy "
        "arrays (two threads for large batches), `CEP.count`, `CEP.funnel`, `do_arrow_batch` on "
        "the same uint64 data, DuckDB's chained range joins (default threads, to an Arrow "
        "table) and the fill floor (allocate and fill an array of the result's size); vorn's "
        "and DuckDB's match sets are compared (count and an order-free fingerprint) before "
        "timing. `funnel` against `count` and `do_arrow_batch` against `match` (one engine "
        "each) are judged on the fastest call of each: the machine only adds time to a call.",
        "- Matcher and density sweep: a round times each call over as many calls as take 50 ms "
        "(one at the least) and counts the time per call, as `timeit` does: a call of a few "
        "milliseconds timed alone can lose a quarter of its time to one tick of another job.",
        "- Dask: 20,000,000 lognormal values generated on a `LocalCluster` of 2 worker "
        "processes (1 thread each) in 20 partitions and persisted there; each sample is one "
        "`.compute()` of the percentiles 1 to 99 (graph building and scheduling included): "
        "`vorn.dask.quantiles` (a digest per partition, bytes, a tree of merges, split_every 8) "
        "at two compressions, `dask.array.percentile(internal_method=\"tdigest\")` (a crick "
        "digest per partition, all merged in one task) and `dask.array.percentile` with Dask's "
        "default method (percentiles per partition, merged by interpolation). Rank errors as "
        "above, over the 99 q; vorn's answer on the cluster is checked to equal, bit for bit, "
        "the same graph run in one process. Sequences: 10,000,000 events of 100,000 users in 20 "
        "partitions persisted on the same cluster; `vorn.dask.funnel(per=\"key\")` and "
        "`vorn.dask.depths` (shuffle on the user, sort, a call per partition) against the same "
        "calls of `CEP` in one process on the gathered frame (stable sort by timestamp "
        "included), answers checked equal.",
        "",
    ]
    for title, text in report.sections:
        lines += [f"## {title}", "", text, ""]
    lines += ["## Targets", "", "```"] + report.targets + ["```", ""]
    if report.failures:
        lines += ["## Correctness failures", ""] + [f"- {f}" for f in report.failures] + [""]
    lines += ["![ingest throughput](throughput.png)", "",
              "![matcher throughput against density](density.png)", ""]
    (BENCH_DIR / "RESULTS.md").write_text("\n".join(lines))


# ---------------------------------------------------------------- main

# Every workload is a function (cfg, peers, rounds, report, plot_data) that adds its sections and
# target lines to the report; larger ones live in modules of their own beside this one.
WORKLOADS = {"ingest": bench_ingest, "bank": bench_bank, "matcher": bench_matcher,
             "update": bench_update, "values": bench_values,
             "density": bench_density, "dask": bench_dask, "keyed": bench_keyed,
             "stream": bench_stream, "steps": bench_steps, "weighted": bench_weighted,
             "column": bench_column,
             "ray": bench_ray, "spark": bench_spark}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, no peers, no files")
    parser.add_argument("--write", action="store_true", help="rewrite RESULTS.md and the plot")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per measurement (5)")
    parser.add_argument("--only", choices=tuple(WORKLOADS), action="append",
                        help="run only this workload (repeatable); --write needs all of them")
    parser.add_argument("--bank-worker", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.bank_worker:
        bank_worker(args.bank_worker)
        return 0
    if args.smoke and args.write:
        parser.error("--smoke writes nothing; run --write alone")
    if args.write and args.only:
        parser.error("--write needs the full run")
    args.rounds = args.rounds or (2 if args.smoke else 5)
    cfg = SMOKE if args.smoke else FULL
    workloads = args.only or list(WORKLOADS)

    started = datetime.datetime.now(datetime.timezone.utc)
    start = perf()
    peers = load_peers(args.smoke)
    say(f"vorn benchmarks{' (smoke)' if args.smoke else ''}: {machine_description()}")
    say("versions: " + ", ".join(f"{k} {v}" for k, v in versions().items()
                                 if not args.smoke or k in ("python", "vorn", "numpy", "pyarrow")))
    if load_sort_reference() is None:
        say("Highway sort helper not built: the sort-only reference uses numpy alone")
    report, plot_data = Report(), {}
    for workload in workloads:
        try:
            WORKLOADS[workload](cfg, peers, args.rounds, report, plot_data)
        except Exception:  # one broken workload (a peer's API change) must not lose the others
            report.fail(f"the {workload} workload stopped:\n{traceback.format_exc()}")
    check_targets(report, plot_data, args.smoke)
    elapsed = perf() - start
    say(f"\ntotal time {elapsed:.1f} s")
    if args.write:
        plotted = write_plot(plot_data, BENCH_DIR / "throughput.png")
        density_plotted = write_density_plot(plot_data, BENCH_DIR / "density.png")
        write_results(report, args, started, elapsed)
        say(f"wrote {BENCH_DIR / 'RESULTS.md'}" + (f" and {BENCH_DIR / 'throughput.png'}" if plotted else "")
            + (f" and {BENCH_DIR / 'density.png'}" if density_plotted else ""))
    for failure in report.failures:
        say(f"ERROR: {failure}")
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
