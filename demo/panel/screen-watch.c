/* screen-watch: watches the root window of an X display until every point
 * given shows the colour given, grabbing the points once per cycle (one
 * XGetImage of each) every few milliseconds, and says when.
 *
 *   screen-watch -d DISPLAY [-t seconds] [-p pause ms] [-a WxH] [-o FILE] R,G,B X Y [X Y ...]
 *
 * -a WxH makes each point the top-left corner of an area of that size that
 * shows the colour when any of its pixels has it (default 1x1: the point
 * itself). -o FILE keeps the first picture of the whole screen that shows
 * the colour: once the areas show it, the whole root window is grabbed,
 * and when that picture shows the colour in every area too it is written
 * to FILE (binary PPM); otherwise the watch goes on.
 *
 * After its first grab it prints "watching <time>" (unless that grab showed
 * the colour already). On success it prints one line and exits 0:
 *   shown <first> <last-without> <cycles>
 * <first> is the time (CLOCK_REALTIME, seconds with microseconds, as bash's
 * EPOCHREALTIME) right after the grab that first showed the colour in every
 * area; <last-without> the time right before the grab before it, the last
 * that did not (a grab stops at the first area without the colour) ("-"
 * when the first grab showed it already): the colour came between the two.
 * Exit status 1 when the time (default 60 s) ran out, 2 on bad arguments or
 * no display, 3 when FILE could not be written. */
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
    fprintf(stderr, "usage: screen-watch -d DISPLAY [-t seconds] [-p pause ms] [-a WxH] [-o FILE] R,G,B X Y [X Y ...]\n");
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

static int parse_size(const char* s, long* w, long* h)
{
    char buf[32];
    const char* x = strchr(s, 'x');
    if (!x || (size_t)(x - s) >= sizeof buf)
        return 0;
    memcpy(buf, s, (size_t)(x - s));
    buf[x - s] = '\0';
    return parse_long(buf, 1, 32767, w) && parse_long(x + 1, 1, 32767, h);
}

/* One channel of a pixel of a TrueColor image, by its mask. */
static unsigned channel(unsigned long p, unsigned long mask)
{
    return mask ? (unsigned)((p & mask) >> __builtin_ctzl(mask)) : 0;
}

/* Whether any pixel of the w x h area at x, y of the image has the colour. */
static int area_shows(XImage* img, long x, long y, long w, long h, const unsigned rgb[3])
{
    for (long j = y; j < y + h; ++j)
        for (long i = x; i < x + w; ++i) {
            unsigned long p = XGetPixel(img, (int)i, (int)j);
            if (channel(p, img->red_mask) == rgb[0] && channel(p, img->green_mask) == rgb[1] &&
                channel(p, img->blue_mask) == rgb[2])
                return 1;
        }
    return 0;
}

/* The whole image as a binary PPM; 0 when it could not be written. */
static int write_ppm(XImage* img, const char* path)
{
    FILE* f = fopen(path, "wb");
    if (!f)
        return 0;
    unsigned char* row = malloc((size_t)img->width * 3);
    int ok = row && fprintf(f, "P6\n%d %d\n255\n", img->width, img->height) > 0;
    for (int y = 0; ok && y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            row[3 * x] = (unsigned char)channel(p, img->red_mask);
            row[3 * x + 1] = (unsigned char)channel(p, img->green_mask);
            row[3 * x + 2] = (unsigned char)channel(p, img->blue_mask);
        }
        ok = fwrite(row, 3, (size_t)img->width, f) == (size_t)img->width;
    }
    free(row);
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv)
{
    const char* display = NULL;
    const char* keep = NULL;
    long seconds = 60, pause = 5, aw = 1, ah = 1;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        if (i + 1 >= argc)
            return usage();
        if (!strcmp(argv[i], "-d"))
            display = argv[i + 1];
        else if (!strcmp(argv[i], "-o"))
            keep = argv[i + 1];
        else if (!strcmp(argv[i], "-t")) {
            if (!parse_long(argv[i + 1], 1, 3600, &seconds))
                return usage();
        } else if (!strcmp(argv[i], "-p")) {
            if (!parse_long(argv[i + 1], 0, 1000, &pause))
                return usage();
        } else if (!strcmp(argv[i], "-a")) {
            if (!parse_size(argv[i + 1], &aw, &ah))
                return usage();
        } else
            return usage();
    }
    unsigned rgb[3];
    char tail;
    if (!display || i >= argc || sscanf(argv[i], "%u,%u,%u%c", &rgb[0], &rgb[1], &rgb[2], &tail) != 3 ||
        rgb[0] > 255 || rgb[1] > 255 || rgb[2] > 255)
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
        if (px[k] + aw > wa.width || py[k] + ah > wa.height) {
            fprintf(stderr, "screen-watch: the area %ldx%ld at %ld,%ld lies outside the screen (%dx%d)\n", aw, ah,
                    px[k], py[k], wa.width, wa.height);
            XCloseDisplay(d);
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
            XImage* img = XGetImage(d, root, (int)px[k], (int)py[k], (unsigned)aw, (unsigned)ah, AllPlanes, ZPixmap);
            shown = img && area_shows(img, 0, 0, aw, ah, rgb);
            if (img)
                XDestroyImage(img);
        }
        const double after = now();
        ++cycles;
        if (shown && keep) {
            /* The picture kept is one that shows the colour itself. */
            XImage* all = XGetImage(d, root, 0, 0, (unsigned)wa.width, (unsigned)wa.height, AllPlanes, ZPixmap);
            for (int k = 0; all && shown && k < n; ++k)
                shown = area_shows(all, px[k], py[k], aw, ah, rgb);
            if (!all)
                shown = 0;
            if (shown && !write_ppm(all, keep)) {
                fprintf(stderr, "screen-watch: cannot write %s: %s\n", keep, strerror(errno));
                XDestroyImage(all);
                XCloseDisplay(d);
                return 3;
            }
            if (all)
                XDestroyImage(all);
        }
        if (shown) {
            if (lastWithout < 0)
                printf("shown %.6f - %ld\n", after, cycles);
            else
                printf("shown %.6f %.6f %ld\n", after, lastWithout, cycles);
            XCloseDisplay(d);
            return 0;
        }
        if (lastWithout < 0) {
            printf("watching %.6f\n", after);
            fflush(stdout);
        }
        lastWithout = before;
        if (after >= deadline) {
            fprintf(stderr, "screen-watch: the colour %u,%u,%u did not come within %ld s (%ld grabs)\n", rgb[0],
                    rgb[1], rgb[2], seconds, cycles);
            XCloseDisplay(d);
            return 1;
        }
        pause_ms(pause);
    }
}
