import pytest, trimesh, numpy as np
from test_scans_3d import live, _result, _stl, _dense_box  # noqa

async def test_probe_name_other_kind(live, tmp_path, events):
    mod, store, t = live
    store.add("u1", "cup.stl", _stl(_dense_box((30, 10, 10), (0, 0, 5))))
    store.add("u1", "cup.png", b"\x89PNG\r\n\x1a\nxxxx")
    out = _result(await t.scan_to_print(scan="cup", __user__={"id": "u1"}, __event_emitter__=events,
                                        __metadata__={"chat_id": "c", "message_id": "m1"}))
    print("CUP", out.get("status"), out.get("error"), out.get("size_mm"))

async def test_probe_tokens(live, tmp_path, events):
    mod, store, t = live
    store.add("u1", "bracket_v1.stl", _stl(_dense_box((30, 10, 10), (0, 0, 5))))
    for tok in ["latest", "newest", "последний", "attached", "scan:latest", "scan: bracket_v1.stl", "bracket_v1.STL", "\"bracket_v1\"", "scan:attached:1", "scan"]:
        out = _result(await t.scan_to_print(scan=tok, __user__={"id": "u1"}, __event_emitter__=events,
                                        __metadata__={"chat_id": "c", "message_id": "m1"}))
        print("TOK", repr(tok), out.get("status"), out.get("error"))

async def test_probe_block(live, tmp_path, events):
    mod, store, t = live
    b = trimesh.creation.box((20, 10, 5)); b.apply_translation((0,0,2.5))
    inv = b.copy(); inv.invert()
    w = trimesh.creation.box((20,10,5)); w.apply_translation((40,0,2.5))
    two = trimesh.util.concatenate([b, w])
    for name, m in [("block.stl", b), ("inverted.stl", inv), ("two.stl", two)]:
        store.add("u1", name, _stl(m))
        out = _result(await t.scan_to_print(scan=name, __user__={"id": "u1"}, __event_emitter__=events,
                                        __metadata__={"chat_id": "c", "message_id": "m1"}))
        print("EXACT", name, out.get("status"), out.get("error"), out.get("size_mm"), out.get("volume_ml"), out.get("read_as"), {k: out.get(k) for k in ("removed_fragments", "pieces")})
