/* A minimal Wayland client for the compositor benchmark (and the compositor
 * tests): one full-screen xdg toplevel filled with a single colour from
 * shared memory (XRGB8888). Prints "commit <ns>" (CLOCK_MONOTONIC) right
 * before each commit; a line "RRGGBB" on standard input fills and commits
 * the next buffer.
 *   bench_client [--xbyte HH] [--no-buffer] [--spin] [WIDTH HEIGHT]
 * --xbyte: the fourth byte of every pixel (default ff), which XRGB leaves
 * undefined; --no-buffer: the toplevel never gets a buffer; --spin: blue,
 * then a new buffer in magenta or blue in turn as soon as each frame is
 * shown (the compositor then draws all the time), with one line "shown"
 * once the first frame has been shown and no line per commit. */
#define _GNU_SOURCE
#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* Runs a single-threaded event loop that turns configure events, frame callbacks and colour lines
   into committed buffers. main binds the globals, gives the surface its role and then waits on the
   display's socket and standard input together. The first xdg surface configure creates both
   buffers and draws the first frame; later frames come from standard input or, with --spin, from
   frame callbacks too, through draw_and_commit. The listeners run inside main's own dispatch
   calls, so the static state they share needs no lock. A buffer is busy from its commit until the
   compositor's release event. */
struct buffer {
    struct wl_buffer* wl;
    uint32_t* pixels;
    int busy;
};

static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_surface* surface;
static struct buffer buffers[2];
/* The size may change only while configured is 0, because the buffers are allocated from it once.
   current is the index of the buffer that the next draw tries first. */
static int width, height, configured, current;
static uint32_t colour = 0x0000ff00u;
static uint32_t xbyte = 0xffu;
static int no_buffer;
static int spin;

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void buffer_release(void* data, struct wl_buffer* wl)
{
    (void)wl;
    ((struct buffer*)data)->busy = 0;
}
static const struct wl_buffer_listener buffer_listener = {buffer_release};

/* Each buffer gets its own memory file and pool. At 1280x800 the stride is 5120 bytes and the size
   4096000. Returns -1 on failure, which surface_configure treats as fatal. */
static int make_buffers(void)
{
    const size_t stride = (size_t)width * 4, size = stride * (size_t)height;
    for (int i = 0; i < 2; ++i) {
        int fd = memfd_create("bench-client", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, (off_t)size) < 0)
            return -1;
        buffers[i].pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (buffers[i].pixels == MAP_FAILED)
            return -1;
        struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
        buffers[i].wl = wl_shm_pool_create_buffer(pool, 0, width, height, (int32_t)stride, WL_SHM_FORMAT_XRGB8888);
        wl_buffer_add_listener(buffers[i].wl, &buffer_listener, &buffers[i]);
        /* The pool and the descriptor can go at once: the wl_buffer keeps the pool's memory alive
           on the compositor's side, and the mapping outlives the descriptor here. */
        wl_shm_pool_destroy(pool);
        close(fd);
    }
    return 0;
}

static void draw_and_commit(void);

/* Keeps --spin going: each callback fires once, and draw_and_commit requests the next one along
   with the new frame. */
static void frame_done(void* data, struct wl_callback* cb, uint32_t time)
{
    static int told;
    (void)data;
    (void)time;
    wl_callback_destroy(cb);
    if (!told) {
        told = 1;
        printf("shown\n");
        fflush(stdout);
    }
    /* Flips only the red byte: 0000ff becomes ff00ff, and the next flip turns it back. */
    colour ^= 0x00ff0000u;
    draw_and_commit();
}
static const struct wl_callback_listener frame_listener = {frame_done};

static void draw_and_commit(void)
{
    struct buffer* b = &buffers[current];
    if (b->busy) {
        current ^= 1;
        b = &buffers[current];
    }
    /* With the default fourth byte, colour 00ff00 gives the pixel ff00ff00. The mask keeps an
       overlong input number out of the top byte. */
    const uint32_t pixel = (xbyte << 24) | (colour & 0xffffffu);
    for (long i = 0; i < (long)width * height; ++i)
        b->pixels[i] = pixel;
    wl_surface_attach(surface, b->wl, 0, 0);
    wl_surface_damage(surface, 0, 0, width, height);
    b->busy = 1;
    current ^= 1;
    if (spin) {
        /* The frame request is part of the surface's pending state, so it must precede the commit
           to belong to this frame. */
        wl_callback_add_listener(wl_surface_frame(surface), &frame_listener, NULL);
    } else {
        /* The stamp is taken after the fill, so drawing time stays out of the measured latency.
           The flush matters because standard output is block-buffered on a pipe, and a reader
           would otherwise wait for the line. */
        printf("commit %lld\n", now_ns());
        fflush(stdout);
    }
    wl_surface_commit(surface);
}

static void wm_ping(void* data, struct xdg_wm_base* base, uint32_t serial)
{
    (void)data;
    xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

/* The configure must be acknowledged before the commit that answers it. Later configures are
   acknowledged but draw nothing, except that with no_buffer each one is answered by a bare commit. */
static void surface_configure(void* data, struct xdg_surface* xs, uint32_t serial)
{
    (void)data;
    xdg_surface_ack_configure(xs, serial);
    if (no_buffer) {
        if (!configured)
            printf("configured\n");
        fflush(stdout);
        configured = 1;
        wl_surface_commit(surface);
        return;
    }
    if (!configured) {
        configured = 1;
        if (make_buffers() < 0) {
            fprintf(stderr, "bench_client: no buffers\n");
            exit(1);
        }
        draw_and_commit();
    }
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

/* Arrives before the xdg surface's configure, so the size is settled when make_buffers runs. A
   zero width or height leaves the choice to the client, which then keeps its own. */
static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* states)
{
    (void)data;
    (void)t;
    (void)states;
    if (!configured && w > 0 && h > 0) {
        width = w;
        height = h;
    }
}
static void toplevel_close(void* data, struct xdg_toplevel* t)
{
    (void)data;
    (void)t;
    exit(0);
}
/* Later protocol versions add events; version 1 is bound, so they never come. */
static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure, .close = toplevel_close};

static void registry_global(void* data, struct wl_registry* reg, uint32_t name, const char* iface, uint32_t version)
{
    (void)data;
    (void)version;
    if (strcmp(iface, wl_compositor_interface.name) == 0)
        compositor = wl_registry_bind(reg, name, &wl_compositor_interface, 1);
    else if (strcmp(iface, wl_shm_interface.name) == 0)
        shm = wl_registry_bind(reg, name, &wl_shm_interface, 1);
    else if (strcmp(iface, xdg_wm_base_interface.name) == 0)
        wm_base = wl_registry_bind(reg, name, &xdg_wm_base_interface, 1);
}
static void registry_remove(void* data, struct wl_registry* reg, uint32_t name)
{
    (void)data;
    (void)reg;
    (void)name;
}
static const struct wl_registry_listener registry_listener = {registry_global, registry_remove};

int main(int argc, char** argv)
{
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
        /* A trailing --xbyte without a value fails this test and ends up as an unknown option,
           with exit status 2. */
        if (strcmp(argv[arg], "--xbyte") == 0 && arg + 1 < argc)
            xbyte = (uint32_t)strtoul(argv[++arg], NULL, 16) & 0xffu;
        else if (strcmp(argv[arg], "--no-buffer") == 0)
            no_buffer = 1;
        else if (strcmp(argv[arg], "--spin") == 0) {
            spin = 1;
            colour = 0x000000ffu;
        }
        else {
            fprintf(stderr, "bench_client: unknown option %s\n", argv[arg]);
            return 2;
        }
    }
    /* The size counts only when both numbers are given; a lone width is ignored and 1280x800
       stays. */
    width = argc - arg >= 2 ? atoi(argv[arg]) : 1280;
    height = argc - arg >= 2 ? atoi(argv[arg + 1]) : 800;
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "bench_client: cannot connect\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* The registry's globals are announced during this round trip, so a pointer still null
       afterwards means the compositor does not offer that interface. */
    wl_display_roundtrip(display);
    if (!compositor || !shm || !wm_base) {
        fprintf(stderr, "bench_client: compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(wm_base, &wm_listener, NULL);
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface* xs = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xs, &surface_listener, NULL);
    struct xdg_toplevel* top = xdg_surface_get_toplevel(xs);
    xdg_toplevel_add_listener(top, &toplevel_listener, NULL);
    xdg_toplevel_set_fullscreen(top, NULL);
    /* This first commit carries no buffer on purpose: xdg-shell sends the initial configure in
       response to it, and a buffer may be attached only after that. */
    wl_surface_commit(surface);

    char line[64];
    size_t fill = 0;
    struct pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        /* Preparing a read fails while events are still queued, so they are dispatched first.
           Otherwise poll could sleep on the socket with work already waiting in memory. */
        while (wl_display_prepare_read(display) != 0)
            wl_display_dispatch_pending(display);
        /* Requests made by the handlers or by the input branch are only buffered until here;
           without the flush the compositor would not see them before poll blocks. */
        wl_display_flush(display);
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(display);
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(display) < 0)
                return 1;
        } else {
            /* A prepared read has to end in either a read or a cancel, so a wake-up caused by
               standard input alone gives it up. */
            wl_display_cancel_read(display);
        }
        if (fds[0].revents & (POLLHUP | POLLERR))
            return 0;
        wl_display_dispatch_pending(display);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            /* fill stays below 63 here, so the length asked for is never zero and a result of 0
               means end of input. */
            ssize_t n = read(0, line + fill, sizeof line - 1 - fill);
            if (n <= 0) {
                /* No more colours: the window stays until the compositor
                 * goes or a signal ends the client. */
                fds[1].fd = -1;
                /* poll ignores a negative descriptor and reports no events for it, so this branch
                   is not entered again. */
                continue;
            }
            fill += (size_t)n;
            char* nl;
            /* One read may bring several lines or part of one. From "FF0000\n0000FF\n", 14 bytes,
               the first pass consumes 7 and moves the other 7 to the front; an unfinished line
               stays for the next read. */
            while ((nl = memchr(line, '\n', fill))) {
                *nl = 0;
                /* A colour that arrives before the first configure is only stored, and the first
                   frame then uses it. */
                colour = (uint32_t)strtoul(line, NULL, 16);
                if (configured && !no_buffer)
                    draw_and_commit();
                fill -= (size_t)(nl + 1 - line);
                memmove(line, nl + 1, fill);
            }
            /* 63 bytes without a newline cannot be a colour line; dropping them makes room for the
               next read. */
            if (fill == sizeof line - 1)
                fill = 0;
        }
    }
}
