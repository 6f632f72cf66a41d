"""Videos from outside are read as the video files the tools take, opened as local files only: a playlist, a
list of files or any other container FFmpeg knows is refused by what FFmpeg detects, whatever the name, before
it can open another file of the disk."""
import io
import os

import pytest
from test_video_3d import _clip


def _mp4():
    return _clip([(40, 160, 40)], size=(64, 48), seconds=1.0)


def _gif():
    from PIL import Image

    buf = io.BytesIO()
    frames = [Image.new("RGB", (64, 64), (40 * k, 0, 0)) for k in range(4)]
    frames[0].save(buf, "GIF", save_all=True, append_images=frames[1:])
    return buf.getvalue()


@pytest.fixture
def secret(tmp_path):
    """Another user's video on the disk, at a name anyone can guess."""
    path = tmp_path / "video_00001_.mp4"
    path.write_bytes(_mp4())
    return str(path)


def _hostile(secret):
    """(what, bytes, the name it came with) of files that name another file or are no video the tools take."""
    hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%s\n#EXT-X-ENDLIST\n"
    return [
        ("playlist", (hls % secret).encode(), "m3u8"),
        ("playlist", (hls % secret).encode(), "mp4"),  # the name says video: the content decides
        ("playlist", (hls % ("file:" + secret)).encode(), "mov"),
        ("playlist", (hls % ("subfile,,start,0,end,0,,:" + secret)).encode(), "m3u8"),
        ("playlist", ("ffconcat version 1.0\nfile '%s'\n" % secret).encode(), "mp4"),
        ("format", _gif(), "mp4"),
    ]


def test_a_3d_clip_that_names_another_file_is_refused_before_it_is_read(tool3d, secret):
    for what, data, kind in _hostile(secret):
        with pytest.raises(ValueError) as got:
            tool3d._video_frames(data, kind)
        text = str(got.value)
        assert "MP4 (H.264) or MOV" in text, text
        assert ("playlist" in text) == (what == "playlist"), text
    # the video itself still reads
    assert len(tool3d._video_frames(open(secret, "rb").read(), "mp4")["frames"]) >= 2


def test_the_images_tool_smooths_only_an_mp4(load_tool, secret):
    m = load_tool("tools/tavro_images.py")
    for what, data, _ in _hostile(secret):
        with pytest.raises(ValueError, match="playlist" if what == "playlist" else "not a video"):
            m._smooth_mp4(data)
    assert m._smooth_mp4(open(secret, "rb").read()) != open(secret, "rb").read()


def test_a_playlist_is_refused_by_its_content_before_it_names_another_file(tool3d, secret, tmp_path):
    """At a playlist's own name FFmpeg would detect it and open the file it names: the readers allowed
    refuse it first, and no other file is opened."""
    import av
    import av.logging

    hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%s\n#EXT-X-ENDLIST\n" % secret
    path = tmp_path / "list.m3u8"
    path.write_text(hls)
    level = av.logging.get_level()
    av.logging.set_level(av.logging.VERBOSE)
    try:
        with av.logging.Capture() as logs:
            with pytest.raises(ValueError, match="playlist"):
                tool3d._open_video(str(path), hls.encode())
    finally:
        av.logging.set_level(level)
    assert not [line for line in logs if secret in str(line[2])], logs


def _lying_mov(path, side):
    """A MOV whose header says 320 × 240 while its samples are side × side PNGs of a few hundred KB."""
    from fractions import Fraction

    import av
    from test_outside_pictures import _big_png

    png = path.parent / "big.png"
    _big_png(png, side, side, colour=2)
    data = png.read_bytes()
    out = av.open(str(path), "w", format="mov")
    stream = out.add_stream("png", rate=1)
    stream.width, stream.height, stream.pix_fmt, stream.time_base = 320, 240, "rgb24", Fraction(1, 1)
    for i in range(2):
        packet = av.Packet(data)
        packet.stream, packet.pts, packet.dts, packet.time_base = stream, i, i, Fraction(1, 1)
        packet.is_keyframe = True
        out.mux(packet)
    out.close()
    return path


def test_a_clip_whose_frames_outgrow_its_header_is_refused_without_decoding_them(tmp_path):
    from test_outside_pictures import _measured

    clip = _lying_mov(tmp_path / "lying.mov", 12000)
    assert clip.stat().st_size < 4 * 2**20
    got = _measured("tools/tavro_3d.py", "_video_frames", clip)
    assert "send it as MP4" in got["said"] or "lower resolution" in got["said"], got
    assert got["added_mb"] < 100, got
