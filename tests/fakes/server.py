"""A loopback aiohttp server on a thread of its own, for the fakes of the outside services."""
import asyncio
import threading

from aiohttp import web


class ThreadServer:
    """Serves an aiohttp app on 127.0.0.1 and a free port (or the port set before start()) until stop()."""

    def __init__(self):
        self.port = 0
        self.loop = None
        self.url = ""
        self._runner = None
        self._thread = None

    def app(self):  # pragma: no cover - each fake builds its own
        raise NotImplementedError

    def start(self):
        ready = threading.Event()
        failure = []

        def run():
            self.loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self.loop)
            try:
                self._runner = web.AppRunner(self.app(), handle_signals=False)
                self.loop.run_until_complete(self._runner.setup())
                site = web.TCPSite(self._runner, "127.0.0.1", self.port)
                self.loop.run_until_complete(site.start())
                port = site._server.sockets[0].getsockname()[1]
                self.url = f"http://127.0.0.1:{port}"
            except BaseException as e:  # surfaced by start()
                failure.append(e)
                ready.set()
                return
            ready.set()
            self.loop.run_forever()
            self.loop.run_until_complete(self._runner.cleanup())
            self.loop.close()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        if not ready.wait(10):
            raise RuntimeError("fake server did not start")
        if failure:
            raise failure[0]
        return self

    def stop(self):
        if self.loop and self._thread and self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
