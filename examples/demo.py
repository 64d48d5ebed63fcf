"""vorn end to end on generated data: quantiles of skewed streams and of columns straight from
pyarrow, polars, pandas, DuckDB and NumPy, a bank of digests fed in parallel from a table, and
funnel matching over a generated clickstream."""

import datetime
import os
import pickle
import sys
import threading
import time

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa

import vorn

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
# The matcher takes Arrow C data records by address: pyarrow's export into ctypes records.
from arrow_records import export  # noqa: E402

QUANTILES = (0.001, 0.01, 0.1, 0.5, 0.9, 0.99, 0.999)
rng = np.random.default_rng(2026)


def table(title, rows):
    print(f"\n{title}")
    print(f"{'q':>7} {'t-digest':>14} {'exact':>14} {'rank error':>11}")
    for q, estimate, exact, rank_error in rows:
        print(f"{q:>7} {estimate:>14.6g} {exact:>14.6g} {rank_error:>11.2e}")


def compare(digest_quantile, values):
    ordered = np.sort(values.astype(np.float64))
    rows = []
    for q in QUANTILES:
        estimate = digest_quantile(q)
        exact = np.quantile(ordered, q)
        # With ties the estimate covers a range of ranks; the error is the distance from q to it.
        below = np.searchsorted(ordered, estimate, side="left") / len(ordered)
        through = np.searchsorted(ordered, estimate, side="right") / len(ordered)
        rows.append((q, estimate, exact, max(below - q, q - through, 0.0)))
    return rows


def stream_demo():
    values = rng.lognormal(mean=0.0, sigma=1.5, size=3_000_000)
    digest = vorn.TDigest(100, 500)
    start = time.perf_counter()
    for v in values.tolist():
        digest.add(v)
    elapsed = time.perf_counter() - start
    table(f"3,000,000 lognormal values fed one by one with add ({elapsed:.2f} s)",
          compare(digest.quantile, values))


def column_demo():
    n = 2_000_000
    latencies = rng.lognormal(0.0, 2.0, n)
    latencies[rng.random(n) < 0.02] = np.nan  # failed requests: no latency
    exponential = rng.exponential(3.0, n).astype(np.float32)
    pareto = (rng.pareto(1.5, n) * 100).clip(max=2**31 - 1).astype(np.int32)
    zipf = rng.zipf(1.8, 2 * n).astype(np.uint64)
    query = f"SELECT ln(1 + range) * (range % 13) AS cost FROM range({n})"
    # name -> (the column as its producer hands it over, the same values in NumPy)
    columns = {
        "pyarrow float64 lognormal, 4 chunks, NaN as nulls": (pa.chunked_array(
            [pa.array(part, from_pandas=True) for part in np.array_split(latencies, 4)]),
            latencies),
        "polars float32 exponential": (pl.Series(exponential), exponential),
        "pandas int32 pareto": (pd.Series(pareto), pareto),
        "NumPy uint64 zipf, every other value": (zipf[::2], zipf[::2]),
        "DuckDB query result": (duckdb.sql(query), duckdb.sql(query).fetchnumpy()["cost"]),
    }
    for name, (column, values) in columns.items():
        digest = vorn.TDigest(100, 500)
        start = time.perf_counter()
        digest.update(column)
        elapsed = time.perf_counter() - start
        table(f"{name}: update took {elapsed:.3f} s\n  {digest!r}",
              compare(digest.quantile, values[np.isfinite(values)]))


def bank_demo():
    num_columns, n = 48, 200_000
    kinds = [pl.Float64, pl.Float32, pl.Int32, pl.UInt64]
    frame = pl.DataFrame({
        f"c{i}": pl.Series((rng.lognormal(0.0, 1.0 + i % 5, n) * 10).clip(max=1e9))
        .cast(kinds[i % 4]) for i in range(num_columns)})

    bank = vorn.NTDigest(num_columns, 100, 500)
    start = time.perf_counter()
    bank.update_many(frame)  # column i -> digest i, on the OpenMP team
    batch_seconds = time.perf_counter() - start

    one_by_one = vorn.NTDigest(num_columns, 100, 500)
    start = time.perf_counter()
    for i, name in enumerate(frame.columns):
        one_by_one.update(i, frame[name])
    serial_seconds = time.perf_counter() - start

    same = all(bank.quantile(i, q) == one_by_one.quantile(i, q)
               for i in range(num_columns) for q in QUANTILES)
    print(f"\n{bank!r} fed a polars DataFrame of {num_columns} columns, {num_columns * n:,} values "
          f"({os.environ.get('OMP_NUM_THREADS', 'default')} OpenMP threads):")
    print(f"  update_many       {batch_seconds:.3f} s")
    print(f"  one by one        {serial_seconds:.3f} s   (speed-up {serial_seconds / batch_seconds:.2f}x,"
          f" identical quantiles: {same})")
    print("  medians of the first columns:",
          ", ".join(f"{bank.quantile(i, 0.5):.4g}" for i in range(6)))


def threads_demo():
    n = 10_000_000
    columns = [pa.array(rng.standard_normal(n)), pa.array(rng.lognormal(0.0, 1.0, n))]
    digests = [vorn.TDigest(100, 500) for _ in columns]
    start = time.perf_counter()
    for digest, column in zip(digests, columns):
        digest.update(column)
    serial = time.perf_counter() - start
    digests = [vorn.TDigest(100, 500) for _ in columns]
    workers = [threading.Thread(target=d.update, args=(c,)) for d, c in zip(digests, columns)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    threaded = time.perf_counter() - start
    print(f"\nTwo pyarrow columns of {n:,} values into two digests: {serial:.3f} s on one thread, "
          f"{threaded:.3f} s on two Python threads ({serial / threaded:.2f}x; update releases the "
          "interpreter lock)")


def clickstream_demo():
    n = 5_000_000
    # Events every 0-3 ms; most are page views, few become purchases.
    timestamps = np.cumsum(rng.integers(0, 4, n, dtype=np.uint64))
    event = rng.choice(4, size=n, p=[0.80, 0.05, 0.01, 0.14])
    rows = {name: np.flatnonzero(event == code).astype(np.uint64)
            for code, name in enumerate(["view", "cart", "purchase", "other"])}
    # view -> add-to-cart within 20 rows -> purchase within 30 rows of the cart event.
    pattern = vorn.CEP([20, 30])
    conditions = [rows["view"], rows["cart"], rows["purchase"]]
    records = [export(pa.array(timestamps))] + [export(pa.array(c)) for c in conditions]
    start = time.perf_counter()
    matches = pattern.do_arrow_batch([r.array for r in records], [r.schema for r in records])
    elapsed = time.perf_counter() - start
    print(f"\nClickstream of {n:,} events: view -> cart (<= 20 rows) -> purchase (<= 30 rows)")
    print(f"  do_arrow_batch: {matches.shape[1]:,} matches in {elapsed:.3f} s "
          f"({n / elapsed / 1e6:.1f} M events/s), array {matches.dtype} {matches.shape}")
    for m in range(min(5, matches.shape[1])):
        view, cart, purchase = matches[:, m]
        print(f"  rows {view:>8} -> {cart:>8} -> {purchase:>8}   timestamps "
              f"{timestamps[view]} -> {timestamps[cart]} -> {timestamps[purchase]}")

    # The same search from NumPy arrays directly, and the questions that need no full result.
    timed = {}
    for label, ask in [
        ("match", lambda: pattern.match(timestamps, conditions)),
        ("count", lambda: pattern.count(timestamps, conditions)),
        ("funnel", lambda: pattern.funnel(timestamps, conditions)),
        ("match, first per start", lambda: pattern.match(timestamps, conditions,
                                                         per_start="first")),
    ]:
        start = time.perf_counter()
        timed[label] = (ask(), time.perf_counter() - start)
    same = np.array_equal(timed["match"][0], matches)
    print(f"  match:  {timed['match'][0].shape[1]:,} matches in {timed['match'][1]:.3f} s "
          f"(identical to do_arrow_batch: {same})")
    print(f"  count:  {timed['count'][0]:,} in {timed['count'][1]:.3f} s")
    funnel = timed["funnel"][0]
    print(f"  funnel: {funnel.tolist()} in {timed['funnel'][1]:.3f} s: of {funnel[0]:,} views, "
          f"{funnel[1]:,} reach a cart and {funnel[2]:,} a purchase "
          f"({100 * funnel[2] / funnel[0]:.2f}%)")
    first, seconds = timed["match, first per start"]
    print(f"  per_start=\"first\": {first.shape[1]:,} matches (one per converting view) in "
          f"{seconds:.3f} s; the first: rows {first[:, 0].tolist()}")


def per_user_demo():
    n, users = 1_000_000, 10_000
    # Users interleaved at random over a day, as pandas holds timestamps (datetime64[ns]); each
    # event a view, a cart, a purchase or other.
    start_of_day = pd.Timestamp("2026-12-18")
    offsets = np.sort(rng.integers(0, 86_400 * 10**9, n))
    clicks = pd.DataFrame({
        "ts": start_of_day + pd.to_timedelta(offsets, unit="ns"),
        "user_id": rng.integers(0, users, n),
        "event": rng.choice(np.array(["view", "cart", "buy", "other"]), size=n,
                            p=[0.60, 0.15, 0.05, 0.20]),
    })
    # The conditions as analysts write them: boolean masks, read natively.
    steps = [clicks["event"] == e for e in ("view", "cart", "buy")]
    # view -> cart within 5 minutes -> purchase within 10 minutes, by the same user; rows of other
    # users in between do not matter. The spans become nanoseconds, the unit of clicks["ts"].
    pattern = vorn.CEP.within([datetime.timedelta(minutes=5), datetime.timedelta(minutes=10)])
    ts, user = clicks["ts"], clicks["user_id"]
    start = time.perf_counter()
    funnel = pattern.funnel(ts, steps, gaps_in="time", keys=user)
    funnel_seconds = time.perf_counter() - start
    start = time.perf_counter()
    reached = pattern.funnel(ts, steps, gaps_in="time", keys=user, per="key")
    users_seconds = time.perf_counter() - start
    first_rows, depths = pattern.depths(ts, steps, gaps_in="time", keys=user)
    start = time.perf_counter()
    matches = pattern.match(ts, steps, gaps_in="time", keys=user, per_start="first")
    match_seconds = time.perf_counter() - start
    mixed = pattern.count(ts, steps, gaps_in="time")
    first = clicks.iloc[matches[:, 0].astype(np.int64)] if matches.shape[1] else clicks.iloc[:0]
    print(f"\nPer-user funnel over {n:,} events of {users:,} interleaved users: view -> cart "
          "(<= 5 min) -> purchase (<= 10 min), conditions as pandas boolean masks")
    print(f"  {pattern!r} over {ts.dtype} timestamps")
    print(f"  funnel per view: {funnel.tolist()} in {funnel_seconds:.3f} s: of {funnel[0]:,} "
          f"views, {funnel[1]:,} lead to the same user's cart and {funnel[2]:,} to a purchase")
    print(f"  users per step (per=\"key\"): {reached.tolist()} in {users_seconds:.3f} s: "
          f"{100 * reached[2] / reached[0]:.1f}% of the users who viewed went on to buy")
    print(f"  depths: {len(depths):,} users, how many stopped at each step (0: never viewed): "
          f"{np.bincount(depths, minlength=4).tolist()}; user {user.iloc[int(first_rows[0])]} "
          f"(first seen at row {first_rows[0]}) reached step {depths[0]}")
    print(f"  first match per converting view: {matches.shape[1]:,} in {match_seconds:.3f} s; "
          f"the first: users {first['user_id'].tolist()} at "
          f"{[t.strftime('%H:%M:%S.%f') for t in first['ts']]}")
    print(f"  without keys the same gaps would pair any users' events: {mixed:,} matches")


def matcher_stream_demo():
    # Ten batches of a clickstream fed to a stream return, together, exactly one match call's
    # matches; a checkpoint taken half way resumes where it stood.
    n = 1_000_000
    timestamps = np.cumsum(rng.integers(0, 4, n, dtype=np.uint64))
    event = rng.choice(4, size=n, p=[0.80, 0.05, 0.01, 0.14])
    conditions = [np.flatnonzero(event == code).astype(np.uint64) for code in range(3)]
    pattern = vorn.CEP([20, 30])
    whole = pattern.match(timestamps, conditions)
    stream = pattern.stream()
    bounds = np.linspace(0, n, 11).astype(np.int64)
    parts = []
    for i, (a, b) in enumerate(zip(bounds, bounds[1:])):
        local = [c[(c >= a) & (c < b)] - np.uint64(a) for c in conditions]
        parts.append(stream.feed(timestamps[a:b], local))
        if i == 4:
            stream = pickle.loads(pickle.dumps(stream))  # a checkpoint, resumed
    together = np.concatenate(parts, axis=1)
    ordered = together[:, np.lexsort(together[::-1])]
    print(f"\nA stream of ten batches of {n // 10:,} events: {together.shape[1]:,} matches, "
          f"{[p.shape[1] for p in parts]} per batch; equal to one match call: "
          f"{np.array_equal(ordered, whole)}; {stream!r}")


if __name__ == "__main__":
    stream_demo()
    column_demo()
    bank_demo()
    threads_demo()
    clickstream_demo()
    per_user_demo()
    matcher_stream_demo()
