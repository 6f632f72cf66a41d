"""Text from the chat is read in linear time: every reader runs on the chat server's one event loop, so a
pattern that grows with the square of a long message would freeze every chat. Each case reads 1 MB; a
linear reader takes milliseconds there, a quadratic one hours, so the bound is far above the one and far below
the other (a loaded test machine never reaches it)."""
import asyncio
import time

import pytest

MB = 1 << 20
BOUND_S = 30.0


def sized(piece, tail=""):
    """piece repeated to about 1 MB, then tail."""
    return piece * (MB // len(piece)) + tail


def user(text):
    return [{"role": "user", "content": text}]


def batch_status(m, text):
    """A status line of one job of a batch, as a model's long text may reach it."""
    seen = []

    class Parent:
        async def status(self, line, done=False):
            seen.append(line)

    async def run():
        m._CURRENT_JOB.set({"id": "job"})
        await m._BatchEmitter(Parent(), 1, 2).status(text)

    asyncio.run(run())
    assert seen == ["%s · 1/2…" % text.rstrip(" .…")]


@pytest.fixture
def images(load_tool):
    return load_tool("tools/tavro_images.py")


@pytest.fixture
def gpu_wait(load_tool):
    return load_tool("functions/tavro_gpu_wait.py")


CASES = [
    # the attached-file markup, cut from every incoming message by the filter and the tools
    ("images", lambda m, t: m._plain_request(t), sized("<attached_files>")),
    ("images", lambda m, t: m._plain_request(t), sized("<file ")),
    ("images", lambda m, t: m._plain_request(t), sized("<files x", "</attached_files>")),
    ("gpu_wait", lambda m, t: m._plain_request(t), sized("<attached_files a=b>x")),
    ("gpu_wait", lambda m, t: m._BYPASS.search(t), sized("отмена")),
    # the high-quality words of a video request and the batch words
    ("images", lambda m, t: m._HIGH_QUALITY.search(t), sized("высок")),
    ("images", lambda m, t: m._HIGH_QUALITY.search(t), sized("качеств")),
    ("images", lambda m, t: m._wants_each(user(t)), sized("все ")),
    # picture tokens and the motion beats of the model's arguments
    ("images", lambda m, t: m._PHOTO.fullmatch(t), "photo" + sized(" ", "x")),
    ("images", lambda m, t: m._FOUND_N.fullmatch(t), "found" + sized(" ", "x")),
    ("images", lambda m, t: m._spread_motion(t, 4), "she waves" + sized(" ", "x")),
    # the choice message a grid or menu page sends back
    ("tool3d", lambda m, t: m._chosen_refs(user(t)), "References: " + sized("a.", "]")),
    ("tool3d", lambda m, t: m._chosen_refs(user(t)), "References: 1" + sized(" ", "x")),
    ("tool3d", lambda m, t: m._chosen_refs(user(t)), "References: 1 —" + sized(" ", "x")),
    ("tool3d", lambda m, t: m._chosen_refs(user(t)), "My pictures (figure for 3D): " + sized("1 [img1] — base; ")),
    ("tool3d", lambda m, t: m._PICK_ID.match(t), "photo" + sized(" ", "x")),
    # the preview prompt's picture mentions and its end
    ("tool3d", lambda m, t: m._pose_first_text(t, "", ""), "a" + sized(" ", "b")),
    ("tool3d", lambda m, t: m._pose_first_text(t, "", ""), sized("with the face ")),
    ("tool3d", lambda m, t: m._strip_end(t), sized(". ", "x")),
    # the status line of one job of a batch
    ("images", batch_status, "a" + sized(" .…", "x")),
    ("tool3d", batch_status, "a" + sized(" .…", "x")),
]


# short ids: a parameter's own text would make the id a megabyte, and every pytest worker sends the controller
# the id of every test, which it holds to the end of the run
@pytest.mark.parametrize("module, read, text", CASES, ids=["%s-%d:%s" % (c[0], i, c[2][:12].strip()) for i, c in
                                                           enumerate(CASES)])
def test_a_megabyte_of_chat_text_is_read_in_linear_time(request, module, read, text):
    m = request.getfixturevalue(module)
    start = time.perf_counter()
    read(m, text)
    assert time.perf_counter() - start < BOUND_S


@pytest.mark.parametrize("text, plain", [
    ('<attached_files>\n<file type="image" url="/x"/>\n</attached_files>  нарисуй   кота', "нарисуй кота"),
    ("<ATTACHED_FILES x='1'>a</Attached_Files>b", "b"),
    ("<attached_files> no end <file/> left", "no end left"),
    ("<files>a</files><image_files>b</image_files>", "a b"),
    ("<filesystem> and <file-x> and <file_y> and a < b", "<filesystem> and and <file_y> and a < b"),
    ("<file but no closing mark", "<file but no closing mark"),
])
def test_the_markup_is_cut_as_before(images, text, plain):
    assert images._plain_request(text) == plain


@pytest.mark.parametrize("text, refs", [
    ("References: 2 — base, face; 5 — outfit. sitting", "found:2,found:5"),
    ("Мои картинки (фигурка для 3D): 1 [img3] — основа, лицо; 2 [img4] — поза", "img3"),
    ("My pictures (figure for 3D): 2 [img7] — face; 1 [img6] — base", "img6,img7"),
    ("My pictures (picture): 1 [tavro/my_00001_.png] — style. Wishes: a.b", "tavro/my_00001_.png"),
    ("References: 1 - face; x — base; 3 —  ; 4 [a b] — base", "found:1"),
])
def test_choice_messages_read_as_before(tool3d, text, refs):
    assert tool3d._chosen_refs(user(text)) == refs
