"""The real Open WebUI of .venv-webui on 127.0.0.1, started once per test run, sign-in off and no stored
config unless the test's environment says otherwise (the launcher keeps the chat's config: a test of the
launcher's own mode passes the environment provision_probe --webui-env builds), with the fake Ollama as its
model server. Ended by its pid."""
import os
import pathlib
import shutil
import secrets
import select
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv-webui"


def free_port():
    """A port kept for this test process (tests/fakes/ports.py): a server restarted on it finds it
    free, where a port the kernel hands out could go to another test's server in the gap."""
    from fakes.ports import claim_ports

    port = claim_ports(1)
    if port:
        return port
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

    def __init__(self, ollama_url, auth=False, embedding=True, env=None, port=None, command=None):
        """command: the launcher's own command line of the chat server (provision_probe --webui-command),
        behind its door; this process's requests to it then carry the door's key."""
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
        self.command, self.door_key = None, None
        self._behind_door(command)
        self.log = open(pathlib.Path(self.work.name) / "webui.log", "wb")
        self.proc = None
        self._spawn(env)

    def _spawn(self, env):
        argv = self.command or [str(VENV / "bin" / "open-webui"), "serve", "--host", "127.0.0.1", "--port", str(self.port)]
        self.proc = subprocess.Popen(argv, cwd=self.data, env=dict(self.base_env, **(env or {})),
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

    def _behind_door(self, command):
        if command:
            self.command = command
            self.door_key = self.base_env["TAVRO_CHAT_KEY"] = secrets.token_hex(24)
            urllib.request.install_opener(urllib.request.build_opener(_DoorKey(self.port, self.door_key)))

    def restart(self, env=None, command=None):
        """command: from now on the launcher's command line (see __init__)."""
        self._end()
        self._behind_door(command)
        self._spawn(env)

    def log_text(self):
        self.log.flush()
        return (pathlib.Path(self.work.name) / "webui.log").read_text(errors="replace")

    def stop(self):
        self._end()
        self.log.close()
        self.work.cleanup()
        if self.command:
            urllib.request.install_opener(None)


class _DoorKey(urllib.request.BaseHandler):
    """Adds the door's key to this process's requests to the chat server's port, as the panel does."""

    def __init__(self, port, key):
        self.port, self.key = port, key

    def http_request(self, req):
        if req.host == f"127.0.0.1:{self.port}":
            req.add_unredirected_header("X-Tavro-Chat-Key", self.key)
        return req


def redis_available():
    return shutil.which("redis-server") is not None


class RealRedis:
    """The chat's Redis as the launcher starts it (provision_probe --redis-command <root>): the system's
    redis-server on the root's data/redis/redis.sock. kill() ends it as a stop of the launcher does
    (SIGKILL to its group); start() starts it again on the same data."""

    def __init__(self, root=None, folder=None):
        """root: the launcher's Redis of that installation; folder: a bare one there (for the fakes' tests)."""
        if root is not None:
            probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
            run = subprocess.run([str(probe), "--redis-command", str(root)], capture_output=True, timeout=60)
            lines = run.stdout.decode().split("\n")[:-1]
            if run.returncode != 0 or len(lines) < 2:
                raise RuntimeError("no Redis command: " + run.stdout.decode() + run.stderr.decode())
            self.dir, self.argv = lines[0], lines[1:]
        else:
            self.dir = str(folder)
            self.argv = ["redis-server", "--port", "0", "--unixsocket", str(pathlib.Path(folder) / "redis.sock"),
                         "--dir", str(folder), "--save", ""]
        self.socket = pathlib.Path(self.dir) / "redis.sock"
        self.url = "unix://" + str(self.socket)
        self.log = open(pathlib.Path(self.dir) / "redis-test.log", "ab")
        self.proc = None
        self.start()

    def ask(self, command):
        """One command's raw answer, or "" when nothing answers."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(str(self.socket))
                s.sendall(command.encode() + b"\r\n")
                return s.recv(65536).decode(errors="replace")
        except OSError:
            return ""

    def start(self):
        self.proc = subprocess.Popen(self.argv, cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        end = time.monotonic() + 30
        while time.monotonic() < end and not self.ask("PING").startswith("+PONG"):
            if self.proc.poll() is not None:
                raise RuntimeError("redis-server ended at its start")
            time.sleep(0.05)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)

    def stop(self):
        self.kill()
        self.log.close()


class ProbedChat:
    """The panel before the real Open WebUI as the launcher starts it (panel_probe with an Ollama port): its
    command line and environment, its Redis first, in a fresh root. env: the probe's switches (PANEL_PROBE_*).
    Ended by stop(), which ends the chat server and its Redis with the probe."""

    def __init__(self, ollama_url, prefix, env=None):
        probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "panel_probe"
        assert probe.exists(), f"{probe} is missing: build first"
        self.work = tempfile.TemporaryDirectory(prefix=prefix)
        root = pathlib.Path(self.work.name)
        (root / "runtime").mkdir()
        (root / "runtime" / "venv-openwebui").symlink_to(VENV)
        self.chat = free_port()
        self.proc = subprocess.Popen([str(probe), str(root), "0", str(self.chat), ollama_url.rsplit(":", 1)[1]],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **(env or {})})
        # the probe gives the chat server the launcher's time and then ends: its line or its end comes
        ready, _, _ = select.select([self.proc.stdout], [], [], START_LIMIT + 60)
        line = self.proc.stdout.readline().decode().split() if ready else []
        if len(line) != 2 or line[0] != "listening":
            self.proc.kill()
            log = root / "data" / "logs" / "openwebui.log"
            said = self.proc.stderr.read().decode()[-2000:] + (log.read_text(errors="replace")[-3000:] if log.exists() else "")
            self.work.cleanup()
            raise RuntimeError("the panel and the chat did not start: " + said)
        self.panel = int(line[1])

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        self.work.cleanup()
