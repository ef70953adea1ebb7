// Nor is a buffer filled at run time.
#include "web/VMutableData.h"

void fill(VBMutableData& page)
{
    char text[16] = "<b>";
    page.appendHTML(text);
}
