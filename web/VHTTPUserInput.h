// VHTTPUserInput: the WebUser site of the WebUser listener. It finds the domain a request
// addresses and serves that domain's WebUser interface files (its own, else the stock ones,
// through the domain caches), the guide and help files and its error pages. Sessions, the
// login and the account pages are not served: such paths answer 404.
// One session per connection on the WebUser listener's threads; no state between requests.
// Errors: none of its own.
#pragma once

// this folder
#include "web/VHTTPInput.h"

class VHTTPUserInput : public VHTTPInput {
public:
    static const ZTConstantString ID;

    static VStream* generator();
    static void init() {}
    static void close() {}

    // A new editable copy of the domain's WebUser page name.html (the stock one for a null
    // domain), or null.
    static VMutableData* getHTMLPrototype(VDomain* domain, const char* name);

    const ZTString* classID() const override;
    bool retrieveFromSite() override;
    void loadErrorFile(int code, const char* name, ZTError error, VDomain* domain) override;

protected:
    const char* frameOptions() const override { return "SAMEORIGIN"; }

private:
    bool processDomainPage(VDomain* domain);
    bool interfaceFile(VDomain* domain, const char* name);
    void processPlainFile();
};
