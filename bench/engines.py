"""Quantiles on Ray and Spark: vorn.ray and vorn.spark against the engines' own approximate
quantiles, on the same 20M lognormal values in 20 blocks or partitions, with the rank error of
each answer beside its time.

- Ray (2 CPUs): `vorn.ray.quantiles` over object refs (one wide merge, and a tree of 8 at a
  time) and over a Dataset (`map_batches`), against Ray Data's `ApproximateQuantile`.
- Spark (`local[2]`): `vorn.spark.quantiles` (`mapInArrow`, one merge on the driver) against
  `approxQuantile` at relativeError 0.001 and 0.0001, and a `mapInArrow` that does nothing, which
  is Spark's own share of vorn's time.

Each engine runs alone, its files in a temporary directory, and stops before the other starts.
Not part of the smoke run (`--smoke` skips both): each engine takes seconds to start and
hundreds of MB while it runs.
"""

import logging
import os
import secrets
import sys
import tempfile

import numpy as np
from common import interleave, rank_errors, say, table, timed

PARTITIONS = 20
QS = np.arange(1, 100) / 100  # the percentiles 1 to 99
SEED = 20240701


def report_cases(report, title, cases, medians, products, failed, sorted_values, reference,
                 note):
    errors = {name: rank_errors(sorted_values, QS, products[name]) for name in medians}
    rows = []
    for name in cases:
        if name in failed:
            rows.append([name, "error: " + failed[name], "", "", ""])
            continue
        ratio = medians[name] / medians[reference] if reference in medians else float("nan")
        rows.append([name, f"{medians[name]:.2f}", f"{ratio:.2f}x",
                     f"{errors[name].mean():.2e}", f"{errors[name].max():.2e}"])
    report.section(title, table(["method", "seconds", "time vs vorn", "mean rank error",
                                 "max rank error"], rows) + "\n\n" + note)
    return errors


def judge(report, medians, errors, ours, theirs, speedup, text):
    if ours not in medians or theirs not in medians:
        report.target("FAIL", f"{text}: not measured")
        return
    speed = medians[theirs] / medians[ours]
    better = errors[ours].mean() <= errors[theirs].mean()
    report.target("PASS" if speed >= speedup and better else "FAIL",
                  f"{text}: {speed:.1f}x, mean rank error {errors[ours].mean():.2e} vs "
                  f"{errors[theirs].mean():.2e}")


def lognormal_blocks(n):
    rng = np.random.default_rng(SEED)
    return [rng.lognormal(0.0, 1.0, n // PARTITIONS) for _ in range(PARTITIONS)]


def bench_ray(cfg, peers, rounds, report, plot_data):
    if not cfg["engines_n"]:
        report.target("SKIP", "Ray: not in the smoke run")
        return
    try:
        import pyarrow as pa
        import ray
        import ray.data
        from ray.data.aggregate import ApproximateQuantile

        import vorn.ray
    except ImportError as error:
        report.target("SKIP", f"Ray: {error}")
        return
    n = cfg["engines_n"]
    blocks = lognormal_blocks(n)
    sorted_values = np.sort(np.concatenate(blocks))
    say(f"\n[ray] {n:,} lognormal values in {PARTITIONS} blocks, Ray on 2 CPUs, {rounds} rounds ...")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-ray-") as directory:
        token = os.path.join(directory, "auth_token")
        with open(token, "w") as file:
            file.write(secrets.token_hex(32))
        os.environ.update(RAY_AUTH_TOKEN_PATH=token, RAY_USAGE_STATS_ENABLED="0")
        ray.init(num_cpus=2, include_dashboard=False, _temp_dir=directory,
                 _node_ip_address="127.0.0.1", object_store_memory=2 * 2**30,
                 logging_level=logging.WARNING, log_to_driver=False)
        try:
            ray.data.DataContext.get_current().enable_progress_bars = False
            logging.getLogger("ray.data").setLevel(logging.WARNING)  # a line per execution
            refs = [ray.put(block) for block in blocks]
            dataset = ray.data.from_arrow([pa.table({"x": block}) for block in blocks])
            wide, tree8 = "vorn.ray.quantiles, object refs, one merge", \
                "vorn.ray.quantiles, object refs, split_every=8"
            data = "vorn.ray.quantiles, Dataset (map_batches)"
            approximate = "Ray Data ApproximateQuantile (default k=800)"
            cases = {
                wide: lambda: timed(lambda: vorn.ray.quantiles(refs, QS)),
                tree8: lambda: timed(lambda: vorn.ray.quantiles(refs, QS, split_every=8)),
                data: lambda: timed(lambda: vorn.ray.quantiles(dataset, QS, on="x")),
                approximate: lambda: timed(lambda: list(dataset.aggregate(
                    ApproximateQuantile(on="x", quantiles=list(QS))).values())[0]),
            }
            # The first task of a kind in a fresh worker imports its modules: not timed.
            vorn.ray.quantiles(refs[:2], QS)
            vorn.ray.quantiles(dataset.limit(10), QS, on="x")
            medians, products, failed = interleave(cases, rounds, fewer={approximate: 2})
        finally:
            ray.shutdown()
            for name in ("RAY_AUTH_TOKEN_PATH", "RAY_USAGE_STATS_ENABLED"):
                os.environ.pop(name)
    errors = report_cases(
        report, f"Ray: {n:,} lognormal values, {PARTITIONS} blocks, 2 CPUs", cases, medians,
        products, failed, sorted_values, data,
        "Each time is one call answering the 99 percentiles 1..99 over data already in Ray's "
        "object store (ApproximateQuantile: 2 rounds); rank errors over those 99 q.")
    judge(report, medians, errors, data, approximate, 10,
          "vorn.ray.quantiles of a Dataset >= 10x Ray Data's ApproximateQuantile, more accurate")


def bench_spark(cfg, peers, rounds, report, plot_data):
    if not cfg["engines_n"]:
        report.target("SKIP", "Spark: not in the smoke run")
        return
    try:
        from pyspark import SparkContext
        from pyspark.sql import SparkSession
        from pyspark.sql import functions as F

        import vorn.spark
    except ImportError as error:
        report.target("SKIP", f"Spark: {error}")
        return
    n = cfg["engines_n"]
    say(f"\n[spark] {n:,} lognormal values in {PARTITIONS} partitions, local[2], {rounds} "
        "rounds ...")
    with tempfile.TemporaryDirectory(prefix="vorn-bench-spark-") as directory:
        os.environ.update(SPARK_LOCAL_IP="127.0.0.1", PYSPARK_PYTHON=sys.executable)
        spark = (SparkSession.builder.master("local[2]").appName("vorn-bench")
                 .config("spark.driver.host", "127.0.0.1")
                 .config("spark.driver.bindAddress", "127.0.0.1")
                 .config("spark.driver.memory", "4g")
                 .config("spark.ui.enabled", "false")
                 .config("spark.ui.showConsoleProgress", "false")
                 .config("spark.local.dir", directory)
                 .config("spark.sql.warehouse.dir", os.path.join(directory, "warehouse"))
                 .config("spark.driver.extraJavaOptions", f"-Djava.io.tmpdir={directory}")
                 .getOrCreate())
        try:
            spark.sparkContext.setLogLevel("ERROR")
            # Generated by Spark itself (local data would travel inside the plan), cached.
            frame = spark.range(0, n, numPartitions=PARTITIONS).select(
                F.exp(F.randn(seed=SEED)).alias("x")).cache()
            sorted_values = np.sort(frame.toArrow().column("x").to_numpy())
            ours = "vorn.spark.quantiles (mapInArrow, one merge on the driver)"
            nothing = "mapInArrow that does nothing (Spark's Arrow transfer)"
            coarse, fine = "approxQuantile, relativeError 0.001", \
                "approxQuantile, relativeError 0.0001"
            cases = {
                ours: lambda: timed(lambda: vorn.spark.quantiles(frame, "x", QS)),
                nothing: lambda: timed(lambda: (frame.mapInArrow(
                    lambda batches: (batch.slice(0, 0) for batch in batches), "x double")
                    .collect(), np.full(len(QS), np.nan))[1]),
                coarse: lambda: timed(lambda: frame.approxQuantile("x", list(QS), 0.001)),
                fine: lambda: timed(lambda: frame.approxQuantile("x", list(QS), 0.0001)),
            }
            vorn.spark.quantiles(frame.limit(10), "x", QS)  # the workers import vorn: not timed
            medians, products, failed = interleave(cases, rounds)
        finally:
            spark.stop()
            gateway = SparkContext._gateway
            gateway.shutdown()
            gateway.proc.stdin.close()
            gateway.proc.wait(timeout=120)
            SparkContext._gateway = SparkContext._jvm = None
            for name in ("SPARK_LOCAL_IP", "PYSPARK_PYTHON"):
                os.environ.pop(name)
    errors = report_cases(
        report, f"Spark: {n:,} lognormal values, {PARTITIONS} partitions, local[2]", cases,
        medians, products, failed, sorted_values, ours,
        "Each time is one call answering the 99 percentiles 1..99 over a cached DataFrame; rank "
        "errors over those 99 q (the do-nothing mapInArrow answers nothing: its errors are "
        "meaningless).")
    judge(report, medians, errors, ours, coarse, 1,
          "vorn.spark.quantiles faster than approxQuantile (0.001), at equal or better rank error")
