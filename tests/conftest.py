import logging
import secrets
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
# The shared checks live outside the test modules; rewrite them too so a failure shows values.
pytest.register_assert_rewrite("helpers")


# ---- Ray and Spark: one engine up at a time, its files under a temporary directory ----

class Engines:
    """Starts Ray or Spark on first use and keeps it for the session, stopping the other one
    first: each needs several hundred MB while it runs. Each keeps its files (sockets, logs,
    spills, Ray's token) in a temporary directory of its own, removed when it stops."""

    def __init__(self):
        self.running = None  # (name, the engine's handle, stop, its temporary directory)

    def use(self, name, start):
        if self.running is not None and self.running[0] != name:
            self.stop()
        if self.running is None:
            directory = tempfile.TemporaryDirectory(prefix=f"vorn-{name}-")
            try:
                handle, stop = start(Path(directory.name))
            except BaseException:
                directory.cleanup()
                raise
            self.running = (name, handle, stop, directory)
        return self.running[1]

    def stop(self):
        if self.running is not None:
            _, _, stop, directory = self.running
            self.running = None
            stop()
            directory.cleanup()


@pytest.fixture(scope="session")
def engines():
    running = Engines()
    yield running
    running.stop()


def start_ray(directory):
    import ray
    import ray.data

    # Ray's own files go to /tmp/ray and its token to ~/.ray unless told otherwise; its
    # processes listen on the loopback address only and send no usage reports.
    token = directory / "auth_token"
    token.write_text(secrets.token_hex(32))
    environment = pytest.MonkeyPatch()
    environment.setenv("RAY_AUTH_TOKEN_PATH", str(token))
    environment.setenv("RAY_USAGE_STATS_ENABLED", "0")
    ray.init(num_cpus=2, include_dashboard=False, _temp_dir=str(directory),
             _node_ip_address="127.0.0.1", object_store_memory=256 * 2**20,
             logging_level=logging.WARNING, log_to_driver=False)
    ray.data.DataContext.get_current().enable_progress_bars = False

    def stop():
        ray.shutdown()
        environment.undo()

    return ray, stop


def start_spark(directory):
    from pyspark import SparkContext
    from pyspark.sql import SparkSession

    environment = pytest.MonkeyPatch()
    environment.setenv("SPARK_LOCAL_IP", "127.0.0.1")
    environment.setenv("PYSPARK_PYTHON", sys.executable)  # workers with this environment
    # Two cores, and two of them for each task: a bank's columns run on a team of two threads.
    spark = (SparkSession.builder.master("local[2]").appName("vorn-tests")
             .config("spark.task.cpus", "2")
             .config("spark.driver.host", "127.0.0.1")
             .config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "4")
             .config("spark.local.dir", str(directory))
             .config("spark.sql.warehouse.dir", str(directory / "warehouse"))
             .config("spark.driver.extraJavaOptions", f"-Djava.io.tmpdir={directory}")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")

    def stop():
        spark.stop()
        # The JVM outlives the session; it ends when the pipe to its standard input closes.
        gateway = SparkContext._gateway
        gateway.shutdown()
        gateway.proc.stdin.close()
        gateway.proc.wait(timeout=120)
        SparkContext._gateway = SparkContext._jvm = None
        environment.undo()

    return spark, stop


@pytest.fixture
def ray_cluster(engines):
    """Ray on two CPUs of this machine."""
    return engines.use("ray", start_ray)


@pytest.fixture
def spark(engines):
    """A SparkSession on local[2]."""
    return engines.use("spark", start_spark)
