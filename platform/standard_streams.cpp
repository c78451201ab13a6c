#include "platform/standard_streams.h"

#include "platform/descriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

void KeepStandardStreamsOpen()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is `fd` itself, as those below it are open.
        Descriptor opened(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
        // It is the standard stream now, for the rest of the process.
        if (opened.Get() == fd)
            opened.Release();
    }
}
