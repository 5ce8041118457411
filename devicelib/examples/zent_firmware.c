/* Downloads a firmware image of a panel's link chip and reads it back,
 * showing the progress of both transfers, through the library's default
 * connection.
 *
 *   zent_firmware [PANEL [FOLDER]]
 *
 * The panel (default 3) has a link chip of code "LK10", whose images carry
 * no name but end in a trailer; the image is the largest such a chip takes
 * (128 KiB) and goes to target 0, module 1 of the panel. The program writes
 * it to FOLDER/panel-link.bin (default: the current folder), downloads it,
 * uploads the target into FOLDER/panel-link-back.bin and compares both
 * files. Files ending in .bin hold the bare image (no header line).
 */
#include <zent/zent.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define IMAGE_SIZE 0x20000u

struct progress {
    const char* what;
    unsigned last; /* last tenth shown */
    int tty;
};

/* A bar of ten steps: redrawn in place on a terminal, one line per tenth
 * otherwise. */
static bool show(uint32_t percent, void* user)
{
    struct progress* p = user;
    unsigned tenth = percent / 10;
    char bar[11];
    if (tenth == p->last && percent != 100)
        return true;
    p->last = tenth;
    memset(bar, '#', tenth);
    memset(bar + tenth, '.', 10 - tenth);
    bar[10] = '\0';
    printf(p->tty ? "\r%-8s [%s] %3u%%" : "%-8s [%s] %3u%%\n", p->what, bar, (unsigned)percent);
    if (p->tty && percent == 100)
        printf("\n");
    fflush(stdout);
    return true;
}

/* The image: a pattern, then the trailer: FF FF, the chip's code, the
 * version as four digits, two bytes that make all bytes sum to 0, "FPGA". */
static void makeImage(unsigned char* image)
{
    unsigned char* t = image + IMAGE_SIZE - 16;
    unsigned char sum = 0;
    uint32_t x = 12345;
    for (uint32_t i = 0; i < IMAGE_SIZE; ++i) {
        x = x * 1103515245u + 12345u;
        image[i] = (unsigned char)(x >> 16);
    }
    t[0] = t[1] = 0xFF;
    memcpy(t + 2, "LK10", 4);
    memcpy(t + 6, "0300", 4);
    t[10] = t[11] = 0;
    memcpy(t + 12, "FPGA", 4);
    for (uint32_t i = 0; i < IMAGE_SIZE; ++i)
        sum = (unsigned char)(sum + image[i]);
    t[11] = (unsigned char)(0x100 - sum);
}

static int writeFile(const char* path, const unsigned char* data, size_t size)
{
    FILE* f = fopen(path, "wb");
    if (!f)
        return 0;
    int ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

static long readFile(const char* path, unsigned char* data, size_t size)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return -1;
    size_t n = fread(data, 1, size, f);
    int more = fgetc(f) != EOF;
    fclose(f);
    return more ? (long)size + 1 : (long)n;
}

int main(int argc, char** argv)
{
    uint8_t panel = argc > 1 ? (uint8_t)atoi(argv[1]) : 3;
    const char* folder = argc > 2 ? argv[2] : ".";
    char imagePath[4096], backPath[4096];
    snprintf(imagePath, sizeof imagePath, "%s/panel-link.bin", folder);
    snprintf(backPath, sizeof backPath, "%s/panel-link-back.bin", folder);
    unsigned char* image = malloc(IMAGE_SIZE);
    unsigned char* back = malloc(IMAGE_SIZE);
    if (!image || !back)
        return 1;
    makeImage(image);
    if (!writeFile(imagePath, image, IMAGE_SIZE)) {
        fprintf(stderr, "cannot write %s: %s\n", imagePath, strerror(errno));
        return 1;
    }
    printf("image: %u bytes for target 0, module 1 of panel %u (%s)\n", IMAGE_SIZE, panel, imagePath);

    struct progress p = {"download", 99, isatty(STDOUT_FILENO)};
    if (!ZentDownloadPanelModuleFile(imagePath, 0, panel, 1, show, &p)) {
        uint32_t stage = 0, detail = 0;
        ZentGetLastValue(0, &stage, 4);
        ZentGetLastValue(1, &detail, 4);
        fprintf(stderr, "download failed: %s (stage %u, detail %u)\n", strerror((int)ZentGetLastError()), stage,
                detail);
        return 1;
    }
    uint32_t stage = 0;
    ZentGetLastValue(0, &stage, 4);
    printf("download done (stage %u)\n", stage);

    p.what = "upload";
    p.last = 99;
    if (!ZentUploadPanelModuleFile(backPath, 0, panel, 1, show, &p)) {
        fprintf(stderr, "upload failed: %s\n", strerror((int)ZentGetLastError()));
        return 1;
    }
    long n = readFile(backPath, back, IMAGE_SIZE);
    if (n != (long)IMAGE_SIZE || memcmp(image, back, IMAGE_SIZE) != 0) {
        fprintf(stderr, "the image read back differs (%ld bytes)\n", n);
        return 1;
    }
    printf("read back %ld bytes into %s: identical\n", n, backPath);
    free(image);
    free(back);
    return 0;
}
