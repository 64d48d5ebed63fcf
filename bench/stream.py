"""Streams: 1M events fed to CEP.Stream as 10 and as 100 batches against one CEP.match call
over the whole, in both gap modes, with identical results checked before timing. Figures only:
the cost of a feed is a search over the retained rows and the new batch, and, with gaps in rows
and time, a second search over the retained rows alone (the matches they gave already)."""

import numpy as np
from common import fmt_rate, interleave, say, table, timed

import vorn

GAPS = [8, 8]
SHARE = 0.25  # of events per condition; about one match per event
BATCHES = (10, 100)
MODES = ("rows_and_time", "time")


def events(n, rng):
    kinds = rng.choice(4, size=n, p=[SHARE] * 3 + [1 - 3 * SHARE])
    timestamps = np.cumsum(rng.random(n) < 0.5).astype(np.uint64)
    return timestamps, [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(3)]


def batches_of(timestamps, conditions, count):
    bounds = np.linspace(0, len(timestamps), count + 1).astype(np.int64)
    out = []
    for a, b in zip(bounds, bounds[1:]):
        local = [(c[(c >= a) & (c < b)] - a).astype(np.uint64) for c in conditions]
        out.append((timestamps[a:b], local))
    return out


def canonical(matches):
    """The matches sorted by their rows, condition 0 first."""
    return matches[:, np.lexsort(matches[::-1])]


def fed(cep, gaps_in, batches):
    stream = cep.stream(gaps_in=gaps_in)
    return [stream.feed(*batch) for batch in batches]


def bench_stream(cfg, peers, rounds, report, plot_data):
    n = cfg["matcher_sizes"][0]
    rng = np.random.default_rng(2031)
    timestamps, conditions = events(n, rng)
    cep = vorn.CEP(GAPS)
    split = {count: batches_of(timestamps, conditions, count) for count in BATCHES}
    rows = []
    for gaps_in in MODES:
        say(f"\n[stream] {n:,} events, gaps {GAPS} in {gaps_in}")
        whole = cep.match(timestamps, conditions, gaps_in=gaps_in)
        for count in BATCHES:
            parts = fed(cep, gaps_in, split[count])
            together = np.concatenate(parts, axis=1)
            # Matches arrive in feed order; the whole lists them by start event.
            if together.shape != whole.shape or not np.array_equal(canonical(together),
                                                                   canonical(whole)):
                report.fail(f"stream: {count} batches differ from one match call ({gaps_in})")
                return
        cases = {"one match call": lambda: timed(lambda: cep.match(timestamps, conditions,
                                                                   gaps_in=gaps_in))}
        for count in BATCHES:
            cases[f"{count} feeds"] = (
                lambda count=count: timed(lambda: fed(cep, gaps_in, split[count])))
        medians, _, errors = interleave(cases, rounds)
        for name, error in errors.items():
            report.fail(f"stream: {name} failed: {error}")
        base = medians.get("one match call")
        for name, seconds in medians.items():
            rows.append([gaps_in, name, f"{whole.shape[1] / n:.2f}", f"{seconds * 1e3:,.1f}",
                         fmt_rate(n / seconds), f"{seconds / base:.2f}" if base else "-"])
        plot_data.setdefault("stream", []).append(dict(gaps_in=gaps_in, **medians))
    report.section(
        f"Streams: {n:,} events in batches",
        table(["gaps_in", "case", "matches/event", "ms", "Mevents/s", "/ one call"], rows)
        + f"\n\nGaps {GAPS}, three conditions of a quarter of the events each, a timestamp "
        "tick every other row; the feeds' results together equal the one call's (checked). "
        f"Medians of {rounds} interleaved rounds.")
