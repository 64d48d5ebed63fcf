"""Digests as values: vectorised quantiles, the bytes round trip against the peers' pickles, and
accuracy at equal memory (rank error against the number of centroids kept)."""

import pickle

import numpy as np
from common import fmt_rate, interleave, perf, rank_errors, say, table

import vorn

QUERY_QS = np.linspace(0, 1, 1000)
# The accuracy grid: every 0.1% of rank, the ends left out (every digest is exact there).
RANK_QS = np.arange(1, 1000) / 1000
VORN_COMPRESSIONS = (25, 50, 100, 200, 300, 500)
PEER_SETTINGS = {
    "crick": (25, 50, 100, 200),
    "fastdigest": (50, 100, 200, 500),
    "pytdigest": (25, 50, 100, 200),
}
ROUND_TRIPS = 500  # per timed sample: one round trip takes microseconds


def vorn_digest(values, compression, buffer_size=500):
    digest = vorn.TDigest(compression, buffer_size)
    digest.update(values)
    digest.quantile(0.5)  # folds the last values, as any first query does
    return digest


def peer_builders(peers):
    """name -> (build(values, setting) -> digest, quantiles(digest, qs), centroid count)."""
    out = {}
    crick, fastdigest, pytdigest = (peers.get(n) for n in ("crick", "fastdigest", "pytdigest"))
    if crick:
        def crick_build(values, compression):
            digest = crick.TDigest(compression)
            digest.update(values)
            return digest
        out["crick"] = (crick_build, lambda d, qs: d.quantile(qs), lambda d: len(d.centroids()))
    if fastdigest:
        def fastdigest_build(values, max_centroids):
            digest = fastdigest.TDigest(max_centroids=max_centroids)
            digest.batch_update(values)
            return digest
        out["fastdigest"] = (fastdigest_build, lambda d, qs: d.quantile_vec(list(qs)),
                             lambda d: d.n_centroids)
    if pytdigest:
        def pytdigest_build(values, compression):
            digest = pytdigest.TDigest(compression=compression)
            digest.update(values)
            digest.force_merge()
            return digest
        out["pytdigest"] = (pytdigest_build, lambda d, qs: d.inverse_cdf(qs),
                            lambda d: len(d.get_centroids()))
    return out


def bench_queries(values, rounds, report):
    digest = vorn_digest(values, 100)
    qs_list = QUERY_QS.tolist()

    def repeated(call, times):
        # One call takes microseconds: each sample times many, and reports one call's share.
        def run():
            start = perf()
            for _ in range(times):
                result = call()
            return (perf() - start) / times, result
        return run

    vectorised = repeated(lambda: digest.quantiles(QUERY_QS), 200)
    loop = repeated(lambda: [digest.quantile(q) for q in qs_list], 10)

    medians, products, errors = interleave(
        {"vorn quantiles(1,000 q)": vectorised, "vorn 1,000 quantile() calls": loop}, rounds)
    if errors:
        report.fail(f"values: quantile queries failed: {errors}")
        return
    same = np.array_equal(products["vorn quantiles(1,000 q)"].view(np.uint64),
                          np.array(products["vorn 1,000 quantile() calls"]).view(np.uint64))
    if not same:
        report.fail("values: quantiles() differs from quantile() calls")
    ratio = medians["vorn 1,000 quantile() calls"] / medians["vorn quantiles(1,000 q)"]
    rows = [[name, f"{seconds * 1e6:,.1f}", fmt_rate(len(qs_list) / seconds)]
            for name, seconds in medians.items()]
    report.section(
        f"Vectorised quantiles (1,000 q, compression 100, {len(values):,} normal values)",
        table(["call", "microseconds", "M quantiles/s"], rows)
        + f"\n\nquantiles() answers bit for bit as the calls: {'yes' if same else 'NO'}.")
    report.target("PASS" if ratio >= 20 else "FAIL",
                  f"quantiles of 1,000 q >= 20x 1,000 quantile calls: {ratio:.1f}x")


def bench_round_trip(values, peers, rounds, report):
    digest = vorn_digest(values, 100)
    cases = {
        "vorn to_bytes + from_bytes": (lambda: vorn.TDigest.from_bytes(digest.to_bytes()),
                                       len(digest.to_bytes())),
        "vorn pickle.dumps + loads": (lambda: pickle.loads(pickle.dumps(digest)),
                                      len(pickle.dumps(digest))),
    }
    builders = peer_builders(peers)
    for name in ("crick", "fastdigest"):
        if name in builders:
            peer = builders[name][0](values, 100)
            cases[f"{name} pickle.dumps + loads"] = (
                lambda peer=peer: pickle.loads(pickle.dumps(peer)), len(pickle.dumps(peer)))
    if "fastdigest" in builders:
        peer = builders["fastdigest"][0](values, 100)
        cls = type(peer)
        cases["fastdigest to_bytes + from_bytes"] = (
            lambda peer=peer, cls=cls: cls.from_bytes(peer.to_bytes()), len(peer.to_bytes()))

    def timed_round_trips(round_trip):
        def run():
            start = perf()
            for _ in range(ROUND_TRIPS):
                round_trip()
            return (perf() - start) / ROUND_TRIPS, None
        return run

    medians, _, errors = interleave(
        {name: timed_round_trips(rt) for name, (rt, _) in cases.items()}, rounds)
    restored = vorn.TDigest.from_bytes(digest.to_bytes())
    if restored.to_bytes() != digest.to_bytes() or restored.quantile(0.3) != digest.quantile(0.3):
        report.fail("values: a restored digest differs from the original")
    ours = medians.get("vorn to_bytes + from_bytes")
    rows = []
    for name, (_, size) in cases.items():
        if name in errors:
            rows.append([name, "error: " + errors[name], "", ""])
            continue
        seconds = medians[name]
        rows.append([name, f"{seconds * 1e6:.2f}", f"{size:,}",
                     f"{seconds / ours:.2f}x" if ours else "-"])
    report.section(
        f"Round trip of a compression-100 digest ({len(values):,} normal values, all folded)",
        table(["round trip", "microseconds", "bytes", "time vs vorn bytes"], rows))
    for name in ("crick", "fastdigest"):
        key = f"{name} pickle.dumps + loads"
        if ours and key in medians:
            ratio = medians[key] / ours
            report.target("PASS" if ratio > 1 else "FAIL",
                          f"to_bytes + from_bytes faster than {name}'s pickle round trip: "
                          f"{ratio:.1f}x")
        elif name in peers:
            report.target("SKIP", f"to_bytes + from_bytes faster than {name}'s pickle round trip:"
                                  " peer not measured")


def bench_accuracy(values, peers, report, plot_data):
    sorted_values = np.sort(values)
    rows = []
    points = {}

    def add(name, setting, centroids, estimates):
        errors = rank_errors(sorted_values, RANK_QS, estimates)
        rows.append((centroids, [name, setting, f"{centroids}", f"{16 * centroids:,}",
                                 f"{errors.mean():.2e}", f"{errors.max():.2e}"]))
        points.setdefault(name, []).append((centroids, float(errors.mean())))

    for compression in VORN_COMPRESSIONS:
        digest = vorn_digest(values, compression)
        add("vorn", f"TDigest({compression}, 500)", len(digest.centroids()),
            digest.quantiles(RANK_QS))
    for name, (build, quantiles, count) in peer_builders(peers).items():
        for setting in PEER_SETTINGS[name]:
            say(f"[values] accuracy: {name} {setting} ...")
            digest = build(values, setting)
            label = (f"max_centroids={setting}" if name == "fastdigest"
                     else f"compression={setting}")
            add(name, label, count(digest), quantiles(digest, RANK_QS))
    rows.sort(key=lambda row: (row[0], row[1][0]))
    missing = [name for name in PEER_SETTINGS if name in peers and peers[name] is None]
    report.section(
        f"Accuracy at equal memory ({len(values):,} normal values)",
        "Rank error |F(estimate) - q| over q = 0.001, 0.002, ..., 0.999 against the number of "
        "centroids the digest keeps (16 bytes each: a mean and a weight), fewest first.\n\n"
        + table(["library", "setting", "centroids", "centroid bytes", "mean rank error",
                 "max rank error"], [row for _, row in rows])
        + (f"\n\nNot installed: {', '.join(missing)}." if missing else ""))
    plot_data["accuracy"] = points


def bench_values(cfg, peers, rounds, report, plot_data):
    n = cfg["values_n"]
    values = np.random.default_rng(20240611).standard_normal(n)
    say(f"\n[values] {n:,} normal values, {rounds} rounds ...")
    bench_queries(values, rounds, report)
    bench_round_trip(values, peers, rounds, report)
    bench_accuracy(values, peers, report, plot_data)
