#include "agent_core/approval_manager.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "platform/console_line.h"
#include "platform/control_escape.h"
#include "platform/log_line.h"

namespace {

// Only "y" or "yes" in any case, blanks around it aside: "yikes, no way" must not run a command.
bool isYes(const std::string& answer) {
    constexpr const char* kBlanks = " \t\r\n\v\f";
    const std::size_t first = answer.find_first_not_of(kBlanks);
    if (first == std::string::npos) return false;
    std::string word = answer.substr(first, answer.find_last_not_of(kBlanks) - first + 1);
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return word == "y" || word == "yes";
}

}  // namespace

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
        case ApprovalMode::AutoDeny: logLine("ApprovalManager", "Auto-denied: " + toolName, *err_); return false;
        case ApprovalMode::Ask: {
            printPrompt(toolName, argsText);
            std::string answer;
            // End of input, a line too long and anything but yes refuse.
            return readConsoleLine(*in_, *out_, "  (y/n): ", LinePurpose::Answer, answer) == LineStatus::Line &&
                   isYes(answer);
        }
    }
    return false;  // an unknown mode refuses
}

void ApprovalManager::printPrompt(const std::string& toolName, const std::string& argsText) {
    // Both come from the model: control characters in them must not reach the terminal raw.
    *out_ << "\n[Approval Required] "
          << "Confirm execution of: " << escapeControlCharacters(toolName);
    if (!argsText.empty()) *out_ << "\n  Args: " << escapeControlCharacters(argsText);
    *out_ << "\n";
}
