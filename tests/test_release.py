"""scripts/release: the release zip's order and modes, and latest.json as the self-update reads it."""
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_release():
    loader = importlib.machinery.SourceFileLoader("tavro_release", os.path.join(ROOT, "scripts", "release"))
    spec = importlib.util.spec_from_loader("tavro_release", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


release = load_release()


def test_file_list_puts_a_folders_files_before_its_subfolders_and_leaves_out_the_users(tmp_path):
    for rel in ["VERSION", "README.md", "config/printers.json", "config/printer_presets.json", "config/settings.env",
                "config/custom_models.json", "openwebui/tools/b.py", "openwebui/system_prompt.md",
                "openwebui/functions/a.py", "openwebui/src/x.py", "openwebui/tests/t.py", "openwebui/build.py",
                "openwebui/tools/__pycache__/b.pyc", "comfyui/workflows/sdxl.json", "comfyui/other/x.json"]:
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(rel)
    assert release.installation_files(str(tmp_path)) == [
        "README.md", "VERSION", "comfyui/workflows/sdxl.json", "config/printers.json", "config/printer_presets.json",
        "openwebui/system_prompt.md", "openwebui/functions/a.py", "openwebui/tools/b.py"]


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
