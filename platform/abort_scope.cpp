#include "platform/abort_scope.h"

#include <utility>

namespace {

// The innermost scope of each thread; a scope lives on its thread's stack, so the pointer never
// outlives what it names.
thread_local AbortScope* t_innermost = nullptr;

}  // namespace

AbortScope::AbortScope(std::function<bool()> check) : check_(std::move(check)), outer_(t_innermost) {
    t_innermost = this;
}

AbortScope::~AbortScope() { t_innermost = outer_; }

bool AbortScope::active() { return t_innermost != nullptr && static_cast<bool>(t_innermost->check_); }

bool AbortScope::stopRequested() { return active() && t_innermost->check_(); }
