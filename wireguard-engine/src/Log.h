// Log lines to the hook that the node installs: a fixed 28-character time prefix, the message
// and a newline, delivered on the calling thread. Lines never carry key material.
#pragma once

namespace brenx::wg {

using LogHook = void (*)(const char* line);

void SetLogHook(LogHook hook);
// printf-style; does nothing when no hook is installed.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brenx::wg
