"""Quantiles on a Dask cluster: vorn.dask.quantiles against dask.array.percentile with crick's
t-digest (internal_method="tdigest") and with Dask's default method, on the same lognormal values
held by two worker processes of a LocalCluster. Sequences on the same cluster: vorn.dask.funnel
(per="key") and vorn.dask.depths against the same calls of CEP in one process.

(The module is not called dask.py: bench.py runs with this folder first on sys.path, where a
dask.py would hide the real dask.)
"""

import datetime

import numpy as np
import pandas as pd
from common import interleave, rank_errors, say, table, timed

PARTITIONS = 20
QS = np.arange(1, 100) / 100  # the percentiles 1 to 99
# vorn.dask's default compression (300) and one lower, to show where crick's accuracy is met.
COMPRESSIONS = (200, 300)
SEED = 20240701
# Sequences: the events of a day in clicks, about 100 per user; shares of view, cart and buy
# among them (the rest are other events); cart within 5 minutes of a view, buy within 30 of it.
EVENTS_PER_USER = 100
STEP_SHARES = (0.30, 0.10, 0.05)
STEPS = ("view", "cart", "buy")
DAY_MS = 86_400_000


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
        sequences = bench_sequences(cfg, rounds, report)

    errors = {name: rank_errors(sorted_values, QS, products[name]) for name in medians}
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

    report.section(*sequences)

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


def clicks(part, rows, users, seed):
    """One partition of the events: a timestamp in the day (ms, in no order), a user, a step."""
    rng = np.random.default_rng([seed, part])
    draw = rng.random(rows)
    bounds = np.cumsum((0.0,) + STEP_SHARES)
    frame = pd.DataFrame({
        "ts": pd.Timestamp("2026-01-01") + pd.to_timedelta(rng.integers(0, DAY_MS, rows),
                                                           unit="ms"),
        "user_id": rng.integers(0, users, rows)})
    for step, low, high in zip(STEPS, bounds[:-1], bounds[1:]):
        frame[step] = (draw >= low) & (draw < high)
    return frame


def bench_sequences(cfg, rounds, report):
    """vorn.dask.funnel(per="key") and vorn.dask.depths on the running cluster against CEP's
    calls in this process on the gathered frame; returns the report's section."""
    import dask.dataframe as dd
    from distributed import wait

    import vorn
    import vorn.dask

    n = cfg["dask_events_n"]
    users = n // EVENTS_PER_USER
    say(f"\n[dask] {n:,} events of {users:,} users in {PARTITIONS} partitions, sequences ...")
    events = dd.from_map(clicks, range(PARTITIONS), rows=n // PARTITIONS, users=users,
                         seed=SEED).persist()
    wait(events)
    pattern = vorn.CEP.within([datetime.timedelta(minutes=5), datetime.timedelta(minutes=30)])
    columns = dict(timestamps="ts", conditions=list(STEPS), keys="user_id")
    whole = events.compute()

    def here(method, **options):
        ordered = whole.sort_values("ts", kind="stable")
        return getattr(pattern, method)(ordered["ts"], [ordered[s] for s in STEPS],
                                        gaps_in="time", keys=ordered["user_id"], **options)

    cluster_funnel = "vorn.dask.funnel(per='key'), 2 workers"
    cluster_depths = "vorn.dask.depths, 2 workers"
    local_funnel = "CEP.funnel(per='key'), one process"
    local_depths = "CEP.depths, one process"
    cases = {
        cluster_funnel: lambda: timed(
            lambda: vorn.dask.funnel(events, pattern, per="key", **columns).compute()),
        cluster_depths: lambda: timed(lambda: vorn.dask.depths(events, pattern, **columns).compute()),
        local_funnel: lambda: timed(lambda: here("funnel", per="key")),
        local_depths: lambda: timed(lambda: here("depths")),
    }
    # The first tasks on fresh workers import their modules: not timed.
    vorn.dask.count(events.partitions[:2], pattern, **columns).compute()
    medians, products, failed = interleave(cases, rounds)
    for cluster, local in ((cluster_funnel, local_funnel), (cluster_depths, local_depths)):
        if cluster in products and local in products:
            ours, theirs = products[cluster], products[local]
            pairs = zip(ours, theirs) if isinstance(ours, tuple) else [(ours, theirs)]
            if not all(np.array_equal(a, b) for a, b in pairs):
                report.fail(f"dask: {cluster} answers differently from {local}")
    rows = []
    for name in cases:
        if name in failed:
            rows.append([name, "error: " + failed[name], ""])
            continue
        local = local_funnel if "funnel" in name else local_depths
        ratio = medians[local] / medians[name] if local in medians else float("nan")
        rows.append([name, f"{medians[name]:.3f}", f"{ratio:.2f}x"])
    if local_funnel in products:
        say(f"  users per step: {products[local_funnel].tolist()}")
    return (f"Dask: {n:,} events of {users:,} users, {PARTITIONS} partitions, 2 worker processes",
            table(["method", "seconds", "speed vs one process"], rows)
            + "\n\nThe events (timestamps `datetime64[ns]` in no order, a user, boolean columns "
            "view, cart, buy) are persisted on the cluster; `CEP.within([5 min, 30 min])` with "
            "gaps in time. On the cluster each time is one `.compute()`: the shuffle on the user, "
            "a sort by timestamp and the call per partition (and for `depths` the pass that "
            "numbers the first rows). In one process: a stable sort of the gathered frame by "
            "timestamp and the call. Both give the same answers (checked).")
