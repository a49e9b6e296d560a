#pragma once

// The queued socket of this platform.
#include "TaskProcessorSocketLin.h"
