#pragma once
// libnm for C++: nm-errors.h declares its error quarks without C linkage, so it is included
// here inside extern "C" before the rest of libnm.

#include <glib.h>

extern "C" {
#include <nm-errors.h>
}

#include <NetworkManager.h>
