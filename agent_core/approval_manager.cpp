#include "agent_core/approval_manager.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "agent_core/control_escape.h"

ApprovalManager::ApprovalManager(std::vector<std::string> requiredTools)
    : ApprovalManager(std::move(requiredTools), std::cin, std::cout, std::cerr) {}

ApprovalManager::ApprovalManager(std::vector<std::string> requiredTools, std::istream& in, std::ostream& out,
                                 std::ostream& err)
    : required_tools_(std::move(requiredTools)), in_(&in), out_(&out), err_(&err) {}

void ApprovalManager::setMode(std::int32_t mode) { mode_ = mode; }

bool ApprovalManager::requiresApproval(const std::string& toolName) const {
    return std::find(required_tools_.begin(), required_tools_.end(), toolName) != required_tools_.end();
}

bool ApprovalManager::approve(const std::string& toolName, const std::string& argsText) {
    if (!requiresApproval(toolName)) return true;
    switch (static_cast<ApprovalMode>(mode_)) {
        case ApprovalMode::AutoApprove: return true;
        case ApprovalMode::AutoDeny: *err_ << "[ApprovalManager] Auto-denied: " << toolName << std::endl; return false;
        case ApprovalMode::Ask: {
            printPrompt(toolName, argsText);
            std::string answer;
            // Only the first byte counts, so "yes" approves and " y" or end of input refuses.
            if (!std::getline(*in_, answer)) return false;
            return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
        }
    }
    return false;  // an unknown mode refuses
}

void ApprovalManager::printPrompt(const std::string& toolName, const std::string& argsText) {
    // Both come from the model: control characters in them must not reach the terminal raw.
    *out_ << "\n[Approval Required] "
          << "Confirm execution of: " << escapeControlCharacters(toolName);
    if (!argsText.empty()) *out_ << "\n  Args: " << escapeControlCharacters(argsText);
    *out_ << "\n  (y/n): " << std::flush;
}
