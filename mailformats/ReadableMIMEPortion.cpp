// A part's body as a source of its own.

// foundation
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTString.h"

// this folder
#include "mailformats/ReadableMIMEPortion.h"
#include "mailformats/VMIME.h"

// Presents the bytes between a node's bodyStart and partEnd as a source by shifting each requested
// offset by bodyStart and passing the read on.
constinit const ZTConstantString ReadableMIMEPortion::ID{"ReadableMIMEPortion"};

ReadableMIMEPortion::ReadableMIMEPortion(ZTReadableSource* source, MIMEBodyElem* part)
    : source(source), part(part)
{
}

unsigned int ReadableMIMEPortion::size() const
{
    // The positions are read anew on every call; an end at or before the start gives 0, since the
    // unsigned difference would wrap.
    return part->partEnd > part->bodyStart ? part->partEnd - part->bodyStart : 0;
}

ZTError ReadableMIMEPortion::read(unsigned int bufferOffset, ZBMutableData& data,
                                  unsigned int sourceOffset, unsigned int maxLength) const
{
    unsigned int available = size();
    // An offset equal to the size passes and becomes a read of 0 bytes.
    if (sourceOffset > available)
        return &ZTFileHandle::EOFReadError;
    unsigned int n = available - sourceOffset;
    if (n > maxLength)
        n = maxLength;
    return source->read(bufferOffset, data, part->bodyStart + sourceOffset, n);
}

const ZTString* ReadableMIMEPortion::classID() const
{
    return &ID;
}
