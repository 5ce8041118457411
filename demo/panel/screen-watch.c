/* screen-watch: watches the root window of an X display until every point
 * given shows the colour given, grabbing the points once per cycle (one
 * XGetImage of each, a pixel) every few milliseconds, and says when.
 *
 *   screen-watch -d DISPLAY [-t seconds] [-p pause ms] R,G,B X Y [X Y ...]
 *
 * On success it prints one line and exits 0:
 *   shown <first> <last-without> <cycles>
 * <first> is the time (CLOCK_REALTIME, seconds with microseconds, as bash's
 * EPOCHREALTIME) right after the grab that first showed the colour at every
 * point; <last-without> the time right before the grab before it, the last
 * that did not (a grab stops at the first point without the colour) ("-" when the first grab showed it already): the colour came
 * between the two. Exit status 1 when the time (default 60 s) ran out, 2 on
 * bad arguments or no display. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_POINTS 16

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int usage(void)
{
    fprintf(stderr, "usage: screen-watch -d DISPLAY [-t seconds] [-p pause ms] R,G,B X Y [X Y ...]\n");
    return 2;
}

static int parse_long(const char* s, long lo, long hi, long* out)
{
    char* end = NULL;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi)
        return 0;
    *out = v;
    return 1;
}

int main(int argc, char** argv)
{
    const char* display = NULL;
    long seconds = 60, pause = 5;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        if (i + 1 >= argc)
            return usage();
        if (!strcmp(argv[i], "-d"))
            display = argv[i + 1];
        else if (!strcmp(argv[i], "-t")) {
            if (!parse_long(argv[i + 1], 1, 3600, &seconds))
                return usage();
        } else if (!strcmp(argv[i], "-p")) {
            if (!parse_long(argv[i + 1], 0, 1000, &pause))
                return usage();
        } else
            return usage();
    }
    unsigned r, g, b;
    char tail;
    if (!display || i >= argc || sscanf(argv[i], "%u,%u,%u%c", &r, &g, &b, &tail) != 3 || r > 255 || g > 255 ||
        b > 255)
        return usage();
    ++i;
    int n = 0;
    long px[MAX_POINTS], py[MAX_POINTS];
    if ((argc - i) % 2 || argc - i < 2 || (argc - i) / 2 > MAX_POINTS)
        return usage();
    for (; i < argc; i += 2, ++n)
        if (!parse_long(argv[i], 0, 32767, &px[n]) || !parse_long(argv[i + 1], 0, 32767, &py[n]))
            return usage();

    Display* d = XOpenDisplay(display);
    if (!d) {
        fprintf(stderr, "screen-watch: cannot open display %s\n", display);
        return 2;
    }
    Window root = DefaultRootWindow(d);
    XWindowAttributes wa;
    XGetWindowAttributes(d, root, &wa);
    for (int k = 0; k < n; ++k) {
        if (px[k] >= wa.width || py[k] >= wa.height) {
            fprintf(stderr, "screen-watch: point %ld,%ld lies outside the screen (%dx%d)\n", px[k], py[k],
                    wa.width, wa.height);
            return 2;
        }
    }
    const double deadline = now() + (double)seconds;
    double lastWithout = -1;
    long cycles = 0;
    for (;;) {
        const double before = now();
        int shown = 1;
        for (int k = 0; shown && k < n; ++k) {
            XImage* img = XGetImage(d, root, (int)px[k], (int)py[k], 1, 1, AllPlanes, ZPixmap);
            if (!img) {
                shown = 0;
                break;
            }
            unsigned long p = XGetPixel(img, 0, 0);
            /* The root window of a TrueColor visual: the masks give the channels. */
            unsigned pr = (unsigned)((p & img->red_mask) >> __builtin_ctzl(img->red_mask));
            unsigned pg = (unsigned)((p & img->green_mask) >> __builtin_ctzl(img->green_mask));
            unsigned pb = (unsigned)((p & img->blue_mask) >> __builtin_ctzl(img->blue_mask));
            XDestroyImage(img);
            shown = pr == r && pg == g && pb == b;
        }
        const double after = now();
        ++cycles;
        if (shown) {
            if (lastWithout < 0)
                printf("shown %.6f - %ld\n", after, cycles);
            else
                printf("shown %.6f %.6f %ld\n", after, lastWithout, cycles);
            XCloseDisplay(d);
            return 0;
        }
        lastWithout = before;
        if (after >= deadline) {
            fprintf(stderr, "screen-watch: the colour %u,%u,%u did not come within %ld s (%ld grabs)\n", r, g, b,
                    seconds, cycles);
            XCloseDisplay(d);
            return 1;
        }
        pause_ms(pause);
    }
}
