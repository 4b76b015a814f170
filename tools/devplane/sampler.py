"""The stats sampler: every few seconds, each machine with an apiUrl is asked
for its stats, and the answer or the failure goes into the history."""
import asyncio
import sqlite3
import time

from console import AgentError, answered
from plane import log, utc_now_text

SAMPLE_SECONDS = 5


class Sampler:
    def __init__(self, console, history, seconds=SAMPLE_SECONDS):
        self.console = console
        self.history = history
        self.seconds = seconds
        self._task = None
        self._busy = {}  # machine -> its sample in flight

    async def start(self, _app):
        await self.history.open()
        self._task = asyncio.ensure_future(self._loop())

    async def stop(self, _app):
        tasks = [t for t in [self._task, *self._busy.values()] if t is not None]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def cleanup(self, _app):
        await self.history.close()

    async def _loop(self):
        loop = asyncio.get_running_loop()
        # The first round one interval after start: agents started together
        # with devplane (the demo) are listening by then.
        due = loop.time() + self.seconds
        while True:
            await asyncio.sleep(max(due - loop.time(), 0))
            for name, entry in self.console.plane.state.machines().items():
                # Each machine on its own: a silent agent holds up only its
                # own next sample, which waits until this one is answered.
                if entry.get("apiUrl") and name not in self._busy:
                    task = asyncio.ensure_future(self._sample(name))
                    self._busy[name] = task
                    task.add_done_callback(lambda _t, n=name: self._busy.pop(n, None))
            due += self.seconds
            if due < loop.time():  # the loop itself was held up: no burst to catch up
                due = loop.time()

    async def _sample(self, name):
        when = time.time()
        try:
            status, reply = await self.console.call(name, "GET", "/v1/stats")
        except AgentError as e:
            data, error = None, str(e)
        else:
            data = reply.get("data") if isinstance(reply, dict) else None
            error = None if status == 200 and isinstance(data, dict) else answered(status, reply)
        try:
            await self.history.add(name, when, data=data, error=error)
        except (sqlite3.Error, OSError) as e:  # a full disk must not end the sampling
            log(f"{utc_now_text()} history: cannot record a sample of {name}: {e}")
