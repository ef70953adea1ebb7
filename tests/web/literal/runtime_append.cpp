// The raw appenders are not part of the page buffer.
#include "web/VMutableData.h"

void fill(VBMutableData& page, const char* userText) { page.appendCString(userText); }
