// Entry of the `agent` program: the service or the command-line tool.
#include "cmd/agent/app/app.h"

int main(int argc, char** argv) { return kelvane::agent::app::Main(argc, argv); }
