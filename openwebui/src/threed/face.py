# The face pass: a full-figure preview's face redone on a close-up, after a reference the user chose.

FACE_PASS_PROMPT = (
    "<image1> is a close-up of a miniature's face. Make the face in the centre identical to the person in <image2>: "
    "same eye shape and colour, brows, nose, lips, cheekbones and jaw. Keep the hair, head angle, framing, lighting "
    "and everything around the face exactly as in <image1>."
)
_CLOSEUP_PX = 1024


def _closeup_png(png, box):
    from PIL import Image

    return _png(_cut_box(_image(png), box).resize((_CLOSEUP_PX, _CLOSEUP_PX), Image.LANCZOS))


def _face_blended(preview_png, redone_png, face, box):
    return _blend_face(_image(preview_png), redone_png, face, box)


async def _face_pass(v, emit, preview_png, face_reference):
    """The preview with its face redone after the reference, or None when it shows no face to redo."""
    face = await _worker(_detect_face, preview_png, _face_model_path(v))
    if face is None:
        return None
    box = _closeup_box(face)
    await emit.status(_L("Довожу лицо по референсу…", "Refining the face from the reference…"))
    closeup = await _worker(_closeup_png, preview_png, box)
    _, redone = await _qwen_edit(v, emit, FACE_PASS_PROMPT, [closeup, face_reference])
    return await _worker(_face_blended, preview_png, redone, face, box)
