"""Keyed matching: a per-user funnel over an interleaved clickstream with gaps in time only.
vorn's CEP.match(..., keys=uid, gaps_in="time") against DuckDB's keyed range join (uid equality,
the timestamp ranges and the row order) and against a Python loop calling CEP.match per user;
beside them, keyed CEP.match with the default gaps in rows and time, which no peer computes.

Every event belongs to one user (uniformly drawn, so users interleave freely) and to one of the
three conditions or to none. The three give the same match set, checked (count and an
order-free fingerprint) before timing.
"""

import numpy as np
import pyarrow as pa
from common import interleave, say, table, timed
from density import fingerprint

import vorn

USERS = 10_000
SHARE = 0.25
SPAN = 10**9  # timestamps drawn over [0, SPAN): a user's events lie about SPAN / events apart
GAPS = [[20_000_000, 20_000_000], [60_000_000, 60_000_000]]


def clickstream(n, users, rng):
    uid = rng.integers(0, users, n).astype(np.int64)
    timestamps = np.sort(rng.integers(0, SPAN, n)).astype(np.uint64)
    kinds = rng.choice(4, size=n, p=[SHARE] * 3 + [1 - 3 * SHARE])
    return uid, timestamps, [np.flatnonzero(kinds == k).astype(np.uint64) for k in range(3)]


def keyed_join_sql(gaps):
    joins = " ".join(
        f"JOIN c{j} ON c{j}.uid = c{j - 1}.uid AND c{j}.r >= c{j - 1}.r "
        f"AND c{j}.t BETWEEN c{j - 1}.t AND c{j - 1}.t + {gaps[j - 1]}"
        for j in range(1, len(gaps) + 1))
    columns = ", ".join(f"c{j}.r AS r{j}" for j in range(len(gaps) + 1))
    return f"SELECT {columns} FROM c0 {joins}"


def per_user_loop(cep, uid, timestamps, conditions):
    """CEP.match once per user on that user's rows, each result mapped back to batch rows."""
    order = np.argsort(uid, kind="stable")
    bounds = np.searchsorted(uid[order], np.arange(uid.max() + 2))
    lists = []
    for rows in conditions:
        by_user = np.argsort(uid[rows], kind="stable")
        lists.append((rows[by_user], np.searchsorted(uid[rows][by_user], np.arange(uid.max() + 2))))
    found = []
    for user in range(len(bounds) - 1):
        mine = order[bounds[user]:bounds[user + 1]]
        if len(mine) == 0:
            continue
        local = [np.searchsorted(mine, rows[b[user]:b[user + 1]]).astype(np.uint64)
                 for rows, b in lists]
        found.append(mine[cep.match(timestamps[mine], local, gaps_in="time").astype(np.int64)])
    return np.concatenate(found, axis=1)


def bench_keyed(cfg, peers, rounds, report, plot_data):
    duckdb = peers.get("duckdb")
    rng = np.random.default_rng(2028)
    n = cfg["matcher_sizes"][0]
    users = min(USERS, max(n // 100, 10))
    uid, timestamps, conditions = clickstream(n, users, rng)
    con = None
    if duckdb:
        con = duckdb.connect()
        for k, rows in enumerate(conditions):
            con.register(f"c{k}", pa.table({
                "r": pa.array(rows), "t": pa.array(timestamps[rows]), "uid": pa.array(uid[rows])}))
    points = plot_data.setdefault("keyed", [])
    rows_out = []
    for gaps in GAPS:
        cep = vorn.CEP(gaps)
        say(f"\n[keyed] {n:,} events, {users:,} users, 3 conditions, gaps in time {gaps}")
        found = cep.match(timestamps, conditions, keys=uid, gaps_in="time")
        ours = fingerprint(found)
        matches = found.shape[1]
        if cep.count(timestamps, conditions, keys=uid, gaps_in="time") != matches:
            report.fail(f"keyed: count differs from match, gaps {gaps}")
        # The default gaps: windows in time hold thousands of other users' rows, of which each
        # start's key keeps a few (the gaps in rows exclude nothing at this scale).
        both = cep.match(timestamps, conditions, keys=uid).shape[1]
        if cep.count(timestamps, conditions, keys=uid) != both:
            report.fail(f"keyed: count differs from match with gaps in rows and time, gaps {gaps}")
        loop = per_user_loop(cep, uid, timestamps, conditions)
        if fingerprint(loop) != ours:
            report.fail(f"keyed: vorn keyed and the per-user loop differ, gaps {gaps}")
            continue
        del found, loop
        cases = {
            "vorn keyed match": lambda: (timed(
                lambda: cep.match(timestamps, conditions, keys=uid, gaps_in="time"))[0], None),
            "vorn keyed count": lambda: timed(
                lambda: cep.count(timestamps, conditions, keys=uid, gaps_in="time")),
            "vorn keyed funnel": lambda: timed(
                lambda: cep.funnel(timestamps, conditions, keys=uid, gaps_in="time")),
            "vorn keyed match, rows and time": lambda: (timed(
                lambda: cep.match(timestamps, conditions, keys=uid))[0], None),
            "Python loop of match": lambda: (timed(
                lambda: per_user_loop(cep, uid, timestamps, conditions))[0], None),
        }
        sql = keyed_join_sql(gaps)
        if con is not None:
            answer = con.sql(sql).to_arrow_table()
            joined = fingerprint([answer.column(j).to_numpy() for j in range(3)])
            del answer
            if joined != ours:
                report.fail(f"keyed: vorn and DuckDB differ, gaps {gaps}: {ours[0]:,} vs "
                            f"{joined[0]:,} matches")
                continue
            cases["DuckDB keyed join"] = lambda: (timed(
                lambda: con.sql(sql).to_arrow_table())[0], None)
        medians, _, errors = interleave(cases, rounds)
        for name, error in errors.items():
            report.fail(f"keyed: {name} failed: {error}")
        points.append(dict(n=n, users=users, gaps=gaps, matches=matches, **medians))
        ms = {k: f"{v * 1e3:,.1f}" for k, v in medians.items()}
        ours_ms = medians.get("vorn keyed match")
        ratio = lambda name: (f"{medians[name] / ours_ms:.1f}x"
                              if name in medians and ours_ms else "-")
        rows_out.append([str(gaps), f"{matches / n:.2f}", ms.get("vorn keyed match", "-"),
                         ms.get("vorn keyed count", "-"), ms.get("vorn keyed funnel", "-"),
                         f"{ms.get('vorn keyed match, rows and time', '-')} ({both / n:.2f})",
                         ms.get("DuckDB keyed join", "-"), ratio("DuckDB keyed join"),
                         ms.get("Python loop of match", "-"), ratio("Python loop of match")])
    if con is not None:
        con.close()
    report.section(
        f"Keyed matching: {n:,} events of {users:,} users interleaved, gaps in time",
        table(["gaps", "matches/event", "match ms", "count ms", "funnel ms",
               "rows+time match ms (matches/event)", "DuckDB ms", "DuckDB / match", "loop ms",
               "loop / match"], rows_out)
        + f"\n\nMedians of {rounds} interleaved rounds. The loop groups the rows by user once, "
        "then calls CEP.match on each user's rows; DuckDB joins on uid, the row order and the "
        "timestamp ranges. The rows+time column is keyed match with the default gaps_in "
        "(no peer computes it).")
    check_keyed_targets(report, points)


def check_keyed_targets(report, points):
    for p in points:
        label = f"{p['n']:,} events, {p['users']:,} users, gaps {p['gaps']}"
        match = p.get("vorn keyed match")
        if match is None:
            continue
        if "DuckDB keyed join" in p:
            ratio = p["DuckDB keyed join"] / match
            report.target("PASS" if ratio >= 5 else "FAIL",
                          f"keyed CEP.match >= 5x DuckDB's keyed join, {label}: {ratio:.1f}x")
        if "Python loop of match" in p:
            ratio = p["Python loop of match"] / match
            report.target("PASS" if ratio >= 20 else "FAIL",
                          f"keyed CEP.match >= 20x a Python loop of match per user, {label}: "
                          f"{ratio:.1f}x")
