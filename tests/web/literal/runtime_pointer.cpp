// A run-time pointer is not markup.
#include "web/VMutableData.h"

void fill(VBMutableData& page, const char* userText) { page.substituteString(userText, 'X'); }
