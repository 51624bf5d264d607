// The stub's handlers for the header records that need the platform.
#pragma once

#include "startup/package_header.h"

extern const HeaderHandlers StubHeaderHandlers;
