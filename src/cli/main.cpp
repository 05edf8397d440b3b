// Process entry of the tunnel client.
#include "cli/dispatch.h"

int main(int argc, char** argv) { return cli::Main(cli::Args(argv + 1, argv + argc)); }
