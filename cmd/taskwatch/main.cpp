// Entry of the `taskwatch` program: process collection, in a console or as
// the service "kelvane-taskwatch".
#include "cmd/taskwatch/app/app.h"

int main(int argc, char** argv) { return kelvane::taskwatch::app::Main(argc, argv); }
