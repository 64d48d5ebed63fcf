"""Quantiles on a Dask cluster: vorn.dask.quantiles against dask.array.percentile with crick's
t-digest (internal_method="tdigest") and with Dask's default method, on the same lognormal values
held by two worker processes of a LocalCluster.

(The module is not called dask.py: bench.py runs with this folder first on sys.path, where a
dask.py would hide the real dask.)
"""

import numpy as np
from common import interleave, say, table, timed

PARTITIONS = 20
QS = np.arange(1, 100) / 100  # the percentiles 1 to 99
# vorn.dask's default compression (300) and one lower, to show where crick's accuracy is met.
COMPRESSIONS = (200, 300)
SEED = 20240701


def rank_errors(sorted_values, estimates):
    """|F(estimate) - q| against the data's empirical CDF F; on a run of equal values any q
    within the run counts as exact."""
    n = len(sorted_values)
    below = np.searchsorted(sorted_values, estimates, side="left") / n
    at_or_below = np.searchsorted(sorted_values, estimates, side="right") / n
    return np.maximum(0.0, np.maximum(below - QS, QS - at_or_below))


def bench_dask(cfg, peers, rounds, report, plot_data):
    try:
        import dask.array as da
        from distributed import Client, LocalCluster, wait

        import vorn.dask
    except ImportError as error:
        report.target("SKIP", f"vorn.dask on a 2-worker cluster: {error}")
        return
    n = cfg["dask_n"]
    crick = peers.get("crick")
    say(f"\n[dask] {n:,} lognormal values in {PARTITIONS} partitions on a LocalCluster of 2 "
        f"worker processes, {rounds} rounds ...")
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster):
        values = da.random.default_rng(SEED).lognormal(0.0, 1.0, size=n,
                                                       chunks=n // PARTITIONS).persist()
        wait(values)
        gathered = values.compute()
        sorted_values = np.sort(gathered)

        vorn_name = {c: f"vorn.dask.quantiles, TDigest({c}, {vorn.dask.BUFFER_SIZE})"
                     for c in COMPRESSIONS}
        crick_name = "dask.array.percentile, internal_method='tdigest' (crick)"
        default_name = "dask.array.percentile, default method"
        cases = {vorn_name[c]: (lambda c=c: timed(
            lambda: vorn.dask.quantiles(values, QS, compression=c).compute()))
            for c in COMPRESSIONS}
        if crick:
            cases[crick_name] = lambda: timed(
                lambda: da.percentile(values, QS * 100, internal_method="tdigest").compute())
        cases[default_name] = lambda: timed(lambda: da.percentile(values, QS * 100).compute())
        # The first task of a kind on a fresh worker imports its modules: not timed.
        vorn.dask.quantiles(values[:100], QS).compute()
        da.percentile(values[:100], QS * 100).compute()
        if crick:
            da.percentile(values[:100], QS * 100, internal_method="tdigest").compute()
        medians, products, failed = interleave(cases, rounds)

        # The cluster's answer is the one the same partitions give in this process.
        here = da.from_array(gathered, chunks=values.chunks)
        for c in COMPRESSIONS:
            if vorn_name[c] in products:
                local = vorn.dask.quantiles(here, QS, compression=c).compute(scheduler="sync")
                if not np.array_equal(products[vorn_name[c]].view(np.uint64), local.view(np.uint64)):
                    report.fail(f"dask: vorn.dask at compression {c} answers differently on the "
                                "cluster and in one process")

    errors = {name: rank_errors(sorted_values, products[name]) for name in medians}
    reference = vorn_name[vorn.dask.COMPRESSION]
    rows = []
    for name in cases:
        if name in failed:
            rows.append([name, "error: " + failed[name], "", "", ""])
            continue
        ratio = medians[name] / medians[reference] if reference in medians else float("nan")
        rows.append([name, f"{medians[name]:.3f}", f"{ratio:.2f}x",
                     f"{errors[name].mean():.2e}", f"{errors[name].max():.2e}"])
    if "crick" in peers and crick is None:
        rows.append([crick_name, "not installed", "", "", ""])
    report.section(
        f"Dask: {n:,} lognormal values, {PARTITIONS} partitions, 2 worker processes",
        table(["method", "seconds", "time vs vorn (default)", "mean rank error",
               "max rank error"], rows)
        + "\n\nEach time is one `.compute()` of the 99 percentiles 1..99 over the persisted array "
        "(scheduling included); rank errors are |F(estimate) - q| over those 99 q.")

    if reference not in medians:
        report.target("FAIL", "vorn.dask on a 2-worker cluster: it did not run")
        return
    ours = errors[reference].mean()
    if crick_name in medians:
        speed = medians[crick_name] / medians[reference]
        theirs = errors[crick_name].mean()
        report.target("PASS" if speed >= 2.5 else "FAIL",
                      f"vorn.dask.quantiles >= 2.5x dask.array.percentile with crick, 2 workers: "
                      f"{speed:.2f}x")
        report.target("PASS" if ours <= theirs else "FAIL",
                      f"vorn.dask.quantiles mean rank error <= crick's path: {ours:.2e} vs "
                      f"{theirs:.2e}")
    else:
        report.target("SKIP", "vorn.dask.quantiles >= 2.5x dask.array.percentile with crick: "
                              "crick not measured")
    if default_name in medians:
        theirs = errors[default_name].mean()
        report.target("PASS" if ours < theirs else "FAIL",
                      f"vorn.dask.quantiles more accurate than Dask's default percentile: mean "
                      f"rank error {ours:.2e} vs {theirs:.2e}")
