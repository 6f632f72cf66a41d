import base64 as _b64

# A built mesh delivered in the chat: prepared for print, stored as files of the answer, shown in the 3D
# viewer page, and summed up for the chat model.

FIGURE_12_MM = 152.0  # 1/12 scale: a person of about 180 cm
_MAX_HEIGHT_MM = 2000.0
# the launcher's panel serves the pinned model-viewer build here; the chat is opened through the panel
VIEWER_SCRIPT = "/_tavro/vendor/model-viewer.min.js"

_MESH_NOTE = (
    "A 3D preview and STL and GLB download buttons are already attached to the answer, plus the *_tts.obj file for "
    "Tabletop Simulator (Objects → Components → Custom → Model, Mesh = that file; already at the figure's size, "
    "1 unit = 1 inch). Do not write links or URLs; mention the Tabletop Simulator file only when the user plays on "
    "a virtual table or asks. "
    "Reply with the size in mm, then, from print_advice for the printer in 'printer': the nozzle (say to swap it "
    "when change_nozzle is true), the layer height, the material and the notes, in one or two short lines. "
    "Supports (print_advice.supports, worked out for this printer): whether they are needed, how many islands and "
    "where, and slicer_settings; offer split_model(mode=\"none\", supports=\"add\") to build them into the STL. "
    "When fits_printer is false, say so and offer resize_model with max_height_mm, or split_model, which cuts the "
    "model to fit this printer. "
    "The user can say «открой в слайсере» to get it opened (open_in_slicer). "
    "'check' compares the model's silhouette with the picture it was built from: the match in %, rebuilt once "
    "automatically when low. check.views is the match with each side of a four-view build. check.built_from is "
    "'single picture' when the four-view model lost to one built from the picture alone. 'turnaround' says which "
    "sides were drawn and which were left out because they contradicted the others. "
    "Mention the match in a few words. When verdict is 'issues', say what is missing (check.missing) and offer "
    "fixes: quality='high' (when it was built at 'normal' or 'fast'), views='single' (when the drawn sides went "
    "wrong), or a clearer preview (the whole figure, no thin parts sticking out). "
    "The viewer has the buttons «Довольны результатом? Да / Нет»: wait for the user's answer and do not ask the "
    "same question in text."
)


def _print_height(height_mm):
    """The print height in mm: 0 (or nothing) is 1/12 scale; otherwise more than 0 and at most 2000 mm."""
    if height_mm is None or (isinstance(height_mm, str) and not height_mm.strip()):
        return FIGURE_12_MM
    try:
        h = float(height_mm)
    except (TypeError, ValueError):
        h = float("nan")
    if isinstance(height_mm, bool) or h != h or h in (float("inf"), float("-inf")):
        raise ValueError("height_mm must be a number of millimetres (0 means 1/12 scale, 152 mm).")
    if h == 0:
        return FIGURE_12_MM
    if h < 0 or h > _MAX_HEIGHT_MM:
        raise ValueError("height_mm must be above 0 and at most 2000 mm (0 means 1/12 scale, 152 mm); got %s."
                         % _num(h))
    return h


def _mesh_base(ref, height):
    """The delivered files' base name: the ComfyUI file's name and the height in whole millimetres."""
    stem = os.path.splitext(str(ref or "").rsplit("/", 1)[-1])[0]
    return "tavro_%s_%dmm" % (_file_key(stem, "mesh"), round(float(height)))


async def _show_image(v, png, request, user, metadata, emit):
    """Stores a picture as a file of the answer and queues it for the chat."""
    if request is None:
        return None
    entry = await _store_file(request, user, metadata, png, "tavro_%s.png" % uuid.uuid4().hex[:8], "image/png")
    await emit.files([{"type": "image", "url": entry["url"]}])
    return entry


async def _finish_mesh(tool, ref, height_mm, build, request, user, metadata, emit):
    """Delivers a built mesh: (viewer page, result)."""
    v = tool.valves
    height = _print_height(height_mm)
    _journal_row("3d", {"height_mm": round(height, 1)})
    await emit.status(_L("Готовлю к печати: чищу и закрываю сетку, масштабирую…",
                         "Preparing for print: cleaning and closing the mesh, scaling…"))
    glb = await _fetch_3d(v, ref)
    prep = await asyncio.to_thread(_prepare_for_print, glb, height, int(_vget(v, "max_faces", 1000000)),
                                   int(_vget(v, "preview_faces", 100000)))
    base = _mesh_base(ref, height)
    stored = []
    for key, ext, ctype in (("stl", ".stl", "model/stl"), ("glb", ".glb", "model/gltf-binary"),
                            ("tts_obj", "_tts.obj", "model/obj")):
        stored.append(await _store_file(request, user, metadata, prep[key], base + ext, ctype))
    await emit.files(stored)
    saved_to = await asyncio.to_thread(_save_print, v, prep["stl"], base + ".stl")
    _remember(metadata, "resize_model", {"status": "ok", "mesh_id": ref, "saved_to": saved_to})
    fit, advice, opened = await asyncio.to_thread(_printer_steps, v, prep, saved_to)
    done = _L("Модель готова", "Model ready")
    if opened:
        done += _L(", открыта в ", ", opened in ") + opened
    await emit.status(done, True)
    result = {
        "status": "ok",
        "mesh_id": ref,
        "size_mm": prep["size_mm"],
        "triangles": prep["faces"],
        "watertight": prep["watertight"],
        "removed_fragments": prep["removed_parts"],
    }
    result.update({k: val for k, val in (build or {}).items() if not str(k).startswith("_")})
    result.update(fit)
    result.update({"print_advice": advice, "saved_to": saved_to, "opened_in_slicer": opened, "note": _MESH_NOTE})
    figures = {k: prep.get(k) for k in ("size_mm", "faces", "watertight", "volume_ml")}
    page = _viewer_html(prep["preview_glb"], figures, (build or {}).get("check"), tts=True)
    return _html_response(page), result


def _thousands(n):
    return "{:,}".format(int(n)).replace(",", _L("\u00a0", ","))


def _viewer_info(figures, check, extra):
    size = figures.get("size_mm") or {}
    dims = " × ".join(_num(size.get(k, 0)) for k in ("width", "depth", "height"))
    bits = []
    if extra:
        bits.append(_esc(extra))
    bits.append("<b>%s %s</b> (%s)" % (_esc(dims), _esc(_L("мм", "mm")), _esc(_L("Ш×Г×В", "W×D×H"))))
    bits.append("<b>%s</b> %s" % (_esc(_thousands(figures.get("faces") or 0)), _esc(_L("треугольников", "triangles"))))
    if figures.get("watertight"):
        tight = _L("замкнутая ✓", "watertight ✓")
        if figures.get("volume_ml"):
            tight += _L(" · ~%s мл смолы (сплошная)", " · ~%s ml of resin (solid)") % _num(figures["volume_ml"])
    else:
        tight = _L("есть дыры, слайсер их закроет", "has holes, the slicer will fix them")
    bits.append(_esc(tight))
    if isinstance(check, dict) and "match" in check:
        verdict = (_L("совпадает с картинкой", "matches the picture") if check.get("verdict") == "good"
                   else _L("есть расхождения", "differences found"))
        text = "%s: %s%% · %s" % (_L("Проверка", "Check"), _num(check.get("match")), verdict)
        if check.get("retried"):
            text += _L(" (пересобрана, было %s%%)", " (rebuilt, was %s%%)") % _num(check.get("first_match", 0))
        bits.append("<b>%s</b>" % _esc(text))
    return "".join("<span>%s</span>" % b for b in bits)


def _viewer_html(preview_glb, figures, check=None, ask=True, extra="", tts=False):
    """The self-contained viewer page of a prepared mesh."""
    tts_line = ""
    if tts:
        tts_line = '<div class="tts">%s</div>' % _esc(_L(
            "Tabletop Simulator: файл *_tts.obj → Objects → Components → Custom → Model, поле Mesh (уже в размере "
            "фигурки)",
            "Tabletop Simulator: the *_tts.obj file → Objects → Components → Custom → Model, Mesh field (already at "
            "the figure's size)"))
    ask_row = ""
    if ask:
        ask_row = ('<div class="ask" id="ask"><span>%s</span><button data-text="%s">%s</button>'
                   '<button data-text="%s">%s</button></div>') % (
            _esc(_L("Довольны результатом?", "Happy with the result?")),
            _esc(_L("Да, модель подходит", "Yes, the model is fine")), _esc(_L("Да", "Yes")),
            _esc(_L("Нет, в модели есть недостатки", "No, the model has flaws")), _esc(_L("Нет", "No")))
    texts = {"glb": _b64.b64encode(preview_glb or b"").decode("ascii"),
             "unavailable": _L("3D-просмотр здесь недоступен; файлы модели скачиваются кнопками ниже.",
                               "The 3D view is unavailable here; the model's files download with the buttons below.")}
    return """<!doctype html><html lang="%s"><head><meta charset="utf-8">
<script type="module" src="%s" onerror="window.mvFailed&amp;&amp;window.mvFailed()"></script>
<style>
body{margin:0;background:#202124;color:#e8eaed;font:13px system-ui,sans-serif}
model-viewer{width:100%%;height:400px;display:block;background:radial-gradient(#3c4043,#202124)}
.info{display:flex;flex-wrap:wrap;gap:14px;padding:8px 4px}.info b{color:#fff}
.tts{color:#9aa0a6;font-size:12px;padding:0 4px 6px}.off{padding:8px 4px;color:#9aa0a6}
.ask{display:flex;gap:8px;align-items:center;padding:4px 4px 10px}
.ask button{background:#3c4043;color:#e8eaed;border:0;border-radius:8px;padding:5px 14px;cursor:pointer}
.ask button:hover{background:#4ea1ff;color:#fff}.ask.done button{opacity:.4;pointer-events:none}
</style></head><body>
<model-viewer id="mv" camera-controls auto-rotate shadow-intensity="1" exposure="1.15" camera-orbit="30deg 75deg auto"></model-viewer>
<div class="off" id="off" hidden></div>
<div class="info">%s</div>%s%s
<script>
(function(){
var T=%s;
function report(){parent.postMessage({type:"iframe:height",height:document.documentElement.scrollHeight},"*");}
window.mvFailed=function(){var mv=document.getElementById("mv");if(mv){mv.remove();}
var off=document.getElementById("off");off.textContent=T.unavailable;off.hidden=false;report();};
var bin=atob(T.glb);var bytes=new Uint8Array(bin.length);
for(var i=0;i<bin.length;i++){bytes[i]=bin.charCodeAt(i);}
document.getElementById("mv").src=URL.createObjectURL(new Blob([bytes],{type:"model/gltf-binary"}));
setTimeout(function(){if(!window.customElements||!customElements.get("model-viewer")){window.mvFailed();}},8000);
document.querySelectorAll(".ask button").forEach(function(b){b.addEventListener("click",function(){
parent.postMessage({type:"input:prompt:submit",text:b.getAttribute("data-text")},"*");
document.getElementById("ask").classList.add("done");});});
window.addEventListener("load",report);window.addEventListener("resize",report);setTimeout(report,300);
})();
</script></body></html>""" % (_esc(_LANG), VIEWER_SCRIPT, _viewer_info(figures, check, extra), tts_line, ask_row,
                               _js(texts))
