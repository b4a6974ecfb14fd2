#pragma once
// The console read-eval-print loop of the console session: commands, turns and their output.

#include <atomic>
#include <iostream>
#include <istream>
#include <ostream>
#include <string>

#include "agent_core/session_manager.h"

class ConsoleFrontEnd {
public:
    // The lease must stay granted for the whole run. The session's approval prompts read the
    // process's standard input, so in the program in is std::cin. Once stopRequested (when
    // given) is set, no further line is read: lines typed ahead during a turn are dropped.
    explicit ConsoleFrontEnd(quorvel::SessionLease& session, std::istream& in = std::cin, std::ostream& out = std::cout,
                             std::ostream& err = std::cerr, const std::atomic<bool>* stopRequested = nullptr);

    // Runs until "exit", "/exit", the end of input or a stop request.
    void run();

private:
    // False when the loop is to end.
    bool dispatch(const std::string& text);
    void showHelp();
    void showHistory();
    void save(const std::string& path);
    void load(const std::string& path);
    void turn(const std::string& text);

    quorvel::SessionLease& session_;
    std::istream& in_;
    std::ostream& out_;
    std::ostream& err_;
    const std::atomic<bool>* stop_requested_;
};
