// The access-mode form fields.

// this folder
#include "web/VAccessModeWeb.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// Converts a VAccessMode to table cells of a form and back, one field value per enabled service.
// Writing uses the service's name as the field value, and reading looks that name up again with
// findKey. A service that is off sends no value, so reading starts from a set with all services
// disabled and enables just those it finds.
bool VAccessModeWeb::getWebSettings(VAccessMode& mode, const VWebSettings* request)
{
    VAccessMode fresh;
    fresh.disableAll();
    bool understood = true;
    char name[40];
    for (int i = 0; request != nullptr &&
                    request->getStringParameter(name, sizeof name, VAccessMode::formFieldName, i);
         i++) {
        int service = VAccessMode::findKey(name);
        if (service < 0) understood = false;
        else fresh.enable(static_cast<VAccessMode::service>(service));
    }
    // The caller's set is replaced even when a name was unknown, and a null request therefore
    // turns everything off and still returns true.
    mode = fresh;
    return understood;
}

VBMutableData& VAccessModeWeb::formWebSettings(const VAccessMode& mode, VBMutableData& buffer,
                                               bool editable)
{
    buffer.setLength(0);
    VBMutableData field;
    for (int s = 0; s < VAccessMode::serviceCount; s++) {
        const char* name = VAccessMode::serviceNames[s];
        bool on = mode.enabled(static_cast<VAccessMode::service>(s));
        buffer.appendHTML("<TD><FONT SIZE=-1>");
        if (editable) {
            buffer.appendFragment(CFormHTMLCheckBox(field, VAccessMode::formFieldName, name, on));
        } else if (on) {
            buffer.appendFragment(CFormHTMLHiddenField(field, VAccessMode::formFieldName, name));
            buffer.appendHTML("+");
        } else {
            buffer.appendHTML("-");
        }
        // The visible label is the same name as the submitted value, escaped here because it lands
        // in the page as text.
        buffer.appendStringWithHTMLEscapes(name);
        buffer.appendHTML("</FONT></TD>\r\n");
    }
    return buffer;
}
