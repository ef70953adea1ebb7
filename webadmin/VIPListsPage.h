// The local-address menu of the listener page's rows: "all addresses", the server's own
// addresses and 127.0.0.1, written by the IP lists page's source. Reads the published list of
// own addresses; no state, no lock, no errors.
#pragma once

class VBMutableData;

// Sets the buffer to the SELECT menu and returns it; the address selected (0: all addresses)
// is offered even when it is not one of the server's own, so an unchanged row keeps it.
VBMutableData& formLocalIPAddressesHTMLMenu(VBMutableData& buffer, const char* name,
                                            unsigned int selected);
