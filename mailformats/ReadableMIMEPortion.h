// One part's body (bodyStart up to partEnd) shown as a readable source of its own. It owns
// neither the underlying source nor the node, which must outlive it; not locked, like every
// source. Errors: ZTFileHandle::EOFReadError past the size, else the underlying source's.
#pragma once

// foundation
#include "foundation/ZTReadableSource.h"

struct MIMEBodyElem;

class ReadableMIMEPortion : public ZTReadableSource {
public:
    ReadableMIMEPortion(ZTReadableSource* source, MIMEBodyElem* part);

    // sourceOffset counts from the part's body start; reading stops at the part's end.
    [[nodiscard]] ZTError read(unsigned int bufferOffset, ZBMutableData& data,
                               unsigned int sourceOffset, unsigned int maxLength) const override;
    unsigned int size() const override;
    const char* eolString() const override { return source->eolString(); }
    const ZTString* classID() const override;

    static const ZTConstantString ID;

private:
    ZTReadableSource* source;
    MIMEBodyElem* part;
};
