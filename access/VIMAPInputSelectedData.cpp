// The FETCH and SEARCH command wrappers over the selected mailbox.

// this folder
#include "access/VIMAPInput.h"

void VIMAPInput::processFetchCommand(const char* tag, bool)
{
    status = "Fetching data";
    if (!checkSelected(tag)) return;
    sendResponse(tNO, tag, "FETCH is not available");
}

void VIMAPInput::processSearchCommand(const char* tag, bool)
{
    status = "Searching Mailbox";
    if (!checkSelected(tag)) return;
    sendResponse(tNO, tag, "SEARCH is not available");
}
