// The compact form (dumpAsText) of arrays and dictionaries and the one-level file form, in
// which every entry of the outer container takes one line.

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// Writes containers as text, either compactly or with a line for each outer entry. Compact dumping
// recurses through the elements' own dumpAsText, giving (a,b) or {k=v;} without blanks or line
// ends. The one-level form frames the outer container itself and hands each entry to the compact
// form, so nesting never adds lines. The file writers collect the whole text in memory before
// storing it.
void ZTArray::dumpAsText(ZBMutableData& out) const
{
    out.appendSymbol('(');
    for (int i = 0; i < elementCount; i++) {
        if (i > 0) out.appendSymbol(',');
        elements[i]->dumpAsText(out);
    }
    out.appendSymbol(')');
}

void ZTDictionary::dumpAsText(ZBMutableData& out) const
{
    out.appendSymbol('{');
    for (unsigned int i = 0; i < entryCount; i++) {
        out.appendDumpedCString(keys[i]);
        out.appendSymbol('=');
        values[i]->dumpAsText(out);
        out.appendSymbol(';');
    }
    out.appendSymbol('}');
}

void ZBArray::dumpOneLevel(ZBMutableData& out) const
{
    out.appendSymbol('(');
    out.appendEOL();
    for (int i = 0; i < elementCount; i++) {
        elements[i]->dumpAsText(out);
        // Commas stand between elements only: two elements give "a," and "b" on their lines, while
        // an empty array is just the two brackets on separate lines.
        if (i + 1 < elementCount) out.appendSymbol(',');
        out.appendEOL();
    }
    out.appendSymbol(')');
}

void ZBDictionary::dumpOneLevel(ZBMutableData& out) const
{
    out.appendSymbol('{');
    out.appendEOL();
    for (unsigned int i = 0; i < entryCount; i++) {
        out.appendSymbol(' ');
        out.appendDumpedCString(keys[i]);
        out.appendCString(" = ");
        values[i]->dumpAsText(out);
        out.appendSymbol(';');
        out.appendEOL();
    }
    out.appendSymbol('}');
}

ZTError ZBArray::writeToFileOneLevel(const char* path, atomicWriteMode mode) const
{
    ZBMutableData text(4096);
    dumpOneLevel(text);
    text.appendEOL();
    return text.storeInFile(path, mode);
}

ZTError ZBDictionary::writeToFileOneLevel(const char* path, atomicWriteMode mode) const
{
    ZBMutableData text(4096);
    dumpOneLevel(text);
    text.appendEOL();
    return text.storeInFile(path, mode);
}
