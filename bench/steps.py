"""Clickstreams as analysts hold them: conditions given as boolean masks against the same match
from row lists (10M events), lists in any order with gaps in time against sorted ones, and users
per step (CEP.depths, CEP.funnel(per="key")) against ClickHouse's windowFunnel run in process by
chdb, on 1M and 10M events of 10,000 users.

windowFunnel(window)(ts, c0, c1, ...) gives each user the longest chain of its events c0, c1, ...
in time order whose last event lies within `window` of its first; vorn's depth bounds each step
by its own gap instead. For two steps, and timestamps that never repeat (the ones drawn here),
the two questions are the same one, and the answers are checked identical before timing. For
three steps a chain within one window keeps every gap within it, so no user's windowFunnel
level exceeds its vorn depth with both gaps equal to the window (checked); both funnels are
printed.
"""

import numpy as np
import pyarrow as pa
from common import interleave, say, table, timed, timed_calls

import vorn

USERS = 10_000
STEP = 1_000  # ms between events at most: 1M events span about six days, 10M two months
WINDOW = 300_000  # 5 minutes
SHARES = [0.60, 0.15, 0.05, 0.20]  # views, carts, buys, other events


def clickstream(n, rng):
    """Strictly increasing timestamps (ms), a user and an event kind per event."""
    timestamps = np.cumsum(rng.integers(1, STEP, n)).astype(np.uint64)
    users = rng.integers(0, USERS, n).astype(np.uint32)
    kinds = rng.choice(len(SHARES), size=n, p=SHARES).astype(np.uint8)
    return timestamps, users, kinds


def funnel_sql(steps):
    conditions = ", ".join(f"kind = {k}" for k in range(steps))
    return (f"SELECT user, windowFunnel({WINDOW})(ts, {conditions}) AS level "
            "FROM Python(events) GROUP BY user")


def window_funnel(chdb, sql, events):
    """chdb's answer to `sql` as an Arrow table: its Python() table function reads `events` from
    the calling frame's variables."""
    return chdb.query(sql, "ArrowTable")


def levels_of(answer):
    """chdb's answer as {user: level}."""
    return dict(zip(answer.column("user").to_pylist(), answer.column("level").to_pylist()))


def users_per_step(levels, steps):
    """How many users reach each step, from their depths or levels."""
    reached = np.bincount(np.fromiter(levels, dtype=np.int64), minlength=steps + 1)
    return np.cumsum(reached[::-1])[::-1][1:].tolist()


def bench_masks(cfg, rounds, report):
    n = cfg["matcher_sizes"][-1]
    rng = np.random.default_rng(2032)
    timestamps = np.cumsum(rng.integers(0, 4, n)).astype(np.uint64)
    kinds = rng.choice(4, size=n, p=[0.80, 0.05, 0.01, 0.14])
    masks = [kinds == k for k in range(3)]
    arrow_masks = [pa.array(mask) for mask in masks]
    rows = [np.flatnonzero(mask).astype(np.uint64) for mask in masks]
    cep = vorn.CEP([20, 30])
    say(f"\n[masks] {n:,} events, CEP([20, 30]) from row lists and from masks")
    expected = cep.match(timestamps, rows)
    for name, conditions in (("NumPy", masks), ("Arrow", arrow_masks)):
        if not np.array_equal(cep.match(timestamps, conditions), expected):
            report.fail(f"masks: match from {name} masks differs from the row lists")
            return
    cases = {
        "row lists": lambda: timed_calls(lambda: cep.match(timestamps, rows)),
        "NumPy masks": lambda: timed_calls(lambda: cep.match(timestamps, masks)),
        "Arrow masks": lambda: timed_calls(lambda: cep.match(timestamps, arrow_masks)),
    }
    medians, _, errors = interleave(cases, rounds)
    for name, error in errors.items():
        report.fail(f"masks: {name} failed: {error}")
    base = medians.get("row lists")
    out = [[name, f"{seconds * 1e3:,.1f}", f"{seconds / base:.2f}x" if base else "-"]
           for name, seconds in medians.items()]
    report.section(f"Conditions as masks: {n:,} events",
                   table(["conditions", "match ms", "/ row lists"], out)
                   + f"\n\n{expected.shape[1]:,} matches, the same from each (checked). The masks "
                   "are the boolean columns `kinds == k`; the row lists `np.flatnonzero` of them, "
                   f"made beforehand. Medians of {rounds} interleaved rounds.")
    for name in ("NumPy masks", "Arrow masks"):
        if base and name in medians:
            ratio = medians[name] / base
            report.target("PASS" if ratio <= 1.2 else "FAIL",
                          f"match from {name} <= 1.2x from row lists, {n:,} events: {ratio:.2f}x")


def bench_any_order(cfg, rounds, report):
    n = cfg["matcher_sizes"][0]
    rng = np.random.default_rng(2033)
    timestamps = np.arange(n, dtype=np.uint64)
    kinds = rng.integers(0, 2, n)
    lists = [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(2)]
    shuffled = [rng.permutation(rows) for rows in lists]
    cep = vorn.CEP([5])
    say(f"\n[any order] {n:,} events, count with gaps in time of sorted and of shuffled lists")
    if cep.count(timestamps, lists, gaps_in="time") != cep.count(timestamps, shuffled,
                                                                  gaps_in="time"):
        report.fail("any order: the shuffled lists count other matches")
        return
    cases = {
        "sorted lists": lambda: timed_calls(lambda: cep.count(timestamps, lists, gaps_in="time")),
        "shuffled lists": lambda: timed_calls(
            lambda: cep.count(timestamps, shuffled, gaps_in="time")),
    }
    medians, _, errors = interleave(cases, rounds)
    for name, error in errors.items():
        report.fail(f"any order: {name} failed: {error}")
    if len(medians) < 2:
        return
    ratio = medians["shuffled lists"] / medians["sorted lists"]
    report.section(f"Lists in any order, gaps in time: {n:,} events",
                   table(["lists", "count ms"],
                         [[name, f"{s * 1e3:,.1f}"] for name, s in medians.items()])
                   + f"\n\nTwo conditions of half the events each, CEP([5]); the shuffled lists are "
                   f"sorted once per call. Medians of {rounds} interleaved rounds.")
    report.target("PASS" if ratio <= 3 else "FAIL",
                  f"count of shuffled lists <= 3x sorted ones, gaps in time, {n:,} events: "
                  f"{ratio:.2f}x")


def bench_users(cfg, rounds, report):
    try:
        import chdb
    except ImportError:
        say("\n[users per step] chdb not installed: vorn alone")
        chdb = None
    rng = np.random.default_rng(2034)
    out, three = [], []
    for n in cfg["matcher_sizes"]:
        timestamps, users, kinds = clickstream(n, rng)
        events = pa.table({"ts": timestamps, "user": users, "kind": kinds})
        masks = [kinds == k for k in range(3)]
        say(f"\n[users per step] {n:,} events of {USERS:,} users")
        for steps in (2, 3):
            cep = vorn.CEP([WINDOW] * (steps - 1))
            first_rows, depths = cep.depths(timestamps, masks[:steps], keys=users, gaps_in="time")
            ours = dict(zip(users[first_rows].tolist(), depths.tolist()))
            funnel = cep.funnel(timestamps, masks[:steps], keys=users, gaps_in="time", per="key")
            if funnel.tolist() != users_per_step(ours.values(), steps):
                report.fail(f"users per step: funnel(per=\"key\") and depths differ, {n:,} events")
                continue
            cases = {
                "vorn depths": lambda: timed(lambda: cep.depths(
                    timestamps, masks[:steps], keys=users, gaps_in="time")),
                "vorn funnel per key": lambda: timed(lambda: cep.funnel(
                    timestamps, masks[:steps], keys=users, gaps_in="time", per="key")),
            }
            if chdb is not None:
                sql = funnel_sql(steps)
                theirs = levels_of(window_funnel(chdb, sql, events))
                if steps == 2 and theirs != ours:
                    report.fail(f"users per step: vorn and windowFunnel differ, {n:,} events")
                    continue
                if steps == 3:
                    if any(level > ours[user] for user, level in theirs.items()):
                        report.fail(f"users per step: a windowFunnel level above vorn's depth, "
                                    f"{n:,} events")
                        continue
                    three.append([f"{n:,}", str(funnel.tolist()),
                                  str(users_per_step(theirs.values(), steps))])
                cases["chdb windowFunnel"] = lambda sql=sql, events=events: timed(
                    lambda: window_funnel(chdb, sql, events))
            medians, _, errors = interleave(cases, rounds)
            for name, error in errors.items():
                report.fail(f"users per step: {name} failed: {error}")
            ms = {name: f"{s * 1e3:,.1f}" for name, s in medians.items()}
            theirs_s, ours_s = medians.get("chdb windowFunnel"), medians.get("vorn depths")
            ratio = theirs_s / ours_s if theirs_s and ours_s else None
            out.append([f"{n:,}", str(steps), str(funnel.tolist()), ms.get("vorn depths", "-"),
                        ms.get("vorn funnel per key", "-"), ms.get("chdb windowFunnel", "-"),
                        f"{ratio:.1f}x" if ratio else "-"])
            if ratio:
                report.target("PASS" if ratio >= 5 else "FAIL",
                              f"CEP.depths >= 5x chdb windowFunnel, {n:,} events, {steps} steps"
                              f"{', identical answers' if steps == 2 else ''}: {ratio:.1f}x")
    text = table(["events", "steps", "users per step (vorn)", "depths ms", "funnel per key ms",
                  "chdb windowFunnel ms", "chdb / depths"], out)
    text += (f"\n\nGaps of {WINDOW:,} ms in time, {USERS:,} users interleaved at random, "
             "conditions as NumPy masks, strictly increasing timestamps. chdb runs "
             f"`{funnel_sql(2)}` over the same Arrow table. Two steps: the same answer per user "
             f"(checked). Medians of {rounds} interleaved rounds.")
    if three:
        text += ("\n\nThree steps, users reaching each step: vorn bounds each step by its gap "
                 f"({WINDOW:,} ms from the cart to the buy), windowFunnel the whole chain by one "
                 f"window of {WINDOW:,} ms from the view, so it reaches no further (checked per "
                 "user) and usually less:\n\n"
                 + table(["events", "vorn depths, gaps [W, W]", "windowFunnel(W)"], three))
    report.section("Users per step against chdb's windowFunnel", text)


def bench_steps(cfg, peers, rounds, report, plot_data):
    bench_masks(cfg, rounds, report)
    bench_any_order(cfg, rounds, report)
    bench_users(cfg, rounds, report)
