// How one recipient's delivery ended, and the text its report carries beside that outcome. An
// outcome's value is the index of its state letter in the envelope line (Envelope.h); a report
// text is an error constant, or a text made for this one delivery (a relay's reply, a rule's
// refusal, a program's answer) whose one reference it holds.
// Not locked: a value travels with its recipient, one thread at a time. No errors.
#pragma once

// system
#include <cstddef>
#include <cstdint>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTString.h"

enum class VDeliveryOutcome : uint8_t {
    Delayed = 0,    // not finished in this run: the recipient stays waiting in its queue file
    Delivered = 1,
    Relayed = 2,    // passed on to another host or system
    Failed = 4,     // also recipients refused by the server operator
    Expired = 5,    // failed for staying in the queue longer than allowed
};

// Failed or Expired.
constexpr bool IsFailure(VDeliveryOutcome outcome)
{
    return outcome == VDeliveryOutcome::Failed || outcome == VDeliveryOutcome::Expired;
}

class VReportText {
public:
    VReportText() = default;
    VReportText(std::nullptr_t) {}
    // An error or another constant: nothing to hold.
    VReportText(ZTError constant) : text(constant) {}
    // Takes over the one reference of a new text (null is none).
    static VReportText adopt(const ZTString* made)
    {
        VReportText report;
        report.text = ZBRef<const ZTString>::adopt(made);
        return report;
    }
    // Another reference to a text someone else keeps.
    static VReportText retaining(const ZTString* kept)
    {
        VReportText report;
        report.text.set(kept);
        return report;
    }
    // A new text with these characters.
    static VReportText made(const char* characters)
    {
        return adopt(new ZTString(characters, ZTObject::plainObject));
    }

    const ZTString* get() const { return text.get(); }
    const ZTString* operator->() const { return text.get(); }
    explicit operator bool() const { return text.get() != nullptr; }
    bool operator==(const ZTString* other) const { return text.get() == other; }
    bool operator==(std::nullptr_t) const { return text.get() == nullptr; }

private:
    ZBRef<const ZTString> text;
};
