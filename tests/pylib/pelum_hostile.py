"""Hostile values for the web tests: texts from outside (a sender's return path, recipient,
subject or command line, a remote server's error text) that a page must show as text. Each
carries markup, quotes, a caret marker or a script URL; none may run or change the page.

    from pelum_hostile import HOSTILE, SCRIPT_FLAG, shown_as_text
"""

# What a script would set if one ran (the browser tests look for it).
SCRIPT_FLAG = "pelumOwned"

HOSTILE = [
    "<script>window.%s=1</script>" % SCRIPT_FLAG,
    "<img src=x onerror=\"window.%s=2\">" % SCRIPT_FLAG,
    "\"><b>quoted</b><a href='javascript:window.%s=3'>x</a>" % SCRIPT_FLAG,
    "^M^U^0 carets & amp;",
    "javascript:window.%s=4" % SCRIPT_FLAG,
]


def escaped(text):
    """The text as a page shows it HTML-escaped."""
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;").replace("^", "&#94;"))


def shown_as_text(page, text):
    """True when the page holds the text escaped and nowhere as raw markup."""
    raw_markup = any(c in text for c in "<>\"'") and text in page
    return escaped(text) in page and not raw_markup
