import urllib.parse as _urlparse

# Pictures to pick from inside the chat: reference pictures found on the web as a numbered grid, and the
# user's own uploads as a menu. The pages send the choice back as the user's next message, which
# the chat state's _chosen_refs reads when the chat model forgets to pass the references.

_MENU_MAX = 6
_THUMB_PX, _BIG_PX, _JPEG_Q = 300, 900, 82
_FOUND_TAGS = (("основа", "base"), ("лицо", "face"), ("костюм", "outfit"), ("поза", "pose"))
_FIG_TAGS = _FOUND_TAGS + (("стиль", "style"),)
_VIEW_TAGS = (("спереди", "front"), ("слева", "left"), ("сзади", "back"), ("справа", "right"))
_GOALS = {
    "fig": (("фигурка для 3D", "figure for 3D"),
            ("Превью фигурки по вашим картинкам, затем 3D-модель для печати. Отметьте, что взять из каждой.",
             "A figure preview from your pictures, then a printable 3D model. Mark what to take from each.")),
    "pic": (("картинка", "picture"),
            ("Новая картинка или правка по вашим картинкам. Отметьте, что взять из каждой, и напишите, что сделать.",
             "A new picture or an edit from your pictures. Mark what to take from each and write what to do.")),
    "views": (("3D по ракурсам", "3D from views"),
              ("Фото одного предмета с разных сторон → 3D-модель. Отметьте, какую сторону показывает каждое.",
               "Photos of one object from different sides → a 3D model. Mark which side each one shows.")),
}


def _tags(pairs):
    return [{"label": _L(ru, en)[:1].upper() + _L(ru, en)[1:], "value": _L(ru, en)} for ru, en in pairs]


def _jpeg_b64(png, side):
    from PIL import Image

    img = _image(png)
    img.thumbnail((side, side), Image.LANCZOS)
    buf = io.BytesIO()
    img.save(buf, format="JPEG", quality=_JPEG_Q)
    return base64.b64encode(buf.getvalue()).decode("ascii")


def _host(url):
    try:
        host = _urlparse.urlsplit(str(url or "")).hostname or ""
    except ValueError:
        host = ""
    return host[4:] if host.startswith("www.") else host


_PAGE_STYLE = """
body{margin:0;background:transparent;color:#e8eaed;font:13px system-ui,sans-serif}
.hint{color:#9aa0a6;padding:4px 2px 8px}.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(150px,1fr));gap:10px}
.card{background:#2a2b2e;border-radius:10px;padding:6px;border:2px solid transparent}.card.on{border-color:#4ea1ff}
.pic{position:relative;aspect-ratio:1/1;border-radius:8px;background:#202124 center/cover no-repeat;cursor:zoom-in}
.badge{position:absolute;top:6px;left:6px;background:#3c4043;color:#e8eaed;border-radius:10px;padding:1px 8px;font-weight:600}
.card.on .badge{background:#4ea1ff;color:#fff}.src{color:#9aa0a6;padding:4px 2px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.tags{display:flex;flex-wrap:wrap;gap:4px}.tag,.btn,.pill{background:#3c4043;color:#e8eaed;border:0;border-radius:12px;padding:3px 9px;cursor:pointer}
.tag.on,.pill.on,.btn.main{background:#4ea1ff;color:#fff}.btn:disabled{opacity:.4;cursor:default}
.bar{display:flex;flex-wrap:wrap;gap:8px;padding:10px 0}.bar input{flex:1;min-width:200px;background:#2a2b2e;color:#e8eaed;border:1px solid #3c4043;border-radius:8px;padding:6px}
.pills{display:flex;gap:6px;padding-bottom:6px}#big{position:fixed;inset:0;background:rgba(0,0,0,.88);display:none;align-items:center;justify-content:center;cursor:zoom-out}
#big img{max-width:96%;max-height:96%}
"""

_PAGE_SCRIPT = """
var big=document.getElementById("big"),bigImg=big.querySelector("img");
function report(){var h=document.documentElement.scrollHeight;if(big.style.display==="flex"){h=Math.max(h,640);}
parent.postMessage({type:"iframe:height",height:h},"*");}
function send(text){parent.postMessage({type:"input:prompt:submit",text:text},"*");}
function zoom(src){bigImg.src=src;big.style.display="flex";report();}
big.addEventListener("click",function(){big.style.display="none";report();});
window.addEventListener("load",report);window.addEventListener("resize",report);setTimeout(report,300);
"""


def _cards(items, with_ids):
    out = []
    for k, it in enumerate(items):
        thumb, large = _jpeg_b64(it["png"], _THUMB_PX), _jpeg_b64(it["png"], _BIG_PX)
        line = ""
        if not with_ids:
            title = str(it.get("title") or "")
            line = '<div class="src" title="%s">%s</div>' % (_esc(title), _esc(_host(it.get("source")) or title[:40]))
        badge = "%d" % it["n"] + (" [%s]" % it["picture_id"] if with_ids else "")
        out.append(
            '<div class="card" data-k="%d"><div class="pic" style="background-image:url(data:image/jpeg;base64,%s)" '
            'data-big="data:image/jpeg;base64,%s"><span class="badge">%s</span></div>%s<div class="tags"></div></div>'
            % (k, thumb, large, _esc(badge), line))
    return "".join(out)


def _refs_html(found, pngs):
    """The grid page of found pictures."""
    items = [dict(f, png=p, n=k) for k, (f, p) in enumerate(zip(found, pngs), 1)]
    texts = {
        "tags": _tags(_FOUND_TAGS),
        "head": _L("Референсы: ", "References: "),
        "none": _L("Без референсов: сделай превью по описанию, детали определи сам",
                   "No references: make a preview from the description, decide the details yourself"),
        "more": _L("Ни одна не подходит, поищи ещё", "None of them fit, search more"),
        "nums": [it["n"] for it in items],
        # a pick names its picture: "found:N" would be the newest search's, and the user may pick in an older grid
        "ids": [str(it.get("image_id") or "") for it in items],
    }
    return """<!doctype html><html lang="%s"><head><meta charset="utf-8"><style>%s</style></head><body>
<div class="hint">%s</div><div class="grid">%s</div>
<div class="bar"><input id="wish" placeholder="%s"><button class="btn" id="more">%s</button>
<button class="btn" id="none">%s</button><button class="btn main" id="send" disabled>%s</button></div>
<div id="big"><img alt=""></div>
<script>(function(){var T=%s;%s
var cards=[].slice.call(document.querySelectorAll(".card")),picked=cards.map(function(){return [];});
var wish=document.getElementById("wish"),sendBtn=document.getElementById("send");
function wishes(){return wish.value.trim();}
function refresh(){var any=false;cards.forEach(function(c,k){c.classList.toggle("on",picked[k].length>0);if(picked[k].length){any=true;}});sendBtn.disabled=!any;}
cards.forEach(function(c,k){var box=c.querySelector(".tags");
T.tags.forEach(function(t){var b=document.createElement("button");b.className="tag";b.textContent=t.label;
b.addEventListener("click",function(){var i=picked[k].indexOf(t.value);if(i<0){picked[k].push(t.value);}else{picked[k].splice(i,1);}
b.classList.toggle("on",i<0);refresh();});box.appendChild(b);});
var pic=c.querySelector(".pic");pic.addEventListener("click",function(){zoom(pic.getAttribute("data-big"));});});
sendBtn.addEventListener("click",function(){var picks=[];cards.forEach(function(c,k){if(picked[k].length){
var order=T.tags.map(function(t){return t.value;}).filter(function(v){return picked[k].indexOf(v)>=0;});
picks.push(T.nums[k]+(T.ids[k]?" ["+T.ids[k]+"]":"")+" — "+order.join(", "));}});
send(T.head+picks.join("; ")+(wishes()?". "+wishes():""));});
document.getElementById("none").addEventListener("click",function(){send(T.none+(wishes()?". "+wishes():""));});
document.getElementById("more").addEventListener("click",function(){send(T.more+(wishes()?": "+wishes():""));});
})();</script></body></html>""" % (
        _esc(_LANG), _PAGE_STYLE,
        _esc(_L("Отметьте, что взять из каждой картинки, и отправьте выбор. Нажмите на картинку, чтобы увеличить.",
                "Mark what to take from each picture and send your choice. Click a picture to enlarge it.")),
        _cards(items, False),
        _esc(_L("Пожелания (необязательно): поза, костюм, что изменить", "Wishes (optional): pose, outfit, what to change")),
        _esc(_L("Поискать ещё", "Search more")), _esc(_L("Без референсов", "No references")),
        _esc(_L("Отправить выбор", "Send choice")), _js(texts), _PAGE_SCRIPT)


def _mine_html(items, goal="fig", label=""):
    """The menu page of the user's pictures (items with "n", "picture_id", "png")."""
    goal = goal if goal in _GOALS else "fig"
    goals = {}
    for key, (names, hints) in _GOALS.items():
        goals[key] = {"name": _L(*names), "hint": _L(*hints) + " " + _L("Нажмите на картинку, чтобы увеличить.",
                                                                        "Click a picture to enlarge it."),
                      "tags": _tags(_VIEW_TAGS if key == "views" else _FIG_TAGS)}
    texts = {
        "label": label or _L("Мои картинки", "My pictures"),
        "goal": goal,
        "wishes": _L("Пожелания", "Wishes"),
        "asis": _L("все как есть", "all as they are"),
        "goals": goals,
        "items": [{"n": it["n"], "id": it["picture_id"]} for it in items],
    }
    pills = "".join('<button class="pill" data-goal="%s">%s</button>' % (
        _esc(k), _esc(g["name"][:1].upper() + g["name"][1:])) for k, g in goals.items())
    return """<!doctype html><html lang="%s"><head><meta charset="utf-8"><style>%s</style></head><body>
<div class="pills">%s</div><div class="hint" id="hint"></div><div class="grid">%s</div>
<div class="bar"><input id="wish" placeholder="%s"><button class="btn main" id="send" disabled>%s</button></div>
<div id="big"><img alt=""></div>
<script>(function(){var T=%s;%s
var cards=[].slice.call(document.querySelectorAll(".card")),picked=[],goal=T.goal;
var wish=document.getElementById("wish"),sendBtn=document.getElementById("send");
function refresh(){var any=false;cards.forEach(function(c,k){c.classList.toggle("on",picked[k].length>0);if(picked[k].length){any=true;}});
sendBtn.disabled=!(any||wish.value.trim());}
function setGoal(g){goal=g;document.getElementById("hint").textContent=T.goals[g].hint;
[].forEach.call(document.querySelectorAll(".pill"),function(p){p.classList.toggle("on",p.getAttribute("data-goal")===g);});
picked=cards.map(function(){return [];});
cards.forEach(function(c,k){var box=c.querySelector(".tags");box.textContent="";
T.goals[g].tags.forEach(function(t){var b=document.createElement("button");b.className="tag";b.textContent=t.label;
b.addEventListener("click",function(){var i=picked[k].indexOf(t.value);if(i<0){picked[k].push(t.value);}else{picked[k].splice(i,1);}
b.classList.toggle("on",i<0);refresh();});box.appendChild(b);});});refresh();}
[].forEach.call(document.querySelectorAll(".pill"),function(p){p.addEventListener("click",function(){setGoal(p.getAttribute("data-goal"));});});
cards.forEach(function(c){var pic=c.querySelector(".pic");pic.addEventListener("click",function(){zoom(pic.getAttribute("data-big"));});});
wish.addEventListener("input",refresh);
sendBtn.addEventListener("click",function(){var picks=[];var order=T.goals[goal].tags.map(function(t){return t.value;});
cards.forEach(function(c,k){if(picked[k].length){var it=T.items[k];
picks.push(it.n+" ["+it.id+"] — "+order.filter(function(v){return picked[k].indexOf(v)>=0;}).join(", "));}});
var w=wish.value.trim();
send(T.label+" ("+T.goals[goal].name+"): "+(picks.length?picks.join("; "):T.asis)+(w?". "+T.wishes+": "+w:""));});
setGoal(goal);
})();</script></body></html>""" % (
        _esc(_LANG), _PAGE_STYLE, pills, _cards(items, True),
        _esc(_L("Пожелания (необязательно): что сделать, поза, размер, стиль",
                "Wishes (optional): what to make, pose, size, style")),
        _esc(_L("Отправить выбор", "Send choice")), _js(texts), _PAGE_SCRIPT)


async def _find_figure_refs(tool, query, count, metadata, emit):
    v = tool.valves
    query = str(query or "").strip()
    try:
        count = _held_count(count, 6, 1, 6)
        await emit.status(_L("Ищу картинки: ", "Searching images: ") + query)
        rows = await _search_images(query, count * 4)
        found, pngs = [], []
        for row, png, ref in await _found_pictures(rows, count, lambda png: _upload_3d(v, png, "ref", "output")):
            found.append({"image_id": ref, "title": str(row.get("title") or "").strip(),
                          "source": str(row.get("url") or "")})
            pngs.append(png)
        if found:
            _remember(metadata, "find_figure_references", {"status": "ok", "images": found})
        await emit.status(_L("Найдено картинок: ", "Images found: ") + str(len(found)), True)
        if not found:
            return {"status": "empty", "images": [],
                    "note": "Nothing usable found: try another query (English, add 'miniature' or 'artwork')."}
        page = _html_response(await asyncio.to_thread(_refs_html, found, pngs))
    except Exception as e:
        text = str(e).strip() or type(e).__name__
        await emit.status(_L("Поиск картинок не удался: ", "Image search failed: ") + text, True)
        return {"status": "error", "error": text}
    return page, {
        "status": "ok",
        "images": found,
        "shown_to_user": "The user sees the pictures as a numbered grid with tags (base, face, outfit, pose) and a "
                         "wishes field; the choice arrives as their next message, e.g. «References: 2 — base, face; "
                         "5 — outfit» or «Референсы: 2 — основа, лицо».",
        "note": "The pictures are shown in this order (found picture 1, 2, ...). At the start of a new figure do not "
                "generate a preview now: in one or two short lines say what was found and ask the user to pick in the "
                "grid, then wait. Do not list the pictures or their image_ids and never describe them: you cannot see "
                "them. When the user picks some, pass exactly those image_ids in references, for example "
                "references=\"preview,%s\"; references=\"found\" passes all of them. image_to_3d can use one "
                "directly when it shows the whole figure clearly." % found[-1]["image_id"],
    }


async def _pictures_menu(tool, messages, files, user, metadata, emit):
    v = tool.valves
    chat_id = _CHAT_3D.get()
    pictures = await _latest_attachments(messages, files, user)
    if not pictures:
        pictures = await _attached_images(messages, user, _MENU_MAX)
    pictures = pictures[:_MENU_MAX]
    if not pictures:
        return {"status": "error", "error": "The user has not attached any pictures in this chat. Ask them to attach them."}
    await emit.status(_L("Готовлю меню картинок…", "Preparing the pictures menu…"))
    items, unread = [], []
    for data in pictures:
        if data is None:
            unread.append("the chat server cannot give it")
            continue
        try:
            png = await _flat_async(data)
        except Exception as e:  # a HEIC file, a picture past the decoding limit: the others still make the menu
            unread.append(str(e).strip() or type(e).__name__)
            continue
        sha = _sha(png)
        pid = _history_find(v, chat_id, sha)
        if not pid:
            ref = await _upload_3d(v, png, "my", "output")
            pid = _history_add(v, chat_id, ref, "photo", size=_png_size(png), sha=sha, model="") or ref
        items.append({"n": len(items) + 1, "picture_id": pid, "png": png})
    if not items:
        error = ("None of the attached pictures could be read (%s). Ask the user to send them as JPEG or PNG, "
                 "as a smaller copy where a photo is very large." % unread[0])
        await emit.status(_L("Картинки не читаются: ", "The pictures cannot be read: ") + unread[0], True)
        return {"status": "error", "error": error}
    page = await asyncio.to_thread(_mine_html, items)
    status = _L("Ваши картинки: ", "Your pictures: ") + str(len(items))
    if unread:
        status += _L(", не удалось прочитать: %d", ", %d could not be read") % len(unread)
    await emit.status(status, True)
    listed = [{"n": it["n"], "picture_id": it["picture_id"]} for it in items]
    _remember(metadata, "my_pictures_menu", {"status": "ok", "pictures": listed})
    left_out = {}
    if unread:
        left_out = {"skipped": len(unread), "skipped_note": (
            "%d attached picture(s) could not be read and are not in the menu (%s). Say so in a few words and ask "
            "for them as JPEG or PNG, as a smaller copy where a photo is very large." % (len(unread), unread[0]))}
    return _html_response(page), dict({
        "status": "ok",
        "pictures": listed,
        "shown_to_user": "The user sees their pictures as a numbered menu with goals (figure for 3D, picture, 3D from "
                         "views) and tags per picture; the choice arrives as their next message, e.g. «My pictures "
                         "(figure for 3D): 1 [img3] — base, face; 2 [img4] — pose».",
        "note": "Do not describe the pictures or list their ids. In one short line ask the user to pick in the menu "
                "above, then wait for their choice. The ids in square brackets are picture ids both tools accept "
                "(references=\"img3,img4\", images=\"img3\", front=\"img3\").",
    }, **left_out)
