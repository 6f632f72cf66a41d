import base64 as _b64

# The 3D viewer page of a prepared mesh, shown in the chat.

# the launcher's panel serves the pinned model-viewer build here; the chat is opened through the panel
VIEWER_SCRIPT = "/_tavro/vendor/model-viewer.min.js"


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
        rebuild = check.get("rebuild") or ("rebuilt" if check.get("retried") else "")
        if rebuild == "rebuilt":
            text += _L(" (пересобрана, было %s%%)", " (rebuilt, was %s%%)") % _num(check.get("first_match", 0))
        elif rebuild == "kept":
            text += _L(" (собрана ещё раз: %s%%, оставлена первая)", " (built again: %s%%, the first kept)") % _num(
                check.get("second_match", 0))
        elif rebuild == "failed":
            text += _L(" (пересборка не удалась, оставлена первая)", " (the rebuild failed, the first kept)")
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
