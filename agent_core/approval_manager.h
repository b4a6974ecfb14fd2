#pragma once
// Decides whether a tool call the model asked for may run: only listed tools need a decision,
// which the session's mode makes (ask on the console, approve all, or refuse all).

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

enum class ApprovalMode : std::int32_t {
    Ask = 0,
    AutoApprove = 1,
    AutoDeny = 2,
};

class ApprovalManager {
public:
    // Talks to the process console (std::cin, std::cout, std::cerr).
    explicit ApprovalManager(std::vector<std::string> requiredTools);
    // Talks to the given streams instead; they must outlive the manager.
    ApprovalManager(std::vector<std::string> requiredTools, std::istream& in, std::ostream& out, std::ostream& err);

    // Any value other than the three ApprovalMode values refuses every listed tool silently.
    void setMode(std::int32_t mode);

    // Exact, case-sensitive match against the list.
    bool requiresApproval(const std::string& toolName) const;

    // True when the call may run. argsText is shown in the prompt unless it is empty.
    bool approve(const std::string& toolName, const std::string& argsText);

    // The prompt's lines before the "(y/n): " that the answer is typed after.
    void printPrompt(const std::string& toolName, const std::string& argsText);

private:
    std::vector<std::string> required_tools_;
    std::int32_t mode_ = static_cast<std::int32_t>(ApprovalMode::Ask);
    std::istream* in_;
    std::ostream* out_;
    std::ostream* err_;
};
