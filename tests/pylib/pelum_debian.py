"""Python modules from Debian's packages (python3-html5lib, python3-ldap3, ...), which install for
the system's interpreter, made importable from the interpreter the tests run under:

    html5lib = debian_module("html5lib")

The system's folder goes last on the path, so it never hides a module the interpreter has itself.
Raises ImportError when the package is not installed (scripts/deps.sh installs the test ones).
parse_errors(text) gives html5lib's parse errors of a page."""

import importlib
import sys

_DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"


def debian_module(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        if _DEBIAN_PACKAGES not in sys.path:
            sys.path.append(_DEBIAN_PACKAGES)
        return importlib.import_module(name)


def parse_errors(text):
    """html5lib's parse errors of a page as (place, code) pairs: none for a well-formed page."""
    parser = debian_module("html5lib").HTMLParser(strict=False)
    parser.parse(text)
    return [(place, code) for place, code, _ in parser.errors]
