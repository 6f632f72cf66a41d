"""The real Open WebUI of .venv-webui on 127.0.0.1, started once per test run, sign-in off and no stored
config unless the test's environment says otherwise (the launcher keeps the chat's config: a test of the
launcher's own mode passes the environment provision_probe --webui-env builds), with the fake Ollama as its
model server. Ended by its pid."""
import os
import pathlib
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv-webui"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def available():
    return (VENV / "bin" / "open-webui").exists()


# the time the launcher gives the chat server's start (chatServerStartLimit)
START_LIMIT = 300


def wait_http(url, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                if r.status == 200:
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


class RealWebUI:
    """env: variables laid over the test's own (the launcher's sign-in switches, say); port: where it
    listens, when the caller had to name it first. restart() starts it again on the same data."""

    def __init__(self, ollama_url, auth=False, embedding=True, env=None, port=None):
        self.work = tempfile.TemporaryDirectory(prefix="tavro-webui-")
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.data = pathlib.Path(self.work.name) / "data"
        self.data.mkdir()
        base = dict(os.environ, DATA_DIR=str(self.data), WEBUI_SECRET_KEY="tavro-test-secret-key-not-for-use",
                    OFFLINE_MODE="true", HF_HUB_OFFLINE="1", ENABLE_VERSION_UPDATE_CHECK="false",
                    RAG_EMBEDDING_ENGINE="ollama", RAG_EMBEDDING_MODEL="stub-embed", OLLAMA_BASE_URL=ollama_url,
                    ENABLE_OPENAI_API="false", ENABLE_PIP_INSTALL_FRONTMATTER_REQUIREMENTS="false",
                    ANONYMIZED_TELEMETRY="false", DO_NOT_TRACK="true", SCARF_NO_ANALYTICS="true",
                    WEBUI_AUTH="True" if auth else "False", ENABLE_PERSISTENT_CONFIG="False")
        if not embedding:
            # its own default engine, whose package is not installed: no embedding model is loaded
            for key in ("RAG_EMBEDDING_ENGINE", "RAG_EMBEDDING_MODEL"):
                base.pop(key)
        self.base_env = base
        self.log = open(pathlib.Path(self.work.name) / "webui.log", "wb")
        self.proc = None
        self._spawn(env)

    def _spawn(self, env):
        self.proc = subprocess.Popen([str(VENV / "bin" / "open-webui"), "serve", "--host", "127.0.0.1",
                                      "--port", str(self.port)], cwd=self.data, env=dict(self.base_env, **(env or {})),
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_http(self.url + "/health", START_LIMIT):
            said = self.log_text()[-2000:]  # read before the stop closes the log
            self.stop()
            raise RuntimeError("the real Open WebUI did not start: " + said)

    def _end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)  # its own group: the server and any worker it started
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)

    def restart(self, env=None):
        self._end()
        self._spawn(env)

    def log_text(self):
        self.log.flush()
        return (pathlib.Path(self.work.name) / "webui.log").read_text(errors="replace")

    def stop(self):
        self._end()
        self.log.close()
        self.work.cleanup()
