#pragma once
// The result object of the terminal tools, built within a size so that it reaches the model
// whole: valid JSON, with the exit code, both streams' last lines and any notice.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/kept_output.h"

// {"stdout", "stderr", "exit_code"}, whose compact JSON text takes at most maxJsonBytes. Each
// stream shows as UTF-8 (bytes that are not UTF-8 decoded as legacy text). A stream too long
// keeps its beginning and its end, cut at characters, around "\n... (N bytes left out) ...\n",
// where N counts the bytes of output between them. A stream that needs less than half the
// room keeps all of it and leaves the rest to the other. A non-empty notice follows "stdout"
// on a line of its own, whole.
nlohmann::json fittedCommandResult(const KeptOutput& out, const KeptOutput& err, int exitCode,
                                   const std::string& notice, std::size_t maxJsonBytes);
