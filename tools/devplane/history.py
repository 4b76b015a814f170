"""The stats history: one SQLite table of samples per machine and time.

Every call runs on one worker thread that owns the connection, so a slow
disk never stalls the event loop that serves the pages."""
import asyncio
import concurrent.futures
import sqlite3
import time

# The agent's figures kept per sample, in the order of its reply.
FIELDS = ["cpuMillicores", "cpuTotalMillicores", "cpuPercent", "memUsedMiB", "memTotalMiB",
          "memPercent", "diskUsedMiB", "diskTotalMiB", "diskPercent"]

_SCHEMA = """
CREATE TABLE IF NOT EXISTS samples (
    machine TEXT NOT NULL,
    time REAL NOT NULL,
    error TEXT,
    {columns}
);
CREATE INDEX IF NOT EXISTS samples_machine_time ON samples (machine, time);
""".format(columns=",\n    ".join(f'"{f}" REAL' for f in FIELDS))

# Samples of machines that left the state file are swept this often.
SWEEP_SECONDS = 60


class History:
    def __init__(self, path, hours):
        self.path = path
        self.keep_seconds = hours * 3600
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=1,
                                                           thread_name_prefix="history")
        self._db = None
        self._swept = 0.0

    def _run(self, fn, *args):
        return asyncio.get_running_loop().run_in_executor(self._pool, fn, *args)

    # --- on the worker thread -------------------------------------------------

    def _open(self):
        db = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=NORMAL")
        db.executescript(_SCHEMA)
        self._db = db
        self._sweep(time.time())

    def _sweep(self, now):
        self._db.execute("DELETE FROM samples WHERE time < ?", (now - self.keep_seconds,))
        self._swept = now

    def _add(self, machine, when, data, error):
        values = [None] * len(FIELDS) if error is not None else [
            _number(data.get(f)) for f in FIELDS]
        cols = ", ".join(f'"{f}"' for f in FIELDS)
        marks = ", ".join("?" * (len(FIELDS) + 3))
        db = self._db
        db.execute("BEGIN")
        try:
            db.execute(f"INSERT INTO samples (machine, time, error, {cols}) VALUES ({marks})",
                       (machine, when, error, *values))
            # Retention as it writes: this machine's old rows through the
            # index, everyone's now and then.
            db.execute("DELETE FROM samples WHERE machine = ? AND time < ?",
                       (machine, when - self.keep_seconds))
            if when - self._swept >= SWEEP_SECONDS:
                self._sweep(when)
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def _since(self, machine, after):
        cur = self._db.execute(
            "SELECT time, error, " + ", ".join(f'"{f}"' for f in FIELDS) +
            " FROM samples WHERE machine = ? AND time > ? ORDER BY time", (machine, after))
        return cur.fetchall()

    def _close(self):
        if self._db is not None:
            self._db.close()
            self._db = None

    # --- from the event loop --------------------------------------------------

    async def open(self):
        await self._run(self._open)

    async def add(self, machine, when, data=None, error=None):
        """One sample: the agent's stats `data`, or the `error` in words (a gap)."""
        await self._run(self._add, machine, when, data, error)

    async def since(self, machine, after):
        """Rows (time, error, *FIELDS) of `machine` later than `after`, oldest first."""
        return await self._run(self._since, machine, after)

    async def close(self):
        await self._run(self._close)
        self._pool.shutdown(wait=True)


def _number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return value
