"""One big column on two cores: TDigest.update of one pyarrow column with an OpenMP team of one
thread and of two (each in a child interpreter, since OpenMP reads OMP_NUM_THREADS at start-up)
against ClickHouse's quantilesTDigest run in process by chdb, on its own threads and on one."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
from common import fastest_as_accurate, fmt_rate, interleave, rank_errors, say, table, timed

QS = np.array([0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99])
BUFFER = 500
COMPRESSIONS = (100, 200, 400)
SPEED_UP = 1.5
QUANTILES_SQL = ("SELECT quantilesTDigest(" + ", ".join(str(q) for q in QS) + ")(x) AS q "
                 "FROM Python(values_table)")


def worker(path, compression):
    """Child process: one update of the whole column after a short one, which starts the team."""
    import vorn

    column = pa.table({"x": np.load(path)}).column("x")
    vorn.TDigest(compression, BUFFER).update(column.slice(0, 100_000))
    digest = vorn.TDigest(compression, BUFFER)
    cpu = time.process_time()
    seconds, _ = timed(lambda: digest.update(column))
    cpu = time.process_time() - cpu
    print(json.dumps({"seconds": seconds, "busy": cpu / seconds, "quantiles": np.asarray(digest.quantiles(QS)).tolist(),
                      "state": digest.to_bytes().hex()}))


def bench_column(cfg, peers, rounds, report, plot_data):
    n = cfg["ingest_n"]
    values = np.random.default_rng(30).standard_normal(n)
    sorted_values = np.sort(values)
    values_table = pa.table({"x": values})
    say(f"\n[column] one column of {n:,} float64 values, {rounds} rounds ...")
    workdir = tempfile.TemporaryDirectory(prefix="vorn-bench-")
    path = os.path.join(workdir.name, "column.npy")
    np.save(path, values)
    states, busy = {}, {}

    def vorn_run(compression, threads):
        def run():
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            child = subprocess.run([sys.executable, __file__, path, str(compression)], env=env,
                                   capture_output=True, text=True, check=True)
            result = json.loads(child.stdout.strip().splitlines()[-1])
            states.setdefault(compression, set()).add(result["state"])
            busy.setdefault((compression, threads), []).append(result["busy"])
            return result["seconds"], result["quantiles"]
        return run

    cases = {}
    for compression in COMPRESSIONS:
        for threads in (1, 2):
            cases[vorn_name(compression, threads)] = vorn_run(compression, threads)
    try:
        import chdb
    except ImportError:
        chdb = None
    if chdb is not None:
        for threads in (2, 1):
            sql = QUANTILES_SQL + f" SETTINGS max_threads = {threads}"

            def chdb_run(sql=sql):
                seconds, answer = timed(lambda: tdigest_quantiles(chdb, sql, values_table))
                return seconds, answer.column("q")[0].as_py()
            cases[chdb_name(threads)] = chdb_run
    medians, products, errors = interleave(cases, rounds)
    rank_error = {name: float(np.mean(rank_errors(sorted_values, QS, products[name])))
                  for name in medians}

    # The timings only count if both team sizes left the very same digest, every round.
    for compression, seen in states.items():
        if len(seen) != 1:
            report.fail(f"TDigest({compression}, {BUFFER}).update left {len(seen)} different "
                        "digests with one thread and two")

    rows = []
    for name in cases:
        if name in errors:
            rows.append([name, "error: " + errors[name], "", "", ""])
            continue
        setting = next(((c, t) for c in COMPRESSIONS for t in (1, 2)
                        if vorn_name(c, t) == name), None)
        cpu = f"{statistics.median(busy[setting]):.2f}" if setting in busy else ""
        rows.append([name, f"{1e3 * medians[name]:.0f}", fmt_rate(n / medians[name]),
                     f"{rank_error[name]:.1e}", cpu])
    if chdb is None:
        rows.append(["chdb quantilesTDigest", "not installed", "", "", ""])
    report.section(
        f"One column on two cores: {n:,} float64 values",
        table(["case", "ms", "Mrows/s", "mean rank error", "CPU s per s"], rows)
        + "\n\nStandard normal values in one pyarrow table. vorn runs in a child interpreter per "
        "team size (OMP_NUM_THREADS), timing `update` alone after a short warm-up call (CPU s "
        "per s: the child's CPU time over that time, below 2 on two threads when other jobs held "
        "a core); chdb runs in this process over the same table (`quantilesTDigest`, "
        "`max_threads` as given). Rank error |F(estimate) - q| against the exact distribution, "
        "averaged over q = 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99.")

    for compression in COMPRESSIONS:
        one, two = (medians.get(vorn_name(compression, t)) for t in (1, 2))
        if one is None or two is None:
            continue
        report.target("PASS" if one / two >= SPEED_UP else "FAIL",
                      f"TDigest({compression}, {BUFFER}).update of one column on two threads >= "
                      f"{SPEED_UP:g}x one thread: {one / two:.2f}x")
    theirs = medians.get(chdb_name(2))
    ours = [vorn_name(c, 2) for c in COMPRESSIONS if vorn_name(c, 2) in medians]
    if theirs is None or not ours:
        report.target("SKIP", "one column ahead of chdb quantilesTDigest: chdb not measured")
        return
    chosen = fastest_as_accurate(report, "one column", ours, medians, rank_error,
                                 rank_error[chdb_name(2)], "chdb's")
    if chosen is None:
        return
    report.target("PASS" if theirs > medians[chosen] else "FAIL",
                  f"one column ahead of chdb quantilesTDigest on 2 threads at an equal or better "
                  f"rank error: {theirs / medians[chosen]:.2f}x ({chosen.split('.')[0]}, "
                  f"{rank_error[chosen]:.1e}, vs chdb {rank_error[chdb_name(2)]:.1e})")
    plot_data["column"] = {name: n / s for name, s in medians.items()}


def tdigest_quantiles(chdb, sql, values_table):
    """chdb's answer to `sql` as an Arrow table: its Python() table function reads `values_table`
    from the calling frame's variables."""
    return chdb.query(sql, "ArrowTable")


def vorn_name(compression, threads):
    return f"vorn TDigest({compression}, {BUFFER}).update, OMP_NUM_THREADS={threads}"


def chdb_name(threads):
    return f"chdb quantilesTDigest, max_threads = {threads}"


if __name__ == "__main__":
    worker(sys.argv[1], int(sys.argv[2]))
