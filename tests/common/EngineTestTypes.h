#pragma once

// The engine and the packets as the engine's tests hold them.

#include <vector>

#include "CTrafficProcessor.h"
#include "TaskManagment/SharedPtr.h"

using Engine = SharedPtr::CSharedPtr<CTrafficProcessor>;
using Bytes = std::vector<unsigned char>;
