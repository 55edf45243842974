/*
 * Raises the exception used when an auto-reference pointer is dereferenced while null.
 */
#include "IAutoRef.h"

void raiseNullAutoRefPtr() { U_RAISE(u"UAutoRefPtr::operator->()", u"EXCEPTION - %s", u"pointer is NULL"); }
