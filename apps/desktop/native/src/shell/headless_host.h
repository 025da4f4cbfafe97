// The headless host: the command table without a window. One JSON request
// per line in, one JSON line per reply or event out.
//
//   in : {"id": 7, "cmd": "list_workspace_files", "args": {"depth": 0}}
//   out: {"id": 7, "ok": true, "value": ["src"]}
//   out: {"event": "terminal-output", "payload": {"stream": "stdout", "data": "hi\n"}}
#pragma once

#include <cstdio>
#include <istream>

namespace desk {

// Serves requests from `in` until end of input, waits for every outstanding
// reply, and returns the process exit status.
int run_headless_host(std::istream& in, std::FILE* out);

}  // namespace desk
