# The drawn turnaround: the sides of a figure drawn one by one with Qwen-Image 2.1, each from the picture and
# the sides before it, checked against them; a side that keeps disagreeing is left out.

SIDE_PROMPTS = {
    "front": "a straight front view: it stands square to the camera and faces it directly, both shoulders equally visible",
    "left": "an exact side profile: turned 90 degrees so that it faces the right edge of the picture",
    "back": "a back view: the camera is directly behind it, we see its back and the back of its head, the face is not visible",
    "right": "an exact side profile: turned 90 degrees so that it faces the left edge of the picture",
}
SIDE_NAMES = {"front": "front view", "left": "profile facing right", "back": "back view", "right": "profile facing left"}
_SIDES_RU = {"front": "спереди", "left": "слева", "back": "сзади", "right": "справа"}
_OPPOSITE = {"front": "back", "back": "front", "left": "right", "right": "left"}
_MIRROR_MIN = {"front": 0.75, "back": 0.75, "left": 0.70, "right": 0.70}
_SAME_AS_FRONT_MAX = 0.88
_DRAW_ORDER = ("front", "back", "left", "right")


def _ordered(views):
    return {s: views[s] for s in SIDES if s in views}


def _view_problem(side, png, accepted, model_path=None):
    """Why a drawn side disagrees with the views accepted so far, or None (also when it cannot be told)."""
    from scipy import ndimage

    mask = _figure_mask(png)
    if mask is None:
        return None
    labels, n = ndimage.label(mask)
    if n > 1:
        sizes = np.sort(np.bincount(labels.ravel())[1:])[::-1]
        if sizes[1] > sizes[0] / 4.0:
            return "two figures in the picture"
    if side == "back" and model_path and _detect_face(png, model_path) is not None:
        return "the face is visible from behind"
    fitted = _fit_outline(mask)
    others = {}
    for s, p in accepted.items():
        if s != side:
            m = _figure_mask(p)
            if m is not None:
                others[s] = m
    opposite = _OPPOSITE[side]
    if opposite in others:
        overlap = _iou(fitted, _fit_outline(np.fliplr(others[opposite])))
        if overlap < _MIRROR_MIN[side]:
            return "its outline does not mirror the %s (%d%%)" % (SIDE_NAMES[opposite], int(round(overlap * 100)))
    if side in ("left", "right") and "front" in others:
        front = others["front"]
        same = max(_iou(fitted, _fit_outline(front)), _iou(fitted, _fit_outline(np.fliplr(front))))
        if same > _SAME_AS_FRONT_MAX:
            return "it is not turned: the same outline as the front view"
    return None


def _turnaround_prompt(side, known):
    prompt = (
        "Show exactly the same piece as in image 1 — every figure, creature, prop and its base, nothing added or "
        "left out — in " + SIDE_PROMPTS[side] + ". "
    )
    if known:
        listed = "; ".join("image %d is its %s" % (k + 2, SIDE_NAMES[s]) for k, s in enumerate(known))
        prompt += "Already drawn views of it: " + listed + "; the new view must agree with them. "
    return prompt + (
        "Same pose, same body proportions, same outfit, hair, props and base; every prop stays in the same hand and "
        "on the same side of the body as in image 1; same size in the frame, camera at chest height, plain white "
        "background, same material and colours."
    )


async def _turnaround(v, emit, source, wanted, known=None):
    """The views of a figure (front, left, back, right, those there) and notes for the chat model."""
    model = _face_model_path(v)
    views = dict(known or {})
    notes = []
    if "front" in wanted and "front" not in views and await asyncio.to_thread(_faces_camera, source, model):
        views["front"] = source
        notes.append("front: the picture itself (it faces the camera)")
    for side in _DRAW_ORDER:
        if side not in wanted or side in views:
            continue
        known_sides = [s for s in SIDES if s in views and views[s] != source]
        references = [source] + [views[s] for s in known_sides]
        prompt = _turnaround_prompt(side, known_sides)
        name = _L(_SIDES_RU[side], side)
        problem = None
        for attempt in (1, 2):
            if attempt == 1:
                await emit.status(_L("Рисую вид %s…", "Drawing the %s view…") % name)
            else:
                await emit.status(_L("Рисую вид %s ещё раз…", "Drawing the %s view again…") % name)
            _, png = await _qwen_edit(v, emit, prompt, references)
            try:
                problem = await asyncio.to_thread(_view_problem, side, png, dict(views), model)
            except Exception as e:  # a check never fails the turnaround: an undecodable drawing passes
                print("tavro 3d: %s view check: %s" % (side, e))
                problem = None
            if problem is None:
                views[side] = png
                notes.append(side + ": drawn" + (" (second try)" if attempt == 2 else ""))
                break
            print("tavro 3d: %s view: %s" % (side, problem))
        if problem is not None:
            notes.append("%s: left out, the drawing disagreed with the other views (%s)" % (side, problem))
    if "front" not in views:
        views["front"] = source
    return _ordered(views), notes
