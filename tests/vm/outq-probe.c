// SPDX-License-Identifier: Apache-2.0
/* Writes a block to a serial port as the tool writes an image (pieces of
 * 10,240 bytes, blocking writes) and tells what the port's driver still holds
 * when the last write returns (TIOCOUTQ) and how long tcdrain then takes.
 *
 *   outq-probe DEVICE BAUD BYTES
 *
 * Prints one line: "outq-probe device=... bytes=... write_ms=... outq=...
 * drain_ms=... outq_after=...". Run in the guest on an FTDI adapter and on the
 * host on a pseudo-terminal, against TessarilUnitSim --line-rate. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static speed_t speed_of(long baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 57600: return B57600;
        default: return B115200;
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: outq-probe DEVICE BAUD BYTES\n");
        return 2;
    }
    const long baud = strtol(argv[2], NULL, 10);
    const long total = strtol(argv[3], NULL, 10);
    const int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "outq-probe: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        fprintf(stderr, "outq-probe: tcgetattr: %s\n", strerror(errno));
        return 1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CRTSCTS;
    cfsetispeed(&tio, speed_of(baud));
    cfsetospeed(&tio, speed_of(baud));
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        fprintf(stderr, "outq-probe: tcsetattr: %s\n", strerror(errno));
        return 1;
    }
    tcflush(fd, TCIOFLUSH);
    static char piece[10240];
    memset(piece, 'x', sizeof piece);
    const double start = now_ms();
    long sent = 0;
    while (sent < total) {
        const long want = total - sent < (long)sizeof piece ? total - sent : (long)sizeof piece;
        const ssize_t n = write(fd, piece, (size_t)want);
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "outq-probe: write: %s\n", strerror(errno));
            return 1;
        }
        sent += n;
    }
    const double written = now_ms();
    int outq = -1;
    ioctl(fd, TIOCOUTQ, &outq);
    tcdrain(fd);
    const double drained = now_ms();
    int after = -1;
    ioctl(fd, TIOCOUTQ, &after);
    printf("outq-probe device=%s baud=%ld bytes=%ld write_ms=%.1f outq=%d drain_ms=%.1f "
           "outq_after=%d line_ms=%.1f\n",
           argv[1], baud, total, written - start, outq, drained - written, after,
           total * 10.0 * 1000.0 / baud);
    close(fd);
    return 0;
}
