#pragma once
// The program's stop check: asked while a model call waits for or reads its reply, during the
// wait before a retry and, through an AbortScope, while a tool's shell command runs; true ends
// what runs at once (the program is stopping).

#include <functional>

using AbortCheck = std::function<bool()>;
