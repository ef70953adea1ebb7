// Literal markup and copies of it fill a page.
#include "web/VMutableData.h"

constexpr VHTMLLiteral row{"<TR>^0</TR>"};

void fill(VBMutableData& page, const char* userText)
{
    page.substituteString("<B>^X</B>", 'M');
    page.substituteString(row, 'U');
    page.substituteString(nullptr, 'U');
    page.substituteStringWithHTMLEscapes(userText, 'X');
    page.appendHTML("<BR>");
}
