/* A program that brings its own ZentXGetDeviceType: the library's default
 * form ZentGetDeviceType must reach it. Prints the type it got. */
#include <zent/zent.h>

#include <stdio.h>

int ZentXGetDeviceType(void* handle, uint32_t* type)
{
    (void)handle;
    *type = 4242;
    return 1;
}

int main(void)
{
    uint32_t type = 0;
    int rc = ZentGetDeviceType(&type);
    printf("%d %u\n", rc, type);
    return 0;
}
