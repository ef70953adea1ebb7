// FindHTMLBodyStart: where the content of an HTML text begins (just behind its body tag), for
// what is put in front of a page's own content (a personal site's banner). A pure scan; no
// state, no errors.
#pragma once

// system
#include <cstddef>

// The offset just behind the first tag named "BODY" (any case; comments skipped), or 0 when
// there is none. The scan ends when 10 bytes or fewer remain.
size_t FindHTMLBodyStart(const char* text, size_t length);
