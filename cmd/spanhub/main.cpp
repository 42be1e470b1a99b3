// Entry of the `spanhub` program: the trace intake and processing, in the
// foreground or as the service "kelvane-spanhub".
#include "cmd/spanhub/app/app.h"

int main(int argc, char** argv) { return kelvane::spanhub::app::Main(argc, argv); }
