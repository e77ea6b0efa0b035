/* The far end of a COM port for the Windows tests under wine: a Linux pseudo-terminal whose
 * device is linked where wine looks for a COM port ($WINEPREFIX/dosdevices/comN), with a peer
 * behind it.
 *
 *   com_peer echo|silent|stuck LINK
 *
 * echo: every byte received goes back at once; silent: bytes are read and dropped, nothing is
 * ever sent (a port with no multiplexer behind it); stuck: nothing is read, so that the
 * writer's output backs up (a peer that holds the line). The peer runs until it is killed or
 * the process that started it has gone. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "echo") != 0 && strcmp(argv[1], "silent") != 0 && strcmp(argv[1], "stuck") != 0)) {
        fprintf(stderr, "usage: com_peer echo|silent|stuck LINK\n");
        return 2;
    }
    const char* mode = argv[1];
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("com_peer: pseudo-terminal");
        return 1;
    }
    const char* name = ptsname(master);
    /* Raw from the start, and one descriptor of the device held open here, so that the line
     * never hangs up between two opens of the port. */
    int keep = name != NULL ? open(name, O_RDWR | O_NOCTTY) : -1;
    struct termios t;
    if (keep < 0 || tcgetattr(keep, &t) != 0) {
        perror("com_peer: device");
        return 1;
    }
    cfmakeraw(&t);
    tcsetattr(keep, TCSANOW, &t);
    unlink(argv[2]);
    if (symlink(name, argv[2]) != 0) {
        perror("com_peer: link");
        return 1;
    }
    pid_t parent = getppid();
    char buf[4096];
    for (;;) {
        if (getppid() != parent) break;
        struct pollfd p = {master, POLLIN, 0};
        int n = strcmp(mode, "stuck") == 0 ? poll(NULL, 0, 500) : poll(&p, 1, 500);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0 || strcmp(mode, "stuck") == 0) continue;
        ssize_t got = read(master, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        if (strcmp(mode, "echo") != 0) continue;
        for (ssize_t off = 0; off < got;) {
            ssize_t w = write(master, buf + off, (size_t)(got - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return 1;
            off += w;
        }
    }
    unlink(argv[2]);
    return 0;
}
