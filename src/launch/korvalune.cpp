// Process entry: everything but this line lives in the core library.
#include "launch/cli.h"

int main(int argc, char **argv)
{
    return launch_main(argc, argv);
}
