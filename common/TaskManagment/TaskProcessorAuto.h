#pragma once

// The event loop of this platform.
#include "TaskProcessor.h"
