/* Preloaded into ordane by a test: when the keyboard's keymap file is made
 * (while the compositor is made, under its start guard), another thread of
 * the process faults with SIGBUS, as a fault of the bus library's or the GL
 * loader's thread would: it reads a mapped page that lies beyond the end of
 * an empty file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

static void* fault(void* unused)
{
    (void)unused;
    FILE* file = tmpfile();
    if (!file)
        return NULL;
    const volatile char* page = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fileno(file), 0);
    if (page == MAP_FAILED)
        return NULL;
    return (void*)(long)page[0];
}

int mkstemp(char* name)
{
    static int (*real)(char*);
    if (!real)
        real = (int (*)(char*))dlsym(RTLD_NEXT, "mkstemp");
    if (strstr(name, "qtwayland-")) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, fault, NULL) == 0)
            pthread_join(thread, NULL);
    }
    return real(name);
}
