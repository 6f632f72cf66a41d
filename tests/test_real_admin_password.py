"""The chat administrator's password and key as its owner meets them, against the real Open WebUI: a
password she sets in the chat's own page stays (a later start never puts the studio's back), one she
sets on the settings page reaches the chat, and with API keys switched off in the chat's admin page
the studio's refreshes sign in with its password instead of failing."""
import os
import pathlib
import stat
import subprocess

from test_real_provisioning import ROOT, call
from test_real_signin import launcher_env, set_setting, settings_of, sign_in, studio  # noqa: F401 (fixture)


def provision_runs(root, runs):
    """provision_probe with runs in one process (the later ones as the running studio's refreshes):
    (exit code, its output, the launcher's log)."""
    probe = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build")) / "launcher" / "provision_probe"
    run = subprocess.run([str(probe), str(root)], capture_output=True, timeout=600,
                         env=dict(os.environ, PROVISION_PROBE_RUNS=str(runs)))
    log = (root / "data" / "logs" / "launcher.log").read_text(errors="replace")
    return run.returncode, run.stdout.decode() + run.stderr.decode(), log


def signed_in_admin(server, root):
    """Sign-in on and the studio's first start: the studio's password and an admin token."""
    set_setting(root, "WEBUI_AUTH", "True")
    server.restart(launcher_env(root))
    code, out, log = provision_runs(root, 1)
    assert code == 0, out + log
    password = settings_of(root)["CHAT_ADMIN_PASSWORD"]
    status, admin = sign_in(server, "admin@localhost", password)
    assert status == 200, admin
    return password, admin["token"]


def test_a_password_the_owner_sets_in_the_chat_stays_and_one_set_on_the_settings_page_reaches_it(studio):
    server, root = studio
    password, token = signed_in_admin(server, root)
    # Settings → Account in the chat's page: the owner picks her own
    mine = "her-own-Passw0rd!"
    status, answer = call(server.url, "POST", "/api/v1/auths/update/password",
                          {"password": password, "new_password": mine}, token)
    assert status == 200, answer
    for start in range(2):
        server.restart(launcher_env(root))
        code, out, log = provision_runs(root, 1)
        assert code == 0, out + log
        assert sign_in(server, "admin@localhost", mine)[0] == 200, f"start {start}: her password was undone"
        assert sign_in(server, "admin@localhost", password)[0] == 400, f"start {start}: the old password is back"
        assert "password kept by the chat" in out, out
        assert "takes the password set on the settings page" not in log
    assert "no longer signs in with CHAT_ADMIN_PASSWORD" in log
    # what the studio gave is kept as a digest only, for its owner alone
    record = root / "runtime" / "chat-admin-password.sha256"
    assert stat.S_IMODE(record.stat().st_mode) == 0o600 and password not in record.read_text()

    # a new one on the studio's settings page is the one the chat takes at the next start
    set_setting(root, "CHAT_ADMIN_PASSWORD", "set-on-the-settings-page")
    server.restart(launcher_env(root))
    code, out, log = provision_runs(root, 1)
    assert code == 0, out + log
    assert "password kept by the chat" not in out
    assert sign_in(server, "admin@localhost", "set-on-the-settings-page")[0] == 200
    assert sign_in(server, "admin@localhost", mine)[0] == 400


def test_with_api_keys_switched_off_in_the_chat_a_refresh_signs_in_with_the_password(studio):
    server, root = studio
    password, token = signed_in_admin(server, root)
    assert settings_of(root)["TAVRO_ADMIN_TOKEN"].startswith("sk-")
    status, config = call(server.url, "GET", "/api/v1/auths/admin/config", token=token)
    assert status == 200
    config["ENABLE_API_KEYS"] = False
    assert call(server.url, "POST", "/api/v1/auths/admin/config", config, token)[0] == 200
    key = settings_of(root)["TAVRO_ADMIN_TOKEN"]
    assert call(server.url, "GET", "/api/v1/auths/", token=key)[0] == 403, "the chat refuses the studio's key"

    # the start, then a refresh as a saved system prompt asks for, in the same run
    prompt = root / "config" / "system_prompt.override.md"
    prompt.write_text("You are the studio's helper, refreshed. {{MODELS}}\n")
    code, out, log = provision_runs(root, 2)
    assert code == 0, out + log
    status, preset = call(server.url, "GET", "/api/v1/models/model?id=tavro-local", token=token)
    assert status == 200 and "refreshed" in preset["params"]["system"], preset


def test_with_sign_in_off_and_api_keys_switched_off_the_start_signs_in_as_the_chat_lets_it(studio):
    server, root = studio
    signed_in_admin(server, root)
    # sign-in off again: the studio's key puts the built-in password back
    set_setting(root, "WEBUI_AUTH", "False")
    server.restart(launcher_env(root))
    code, out, log = provision_runs(root, 1)
    assert code == 0, out + log
    status, admin = sign_in(server, "", "")
    assert status == 200, admin
    status, config = call(server.url, "GET", "/api/v1/auths/admin/config", token=admin["token"])
    assert status == 200
    config["ENABLE_API_KEYS"] = False
    assert call(server.url, "POST", "/api/v1/auths/admin/config", config, admin["token"])[0] == 200
    assert call(server.url, "GET", "/api/v1/auths/", token=settings_of(root)["TAVRO_ADMIN_TOKEN"])[0] == 403

    prompt = root / "config" / "system_prompt.override.md"
    prompt.write_text("You are the studio's helper, with sign-in off. {{MODELS}}\n")
    code, out, log = provision_runs(root, 1)
    assert code == 0, out + log
    status, preset = call(server.url, "GET", "/api/v1/models/model?id=tavro-local", token=admin["token"])
    assert status == 200 and "sign-in off" in preset["params"]["system"], preset
