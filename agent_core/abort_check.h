#pragma once
// Asked while a model call waits for or reads its reply; true ends the call at once (the
// program is stopping).

#include <functional>

using AbortCheck = std::function<bool()>;
