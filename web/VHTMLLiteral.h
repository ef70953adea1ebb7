// VHTMLLiteral: markup written in the source (a string literal or a constexpr text): page
// fragments, row templates, the form writers' own tags. Its constructors are consteval, so a
// text that only exists at run time (a parameter, a setting, a name) can never become one: such
// text reaches a page only through the escaping substitutions and appenders of VBMutableData.
// A plain value: copied freely, no lock, no errors.
#pragma once

// system
#include <cstddef>

class VHTMLLiteral {
public:
    consteval VHTMLLiteral(const char* literal) : text(literal), size(measure(literal)) {}
    // The null literal: substituting it deletes the markers.
    consteval VHTMLLiteral(std::nullptr_t) {}

    const char* cString() const { return text; }
    unsigned int length() const { return size; }
    bool isNull() const { return text == nullptr; }

private:
    // Reading every byte also makes a pointer to run-time storage fail to compile.
    static consteval unsigned int measure(const char* literal)
    {
        if (literal == nullptr) return 0;
        unsigned int n = 0;
        while (literal[n] != 0) n++;
        return n;
    }

    const char* text = nullptr;
    unsigned int size = 0;
};
