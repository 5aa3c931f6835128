// Calls a matcher with a null operand after buffering some output and registering an
// exit handler: the check must end the process with neither written nor run.
#include "support/xstrcmp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    static char buffer[4096];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::printf("output still buffered\n");
    std::atexit([] { std::fputs("exit handler ran\n", stderr); });
    const char* which = argc > 1 ? argv[1] : "";
    if (std::strcmp(which, "xstrcmp-pattern") == 0)
        return xstrcmp(nullptr, "A");
    if (std::strcmp(which, "xstrcmp-name") == 0)
        return xstrcmp("A", nullptr);
    if (std::strcmp(which, "xstricmp-pattern") == 0)
        return xstricmp(nullptr, "A");
    if (std::strcmp(which, "xstricmp-name") == 0)
        return xstricmp("A", nullptr);
    return 2;
}
