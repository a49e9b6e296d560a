#pragma once

#include <cstdint>
#include <utility>

#include "CLogTransfer.h"
#include "LogRateLimit.h"

// Logs one line of a kind that input from outside can cause per datagram or packet: at most one
// such line a period, and the one printed says how many were held back since the last. `fill`
// streams the line's own text into the event; the count follows it only when lines were held
// back. A level that neither output takes costs nothing and counts nothing.
template <typename Fill>
void LogLimited(CLogTransfer& log, CLogRateLimit& limit, CLogEvent::logLevelType level, int tag,
                Fill&& fill) {
    if (log.GetScreenLevel() < level && log.GetFileLevel() < level) return;
    uint64_t heldBack = 0;
    if (!limit.Allow(heldBack)) return;
    CLogEvent event(log, level, tag);
    std::forward<Fill>(fill)(event);
    if (heldBack > 0) event << " (" << heldBack << " more not shown)";
}
