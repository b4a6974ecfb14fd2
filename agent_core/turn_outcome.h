#pragma once
// How a conversation turn ended. The console, the chat route and the streamed chat route all
// read this one value, so a failure is told from a reply by how the turn went, never by what
// the reply's text says.

#include <string>

enum class TurnEnd {
    Reply,          // the model's reply, whatever its text says
    ModelFailed,    // the model server was unreachable, refused, failed or sent what cannot be read
    ModelTimedOut,  // the model server did not answer in time
    NoReply,        // only empty replies after the retries, or tool calls beyond the iteration limit
    Stopped,        // the program is stopping: the turn was cut short
};

struct TurnOutcome {
    TurnEnd end = TurnEnd::Reply;
    std::string text;     // what the turn returns: the reply, or the error text the console prints
    std::string message;  // for a failure: what went wrong, without the console's framing

    bool failed() const { return end != TurnEnd::Reply; }
};
