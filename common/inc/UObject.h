#pragma once

#include "UString.h"

// Common base: a virtual destructor and the last error (code and text).
class UObject {
public:
    UObject() = default;
    UObject(const UObject&) = default;
    UObject& operator=(const UObject&) = default;
    virtual ~UObject() = default;

    int m_error = 0;       // last error code, 0 = none
    UString m_errorText;   // last error text
    UString m_reserved;    // kept for layout compatibility; nothing fills it
};
