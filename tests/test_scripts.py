"""scripts/run tells the panel's address as the launcher will listen on it."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("settings, port", [
    (None, "8081"),                            # settings.env made from the example
    ("PANEL_PORT= 9000 \r\n", "9000"),
    ("PANEL_PORT=9000\nPANEL_PORT=9001\n", "9001"),  # the last line wins
    ("PANEL_PORT=abc\n", "8081"),               # no port: the launcher's fallback
    ("PANEL_PORT=99999\n", "8081"),
    ("# PANEL_PORT=9000\n", "8081"),
])
def test_run_shows_the_panel_port_in_force(tmp_path, settings, port):
    os.makedirs(tmp_path / "config")
    if settings is not None:
        (tmp_path / "config" / "settings.env").write_text(settings)
    # a program that ends at once stands in for the launcher: only the script's own lines are wanted
    env = dict(os.environ, TAVRO_ROOT=str(tmp_path), TAVRO_PROGRAM="/bin/true")
    out = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run")], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert "panel: http://127.0.0.1:%s (Ctrl-C stops)" % port in out.stdout, out.stdout
