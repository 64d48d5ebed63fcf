"""Density sweep of the matcher: vorn's CEP.match, CEP.count and CEP.funnel against DuckDB's
chained range joins and against the time to fill an array of the result's size, from about 0.1
to about 10 matches per event.

Every event belongs to one condition or to none (equal shares), so the matches are the tuples
of listed rows with r(j) < r(j+1) <= r(j) + gap(j). Timestamps are either the row positions or
bursty: many events share a timestamp, and a timestamp never moves on by more than one per row.
Either way the matcher's timestamp windows hold every such tuple, so its match set is exactly
the range join's; the two are compared (count and an order-free fingerprint) before timing.
"""

import statistics

import numpy as np
import pyarrow as pa
from common import fmt_rate, interleave_times, say, table, timed_calls

import vorn
from arrow_records import export  # the tests' C data export helper, on the path of bench.py

SHARE = {3: 0.25, 4: 0.2}
# About 0.1, 1, 4.5 and 10 matches per event for the shares above.
GAPS = {
    3: [[3, 2], [8, 8], [16, 18], [25, 25]],
    4: [[3, 4, 5], [8, 8, 10], [12, 15, 16], [15, 20, 21]],
}
KINDS = ("rows", "bursty")
ROUNDS = 5  # medians of 5: a fresh page on this kind of VM can cost a call 10x
ROUNDS_LARGE = 2  # DuckDB's rounds from 10M events on: seconds per run


def events(n, conditions, kind, rng):
    """The timestamps and the row-position lists of one batch."""
    share = SHARE[conditions]
    kinds = rng.choice(conditions + 1, size=n, p=[share] * conditions + [1 - share * conditions])
    if kind == "rows":
        timestamps = np.arange(n, dtype=np.uint64)
    else:
        # Bursts and lulls: the chance that the clock ticks between two rows switches between
        # 0.1 and 0.9 about every hundred rows.
        switches = np.cumsum(rng.random(n) < 0.01) % 2
        ticks = rng.random(n) < np.where(switches == 1, 0.1, 0.9)
        timestamps = np.cumsum(ticks).astype(np.uint64) + np.uint64(1_700_000_000)
    conditions = [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(conditions)]
    return timestamps, conditions


def fingerprint(columns):
    """Count and an order-free checksum of the tuples (one row per condition)."""
    mixed = np.zeros(columns[0].shape[0], dtype=np.uint64)
    with np.errstate(over="ignore"):
        for k, column in enumerate(columns):
            mixed ^= column.astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15 + 2 * k)
            mixed = (mixed ^ (mixed >> np.uint64(29))) * np.uint64(0xBF58476D1CE4E5B9)
        return columns[0].shape[0], int(mixed.sum(dtype=np.uint64))


def range_join_sql(conditions, gaps):
    joins = " ".join(f"JOIN c{j} ON c{j}.r BETWEEN c{j - 1}.r AND c{j - 1}.r + {gaps[j - 1]}"
                     for j in range(1, conditions))
    columns = ", ".join(f"c{j}.r AS r{j}" for j in range(conditions))
    return f"SELECT {columns} FROM c0 {joins}"


def untimed_product(fn):
    """Times fn (timed_calls) and drops its product at once: the largest results take
    gigabytes."""
    return lambda: (timed_calls(fn)[0], None)


# Two calls of one engine compared on the fastest of each one's rounds: the machine only adds
# time to a call (other jobs on the shared cores; pages of the kept memory that the kernel took
# back while DuckDB or the fill floor ran, faulted in again by whichever vorn call comes next),
# and that call is not always the same one of the two.
COMPARED = {"funnel / count": ("vorn funnel", "vorn count"),
            "do_arrow_batch / match": ("vorn do_arrow_batch", "vorn match")}


def fastest_ratios(seconds):
    return {label: min(seconds[a]) / min(seconds[b])
            for label, (a, b) in COMPARED.items() if a in seconds and b in seconds}


def fill_floor(shape):
    def fill():
        result = np.empty(shape, dtype=np.uint64)
        result.fill(1)
        return result
    return fill


def bench_density(cfg, peers, rounds, report, plot_data):
    duckdb = peers.get("duckdb")
    rng = np.random.default_rng(2027)
    points = plot_data.setdefault("density", [])
    for n in cfg["matcher_sizes"]:
        rounds_here = min(rounds, ROUNDS)
        duckdb_rounds = min(rounds_here, ROUNDS_LARGE if n >= 10_000_000 else ROUNDS)
        rows = []
        for m in (3, 4):
            for kind in KINDS:
                timestamps, conditions = events(n, m, kind, rng)
                exported = None
                con = None
                if duckdb:
                    con = duckdb.connect()
                    for k, column in enumerate(conditions):
                        con.register(f"c{k}", pa.table({"r": pa.array(column)}))
                for gaps in GAPS[m]:
                    cep = vorn.CEP(gaps)
                    say(f"\n[density] {n:,} events, {m} conditions, {kind} timestamps, gaps {gaps}")
                    found = cep.match(timestamps, conditions)
                    matches = found.shape[1]
                    ours = fingerprint(found)
                    if cep.count(timestamps, conditions) != matches:
                        report.fail(f"density: count differs from match, {n:,} events, {gaps}")
                    funnel = cep.funnel(timestamps, conditions)
                    if funnel[-1] != len(np.unique(found[0])) or funnel[0] != len(conditions[0]):
                        report.fail(f"density: funnel disagrees with match, {n:,} events, {gaps}")
                    del found
                    sql = range_join_sql(m, gaps)
                    if con is not None:
                        answer = con.sql(sql).to_arrow_table()
                        joined = fingerprint([answer.column(j).to_numpy() for j in range(m)])
                        del answer
                        if joined != ours:
                            report.fail(f"density: vorn and DuckDB differ, {n:,} events, {m} "
                                        f"conditions, {kind}, gaps {gaps}: {ours[0]:,} vs "
                                        f"{joined[0]:,} matches")
                            continue
                    if exported is None:
                        exported = [export(pa.array(timestamps))] + [
                            export(pa.array(c)) for c in conditions]
                    addresses = ([e.array for e in exported], [e.schema for e in exported])
                    cases = {
                        "vorn match": untimed_product(lambda: cep.match(timestamps, conditions)),
                        "vorn do_arrow_batch": untimed_product(
                            lambda: cep.do_arrow_batch(*addresses)),
                        "vorn count": lambda: timed_calls(
                            lambda: cep.count(timestamps, conditions)),
                        "vorn funnel": lambda: timed_calls(
                            lambda: cep.funnel(timestamps, conditions)),
                        "fill floor": untimed_product(fill_floor((m, matches))),
                    }
                    if con is not None:
                        cases["DuckDB"] = untimed_product(lambda: con.sql(sql).to_arrow_table())
                    seconds, _, errors = interleave_times(cases, rounds_here,
                                                          {"DuckDB": duckdb_rounds})
                    for name, error in errors.items():
                        report.fail(f"density: {name} failed: {error}")
                    medians = {k: statistics.median(v) for k, v in seconds.items()}
                    point = dict(n=n, conditions=m, kind=kind, gaps=gaps,
                                 density=matches / n, **medians, **fastest_ratios(seconds))
                    points.append(point)
                    ms = {k: f"{v * 1e3:,.1f}" for k, v in medians.items()}
                    duck = medians.get("DuckDB")
                    rows.append([
                        m, kind, str(gaps), f"{matches / n:.2f}", ms.get("vorn match", "-"),
                        fmt_rate(n / medians["vorn match"]) if "vorn match" in medians else "-",
                        ms.get("vorn count", "-"), ms.get("vorn funnel", "-"),
                        ms.get("fill floor", "-"), ms.get("DuckDB", "-"),
                        f"{duck / medians['vorn match']:.1f}x" if duck else "-",
                        f"{medians['vorn match'] / medians['fill floor']:.2f}"
                        if matches else "-",
                    ])
                if con is not None:
                    con.close()
                del exported
        report.section(
            f"Matcher density sweep: {n:,} events",
            table(["conds", "timestamps", "gaps", "matches/event", "match ms", "Mevents/s",
                   "count ms", "funnel ms", "fill floor ms", "DuckDB ms", "DuckDB / match",
                   "match / floor"], rows)
            + "\n\n\"fill floor\" allocates a NumPy array of the result's size and fills it (one "
            "thread, fresh memory each time); vorn uses two threads above 16,384 start events and "
            "keeps the memory of its freed arrays for its next call, up to 256 MiB and for a "
            "second (docs/behaviour.md, \"Memory is kept for the next call, for about a second\"): "
            "a larger result, or one after a second of other cases, is written over fresh memory "
            "too; DuckDB its default thread count. Medians of "
            + f"{rounds_here} interleaved rounds"
            + (f" (DuckDB: its first {duckdb_rounds})." if duckdb_rounds < rounds_here else "."))


def point_label(p):
    return (f"{p['n']:,} events, {p['conditions']} conditions, {p['kind']}, "
            f"{p['density']:.2f} matches/event")


def check_density_targets(report, plot_data):
    points = plot_data.get("density", [])
    for p in points:
        label = point_label(p)
        match = p.get("vorn match")
        if match is None:
            continue
        if p["density"] >= 5 and "fill floor" in p:
            ratio = match / p["fill floor"]
            report.target("PASS" if ratio <= 1.5 else "FAIL",
                          f"CEP.match within 1.5x of filling the result, {label}: {ratio:.2f}x")
        if p["density"] <= 1 and "DuckDB" in p:
            ratio = p["DuckDB"] / match
            report.target("PASS" if ratio >= 10 else "FAIL",
                          f"CEP.match >= 10x DuckDB, {label}: {ratio:.1f}x")
    if points:
        densest = max(points, key=lambda p: (p["n"], p["density"]))
        if "vorn count" in densest and "vorn match" in densest:
            ratio = densest["vorn match"] / densest["vorn count"]
            report.target("PASS" if ratio >= 3 else "FAIL",
                          f"CEP.count >= 3x faster than match on the densest case: {ratio:.1f}x")
        funnels = [p for p in points if "funnel / count" in p]
        if funnels:
            worst = max(funnels, key=lambda p: p["funnel / count"])
            report.target("PASS" if worst["funnel / count"] <= 1.1 else "FAIL",
                          "CEP.funnel no slower than count (worst case, 10% noise allowed): "
                          + compared_text(worst, "funnel / count"))
        both = [p for p in points if "do_arrow_batch / match" in p]
        if both:
            worst = min(both, key=lambda p: p["do_arrow_batch / match"])
            report.target("PASS" if worst["do_arrow_batch / match"] >= 0.95 else "FAIL",
                          "CEP.match >= 0.95x do_arrow_batch on the same uint64 data (worst "
                          "case): " + compared_text(worst, "do_arrow_batch / match"))


def compared_text(point, label):
    numerator, denominator = COMPARED[label]
    return (f"{point[label]:.2f}x, fastest call against fastest call (ratio of the medians "
            f"{point[numerator] / point[denominator]:.2f}x), {point_label(point)}")


def write_density_plot(plot_data, path):
    points = plot_data.get("density")
    if not points:
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception:
        say("matplotlib is not installed: no density plot written")
        return False
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.5), sharey=True)
    sizes = sorted({p["n"] for p in points})
    for ax, n in zip(axes, sizes[-2:] if len(sizes) > 1 else sizes * 2):
        for (m, kind), style in zip([(3, "rows"), (3, "bursty"), (4, "rows"), (4, "bursty")],
                                    ["-", "--", "-.", ":"]):
            series = sorted((p for p in points if p["n"] == n and p["conditions"] == m
                             and p["kind"] == kind), key=lambda p: p["density"])
            if not series:
                continue
            x = [p["density"] for p in series]
            for name, colour in (("vorn match", "tab:blue"), ("DuckDB", "tab:red"),
                                 ("fill floor", "tab:gray")):
                y = [n / p[name] / 1e6 if name in p else np.nan for p in series]
                ax.plot(x, y, style, color=colour, marker="o", markersize=3,
                        label=f"{name}, {m} conditions, {kind}")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.grid(which="both", alpha=0.3)
        ax.set_xlabel("matches per event")
        ax.set_title(f"{n:,} events")
    axes[0].set_ylabel("million events per second (median)")
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, fontsize=7, ncol=3, loc="lower center")
    fig.suptitle("Matcher throughput against density: vorn CEP.match, DuckDB range joins, "
                 "and the time to fill an array of the result's size")
    fig.tight_layout(rect=(0, 0.14, 1, 0.95))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
