"""scripts/release: the release zip's order and modes, and latest.json as the self-update reads it."""
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import zipfile

import pytest

from fakes import lay_fakes
from fakes.ports import PortBlock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_release():
    loader = importlib.machinery.SourceFileLoader("tavro_release", os.path.join(ROOT, "scripts", "release"))
    spec = importlib.util.spec_from_loader("tavro_release", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


release = load_release()


def git_tree(root, tracked, untracked=()):
    """A git checkout at root keeping the files tracked, with untracked ones lying beside them."""
    env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    for rel in list(tracked) + list(untracked):
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(rel)
    subprocess.run(["git", "init", "-q", str(root)], check=True, env=env)
    subprocess.run(["git", "-C", str(root), "add", "-f", "--", *tracked], check=True, env=env)


def test_file_list_puts_a_folders_files_before_its_subfolders_and_leaves_out_the_users(tmp_path):
    git_tree(tmp_path, ["VERSION", "README.md", "config/printers.json", "config/printer_presets.json",
                        "config/settings.env", "config/custom_models.json", "openwebui/tools/b.py",
                        "openwebui/system_prompt.md", "openwebui/functions/a.py", "openwebui/src/x.py",
                        "openwebui/tests/t.py", "openwebui/build.py", "openwebui/tools/__pycache__/b.pyc",
                        "comfyui/workflows/sdxl.json", "comfyui/other/x.json"])
    assert release.installation_files(str(tmp_path)) == [
        "README.md", "VERSION", "comfyui/workflows/sdxl.json", "config/printers.json", "config/printer_presets.json",
        "openwebui/system_prompt.md", "openwebui/functions/a.py", "openwebui/tools/b.py"]


@pytest.mark.skipif(not shutil.which("strip"), reason="binutils missing")
def test_only_files_git_keeps_ship(tmp_path):
    repo = tmp_path / "repo"
    git_tree(repo, ["VERSION", "config/printers.json", "openwebui/tools/b.py", "config/gone.json"],
             untracked=["config/notes.txt", "config/local/keys.json", "openwebui/tools/scratch.py", "CHANGELOG.md"])
    os.remove(repo / "config/gone.json")  # tracked but deleted: nothing to pack
    out = tmp_path / "p.zip"
    release.make_payload("/bin/true", "/bin/true", str(out), str(repo))
    with zipfile.ZipFile(out) as z:
        assert z.namelist()[2:] == ["VERSION", "config/printers.json", "openwebui/tools/b.py"]


def test_a_folder_outside_git_is_refused_with_the_reason(tmp_path, monkeypatch):
    (tmp_path / "config").mkdir()
    (tmp_path / "config/printers.json").write_text("{}")
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path.parent))  # no checkout above it either
    with pytest.raises(ValueError, match="not a git checkout"):
        release.installation_files(str(tmp_path))


@pytest.mark.skipif(not shutil.which("strip"), reason="binutils missing")
def test_payload_puts_the_stripped_program_first_then_its_module_with_their_modes(tmp_path):
    prog = tmp_path / "prog"
    shutil.copy("/bin/true", prog)
    module = tmp_path / "module.so"  # any ELF file strips the same way
    shutil.copy("/bin/true", module)
    out = tmp_path / "p.zip"
    release.make_payload(str(prog), str(module), str(out))
    with zipfile.ZipFile(out) as z:
        names = z.namelist()
        assert names[:2] == ["Tavro-Studio", "tavro-desktop.so"]
        assert names[2:] == release.installation_files()
        info = z.getinfo("Tavro-Studio")
        assert (info.external_attr >> 16) & 0o777 == 0o755
        assert (z.getinfo("tavro-desktop.so").external_attr >> 16) & 0o777 == 0o644
        assert z.getinfo("tavro-desktop.so").file_size <= module.stat().st_size
        assert (z.getinfo("VERSION").external_attr >> 16) & 0o777 == 0o644
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
        assert z.testzip() is None
    # the same tree gives the same bytes
    again = tmp_path / "q.zip"
    release.make_payload(str(prog), str(module), str(again))
    assert out.read_bytes() == again.read_bytes()


def test_latest_json_names_the_zip_its_digest_size_and_changes(tmp_path):
    z = tmp_path / "tavro-studio-1.2.3.zip"
    z.write_bytes(b"zip bytes")
    changelog = ("# Changes\n\n## 1.2.3 (2026-12-01)\n- New installer.\n- Faster start.\n\n"
                 "## 1.2.2\n- Fixes.\nloose text\n")
    doc = release.latest(str(z), "1.2.3", "https://example.org/rel/", "Notes here", changelog)
    assert doc == {
        "version": "1.2.3", "url": "https://example.org/rel/tavro-studio-1.2.3.zip",
        "sha256": hashlib.sha256(b"zip bytes").hexdigest(), "size": 9, "notes": "Notes here",
        "changes": [{"version": "1.2.3", "date": "2026-12-01", "items": ["New installer.", "Faster start."]},
                    {"version": "1.2.2", "date": "", "items": ["Fixes."]}]}
    json.dumps(doc)


@pytest.mark.parametrize("base", ["", "http://example.org/rel", "example.org/rel", "file:///srv/rel", "https://"])
def test_a_release_whose_zip_is_not_on_https_is_refused_before_it_is_built(tmp_path, monkeypatch, base):
    z = tmp_path / "tavro-studio-1.2.3.zip"
    z.write_bytes(b"zip bytes")
    with pytest.raises(ValueError, match="https://"):
        release.latest(str(z), "1.2.3", base, "", "")
    ran = []
    monkeypatch.setattr(release.subprocess, "run", lambda *a, **k: ran.append(a))
    with pytest.raises(SystemExit) as stop:
        release.main(["--out", str(tmp_path / "dist")] + (["--url-base", base] if base else []))
    assert "--url-base" in str(stop.value.code)
    assert ran == [], "the build ran"
    assert not (tmp_path / "dist").exists()


def test_icons_zip_takes_only_the_program_icons(tmp_path):
    for n in ["tavro-studio-16.png", "tavro-studio-256.png", "phase-busy-32.png", "tavro-studio-x.png"]:
        (tmp_path / n).write_bytes(b"png")
    out = tmp_path / "icons.zip"
    release.make_icons(str(tmp_path), str(out))
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == ["tavro-studio-16.png", "tavro-studio-256.png"]
    release.make_icons(str(tmp_path / "missing"), str(out))
    with zipfile.ZipFile(out) as z:
        assert z.namelist() == []


def test_files_command_prints_the_list():
    out = subprocess.run(["python3", os.path.join(ROOT, "scripts", "release"), "files"], capture_output=True,
                         text=True, timeout=60, check=True)
    assert out.stdout.split("\n")[:3] == ["CHANGELOG.md", "README.md", "VERSION"]


@pytest.mark.parametrize("base", ["https://example.org/rel", "https://example.org/rel/", "https://user@example.org",
                                  "https://example.org?x=1", "https://example.org#top", "https://exa mple.org"])
def test_a_base_whose_latest_json_is_not_at_the_top_is_refused_before_it_is_built(tmp_path, monkeypatch, base):
    ran = []
    monkeypatch.setattr(release.subprocess, "run", lambda *a, **k: ran.append(a))
    with pytest.raises(SystemExit) as stop:
        release.main(["--out", str(tmp_path / "dist"), "--url-base", base])
    assert "/latest.json" in str(stop.value.code) and repr(base) in str(stop.value.code)
    assert ran == [], "the build ran"


def test_the_program_asks_the_top_of_the_base():
    for base in ("https://updates.example.org", "https://updates.example.org/", "https://127.0.0.1:8443"):
        assert release.update_address(base) == base.rstrip("/") + "/latest.json"


def test_a_program_without_its_address_is_refused(tmp_path):
    address = "https://updates.example.org/latest.json"
    for program, refused in [(b"\0" + address.encode() + b"\0rest", False), (b"no address\0", True),
                             (address.encode() + b"/more\0", True)]:
        z = tmp_path / "payload.zip"
        with zipfile.ZipFile(z, "w") as out:
            out.writestr("Tavro-Studio", program)
        if refused:
            with pytest.raises(ValueError, match="no built-in update address"):
                release.program_asks(str(z), address)
        else:
            release.program_asks(str(z), address)


def stopped_before_the_build(tmp_path, monkeypatch, argv):
    """Runs the full release with every program it would start recorded instead; returns the reason it
    stopped with, after checking that nothing was built or written."""
    ran = []
    monkeypatch.setattr(release.subprocess, "run", lambda *a, **k: ran.append(a))
    dist = tmp_path / "dist"
    with pytest.raises(SystemExit) as stop:
        release.main(["--out", str(dist)] + argv)
    assert ran == [], "the build ran"
    assert not dist.exists()
    return str(stop.value.code)


@pytest.mark.parametrize("host", ['exa"mple.org', "example.org'", "ex`id`.org", "ex$(id).org", "ex;ample.org",
                                  "ex%22ample.org", "ex_ample.org", "ex\x7fample.org", "пример.рф", "-example.org",
                                  "example.org-", "[::1", "[::1]x", "example.org:", "example.org:0", "example.org:65536",
                                  "example.org:80:80", "example.org:8a"])
def test_a_host_the_build_cannot_carry_is_refused_with_the_reason(tmp_path, monkeypatch, host):
    base = "https://" + host
    why = stopped_before_the_build(tmp_path, monkeypatch, ["--url-base", base])
    assert why.startswith("scripts/release: --url-base names no host") and repr(base) in why, why


def test_the_hosts_a_build_can_carry():
    for base in ("https://updates.example.org", "https://Updates.Example.ORG/", "https://a", "https://127.0.0.1:8443",
                 "https://[::1]:8443", "https://[fe80::1]", "https://x-1.example.org:65535"):
        assert release.update_address(base) == base.rstrip("/") + "/latest.json"


@pytest.mark.parametrize("version", ["", "v", "1.0.", ".1", "1..0", "V1.0", "vv1", "+1.0", "1,0", "1.0-beta", "1.0 1",
                                     "2.0/../../../../x", "1.0\n2.0", '1.0"', "\u0661.\u0662", "1.0\u00a0", "1.0\x1f",
                                     None])
def test_a_version_the_launcher_would_refuse_stops_the_release_before_it_is_built(tmp_path, monkeypatch, version):
    repo = tmp_path / "repo"
    repo.mkdir()
    if version is not None:
        (repo / "VERSION").write_text(version + "\n")
    monkeypatch.setattr(release, "HERE", str(repo))
    why = stopped_before_the_build(tmp_path, monkeypatch, ["--url-base", "https://updates.example.org"])
    assert why.startswith("scripts/release: VERSION "), why
    if version is not None:
        assert repr(version) in why, why


def test_a_release_version_is_taken_as_the_launcher_takes_it(tmp_path):
    for text, version in [("1.0.46\n", "1.0.46"), ("v2", "v2"), (" 10.20.30.40 \r\n", "10.20.30.40"), ("0", "0")]:
        (tmp_path / "VERSION").write_text(text)
        assert release.release_version(str(tmp_path)) == version
    assert release.RELEASE_VERSION.fullmatch(release.release_version(ROOT))


@pytest.mark.parametrize("holds_address", [True, False])
def test_the_full_release_ships_only_a_program_that_asks_its_address(tmp_path, monkeypatch, holds_address):
    """The whole road with the build stood in for: a program built without the address stops it before
    anything is written; one built with it gives the zip, the installer and latest.json."""
    address = "https://updates.example.org/latest.json"
    build, dist = tmp_path / "build", tmp_path / "dist"
    monkeypatch.setenv("BUILD_DIR", str(build))
    ran = []

    def run(cmd, **kw):
        ran.append(cmd[:2])
        if cmd[0] == "bash":
            assert kw["env"]["TAVRO_UPDATE_URL"] == address
            (build / "tavro-setup").mkdir(parents=True)
            program = b"\0" + address.encode() + b"\0" if holds_address else b"built without an address\0"
            with zipfile.ZipFile(build / "tavro-setup" / "payload.zip", "w") as z:
                z.writestr("Tavro-Studio", program)
            (build / "tavro-setup" / "Tavro-Studio-Setup").write_bytes(b"installer")
        elif cmd[0] == "strip":
            shutil.copyfile(cmd[-1], cmd[-2])

    monkeypatch.setattr(release.subprocess, "run", run)
    argv = ["--url-base", "https://updates.example.org", "--out", str(dist)]
    if not holds_address:
        with pytest.raises(SystemExit) as stop:
            release.main(argv)
        assert f"no built-in update address {address}" in str(stop.value.code)
        assert [c[0] for c in ran] == ["bash"], "went on after the build"
        assert not dist.exists()
        return
    release.main(argv)
    version = release.release_version(ROOT)
    assert sorted(os.listdir(dist)) == ["Tavro-Studio-Setup", "latest.json", f"tavro-studio-{version}.zip"]
    doc = json.loads((dist / "latest.json").read_text())
    assert doc["version"] == version
    assert doc["url"] == f"https://updates.example.org/tavro-studio-{version}.zip"
    assert doc["sha256"] == release.sha256(str(dist / f"tavro-studio-{version}.zip"))


class TlsKnock:
    """A loopback listener that records what each connection sends first (a TLS hello starts 0x16)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.first = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                c.settimeout(5)
                try:
                    self.first.append(c.recv(1))
                except OSError:
                    self.first.append(b"")

    def close(self):
        self.sock.close()


def _wait(what, cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError(f"no {what} within {seconds} s")


@pytest.mark.skipif(not shutil.which("strip"), reason="binutils missing")
@pytest.mark.timeout(2400)  # longer than the build's own limit, so a slow build fails with its output
@pytest.mark.serial  # the build takes every core
def test_the_released_program_asks_its_built_in_address(tmp_path):
    """scripts/release itself: its installer puts in place a program that, with UPDATE_URL empty,
    fetches <base>/latest.json. The address is a loopback listener, so nothing leaves the machine."""
    knock = TlsKnock()
    base = f"https://127.0.0.1:{knock.port}"
    out = tmp_path / "dist"
    # a build tree of its own beside build/, so the objects of the everyday build are reused
    env = dict(os.environ, BUILD_DIR=os.path.join(ROOT, "build-release-test"))
    made = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "release"), "--url-base", base,
                           "--out", str(out)], env=env, capture_output=True, text=True, timeout=1800)
    assert made.returncode == 0, made.stdout[-3000:] + made.stderr[-3000:]
    doc = json.loads((out / "latest.json").read_text())
    assert doc["url"] == f"{base}/tavro-studio-{doc['version']}.zip"

    home = tmp_path / "home"
    home.mkdir()
    root = tmp_path / "studio"
    user = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
                XDG_CONFIG_HOME=str(home / ".config"), TMPDIR=str(tmp_path))
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "TAVRO_ROOT"):
        user.pop(k, None)
    setup = subprocess.run([str(out / "Tavro-Studio-Setup"), "--silent", "--dir", str(root)], env=user,
                           capture_output=True, text=True, timeout=120)
    assert setup.returncode == 0, setup.stderr
    # the studio counts as installed and starts stopped, so the one address it asks is the update's
    with PortBlock(8) as ports:
        p = ports.base
        (root / "config" / "settings.env").write_text(
            f"OLLAMA_PORT={p}\nCOMFYUI_PORT={p + 2}\nOPENWEBUI_PORT={p + 4}\nPANEL_PORT={p + 6}\n"
            "START_ON_LAUNCH=False\nWELCOME=done\nLANGUAGE=en\nUPDATE_URL=\n")
        lay_fakes.lay(str(root))
        user.update(PATH=os.path.join(ROOT, "tests", "fakes", "bin") + ":" + user["PATH"],
                    FAKE_GPU_DIR=os.path.join(ROOT, "launcher", "tests", "fixtures", "gpu", "rtx4090"))
        with open(tmp_path / "launcher.out", "w") as lo:
            studio = subprocess.Popen([str(root / "Tavro-Studio")], cwd=root, env=user, stdout=lo, stderr=lo,
                                      stdin=subprocess.DEVNULL)
        try:
            log = root / "data" / "logs" / "launcher.log"
            line = f"update check: GET {base}/latest.json: "
            _wait("check of the built-in address", lambda: log.exists() and line in log.read_text(), 60)
            assert knock.first and knock.first[0] == b"\x16", knock.first  # a TLS hello: https, never plain
            assert "no update address" not in log.read_text()
        finally:
            studio.send_signal(signal.SIGTERM)
            try:
                studio.wait(30)
            except subprocess.TimeoutExpired:
                studio.kill()
                studio.wait()
            knock.close()
