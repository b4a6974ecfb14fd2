#pragma once
// The web front end's files, served as they are: index.html at "/" and the static directory below
// "/static/". Both handlers take their own copy of the directory, fixed at registration.

#include <string>

#include <httplib.h>

namespace quorvel {

// GET "/": templatesDir + "/index.html" as HTML, or a 500 page naming the path when it is missing.
httplib::Server::Handler serveIndex(std::string templatesDir);

// GET "/static/(.*)": the file below staticDir; 400 "bad path" for anything that could leave it
// or that holds a NUL.
httplib::Server::Handler serveStatic(std::string staticDir);

}  // namespace quorvel
