"""The fields a browser would submit from a page's form, for the web tests.

    fields = form_fields(page.text, "Update")     # the form holding a field named Update
    fields["LogLevel"] = "5"
    web.post(path, fields, token=form_token(page.text))

Text fields, hidden fields and text areas give their values, checked boxes and radio buttons
theirs, menus their selected option (else the first); submit buttons are left out, and the
FormToken too (post() adds it). Repeated names (hidden row fields) come back as lists.
"""

import html.parser


class _Forms(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self.form = None
        self.select = None
        self.textarea = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.form = {"attrs": a, "fields": [], "names": set()}
            self.forms.append(self.form)
            return
        if self.form is None:
            return
        name = a.get("name")
        if name:
            self.form["names"].add(name)
        if tag == "input" and name:
            kind = (a.get("type") or "text").lower()
            if kind in ("submit", "reset", "image", "button") or name == "FormToken":
                return
            if kind in ("checkbox", "radio") and "checked" not in a:
                return
            self.form["fields"].append([name, a.get("value", "")])
        elif tag == "select" and name:
            self.select = {"name": name, "first": None, "chosen": None}
        elif tag == "option" and self.select is not None:
            value = a.get("value", "")
            if self.select["first"] is None:
                self.select["first"] = value
            if "selected" in a:
                self.select["chosen"] = value
        elif tag == "textarea" and name:
            self.textarea = [name, ""]

    def handle_endtag(self, tag):
        if tag == "select" and self.select is not None:
            chosen = self.select["chosen"] if self.select["chosen"] is not None else self.select["first"]
            self.form["fields"].append([self.select["name"], chosen or ""])
            self.select = None
        elif tag == "textarea" and self.textarea is not None:
            text = self.textarea[1]
            self.form["fields"].append([self.textarea[0], text[1:] if text.startswith("\n") else text])
            self.textarea = None
        elif tag == "form":
            self.form = None

    def handle_data(self, data):
        if self.textarea is not None:
            self.textarea[1] += data


def form_fields(page_text, holding):
    """The fields of the first form that holds an element named `holding`, as a dict (lists
    for repeated names)."""
    parser = _Forms()
    parser.feed(page_text)
    for form in parser.forms:
        if holding in form["names"]:
            out = {}
            for name, value in form["fields"]:
                if name in out:
                    if not isinstance(out[name], list):
                        out[name] = [out[name]]
                    out[name].append(value)
                else:
                    out[name] = value
            return out
    raise AssertionError("no form holds %r" % holding)
