import html as _html

# The pages a tool shows in the chat (an answer's sandboxed frame): the HTML answer and the safe ways to put
# texts into it.


class _InlineHTML:
    """The HTML answer when the chat server's own response class is not at hand."""

    media_type = "text/html"

    def __init__(self, content, headers):
        self.body = content.encode("utf-8")
        self.headers = dict(headers)
        self.status_code = 200


def _html_response(page):
    page = _utf8_text(page)  # a lone surrogate from a web title would stop the page's UTF-8 encoding
    headers = {"Content-Disposition": "inline"}
    try:
        from fastapi.responses import HTMLResponse
    except ImportError:
        return _InlineHTML(page, headers)
    return HTMLResponse(content=page, headers=headers)


def _js(value):
    """A value as JSON that is safe inside a <script> element: no tag, entity or line-separator breaks out."""
    return (json.dumps(value, ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026").replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def _esc(text):
    return _html.escape(str(text if text is not None else ""), quote=True)
