"""Weighted values: TDigest.update(values, weights) against the weighted updates of crick and
pytdigest on the same values and weights, timed with construction, and each digest's rank error
against the exact weighted distribution."""

import numpy as np
from common import fastest_as_accurate, fmt_rate, interleave, say, table, timed

import vorn

# The accuracy grid: every 0.1% of rank, the ends left out (every digest is exact there).
QS = np.arange(1, 1000) / 1000
BUFFER = 500
VORN_COMPRESSIONS = (100, 200, 300)
PEER_COMPRESSION = 100
TARGET = 5.0


def latency_buckets(n, rng):
    """Request latencies in microseconds, one row per (bucket, count): many rows share a latency,
    and the counts are whole numbers from 1 to about 400 (geometric, mean 20)."""
    values = np.rint(rng.lognormal(7.0, 1.0, n))
    weights = rng.geometric(0.05, n).astype(np.float64)
    return values, weights


def weighted_rank_errors(order, values, cumulative, estimates):
    """|F(estimate) - q| against the weighted empirical CDF F of the values (sorted by `order`,
    `cumulative` the running sum of their weights); on a run of equal values any q within the run
    counts as exact."""
    estimates = np.asarray(estimates, dtype=np.float64)
    sorted_values = values[order]
    total = cumulative[-1]
    below_at = np.searchsorted(sorted_values, estimates, side="left")
    through = np.searchsorted(sorted_values, estimates, side="right")
    below = np.where(below_at > 0, cumulative[below_at - 1], 0.0) / total
    at_or_below = np.where(through > 0, cumulative[through - 1], 0.0) / total
    return np.maximum(0.0, np.maximum(below - QS, QS - at_or_below))


def weighted_cases(values, weights, peers):
    """name -> (run() -> (seconds, digest), quantiles(digest) -> an answer per q of QS)."""
    cases = {}
    for compression in VORN_COMPRESSIONS:
        def vorn_run(compression=compression):
            def build():
                digest = vorn.TDigest(compression, BUFFER)
                digest.update(values, weights)
                return digest
            return timed(build)
        cases[f"vorn TDigest({compression}, {BUFFER}).update(values, weights)"] = (
            vorn_run, lambda d: d.quantiles(QS))
    crick, pytdigest = peers.get("crick"), peers.get("pytdigest")
    if crick:
        def crick_run():
            def build():
                digest = crick.TDigest(PEER_COMPRESSION)
                digest.update(values, weights)
                return digest
            return timed(build)
        cases[f"crick TDigest({PEER_COMPRESSION}).update(values, weights)"] = (
            crick_run, lambda d: d.quantile(QS))
    if pytdigest:
        def pytdigest_run():
            def build():
                digest = pytdigest.TDigest(compression=PEER_COMPRESSION)
                digest.update(values, weights)
                return digest
            return timed(build)
        cases[f"pytdigest TDigest(compression={PEER_COMPRESSION}).update(values, weights)"] = (
            pytdigest_run, lambda d: d.inverse_cdf(QS))
    return cases


def bench_weighted(cfg, peers, rounds, report, plot_data):
    n = cfg["ingest_n"]
    values, weights = latency_buckets(n, np.random.default_rng(32))
    order = np.argsort(values, kind="stable")
    cumulative = np.cumsum(weights[order])
    say(f"\n[weighted] {n:,} latency buckets with counts (total {cumulative[-1]:,.0f}), "
        f"{rounds} rounds ...")
    cases = weighted_cases(values, weights, peers)
    medians, products, errors = interleave({name: run for name, (run, _) in cases.items()},
                                           rounds)
    rank_error = {name: float(np.mean(weighted_rank_errors(order, values, cumulative,
                                                           cases[name][1](products[name]))))
                  for name in medians}

    # The timings only count if every vorn digest took every weight.
    for name in medians:
        if name.startswith("vorn") and products[name].count != cumulative[-1]:
            report.fail(f"{name} counts {products[name].count}, not the total weight "
                        f"{cumulative[-1]:.0f}")

    rows = []
    for name in cases:
        if name in errors:
            rows.append([name, "error: " + errors[name], "", ""])
            continue
        rows.append([name, f"{1e3 * medians[name]:.0f}", fmt_rate(n / medians[name]),
                     f"{rank_error[name]:.1e}"])
    for name in ("crick", "pytdigest"):
        if peers.get(name, True) is None:
            rows.append([name, "not installed", "", ""])
    report.section(
        f"Weighted update: {n:,} values and their counts",
        table(["case", "ms", "Mrows/s", "mean rank error"], rows)
        + "\n\nLatencies in whole microseconds (lognormal) with geometric counts (mean 20), as "
        "float64 NumPy arrays; each case is timed with construction. Rank error |F(estimate) - q| "
        "against the exact weighted distribution, averaged over q = 0.001 to 0.999 in steps of 0.001.")

    vorn_names = [name for name in medians if name.startswith("vorn")]
    peer_names = [name for name in medians if not name.startswith("vorn")]
    if not peer_names or not vorn_names:
        report.target("SKIP", f"weighted update >= {TARGET:g}x the fastest peer: no peer measured")
        return
    fastest_peer = min(peer_names, key=medians.get)
    best_peer_error = min(rank_error[name] for name in peer_names)
    # The fastest vorn setting that is at least as accurate as every peer.
    chosen = fastest_as_accurate(report, "weighted update", vorn_names, medians, rank_error,
                                 best_peer_error, "the peers'")
    if chosen is None:
        return
    ratio = medians[fastest_peer] / medians[chosen]
    report.target("PASS" if ratio >= TARGET else "FAIL",
                  f"weighted update >= {TARGET:g}x the fastest peer at an equal or better rank "
                  f"error: {ratio:.2f}x ({chosen.split('.')[0]}, {rank_error[chosen]:.1e}, vs "
                  f"{fastest_peer.split('.')[0]}, {rank_error[fastest_peer]:.1e})")
    plot_data["weighted"] = {name: n / s for name, s in medians.items()}
